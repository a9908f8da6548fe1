/*
 * Tests the credential stores against a temporary config file and fake helper programs placed on a
 * temporary PATH. The tests cover store selection per host, FileStore lookup and saving, and what
 * HelperStore sends to the helper versus what it keeps in the file. They also check how helper
 * failures are reported, and that no helper is run from the current directory or through a name
 * with a directory part.
 */
#include "quarrystack/clientconfig/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/common/common.h"
#include "testsupport/credhelper/credhelper.h"

namespace quarrystack::clientconfig {
namespace {

using testsupport::ReadFile;
using testsupport::ScopedChdir;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::credhelper::FakeHelper;
using ::testing::HasSubstr;

// Each test gets fresh directories: dir_ holds the config file, bin_ is where the fake helpers
// live, and state_ is given to the fakes for their state.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { cfg_.filename = dir_.Join("config.json"); }

  std::string SavedFile() const { return ReadFile(cfg_.filename); }

  TempDir dir_;
  TempDir bin_;
  TempDir state_;
  // Members are built in declaration order, so bin_ exists before path_ reads it. PATH then names
  // only bin_ for the fixture's lifetime.
  ScopedEnv path_{"PATH", bin_.path().c_str()};
  ClientConfig cfg_;
};

TEST_F(StoreTest, SelectsTheStoreForAHost) {
  cfg_.credentials_store = "default";
  // The empty value for plain.example must select the file store despite the default helper.
  cfg_.credential_helpers = {{"myreg:5000", "special"}, {"plain.example", ""}};
  struct Case {
    std::string host, helper;  // empty helper: the file store
  } cases[] = {
      {"myreg:5000", "docker-credential-special"},
      {"MyReg:5000", "docker-credential-default"},  // exact match only
      {"myreg:5000/team/app", "docker-credential-default"},
      {"plain.example", ""},
      {"other.example", "docker-credential-default"},
      {"", "docker-credential-default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto store = StoreFor(cfg_, c.host);
    // A null result from dynamic_cast means the store is not a HelperStore.
    auto* helper = dynamic_cast<HelperStore*>(store.get());
    if (c.helper.empty()) {
      EXPECT_EQ(helper, nullptr);
      EXPECT_NE(dynamic_cast<FileStore*>(store.get()), nullptr);
    } else {
      ASSERT_NE(helper, nullptr);
      EXPECT_EQ(helper->helper().name(), c.helper);
    }
  }
  // With no default and no per-host entry, the file store is chosen.
  cfg_.credentials_store.clear();
  EXPECT_NE(dynamic_cast<FileStore*>(StoreFor(cfg_, "other.example").get()), nullptr);
}

TEST_F(StoreTest, FileStoreGet) {
  // The keys come in four forms: a URL with a path, a host with a path, a URL without a path, and
  // a bare host. The case "myreg" finds nothing because the reduced key keeps the port.
  cfg_.auth_configs["https://myreg:5000/v1/"] = {.username = "url"};
  cfg_.auth_configs["myreg:5000/team/app"] = {.username = "repo"};
  cfg_.auth_configs["http://plain.example"] = {.username = "plain"};
  cfg_.auth_configs["exact.example"] = {.username = "exact"};
  struct Case {
    std::string address, user;
  } cases[] = {
      {"myreg:5000/team/app", "repo"},
      {"plain.example", "plain"},
      {"exact.example", "exact"},
      {"missing.example", ""},
      {"myreg", ""},
  };
  FileStore store(cfg_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = store.Get(c.address);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->username, c.user);
  }
  // myreg:5000 is reached through either of two keys; both hold a user.
  auto reduced = store.Get("myreg:5000");
  // Two keys reduce to myreg:5000, and map order decides which one is returned.
  ASSERT_TRUE(reduced.has_value());
  EXPECT_THAT(reduced->username, ::testing::AnyOf("url", "repo"));
}

TEST_F(StoreTest, FileStoreStoreSavesOnlyTheAuthForm) {
  FileStore store(cfg_);
  ASSERT_TRUE(store.Store({.username = "u", .password = "x", .server_address = "myreg:5000"}).has_value());
  // The user name and password are not written as separate fields; only an auth value is saved.
  EXPECT_EQ(SavedFile(), "{\n\t\"auths\": {\n\t\t\"myreg:5000\": {\n\t\t\t\"auth\": \"dTp4\"\n\t\t}\n\t}\n}");
}

TEST_F(StoreTest, HelperStoreStoreSendsSecretsToTheHelperOnly) {
  FakeHelper helper(bin_.path(), "fake", state_.path());
  cfg_.credentials_store = "fake";
  auto store = StoreFor(cfg_, "myreg:5000");
  // The characters <, & and > in the user name check that the helper's JSON escapes them.
  ASSERT_TRUE(store->Store({.username = "u<&>", .password = "s3cret", .email = "e@x", .server_address = "myreg:5000"})
                  .has_value());
  // With an identity token, the given user name and password are replaced by the reserved user
  // name and the token.
  ASSERT_TRUE(store->Store({.username = "ignored", .password = "ignored", .server_address = "tok.example",
                            .identity_token = "refresh"})
                  .has_value());

  auto calls = helper.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].action, "store");
  EXPECT_EQ(calls[0].input, "{\"ServerURL\":\"myreg:5000\",\"Username\":\"u\\u003c\\u0026\\u003e\",\"Secret\":\"s3cret\"}\n");
  EXPECT_EQ(calls[1].input, "{\"ServerURL\":\"tok.example\",\"Username\":\"\\u003ctoken\\u003e\",\"Secret\":\"refresh\"}\n");
  // The file keeps the email, an empty entry for the token host and the credsStore setting, but no
  // secret.
  EXPECT_EQ(SavedFile(),
            "{\n\t\"auths\": {\n\t\t\"myreg:5000\": {\n\t\t\t\"email\": \"e@x\"\n\t\t},\n"
            "\t\t\"tok.example\": {}\n\t},\n\t\"credsStore\": \"fake\"\n}");
  EXPECT_THAT(SavedFile(), ::testing::Not(HasSubstr("s3cret")));
}

