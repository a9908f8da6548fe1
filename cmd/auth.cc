// The run handler of podwright auth.
#include "cmd/auth.h"

#include "cmd/handlers.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "quarrystack/clientconfig/config.h"
#include "quarrystack/clientconfig/store.h"
#include "quarrystack/name/name.h"

namespace cmd {

namespace clientconfig = quarrystack::clientconfig;
namespace io = platform::io;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

// Loads the client configuration from $DOCKER_CONFIG (an empty or unset value leaves the choice to
// Load) and asks it for the store that serves this registry. Each failing step returns its error
// through PW_TRY, so a failed Store returns before Save and leaves the file on disk as it was.
Status StoreCredentials(std::string_view registry, std::string_view username, std::string_view password) {
  clientconfig::Environment& env = clientconfig::DefaultEnvironment();
  clientconfig::ClientConfig cfg = PW_TRY(clientconfig::Load(env.Getenv("DOCKER_CONFIG"), env));
  // The store is chosen with the host as given, before the address below is swapped for the legacy
  // key. A helper configured for the host is therefore still used.
  auto store = clientconfig::StoreFor(cfg, registry);
  std::string address(registry);
  if (registry == quarrystack::name::kDefaultRegistry) address = clientconfig::kLegacyIndexServer;
  PW_TRY(store->Store({.username = std::string(username), .password = std::string(password), .server_address = address}));
  PW_TRY(clientconfig::Save(cfg, env));
  platform::log::Printf("auth added to credential store at {}", cfg.filename);
  return platform::Ok();
}

}  // namespace

Status Authenticate(std::string_view registry, std::string_view username, std::string_view password) {
  // Only the case where both are empty is refused. An empty user with a password, or a user with
  // an empty password, goes on to be stored.
  if (username.empty() && password.empty()) return Unexpected(Error::New("username and password required"));
  return StoreCredentials(registry, username, password);
}

// Reads in pieces of 10 bytes through a 4096-byte buffer until EOF or a read of zero bytes. The
// bytes are kept exactly as read, CR included, and any error other than EOF is returned as it is.
Result<std::string> ReadPassword(io::Reader& r) {
  io::BufferedReader buffered(r, 4096);
  std::string password;
  char piece[10];
  for (;;) {
    auto n = buffered.Read(std::span<char>(piece, sizeof piece));
    if (!n) {
      if (platform::Is(n.error(), io::ErrEOF)) break;
      return Unexpected(n.error());
    }
    if (*n == 0) break;
    password.append(piece, *n);
  }
  return password;
}

Status RunAuthWithInput(const Command& c, io::Reader& stdin_reader) {
  const std::string username = c.GetString("username");
  const std::string registry = c.GetString("registry");
  std::string password = c.GetString("password");
  const bool password_stdin = c.GetBool("password-stdin").value_or(false);

  // The two sources exclude each other. Changed is true even when an empty value was given, so "-p
  // ''" together with --password-stdin is refused as well.
  if (password_stdin) {
    if (c.Changed("password")) {
      return Unexpected(Error::New("--password flag must not be supplied along with --password-stdin"));
    }
    std::string read = PW_TRY(ReadPassword(stdin_reader));
    // An empty read keeps the flag's value. Since the flag was not set here, that value is its
    // default.
    if (!read.empty()) password = std::move(read);
  } else if (!c.Changed("password")) {
    return Unexpected(Error::New("flag --password must be supplied if not reading from stdin"));
  }
  // Line feeds only: a password piped with a CR LF line end keeps its CR.
  while (!password.empty() && password.back() == '\n') password.pop_back();
  return Authenticate(registry, username, password);
}

// Passes the process's standard input to RunAuthWithInput, which holds all the logic. This keeps
// that function testable with any reader.
Status RunAuth(const Command& c) {
  auto in = platform::fs::StandardInput();
  return RunAuthWithInput(c, *in);
}

}  // namespace cmd
