// The credential helper protocol: a program "docker-credential-<suffix>",
// found on the executable search path, run once per action with the action
// as its only argument, fed on standard input and answering on standard
// output. Standard error goes to ours.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json/fwd.h"
#include "platform/process/process.h"

namespace quarrystack::clientconfig {

inline constexpr std::string_view kHelperProgramPrefix = "docker-credential-";

// The texts a helper prints when it fails for a known reason.
inline constexpr platform::SentinelError ErrCredentialsNotFound{"credentials not found in native keychain"};
inline constexpr platform::SentinelError ErrCredentialsMissingServerURL{"no credentials server URL"};
inline constexpr platform::SentinelError ErrCredentialsMissingUsername{"no credentials username"};

// The user name a helper keeps for an identity token.
inline constexpr std::string_view kTokenUsername = "<token>";

// What a helper stores and gives back.
struct HelperMessage {
  std::string server_url;
  std::string username;
  std::string secret;
  friend bool operator==(const HelperMessage&, const HelperMessage&) = default;
};
const platform::json::Fields<HelperMessage>& JsonFields(const HelperMessage*);

// Runs one helper program. Safe for concurrent use when the runner is.
class HelperProgram {
 public:
  // REQUIRES: runner outlives the program.
  HelperProgram(std::string_view suffix, platform::process::Runner& runner);

  const std::string& name() const { return name_; }

  // "store": the message as one line of JSON. Errors:
  // "error storing credentials - err: <cause>, out: `<output>`", with the
  // secret replaced by "[REDACTED]" should the helper's output repeat it.
  platform::Status Store(const HelperMessage& msg) const;
  // "get": the server address as plain text. A helper that has nothing for
  // it gives an error that Is ErrCredentialsNotFound. Other failures:
  // "error getting credentials - err: <cause>, out: `<output>`"; output that
  // is not a message gives the decoder's error.
  platform::Result<HelperMessage> Get(std::string_view server_url) const;
  // "erase": the server address as plain text.
  platform::Status Erase(std::string_view server_url) const;
  // "list": server address to user name.
  platform::Result<std::map<std::string, std::string>> List() const;

 private:
  // Runs action; on failure builds the error from the trimmed output, from
  // which `secret` (when not empty) is kept out.
  platform::Result<std::string> Run(std::string_view action, std::string input, std::string_view verb,
                                    std::string_view secret = {}) const;

  std::string name_;
  platform::process::Runner& runner_;
};

}  // namespace quarrystack::clientconfig
