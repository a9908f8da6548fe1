// The stand-in program of fakeprogram.h. It reads what to do from the file
// beside its own executable (its path without ".exe", plus ".fake.json"):
//   {"kind": "script", ...}            the FakeProgram fields
//   {"kind": "credential-helper", "state": DIR}
//                                      the fake credential helper of
//                                      testsupport/credhelper (state files
//                                      described there)
//   {"kind": "lock-holder", "path": P, "held": H, "release": R, "end": E}
//                                      takes the file lock on P (or prints
//                                      the error and exits with 1), creates
//                                      H, waits until R exists (at most a
//                                      minute), and ends: E "exit" releases
//                                      the lock and exits with 0, "die" ends
//                                      the process at once with the lock
//                                      held (TerminateProcess, or SIGKILL)
// Exit status 125 when the description cannot be read.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fs/fs.h"
#include "platform/fs/lock.h"
#include "platform/io.h"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "platform/process/process.h"
#include "platform/win32/win32.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

namespace fs = platform::fs;
using Json = nlohmann::json;

constexpr int kBadDescription = 125;

std::string OwnPath() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  std::string path = platform::win32::Narrow(buf);
  if (path.size() > 4 && _stricmp(path.c_str() + path.size() - 4, ".exe") == 0) path.resize(path.size() - 4);
  return path;
#else
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
#endif
}

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> Slurp(const std::string& path) {
  auto f = fs::Default().Open(path);
  if (!f) return std::nullopt;
  auto data = platform::io::ReadAll(**f);
  (*f)->Close().IgnoreError();
  if (!data) return std::nullopt;
  return std::move(*data);
}

bool Spit(const std::string& path, std::string_view data, bool append) {
  int flags = fs::kWriteOnly | fs::kCreate | (append ? fs::kAppend : fs::kTruncate);
  auto f = fs::Default().OpenFile(path, flags, 0600);
  if (!f) return false;
  // One write, so that concurrent appenders do not interleave.
  bool ok = (*f)->Write(data).has_value();
  return (*f)->Close().has_value() && ok;
}

void Out(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

double Now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Runs argv with our standard streams and gives its exit status.
int RunChild(const std::vector<std::string>& argv) {
#ifdef _WIN32
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto app = platform::win32::Widen(argv[0]);
  auto line = platform::win32::Widen(platform::process::WindowsCommandLine(argv[0], args));
  if (!app || !line) return 127;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app->c_str(), line->data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 127;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 127;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
#else
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 127;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

int Script(const Json& d, const std::vector<std::string>& args) {
  Out(stdout, d.value("out", ""));
  if (d.value("echo_args", false)) {
    for (const auto& a : args) Out(stdout, a + "|");
  }
  if (d.value("echo_input", false)) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) Out(stdout, std::string_view(buf, n));
  }
  Out(stderr, d.value("err", ""));
  if (std::string touch = d.value("touch", ""); !touch.empty()) Spit(touch, "", false);
  if (auto run = d.value("run", std::vector<std::string>()); !run.empty()) return RunChild(run);
  return d.value("exit_code", 0);
}

// The credential helper protocol over the files of a state folder:
//   store.json        {"server": {"Username": ..., "Secret": ...}}
//   calls.jsonl       one record per run: action, input, start, end
//   fail.<action>     {"output": ..., "status": ...}: every run of action
//                     prints output and exits with status
//   sleep             seconds to sleep in "get"
int CredentialHelper(const Json& d, const std::vector<std::string>& args) {
  const double start = Now();
  const std::string state = d.at("state").get<std::string>();
  const std::string action = args.empty() ? "" : args[0];
  auto path = [&](std::string_view name) { return state + "/" + std::string(name); };
  std::string input;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) input.append(buf, n);

  auto finish = [&](std::string_view out, int status) {
    Out(stdout, out);
    Json rec = {{"action", action}, {"input", input}, {"start", start}, {"end", Now()}};
    Spit(path("calls.jsonl"), rec.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", true);
    return status;
  };

  if (action == "get") {
    if (auto secs = Slurp(path("sleep"))) {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(*secs)));
    }
  }
  if (auto fail = Slurp(path("fail." + action))) {
    Json f = Json::parse(*fail);
    return finish(f.at("output").get<std::string>(), f.at("status").get<int>());
  }
  Json store = Json::object();
  if (auto text = Slurp(path("store.json")); text && !text->empty()) store = Json::parse(*text);
  auto save = [&] { Spit(path("store.json"), store.dump(), false); };

  if (action == "store") {
    Json msg = Json::parse(input);
    if (msg.value("ServerURL", "").empty()) return finish("no credentials server URL\n", 1);
    if (msg.value("Username", "").empty()) return finish("no credentials username\n", 1);
    store[msg["ServerURL"].get<std::string>()] = {{"Username", msg["Username"]}, {"Secret", msg["Secret"]}};
    save();
    return finish("", 0);
  }
  if (action == "get" || action == "erase") {
    if (!store.contains(input)) return finish("credentials not found in native keychain\n", 1);
    if (action == "erase") {
      store.erase(input);
      save();
      return finish("", 0);
    }
    const Json& e = store[input];
    return finish(Json{{"ServerURL", input}, {"Username", e["Username"]}, {"Secret", e["Secret"]}}.dump() + "\n", 0);
  }
  if (action == "list") {
    Json all = Json::object();
    for (const auto& [server, e] : store.items()) all[server] = e["Username"];
    return finish(all.dump() + "\n", 0);
  }
  return finish("unknown credential action `" + action + "`\n", 1);
}

int LockHolder(const Json& d) {
  auto lock = fs::TryLockFile(d.at("path").get<std::string>());
  if (!lock) {
    Out(stdout, lock.error().Message() + "\n");
    return 1;
  }
  if (!Spit(d.at("held").get<std::string>(), "", false)) return kBadDescription;
  const std::string release = d.at("release").get<std::string>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!Slurp(release) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (d.at("end").get<std::string>() == "die") {
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 137);
#else
    raise(SIGKILL);
#endif
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes in and out unchanged: no CR LF translation, no end at Ctrl-Z.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  (void)argc;
  (void)argv;
  std::vector<std::string> args = platform::win32::CommandLineArguments();
#else
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
  const std::string description_file = OwnPath() + ".fake.json";
  auto text = Slurp(description_file);
  if (!text) {
    Out(stderr, "fake program: cannot read " + description_file + "\n");
    return kBadDescription;
  }
  try {
    Json d = Json::parse(*text);
    std::string kind = d.value("kind", "");
    if (kind == "script") return Script(d, args);
    if (kind == "credential-helper") return CredentialHelper(d, args);
    if (kind == "lock-holder") return LockHolder(d);
    Out(stderr, "fake program: unknown kind " + kind + "\n");
  } catch (const std::exception& e) {
    Out(stderr, std::string("fake program: ") + e.what() + "\n");
  }
  return kBadDescription;
}
