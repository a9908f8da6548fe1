/*
 * Tests the client configuration package against the real file system, through Environments whose
 * variables come from a fixed map instead of the process. It covers the "auth" encoding, how the
 * home and default configuration directories are chosen and cached, and how Load picks
 * config.json, the legacy .dockercfg or an empty configuration. It also checks the exact bytes
 * Save writes and how it treats symbolic links. A file system wrapper that fails one chosen step
 * of a save checks that the old file survives and that no temporary file is left behind.
 */
#include "quarrystack/clientconfig/config.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/credhelper/credhelper.h"

namespace quarrystack::clientconfig {
namespace {

namespace fs = platform::fs;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An environment over the real file system with fixed variables, under the
// host's path rules by default (the rules the temporary folders' paths
// follow).
std::unique_ptr<Environment> FakeEnv(std::map<std::string, std::string> vars,
                                     platform::path::Rules rules = platform::path::Host(),
                                     fs::FileSystem& files = fs::Default()) {
  // The map is moved into a shared_ptr that the lambda captures, so the variables live as long as
  // the Environment that stores the lambda. An unset name gives an empty string, which is the same
  // as a variable set to empty.
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return std::make_unique<Environment>(
      [shared](std::string_view name) {
        auto it = shared->find(std::string(name));
        return it == shared->end() ? std::string() : it->second;
      },
      files, rules);
}

// A case whose err is not empty must fail with exactly that message and is not checked further.
// The base64 errors name the offset of the first byte the decoder rejected.
TEST(AuthTest, DecodeCases) {
  struct Case {
    std::string auth, user, pass, err;
  } cases[] = {
      {"", "", "", ""},
      {"YTpiOmM=", "a", "b:c", ""},   // a:b:c splits at the first colon
      {"OnB3", "", "pw", ""},         // :pw
      {"dXNlcjoAAHBhAHNzAA==", "user", std::string("pa\0ss", 5), ""},  // NULs trimmed from the ends only
      {"bm9jb2xvbg==", "", "", "Invalid auth configuration file"},
      {"%%%%", "", "", "illegal base64 data at input byte 0"},
      {"dTp4=", "", "", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    auto got = DecodeAuth(c.auth);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->first, c.user);
    EXPECT_EQ(got->second, c.pass);
  }
  // Two empty texts encode to nothing rather than to the base64 of ":", so an entry with neither
  // user name nor password writes no "auth". The "u"/"x" pair gives "dTp4", the known-good value
  // that later tests reuse.
  EXPECT_EQ(EncodeAuth("", ""), "");
  EXPECT_EQ(EncodeAuth("u", "x"), "dTp4");
  EXPECT_EQ(EncodeAuth("", "pw"), "OnB3");
}

// Each case builds a fresh environment, because Home and ConfigDir cache what they find. Under
// Windows rules HOME is ignored even when set, so "C:\\h" yields an empty home and the relative
// ".docker". DOCKER_CONFIG replaces the directory but leaves the home as it is.
TEST(EnvironmentTest, HomeAndConfigDirectoryRules) {
  using platform::path::Rules;
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    Rules rules;
    std::string home, dir;
  } cases[] = {
      {"userprofile wins", {{"USERPROFILE", "/up"}, {"HOME", "/h"}}, Rules::Unix(), "/up", "/up/.docker"},
      {"home on unix", {{"HOME", "/h"}}, Rules::Unix(), "/h", "/h/.docker"},
      {"no home on windows without USERPROFILE", {{"HOME", "C:\\h"}}, Rules::Windows(), "", ".docker"},
      {"windows", {{"USERPROFILE", "C:\\Users\\me"}}, Rules::Windows(), "C:\\Users\\me", "C:\\Users\\me\\.docker"},
      {"DOCKER_CONFIG", {{"HOME", "/h"}, {"DOCKER_CONFIG", "/dc"}}, Rules::Unix(), "/h", "/dc"},
      {"nothing", {}, Rules::Unix(), "", ".docker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = FakeEnv(c.vars, c.rules);
    EXPECT_EQ(env->Home(), c.home);
    EXPECT_EQ(env->ConfigDir(), c.dir);
  }
}

TEST(EnvironmentTest, HomeIsKeptOnceFoundAndDirectoryOnFirstUse) {
  auto shared = std::make_shared<std::map<std::string, std::string>>();
  // The Environment is built here rather than through FakeEnv, so the test keeps the shared map
  // and can change variables after construction.
  Environment env(
      [shared](std::string_view name) {
        auto it = shared->find(std::string(name));
        return it == shared->end() ? std::string() : it->second;
      },
      fs::Default(), platform::path::Rules::Unix());
  EXPECT_EQ(env.Home(), "");  // empty is not kept
  (*shared)["HOME"] = "/first";
  EXPECT_EQ(env.Home(), "/first");
  EXPECT_EQ(env.ConfigDir(), "/first/.docker");
  (*shared)["HOME"] = "/second";
  (*shared)["DOCKER_CONFIG"] = "/dc";
  // HOME now says "/second", but the first non-empty home is kept. ConfigDir was fixed by its
  // earlier call, so it ignores the DOCKER_CONFIG that would otherwise win.
  EXPECT_EQ(env.Home(), "/first");
  EXPECT_EQ(env.ConfigDir(), "/first/.docker");
}

// The process environment comes back in UTF-8, the form the file system
// takes (on Windows through the wide API, not the ANSI code page).
TEST(EnvironmentTest, DefaultEnvironmentReadsTheProcessEnvironmentInUtf8) {
  testsupport::ScopedEnv vars;
  vars.Set("PODWRIGHT_CONFIG_TEST_HOME", "/home/Jos\xc3\xa9").Unset("PODWRIGHT_CONFIG_TEST_UNSET");
  EXPECT_EQ(DefaultEnvironment().Getenv("PODWRIGHT_CONFIG_TEST_HOME"), "/home/Jos\xc3\xa9");
  // An unset variable must read as empty, just like the fake environments.
  EXPECT_EQ(DefaultEnvironment().Getenv("PODWRIGHT_CONFIG_TEST_UNSET"), "");
}

// Every test passes dir_ to Load, so config.json is looked for there and never in the default
// directory, while the legacy file is looked for in home_. env_ is declared after home_, so home_
// exists when env_ reads its path.
class LoadTest : public ::testing::Test {
 protected:
  TempDir home_;
  TempDir dir_;
  // The home by both rules: HOME is not read under Windows rules.
  std::unique_ptr<Environment> env_ = FakeEnv({{"HOME", home_.path()}, {"USERPROFILE", home_.path()}});

