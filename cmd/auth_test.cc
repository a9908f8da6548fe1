/*
 * Tests ReadPassword directly over a scripted reader, then run the built program's auth command as
 * a child process with its home and configuration folders in temporary directories. Each run's
 * exit code, standard error and output are checked, along with the config.json it leaves behind.
 * Fake credential helpers placed on PATH record the calls they get, so tests can see what a helper
 * was sent. The last test feeds the stored file to skopeo against a registry that checks basic
 * authentication.
 */
#include "cmd/auth.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarrystack/clientconfig/config.h"
#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/credhelper/credhelper.h"
#include "testsupport/registry/registry.h"

namespace cmd {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::credhelper::FakeHelper;
using ::testing::HasSubstr;
using ::testing::Not;

// A reader that gives its pieces one by one, then an error.
class PiecesReader final : public platform::io::Reader {
 public:
  // Pieces are handed out in order, one per Read call. Once every piece has been given, each later
  // call returns the error `end`, which lets a test end the input with io::ErrEOF or with another
  // failure.
  PiecesReader(std::vector<std::string> pieces, platform::Error end) : pieces_(std::move(pieces)), end_(end) {}
  platform::Result<size_t> Read(std::span<char> buf) override {
    // next_ stops at pieces_.size(), so every call after the last piece keeps failing with end_
    // rather than reading past the vector.
    if (next_ == pieces_.size()) return platform::Unexpected(end_);
    const std::string& p = pieces_[next_++];
    // A piece longer than the buffer is cut to the buffer's size and its rest is dropped, because
    // next_ has already moved on.
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.data(), n, buf.data());
    return n;
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  platform::Error end_;
};

TEST(ReadPasswordTest, ReadsToTheEndAndReportsOtherFailures) {
  // Two pieces ended by ErrEOF: the expected text is both joined, with the CR LF kept, since
  // ReadPassword strips nothing.
  PiecesReader ok({"a long password ", "in pieces\r\n"}, platform::io::ErrEOF);
  auto got = ReadPassword(ok);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "a long password in pieces\r\n");

  // A failure that is not EOF must come back as the error itself, even though "partial" was read
  // before it.
  PiecesReader bad({"partial"}, platform::Error::New("read /dev/stdin: input/output error"));
  got = ReadPassword(bad);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "read /dev/stdin: input/output error");
}

// Runs the built program with its home folder (HOME, or USERPROFILE on
// Windows, where HOME then names another folder) and DOCKER_CONFIG in
// temporary folders.
class AuthCommandTest : public ::testing::Test {
 protected:
  // Puts the program's path and "auth" ahead of the given arguments. The environment is built from
  // scratch, so only the variables listed here, plus `env`, reach the child process.
  testsupport::RunResult Auth(std::vector<std::string> args, std::string input = "",
                              std::vector<std::string> env = {}) {
    // insert at begin() with an initializer list places both elements in order before the caller's
    // arguments.
    args.insert(args.begin(), {testsupport::BuildPath(PODWRIGHT_BINARY), "auth"});
#ifdef _WIN32
    std::vector<std::string> full_env = {"USERPROFILE=" + home_.path(), "HOME=" + not_home_.path(),
                                         "DOCKER_CONFIG=" + config_.path(), "PATH=" + bin_.path()};
#else
    // USERPROFILE is set empty so that only HOME can lead the program to a home folder on this
    // platform.
    std::vector<std::string> full_env = {"HOME=" + home_.path(), "DOCKER_CONFIG=" + config_.path(), "USERPROFILE=",
                                         "PATH=" + bin_.path()};
#endif
    // The extra variables go after the defaults, so a test can override one of them, such as
    // DOCKER_CONFIG, by listing it again.
    full_env.insert(full_env.end(), env.begin(), env.end());
    return testsupport::Run(args, {.env = full_env, .input = input});
  }

  // The "auths" member of the saved file, decoded.
  std::pair<std::string, std::string> Stored(const std::string& key) {
    // Reads config.json from the DOCKER_CONFIG folder and decodes the key's auth value into a
    // (user, password) pair. A missing key or a non-string value makes the json access throw, and
    // a failed decode gives a pair of empty strings after the EXPECT fails.
    auto cfg = nlohmann::json::parse(ReadFile(config_.Join("config.json")));
    auto decoded = quarrystack::clientconfig::DecodeAuth(cfg["auths"][key]["auth"].get<std::string>());
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or(std::pair<std::string, std::string>());
  }

  // home_ stands for the home folder, and not_home_ is the folder HOME names on Windows. config_
  // is DOCKER_CONFIG, bin_ is the PATH where fake helpers are placed, and state_ is where those
  // helpers record their calls.
  TempDir home_, not_home_, config_, bin_, state_;
};

