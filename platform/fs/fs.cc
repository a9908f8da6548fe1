/*
 * Implements the file-system errors, directory listing, tree walk, shell-pattern matching and
 * globbing over the FileSystem interface, plus a standard-input reader. A PathError pairs an
 * operation and a path with a SyscallError, which holds an errno value or a Windows code; its Is
 * override maps these onto ErrNotExist, ErrExist and ErrPermission. Walk recurses through
 * WalkItem, listing each directory before calling back on it. Match splits a pattern into star-led
 * chunks and matches each one with MatchChunk, retrying only at the star. Glob splits off the last
 * element, expands a directory part that holds metacharacters by recursion, then matches names
 * within each directory.
 */
#include "platform/fs/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/text/text.h"

#ifdef _WIN32
#include "platform/win32/win32.h"
#endif

namespace platform::fs {

namespace {

// The errno value of the same kind as a Windows system error code, or 0.
// Numbers are the Win32 ones, so that this is built (and tested) on every
// host.
int ErrnoFromWindows(uint32_t code) {
  // Codes with no counterpart map to 0, which no kind test in Is matches, so such errors are none
  // of ErrNotExist, ErrExist or ErrPermission.
  switch (code) {
    case 2:    // ERROR_FILE_NOT_FOUND
    case 3:    // ERROR_PATH_NOT_FOUND
    case 15:   // ERROR_INVALID_DRIVE
    case 53:   // ERROR_BAD_NETPATH
    case 67:   // ERROR_BAD_NET_NAME
      return ENOENT;
    case 5:    // ERROR_ACCESS_DENIED
      return EACCES;
    case 1314:  // ERROR_PRIVILEGE_NOT_HELD
      return EPERM;
    case 80:   // ERROR_FILE_EXISTS
    case 183:  // ERROR_ALREADY_EXISTS
      return EEXIST;
    case 145:  // ERROR_DIR_NOT_EMPTY
      return ENOTEMPTY;
    case 267:  // ERROR_DIRECTORY
      return ENOTDIR;
    case 6:    // ERROR_INVALID_HANDLE
      return EBADF;
    case 8:    // ERROR_NOT_ENOUGH_MEMORY
    case 14:   // ERROR_OUTOFMEMORY
      return ENOMEM;
    case 17:   // ERROR_NOT_SAME_DEVICE
      return EXDEV;
    case 19:   // ERROR_WRITE_PROTECT
      return EROFS;
    case 32:   // ERROR_SHARING_VIOLATION
    case 33:   // ERROR_LOCK_VIOLATION
      return EBUSY;
    case 39:   // ERROR_HANDLE_DISK_FULL
    case 112:  // ERROR_DISK_FULL
      return ENOSPC;
    case 87:    // ERROR_INVALID_PARAMETER
    case 123:   // ERROR_INVALID_NAME
    case 4390:  // ERROR_NOT_A_REPARSE_POINT
      return EINVAL;
    case 109:  // ERROR_BROKEN_PIPE
    case 232:  // ERROR_NO_DATA
      return EPIPE;
    case 206:  // ERROR_FILENAME_EXCED_RANGE
      return ENAMETOOLONG;
    case 1113:  // ERROR_NO_UNICODE_TRANSLATION
      return EILSEQ;
    default:
      return 0;
  }
}

}  // namespace

Error SyscallError::FromWindows(uint32_t code) {
  // Both values are kept: Is tests the errno kind, while Message shows the text for the Windows
  // code.
  return Error::Make<SyscallError>(ErrnoFromWindows(code), code);
}

std::string SyscallError::Message() const {
  // The system's messages, with the first letter lowered to read well after
  // "op path: ".
  std::string msg;
  // A nonzero Windows code takes precedence over errno for the text; off Windows only its number
  // can be shown.
  if (windows_code_ != 0) {
#ifdef _WIN32
    msg = win32::ErrorText(windows_code_);
#else
    msg = fmt::format("Windows error {}", windows_code_);
#endif
  } else {
    msg = std::strerror(errno_);
  }
  // Lowers the first letter only when the second is not also a capital, so "Access denied" becomes
  // "access denied" while a start like "DNS failure" is left as it is.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return msg;
}

bool SyscallError::Is(const Error& target) const {
  if (target.SameAs(ErrNotExist)) return errno_ == ENOENT;
  // A non-empty directory (ENOTEMPTY) also counts as the exist kind, so IsExist is true for it.
  if (target.SameAs(ErrExist)) return errno_ == EEXIST || errno_ == ENOTEMPTY;
  if (target.SameAs(ErrPermission)) return errno_ == EACCES || errno_ == EPERM;
  return false;
}

Error ErrnoPathError(std::string op, std::string path, int err) {
  return Error::Make<PathError>(std::move(op), std::move(path), Error::Make<SyscallError>(err));
}

Error WindowsPathError(std::string op, std::string path, uint32_t code) {
  return Error::Make<PathError>(std::move(op), std::move(path), SyscallError::FromWindows(code));
}

Status File::Seek(int64_t) { return Unexpected(Error::Make<PathError>("seek", Name(), Error::New("not supported"))); }

Result<std::vector<FileInfo>> ListDir(FileSystem& fs, std::string_view dir) {
  // A failure to list the directory itself is returned as is; only per-entry Lstat failures are
  // filtered below.
  auto names = PW_TRY(fs.ReadDirNames(dir));
  std::vector<FileInfo> out;
  out.reserve(names.size());
  std::string base(dir);
  // A separator is added unless dir already ends in one, so "a" and "a/" both give "a/x"; an empty
  // dir leaves the entry paths relative, such as "x".
  if (!base.empty() && base.back() != '/' && base.back() != '\\') base.push_back('/');
  for (const auto& name : names) {
    auto info = fs.Lstat(base + name);
    if (!info) {
      // An entry removed between the listing and its Lstat is dropped; any other Lstat error ends
      // the whole listing.
      if (IsNotExist(info.error())) continue;
      return Unexpected(info.error());
    }
    out.push_back(std::move(*info));
  }
  return out;
}

namespace {

// Whether a callback's outcome is the SkipDir mark.
bool IsSkipDir(const Status& s) { return !s && s.error().SameAs(SkipDir); }

// Visits one item and, for a directory, each listed child in order. The directory's own callback
// receives the listing error, if there is one, before any child is visited.
Status WalkItem(FileSystem& fs, const path::Rules& rules, const std::string& p, const FileInfo& info,
                const WalkFunc& fn) {
  if (!info.IsDir()) return fn(p, &info, Error());
  auto names = fs.ReadDirNames(p);
  Error list_err = names ? Error() : names.error();
  Status visited = fn(p, &info, list_err);
  // When the listing failed, or the callback returned any failure (SkipDir included), the children
  // are not visited and that outcome goes up to the parent.
  if (list_err || !visited) return visited;
  for (const auto& name : *names) {
    std::string child = rules.Join({p, name});
    auto child_info = fs.Lstat(child);
    if (!child_info) {
      Status s = fn(child, nullptr, child_info.error());
      // A SkipDir for a child that could not be examined is absorbed, and the loop moves on to the
      // next name; any other failure ends the walk.
      if (!s && !IsSkipDir(s)) return s;
      continue;
    }
    Status s = WalkItem(fs, rules, child, *child_info, fn);
    // A SkipDir from a child directory only prunes that directory. From a non-directory it is
    // returned, which ends this directory's loop; the parent then absorbs it, as for a directory
    // that returned SkipDir.
    if (!s && (!child_info->IsDir() || !IsSkipDir(s))) return s;
  }
  return Ok();
}

}  // namespace

Status Walk(FileSystem& fs, const path::Rules& rules, std::string_view root, const WalkFunc& fn) {
  std::string r(root);
  auto info = fs.Lstat(r);
  Status s = info ? WalkItem(fs, rules, r, *info, fn) : fn(r, nullptr, info.error());
  // Nothing below absorbs SkipAll, so it climbs every level to here; SkipDir from the root arrives
  // here too, and both end in success.
  if (!s && (s.error().SameAs(SkipDir) || s.error().SameAs(SkipAll))) return Ok();
  return s;
}

// ---- Pattern matching.
// Written here because the matcher must treat the backslash by the path
// rules in use (escape under Unix, separator under Windows) whatever the
// host, which the C library's fnmatch cannot.
namespace {

// One piece of a pattern: whether one or more stars led it, its text up to the next star outside
// brackets, and the pattern after that.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk ScanChunk(const path::Rules& rules, std::string_view pattern) {
  bool star = false;
  // Runs of stars collapse into one, so "**a" scans the same as "*a".
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    // Under Unix rules a backslash also skips the character it escapes, so "\*" stays inside the
    // chunk; a trailing lone backslash is kept, and MatchChunk rejects it.
    if (c == '\\') {
      if (!rules.windows() && i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One character of a class, with its escape; advances chunk past it.
Result<char32_t> GetEsc(const path::Rules& rules, std::string_view& chunk) {
  // A class item may not begin with an unescaped '-' or ']'; an empty remainder also means the
  // closing bracket is missing.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Unexpected(ErrBadPattern);
  if (chunk[0] == '\\' && !rules.windows()) {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Unexpected(ErrBadPattern);
  }
  text::DecodedRune d = text::DecodeRune(chunk);
  chunk.remove_prefix(d.size);
  // After the character there must still be text, at least the closing ']', so "[a" is malformed.
  if (text::IsInvalid(d) || chunk.empty()) return Unexpected(ErrBadPattern);
  return d.rune;
}

// The rest of the name after a chunk matched its start, or nullopt when it
// did not match.
using ChunkMatch = std::optional<std::string_view>;

// Matches chunk against the start of s. Keeps checking the chunk's syntax
// after a mismatch, so that a malformed pattern is always reported.
Result<ChunkMatch> MatchChunk(const path::Rules& rules, std::string_view chunk, std::string_view s) {
  const char sep = rules.Separator();
  bool failed = false;
  while (!chunk.empty()) {
    // Running out of name while the chunk goes on is a mismatch, not an error; parsing continues
    // without consuming the name.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          text::DecodedRune d = text::DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          // A ']' closes the class only after one range has been read; as the first item GetEsc
          // rejects it, so "[]" is malformed.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = PW_TRY(GetEsc(rules, chunk));
          char32_t hi = lo;
          // GetEsc leaves chunk non-empty, so chunk[0] can be read. A '-' makes a range: "[a-c]"
          // gives lo 'a' and hi 'c', which matches 'b'.
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            hi = PW_TRY(GetEsc(rules, chunk));
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // The class succeeds when match differs from negated: for "[^a]" against 'b', match is
        // false and negated is true, so it succeeds.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          // '?' consumes one whole UTF-8 character but fails on the separator.
          if (s[0] == sep) failed = true;
          s.remove_prefix(text::DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        if (!rules.windows()) {
          chunk.remove_prefix(1);
          if (chunk.empty()) return Unexpected(ErrBadPattern);
        }
        [[fallthrough]];
      default:
        if (!failed) {
          // Literals are compared one byte at a time, so a multi-byte character is matched over
          // several turns of the loop.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  // On success it returns the unconsumed tail of the name: the chunk "ab" against "abc" leaves
  // "c".
  if (failed) return ChunkMatch();
  return ChunkMatch(s);
}

bool HasMeta(const path::Rules& rules, std::string_view p) {
  // Under Windows rules the backslash is a separator, so it is not treated as a metacharacter.
  return p.find_first_of(rules.windows() ? "*?[" : "*?[\\") != std::string_view::npos;
}

Status GlobDir(FileSystem& fs, const path::Rules& rules, const std::string& dir, std::string_view pattern,
               std::vector<std::string>& matches) {
  auto info = fs.Stat(dir);
  if (!info || !info->IsDir()) return Ok();  // I/O errors are ignored
  auto names = fs.ReadDirNames(dir);
  if (!names) return Ok();
  for (const auto& n : *names) {
    // Names arrive in ReadDirNames order, which is ascending, so the matches within one directory
    // are appended in that order.
    bool matched = PW_TRY(Match(rules, pattern, n));
    if (matched) matches.push_back(rules.Join({dir, n}));
  }
  return Ok();
}

Status GlobInto(FileSystem& fs, const path::Rules& rules, std::string_view pattern,
                std::vector<std::string>& matches) {
  // The whole pattern is checked before any file-system access, so a bad pattern fails even when
  // none of its directories exist.
  PW_TRY(Match(rules, pattern, ""));  // the whole pattern must be well formed
  if (!HasMeta(rules, pattern)) {
    // A pattern with no metacharacters is a literal path; it matches itself whenever Lstat
    // succeeds, so a dangling symbolic link still counts.
    if (fs.Lstat(pattern)) matches.emplace_back(pattern);
    return Ok();
  }
  auto [dir, file] = rules.Split(pattern);
  size_t volume_len = 0;
  if (rules.windows()) {
    size_t vol = rules.VolumeName(dir).size();
    if (dir.empty()) {
      dir = ".";
    } else if (vol + 1 == dir.size() && rules.IsSeparator(dir.back())) {
      // A dir that is only a volume plus one separator is a root and is kept whole. volume_len
      // covers the volume so that its characters are not tested for metacharacters.
      volume_len = vol + 1;  // "\", "C:\"
    } else if (vol == dir.size() && dir.size() == 2) {
      volume_len = vol;
      dir += ".";  // "C:" is "C:."
    } else {
      // The last character is dropped, and volume_len is capped at the new length so that the
      // substr below stays in range.
      volume_len = std::min(vol, dir.size() - 1);
      dir.pop_back();
    }
  } else {
    if (dir.empty()) {
      dir = ".";
    } else if (dir != "/") {
      dir.pop_back();
    }
  }
  // A directory part without metacharacters needs no recursion: its names are matched against file
  // directly.
  if (!HasMeta(rules, std::string_view(dir).substr(volume_len))) return GlobDir(fs, rules, dir, file, matches);
  // If dir still equals the pattern, recursing would not shrink it, so the pattern is reported as
  // malformed instead of looping.
  if (dir == pattern) return Unexpected(ErrBadPattern);
  std::vector<std::string> dirs;
  PW_TRY(GlobInto(fs, rules, dir, dirs));
  for (const auto& d : dirs) PW_TRY(GlobDir(fs, rules, d, file, matches));
  return Ok();
}

}  // namespace

Result<bool> Match(const path::Rules& rules, std::string_view pattern, std::string_view name) {
  const char sep = rules.Separator();
  while (!pattern.empty()) {
    Chunk c = ScanChunk(rules, pattern);
    pattern = c.rest;
    // A chunk is empty only at the end of the pattern, so a trailing star accepts any rest that
    // has no separator; "a*" against "abc" is true.
    if (c.star && c.chunk.empty()) return name.find(sep) == std::string_view::npos;
    ChunkMatch m = PW_TRY(MatchChunk(rules, c.chunk, name));
    // A match is taken at once unless it belongs to the last chunk and leaves part of the name; in
    // that case a star may still try later starts.
    if (m && (m->empty() || !pattern.empty())) {
      name = *m;
      continue;
    }
    if (c.star) {
      bool advanced = false;
      // The star absorbs one more byte per try but never the separator; for "*c" against "abc",
      // i=0 tries "bc" and i=1 tries "c", which matches.
      for (size_t i = 0; i < name.size() && name[i] != sep; ++i) {
        ChunkMatch m2 = PW_TRY(MatchChunk(rules, c.chunk, name.substr(i + 1)));
        if (m2) {
          // For the last chunk, a match that leaves name unconsumed is refused: "*a" against "aba"
          // refuses the match at the start and accepts at i=1.
          if (pattern.empty() && !m2->empty()) continue;
          name = *m2;
          advanced = true;
          break;
        }
      }
      if (advanced) continue;
    }
    // No match: still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(rules, pattern);
      pattern = rest.rest;
      PW_TRY(MatchChunk(rules, rest.chunk, ""));
    }
    return false;
  }
  // Once the whole pattern is consumed, the result is true only if the name is consumed too: "ab"
  // against "abc" is false.
  return name.empty();
}

Result<std::vector<std::string>> Glob(FileSystem& fs, const path::Rules& rules, std::string_view pattern) {
  std::vector<std::string> matches;
  PW_TRY(GlobInto(fs, rules, pattern, matches));
  return matches;
}

namespace {

class StdinReader final : public io::ReadCloser {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    // An empty buffer returns 0 without touching stdin, so a zero-length read never reports end of
    // input.
    if (buf.empty()) return 0;
    size_t n = std::fread(buf.data(), 1, buf.size(), stdin);
    // fread may return fewer bytes than asked for; any bytes read are returned before error or end
    // of input is checked.
    if (n > 0) return n;
    if (std::ferror(stdin)) return Unexpected(Error::Make<PathError>("read", "/dev/stdin", Error::Make<SyscallError>(errno)));
    // Zero bytes with no error flag set means the input has ended.
    return Unexpected(io::ErrEOF);
  }
  Status Close() override { return Ok(); }
};

}  // namespace

std::unique_ptr<io::ReadCloser> StandardInput() { return std::make_unique<StdinReader>(); }

}  // namespace platform::fs