  // Writing config.json first means Load never falls back to the legacy file.
  platform::Result<ClientConfig> LoadFrom(std::string_view content) {
    WriteFile(dir_.Join("config.json"), content);
    return Load(dir_.path(), *env_);
  }
};

TEST_F(LoadTest, NoFilesGivesAnEmptyConfiguration) {
  // With neither file present, Load succeeds but still sets filename to dir_ joined with
  // config.json, so a later Save creates the file there.
  auto cfg = Load(dir_.path(), *env_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->filename, dir_.Join("config.json"));
  EXPECT_TRUE(cfg->auth_configs.empty());
  EXPECT_TRUE(cfg->credentials_store.empty());
}

TEST_F(LoadTest, EmptyDirectoryMeansTheDefaultDirectory) {
  // This environment has only DOCKER_CONFIG, so the empty directory argument can only resolve
  // through it.
  auto env = FakeEnv({{"DOCKER_CONFIG", dir_.path()}});
  WriteFile(dir_.Join("config.json"), R"({"credsStore":"x"})");
  auto cfg = Load("", *env);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->filename, dir_.Join("config.json"));
  EXPECT_EQ(cfg->credentials_store, "x");
}

TEST_F(LoadTest, ReadsEntries) {
  // Unknown keys and the text after the JSON value must both be ignored.
  auto cfg = LoadFrom(R"({
    "auths": {
      "a.example": {"auth": "YTpiOmM=", "email": "e@x"},
      "plain.example": {"username": "pu", "password": "pp"},
      "https://index.docker.io/v1/": {"auth": "OnB3", "identitytoken": "it"}
    },
    "credsStore": "desktop",
    "credHelpers": {"gcr.example": "gcr"},
    "unknown": {"ignored": true}
  } trailing bytes are not looked at)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // The expected entries have no auth field: the decoded "auth" becomes username and password, and
  // server_address is filled from the key.
  EXPECT_EQ(cfg->auth_configs["a.example"],
            (CredentialEntry{.username = "a", .password = "b:c", .email = "e@x", .server_address = "a.example"}));
  EXPECT_EQ(cfg->auth_configs["plain.example"],
            (CredentialEntry{.username = "pu", .password = "pp", .server_address = "plain.example"}));
  EXPECT_EQ(cfg->auth_configs["https://index.docker.io/v1/"],
            (CredentialEntry{.password = "pw", .server_address = "https://index.docker.io/v1/", .identity_token = "it"}));
  EXPECT_EQ(cfg->credentials_store, "desktop");
  EXPECT_EQ(cfg->credential_helpers.at("gcr.example"), "gcr");
}