TEST_F(AuthCommandTest, StoresTheCredentialsAndLogsTheFile) {
  auto r = Auth({"-u", "me", "-p", "s3cret", "-r", "MyReg:5000"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The log line begins with a 20-character time stamp such as "2025/01/02 03:04:05 " (date,
  // space, time, space). It is matched by pattern, and the rest of the line is compared exactly.
  const std::string stamp = r.err.substr(0, 20);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << r.err;
  EXPECT_EQ(r.err.substr(stamp.size()), "auth added to credential store at " + config_.Join("config.json") + "\n");
  // The registry key keeps its case, "MyReg:5000". The file is written with tab indentation and no
  // final newline, and its auth value is the encoded user:password pair.
  EXPECT_EQ(ReadFile(config_.Join("config.json")),
            "{\n\t\"auths\": {\n\t\t\"MyReg:5000\": {\n\t\t\t\"auth\": \"bWU6czNjcmV0\"\n\t\t}\n\t}\n}");
#ifndef _WIN32
  // A new config.json must be readable by its owner only, because it holds the credentials.
  EXPECT_EQ(testsupport::FileMode(config_.Join("config.json")), 0600u);
#endif
}

TEST_F(AuthCommandTest, PasswordSources) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string user, password;
  } cases[] = {
      {"stdin LF", {"-u", "me", "--password-stdin"}, "secret\n", "me", "secret"},
      {"stdin CR LF keeps the CR", {"-u", "me", "--password-stdin"}, "secret\r\n", "me", "secret\r"},
      // Bytes as they come: Windows' text mode would drop the CR and end at Ctrl-Z.
      {"stdin binary", {"-u", "me", "--password-stdin"}, "se\x1a\r\ncret\r\n", "me", "se\x1a\r\ncret\r"},
      {"stdin long, several line feeds", {"-u", "me", "--password-stdin=true"}, std::string(5000, 'x') + "\n\n",
       "me", std::string(5000, 'x')},
      {"stdin empty", {"-u", "me", "--password-stdin"}, "", "me", ""},
      {"flag with line feeds", {"-u", "me", "-p", "Pa55word\n\n"}, "", "me", "Pa55word"},
      {"switch set false reads the flag", {"-u", "me", "-p", "Pa55word", "--password-stdin=false"}, "ignored\n", "me",
       "Pa55word"},
      {"empty user", {"-u", "", "-p", "Pa55word"}, "", "", "Pa55word"},
  };
  // Every case runs against the same config_ folder, so each run overwrites the entry for
  // myreg:5000 that the previous case left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    // The registry is appended after each case's own arguments so that every case stores under the
    // same key that Stored reads.
    args.insert(args.end(), {"-r", "myreg:5000"});
    auto r = Auth(args, c.input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Stored("myreg:5000"), std::pair(c.user, c.password));
    if (!c.password.empty()) {
      // The password must not show up in any output. An empty password is skipped, because an
      // empty string is a substring of any text.
      EXPECT_THAT(r.err + r.out, Not(HasSubstr(c.password)));
    }
  }
}