TEST_F(StoreTest, HelperStoreGet) {
  FakeHelper helper(bin_.path(), "fake", state_.path());
  helper.Seed("myreg:5000", "hu", "hp");
  helper.Seed("tok.example", "<token>", "refresh");
  cfg_.credentials_store = "fake";
  // These file entries hold stale secrets, which Get must replace with the helper's answer or
  // empty.
  cfg_.auth_configs["myreg:5000"] = {.username = "fu", .password = "fp", .email = "e@x", .registry_token = "rt"};
  cfg_.auth_configs["tok.example"] = {.username = "fu", .password = "fp"};
  cfg_.auth_configs["none.example"] = {.username = "fu", .password = "fp", .email = "kept", .identity_token = "t"};

  struct Case {
    std::string address;
    CredentialEntry want;
  } cases[] = {
      {"myreg:5000", {.username = "hu", .password = "hp", .email = "e@x", .registry_token = "rt"}},
      {"tok.example", {.identity_token = "refresh"}},
      // The helper has nothing: user name, password and token are emptied.
      {"none.example", {.email = "kept"}},
      {"unknown.example", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Each address costs exactly one helper get, so four cases make four calls.
    auto got = EntryFor(cfg_, c.address);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  auto calls = helper.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].action, "get");
  // A get request sends the bare address, unlike the JSON line that a store request sends.
  EXPECT_EQ(calls[0].input, "myreg:5000");  // no newline
}

TEST_F(StoreTest, CredHelpersOverrideCredsStoreForTheirHostOnly) {
  FakeHelper special(bin_.path(), "special", state_.Join("special"));
  FakeHelper other(bin_.path(), "other", state_.Join("other"));
  special.Seed("myreg:5000", "su", "sp");
  cfg_.credentials_store = "other";
  cfg_.credential_helpers = {{"myreg:5000", "special"}};
  // The per-host helper serves its host, and the default helper is never called.
  auto got = EntryFor(cfg_, "myreg:5000");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->username, "su");
  EXPECT_EQ(special.Calls().size(), 1u);
  EXPECT_TRUE(other.Calls().empty());
}

TEST_F(StoreTest, HelperFailures) {
  FakeHelper helper(bin_.path(), "fake", state_.path());
  cfg_.credentials_store = "fake";
  struct Case {
    std::string action, output;
    int status;
    std::string err;
  } cases[] = {
      {"get", "boom\n", 2, "error getting credentials - err: exit status 2, out: `boom`"},
      {"get", "  no credentials server URL \n", 1,
       "error getting credentials - err: no credentials server URL, out: `no credentials server URL`"},
      {"store", "no credentials username", 1,
       "error storing credentials - err: no credentials username, out: `no credentials username`"},
      {"store", "", 7, "error storing credentials - err: exit status 7, out: ``"},
      {"get", "not json", 0, "json: parse error"},
  };
  // The file is rewritten before each case so the test can check that a failure does not rewrite
  // it.
  const std::string before = "{\"auths\": {}, \"psFormat\": \"keep me\"}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    WriteFile(cfg_.filename, before);
    helper.FailWith(c.action, c.output, c.status);
    platform::Error err;
    if (c.action == "get") {
      auto got = StoreFor(cfg_, "myreg:5000")->Get("myreg:5000");
      if (!got) err = got.error();
    } else {
      auto stored = StoreFor(cfg_, "myreg:5000")->Store({.username = "u", .server_address = "r"});
      if (!stored) err = stored.error();
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.err));
    EXPECT_EQ(SavedFile(), before);  // a failed helper store leaves the file
    // This clears the case's failure setting before the next case.
    std::remove(state_.Join("fail." + c.action).c_str());
  }
  // An empty server address is refused with ErrCredentialsMissingServerURL.
  auto missing = StoreFor(cfg_, "myreg:5000")->Store({.username = "u", .server_address = ""});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::Is(missing.error(), ErrCredentialsMissingServerURL));
}

TEST_F(StoreTest, HelperOnlyInTheCurrentDirectoryIsNotRun) {
  TempDir here;
  FakeHelper helper(here.path(), "local", state_.path());
  ScopedChdir cwd(here.path());
  // PATH holds "." and an empty entry, both of which name the current directory, yet the helper
  // there must not be found.
  ScopedEnv path("PATH", (bin_.path() + ":.:").c_str());
  cfg_.credentials_store = "local";
  auto got = EntryFor(cfg_, "myreg:5000");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "error getting credentials - err: exec: \"docker-credential-local\": executable file not found in "
            "$PATH, out: ``");
  EXPECT_TRUE(helper.Calls().empty());
}

TEST_F(StoreTest, HelperNameWithADirectoryPartIsNotRun) {
  TempDir here;
  FakeHelper helper(here.path(), "x", state_.path());
  // The name is a relative path from bin_, the working directory, to the helper. Because the name
  // contains a slash, it must not be run.
  cfg_.credentials_store = "../" + here.path().substr(here.path().rfind('/') + 1) + "/docker-credential-x";
  ScopedChdir cwd(bin_.path());
  EXPECT_FALSE(EntryFor(cfg_, "myreg:5000").has_value());
  EXPECT_TRUE(helper.Calls().empty());
}

}  // namespace
}  // namespace quarrystack::clientconfig
