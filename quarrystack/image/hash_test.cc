/*
 * Tests Hash parsing and the order of its errors, along with the text form, ordering and hashing
 * of Hash values. It also covers the names Hasher accepts, SHA-256 over chunked and failing
 * streams, and that Sum leaves a hash state's running digest intact. ChunkedReader builds the test
 * streams with a chosen read size and an optional failure at the end of the data.
 */
#include "quarrystack/image/hash.h"

#include <map>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "testsupport/common/source.h"

namespace quarrystack::image {
namespace {

// The digest the stream test expects for empty input and what Sum gives after Reset; parse cases
// also use it as a valid 64-digit hex part.
const std::string kHex64 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(HashTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // Index 10 is replaced by "F", so the only flaw is an uppercase digit, and substr(1) leaves 63
  // digits, one short of 64.
  const Case cases[] = {
      {"sha256:" + kHex64, ""},
      {"sha256:" + kHex64.substr(0, 10) + "F" + kHex64.substr(11), "found non-hex character in hash: F"},
      {"sha256:" + kHex64.substr(1), "wrong number of hex digits for sha256: " + kHex64.substr(1)},
      {"sha256:abc:def", "cannot parse hash: \"sha256:abc:def\""},
      {"", "cannot parse hash: \"\""},
      {"sha256", "cannot parse hash: \"sha256\""},
      {"md5:d41d8cd98f00b204e9800998ecf8427e", "unsupported hash: \"md5\""},
      // The hex check comes before the algorithm check.
      {"md5:xyz", "found non-hex character in hash: x"},
      {"sha256:ab\xc3", "found non-hex character in hash: \xc3\x83"},
      {"sh\"a:00", "unsupported hash: \"sh\\\"a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = NewHash(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(h.has_value()) << h.error().Message();
      EXPECT_EQ(h->algorithm, "sha256");
      // A successful parse must print back exactly its input text.
      EXPECT_EQ(h->String(), c.text);
    } else {
      ASSERT_FALSE(h.has_value());
      // ByteAsRune prints the byte 0xC3 as the two bytes 0xC3 0x83, and Quote escapes the quote
      // inside "sh\"a".
      EXPECT_EQ(h.error().Message(), c.error);
    }
  }
}

TEST(HashTest, FailedUnmarshalLeavesTargetUnchanged) {
  Hash h{"sha256", kHex64};
  // The parse fails on the length check, with two hex digits instead of 64.
  EXPECT_FALSE(h.UnmarshalText("sha256:00").has_value());
  EXPECT_EQ(h, (Hash{"sha256", kHex64}));
}

TEST(HashTest, ZeroHashTextAndMapKeys) {
  EXPECT_EQ(Hash{}.String(), ":");
  EXPECT_EQ(fmt::format("blob {} not found", Hash{"sha256", "ab"}), "blob sha256:ab not found");
  // Ordering compares algorithm first and then hex, so with equal algorithms "a" sorts before "b".
  std::map<Hash, int> ordered{{Hash{"sha256", "b"}, 1}, {Hash{"sha256", "a"}, 2}};
  EXPECT_EQ(ordered.begin()->first.hex, "a");
  // The duplicate collapses, leaving two elements.
  std::unordered_set<Hash> set{Hash{"sha256", "a"}, Hash{"sha256", "a"}, Hash{"sha256", "b"}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(HashTest, HasherRejectsUnknownNames) {
  auto h = Hasher("sha512");
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Message(), "unsupported hash: \"sha512\"");
}

// Delivers data in reads of at most `chunk` bytes, then fails with `fail`
// (or ends).
std::unique_ptr<platform::io::ReadCloser> ChunkedReader(std::string data, size_t chunk, platform::Error fail = {}) {
  const uint64_t end = data.size();
  // fail_at is the data length, so every byte is delivered before the failure or the end.
  return testsupport::NewSource(std::move(data), nullptr, {.max_read = chunk, .fail = std::move(fail), .fail_at = end});
}

TEST(HashTest, SHA256OverStreams) {
  struct Case {
    std::string data;
    size_t chunk;
    std::string hex;
  };
  // The 1,000,000 bytes arrive in reads of 7919: 126 full reads make 997,794 bytes, and a 127th
  // read carries the last 2,206.
  const Case cases[] = {
      {"", 1, kHex64},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Larger than the internal buffer, in odd read sizes.
      {std::string(1'000'000, 'a'), 7919, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    auto got = SHA256(*ChunkedReader(c.data, c.chunk));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->first, (Hash{"sha256", c.hex}));
    EXPECT_EQ(got->second, static_cast<int64_t>(c.data.size()));
  }

  auto boom = platform::Error::New("boom");
  // "partial" arrives as 3, 3 and 1 bytes and then boom; the very same error comes back, with no
  // digest.
  auto got = SHA256(*ChunkedReader("partial", 3, boom));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(boom));
}

TEST(HashTest, HashStateSumKeepsRunning) {
  auto state = Hasher("sha256").value();
  EXPECT_EQ(state->Size(), 32u);
  ASSERT_TRUE(state->Write("a").has_value());
  std::string first = state->Sum();
  EXPECT_EQ(first, state->Sum());
  // After "a" and then "bc", the digest equals the one for "abc" in a single piece, the same hex
  // as in the stream case.
  ASSERT_TRUE(state->Write("bc").has_value());
  EXPECT_EQ(HexEncode(state->Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Reset returns the state to the empty-input digest kHex64.
  state->Reset();
  EXPECT_EQ(HexEncode(state->Sum()), kHex64);
}

}  // namespace
}  // namespace quarrystack::image
