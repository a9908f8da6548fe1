/*
 * Builds the option functions, each of which sets one field of an Options record and may refuse
 * its argument. ApplyOptions runs a list of them in order over the defaults and rejects a record
 * that holds both `auth` and `keychain`. FinishOptions then completes that record for a target
 * repository: it resolves credentials and wraps the base transport in a retrying layer and a
 * user-agent layer. MakeOptions chains these two steps. ParseByteSize reads the chunk-size
 * variable, and the retry predicate and status list configure the retrying transport.
 */
#include "quarrystack/remote/options.h"

#include <limits>

#include "platform/io.h"
#include "platform/text/text.h"
#include "quarrystack/logs/logs.h"
#include "quarrystack/remote/transport/auth.h"
#include "quarrystack/remote/transport/retry.h"
#include "quarrystack/remote/transport/useragent.h"

namespace quarrystack::remote {

namespace http = platform::http;
using platform::Result;
using platform::Status;

Option WithPlatform(image::Platform p) {
  // Each option captures its argument by value, so the Option stays usable after the caller's
  // argument is gone and can be applied to any number of records.
  return [p = std::move(p)](Options& o) {
    o.platform = p;
    return platform::Ok();
  };
}

Option WithTransport(http::TransportPtr t) {
  return [t = std::move(t)](Options& o) {
    o.transport = t;
    return platform::Ok();
  };
}

Option WithAuthFromKeychain(authn::KeychainPtr keychain) {
  return [keychain = std::move(keychain)](Options& o) {
    o.keychain = keychain;
    return platform::Ok();
  };
}

Option WithAuth(authn::AuthenticatorPtr auth) {
  return [auth = std::move(auth)](Options& o) {
    o.auth = auth;
    return platform::Ok();
  };
}

Option WithContext(platform::ContextPtr ctx) {
  return [ctx = std::move(ctx)](Options& o) {
    o.context = ctx;
    return platform::Ok();
  };
}

Option WithUserAgent(std::string text) {
  return [text = std::move(text)](Options& o) {
    o.user_agent = text;
    return platform::Ok();
  };
}

Option WithJobs(int64_t n) {
  return [n](Options& o) -> Status {
    // The check runs when the option is applied, not when it is made. WithJobs(0) builds without
    // complaint and then fails inside ApplyOptions.
    if (n < 1) return platform::Unexpected(platform::Errorf("jobs must be at least 1, got {}", n));
    o.jobs = n;
    return platform::Ok();
  };
}

Option WithProgress(std::shared_ptr<UpdateSink> updates) {
  return [updates = std::move(updates)](Options& o) {
    o.updates = updates;
    return platform::Ok();
  };
}

Option WithNondistributable(bool allow) {
  return [allow](Options& o) {
    o.allow_nondistributable_artifacts = allow;
    return platform::Ok();
  };
}

Option WithRetryBackoff(transport::Backoff backoff) {
  return [backoff](Options& o) {
    o.retry_backoff = backoff;
    return platform::Ok();
  };
}

Option WithChunkSize(int64_t n) {
  return [n](Options& o) -> Status {
    if (n < 1) return platform::Unexpected(platform::Errorf("chunk size must be at least 1, got {}", n));
    o.chunk_size = n;
    return platform::Ok();
  };
}

std::optional<int64_t> ParseByteSize(std::string_view s) {
  // The text is split into a leading count and the unit text after it. The unit must then match a
  // table entry exactly, case included, so "8mib" and "4 KiB" are refused.
  const std::optional<platform::text::LeadingCount> parsed = platform::text::ParseLeadingCount(s, 15);
  if (!parsed) return std::nullopt;
  const auto [n, unit] = *parsed;
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"", 1},         {"B", 1},         {"kB", 1000},           {"MB", 1000 * 1000}, {"GB", 1000 * 1000 * 1000},
      {"KiB", 1 << 10}, {"MiB", 1 << 20}, {"GiB", int64_t{1} << 30},
  };
  for (const auto& [name, factor] : kUnits) {
    if (unit == name) {
      // Zero is refused. The overflow test divides before multiplying. For GiB, max / 2^30 is
      // 8589934591, so "8589934591GiB" is accepted, while "8589934592GiB" is refused rather than
      // wrapping around.
      if (n == 0 || n > std::numeric_limits<int64_t>::max() / factor) return std::nullopt;
      return n * factor;
    }
  }
  // A unit that is not in the table gives nullopt.
  return std::nullopt;
}

Option WithGetenv(platform::GetenvFunc getenv) {
  return [getenv = std::move(getenv)](Options& o) {
    o.getenv = getenv;
    return platform::Ok();
  };
}

Option WithBlobReport(BlobReport report) {
  return [report = std::move(report)](Options& o) {
    o.blob_report = report;
    return platform::Ok();
  };
}

const std::vector<int>& DefaultRetryStatusCodes() {
  // The vector is built once, on the first call, and every caller shares the same one by
  // reference.
  static const std::vector<int> codes = {408, 500, 502, 503, 504};
  return codes;
}

bool DefaultRetryPredicate(const platform::Error& err) {
  // An empty error (no failure) is never retried, and nothing is logged for it.
  if (!err) return false;
  const bool retry = transport::IsTemporary(err) || platform::Is(err, platform::io::ErrUnexpectedEOF) ||
                     platform::Is(err, platform::io::ErrEOF) || platform::Is(err, http::ErrBrokenPipe) ||
                     platform::Is(err, http::ErrConnectionReset);
  // The warning is written only when the answer is true.
  if (retry) logs::Warn().Printf("retrying {}", err.Message());
  return retry;
}

Result<Options> ApplyOptions(const std::vector<Option>& options) {
  Options o;
  for (const Option& option : options) {
    // Null options are skipped. The first option that refuses ends the loop, so later options
    // never run.
    if (option) PW_TRY(option(o));
  }
  // The conflict is checked only after every option has run, so the error is the same whichever of
  // the two options came first.
  if (o.auth != nullptr && o.keychain != nullptr) {
    return platform::Unexpected(
        platform::Error::New("provide an option for either authn.Authenticator or authn.Keychain, not both"));
  }
  return o;
}

Status FinishOptions(Options& o, const name::Repository& target) {
  // A keychain overrides any fixed auth, and its error is returned unchanged. When neither is set,
  // the request goes anonymous.
  if (o.keychain != nullptr) {
    o.auth = PW_TRY(o.keychain->Resolve(authn::ResourceOf<name::Repository>(target)));
  } else if (o.auth == nullptr) {
    o.auth = authn::Anonymous();
  }
  // A transport::Wrapper is kept exactly as given. Neither retries nor the user agent are added to
  // it, even when user_agent is set.
  if (!transport::IsWrapper(o.transport)) {
    o.transport = transport::NewRetry(
        std::move(o.transport),
        transport::RetryOptions{.predicate = DefaultRetryPredicate, .codes = DefaultRetryStatusCodes()});
    // The user-agent layer sits outside the retry layer, so the header is set once and each
    // retried request keeps it.
    if (!o.user_agent.empty()) o.transport = transport::NewUserAgent(std::move(o.transport), o.user_agent);
  }
  return platform::Ok();
}

Result<Options> MakeOptions(const name::Repository& target, const std::vector<Option>& options) {
  Options o = PW_TRY(ApplyOptions(options));
  PW_TRY(FinishOptions(o, target));
  return o;
}

}  // namespace quarrystack::remote
