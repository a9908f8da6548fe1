// The Windows forms of the test helpers: CreateDirectoryW under the
// temporary folder, the wide environment API, CreateProcessW with three
// pipes, and a Winsock socket bound to port 0.
#ifdef _WIN32

// <winsock2.h> must come before <windows.h>.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/win32/win32.h"
#include "testsupport/common/common.h"

namespace testsupport {
namespace {

using platform::win32::Handle;

// Throws std::runtime_error on text that is not valid UTF-8, so callers get an exception instead
// of a wrong name.
std::wstring WideOrDie(std::string_view s) {
  auto w = platform::win32::Widen(s);
  if (!w) throw std::runtime_error(fmt::format("not a valid UTF-8 text: {}", s));
  return std::move(*w);
}

// GetLastError is read here, so this must be called right after the failing call.
platform::Error LastError(std::string_view what) {
  return platform::Errorf("{}: {}", what, platform::win32::ErrorText(GetLastError()));
}

}  // namespace

platform::Result<std::string> MakeTempDir(std::string_view prefix) {
  wchar_t base[MAX_PATH + 1];
  // The returned length leaves out the terminating NUL. A value above MAX_PATH is the size the
  // buffer would need, so such a path is treated as a failure.
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return platform::Unexpected(LastError("GetTempPath"));
  std::string dir = platform::win32::Narrow(std::wstring_view(base, n));
  // Drops the trailing separator so the join below puts exactly one backslash between folder and
  // name.
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  std::random_device seed;
  // Two 32-bit draws from random_device seed all 64 bits.
  std::mt19937_64 random(static_cast<uint64_t>(seed()) << 32 | seed());
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Each attempt appends 10 characters drawn from 36. Only a name that already exists triggers a
  // retry; any other failure returns at once. After 100 taken names it gives up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fmt::format("{}\\{}", dir, prefix);
    for (int i = 0; i < 10; ++i) name += kLetters[random() % kLetters.size()];
    if (CreateDirectoryW(WideOrDie(name).c_str(), nullptr)) return name;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return platform::Unexpected(LastError("mkdir " + name));
  }
  return platform::Unexpected(platform::Errorf("mkdir {}\\{}*: no free name", dir, prefix));
}

platform::Status TrySymlink(const std::string& target, const std::string& link) {
  // wine makes something when asked, but nothing that reads back as a link.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // ntdll exports wine_get_version only under wine, so its presence identifies wine.
  if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    return platform::Unexpected(platform::Errorf("symlink {} {}: wine has no symbolic links", target, link));
  }
  std::wstring wtarget = WideOrDie(target), wlink = WideOrDie(link);
  // A relative target is relative to the link's folder.
  const platform::path::Rules rules = platform::path::Windows();
  // For example, link "C:\d\l" with target "t" is checked at "C:\d\t". The original target text is
  // still what the link stores.
  std::string resolved = rules.IsAbs(target) ? target : rules.Join({rules.Dir(link), target});
  DWORD attrs = GetFileAttributesW(WideOrDie(resolved).c_str());
  // Lets Windows create the link without the privilege where the system allows that.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // A missing target, or a target that is not a folder, gets a file link.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  }
  // Through a backslash form: a link holding "a/b" is not resolved by Windows.
  std::wstring wtarget_native = WideOrDie(rules.FromSlash(target));
  if (!CreateSymbolicLinkW(wlink.c_str(), wtarget_native.c_str(), flags)) {
    return platform::Unexpected(LastError(fmt::format("symlink {} {}", target, link)));
  }
  return platform::Ok();
}

