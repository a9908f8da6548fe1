#include <algorithm>
#include <cctype>

#include "platform/http/http.h"
#include "platform/text/text.h"

namespace platform::http {
namespace {

constexpr int kMaxRedirects = 10;
std::string EffectivePort(const Url& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  return u.scheme == "https" ? "443" : "80";
}

// Credentials set by the caller follow a redirect only to the same host or
// one of its subdomains (the authenticating transports decide per hop).
bool KeepsCredentials(const Url& initial, const Url& dest) {
  if (EffectivePort(initial) != EffectivePort(dest)) return false;
  std::string ih = text::ToLower(initial.Hostname());
  std::string dh = text::ToLower(dest.Hostname());
  return dh == ih || (dh.size() > ih.size() && dh.ends_with("." + ih));
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Whether a 301, 302 or 303 may be followed as a GET: only for a GET or
// HEAD. A write redirected so would silently become a read of the target.
bool MayBecomeGet(std::string_view method) { return method == "GET" || method == "HEAD"; }

Error AsUrlError(Error err, std::string_view method, const Url& url) {
  if (dynamic_cast<const UrlError*>(err.impl()) != nullptr) return err;
  return UrlError::New(method, url, std::move(err));
}

}  // namespace

Result<std::unique_ptr<Response>> Client::Do(Request req) const {
  const std::string first_method = req.method;
  const Url first_url = req.url;
  int redirects = 0;
  for (;;) {
    Request next = req.Clone();
    const bool had_body = req.body != nullptr && req.content_length != 0;
    auto sent = transport_->RoundTrip(std::move(req));
    if (!sent) return Unexpected(AsUrlError(sent.error(), first_method, next.url));
    std::unique_ptr<Response> resp = std::move(*sent);
    const int code = resp->status_code;
    if (!IsRedirect(code)) return resp;
    std::string location = resp->header.Get("Location");
    if (location.empty()) return resp;

    auto target = ResolveReference(next.url, location);
    if (!target) {
      Error cause = WithCause(fmt::format("failed to parse Location header \"{}\": {}",
                                          text::EscapeControl(location), target.error().Message()),
                              target.error());
      return Unexpected(UrlError::New(first_method, next.url, std::move(cause)));
    }
    if (++redirects >= kMaxRedirects) {
      return Unexpected(UrlError::New(first_method, *target,
                                      Errorf("stopped after {} redirects", kMaxRedirects)));
    }
    if (code != 307 && code != 308 && !MayBecomeGet(next.method)) {
      return Unexpected(UrlError::New(
          first_method, next.url,
          Errorf("refusing to follow a {} {} redirect of a {} request: only 307 and 308 keep its method and body",
                 code, StatusText(code), next.method)));
    }
    next.url = std::move(*target);
    if (code == 307 || code == 308) {
      if (had_body) {
        if (!next.get_body) {
              return Unexpected(UrlError::New(
              first_method, next.url,
              Errorf("cannot follow {} redirect: the request body cannot be sent again", code)));
        }
        auto body = next.get_body();
        if (!body) {
              return Unexpected(UrlError::New(first_method, next.url, Wrap(body.error(), "reopening the request body")));
        }
        next.body = std::move(*body);
      } else {
        next.content_length = 0;
      }
    } else {
      next.content_length = 0;
      next.get_body = nullptr;
      next.header.Del("Content-Type");
      next.header.Del("Content-Length");
    }
    if (!KeepsCredentials(first_url, next.url)) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.header.Del(h);
    }
    // A redirect's body is never needed: it is closed unread here (see
    // Response), so a body that never ends cannot hold the client.
    resp.reset();
    req = std::move(next);
  }
}

}  // namespace platform::http
