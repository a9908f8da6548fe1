/*
 * Pins the parsing rules down by exact expected strings. A table sends each input through
 * ParseReference, NewTag, NewDigest or NewRepository. It then checks either the error message and
 * its bad-name classification, or every accessor of the resulting reference. Separate tests cover
 * the unchecked Tag and Digest a Repository builds, the scheme of each registry with and without
 * the insecure option, and which texts CheckRegistry accepts.
 */
#include "quarrystack/name/name.h"

#include <gtest/gtest.h>

#include <string>

namespace quarrystack::name {
namespace {

// Sixty-four lowercase hex digits, the only length and alphabet NewDigest accepts after "sha256:";
// the failure cases vary one of the two.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A std::string copy of the default host, so the table can build names with + concatenation.
const std::string kDefault(kDefaultRegistry);

// What a parse should give: either an error (err non-empty; bad: whether it
// is an ErrBadName) or the fields of the reference.
struct RefCase {
  std::string input;
  // Chooses the entry point; cases leaving it unset go through ParseReference, which replaces the
  // specific errors of NewTag and NewDigest with its generic one.
  enum Fn { kParse, kTag, kDigest, kRepository } fn = kParse;
  bool insecure = false;
  // Expected error.
  std::string err;
  // Defaults to true because most failures are ErrBadName; only the digest length and hex-format
  // errors set it false.
  bool bad = true;
  // Expected value (for kParse/kTag/kDigest).
  bool is_digest = false;
  // string is the expected String(), which for parsed references is the input text itself.
  std::string registry, repository_str, identifier, name, string, scheme;
};

// fn is printed as its enum number, 0 for kParse up to 3 for kRepository.
std::string Describe(const RefCase& c) { return "input=\"" + c.input + "\" fn=" + std::to_string(c.fn); }

TEST(NameTest, ReferenceTable) {
  // One character over NewTag's 128-character limit.
  const std::string tag129(129, 'a');
  // Some traces: "registry:5000/app" splits off its registry because the first segment holds ":",
  // yet gets https since it is neither local nor "localhost:". "app:v1@sha256:..." drops v1 from
  // Name. "user@registry:5000/app" fails differently by entry point: NewDigest sees
  // "registry:5000/app" as the algorithm, NewTag rejects the registry text "user@registry:5000",
  // and ParseReference reports only its generic message.
  const std::vector<RefCase> cases = {
      // Defaults of the public registry.
      {.input = "ubuntu", .registry = kDefault, .repository_str = "library/ubuntu", .identifier = "latest",
       .name = kDefault + "/library/ubuntu:latest", .string = "ubuntu", .scheme = "https"},
      {.input = "docker.io/foo", .registry = kDefault, .repository_str = "library/foo", .identifier = "latest",
       .name = kDefault + "/library/foo:latest", .string = "docker.io/foo", .scheme = "https"},
      {.input = kDefault + "/team/app", .registry = kDefault, .repository_str = "team/app", .identifier = "latest",
       .name = kDefault + "/team/app:latest", .string = kDefault + "/team/app", .scheme = "https"},
      // Registry detection, ports and tags.
      {.input = "localhost:5000/app:v1", .registry = "localhost:5000", .repository_str = "app", .identifier = "v1",
       .name = "localhost:5000/app:v1", .string = "localhost:5000/app:v1", .scheme = "http"},
      {.input = "localhost/app", .registry = kDefault, .repository_str = "localhost/app", .identifier = "latest",
       .name = kDefault + "/localhost/app:latest", .string = "localhost/app", .scheme = "https"},
      {.input = "registry:5000/app", .registry = "registry:5000", .repository_str = "app", .identifier = "latest",
       .name = "registry:5000/app:latest", .string = "registry:5000/app", .scheme = "https"},
      {.input = "build.local/a/b:x", .registry = "build.local", .repository_str = "a/b", .identifier = "x",
       .name = "build.local/a/b:x", .string = "build.local/a/b:x", .scheme = "http"},
      {.input = "app:", .registry = kDefault, .repository_str = "library/app", .identifier = "latest",
       .name = kDefault + "/library/app:latest", .string = "app:", .scheme = "https"},
      {.input = "app:Feature_1.2-x", .registry = kDefault, .repository_str = "library/app",
       .identifier = "Feature_1.2-x", .name = kDefault + "/library/app:Feature_1.2-x", .string = "app:Feature_1.2-x",
       .scheme = "https"},
      // No ordering rule for the allowed characters.
      {.input = "gcr.io/.a//b-", .registry = "gcr.io", .repository_str = ".a//b-", .identifier = "latest",
       .name = "gcr.io/.a//b-:latest", .string = "gcr.io/.a//b-", .scheme = "https"},
      {.input = "myhost:5000/app", .insecure = true, .registry = "myhost:5000", .repository_str = "app",
       .identifier = "latest", .name = "myhost:5000/app:latest", .string = "myhost:5000/app", .scheme = "http"},
      // Schemes of private, local and loopback registries.
      {.input = "10.1.2.3:5000/app", .registry = "10.1.2.3:5000", .repository_str = "app", .identifier = "latest",
       .name = "10.1.2.3:5000/app:latest", .string = "10.1.2.3:5000/app", .scheme = "http"},
      {.input = "172.16.0.9/app", .registry = "172.16.0.9", .repository_str = "app", .identifier = "latest",
       .name = "172.16.0.9/app:latest", .string = "172.16.0.9/app", .scheme = "http"},
      {.input = "192.168.1.1:443/app", .registry = "192.168.1.1:443", .repository_str = "app", .identifier = "latest",
       .name = "192.168.1.1:443/app:latest", .string = "192.168.1.1:443/app", .scheme = "http"},
      {.input = "build.localhost:8080/app", .registry = "build.localhost:8080", .repository_str = "app",
       .identifier = "latest", .name = "build.localhost:8080/app:latest", .string = "build.localhost:8080/app",
       .scheme = "http"},
      {.input = "127.0.0.1:5000/app", .registry = "127.0.0.1:5000", .repository_str = "app", .identifier = "latest",
       .name = "127.0.0.1:5000/app:latest", .string = "127.0.0.1:5000/app", .scheme = "http"},
      {.input = "[::1]:5000/app", .registry = "[::1]:5000", .repository_str = "app", .identifier = "latest",
       .name = "[::1]:5000/app:latest", .string = "[::1]:5000/app", .scheme = "http"},
      {.input = "172.32.0.1/app", .registry = "172.32.0.1", .repository_str = "app", .identifier = "latest",
       .name = "172.32.0.1/app:latest", .string = "172.32.0.1/app", .scheme = "https"},
      {.input = "build.local:12345/app", .registry = "build.local:12345", .repository_str = "app",
       .identifier = "latest", .name = "build.local:12345/app:latest", .string = "build.local:12345/app",
       .scheme = "http"},
      {.input = "build.local:123456/app", .registry = "build.local:123456", .repository_str = "app",
       .identifier = "latest", .name = "build.local:123456/app:latest", .string = "build.local:123456/app",
       .scheme = "https"},
      // Digests.
      {.input = "app@sha256:" + kHex, .is_digest = true, .registry = kDefault, .repository_str = "library/app",
       .identifier = "sha256:" + kHex, .name = kDefault + "/library/app@sha256:" + kHex,
       .string = "app@sha256:" + kHex, .scheme = "https"},
      {.input = "app:v1@sha256:" + kHex, .is_digest = true, .registry = kDefault, .repository_str = "library/app",
       .identifier = "sha256:" + kHex, .name = kDefault + "/library/app@sha256:" + kHex,
       .string = "app:v1@sha256:" + kHex, .scheme = "https"},
      {.input = "localhost:5000/app:v1@sha256:" + kHex, .fn = RefCase::kDigest, .is_digest = true,
       .registry = "localhost:5000", .repository_str = "app", .identifier = "sha256:" + kHex,
       .name = "localhost:5000/app@sha256:" + kHex, .string = "localhost:5000/app:v1@sha256:" + kHex,
       .scheme = "http"},
      // Failures.
      {.input = "app:" + tag129, .fn = RefCase::kTag,
       .err = "tag must be between 1 and 128 characters in length: " + tag129},
      {.input = "app:v!", .fn = RefCase::kTag,
       .err = "tag can only contain the characters `" + std::string(kTagChars) + "`: v!"},
      // The tag is checked before the base.
      {.input = "A:v!", .fn = RefCase::kTag,
       .err = "tag can only contain the characters `" + std::string(kTagChars) + "`: v!"},
      {.input = "a", .err = "could not parse reference: a"},
      {.input = "a", .fn = RefCase::kTag, .err = "repository must be between 2 and 255 characters in length: a"},
      {.input = "a", .fn = RefCase::kDigest,
       .err = "a digest must contain exactly one '@' separator (e.g. registry/repository@digest) saw: a"},
      {.input = "a", .fn = RefCase::kRepository,
       .err = "repository must be between 2 and 255 characters in length: a"},
      {.input = "", .fn = RefCase::kRepository, .err = "a repository name must be specified"},
      {.input = "App", .fn = RefCase::kTag,
       .err = "repository can only contain the characters `" + std::string(kRepositoryChars) + "`: App"},
      {.input = "ab\xc3\xa9", .fn = RefCase::kRepository,
       .err = "repository can only contain the characters `" + std::string(kRepositoryChars) + "`: ab\xc3\xa9"},
      // "é" is one code point (two bytes): too short.
      {.input = "\xc3\xa9", .fn = RefCase::kRepository,
       .err = "repository must be between 2 and 255 characters in length: \xc3\xa9"},
      {.input = std::string(256, 'a'), .fn = RefCase::kRepository,
       .err = "repository must be between 2 and 255 characters in length: " + std::string(256, 'a')},
      {.input = "a@b@c", .fn = RefCase::kDigest,
       .err = "a digest must contain exactly one '@' separator (e.g. registry/repository@digest) saw: a@b@c"},
      {.input = "app@sha512:" + kHex, .fn = RefCase::kDigest, .err = "unsupported digest algorithm: sha512:" + kHex},
      {.input = "app@sha256:abc", .fn = RefCase::kDigest, .err = "invalid checksum digest length", .bad = false},
      {.input = "app@sha256:" + std::string(64, 'A'), .fn = RefCase::kDigest, .err = "invalid checksum digest format",
       .bad = false},
      {.input = "app@sha256:" + std::string(64, 'A'), .err = "could not parse reference: app@sha256:" + std::string(64, 'A')},
      {.input = "user@registry:5000/app", .fn = RefCase::kDigest,
       .err = "unsupported digest algorithm: registry:5000/app"},
      {.input = "user@registry:5000/app", .fn = RefCase::kTag,
       .err = "registries must be valid RFC 3986 URI authorities: user@registry:5000"},
      {.input = "user@registry:5000/app", .err = "could not parse reference: user@registry:5000/app"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c));
    // Only insecure comes from the case; default registry and tag keep their Options defaults.
    Options opts{.insecure = c.insecure};
    // Both stay empty unless the chosen call sets one; the checks below branch on err.
    platform::Error err;
    ReferencePtr ref;
    switch (c.fn) {
      case RefCase::kParse: {
        auto r = ParseReference(c.input, opts);
        if (r) ref = *r; else err = r.error();
        break;
      }
      case RefCase::kTag: {
        auto r = NewTag(c.input, opts);
        // Copied into a ReferencePtr so the checks below run through the Reference interface for
        // every entry point that yields a reference.
        if (r) ref = std::make_shared<Tag>(*r); else err = r.error();
        break;
      }
      case RefCase::kDigest: {
        auto r = NewDigest(c.input, opts);
        if (r) ref = std::make_shared<Digest>(*r); else err = r.error();
        break;
      }
      case RefCase::kRepository: {
        auto r = NewRepository(c.input, opts);
        if (!r) err = r.error();
        // ref stays null here, so a success case would be dereferenced below; this assertion keeps
        // such cases out of the table.
        ASSERT_FALSE(c.err.empty()) << "repository cases test errors only";
        break;
      }
    }
    if (!c.err.empty()) {
      // ASSERT returns from the test function, so a missing failure ends the whole table run, not
      // just this case.
      ASSERT_TRUE(err) << "unexpected success";
      EXPECT_EQ(err.Message(), c.err);
      EXPECT_EQ(IsBadName(err), c.bad);
      // Wraps the error and compares it with a bad-name error of different text, expecting
      // platform::Is to see through the wrap and ignore the message, in agreement with bad.
      EXPECT_EQ(platform::Is(platform::Wrap(err, "ctx"), NewBadName("other text")), c.bad);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // ParseReference returns only the base pointer, so dynamic_cast tells which kind it chose.
    EXPECT_EQ(dynamic_cast<const Digest*>(ref.get()) != nullptr, c.is_digest);
    EXPECT_EQ(ref->RegistryStr(), c.registry);
    EXPECT_EQ(ref->RepositoryStr(), c.repository_str);
    EXPECT_EQ(ref->Identifier(), c.identifier);
    EXPECT_EQ(ref->Name(), c.name);
    EXPECT_EQ(ref->String(), c.string);
    EXPECT_EQ(ref->Scheme(), c.scheme);
    // Scope uses RepositoryStr, so "ubuntu" expects "repository:library/ubuntu:pull" with the
    // implicit prefix.
    EXPECT_EQ(ref->Scope("pull"), "repository:" + c.repository_str + ":pull");
    // The registry scope ignores its action, so "push" still yields the catalog scope.
    EXPECT_EQ(ref->Context().registry().Scope("push"), "registry:catalog:*");
  }
}

TEST(NameTest, RepositoryMakesUncheckedTagsAndDigests) {
  auto repo = NewRepository("ubuntu");
  ASSERT_TRUE(repo);
  // The stored path never holds the implicit prefix.
  Tag t = repo->Tag("Not Checked!");
  // String() returns the name built from the repository, not the text passed in, and the invalid
  // identifier is kept as given.
  EXPECT_EQ(t.String(), kDefault + "/library/ubuntu:Not Checked!");
  EXPECT_EQ(t.TagStr(), "Not Checked!");
  Digest d = repo->Digest("sha256:x");
  EXPECT_EQ(d.String(), kDefault + "/library/ubuntu@sha256:x");
  EXPECT_EQ(d.DigestStr(), "sha256:x");
  // The digest's Context equals the repository it came from, since both hold the path "ubuntu" as
  // written.
  EXPECT_EQ(d.Context(), *repo);
}

TEST(NameTest, RegistryScheme) {
  struct Case {
    std::string registry;
    std::string scheme;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3:5000", "http"},       {"172.16.0.9", "http"},         {"172.31.255.255", "http"},
      {"192.168.1.1:443", "http"},     {"build.local", "http"},        {"build.localhost:8080", "http"},
      {"127.0.0.1:5000", "http"},      {"[::1]:5000", "http"},         {"localhost:5000", "http"},
      {"172.32.0.1", "https"},         {"172.15.0.1", "https"},        {"build.local:123456", "https"},
      {"localhost", "https"},          {"010.1.2.3", "https"},         {"example.com", "https"},
      {"build.localx", "https"},       {"", "https"},  // the default registry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registry);
    auto reg = NewRegistry(c.registry);
    ASSERT_TRUE(reg) << reg.error().Message();
    EXPECT_EQ(reg->Scheme(), c.scheme);
    // The insecure option forces http for every case, the public default included.
    auto insecure = NewRegistry(c.registry, {.insecure = true});
    ASSERT_TRUE(insecure);
    EXPECT_EQ(insecure->Scheme(), "http");
    EXPECT_EQ(reg->Scope("anything"), "registry:catalog:*");
  }
  // Both the empty text and the "docker.io" alias normalize to the index host.
  EXPECT_EQ(NewRegistry("")->RegistryStr(), kDefault);
  EXPECT_EQ(NewRegistry("docker.io")->RegistryStr(), kDefault);
}

TEST(NameTest, CheckRegistryAcceptsOnlyBareAuthorities) {
  // Accepted texts include uppercase, an empty port ("h:"), sub-delimiter characters and bracketed
  // IPv6 and IPvFuture literals, so registry text is looser than repository text.
  const std::vector<std::string> accepted = {
      "",          "host",          "my-host.example_1.com", "HOST:5000", "h:",      "10.0.0.1:80",
      "[::1]",     "[::1]:5000",    "[2001:db8::7]:1",       "[::ffff:10.0.0.1]",   "[v1.fe]",
      "a~b!$&'()*+,;=c",
  };
  // Rejected texts cover user information, path, query, fragment, percent-escapes, whitespace, a
  // non-digit port, a second colon outside brackets, unbalanced or trailing brackets, malformed
  // literals and non-ASCII bytes.
  const std::vector<std::string> rejected = {
      "user@host",   "user:pw@host:5000", "host/path",   "host?q",     "host#f",  "ho%41st",
      "ho st",       "host\t",            "host\n",      "host:50a0",  "a:1:2",   "[::1",
      "[::1]x",      "[1:2:3]",           "[::1::2]",    "[vz.x]",      "\xc3\xa9",
  };
  for (const auto& r : accepted) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(CheckRegistry(r));
  }
  for (const auto& r : rejected) {
    SCOPED_TRACE(r);
    auto st = CheckRegistry(r);
    ASSERT_FALSE(st);
    // Every rejection carries the same prefix followed by the raw input, and counts as a bad name.
    EXPECT_EQ(st.error().Message(), "registries must be valid RFC 3986 URI authorities: " + r);
    EXPECT_TRUE(IsBadName(st.error()));
  }
}

}  // namespace
}  // namespace quarrystack::name
