/*
 * Runs credential helper programs. Each action starts the named program through the Runner, with
 * the action as its only argument and the input on standard input. Store sends the message as one
 * line of JSON, Get and Erase send the server address, and List sends nothing; Get and List decode
 * the JSON answer. All four go through Run, which on failure maps the helper's trimmed output to
 * the known sentinel errors and builds a message with the secret redacted.
 */
#include "quarrystack/clientconfig/helper.h"

#include "platform/json/bind.h"
#include "platform/text/text.h"

namespace quarrystack::clientconfig {

namespace json = platform::json;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Unexpected;

const json::Fields<HelperMessage>& JsonFields(const HelperMessage*) {
  // These keys are the ones helpers read and print, and the table is built once, on first use.
  static const json::Fields<HelperMessage> f{"HelperMessage",
                                             {
                                                 json::Field("ServerURL", &HelperMessage::server_url),
                                                 json::Field("Username", &HelperMessage::username),
                                                 json::Field("Secret", &HelperMessage::secret),
                                             }};
  return f;
}

namespace {

// Stands in for a secret that a failing helper printed back.
constexpr std::string_view kRedacted = "[REDACTED]";

}  // namespace

HelperProgram::HelperProgram(std::string_view suffix, platform::process::Runner& runner)
    : name_(std::string(kHelperProgramPrefix) + std::string(suffix)), runner_(runner) {}

Result<std::string> HelperProgram::Run(std::string_view action, std::string input, std::string_view verb,
                                       std::string_view secret) const {
  auto out = runner_.Output({name_, {std::string(action)}, std::move(input)});
  if (out) return out;

  std::string output;
  // Only an ExitError carries the program's output; any other failure leaves output empty, so no
  // sentinel matches.
  if (const auto* exit = platform::As<platform::process::ExitError>(out.error())) output = exit->Output();
  std::string_view trimmed = platform::text::TrimSpace(output);
  Error cause = out.error();
  // This sentinel is recognised only for "get" and is returned bare, without the wrapping message,
  // so callers can test for it directly.
  if (action == "get" && trimmed == ErrCredentialsNotFound.Message()) return Unexpected(ErrCredentialsNotFound);
  if (trimmed == ErrCredentialsMissingServerURL.Message()) {
    cause = ErrCredentialsMissingServerURL;
  } else if (trimmed == ErrCredentialsMissingUsername.Message()) {
    cause = ErrCredentialsMissingUsername;
  }
  std::string shown(trimmed);
  if (!secret.empty()) {
    // After each replacement the search resumes past the inserted marker, so a secret that occurs
    // inside "[REDACTED]" cannot match again forever.
    for (size_t at = shown.find(secret); at != std::string::npos; at = shown.find(secret, at + kRedacted.size())) {
      shown.replace(at, secret.size(), kRedacted);
    }
  }
  // For example, a failed store whose output is "no credentials username" gives "error storing
  // credentials - err: no credentials username, out: `no credentials username`", and the sentinel
  // stays attached as the cause.
  std::string message = fmt::format("error {} credentials - err: {}, out: `{}`", verb, cause.Message(), shown);
  return Unexpected(platform::WithCause(std::move(message), cause));
}

Status HelperProgram::Store(const HelperMessage& msg) const {
  std::string input = PW_TRY(json::Marshal(msg));
  input.push_back('\n');
  PW_TRY(Run("store", std::move(input), "storing", msg.secret));
  return platform::Ok();
}

Result<HelperMessage> HelperProgram::Get(std::string_view server_url) const {
  std::string out = PW_TRY(Run("get", std::string(server_url), "getting"));
  HelperMessage msg;
  PW_TRY(json::Unmarshal(out, msg));
  return msg;
}

Status HelperProgram::Erase(std::string_view server_url) const {
  PW_TRY(Run("erase", std::string(server_url), "erasing"));
  return platform::Ok();
}

Result<std::map<std::string, std::string>> HelperProgram::List() const {
  std::string out = PW_TRY(Run("list", std::string(), "listing"));
  std::map<std::string, std::string> servers;
  PW_TRY(json::Unmarshal(out, servers));
  return servers;
}

}  // namespace quarrystack::clientconfig
