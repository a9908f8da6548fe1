/*
 * Lexical path operations that never touch the file system. VolumeName splits off a Windows drive
 * or UNC prefix, and most operations work only on what follows it. Clean is the normaliser that
 * Join, Dir and Abs end in. Base, Split and Ext scan back from the end for the last separator.
 */
#include "platform/path/path.h"

#include <algorithm>

namespace platform::path {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string_view Rules::VolumeName(std::string_view p) const {
  if (!windows()) return {};
  if (p.size() >= 2 && p[1] == ':' && IsLetter(p[0])) return p.substr(0, 2);
  // UNC: \\host\share, where host and share are non-empty.
  if (p.size() >= 5 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2])) {
    // Trace "\\host\share\x": n stops at the separator after "host", the next character starts
    // "share", and the scan ends at the next separator, giving "\\host\share". For "\\host" the
    // first scan ends on the last character, so there is no share and the result is empty.
    size_t n = 3;
    while (n < p.size() - 1 && !IsSeparator(p[n])) ++n;
    if (n < p.size() && IsSeparator(p[n]) && n + 1 < p.size() && !IsSeparator(p[n + 1])) {
      ++n;
      while (n < p.size() && !IsSeparator(p[n])) ++n;
      return p.substr(0, n);
    }
  }
  return {};
}

// Only the part after the volume is rewritten. On Windows the volume's slashes become backslashes.
// An empty rest gives the UNC root as is, or "C:." for a drive.
std::string Rules::Clean(std::string_view original) const {
  std::string_view vol = VolumeName(original);
  std::string_view p = original.substr(vol.size());
  std::string volume(vol);
  if (windows()) std::replace(volume.begin(), volume.end(), '/', '\\');
  if (p.empty()) {
    if (vol.size() > 2) return volume;  // UNC root
    return volume + ".";
  }
  const bool rooted = IsSeparator(p[0]);
  const char sep = Separator();
  std::string out;
  out.reserve(p.size() + 1);
  size_t r = 0;
  // dotdot marks the prefix of out that ".." cannot remove: the root separator, or a run of
  // leading ".." elements in a relative path.
  size_t dotdot = 0;  // out index beyond which ".." may back up
  if (rooted) {
    out.push_back(sep);
    r = 1;
    dotdot = 1;
  }
  while (r < p.size()) {
    if (IsSeparator(p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == p.size() || IsSeparator(p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == p.size() || IsSeparator(p[r + 2]))) {
      r += 2;
      // Trace "a/b/../../c": the first ".." cuts "a/b" back to "a", and the second cuts "a" to "".
      // Then "c" is appended, giving "c". resize(w) drops the separator together with the element.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSeparator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before each element except the first one after the root or at the start.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < p.size() && !IsSeparator(p[r]); ++r) out.push_back(p[r]);
    }
  }
  // Every element cancelled, as in "a/..": the result is ".".
  if (out.empty()) out = ".";
  if (windows()) {
    // A leading element such as "a:b" would read as a volume name: keep it
    // relative.
    if (vol.empty() && !rooted && out.size() >= 2 && out[1] == ':' && IsLetter(out[0])) out = ".\\" + out;
  }
  return volume + out;
}

// Under Unix rules, empty elements are skipped and the rest are joined with '/' and cleaned. Under
// Windows rules, last holds the final character written so far, and it decides how the next
// element is attached.
std::string Rules::Join(std::span<const std::string_view> elems) const {
  std::string b;
  if (!windows()) {
    bool any = false;
    for (std::string_view e : elems) {
      if (e.empty()) continue;
      if (any) b.push_back('/');
      b.append(e);
      any = true;
    }
    return any ? Clean(b) : std::string();
  }
  char last = 0;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // The first non-empty element is taken unchanged.
    } else if (IsSeparator(last)) {
      // Do not let leading separators of a later element form a UNC path.
      while (!e.empty() && IsSeparator(e.front())) e.remove_prefix(1);
      if (e.empty()) continue;
    } else if (last == ':') {
      // "C:" + "f" stays drive-relative: "C:f".
    } else {
      b.push_back('\\');
      last = '\\';
    }
    // An empty element after a name still adds a backslash. Clean drops it afterwards, so {"a",
    // ""} gives "a".
    if (!e.empty()) {
      b.append(e);
      last = e.back();
    }
  }
  return b.empty() ? std::string() : Clean(b);
}

