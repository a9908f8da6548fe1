/*
 * Parses image reference text into Registry, Repository, Tag and Digest values and derives their
 * names, auth scopes and URL schemes. NewTag and NewDigest split off their identifier, then pass
 * the rest to NewRepository. NewRepository splits off an optional registry host and passes it to
 * NewRegistry, and each step validates its own piece first. Derived strings are computed on every
 * call from the stored text, so the implicit "library/" prefix and the default host appear in
 * Name() without being stored. ParseReference tries a tag reading before a digest reading.
 */
#include "quarrystack/name/name.h"

#include <fmt/format.h>

namespace quarrystack::name {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Unexpected;

// Matches on the target's type alone, so two bad-name errors with different messages compare
// equal.
bool ErrBadName::Is(const Error& target) const { return platform::As<ErrBadName>(target) != nullptr; }

Error NewBadName(std::string info) { return Error::Make<ErrBadName>(std::move(info)); }

bool IsBadName(const Error& err) { return platform::As<ErrBadName>(err) != nullptr; }

namespace {

// The size check comes first so the substr offset cannot underflow; an empty suffix matches any
// string.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An empty string counts as all digits, so the caller rejects an empty port itself.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The regular expression .*\.local(?:host)?(?::\d{1,5})?$ written out.
bool IsLocalName(std::string_view reg) {
  if (EndsWith(reg, ".local") || EndsWith(reg, ".localhost")) return true;
  size_t colon = reg.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view port = reg.substr(colon + 1);
  // Ports of one to five digits only: "build.local:12345" passes, while "build.local:123456" fails
  // and that registry gets https.
  if (port.empty() || port.size() > 5 || !AllDigits(port)) return false;
  std::string_view host = reg.substr(0, colon);
  return EndsWith(host, ".local") || EndsWith(host, ".localhost");
}

}  // namespace

// ---- Registry ----

std::string Registry::Scope(std::string_view) const { return "registry:catalog:*"; }

// The first match wins, and insecure_ forces http even for a public host. Only the "localhost:"
// prefix counts, so a bare "localhost" falls through to https. The loopback checks are substring
// searches, so "[::1]:5000" matches.
std::string Registry::Scheme() const {
  if (insecure_) return "http";
  if (IsRFC1918(registry_)) return "http";
  if (registry_.starts_with("localhost:")) return "http";
  if (IsLocalName(registry_)) return "http";
  if (registry_.find("127.0.0.1") != std::string::npos) return "http";
  if (registry_.find("::1") != std::string::npos) return "http";
  return "https";
}

Result<Registry> NewRegistry(std::string_view text, const Options& o) {
  // The raw text is validated before defaults are applied; an empty text passes and then takes
  // o.default_registry.
  if (auto st = CheckRegistry(text); !st) return Unexpected(st.error());
  std::string reg(text);
  if (reg.empty()) reg = o.default_registry;
  // Applied after the default, so "docker.io" from either the text or the options becomes the
  // index host.
  if (reg == kDefaultRegistryAlias) reg = std::string(kDefaultRegistry);
  return Registry(o.insecure, std::move(reg));
}

// ---- Repository ----

std::string Repository::RepositoryStr() const {
  // The prefix is added only for the exact default host and a path without "/": "ubuntu" reads as
  // "library/ubuntu", while "team/app" is kept as written.
  if (registry_.RegistryStr() == kDefaultRegistry && repository_.find('/') == std::string::npos) {
    return fmt::format("{}/{}", "library", repository_);
  }
  return repository_;
}

std::string Repository::Name() const {
  // A default-constructed Repository, or an empty default_registry, gives a name with no leading
  // "/".
  if (registry_.RegistryStr().empty()) return RepositoryStr();
  return registry_.RegistryStr() + "/" + RepositoryStr();
}

std::string Repository::Scope(std::string_view action) const {
  return fmt::format("repository:{}:{}", RepositoryStr(), action);
}

Tag Repository::Tag(std::string_view identifier) const {
  // The stored original is the full name, so String() gives e.g.
  // "index.docker.io/library/ubuntu:v1"; the identifier is not validated.
  return name::Tag(*this, std::string(identifier), Name() + ":" + std::string(identifier));
}

Digest Repository::Digest(std::string_view identifier) const {
  return name::Digest(*this, std::string(identifier), Name() + "@" + std::string(identifier));
}

Result<Repository> NewRepository(std::string_view text, const Options& o) {
  if (text.empty()) return Unexpected(NewBadName("a repository name must be specified"));
  std::string_view reg, repo = text;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view first = text.substr(0, slash);
    // Only a first segment holding "." or ":" is a registry: "localhost/app" stays wholly a path
    // on the default host, while "docker.io/foo" splits.
    if (first.find_first_of(".:") != std::string_view::npos) {
      reg = first;
      repo = text.substr(slash + 1);
    }
  }
  if (auto st = CheckElement("repository", repo, kRepositoryChars, 2, 255); !st) return Unexpected(st.error());
  Registry registry = PW_TRY(NewRegistry(reg, o));
  return Repository(std::move(registry), std::string(repo));
}

