// Image references: every constructor, with and without Insecure, on
// arbitrary text. Properties: ParseReference agrees with NewTag and NewDigest,
// its error is the documented one, and the fully qualified name of anything
// parsed parses again to the same name.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "quarrystack/name/name.h"

namespace name = quarrystack::name;

namespace {

// RepositoryStr adds "library/" on the default registry, which may push a
// repository of up to 255 characters past the limit: only names within it
// are expected to parse again.
bool Reparsable(const name::Repository& repo) { return repo.RepositoryStr().size() <= 255; }

void Check(std::string_view text, const name::Options& opts) {
  auto tag = name::NewTag(text, opts);
  auto digest = name::NewDigest(text, opts);
  auto ref = name::ParseReference(text, opts);
  PW_FUZZ_CHECK(ref.has_value() == (tag.has_value() || digest.has_value()), std::string(text));
  if (!ref) {
    PW_FUZZ_CHECK(name::IsBadName(ref.error()), std::string(text));
    PW_FUZZ_CHECK(ref.error().Message() == "could not parse reference: " + std::string(text), std::string(text));
  } else {
    PW_FUZZ_CHECK((*ref)->String() == text, std::string(text));
    PW_FUZZ_CHECK((*ref)->Name() == (tag ? tag->Name() : digest->Name()), std::string(text));
    (void)(*ref)->Scope(name::kPullScope);
    (void)(*ref)->Scheme();
  }
  if (tag) {
    PW_FUZZ_CHECK(!tag->TagStr().empty() && !tag->RegistryStr().empty(), std::string(text));
    if (Reparsable(tag->Context())) {
      auto again = name::NewTag(tag->Name(), opts);
      PW_FUZZ_CHECK(again.has_value(), tag->Name() + ": " + fuzz::Message(again));
      PW_FUZZ_CHECK(again->Name() == tag->Name() && again->RepositoryStr() == tag->RepositoryStr(), tag->Name());
    }
  }
  if (digest) {
    PW_FUZZ_CHECK(digest->DigestStr().size() == 71, std::string(text));
    if (Reparsable(digest->Context())) {
      auto again = name::NewDigest(digest->Name(), opts);
      PW_FUZZ_CHECK(again.has_value(), digest->Name() + ": " + fuzz::Message(again));
      PW_FUZZ_CHECK(again->Name() == digest->Name() && again->RepositoryStr() == digest->RepositoryStr(),
                    digest->Name());
    }
  }
  if (auto repo = name::NewRepository(text, opts); repo) {
    (void)repo->Scope(name::kPushScope);
    if (Reparsable(*repo)) {
      auto again = name::NewRepository(repo->Name(), opts);
      PW_FUZZ_CHECK(again.has_value(), repo->Name() + ": " + fuzz::Message(again));
      PW_FUZZ_CHECK(again->Name() == repo->Name(), repo->Name());
    }
  }
  if (auto reg = name::NewRegistry(text, opts); reg) {
    PW_FUZZ_CHECK(!reg->Name().empty(), std::string(text));
    PW_FUZZ_CHECK(reg->Scheme() == "http" || reg->Scheme() == "https", std::string(text));
    if (opts.insecure) PW_FUZZ_CHECK(reg->Scheme() == "http", std::string(text));
    auto again = name::NewRegistry(reg->Name(), opts);
    PW_FUZZ_CHECK(again.has_value() && *again == *reg, reg->Name());
  }
  (void)name::IsRFC1918(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::View(data, size);
  Check(text, name::Options{});
  Check(text, name::Options{.insecure = true});
  return 0;
}