// Trailing separators go before the volume is removed, so "C:\" becomes "C:", leaves nothing, and
// yields the separator.
std::string Rules::Base(std::string_view p) const {
  if (p.empty()) return ".";
  while (!p.empty() && IsSeparator(p.back())) p.remove_suffix(1);
  p.remove_prefix(VolumeName(p).size());
  size_t i = p.size();
  while (i > 0 && !IsSeparator(p[i - 1])) --i;
  p.remove_prefix(i);
  if (p.empty()) return std::string(1, Separator());
  return std::string(p);
}

// The scan stops at the volume, so "C:x" cleans "" to "." and gives "C:.". A bare UNC root returns
// the volume rather than "\\h\s.".
std::string Rules::Dir(std::string_view p) const {
  std::string_view vol = VolumeName(p);
  size_t i = p.size();
  while (i > vol.size() && !IsSeparator(p[i - 1])) --i;
  std::string dir = Clean(p.substr(vol.size(), i - vol.size()));
  if (dir == "." && vol.size() > 2) return std::string(vol);
  return std::string(vol) + dir;
}

// Nothing is cleaned: "C:/a/b" splits into "C:/a/" and "b", with the slashes as given.
std::pair<std::string, std::string> Rules::Split(std::string_view p) const {
  std::string_view vol = VolumeName(p);
  size_t i = p.size();
  while (i > vol.size() && !IsSeparator(p[i - 1])) --i;
  return {std::string(p.substr(0, i)), std::string(p.substr(i))};
}

// Under Windows rules a drive counts only with a separator after it ("C:a" is relative). Any UNC
// path counts, and a rooted path without a volume ("\a") does not.
bool Rules::IsAbs(std::string_view p) const {
  if (!windows()) return !p.empty() && p[0] == '/';
  std::string_view vol = VolumeName(p);
  if (vol.empty()) return false;
  if (vol.size() > 2) return true;  // UNC
  p.remove_prefix(vol.size());
  return !p.empty() && IsSeparator(p[0]);
}

std::string Rules::Abs(std::string_view p, std::string_view wd) const {
  if (IsAbs(p)) return Clean(p);
  if (windows()) {
    std::string_view vol = VolumeName(p);
    if (!vol.empty()) {
      // Drive-relative ("C:x"): relative to wd only when it is on that drive.
      std::string_view wvol = VolumeName(wd);
      // OR-ing 0x20 folds ASCII letter case, so "c:pkg" against "C:\work" gives "C:\work\pkg".
      // Another drive resolves against its root: "D:pkg" gives "D:\pkg".
      if (wvol.size() == 2 && (wvol[0] | 0x20) == (vol[0] | 0x20)) return Join({wd, p.substr(2)});
      return Join({std::string(vol) + "\\", p.substr(2)});
    }
    if (!p.empty() && IsSeparator(p[0])) {
      // Rooted without a drive: on the working directory's volume.
      return Join({VolumeName(wd), p});
    }
  }
  return Join({wd, p});
}

// The scan stops at the first separator from the end, so a dot in a directory name is ignored.
// "b.tar.gz" gives ".gz".
std::string Rules::Ext(std::string_view p) const {
  for (size_t i = p.size(); i > 0; --i) {
    if (IsSeparator(p[i - 1])) break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return {};
}

std::string Rules::ToSlash(std::string_view p) const {
  std::string out(p);
  if (windows()) std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string Rules::FromSlash(std::string_view p) const {
  std::string out(p);
  if (windows()) std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace platform::path
