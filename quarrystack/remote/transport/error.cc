/*
 * Builds the registry client's error values. It reads a failed answer's body up to a cap, pulls
 * the JSON "errors" diagnostics from it, and wraps both with the status and request in a
 * RegistryError. CheckError is the entry point; ParseDiagnostics and Member extract the
 * diagnostics, while FormatValue and FormatNumber render their detail values. Message and
 * Temporary read the stored diagnostics and status when the error is shown or checked.
 */
#include "quarrystack/remote/transport/error.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <map>

#include <fmt/format.h>

#include "platform/json/bind.h"
#include "platform/text/text.h"
#include "quarrystack/remote/transport/redact.h"

namespace quarrystack::remote::transport {

namespace http = platform::http;

namespace {

// Without diagnostics, these statuses make an error temporary; with diagnostics, every code must
// be among kTemporaryCodes.
constexpr int kTemporaryStatuses[] = {408, 500, 502, 503, 504};
constexpr std::string_view kTemporaryCodes[] = {kBlobUploadInvalidErrorCode, kTooManyRequestsErrorCode,
                                                kUnknownErrorCode, kUnavailableErrorCode};

// A number as the registry client has always printed detail values: the
// shortest digits that read back as the same double, in plain notation when
// the decimal exponent is in [-4, 6), else as d.ddde±XX. Written by hand
// because neither printf's %g nor fmt's "{}" use that cut-over.
std::string FormatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to v, such as
  // "1.2345e+03" for 1234.5.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  std::string sign;
  if (mant.starts_with('-')) {
    sign = "-";
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // For example, 1e6 gives digits "1" and exponent 6, printed as "1e+06"; the exponent always has
  // at least two digits.
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // For 0.00012 the exponent is -4, so three zeros follow "0." before the digits "12", giving
  // "0.00012".
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  size_t int_len = static_cast<size_t>(exp) + 1;
  // For 100, the digits "1" and exponent 2 need three integer places and are padded to "100".
  if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0');
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

// The object's member of that name; of members named twice, the last.
const platform::json::Value* Member(const platform::json::Value& object, std::string_view name) {
  // Scans every member instead of stopping at the first match, so that a repeated name resolves to
  // its last occurrence.
  const platform::json::Value* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == name) found = &it.value();
  }
  return found;
}

}  // namespace

std::string FormatValue(const platform::json::Value& v) {
  using Kind = platform::json::Value::value_t;
  switch (v.type()) {
    case Kind::null:
      return "null";
    case Kind::string:
      return v.get<std::string>();
    case Kind::boolean:
      return v.get<bool>() ? "true" : "false";
    case Kind::number_integer:
    case Kind::number_unsigned:
    case Kind::number_float:
      // The client decodes every JSON number as a double.
      return FormatNumber(v.get<double>());
    case Kind::array: {
      // Elements are separated by single spaces, so [1,"a"] prints as "[1 a]".
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += FormatValue(v[i]);
      }
      return out + "]";
    }
    case Kind::object: {
      // Printed in ascending key order; a later member of the same name
      // replaces an earlier one.
      std::map<std::string_view, const platform::json::Value*> members;
      for (auto it = v.begin(); it != v.end(); ++it) members[it.key()] = &it.value();
      // An object such as {"b":1,"a":true} prints as "map[a:true b:1]".
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : members) {
        if (!first) out += ' ';
        first = false;
        out += std::string(k) + ":" + FormatValue(*item);
      }
      return out + "]";
    }
    default:
      return v.dump();
  }
}

std::string Diagnostic::String() const {
  std::string out = fmt::format("{}: {}", code, message);
  // A detail that is present is appended after a semicolon, as in "code: message; map[k:v]".
  if (detail) out += "; " + FormatValue(*detail);
  return platform::text::EscapeControl(out);
}