std::string BuildPath(std::string_view path) {
  // wine's own export: the DOS name of a Unix path. Absent on Windows
  // itself, where the build wrote Windows paths already.
  using DosName = WCHAR*(CDECL*)(LPCSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto to_dos = kernel == nullptr ? nullptr
                                  : reinterpret_cast<DosName>(
                                        reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
  // Only absolute Unix paths, which begin with '/', are converted; everything else is returned as
  // given.
  if (to_dos == nullptr || path.empty() || path[0] != '/') return std::string(path);
  WCHAR* dos = to_dos(std::string(path).c_str());
  if (dos == nullptr) return std::string(path);
  std::string out = platform::win32::Narrow(dos);
  // The returned buffer is freed on the process heap after its text is copied.
  HeapFree(GetProcessHeap(), 0, dos);
  return out;
}

namespace {

// Sets (or with nullptr removes) a variable in the system's environment and
// in the C runtime's copy of it.
void SetVariable(const std::string& name, const std::string* value) {
  std::wstring wname = WideOrDie(name);
  // A null value gives an empty wide text, which _wputenv_s takes as removal.
  std::wstring wvalue = value ? WideOrDie(*value) : std::wstring();
  // The runtime removes a variable set to "": the system's copy is set last
  // so that it holds an empty value when asked to.
  _wputenv_s(wname.c_str(), wvalue.c_str());
  // A null pointer removes the variable from the system's environment.
  SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  // Restores in reverse order, like the POSIX form, so the first saved value of a name wins.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    SetVariable(it->first, it->second ? &*it->second : nullptr);
  }
}

ScopedEnv& ScopedEnv::Set(const std::string& name, const std::string& value) {
  Save(name);
  SetVariable(name, &value);
  return *this;
}

ScopedEnv& ScopedEnv::Unset(const std::string& name) {
  Save(name);
  SetVariable(name, nullptr);
  return *this;
}

// Reads through platform::Getenv, which holds nullopt for an absent variable, so the destructor
// removes it again.
void ScopedEnv::Save(const std::string& name) { saved_.emplace_back(name, platform::Getenv(name)); }

namespace {

std::string Cwd() {
  // Called with a zero-length buffer, this returns the size needed including the NUL. The second
  // call returns the length without it, which resize uses to drop the NUL.
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  if (n == 0) throw std::runtime_error(LastError("getwd").Message());
  buf.resize(n);
  return platform::win32::Narrow(buf);
}

}  // namespace

ScopedChdir::ScopedChdir(const std::string& dir) : old_(Cwd()) {
  if (!SetCurrentDirectoryW(WideOrDie(dir).c_str())) throw std::runtime_error(LastError("chdir " + dir).Message());
}

ScopedChdir::~ScopedChdir() {
  // A destructor cannot throw on failure, so it only prints a message.
  if (!SetCurrentDirectoryW(WideOrDie(old_).c_str())) std::fprintf(stderr, "chdir back to %s failed\n", old_.c_str());
}

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "testsupport::Run: %s\n", what.c_str());
  std::abort();
}

// A pipe whose child end is inheritable and whose other end is not.
void MakePipe(Handle& read_end, Handle& write_end, bool child_reads) {
  // The TRUE flag makes both ends inheritable at first. The end the parent keeps then loses that
  // flag below; for child_reads that is the write end.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) Die(LastError("pipe").Message());
  read_end = Handle(r);
  write_end = Handle(w);
  if (!SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0)) Die(LastError("pipe").Message());
}

void Drain(Handle& from, std::string& into) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(from.get(), buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
  from.Close();
}

// Our environment with the entries of `extra` replacing those of the same
// name (compared ignoring case, as Windows does), as a CreateProcessW block.
std::wstring EnvironmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of NUL-terminated entries ended by an empty one.
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  auto name_of = [](const std::wstring& e) {
    // Entries such as "=C:=C:\dir" begin with '=': the name runs to the next one.
    size_t eq = e.find(L'=', 1);
    std::wstring name = e.substr(0, eq);
    // Upper-casing makes "path" and "PATH" compare as the same name.
    for (auto& c : name) c = static_cast<wchar_t>(towupper(c));
    return name;
  };
  for (const auto& e : extra) {
    std::wstring w = WideOrDie(e);
    std::wstring name = name_of(w);
    std::erase_if(entries, [&](const std::wstring& x) { return name_of(x) == name; });
    entries.push_back(std::move(w));
  }
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  // The extra NUL ends the block.
  out.push_back(L'\0');
  return out;
}

