// The host runner for Windows: CreateProcessW with two pipes, standard
// input fed by a writer thread while this thread drains standard output,
// so that neither side can block the other. Standard error is inherited.
//
// Windows differs from POSIX in that CreateProcess, given a bare name,
// searches the current directory first; the runner always passes the
// absolute path that LookPath found. Only the three standard handles are
// inherited (an explicit handle list), so that pipes of concurrent runs do
// not leak into each other's children. Windows has no signals: a program
// that is ended from outside gives the exit code chosen by whoever ended
// it; codes above INT_MAX (NTSTATUS values such as 0xC0000005) appear as
// negative numbers.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/process/internal/windows_rules.h"
#include "platform/process/process.h"
#include "platform/win32/win32.h"

namespace platform::process {
namespace {

using win32::Handle;

Error SysError(std::string_view op, DWORD err) { return Errorf("{}: {}", op, win32::ErrorText(err)); }

// An anonymous pipe whose `child_end` is inheritable and whose other end
// is not.
Status MakePipe(Handle& read_end, Handle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return Unexpected(SysError("pipe", GetLastError()));
  read_end = Handle(r);
  write_end = Handle(w);
  HANDLE ours = child_reads ? w : r;
  if (!SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0)) return Unexpected(SysError("pipe", GetLastError()));
  return Ok();
}


// The cmd.exe of the system folder, never one found through the search path
// or the current directory.
Result<std::wstring> SystemCmd() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Unexpected(SysError("GetSystemDirectory", GetLastError()));
  return std::wstring(dir, n) + L"\\cmd.exe";
}

class HostRunner final : public Runner {
 public:
  Result<std::string> Output(const Command& cmd) override {
    std::string path = PW_TRY(LookPath(cmd.program, platform::Getenv("PATH").value_or("")));
    return Run(path, cmd);
  }

 private:
  static Result<std::string> Run(const std::string& path, const Command& cmd) {
    std::wstring app, line;
    std::string narrow_line;
    if (internal::IsBatchFileWindows(path)) {
      app = PW_TRY(SystemCmd());
      narrow_line = PW_TRY(internal::BatchCommandLineWindows(path, cmd.args));
    } else {
      auto wide_app = win32::Widen(path);
      if (!wide_app) return Unexpected(SysError(fmt::format("exec {}", path), wide_app.error()));
      app = std::move(*wide_app);
      narrow_line = internal::CommandLineWindows(path, cmd.args);
    }
    auto wide_line = win32::Widen(narrow_line);
    if (!wide_line) return Unexpected(SysError(fmt::format("exec {}", path), wide_line.error()));
    line = std::move(*wide_line);
    if (line.size() >= 32767) {
      return Unexpected(Errorf("exec {}: the command line is longer than Windows allows", path));
    }

    Handle in_r, in_w, out_r, out_w, err_child;
    PW_TRY(MakePipe(in_r, in_w, /*child_reads=*/true));
    PW_TRY(MakePipe(out_r, out_w, /*child_reads=*/false));
    // An inheritable copy of our standard error, when we have one.
    HANDLE our_err = GetStdHandle(STD_ERROR_HANDLE);
    if (our_err != nullptr && our_err != INVALID_HANDLE_VALUE) {
      HANDLE dup = nullptr;
      if (DuplicateHandle(GetCurrentProcess(), our_err, GetCurrentProcess(), &dup, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
        err_child = Handle(dup);
      }
    }

    HANDLE inherit[3] = {in_r.get(), out_w.get(), err_child.get()};
    DWORD inherit_count = err_child.valid() ? 3 : 2;
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
      return Unexpected(SysError("InitializeProcThreadAttributeList", GetLastError()));
    }
    struct AttrListGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST list;
      ~AttrListGuard() { DeleteProcThreadAttributeList(list); }
    } attr_guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   inherit_count * sizeof(HANDLE), nullptr, nullptr)) {
      return Unexpected(SysError("UpdateProcThreadAttribute", GetLastError()));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in_r.get();
    si.StartupInfo.hStdOutput = out_w.get();
    si.StartupInfo.hStdError = err_child.valid() ? err_child.get() : nullptr;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
      return Unexpected(SysError(fmt::format("exec {}", path), GetLastError()));
    }
    Handle process(pi.hProcess);
    Handle(pi.hThread).Close();
    // Only the child holds its ends now, so that the pipes end with it.
    in_r.Close();
    out_w.Close();
    err_child.Close();

    Status fed;
    std::thread writer([&] { fed = Feed(in_w, cmd.input); });
    std::string output;
    Status drained = Drain(out_r, output);
    writer.join();

    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
      return Unexpected(SysError("wait", GetLastError()));
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return Unexpected(SysError("wait", GetLastError()));
    if (code != 0) return Unexpected(Error::Make<ExitError>(static_cast<int>(code), 0, std::move(output)));
    PW_TRY(drained);
    PW_TRY(fed);
    return output;
  }

  // Writes input to the child's standard input and closes it. A program that
  // exits or closes its input before reading everything is not an error.
  static Status Feed(Handle& in_w, std::string_view input) {
    Error err;
    while (!input.empty()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(input.size(), 1 << 20));
      if (!WriteFile(in_w.get(), input.data(), chunk, &n, nullptr)) {
        DWORD e = GetLastError();
        if (e != ERROR_NO_DATA && e != ERROR_BROKEN_PIPE) err = SysError("write", e);
        break;
      }
      input.remove_prefix(n);
    }
    in_w.Close();
    if (err) return Unexpected(err);
    return Ok();
  }

  // Reads the child's standard output until every writer has closed it.
  static Status Drain(Handle& out_r, std::string& output) {
    char buf[16384];
    Error err;
    while (true) {
      DWORD n = 0;
      if (!ReadFile(out_r.get(), buf, sizeof buf, &n, nullptr)) {
        DWORD e = GetLastError();
        if (e != ERROR_BROKEN_PIPE) err = SysError("read", e);
        break;
      }
      if (n == 0) break;
      output.append(buf, n);
    }
    out_r.Close();
    if (err) return Unexpected(err);
    return Ok();
  }
};

}  // namespace

Runner& DefaultRunner() {
  static HostRunner* runner = new HostRunner();  // never destroyed: used until exit
  return *runner;
}

Result<std::string> LookPath(std::string_view name, std::string_view search_path) {
  std::string pathext = platform::Getenv("PATHEXT").value_or("");
  return internal::LookPathWindows(name, search_path, pathext, [](const std::string& candidate) {
    auto w = win32::Widen(candidate);
    if (!w) return false;
    DWORD attrs = GetFileAttributesW(w->c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
  });
}

}  // namespace platform::process

#endif  // _WIN32
