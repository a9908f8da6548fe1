# Sourced, not run: the package kinds that scripts/package.sh and
# scripts/check-package.sh take as arguments.
#
#   choose_kinds "$@"   sets `kinds` to the arguments (deb, zip; both when
#                       none is given); exits with status 2 and the usage on
#                       anything else
#   wants KIND          whether KIND was chosen

choose_kinds() {
  local k
  kinds=("$@")
  [ ${#kinds[@]} -gt 0 ] || kinds=(deb zip)
  for k in "${kinds[@]}"; do
    case $k in deb | zip) ;; *) echo "usage: $0 [deb] [zip]" >&2; exit 2 ;; esac
  done
}

wants() { [[ " ${kinds[*]} " == *" $1 "* ]]; }
