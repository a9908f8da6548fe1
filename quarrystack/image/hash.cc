/*
 * Implements content digests: SHA-256 hash states on OpenSSL's EVP interface, text parsing and hex
 * encoding of Hash values, hashing of whole streams, and the JSON binding of Hash. Hasher is the
 * single source of hash states. UnmarshalText consults it both to accept an algorithm name and to
 * learn the digest size that fixes the hex length. SHA256 feeds a reader through such a state and
 * encodes the raw Sum with HexEncode.
 */
#include "quarrystack/image/hash.h"

#include <openssl/evp.h>

#include <vector>

#include "platform/json/bind.h"
#include "platform/text/text.h"

namespace quarrystack::image {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

class EvpHashState final : public HashState {
 public:
  // The object owns the context and frees it in the destructor, so copies are deleted to keep two
  // objects from freeing one context; calling Reset here readies the context for the first Write.
  explicit EvpHashState(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) { Reset(); }
  ~EvpHashState() override { EVP_MD_CTX_free(ctx_); }
  EvpHashState(const EvpHashState&) = delete;
  EvpHashState& operator=(const EvpHashState&) = delete;

  Status Write(std::string_view data) override {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) return Unexpected(Error::New("sha256: update failed"));
    return platform::Ok();
  }
  size_t Size() const override { return static_cast<size_t>(EVP_MD_get_size(md_)); }
  std::string Sum() const override {
    // Finalise a copy so that the running state can keep going.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned int n = 0;
    if (EVP_MD_CTX_copy_ex(copy, ctx_) != 1 ||
        EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char*>(out.data()), &n) != 1) {
      // If the copy or the finalisation fails, n is zeroed and Sum returns an empty string rather
      // than an error.
      n = 0;
    }
    EVP_MD_CTX_free(copy);
    out.resize(n);
    return out;
  }
  // Restarts the digest on the same context, as if nothing had been written; the return value of
  // the init call is not checked.
  void Reset() override { EVP_DigestInit_ex(ctx_, md_, nullptr); }

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// The byte as the character with that code point, UTF-8 encoded (a byte
// printed as a rune).
std::string ByteAsRune(unsigned char b) {
  // Bytes below 0x80 stay one character, and higher ones become two UTF-8 bytes. For example, 0xC3
  // gives 0xC0|3 = 0xC3 and 0x80|0x03 = 0x83.
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

}  // namespace

Result<std::unique_ptr<HashState>> Hasher(std::string_view name) {
  if (name == "sha256") return std::make_unique<EvpHashState>(EVP_sha256());
  return Unexpected(platform::Errorf("unsupported hash: {}", platform::text::Quote(name)));
}

std::string HexEncode(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    // The high nibble comes first, so the byte 0xAB becomes "ab".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

Status Hash::UnmarshalText(std::string_view text) {
  size_t colon = text.find(':');
  // Exactly one colon is required, so "sha256:abc:def" fails here. An empty algorithm before the
  // colon passes this check and fails later in Hasher.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return Unexpected(platform::Errorf("cannot parse hash: {}", platform::text::Quote(text)));
  }
  std::string_view algo = text.substr(0, colon);
  std::string_view digits = text.substr(colon + 1);
  // Only lowercase digits pass, so "F" is rejected even though it is a hex digit.
  size_t bad = digits.find_first_not_of("0123456789abcdef");
  if (bad != std::string_view::npos) {
    return Unexpected(platform::Errorf("found non-hex character in hash: {}",
                                       ByteAsRune(static_cast<unsigned char>(digits[bad]))));
  }
  auto hasher = PW_TRY(Hasher(algo));
  // For sha256 the size is 32 bytes, so exactly 64 digits are needed; 63 fails here.
  if (digits.size() != hasher->Size() * 2) {
    return Unexpected(platform::Errorf("wrong number of hex digits for {}: {}", algo, digits));
  }
  // The members are assigned only after every check passes, so a failed parse leaves *this
  // unchanged.
  algorithm = std::string(algo);
  hex = std::string(digits);
  return platform::Ok();
}

Result<Hash> NewHash(std::string_view text) {
  Hash h;
  PW_TRY(h.UnmarshalText(text));
  return h;
}

Result<std::pair<Hash, int64_t>> SHA256(platform::io::Reader& r) {
  auto state = PW_TRY(Hasher("sha256"));
  // Reads go through a 64 KiB buffer. EOF ends the loop normally, and any other read error is
  // returned without a digest.
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (platform::Is(n.error(), platform::io::ErrEOF)) break;
      return Unexpected(n.error());
    }
    PW_TRY(state->Write(std::string_view(buf.data(), *n)));
    total += static_cast<int64_t>(*n);
  }
  return std::pair{Hash{"sha256", HexEncode(state->Sum())}, total};
}

void JsonEncode(platform::json::Encoder& e, const Hash& h) { e.String(h.String()); }

Status JsonDecode(const platform::json::Value& j, Hash& h) {
  if (!j.is_string()) return Unexpected(Error::New("invalid syntax"));
  return h.UnmarshalText(j.get_ref<const std::string&>());
}

std::string JsonTypeName(const Hash*) { return "Hash"; }

}  // namespace quarrystack::image
