// Registry error responses: the error of a response with an unexpected
// status, with the diagnostics the registry sent in its body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/fwd.h"

#include "platform/error.h"
#include "platform/http/http.h"
#include "platform/temporary.h"

namespace quarrystack::remote::transport {

// A registry error code, as the registry sends it ("UNKNOWN", "UNAVAILABLE"...).
using ErrorCode = std::string;

inline constexpr std::string_view kBlobUnknownErrorCode = "BLOB_UNKNOWN";
inline constexpr std::string_view kBlobUploadInvalidErrorCode = "BLOB_UPLOAD_INVALID";
inline constexpr std::string_view kBlobUploadUnknownErrorCode = "BLOB_UPLOAD_UNKNOWN";
inline constexpr std::string_view kDigestInvalidErrorCode = "DIGEST_INVALID";
inline constexpr std::string_view kManifestBlobUnknownErrorCode = "MANIFEST_BLOB_UNKNOWN";
inline constexpr std::string_view kManifestInvalidErrorCode = "MANIFEST_INVALID";
inline constexpr std::string_view kManifestUnknownErrorCode = "MANIFEST_UNKNOWN";
inline constexpr std::string_view kManifestUnverifiedErrorCode = "MANIFEST_UNVERIFIED";
inline constexpr std::string_view kNameInvalidErrorCode = "NAME_INVALID";
inline constexpr std::string_view kNameUnknownErrorCode = "NAME_UNKNOWN";
inline constexpr std::string_view kSizeInvalidErrorCode = "SIZE_INVALID";
inline constexpr std::string_view kTagInvalidErrorCode = "TAG_INVALID";
inline constexpr std::string_view kUnauthorizedErrorCode = "UNAUTHORIZED";
inline constexpr std::string_view kDeniedErrorCode = "DENIED";
inline constexpr std::string_view kUnsupportedErrorCode = "UNSUPPORTED";
inline constexpr std::string_view kTooManyRequestsErrorCode = "TOOMANYREQUESTS";
inline constexpr std::string_view kUnknownErrorCode = "UNKNOWN";
inline constexpr std::string_view kUnavailableErrorCode = "UNAVAILABLE";

// One entry of a registry error body.
struct Diagnostic {
  ErrorCode code;
  std::string message;
  // Any JSON value; absent when the body had none (or null).
  std::optional<platform::json::Value> detail;

  // "CODE: message", and "; " with the detail in its printed form when
  // present; control characters escaped (text::EscapeControl).
  std::string String() const;
};

// The error of a registry response with an unexpected status. Find it with
// platform::As<transport::RegistryError>(err) to test status_code().
//
// Message: "<METHOD> <redacted URL>: " when Request is set (query values
// other than scope, service, mount, from, digest, n and last, and a password
// in the URL, hidden), then one
// diagnostic's String, "multiple errors returned: " and all of them joined by
// "; ", or "unexpected status code <code> <reason>" (with ": <body>" when the
// body was not empty, or a hint for HEAD requests).
//
// What the registry said (the body, or the diagnostics) is shown with its
// control characters escaped (text::EscapeControl) and at most
// kMaxShownErrorBytes of it; when it is cut there, or the body itself was
// cut at kMaxErrorBodyBytes (body_truncated), the message ends with
// " [error body truncated after <n> bytes]" (n: the bytes shown, or read).
class RegistryError final : public platform::ErrorImpl, public platform::TemporaryError {
 public:
  RegistryError(std::vector<Diagnostic> errors, int status_code, std::shared_ptr<const platform::http::Request> request,
        std::string raw_body, bool body_truncated = false)
      : errors_(std::move(errors)),
        status_code_(status_code),
        request_(std::move(request)),
        raw_body_(std::move(raw_body)),
        body_truncated_(body_truncated) {}

  std::string Message() const override;
  // With no diagnostics: the status is 408, 500, 502, 503 or 504. With
  // diagnostics: every code is BLOB_UPLOAD_INVALID, TOOMANYREQUESTS, UNKNOWN
  // or UNAVAILABLE.
  bool Temporary() const override;

  const std::vector<Diagnostic>& errors() const { return errors_; }
  int status_code() const { return status_code_; }
  // The request that got the response; may be null.
  const std::shared_ptr<const platform::http::Request>& request() const { return request_; }
  const std::string& raw_body() const { return raw_body_; }
  // Whether the body went on beyond raw_body (kMaxErrorBodyBytes), which was
  // all that was read.
  bool body_truncated() const { return body_truncated_; }

 private:
  const std::vector<Diagnostic> errors_;
  const int status_code_;
  const std::shared_ptr<const platform::http::Request> request_;
  const std::string raw_body_;
  const bool body_truncated_;
};

// How much of an error body CheckError reads: a hostile or broken server
// must not make the client hold an endless body in memory.
inline constexpr size_t kMaxErrorBodyBytes = 1 << 20;
// How much of what a registry said an Error's message shows.
inline constexpr size_t kMaxShownErrorBytes = 4096;

// The diagnostics of a registry error body ({"errors":[{"code","message",
// "detail"}]}); a body that is not such JSON gives none.
std::vector<Diagnostic> ParseDiagnostics(std::string_view body);

// Succeeds when resp's status is one of `accepted` (its body untouched).
// Otherwise reads the body, up to kMaxErrorBodyBytes (a read error is
// returned as it is), and fails with a transport::RegistryError for it; the body is
// not closed, and what lies beyond the limit is left unread.
platform::Status CheckError(platform::http::Response& resp, std::initializer_list<int> accepted = {});
platform::Status CheckError(platform::http::Response& resp, const std::vector<int>& accepted);

// The default printed form of a JSON value: texts as they are, numbers in
// their shortest form, arrays as "[a b]", objects as "map[k:v ...]" by key
// (of members named twice, the last). Recurses as deep as the value nests,
// which the JSON reader bounds.
std::string FormatValue(const platform::json::Value& v);

}  // namespace quarrystack::remote::transport
