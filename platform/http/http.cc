/*
 * Implements the header field list, the body-closing destructors, Request::Clone, the
 * reason-phrase table and UrlError's text. Header keeps its fields in a vector in insertion order
 * and finds names by linear, case-insensitive scans, so duplicates are kept and Get returns the
 * first. UrlError::New derives the op from the method and hides any password before storing the
 * URL; Message escapes control characters only when it prints.
 */
#include "platform/http/http.h"

#include <algorithm>
#include <cctype>

#include "platform/text/text.h"

namespace platform::http {

using text::EqualFold;

// Returns "" both when the name is missing and when its value is empty; Has tells these apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// Del then Add, so the field moves to the end: [(a,1),(B,2),(b,3)] with Set("b","x") becomes
// [(a,1),(b,x)].
void Header::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

// No check for an existing name: Add keeps duplicates, and the name keeps the case it was given.
void Header::Add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// A body left here was never handed to a transport, or its answer is no
// longer wanted (read to the end, or abandoned after an earlier failure):
// a failure to close it changes nothing for anyone, and a destructor
// cannot report it.
Request::~Request() {
  // A close failure has nowhere to go from a destructor, so it is ignored.
  if (body) body->Close().IgnoreError();
}

Response::~Response() {
  if (body) body->Close().IgnoreError();
}

// The body, a unique_ptr, is not copied, but get_body and ctx are, so a clone can reopen the body
// and shares the context; Do clones each hop before moving the original into the transport.
Request Request::Clone() const {
  Request r;
  r.method = method;
  r.url = url;
  r.header = header;
  r.content_length = content_length;
  r.get_body = get_body;
  r.ctx = ctx;
  return r;
}

// Codes that are not listed, such as 306 or 419, give "".
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// The URL may come from outside (a Location header): its control characters
// are shown escaped.
std::string UrlError::Message() const {
  return fmt::format("{} \"{}\": {}", op_, text::EscapeControl(url_), err_.Message());
}

// A cause that declares nothing about itself counts as not temporary.
bool UrlError::Temporary() const {
  return DeclaredTemporary(err_).value_or(false);
}

// The deadline sentinel is looked for with Is; a NetError counts only when it is the direct cause.
bool UrlError::Timeout() const {
  if (platform::Is(err_, ErrDeadlineExceeded)) return true;
  const auto* n = dynamic_cast<const NetError*>(err_.impl());
  return n != nullptr && n->Timeout();
}

// Only the first character is kept as given: "PATCH" gives "Patch", but "get" stays "get"; ""
// stays "".
std::string UrlError::OpFor(std::string_view method) {
  if (method.empty()) return "";
  return std::string(method.substr(0, 1)) + text::ToLower(method.substr(1));
}

// Splits at the first colon: userinfo "u:p" is shown as "u:***"; a user with no colon is shown
// unchanged.
std::string UrlError::Shown(const Url& url) {
  size_t colon = url.userinfo.find(':');
  if (colon == std::string::npos) return url.String();
  Url copy = url;
  copy.userinfo = url.userinfo.substr(0, colon) + ":***";
  return copy.String();
}

Error UrlError::New(std::string_view method, const Url& url, Error err) {
  return Error::Make<UrlError>(OpFor(method), Shown(url), std::move(err));
}

}  // namespace platform::http
