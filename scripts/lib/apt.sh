# Sourced, not run: installs Debian packages that are not installed yet.
#
#   as_root CMD...            runs CMD as root (directly when we are root,
#                             else through sudo)
#   install_missing PKG...    installs the PKGs that dpkg does not list as
#                             installed (apt-get update first); does nothing
#                             when all are there
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
  local p missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -qq
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
  fi
}
