#include "cmd/root.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cmd/completion.h"
#include "cmd/handlers.h"
#include "cmd/library_log.h"
#include "platform/env.h"
#include "cmd/manpage.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"

#ifdef _WIN32
// <windows.h> comes first: the other Windows headers build on it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include "platform/win32/win32.h"
#endif

namespace cmd {
namespace {

// Writes to a C stream and flushes, so output keeps its order with other
// writers of the same stream.
class StdioWriter final : public platform::io::Writer {
 public:
  explicit StdioWriter(std::FILE* f) : f_(f) {}
  platform::Status Write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size() || std::fflush(f_) != 0) {
      return platform::Unexpected(platform::Error::New("write failed"));
    }
    return platform::Ok();
  }

 private:
  std::FILE* f_;
};

constexpr std::string_view kBanner =
    "\n"
    R"(	 ___  ___  ___  __      __ ___  ___  ___  _  _  _____ )" "\n"
    R"(	| _ \/ _ \|   \ \ \    / /| _ \|_ _|/ __|| || ||_   _|)" "\n"
    R"(	|  _/ (_) | |) | \ \/\/ / |   / | || (_ || __ |  | |  )" "\n"
    R"(	|_|  \___/|___/   \_/\_/  |_|_\|___|\___||_||_|  |_|  )" "\n"
    "\t\n"
    "\t\n"
    "\t\n"
    "\t\n";

// The one line of the manual page's NAME section.
constexpr std::string_view kSummary =
    "turns a packaged Unreal Engine application into a container image and pushes it to a registry";

#ifdef _WIN32
// The executable file name of our parent process, or "".
std::string ParentExecutableName() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return "";
  DWORD self = GetCurrentProcessId(), parent = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  std::string name;
  e.dwSize = sizeof(e);
  for (BOOL ok = Process32FirstW(snap, &e); ok && parent != 0; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID != parent) continue;
    name = platform::win32::Narrow(e.szExeFile);
    break;
  }
  CloseHandle(snap);
  return name;
}
#endif

}  // namespace

std::string_view Banner() { return kBanner; }

bool IsDesktopShell(std::string_view parent_executable) { return parent_executable == "explorer.exe"; }

void CheckErr(const platform::Error& err) {
  if (!err) return;
  std::fflush(stdout);
  // The last guard for the terminal: a control character that reached a
  // message from outside (a registry's media type, say) is shown escaped.
  // The line breaks and tabs of the program's own messages stay.
  std::string line = "Error: ";
  const std::string message = err.Message();
  for (size_t start = 0; start <= message.size();) {
    const size_t end = std::min(message.find_first_of("\n\t", start), message.size());
    line += platform::text::EscapeControl(std::string_view(message).substr(start, end - start));
    if (end < message.size()) line += message[end];
    start = end + 1;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

StartupDefaults DefaultsFor(std::string_view wd, const platform::path::Rules& rules) {
  const platform::path::Rules slash = platform::path::Slash();
  StartupDefaults d;
  d.package = slash.Join({wd, "project"});
  d.temp_folder = slash.Join({wd, ".temp"});
  if (rules.windows()) d.temp_folder = rules.FromSlash(d.temp_folder);
  return d;
}

platform::Status RunVersion(const Command&) {
  StdioWriter out(stdout);
  return out.Write(std::string(kVersion) + "\n");
}

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>("podwright", "podwright", std::string(kBanner));

  auto& auth = root->AddCommand(
      std::make_unique<Command>("auth", "Used to authenticate to container registries", "", RunAuth));
  auth.AddTextFlag("username", 'u', "", "Username used to authenticate to the container registry");
  auth.AddTextFlag("password", 'p', "", "Password used to authenticate to the container registry");
  auth.AddTextFlag("registry", 'r', "", "The container registry");
  auth.AddSwitchFlag("password-stdin", 0, "If this flag exists, the password will be read in from stdin");
  auth.MarkRequired("username");
  auth.MarkRequired("registry");

  auto& create = root->AddCommand(std::make_unique<Command>(
      "create", "Creates a custom container UE Pixel streaming Container with the provided compiled UE Package",
      "To build and push a UE Application Pixel Streaming container for use with Quorvane", RunCreate));
  create.AddTextFlag("package", 'p', "", "The Location of the compiled UE Project");
  create.AddTextFlag("tag", 't', "",
                     "The container registry and tag for the container to be pushed to eg "
                     "localhost:5000/project:latest");
  create.AddTextFlag("temp-folder", 'd', "", "The temporary folder to use");
  create.AddTextFlag("temp-file", 'n', "project.tar.gz", "The temporary filename to use default ");
  create.AddTextFlag("base-container-override", 0, "", "Overrides the base container Image to use");
  create.AddSwitchFlag("skip-building", 0, "Skip building the archive");
  create.AddSwitchFlag("insecure", 0, "Set to allow pushing the container to an insecure registry");
  create.AddTextFlag("entrypointFile", 0, "",
                     "Set a file to be the entry point and skips entry point detection. Must be an absolute path");
  create.AddTextFlag("os-type", 0, "",
                     "Used to search for OS specific packaged projects. Only linux/windows supported.");
  create.AddSwitchFlag("split-layers", 0,
                       "Write the package as several layers (engine, content packs, the rest), so that a push of a "
                       "rebuilt package sends only the layers that changed");
  create.MarkRequired("tag");

  root->AddCommand(std::make_unique<Command>("version", "Version Info", "Gets Version Info", RunVersion));

  AddHelpCommand(*root);
  AddCompletionCommands(*root);

  // The manual page (installed as podwright.1), made from a tree of its own
  // so that create's defaults from the working directory stay out of it.
  auto& manpage = root->AddCommand(std::make_unique<Command>(
      "__manpage", "Print the manual page", "", [](const Command&) -> platform::Status {
        StdioWriter out(stdout);
        return out.Write(ManPage(*NewRootCommand(), kVersion, kSummary));
      }));
  manpage.set_hidden(true);
  return root;
}

void Execute(int argc, char** argv) {
#ifdef _WIN32
  // The standard streams carry bytes unchanged, as on other hosts: no
  // line-end translation and no end of input at Ctrl-Z, so a password read
  // from standard input keeps a carriage return and binary input stays whole.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
#endif
  std::unique_ptr<Command> root = NewRootCommand();

  auto wd = platform::fs::Default().Getwd();
  if (!wd) CheckErr(wd.error());
  StartupDefaults defaults = DefaultsFor(*wd, platform::path::Host());
  Command* create = root->FindChild("create");
  create->SetDefault("package", defaults.package);
  create->SetDefault("temp-folder", defaults.temp_folder);

#ifdef _WIN32
  if (IsDesktopShell(ParentExecutableName())) {
    std::fwrite(kDesktopRefusal.data(), 1, kDesktopRefusal.size(), stderr);
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::exit(1);
  }
#endif

#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> args = platform::win32::CommandLineArguments();
#else
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
  StdioWriter out(stdout), err(stderr);
  // The library's messages, when PODWRIGHT_LOG asks for them; the writer
  // lives as long as the process, as the library may log until the end.
  static StdioWriter library_log(stderr);
  CheckErr(platform::ErrorOf(AttachLibraryLogs(platform::Getenv, library_log)));
  CheckErr(platform::ErrorOf(root->ExecuteArgs(args, out, err)));
}

}  // namespace cmd