// ---- Tag ----

std::string Tag::Name() const { return repository_.Name() + ":" + tag_; }

Result<Tag> NewTag(std::string_view text, const Options& o) {
  std::string_view base = text, tag;
  // The last ":"-separated piece is the tag unless it contains "/" (then the
  // colon belongs to a registry port).
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view last = text.substr(colon + 1);
    if (last.find('/') == std::string_view::npos) {
      tag = last;
      base = text.substr(0, colon);
    }
  }
  // An empty tag, as in "app:", skips the check and takes o.default_tag; base has already lost the
  // trailing colon.
  if (!tag.empty()) {
    if (auto st = CheckElement("tag", tag, kTagChars, 1, 128); !st) return Unexpected(st.error());
  }
  Repository repo = PW_TRY(NewRepository(base, o));
  std::string t = tag.empty() ? o.default_tag : std::string(tag);
  return name::Tag(std::move(repo), std::move(t), std::string(text));
}

// ---- Digest ----

std::string Digest::Name() const { return repository_.Name() + "@" + digest_; }

Result<Digest> NewDigest(std::string_view text, const Options& o) {
  size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return Unexpected(BadNamef(
        "a digest must contain exactly one '@' separator (e.g. registry/repository@digest) saw: {}", text));
  }
  std::string_view base = text.substr(0, at);
  std::string_view dig = text.substr(at + 1);
  constexpr std::string_view kPrefix = "sha256:";
  if (!dig.starts_with(kPrefix)) return Unexpected(BadNamef("unsupported digest algorithm: {}", dig));
  std::string_view hex = dig.substr(kPrefix.size());
  // These two failures use Error::New, so IsBadName is false for them, unlike the other parse
  // errors.
  if (hex.size() != 64) return Unexpected(Error::New("invalid checksum digest length"));
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return Unexpected(Error::New("invalid checksum digest format"));
    }
  }
  std::string base_text(base);
  // A tag in front of the digest is dropped; the defaults are written out.
  if (auto tag = NewTag(base, o)) base_text = tag->Context().Name();
  Repository repo = PW_TRY(NewRepository(base_text, o));
  return name::Digest(std::move(repo), std::string(dig), std::string(text));
}

// ---- ParseReference ----

Result<ReferencePtr> ParseReference(std::string_view text, const Options& o) {
  // Errors from both attempts are discarded. "app@sha256:..." fails the tag reading because its
  // base "app@sha256" holds "@", which is not a repository character.
  if (auto t = NewTag(text, o)) return std::make_shared<const Tag>(std::move(*t));
  if (auto d = NewDigest(text, o)) return std::make_shared<const Digest>(std::move(*d));
  return Unexpected(NewBadName("could not parse reference: " + std::string(text)));
}

}  // namespace quarrystack::name
