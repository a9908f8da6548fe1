// Image references: a registry, a repository inside it, and a tag or a
// content digest, parsed from the text a user writes ("ubuntu",
// "myhost:5000/team/app:v2", "app@sha256:...").
//
// Defaults are those of the public Docker registry: a reference without a
// registry names kDefaultRegistry, a tag defaults to "latest", and a
// repository on the default registry without "/" reads as "library/<repo>".
//
// All values are small immutable records, copied by value and safe for
// concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quarrystack::name {

// The public Docker registry's index host, used when a reference names none.
inline constexpr std::string_view kDefaultRegistry = "index.docker.io";
// The public Docker registry's short host, accepted as an alias of the index.
inline constexpr std::string_view kDefaultRegistryAlias = "docker.io";
inline constexpr std::string_view kDefaultTag = "latest";

// Actions for Scope.
inline constexpr std::string_view kPullScope = "pull";
inline constexpr std::string_view kPushScope = "push";
inline constexpr std::string_view kCatalogScope = "catalog";

// The error of a malformed name. Its message is `info`. Is(target) holds for
// any target that is, or wraps, an ErrBadName, whatever its text, so
//   platform::Is(err, NewBadName(""))  or  IsBadName(err)
// tells a malformed name from other failures.
class ErrBadName final : public platform::ErrorImpl {
 public:
  explicit ErrBadName(std::string info) : info_(std::move(info)) {}
  std::string Message() const override { return info_; }
  bool Is(const platform::Error& target) const override;

 private:
  std::string info_;
};

platform::Error NewBadName(std::string info);
template <typename... Args>
platform::Error BadNamef(fmt::format_string<Args...> format, Args&&... args) {
  return NewBadName(fmt::format(format, std::forward<Args>(args)...));
}
// True when err is, or wraps, an ErrBadName.
bool IsBadName(const platform::Error& err);

// How references are parsed. A plain record: its members are independent.
struct Options {
  // Speak plain http to the registry, whatever its name.
  bool insecure = false;
  std::string default_registry{kDefaultRegistry};
  std::string default_tag{kDefaultTag};
};

class Tag;
class Digest;

class Registry {
 public:
  // An empty registry; use NewRegistry to build a checked one.
  Registry() = default;

  const std::string& RegistryStr() const { return registry_; }
  const std::string& Name() const { return registry_; }
  const std::string& String() const { return registry_; }
  // "registry:catalog:*", whatever the action.
  std::string Scope(std::string_view action) const;
  // "http" for insecure, private, local and loopback registries; else "https".
  std::string Scheme() const;
  bool insecure() const { return insecure_; }

  friend bool operator==(const Registry&, const Registry&) = default;

 private:
  friend platform::Result<Registry> NewRegistry(std::string_view, const Options&);
  Registry(bool insecure, std::string registry) : insecure_(insecure), registry_(std::move(registry)) {}

  bool insecure_ = false;
  std::string registry_;
};

class Repository {
 public:
  Repository() = default;

  const Registry& registry() const { return registry_; }
  const std::string& RegistryStr() const { return registry_.RegistryStr(); }
  // The path with "library/" in front on the default registry when it has no "/".
  std::string RepositoryStr() const;
  // registry "/" RepositoryStr, or RepositoryStr alone for an empty registry.
  std::string Name() const;
  std::string String() const { return Name(); }
  // "repository:<RepositoryStr>:<action>".
  std::string Scope(std::string_view action) const;
  std::string Scheme() const { return registry_.Scheme(); }
  // A tag or digest of this repository, unchecked.
  quarrystack::name::Tag Tag(std::string_view identifier) const;
  quarrystack::name::Digest Digest(std::string_view identifier) const;

  friend bool operator==(const Repository&, const Repository&) = default;

 private:
  friend platform::Result<Repository> NewRepository(std::string_view, const Options&);
  Repository(Registry registry, std::string repository)
      : registry_(std::move(registry)), repository_(std::move(repository)) {}

  Registry registry_;
  std::string repository_;  // as written, never with the implicit prefix
};

