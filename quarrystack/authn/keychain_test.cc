/*
 * Exercises the default keychain against real temporary folders, with its environment variables
 * supplied from an in-memory map rather than the process. A fake credential helper's folder is
 * placed on the process PATH. The tests cover lookup order and entry selection, which
 * configuration file is chosen, helper calls, and error messages with and without file names. They
 * also check that concurrent Resolve calls are serialised, and cover the anonymous and fixed
 * authenticators and AuthConfig's JSON binding.
 */
#include "quarrystack/authn/keychain.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/bind.h"
#include "quarrystack/name/name.h"
#include "testsupport/common/common.h"
#include "testsupport/credhelper/credhelper.h"

namespace quarrystack::authn {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::credhelper::FakeHelper;
using ::testing::StartsWith;

// Full name is registry + "/" + repo, e.g. {"myreg:5000", "team/app"} gives "myreg:5000/team/app".
struct Repo final : Resource {
  Repo(std::string registry, std::string repo) : registry(std::move(registry)), repo(std::move(repo)) {}
  std::string RegistryStr() const override { return registry; }
  std::string String() const override { return registry + "/" + repo; }
  std::string registry, repo;
};

class KeychainTest : public ::testing::Test {
 protected:
  // A keychain over the real file system whose environment is vars_, under
  // the host's path rules (those of the temporary folders' paths).
  KeychainPtr MakeKeychain() {
    // Replaces env_, so a keychain from an earlier call must not be used afterwards: its
    // environment is destroyed here. The lambda reads vars_ at lookup time, so later edits to the
    // map are seen.
    env_ = std::make_unique<clientconfig::Environment>(
        [this](std::string_view name) {
          auto it = vars_.find(std::string(name));
          return it == vars_.end() ? std::string() : it->second;
        },
        platform::fs::Default(), platform::path::Host());
    return NewDefaultKeychain(*env_, platform::process::DefaultRunner());
  }

  AuthConfig ResolveOK(Keychain& kc, const Resource& target) {
    auto auth = kc.Resolve(target);
    EXPECT_TRUE(auth.has_value()) << auth.error().Message();
    // On failure, returns an empty value so the test goes on and reports a mismatch rather than
    // dereferencing an error.
    if (!auth) return {};
    EXPECT_NE(*auth, nullptr);
    // A match must come back as a fixed authenticator, even when every field it carries is empty.
    EXPECT_FALSE(IsAnonymous(*auth));
    return *(*auth)->Authorization();
  }

  void ExpectAnonymous(Keychain& kc, const Resource& target) {
    auto auth = kc.Resolve(target);
    ASSERT_TRUE(auth.has_value()) << auth.error().Message();
    EXPECT_TRUE(IsAnonymous(*auth));
    EXPECT_EQ(*(*auth)->Authorization(), AuthConfig{});
  }

  TempDir home_, runtime_, bin_, state_;
  // bin_ goes on the real process PATH because PATH is not among the variables in vars_.
  ScopedEnv path_{"PATH", bin_.path().c_str()};
  // The home by both rules: the configuration's default folder is under
  // USERPROFILE with Windows rules.
  std::map<std::string, std::string> vars_{
      {"HOME", home_.path()}, {"USERPROFILE", home_.path()}, {"XDG_RUNTIME_DIR", runtime_.path()}};
  // Owned here and outlives each keychain made from it, as NewDefaultKeychain requires.
  std::unique_ptr<clientconfig::Environment> env_;
};

TEST_F(KeychainTest, RepositoryEntryIsPreferredToRegistryEntry) {
  // Keys cover a repository entry, a registry entry written as a URL, the default registry's
  // legacy key, an entry with only an email, and one with only a registry token.
  WriteFile(home_.Join(".docker/config.json"), R"({"auths": {
    "myreg:5000/team/app": {"auth": "cmVwbzpwMQ=="},
    "https://myreg:5000/v2/": {"auth": "cmVnOnAy", "identitytoken": "it"},
    "https://index.docker.io/v1/": {"auth": "aHViOnAz"},
    "mail.example": {"email": "only@mail"},
    "tok.example": {"registrytoken": "rt"}
  }})");
  auto kc = MakeKeychain();
  struct Case {
    Repo target;
    AuthConfig want;
  } cases[] = {
      {{"myreg:5000", "team/app"}, {.username = "repo", .password = "p1"}},
      {{"myreg:5000", "other"}, {.username = "reg", .password = "p2", .identity_token = "it"}},
      {{std::string(name::kDefaultRegistry), "library/ubuntu"}, {.username = "hub", .password = "p3"}},
      {{"tok.example", "x"}, {.registry_token = "rt"}},
      // An e-mail alone stops the search but is not handed on.
      {{"mail.example", "x"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.String());
    EXPECT_EQ(ResolveOK(*kc, c.target), c.want);
  }
  // Neither the full name nor the registry has an entry, so the result is anonymous.
  ExpectAnonymous(*kc, Repo("elsewhere.example", "x"));
}