RunResult RunCommandLine(const std::string& program, const std::string& command_line, const RunOptions& options) {
  RunResult result;
  std::wstring app = WideOrDie(program), line = WideOrDie(command_line);
  Handle in_r, in_w, out_r, out_w, err_r, err_w;
  // The child reads in_r and writes out_w and err_w; we keep in_w, out_r and err_r.
  MakePipe(in_r, in_w, /*child_reads=*/true);
  MakePipe(out_r, out_w, /*child_reads=*/false);
  MakePipe(err_r, err_w, /*child_reads=*/false);

  // Only these handles reach the child, so that pipes of concurrent runs do
  // not keep each other open.
  std::vector<HANDLE> inherit = {out_w.get(), err_w.get()};
  // With close_stdin the read end is neither passed nor inherited, and hStdInput below stays null.
  if (!options.close_stdin) inherit.push_back(in_r.get());
  SIZE_T attr_size = 0;
  // This first call only reports the size the attribute list needs; the second call fills it.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                 inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    Die(LastError("attribute list").Message());
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = options.close_stdin ? nullptr : in_r.get();
  si.StartupInfo.hStdOutput = out_w.get();
  si.StartupInfo.hStdError = err_w.get();
  si.lpAttributeList = attrs;

  std::wstring env = EnvironmentBlock(options.env);
  std::wstring cwd = options.cwd.empty() ? std::wstring() : WideOrDie(options.cwd);
  PROCESS_INFORMATION pi{};
  // Inheritance must be on for the handle list to apply, and the list then limits it to the
  // handles above.
  BOOL started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                                EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, env.data(),
                                cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  // The error is taken before DeleteProcThreadAttributeList can overwrite it.
  DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!started) {
    // A program that cannot start is reported as the POSIX form reports a failed exec: status 127,
    // with the reason in err.
    result.exit_code = 127;
    result.err = fmt::format("exec {}: {}\n", program, platform::win32::ErrorText(start_error));
    return result;
  }
  Handle process(pi.hProcess);
  Handle(pi.hThread).Close();
  // Our copies of the child's ends are closed so that Drain sees end of file once the program's
  // side closes.
  in_r.Close();
  out_w.Close();
  err_w.Close();

  // Input, standard error and standard output each get their own thread, so no full pipe can stall
  // the others. Input goes in chunks of at most 1 MiB to fit a DWORD, and a failed write, such as
  // after the program exited, stops it.
  std::thread feeder([&] {
    std::string_view left = options.close_stdin ? std::string_view() : std::string_view(options.input);
    while (!left.empty()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(left.size(), 1 << 20));
      if (!::WriteFile(in_w.get(), left.data(), chunk, &n, nullptr)) break;
      left.remove_prefix(n);
    }
    in_w.Close();
  });
  // Captures result.err by reference; it is joined before result is read or returned.
  std::thread err_reader([&] { Drain(err_r, result.err); });
  Drain(out_r, result.out);
  err_reader.join();
  feeder.join();

  // Waiting happens only after both output streams have ended. signal stays 0, as on Windows there
  // is none.
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) Die(LastError("wait").Message());
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) Die(LastError("wait").Message());
  result.exit_code = static_cast<int>(code);
  return result;
}

std::string SystemCmd() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // A return of MAX_PATH or more means the buffer was too small.
  if (n == 0 || n >= MAX_PATH) Die(LastError("GetSystemDirectory").Message());
  return platform::win32::Narrow(std::wstring_view(dir, n)) + "\\cmd.exe";
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) Die("no program");
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  // WindowsCommandLine quotes the arguments into one command line for CreateProcessW; argv[0] is
  // also passed separately as the program path, so no search happens.
  return RunCommandLine(argv[0], platform::process::WindowsCommandLine(argv[0], args), options);
}

RunResult RunShell(const std::string& command, const RunOptions& options) {
  // cmd.exe /s takes everything between the first and the last quote as is.
  std::string cmd = SystemCmd();
  // /d skips AutoRun commands. For example, command `echo "a b"` gives `/c "echo "a b""`, and /s
  // strips the outer pair, leaving `echo "a b"`.
  return RunCommandLine(cmd, fmt::format("\"{}\" /d /s /c \"{}\"", cmd, command), options);
}

platform::Result<int> FreeLoopbackPort() {
  static std::once_flag started;
  // Winsock is started once per process; call_once keeps concurrent first calls from racing.
  std::call_once(started, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) Die("WSAStartup failed");
  });
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return platform::Unexpected(platform::Errorf("socket: error {}", WSAGetLastError()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error is saved before closesocket can replace it.
    int e = WSAGetLastError();
    closesocket(s);
    return platform::Unexpected(platform::Errorf("bind: error {}", e));
  }
  closesocket(s);
  return ntohs(addr.sin_port);
}

}  // namespace testsupport

#endif  // _WIN32