std::string RegistryError::Message() const {
  std::string prefix;
  if (request_) {
    // A password in the URL's user information is hidden as in the HTTP
    // client's own errors; the URL may be one the registry named.
    prefix = fmt::format("{} {}: ", request_->method,
                         platform::text::EscapeControl(http::UrlError::Shown(RedactUrl(request_->url))));
  }
  std::string told;  // what the registry said
  switch (errors_.size()) {
    case 0: {
      std::string_view reason = http::StatusText(status_code_);
      // With neither diagnostics nor a body, only the status code and its standard text are shown.
      if (raw_body_.empty()) {
        // A HEAD answer carries no body, so the message points the reader to GET for the details.
        if (request_ && request_->method == "HEAD") {
          return prefix + fmt::format(
                              "unexpected status code {} {} (HEAD responses have no body, use GET for details)",
                              status_code_, reason);
        }
        return prefix + fmt::format("unexpected status code {} {}", status_code_, reason);
      }
      prefix += fmt::format("unexpected status code {} {}: ", status_code_, reason);
      told = raw_body_;
      break;
    }
    case 1:
      told = errors_[0].String();
      break;
    default: {
      prefix += "multiple errors returned: ";
      for (size_t i = 0; i < errors_.size(); ++i) {
        if (i > 0) told += "; ";
        told += errors_[i].String();
        // Stops joining once past the shown limit, since EscapeControlCut below cuts the text
        // there anyway.
        if (told.size() > kMaxShownErrorBytes) break;
      }
    }
  }
  platform::text::Shortened shown = platform::text::EscapeControlCut(told, kMaxShownErrorBytes);
  std::string message = prefix + shown.text;
  // When the shown text was cut, the note gives the length of the shown text; otherwise it reports
  // a body that CheckError cut at its read limit.
  if (shown.cut) {
    message += fmt::format(" [error body truncated after {} bytes]", shown.text.size());
  } else if (body_truncated_) {
    message += fmt::format(" [error body truncated after {} bytes]", raw_body_.size());
  }
  return message;
}

bool RegistryError::Temporary() const {
  if (errors_.empty()) return std::ranges::find(kTemporaryStatuses, status_code_) != std::end(kTemporaryStatuses);
  for (const auto& d : errors_) {
    // One diagnostic whose code is not temporary makes the whole error permanent.
    if (std::ranges::find(kTemporaryCodes, std::string_view(d.code)) == std::end(kTemporaryCodes)) return false;
  }
  return true;
}

std::vector<Diagnostic> ParseDiagnostics(std::string_view body) {
  std::vector<Diagnostic> out;
  // A body that is not such JSON (or nests beyond the reader's limit) gives
  // no diagnostics.
  auto parsed = platform::json::ParseValue(body);
  if (!parsed || !parsed->is_object()) return out;
  const platform::json::Value* errors = Member(*parsed, "errors");
  // A missing or non-array "errors" member also gives none.
  if (errors == nullptr || !errors->is_array()) return out;
  for (const auto& item : *errors) {
    // Non-object entries are skipped; an object without a string code or message keeps those
    // fields empty.
    if (!item.is_object()) continue;
    Diagnostic d;
    if (auto* c = Member(item, "code"); c != nullptr && c->is_string()) d.code = c->get<std::string>();
    if (auto* m = Member(item, "message"); m != nullptr && m->is_string()) d.message = m->get<std::string>();
    // A JSON null detail counts as absent, so String prints no detail for it.
    if (auto* det = Member(item, "detail"); det != nullptr && !det->is_null()) d.detail = *det;
    out.push_back(std::move(d));
  }
  return out;
}

platform::Status CheckError(http::Response& resp, const std::vector<int>& accepted) {
  // An accepted status returns success without touching the body.
  if (std::ranges::find(accepted, resp.status_code) != accepted.end()) return platform::Ok();
  // Reading one byte past kMaxErrorBodyBytes tells a body of exactly the limit from a longer one;
  // the longer one is then cut back and flagged as truncated.
  platform::io::LimitedReader limited(*resp.body, kMaxErrorBodyBytes + 1);
  std::string body = PW_TRY(platform::io::ReadAll(limited));
  const bool truncated = body.size() > kMaxErrorBodyBytes;
  if (truncated) body.resize(kMaxErrorBodyBytes);
  auto diags = ParseDiagnostics(body);
  return platform::Unexpected(platform::Error::Make<transport::RegistryError>(std::move(diags), resp.status_code,
                                                                      resp.request, std::move(body), truncated));
}

platform::Status CheckError(http::Response& resp, std::initializer_list<int> accepted) {
  return CheckError(resp, std::vector<int>(accepted));
}

}  // namespace quarrystack::remote::transport
