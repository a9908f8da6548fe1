// Write and Image under faults: docker-registry behind a fault-injecting
// proxy (and a token service behind another). A push either succeeds after
// its retries, leaving an image that skopeo copies (verifying every digest),
// or fails with the error of the fault; a read of a layer that breaks fails
// with an error that says how.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/http/http.h"
#include "platform/io.h"
#include "quarrystack/authn/authn.h"
#include "quarrystack/remote/remote.h"
#include "quarrystack/remote/write.h"
#include "quarrystack/verify/verify.h"
#include "testsupport/common/common.h"
#include "testsupport/faultproxy/faultproxy.h"
#include "testsupport/images/images.h"
#include "testsupport/registry/registry.h"
#include "testsupport/tokenservice/tokenservice.h"

namespace quarrystack::remote {
namespace {

namespace faultproxy = testsupport::faultproxy;
using faultproxy::Fault;
using faultproxy::FaultProxy;
using faultproxy::Rule;
using ::testing::HasSubstr;

constexpr auto kStall = std::chrono::milliseconds(300);

name::Tag FaultTag(const std::string& text) {
  auto t = name::NewTag(text);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : name::Tag();
}

// Short waits between whole attempts, and a transport with a short stall
// limit (rows that stall on purpose) or a longer one (rows where a stall
// would only be a loaded machine, and would change which requests go).
std::vector<Option> FastOptions(std::chrono::milliseconds stall = kStall) {
  platform::http::TransportOptions t;
  t.stall_timeout = stall;
  return {WithRetryBackoff({.duration = std::chrono::milliseconds(10), .factor = 3.0, .steps = 3}),
          WithTransport(platform::http::NewTransport(t))};
}

// The requests a proxy saw, one a line, for failure messages.
std::string Describe(const std::vector<faultproxy::Event>& events) {
  std::string out;
  for (const auto& e : events) {
    out += fmt::format("{} {} -> {} {}\n", e.method, e.target.substr(0, 80), faultproxy::FaultName(e.fault), e.status);
  }
  return out;
}

void ExpectCopies(const std::string& ref, const std::vector<std::string>& creds = {}) {
  testsupport::TempDir layout;  // skopeo checks every blob against its digest
  std::vector<std::string> args = {"/usr/bin/skopeo", "copy", "--quiet", "--src-tls-verify=false"};
  args.insert(args.end(), creds.begin(), creds.end());
  args.insert(args.end(), {"docker://" + ref, "oci:" + layout.path() + ":x"});
  auto out = testsupport::RunProgram(args);
  EXPECT_TRUE(out) << out.error().Message();
}

TEST(FaultsTest, PushesEndCompleteOrWithTheFaultsError) {
  auto reg = testsupport::registry::Registry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  auto proxy = FaultProxy::Start((*reg)->host());
  ASSERT_TRUE(proxy) << proxy.error().Message();

  struct Case {
    const char* name;
    Rule rule;
    std::string error;  // empty: the push succeeds
  };
  const Case cases[] = {
      {"PATCH 503 twice", {.method = "PATCH", .count = 2, .status = 503}, ""},
      {"PATCH reset in the middle of the body", {.method = "PATCH", .fault = Fault::kResetRequest, .bytes = 100}, ""},
      {"HEAD never answered once", {.method = "HEAD", .fault = Fault::kNoAnswer}, ""},
      {"commit PUT 502 once", {.method = "PUT", .path = "digest=", .status = 502}, ""},
      {"manifest PUT 502 three times", {.method = "PUT", .path = "/manifests/", .count = 3, .status = 502},
       "unexpected status code 502 Bad Gateway: Bad Gateway"},
      {"manifest PUT never answered", {.method = "PUT", .path = "/manifests/", .count = 0, .fault = Fault::kNoAnswer},
       "transfer stalled: no data sent or received for 300ms"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*proxy)->Reset();
    (*proxy)->Add(c.rule);
    auto img = testsupport::images::RandomImage(20000, 2, static_cast<uint64_t>(++n));
    const std::string repo = fmt::format("faults/write{}:v1", n);
    platform::Status pushed = Write(FaultTag((*proxy)->host() + "/" + repo), *img, FastOptions());
    EXPECT_FALSE((*proxy)->Faults().empty()) << "the rule never applied";
    const std::string events = Describe((*proxy)->Events());
    (*proxy)->Reset();
    if (c.error.empty()) {
      ASSERT_TRUE(pushed) << pushed.error().Message() << "\n" << events;
      ExpectCopies((*reg)->host() + "/" + repo);
    } else {
      ASSERT_FALSE(pushed);
      EXPECT_THAT(pushed.error().Message(), HasSubstr(c.error));
    }
  }
}

// The sum of the body bytes of the requests of a method.
int64_t BodyBytes(const std::vector<faultproxy::Event>& events, const std::string& method) {
  int64_t sum = 0;
  for (const auto& e : events) {
    if (e.method == method) sum += e.body_bytes;
  }
  return sum;
}

bool Saw(const std::vector<faultproxy::Event>& events, const std::string& method, int status) {
  return std::any_of(events.begin(), events.end(),
                     [&](const faultproxy::Event& e) { return e.method == method && e.status == status; });
}

// Broken uploads go on from the registry's offset: the blobs' bytes are
// sent once (a restart only where the registry cannot say), and what the
// registry holds in the end is verified by skopeo's copy.
TEST(FaultsTest, BrokenUploadsGoOnWhereTheRegistryStopped) {
  auto reg = testsupport::registry::Registry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  auto proxy = FaultProxy::Start((*reg)->host());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  const std::string blob_unknown = R"({"errors":[{"code":"BLOB_UPLOAD_UNKNOWN","message":"blob upload unknown"}]})";

  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::string error;  // empty: the push succeeds
    // Whether every byte goes once (no whole restart); else at most twice.
    bool once;
    std::function<void(const std::vector<faultproxy::Event>&)> check;
    int64_t chunk = 0;  // WithChunkSize, when set
  };
  const Case cases[] = {
      // docker-registry keeps what arrived of a broken PATCH, but its
      // session state travels in the Location, which the broken request
      // never got: it cannot say where the upload stands, so the blob
      // starts over.
      {"breaks after 40% and 90% of the upload bytes, the registry keeps the part",
       {{.method = "PATCH", .fault = Fault::kBreakUpload, .bytes = 240000},
        {.method = "PATCH", .fault = Fault::kBreakUpload, .bytes = 540000}},
       "", false, {}},
      // Behind a front that buffers request bodies, a broken chunk leaves no
      // trace, and the upload goes on after the last chunk the registry took.
      {"breaks after 40% and 90%, 64 KiB chunks behind a buffering front",
       {{.method = "PATCH", .fault = Fault::kBreakUpload, .bytes = 240000, .forward_cut = false},
        {.method = "PATCH", .fault = Fault::kBreakUpload, .bytes = 540000, .forward_cut = false}},
       "", true,
       [](const auto& events) { EXPECT_TRUE(Saw(events, "GET", 204)) << "no status asked"; }, 65536},
      {"a PATCH answered 503", {{.method = "PATCH", .status = 503}}, "", true, {}},
      {"session forgotten: 404 to the status GET",
       {{.method = "PATCH", .fault = Fault::kBreakUpload, .bytes = 100000},
        {.method = "GET", .path = "/blobs/uploads/", .status = 404, .body = blob_unknown}},
       "", false, {}},
      {"commit's answer lost after it was applied",
       {{.method = "PUT", .path = "digest=", .fault = Fault::kResetResponse, .bytes = -1}}, "", true,
       [](const auto& events) { EXPECT_TRUE(Saw(events, "HEAD", 200)) << "no HEAD after the unknown upload"; }},
      {"416 to a PATCH", {{.method = "PATCH", .status = 416, .body = "range"}}, "", true, {}},
      {"413 above 100000 bytes", {{.method = "PATCH", .count = 0, .fault = Fault::kTooLarge, .bytes = 100000}}, "",
       true,
       [](const auto& events) {
         for (const auto& e : events) {
           if (e.method == "PATCH" && e.status == 202) {
             EXPECT_LE(e.body_bytes, 100000);
           }
         }
       }},
      {"413 to every body", {{.method = "PATCH", .count = 0, .fault = Fault::kTooLarge, .bytes = 10}},
       "SIZE_INVALID: request entity too large", false, {}},
      {"a slow link (2 MB/s)", {{.method = "PATCH", .count = 0, .fault = Fault::kSlow, .bytes = 2000000}}, "", true, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*proxy)->Reset();
    for (const Rule& r : c.rules) (*proxy)->Add(r);
    auto img = testsupport::images::RandomImage(200000, 3, static_cast<uint64_t>(50 + ++n));
    int64_t blob_bytes = static_cast<int64_t>(img->RawConfigFile()->size());
    const std::vector<std::shared_ptr<image::Layer>> layers = *img->Layers();
    for (const auto& l : layers) blob_bytes += *l->Size();
    const std::string repo = fmt::format("faults/resume{}:v1", n);
    // One blob at a time: the proxy fixes each request's share of a break
    // when the request begins, so blobs sent side by side could pass a
    // break mark together without any of them being cut.
    std::vector<Option> options = FastOptions(std::chrono::seconds(10));
    options.push_back(WithJobs(1));
    if (c.chunk > 0) options.push_back(WithChunkSize(c.chunk));
    platform::Status pushed = Write(FaultTag((*proxy)->host() + "/" + repo), *img, options);
    const std::vector<faultproxy::Event> events = (*proxy)->Events();
    EXPECT_FALSE((*proxy)->Faults().empty()) << "the rule never applied: " << Describe(events);
    (*proxy)->Reset();
    if (!c.error.empty()) {
      ASSERT_FALSE(pushed);
      EXPECT_THAT(pushed.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(pushed) << pushed.error().Message() << "\n" << Describe(events);
    ExpectCopies((*reg)->host() + "/" + repo);
    const int64_t sent = BodyBytes(events, "PATCH");
    if (c.once) {
      // What broken or refused requests carried never reached the registry.
      int64_t lost = 0;
      for (const auto& e : events) {
        const bool refused = e.fault == Fault::kStatus || (e.fault == Fault::kTooLarge && e.status == 413);
        if (e.fault == Fault::kBreakUpload || refused) lost += e.body_bytes;
      }
      EXPECT_EQ(sent - lost, blob_bytes) << Describe(events);
    } else {
      EXPECT_LE(sent, 2 * blob_bytes) << Describe(events);
    }
    if (c.check) c.check(events);
  }
}

TEST(FaultsTest, ConcurrentTokenRefreshesDuringAPush) {
  auto tokens = testsupport::tokenservice::TokenService::Start({.users = {{"me", {.password = "secret"}}}});
  ASSERT_TRUE(tokens) << tokens.error().Message();
  auto token_proxy = FaultProxy::Start((*tokens)->HostPort());
  ASSERT_TRUE(token_proxy);
  auto reg = testsupport::registry::Registry::Start({.token_auth = (*tokens)->RegistryAuth((*token_proxy)->url() + "/token")});
  ASSERT_TRUE(reg) << reg.error().Message();
  auto proxy = FaultProxy::Start((*reg)->host());
  ASSERT_TRUE(proxy);
  std::vector<Option> options = FastOptions();
  options.push_back(WithAuth(authn::FromConfig({.username = "me", .password = "secret"})));
  // A refusal that names no scope: the token held is simply not good any more.
  const std::string challenge =
      fmt::format(R"(Bearer realm="{}/token",service="{}")", (*token_proxy)->url(), (*tokens)->service());

  struct Case {
    const char* name;
    Rule rule;
    FaultProxy* at;
  };
  const Case cases[] = {
      // Every worker is refused at once and refreshes; the refreshes share
      // one exchange at a time. (Each blob's HEAD is refused once: a request
      // refused again after a refresh fails.)
      {"every upload's first HEAD refused", {.method = "HEAD", .status = 401, .www_authenticate = challenge},
       proxy->get()},
      {"a new scope asked for by a PATCH",
       {.method = "PATCH", .count = 1, .status = 401,
        .www_authenticate = fmt::format(R"(Bearer realm="{}/token",service="{}",scope="repository:other/base:pull")",
                                        (*token_proxy)->url(), (*tokens)->service())},
       proxy->get()},
      {"token service 503 twice", {.method = "GET", .count = 2, .status = 503},
       token_proxy->get()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*proxy)->Reset();
    (*token_proxy)->Reset();
    auto img = testsupport::images::RandomImage(50000, 4, static_cast<uint64_t>(100 + ++n));
    if (c.rule.method == "HEAD") {
      auto manifest = img->Manifest();
      ASSERT_TRUE(manifest);
      std::vector<image::Descriptor> blobs = *manifest->layers;
      blobs.push_back(manifest->config);
      for (const image::Descriptor& d : blobs) {
        Rule one = c.rule;
        one.path = "/blobs/" + d.digest.String() + "$";
        c.at->Add(one);
      }
    } else {
      c.at->Add(c.rule);
    }
    const std::string repo = fmt::format("faults/app{}:v1", n);
    platform::Status pushed = Write(FaultTag((*proxy)->host() + "/" + repo), *img, options);
    EXPECT_FALSE(c.at->Faults().empty()) << "the rule never applied";
    (*proxy)->Reset();
    (*token_proxy)->Reset();
    ASSERT_TRUE(pushed) << pushed.error().Message();
    ExpectCopies((*reg)->host() + "/" + repo, {"--src-creds", "me:secret"});
  }
}

TEST(FaultsTest, LayerReadsThatBreakSayHow) {
  auto reg = testsupport::registry::Registry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  auto img = testsupport::images::RandomImage(300000, 1, 7);
  ASSERT_TRUE(Write(FaultTag((*reg)->host() + "/faults/read:v1"), *img));
  auto proxy = FaultProxy::Start((*reg)->host());
  ASSERT_TRUE(proxy);

  struct Case {
    const char* name;
    Rule rule;
    std::function<void(const platform::Error&)> check;
  };
  const Case cases[] = {
      {"reset", {.method = "GET", .path = "/blobs/", .fault = Fault::kResetResponse, .bytes = 1000},
       [](const platform::Error& e) { EXPECT_TRUE(platform::Is(e, platform::http::ErrConnectionReset)) << e.Message(); }},
      {"cut short", {.method = "GET", .path = "/blobs/", .fault = Fault::kCutShort, .bytes = 1000},
       [](const platform::Error& e) { EXPECT_TRUE(platform::Is(e, platform::io::ErrUnexpectedEOF)) << e.Message(); }},
      {"stalled", {.method = "GET", .path = "/blobs/", .fault = Fault::kStall, .bytes = 1000},
       [](const platform::Error& e) { EXPECT_TRUE(platform::Is(e, platform::http::ErrStalled)) << e.Message(); }},
      {"wrong bytes", {.method = "GET", .path = "/blobs/", .fault = Fault::kCorrupt, .bytes = 5000},
       [](const platform::Error& e) {
         EXPECT_NE(platform::As<verify::Error>(e), nullptr) << e.Message();
         EXPECT_THAT(e.Message(), HasSubstr("error verifying sha256 checksum after reading "));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*proxy)->Reset();
    auto pulled = Image(FaultTag((*proxy)->host() + "/faults/read:v1"), FastOptions());
    ASSERT_TRUE(pulled) << pulled.error().Message();
    auto layers = (*pulled)->Layers();
    ASSERT_TRUE(layers);
    (*proxy)->Add(c.rule);
    auto blob = layers->at(0)->Compressed();
    ASSERT_TRUE(blob) << blob.error().Message();
    auto read = platform::io::ReadAll(**blob);
    (*blob)->Close().IgnoreError();
    EXPECT_FALSE((*proxy)->Faults().empty());
    ASSERT_FALSE(read) << "read " << read->size() << " bytes";
    c.check(read.error());
  }
}

}  // namespace
}  // namespace quarrystack::remote