TEST_F(KeychainTest, WorksWithImageReferences) {
  WriteFile(home_.Join(".docker/config.json"), R"({"auths": {"https://index.docker.io/v1/": {"auth": "aHViOnAz"}}})");
  auto kc = MakeKeychain();
  // A short name resolves to the default registry. The expected credentials sit only under the
  // legacy index-server key, so this checks the key rewrite.
  auto repo = name::NewRepository("ubuntu");
  ASSERT_TRUE(repo.has_value());
  EXPECT_EQ(ResolveOK(*kc, ResourceOf(*repo)), (AuthConfig{.username = "hub", .password = "p3"}));
}

// Where the keychain looks: the home directory's config.json decides that the
// client configuration is used, which is then loaded from DOCKER_CONFIG when
// that is set; otherwise the runtime file; otherwise nothing.
TEST_F(KeychainTest, ConfigurationLocations) {
  const std::string reg = R"({"auths": {"myreg:5000": {"auth": "cmVnOnAy"}}})";    // reg:p2
  const std::string repo = R"({"auths": {"myreg:5000": {"auth": "cmVwbzpwMQ=="}}})";  // repo:p1
  const AuthConfig reg_p2{.username = "reg", .password = "p2"};
  // Fresh folders for each case.
  struct Dirs {
    TempDir home, runtime, docker_config;
  };
  struct Case {
    const char* name;
    std::function<void(const Dirs&, std::map<std::string, std::string>& vars)> setup;
    std::optional<AuthConfig> want;  // nullopt: anonymous
  };
  const Case cases[] = {
      {"nothing configured", [](const Dirs&, auto&) {}, std::nullopt},
      {"DOCKER_CONFIG's file, not the runtime file",
       [&](const Dirs& d, auto& vars) {
         // Without HOME and USERPROFILE the home check is skipped, so only DOCKER_CONFIG's file
         // can select the client configuration. The runtime file, holding different credentials,
         // must then be ignored.
         vars.erase("HOME");
         vars.erase("USERPROFILE");
         vars["DOCKER_CONFIG"] = d.docker_config.path();
         WriteFile(d.docker_config.Join("config.json"), reg);
         WriteFile(d.runtime.Join("containers/auth.json"), repo);
       },
       reg_p2},
      {"home file found, DOCKER_CONFIG's (absent) file loaded",
       [&](const Dirs& d, auto& vars) {
         // The home file selects the client configuration, but Load reads DOCKER_CONFIG's folder,
         // where nothing exists. With no legacy file either, it gives an empty configuration,
         // hence anonymous.
         vars["DOCKER_CONFIG"] = d.docker_config.path();
         WriteFile(d.home.Join(".docker/config.json"), reg);
       },
       std::nullopt},
      {"runtime file when the home config.json is a directory",
       [&](const Dirs& d, auto&) {
         WriteFile(d.runtime.Join("containers/auth.json"), reg);
         // A directory named config.json is not a file, so the search falls through to the runtime
         // file.
         std::filesystem::create_directories(d.home.Join(".docker/config.json"));
       },
       reg_p2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh folders and a reset vars_ for each case, so one case's files and variables never reach
    // the next.
    Dirs d;
    vars_ = {{"HOME", d.home.path()}, {"USERPROFILE", d.home.path()}, {"XDG_RUNTIME_DIR", d.runtime.path()}};
    c.setup(d, vars_);
    auto kc = MakeKeychain();
    if (c.want) {
      EXPECT_EQ(ResolveOK(*kc, Repo("myreg:5000", "a")), *c.want);
    } else {
      ExpectAnonymous(*kc, Repo("myreg:5000", "a"));
    }
  }
}

TEST_F(KeychainTest, RuntimeFileNamesHelpers) {
  // "rt" is the helper name that the runtime file's credHelpers gives for helped.example.
  FakeHelper helper(bin_.path(), "rt", state_.path());
  helper.Seed("helped.example", "hu", "hp");
  WriteFile(runtime_.Join("containers/auth.json"), R"({"credHelpers": {"helped.example": "rt"}})");
  auto kc = MakeKeychain();
  EXPECT_EQ(ResolveOK(*kc, Repo("helped.example", "a")), (AuthConfig{.username = "hu", .password = "hp"}));
  // The helper is asked only for the key it names exactly.
  ASSERT_EQ(helper.Calls().size(), 1u);
  EXPECT_EQ(helper.Calls()[0].input, "helped.example");
}

TEST_F(KeychainTest, Failures) {
  struct Case {
    const char* name;
    std::string file, content, err;  // file relative to home_ or runtime_
  } cases[] = {
      {"bad json", ".docker/config.json", "{\"auths\": ", "unexpected EOF"},
      {"bad auth", ".docker/config.json", R"({"auths": {"myreg:5000": {"auth": "bm9jb2xvbg=="}}})",
       "Invalid auth configuration file"},
      {"bad runtime file", "containers/auth.json", "[1]", "json: cannot read array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, runtime;
    vars_["HOME"] = vars_["USERPROFILE"] = home.path();
    vars_["XDG_RUNTIME_DIR"] = runtime.path();
    // Paths starting with "containers" go under the runtime folder, the rest under home, where
    // .docker/config.json selects the client configuration.
    bool runtime_file = c.file.starts_with("containers");
    std::string path = (runtime_file ? runtime : home).Join(c.file);
    WriteFile(path, c.content);
    auto kc = MakeKeychain();
    auto auth = kc->Resolve(Repo("myreg:5000", "a"));
    // Each case must fail rather than fall back to anonymous.
    ASSERT_FALSE(auth.has_value());
    // The configuration file's errors name it; the runtime file's do not.
    EXPECT_THAT(auth.error().Message(), StartsWith(runtime_file ? c.err : path + ": " + c.err));
  }
}

TEST_F(KeychainTest, HelperFailureIsReturned) {
  FakeHelper helper(bin_.path(), "broken", state_.path());
  // The keychain must pass the helper's failure through as an error, with its exit status and
  // output, rather than treat it as no credentials.
  helper.FailWith("get", "helper exploded", 4);
  WriteFile(home_.Join(".docker/config.json"), R"({"credsStore": "broken"})");
  auto kc = MakeKeychain();
  auto auth = kc->Resolve(Repo("myreg:5000", "a"));
  ASSERT_FALSE(auth.has_value());
  EXPECT_EQ(auth.error().Message(), "error getting credentials - err: exit status 4, out: `helper exploded`");
}

TEST_F(KeychainTest, ConcurrentResolveCallsRunHelpersOneAfterTheOther) {
  FakeHelper helper(bin_.path(), "slow", state_.path());
  // Long enough that two unserialised runs would visibly overlap in the recorded times.
  helper.SleepOnGet(0.3);
  // Seeded under the full repository name, the first key Resolve tries.
  helper.Seed("myreg:5000/a", "u", "p");
  WriteFile(home_.Join(".docker/config.json"), R"({"credsStore": "slow"})");
  auto kc = MakeKeychain();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // Both threads share one keychain and the same target.
    threads.emplace_back([&] { EXPECT_EQ(ResolveOK(*kc, Repo("myreg:5000", "a")).username, "u"); });
  }
  for (auto& t : threads) t.join();
  auto calls = helper.Calls();
  // One helper run per Resolve, since the first key already finds the seeded entry.
  ASSERT_EQ(calls.size(), 2u);
  // Each run sleeps 0.3 s; had they overlapped, the second would have
  // started before the first ended.
  EXPECT_GE(calls[1].start, calls[0].end);
}

TEST(AuthenticatorTest, AnonymousAndFixed) {
  EXPECT_TRUE(IsAnonymous(Anonymous()));
  AuthConfig cfg{.username = "u", .password = "p", .registry_token = "t"};
  auto fixed = FromConfig(cfg);
  EXPECT_FALSE(IsAnonymous(fixed));
  EXPECT_EQ(*fixed->Authorization(), cfg);
  EXPECT_FALSE(IsAnonymous(FromConfig({})));  // empty credentials, still not the anonymous value

  auto json = platform::json::Marshal(AuthConfig{.username = "u<", .identity_token = "it"});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"username":"u\u003c","identitytoken":"it"})");
  AuthConfig back;
  ASSERT_TRUE(platform::json::Unmarshal(*json, back).has_value());
  EXPECT_EQ(back, (AuthConfig{.username = "u<", .identity_token = "it"}));
}

}  // namespace
}  // namespace quarrystack::authn