// An empty err means the load must succeed. An empty or whitespace-only file has no JSON value and
// is not an error, and "enabled" passes the kubernetes check. StartsWith fixes only the path
// prefix and the leading message, so errors may carry more detail after it.
TEST_F(LoadTest, Failures) {
  struct Case {
    std::string content, err;  // err after "<file>: "
  } cases[] = {
      {"", ""},
      {" \n\t", ""},
      {R"({"auths": {"x": {"auth": "bm9jb2xvbg=="}}})", "Invalid auth configuration file"},
      {R"({"auths": {"x": {"auth": "%%%%"}}})", "illegal base64 data at input byte 0"},
      {R"({"kubernetes": {"allNamespaces": "enabled"}})", ""},
      {R"({"kubernetes": {"allNamespaces": "sometimes"}})",
       "invalid 'kubernetes.allNamespaces' value, should be 'enabled' or 'disabled': sometimes"},
      {R"({"auths": "nope"})", "json: cannot read string into field ClientConfig.auths (an object)"},
      {"{not json", "json: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto cfg = LoadFrom(c.content);
    if (c.err.empty()) {
      EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
      continue;
    }
    ASSERT_FALSE(cfg.has_value());
    EXPECT_THAT(cfg.error().Message(), StartsWith(dir_.Join("config.json") + ": " + c.err));
  }
}

TEST_F(LoadTest, FileThatCannotBeReadIsAnErrorNotTheLegacyFile) {
  // A directory named config.json exists but cannot be read as a file. Load must report it under
  // that name instead of falling back to the .dockercfg written next, because the fallback applies
  // only when config.json is absent.
  testsupport::MakeDirs(dir_.Join("config.json"));
  WriteFile(home_.Join(".dockercfg"), "{}");
  auto cfg = Load(dir_.path(), *env_);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_THAT(cfg.error().Message(), StartsWith(dir_.Join("config.json") + ": "));
}

// The legacy JSON form is a top-level object keyed by server, with no "auths". An entry holding
// only a username ends up with only its server_address. The text form is two lines of "key =
// value": the auth is stored under kLegacyIndexServer, and the expected entry carries no email. A
// single line counts as empty, the separator must be exactly " = ", and a second separator is
// invalid.
TEST_F(LoadTest, LegacyFile) {
  struct Case {
    const char* name;
    std::string content;
    std::map<std::string, CredentialEntry> want;
    std::string err;
  } cases[] = {
      {"json form",
       R"({"myreg:5000": {"auth": "dTp4", "email": "e@x"}, "empty.example": {"username": "dropped"}})",
       {{"myreg:5000", {.username = "u", .password = "x", .email = "e@x", .server_address = "myreg:5000"}},
        {"empty.example", {.server_address = "empty.example"}}},
       ""},
      {"text form",
       "auth = dTp4\nemail = e@x\n",
       {{std::string(kLegacyIndexServer), {.username = "u", .password = "x", .server_address = std::string(kLegacyIndexServer)}}},
       ""},
      {"one line", "auth = dTp4", {}, "The Auth config file is empty"},
      {"no separator", "auth=dTp4\n", {}, "Invalid Auth config file"},
      {"two separators", "auth = dTp4 = x\n", {}, "Invalid Auth config file"},
      {"bad auth", "auth = bm9jb2xvbg==\n", {}, "Invalid auth configuration file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(home_.Join(".dockercfg"), c.content);
    auto cfg = Load(dir_.path(), *env_);
    if (!c.err.empty()) {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().Message(), home_.Join(".dockercfg") + ": " + c.err);
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->auth_configs, c.want);
    // Even when credentials come from .dockercfg, filename points at config.json, so a save writes
    // the current format there.
    EXPECT_EQ(cfg->filename, dir_.Join("config.json"));
  }
}

// Failing to open the legacy file is treated as having none, but a legacy file that opens and then
// fails to read is reported under its own name.
TEST_F(LoadTest, LegacyFileThatDoesNotOpenIsIgnoredOneThatCannotBeReadIsNot) {
  PW_SYMLINK_OR_SKIP(".dockercfg", home_.Join(".dockercfg"));  // a loop: open fails
  auto cfg = Load(dir_.path(), *env_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_TRUE(cfg->auth_configs.empty());

  // The link is removed first so that a directory can be made at the same path.
  ASSERT_TRUE(fs::Default().Remove(home_.Join(".dockercfg")));
  testsupport::MakeDirs(home_.Join(".dockercfg"));  // opens, but reading fails
  cfg = Load(dir_.path(), *env_);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_THAT(cfg.error().Message(), StartsWith(home_.Join(".dockercfg") + ": "));
}

class SaveTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Save takes its path from cfg.filename, so this variable-less environment supplies only the
  // file system and the path rules.
  std::unique_ptr<Environment> env_ = FakeEnv({});

  // The names in dir_ (a stray temporary file would show here).
  std::vector<std::string> Names(const std::string& dir) const {
    std::vector<std::string> names;
    auto listed = fs::Default().ReadDirNames(dir);
    // A failed listing fails the test and returns an empty list, so the caller's comparison fails
    // as well.
    EXPECT_TRUE(listed.has_value()) << listed.error().Message();
    if (listed) names = std::move(*listed);
    // Sorting makes the comparison independent of the order in which the directory lists its
    // names.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SaveTest, WritesTheExactBytes) {
  ClientConfig cfg;
  // The "sub" directory does not exist yet, so Save must create it.
  cfg.filename = dir_.Join("sub/config.json");
  cfg.auth_configs["https://index.docker.io/v1/"] = {.username = "me", .password = "p<&>w",
                                                    .server_address = "https://index.docker.io/v1/"};
  // The "stale" auth is replaced by one encoded from u and x, and the angle brackets in the email
  // check escaping.
  cfg.auth_configs["myreg:5000"] = {.username = "u", .password = "x", .auth = "stale", .email = "a@b<c>"};
  cfg.auth_configs["tok.example"] = {.identity_token = "it", .registry_token = "rt"};
  cfg.auth_configs["bare.example"] = {};
  // Both spellings of User-Agent must be dropped despite their different case, while X-Meta is
  // kept with its "&" escaped.
  cfg.http_headers = {{"User-Agent", "a"}, {"user-AGENT", "b"}, {"X-Meta", "a&b"}};
  cfg.credential_helpers = {{"gcr.example", "gcr"}};
  cfg.proxies["default"] = {.http_proxy = "http://p:3128"};
  cfg.kubernetes = KubernetesConfig{};
  cfg.plugins["p"] = {};
  cfg.prune_filters = {"label=x>y"};
  ASSERT_TRUE(Save(cfg, *env_).has_value());

  // Map keys come out sorted and struct fields in declaration order. Empty fields and
  // server_address are omitted, an empty entry writes {}, and the set optional kubernetes writes
  // {}. There is no trailing newline.
  EXPECT_EQ(ReadFile(cfg.filename),
            "{\n"
            "\t\"auths\": {\n"
            "\t\t\"bare.example\": {},\n"
            "\t\t\"https://index.docker.io/v1/\": {\n"
            "\t\t\t\"auth\": \"bWU6cDwmPnc=\"\n"
            "\t\t},\n"
            "\t\t\"myreg:5000\": {\n"
            "\t\t\t\"auth\": \"dTp4\",\n"
            "\t\t\t\"email\": \"a@b\\u003cc\\u003e\"\n"
            "\t\t},\n"
            "\t\t\"tok.example\": {\n"
            "\t\t\t\"identitytoken\": \"it\",\n"
            "\t\t\t\"registrytoken\": \"rt\"\n"
            "\t\t}\n"
            "\t},\n"
            "\t\"HttpHeaders\": {\n"
            "\t\t\"X-Meta\": \"a\\u0026b\"\n"
            "\t},\n"
            "\t\"credHelpers\": {\n"
            "\t\t\"gcr.example\": \"gcr\"\n"
            "\t},\n"
            "\t\"pruneFilters\": [\n"
            "\t\t\"label=x\\u003ey\"\n"
            "\t],\n"
            "\t\"proxies\": {\n"
            "\t\t\"default\": {\n"
            "\t\t\t\"httpProxy\": \"http://p:3128\"\n"
            "\t\t}\n"
            "\t},\n"
            "\t\"kubernetes\": {},\n"
            "\t\"plugins\": {\n"
            "\t\t\"p\": {}\n"
            "\t}\n"
            "}");
  // The entries in memory keep their secrets; the headers lost User-Agent.
  EXPECT_EQ(cfg.auth_configs["myreg:5000"].password, "x");
  // Save changed cfg in place, so only X-Meta remains.
  EXPECT_EQ(cfg.http_headers.size(), 1u);

#ifndef _WIN32
  // The file must be readable by its owner only, and the directory Save created must be 0700.
  EXPECT_EQ(testsupport::FileMode(cfg.filename), 0600u);
  EXPECT_EQ(testsupport::FileMode(dir_.Join("sub")), 0700u);
#endif
  // Only config.json remains, so the temporary file was renamed and not left behind.
  EXPECT_EQ(Names(dir_.Join("sub")), std::vector<std::string>{"config.json"});
}

TEST_F(SaveTest, EmptyConfigurationAndLoadSaveRoundTrip) {
  ClientConfig empty;
  empty.filename = dir_.Join("config.json");
  ASSERT_TRUE(Save(empty, *env_).has_value());
  // "auths" is written even when it is empty, the only key that always appears.
  EXPECT_EQ(ReadFile(empty.filename), "{\n\t\"auths\": {}\n}");

  WriteFile(empty.filename, R"({"auths": {"r": {"username": "u", "password": "x"}}, "other": 1,
    "HttpHeaders": {"USER-AGENT": "z"}, "psFormat": "table"})");
  auto cfg = Load(dir_.path(), *env_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE(Save(*cfg, *env_).has_value());
  // The round trip drops the unknown "other" key and the upper-case User-Agent header, and
  // re-encodes the username and password as "dTp4".
  EXPECT_EQ(ReadFile(empty.filename),
            "{\n\t\"auths\": {\n\t\t\"r\": {\n\t\t\t\"auth\": \"dTp4\"\n\t\t}\n\t},\n\t\"psFormat\": \"table\"\n}");
}

TEST_F(SaveTest, EmptyFilename) {
  ClientConfig cfg;
  auto saved = Save(cfg, *env_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Message(), "Can't save config with empty filename");
}

TEST_F(SaveTest, SymbolicLinkStaysALink) {
  // The relative target "../real/target.json" is resolved from the link's own directory, cfg.
  // After the save the link must still be a link, the target must hold the new bytes, and cfg must
  // contain nothing else.
  for (bool absolute : {true, false}) {
    SCOPED_TRACE(absolute ? "absolute" : "relative");
    TempDir d;
    WriteFile(d.Join("real/target.json"), "old");
    testsupport::MakeDirs(d.Join("cfg"));
    std::string link = d.Join("cfg/config.json");
    PW_SYMLINK_OR_SKIP(absolute ? d.Join("real/target.json") : "../real/target.json", link);

    ClientConfig cfg;
    cfg.filename = link;
    ASSERT_TRUE(Save(cfg, *env_).has_value());
    auto info = fs::Default().Lstat(link);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->IsSymlink());
    EXPECT_EQ(ReadFile(d.Join("real/target.json")), "{\n\t\"auths\": {}\n}");
    EXPECT_EQ(Names(d.Join("cfg")), std::vector<std::string>{"config.json"});
  }
}

// Fails one step of a save: writing, closing or renaming.
class FailingFiles final : public fs::FileSystemWrapper {
 public:
  enum class Step { kWrite, kClose, kRename };
  // Every call except the failing step is passed on to the real file system.
  FailingFiles(Step step) : FileSystemWrapper(fs::Default()), step_(step) {}

  platform::Result<std::unique_ptr<fs::File>> CreateTemp(std::string_view dir, std::string_view pattern) override {
    auto f = PW_TRY(target().CreateTemp(dir, pattern));
    // The name is kept so the test can check that the temporary file was created beside
    // config.json and later removed.
    temp_name = f->Name();
    return std::unique_ptr<fs::File>(std::make_unique<FailingFile>(std::move(f), step_));
  }
  platform::Status Rename(std::string_view from, std::string_view to) override {
    // The refusal comes before any change, so both files stay where they are.
    if (step_ == Step::kRename) return platform::Unexpected(platform::Error::New("rename refused"));
    return target().Rename(from, to);
  }
  std::string temp_name;

 private:
  class FailingFile final : public fs::File {
   public:
    FailingFile(std::unique_ptr<fs::File> f, Step step) : f_(std::move(f)), step_(step) {}
    const std::string& Name() const override { return f_->Name(); }
    platform::Result<fs::FileInfo> Stat() override { return f_->Stat(); }
    platform::Result<size_t> Read(std::span<char> buf) override { return f_->Read(buf); }
    platform::Status Write(std::string_view data) override {
      if (step_ == Step::kWrite) {
        // Writing a few bytes first leaves a non-empty temporary file that Save must still remove.
        f_->Write(data.substr(0, 5)).IgnoreError();  // a partial write
        return platform::Unexpected(platform::Error::New("disk full"));
      }
      return f_->Write(data);
    }
    platform::Status Close() override {
      // The real file is always closed so its handle is released, and the failure is faked only
      // when the real close succeeded.
      auto closed = f_->Close();
      if (step_ == Step::kClose && closed) return platform::Unexpected(platform::Error::New("I/O error"));
      return closed;
    }

   private:
    std::unique_ptr<fs::File> f_;
    Step step_;
  };
  Step step_;
};

// Save passes the write and rename errors through unchanged but prefixes the close error. In every
// case the old file must be byte-for-byte intact and the directory must hold only config.json.
TEST_F(SaveTest, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  using Step = FailingFiles::Step;
  struct Case {
    Step step;
    std::string err;
  } cases[] = {
      {Step::kWrite, "disk full"},
      {Step::kClose, "error closing temp file: I/O error"},
      {Step::kRename, "rename refused"},
  };
  // The old content has an unknown key and a trailing newline, neither of which Save writes, so
  // any overwrite would change it.
  const std::string old = "{\"auths\": {\"keep\": {\"auth\": \"dTp4\"}}, \"x\": 1}\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    WriteFile(dir_.Join("config.json"), old, 0600);
    FailingFiles files(c.step);
    auto env = FakeEnv({}, platform::path::Host(), files);
    ClientConfig cfg;
    cfg.filename = dir_.Join("config.json");
    cfg.auth_configs["new"] = {.username = "u", .password = "secret"};
    auto saved = Save(cfg, *env);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().Message(), c.err);
    EXPECT_EQ(ReadFile(dir_.Join("config.json")), old);
    EXPECT_THAT(files.temp_name, StartsWith(dir_.Join("config.json")));
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"config.json"});
  }
}

TEST_F(SaveTest, DanglingLinkIntoAMissingDirectoryFailsCleanly) {
  std::string link = dir_.Join("config.json");
  // The link points into directories that do not exist.
  PW_SYMLINK_OR_SKIP(dir_.Join("missing/dir/config.json"), link);
  ClientConfig cfg;
  cfg.filename = link;
  auto saved = Save(cfg, *env_);
  ASSERT_FALSE(saved.has_value());
  // The save must fail at the rename and leave only the link in the directory.
  EXPECT_THAT(saved.error().Message(), HasSubstr("rename"));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace quarrystack::clientconfig
