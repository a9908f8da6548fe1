// Authentication challenges: the WWW-Authenticate headers of a registry's 401
// answer, parsed into schemes and parameters, and the choice among several.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace quarrystack::remote::transport {

// The challenges the registry client knows, in their canonical (lower-case)
// form. "anonymous" means the registry answered without asking for any.
inline constexpr std::string_view kAnonymousChallenge = "anonymous";
inline constexpr std::string_view kBasicChallenge = "basic";
inline constexpr std::string_view kBearerChallenge = "bearer";

// One parsed WWW-Authenticate value.
struct AuthChallenge {
  // The scheme in lower case ("bearer").
  std::string scheme;
  // Parameter names in lower case; values as sent, quotes and escapes removed.
  std::map<std::string, std::string> parameters;

  friend bool operator==(const AuthChallenge&, const AuthChallenge&) = default;
};

// Parses one WWW-Authenticate value:
//   challenge = scheme [ws] [param *("," param)]
//   param     = [ws] name "=" (token | quoted-string) [ws]
// Token characters are the US-ASCII octets 33 to 126 other than the
// separators ()<>@,;:\"/[]?={} (space and tab are separators too); white
// space is space, tab, CR and LF. In a quoted string a backslash makes the
// next octet literal. Scheme and names are lower-cased. Parsing stops without
// error at the first thing that does not fit (a missing name or "=", an empty
// value, an unterminated quoted string), keeping what was read; a later
// parameter replaces an earlier one of the same name. The scheme is empty
// when the value does not begin with a token.
AuthChallenge ParseChallenge(std::string_view value);

// The challenges of a response: one per WWW-Authenticate value, in header
// order, skipping values whose scheme is empty. Only a 401 is parsed; any
// other status gives none.
std::vector<AuthChallenge> ParseChallenges(const platform::http::Response& resp);

// The first challenge whose scheme is "basic" or "bearer", else the first.
// REQUIRES: !challenges.empty().
const AuthChallenge& PickFromMultipleChallenges(const std::vector<AuthChallenge>& challenges);

}  // namespace quarrystack::remote::transport
