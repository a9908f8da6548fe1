/*
 * Tests the verifying stream through a source that serves at most two bytes per read and records
 * bytes read and closes. It also tests the checks on embedded descriptor bytes. Each table case
 * gives the data delivered, the expected error message and how much of the source was left unread.
 */
#include "quarrystack/verify/verify.h"

#include <gtest/gtest.h>

#include "testsupport/common/source.h"
#include "testsupport/images/images.h"

namespace quarrystack::verify {
namespace {

namespace io = platform::io;
using testsupport::NewSource;
using testsupport::SourceStats;
using testsupport::images::Sha256Of;

struct Outcome {
  std::string data;
  std::string err;
};

// left counts source bytes never read. With 8 bytes of content and size 5, the limit stops at 5
// and leaves 3. A construction failure returns empty data together with its message.
Outcome ReadThrough(std::string content, int64_t size, const image::Hash& h, size_t* left = nullptr) {
  const size_t total = content.size();
  auto stats = std::make_shared<SourceStats>();
  // At most 2 bytes a read, so that the checks meet several reads.
  auto vr = ReadCloser(NewSource(std::move(content), stats, {.max_read = 2}), size, h);
  if (!vr) return {"", vr.error().Message()};
  io::StringWriter w;
  auto copied = io::Copy(w, **vr);
  if (left) *left = total - stats->bytes_read;
  EXPECT_TRUE((*vr)->Close());
  EXPECT_GE(stats->closes, 1);
  return {w.str(), copied ? "" : copied.error().Message()};
}

TEST(VerifyTest, ReadCloser) {
  const image::Hash abc = Sha256Of("abc");
  const image::Hash abcde = Sha256Of("abcde");
  struct Case {
    const char* name;
    std::string content;
    int64_t size;
    image::Hash h;
    std::string want_data, want_err;
    size_t want_left = 0;
  };
  // Failing cases still deliver their bytes before the error; "short stream", for example,
  // delivers "abc". want_left defaults to 0, so every case except the surplus one must read the
  // source to its end.
  const std::vector<Case> cases = {
      {"exact bytes", "abcde", 5, abcde, "abcde", ""},
      {"surplus left unread", "abcdefgh", 5, abcde, "abcde", "", 3},
      {"short stream", "abc", 5, abcde, "abc", "error verifying size; got 3, want 5"},
      {"unknown size, any length", "abc", kSizeUnknown, abc, "abc", ""},
      {"wrong digest", "abd", 3, abc, "abd",
       "error verifying sha256 checksum after reading 3 bytes; got \"" + Sha256Of("abd").String() + "\", want \"" +
           abc.String() + "\""},
      {"wrong digest, unknown size", "abd", kSizeUnknown, abc, "abd",
       "error verifying sha256 checksum after reading 3 bytes; got \"" + Sha256Of("abd").String() + "\", want \"" +
           abc.String() + "\""},
      {"empty content", "", 0, Sha256Of(""), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t left = 0;
    Outcome o = ReadThrough(c.content, c.size, c.h, &left);
    EXPECT_EQ(o.data, c.want_data);
    EXPECT_EQ(o.err, c.want_err);
    EXPECT_EQ(left, c.want_left);
  }
}

// The mismatch is recoverable as a verify::Error through platform::As. Its got() joins the
// expected algorithm with the computed hex.
TEST(VerifyTest, MismatchIsATypedError) {
  const image::Hash want = Sha256Of("abc");
  auto vr = ReadCloser(std::make_unique<io::BytesReader>("xyz"), 3, want);
  ASSERT_TRUE(vr);
  auto all = io::ReadAll(**vr);
  ASSERT_FALSE(all);
  const auto* e = platform::As<Error>(all.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->got(), Sha256Of("xyz").String());
  EXPECT_EQ(e->want(), want);
  EXPECT_EQ(e->got_size(), 3);
}

// The 128-character hex is never compared, because construction fails on the algorithm name.
TEST(VerifyTest, UnsupportedAlgorithmFailsBeforeReading) {
  auto vr = ReadCloser(NewSource("abc"), 3, image::Hash{"sha512", std::string(128, 'a')});
  ASSERT_FALSE(vr);
  EXPECT_EQ(vr.error().Message(), "unsupported hash: \"sha512\"");
}

TEST(VerifyTest, Data) {
  const std::string bytes = "{\"a\":1}";
  const image::Hash h = Sha256Of(bytes);
  struct Case {
    const char* name;
    std::optional<std::string> data;
    image::Hash digest;
    int64_t size;
    std::string want_err;
  };
  const image::Hash other = Sha256Of("other");
  const image::Hash sha512{"sha512", h.hex};
  // The string {"a":1} is 7 bytes. In the fourth case both digest and size are wrong, and only the
  // digest is reported. In the fifth the hex matches but the algorithm name does not.
  const std::vector<Case> cases = {
      {"match", bytes, h, 7, ""},
      {"no data", std::nullopt, h, 7, "error verifying descriptor; Data == nil"},
      {"size one too large", bytes, h, 8, "error verifying Size; got 7, want 8"},
      {"digest checked before size", bytes, other, 8,
       "error verifying Digest; got \"" + h.String() + "\", want \"" + other.String() + "\""},
      {"algorithm compared too", bytes, sha512, 7,
       "error verifying Digest; got \"" + h.String() + "\", want \"sha512:" + h.hex + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Data(c.data, c.digest, c.size);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want_err);
  }
}

// Walks one descriptor through three states. First there are no embedded bytes. Next, 3 bytes meet
// size 4 with a matching digest. Finally size 3 passes.
TEST(VerifyTest, Descriptor) {
  const std::string bytes = "abc";
  image::Descriptor d;
  d.digest = Sha256Of(bytes);
  d.size = 4;
  auto st = Descriptor(d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error verifying descriptor; Data == nil");
  d.data.assign(bytes.begin(), bytes.end());
  st = Descriptor(d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error verifying Size; got 3, want 4");
  d.size = 3;
  EXPECT_TRUE(Descriptor(d));
}

}  // namespace
}  // namespace quarrystack::verify
