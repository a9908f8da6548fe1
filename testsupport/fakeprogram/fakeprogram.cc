#include "testsupport/fakeprogram/fakeprogram.h"

#include <stdexcept>

#include "platform/fs/fs.h"
#include "platform/io.h"
#include "testsupport/common/common.h"

namespace testsupport::fakeprogram {
namespace {

#ifdef _WIN32
constexpr std::string_view kExeSuffix = ".exe";
#else
constexpr std::string_view kExeSuffix = "";
#endif

// Copies the built program to `to` with its execute bits.
void CopyProgram(const std::string& to) {
  namespace fs = platform::fs;
  const std::string from = BuildPath(PW_FAKE_PROGRAM);
  // The lambda collects each failure into one Status, so there is a single throw below.
  auto status = [&]() -> platform::Status {
    auto in = PW_TRY(fs::Default().Open(from));
    auto out = fs::Default().OpenFile(to, fs::kWriteOnly | fs::kCreate | fs::kTruncate, 0755);
    if (!out) {
      // The input is closed on every path out, including this one.
      in->Close().IgnoreError();
      return platform::Unexpected(out.error());
    }
    auto copied = platform::io::Copy(**out, *in);
    in->Close().IgnoreError();
    // The output is closed before the copy result is checked, so both files are closed. A copy
    // error is reported ahead of a close error.
    platform::Status closed = (*out)->Close();
    if (!copied) return platform::Unexpected(copied.error());
    PW_TRY(closed);
    // Sets mode 0755 explicitly after writing instead of relying only on the mode passed to
    // OpenFile.
    return fs::Default().Chmod(to, 0755);
  }();
  if (!status) throw std::runtime_error("copying the fake program: " + status.error().Message());
}

}  // namespace

std::string WriteWithDescription(const std::string& path, const nlohmann::json& description) {
  // The parent folder is created first, so a fresh bin or state folder works.
  MakeDirs(platform::path::Host().Dir(path));
  std::string program = path + std::string(kExeSuffix);
  CopyProgram(program);
  // This path has no ".exe", which matches how the running program finds it: its own path with
  // ".exe" removed.
  WriteFile(path + ".fake.json", description.dump());
  return program;
}

std::string Write(const std::string& path, const FakeProgram& program) {
  // Every field is written, even empty ones, and the program reads each one with a default.
  return WriteWithDescription(path, {{"kind", "script"},
                                     {"out", program.out},
                                     {"echo_args", program.echo_args},
                                     {"echo_input", program.echo_input},
                                     {"err", program.err},
                                     {"touch", program.touch},
                                     {"run", program.run},
                                     {"exit_code", program.exit_code}});
}

}  // namespace testsupport::fakeprogram