// What Tag and Digest both are.
class Reference {
 public:
  virtual ~Reference() = default;
  virtual const Repository& Context() const = 0;
  // The tag or the digest text.
  virtual std::string Identifier() const = 0;
  // The fully qualified name.
  virtual std::string Name() const = 0;
  virtual std::string Scope(std::string_view action) const = 0;
  // The text that was parsed.
  virtual std::string String() const = 0;

  // Through Context().
  const std::string& RegistryStr() const { return Context().RegistryStr(); }
  std::string RepositoryStr() const { return Context().RepositoryStr(); }
  std::string Scheme() const { return Context().Scheme(); }

 protected:
  Reference() = default;
  Reference(const Reference&) = default;
  Reference& operator=(const Reference&) = default;
};
using ReferencePtr = std::shared_ptr<const Reference>;

class Tag final : public Reference {
 public:
  Tag() = default;
  Tag(const Tag&) = default;
  Tag& operator=(const Tag&) = default;

  const Repository& Context() const override { return repository_; }
  std::string Identifier() const override { return tag_; }
  const std::string& TagStr() const { return tag_; }
  std::string Name() const override;
  std::string Scope(std::string_view action) const override { return repository_.Scope(action); }
  std::string String() const override { return original_; }

  friend bool operator==(const Tag&, const Tag&) = default;

 private:
  friend class Repository;
  friend platform::Result<Tag> NewTag(std::string_view, const Options&);
  Tag(Repository repository, std::string tag, std::string original)
      : repository_(std::move(repository)), tag_(std::move(tag)), original_(std::move(original)) {}

  Repository repository_;
  std::string tag_;
  std::string original_;
};

class Digest final : public Reference {
 public:
  Digest() = default;
  Digest(const Digest&) = default;
  Digest& operator=(const Digest&) = default;

  const Repository& Context() const override { return repository_; }
  std::string Identifier() const override { return digest_; }
  // The whole digest text, "sha256:" and the hex digits.
  const std::string& DigestStr() const { return digest_; }
  std::string Name() const override;
  std::string Scope(std::string_view action) const override { return repository_.Scope(action); }
  std::string String() const override { return original_; }

  friend bool operator==(const Digest&, const Digest&) = default;

 private:
  friend class Repository;
  friend platform::Result<Digest> NewDigest(std::string_view, const Options&);
  Digest(Repository repository, std::string digest, std::string original)
      : repository_(std::move(repository)), digest_(std::move(digest)), original_(std::move(original)) {}

  Repository repository_;
  std::string digest_;
  std::string original_;
};

// A Tag if the text parses as one, else a Digest; otherwise an ErrBadName
// "could not parse reference: <text>".
platform::Result<ReferencePtr> ParseReference(std::string_view text, const Options& opts = {});
platform::Result<Tag> NewTag(std::string_view text, const Options& opts = {});
platform::Result<Digest> NewDigest(std::string_view text, const Options& opts = {});
platform::Result<Repository> NewRepository(std::string_view text, const Options& opts = {});
platform::Result<Registry> NewRegistry(std::string_view text, const Options& opts = {});

// Element checks, exposed for tests.
inline constexpr std::string_view kRepositoryChars = "abcdefghijklmnopqrstuvwxyz0123456789_-./";
inline constexpr std::string_view kTagChars =
    "abcdefghijklmnopqrstuvwxyz0123456789_-.ABCDEFGHIJKLMNOPQRSTUVWXYZ";

platform::Status CheckElement(std::string_view kind, std::string_view text, std::string_view allowed,
                              size_t min, size_t max);
// Passes an empty text or a bare RFC 3986 authority: host (reg-name, IPv4 or
// a bracketed IP literal) and an optional ":port" of digits; no user
// information, path, query, fragment or percent-escape.
platform::Status CheckRegistry(std::string_view text);
// Whether the registry text up to its first ":" is an IPv4 address in
// 10/8, 172.16/12 or 192.168/16.
bool IsRFC1918(std::string_view registry);

}  // namespace quarrystack::name