// Every case must fail with exit code 1 and the exact error line, before anything is saved.
TEST_F(AuthCommandTest, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } cases[] = {
      {"both sources", {"-u", "me", "-p", "pw", "--password-stdin"}, "x\n",
       "Error: --password flag must not be supplied along with --password-stdin\n"},
      {"both sources, empty flag", {"-u", "me", "-p", "", "--password-stdin"}, "x\n",
       "Error: --password flag must not be supplied along with --password-stdin\n"},
      {"neither", {"-u", "me"}, "", "Error: flag --password must be supplied if not reading from stdin\n"},
      {"empty stdin and user", {"-u", "", "--password-stdin"}, "", "Error: username and password required\n"},
      {"empty flag and user", {"-u", "", "-p", ""}, "", "Error: username and password required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.end(), {"-r", "myreg:5000"});
    auto r = Auth(args, c.input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Checked once after all the cases: none of the failing runs may have created config.json.
  EXPECT_FALSE(testsupport::Exists(config_.Join("config.json")));  // nothing written
}

// Runs the program directly instead of through Auth, because the standard input must be closed,
// not empty. Reading from it then fails with an error other than EOF.
TEST_F(AuthCommandTest, UnreadableStandardInput) {
  // Standard input closed: the read fails with something other than EOF.
  auto r = testsupport::Run(
      {testsupport::BuildPath(PODWRIGHT_BINARY), "auth", "-u", "me", "--password-stdin", "-r", "myreg:5000"},
      {.env = {"HOME=" + home_.path(), "DOCKER_CONFIG=" + config_.path()}, .close_stdin = true});
  EXPECT_EQ(r.exit_code, 1);
#ifdef _WIN32
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: read ")) << r.err;
#else
  // The read error is passed through unchanged, with "Error: " in front. Nothing is saved.
  EXPECT_EQ(r.err, "Error: read /dev/stdin: bad file descriptor\n");
#endif
  EXPECT_FALSE(testsupport::Exists(config_.Join("config.json")));
}

TEST_F(AuthCommandTest, BadConfigurationIsReportedAndLeftAlone) {
  // The file's single auth value is one the loader refuses, so the run must stop before storing
  // and leave the file byte for byte as it was.
  const std::string bad = "{\"auths\": {\"x\": {\"auth\": \"bm9jb2xvbg==\"}}}";
  WriteFile(config_.Join("config.json"), bad);
  auto r = Auth({"-u", "me", "-p", "pw", "-r", "myreg:5000"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: " + config_.Join("config.json") + ": Invalid auth configuration file\n");
  EXPECT_EQ(ReadFile(config_.Join("config.json")), bad);
}

// The helper is configured for the host "index.docker.io". The store call still picks it, even
// though the address sent is the legacy key.
TEST_F(AuthCommandTest, DefaultRegistryHostIsStoredUnderTheLegacyKeyButHelperChosenByHost) {
  FakeHelper hub(bin_.path(), "hub", state_.path());
  WriteFile(config_.Join("config.json"), R"({"credHelpers": {"index.docker.io": "hub"}, "psFormat": "kept"})");
  auto r = Auth({"-u", "me", "-p", "pw<&>", "-r", "index.docker.io"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto calls = hub.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "store");
  // The helper's standard input is a single JSON line that carries the legacy key as ServerURL.
  EXPECT_EQ(calls[0].input,
            "{\"ServerURL\":\"https://index.docker.io/v1/\",\"Username\":\"me\",\"Secret\":\"pw\\u003c\\u0026\\u003e\"}\n");
  // When a helper stores the secret, the file keeps only an empty entry under the legacy key.
  // Members of the file that the program does not handle, such as psFormat, are kept, and the
  // expected text fixes the order of the members on output.
  EXPECT_EQ(ReadFile(config_.Join("config.json")),
            "{\n\t\"auths\": {\n\t\t\"https://index.docker.io/v1/\": {}\n\t},\n\t\"psFormat\": \"kept\",\n"
            "\t\"credHelpers\": {\n\t\t\"index.docker.io\": \"hub\"\n\t}\n}");

  // Without a helper, the file store keeps it under the legacy key.
  TempDir other;
  // A fresh DOCKER_CONFIG folder has no helper, so the credentials go into the file itself, again
  // under the legacy key.
  r = Auth({"-u", "me", "-p", "pw", "-r", "index.docker.io"}, "", {"DOCKER_CONFIG=" + other.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto cfg = nlohmann::json::parse(ReadFile(other.Join("config.json")));
  EXPECT_EQ(cfg["auths"]["https://index.docker.io/v1/"]["auth"], "bWU6cHc=");
}

// The helper fails with the secret in its output. The error shown to the user must print that
// output with the secret replaced by [REDACTED].
TEST_F(AuthCommandTest, HelperFailureNeverShowsThePassword) {
  FakeHelper helper(bin_.path(), "leaky", state_.path());
  helper.FailWith("store", "could not store {\"Secret\":\"hunter22\"}", 3);
  WriteFile(config_.Join("config.json"), R"({"credsStore": "leaky"})");
  auto r = Auth({"-u", "me", "--password-stdin", "-r", "myreg:5000"}, "hunter22\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: error storing credentials - err: exit status 3, out: `could not store "
            "{\"Secret\":\"[REDACTED]\"}`\n");
  // A failed store leaves config.json exactly as it was, so Save never ran.
  EXPECT_EQ(ReadFile(config_.Join("config.json")), R"({"credsStore": "leaky"})");
}

TEST_F(AuthCommandTest, DefaultConfigurationDirectoryIsUnderHome) {
  // Listing DOCKER_CONFIG empty after the default, which points to config_, overrides it. The
  // folder then comes from HOME, or from USERPROFILE on Windows.
  auto r = Auth({"-u", "me", "-p", "pw", "-r", "myreg:5000"}, "", {"DOCKER_CONFIG="});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("auth added to credential store at " + home_.Join(".docker/config.json") + "\n"));
#ifndef _WIN32
  // The .docker folder created under home must be private to its owner.
  EXPECT_EQ(testsupport::FileMode(home_.Join(".docker")), 0700u);
#endif
  // On Windows, where HOME points to not_home_, this proves HOME was not used to find the folder.
  EXPECT_FALSE(testsupport::Exists(not_home_.Join(".docker")));
}

#ifdef _WIN32
// Helpers installed as batch files are found through PATHEXT and run under
// cmd.exe; a batch file whose path cmd.exe would expand is refused unrun.
TEST_F(AuthCommandTest, BatchFileCredentialHelpers) {
  // A helper written as a batch file is found through PATHEXT. The password's space, & and %PATH%
  // must reach it untouched, and the CR is kept.
  FakeHelper helper(bin_.path(), "batch", state_.path(), testsupport::credhelper::Form::kBatch);
  WriteFile(config_.Join("config.json"), R"({"credsStore": "batch"})");
  auto r = Auth({"-u", "me", "--password-stdin", "-r", "myreg:5000"}, "pa ss&%PATH%\r\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto calls = helper.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "store");
  // %PATH% arrives as plain text, so cmd.exe did not expand it, and & is escaped only by the JSON
  // encoding.
  EXPECT_EQ(calls[0].input, "{\"ServerURL\":\"myreg:5000\",\"Username\":\"me\",\"Secret\":\"pa ss\\u0026%PATH%\\r\"}\n");

  TempDir odd_bin, odd_state;
  // A folder named with a % sign makes the helper's path one that cmd.exe would expand. The
  // program must refuse it without running it, which the empty call log confirms.
  const std::string bin = odd_bin.Join("100%");
  FakeHelper odd(bin, "batch", odd_state.path(), testsupport::credhelper::Form::kBatch);
  r = Auth({"-u", "me", "-p", "pw", "-r", "myreg:5000"}, "", {"PATH=" + bin});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("batch file path holds characters cmd.exe would interpret")) << r.err;
  EXPECT_TRUE(odd.Calls().empty());
}
#endif

// The stored file is what other registry clients read: a registry with basic
// authentication accepts skopeo with it and refuses skopeo without it.
TEST_F(AuthCommandTest, SkopeoUsesTheStoredCredentials) {
  // Skipped on hosts without the Linux tools this test runs: umoci, skopeo and a local registry.
  PW_SKIP_WITHOUT_LINUX_PEERS();
  // The registry is started with a password that contains a space, so the test also covers how the
  // stored pair is encoded.
  auto reg = testsupport::registry::Registry::Start({.username = "alice", .password = "wonder land"});
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  const std::string host = (*reg)->host();
  TempDir work;
  std::vector<std::string> tool_env = {"HOME=" + home_.path(), "XDG_RUNTIME_DIR=" + work.path(),
                                       "PATH=/usr/bin:/bin", "TMPDIR=" + work.path()};

  // Runs a tool with tool_env and expects it to succeed, naming the tool in the failure message.
  auto run = [&](std::vector<std::string> argv) {
    auto res = testsupport::Run(argv, {.env = tool_env});
    EXPECT_EQ(res.exit_code, 0) << argv[0] << ": " << res.err;
    return res;
  };
  run({"/usr/bin/umoci", "init", "--layout", work.Join("oci")});
  run({"/usr/bin/umoci", "new", "--image", work.Join("oci") + ":v1"});
  // Pushes an empty image built with umoci, giving the credentials on the command line, so that
  // the image exists before the stored file is tested.
  run({"/usr/bin/skopeo", "copy", "--insecure-policy", "--dest-tls-verify=false", "--dest-creds", "alice:wonder land",
       "oci:" + work.Join("oci") + ":v1", "docker://" + host + "/team/app:v1"});

  // The password is read from standard input, and the newline that ends it is removed before it is
  // stored.
  auto r = Auth({"-u", "alice", "--password-stdin", "-r", host}, "wonder land\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string authfile = config_.Join("config.json");
  auto with = testsupport::Run({"/usr/bin/skopeo", "inspect", "--tls-verify=false", "--authfile", authfile,
                                "docker://" + host + "/team/app:v1"},
                               {.env = tool_env});
  EXPECT_EQ(with.exit_code, 0) << with.err;
  EXPECT_THAT(with.out, HasSubstr("\"Digest\""));

  // An empty authfile shows the image can't be read without credentials. This means the successful
  // inspect above really used the stored file.
  WriteFile(work.Join("empty.json"), "{}");
  auto without = testsupport::Run({"/usr/bin/skopeo", "inspect", "--tls-verify=false", "--authfile",
                                   work.Join("empty.json"), "docker://" + host + "/team/app:v1"},
                                  {.env = tool_env});
  EXPECT_NE(without.exit_code, 0);
  EXPECT_THAT(without.err, HasSubstr("unauthorized"));
}

}  // namespace
}  // namespace cmd
