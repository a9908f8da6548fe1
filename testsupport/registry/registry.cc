/*
 * Runs docker-registry as a child process for tests. Start writes a YAML configuration into a
 * fresh temporary folder, forks and execs the binary with its output appended to registry.log, and
 * polls /v2/ until the server answers. The same log carries the access log, so Requests re-reads
 * and parses it on each call. Stop and the destructor end the process, and the destructor also
 * removes the folder.
 */
#include "testsupport/registry/registry.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testsupport/common/common.h"

namespace testsupport::registry {

using platform::Error;
using platform::Result;
using platform::Unexpected;

namespace {

// A curl write callback that claims every byte, so response bodies are dropped without aborting
// the transfer.
size_t Discard(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// The status of GET url, or 0 when nothing answered.
long Probe(const std::string& url) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Proxy variables set by tests must not catch the probe, and verification is off because only
  // whether something answers matters.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  long code = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  return code;
}

// A YAML double-quoted scalar.
std::string YamlQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quote and backslash are escaped: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Parses one access-log line in the combined log format:
//   127.0.0.1 - - [16/Dec/2026:17:42:11 +0000] "GET /v2/ HTTP/1.1" 401 87 "" "curl/7.88.1"
std::optional<LoggedRequest> ParseAccessLine(std::string_view line) {
  // For a line like ... [time] "GET /v2/ HTTP/1.1" 401 87 "" "curl/x", the request line is the
  // text between '] "' and the next '" ', here GET /v2/ HTTP/1.1.
  size_t open = line.find("] \"");
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(open + 3);
  size_t close = rest.find("\" ");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view request_line = rest.substr(0, close);
  rest = rest.substr(close + 2);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  // The method ends at the first space and the URI at the last, giving GET and /v2/; a request
  // line without two separate spaces is rejected.
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  LoggedRequest entry;
  entry.method = std::string(request_line.substr(0, sp1));
  entry.uri = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t status_end = rest.find(' ');
  std::string status(rest.substr(0, status_end));
  // A status field that is not all digits means some other kind of log line, which Requests then
  // skips.
  if (status.empty() || status.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  entry.status = std::stoi(status);
  // The last quoted field is the User-Agent.
  if (!rest.empty() && rest.back() == '"') {
    // Searching back from just before the closing quote finds the opening quote of the last field,
    // giving curl/x.
    size_t start = rest.rfind('"', rest.size() - 2);
    if (start != std::string_view::npos) {
      entry.user_agent = std::string(rest.substr(start + 1, rest.size() - start - 2));
    }
  }
  return entry;
}

}  // namespace

Result<std::unique_ptr<Registry>> Registry::Start(Options opts) {
  std::unique_ptr<Registry> reg(new Registry());
  reg->dir_ = PW_TRY(MakeTempDir("pw-registry-"));
  reg->tls_ = !opts.tls_cert_file.empty() && !opts.tls_key_file.empty();
  const std::string& dir = reg->dir_;

  if (!opts.username.empty() && opts.token_auth) {
    return Unexpected(Error::New("registry options: basic and token authentication exclude each other"));
  }
  std::string auth;
  if (opts.token_auth) {
    const TokenAuth& t = *opts.token_auth;
    auth = fmt::format(
        "auth:\n  token:\n    realm: {}\n    service: {}\n    issuer: {}\n    rootcertbundle: {}\n",
        YamlQuote(t.realm), YamlQuote(t.service), YamlQuote(t.issuer), YamlQuote(t.root_cert_bundle));
  } else if (!opts.username.empty()) {
    // htpasswd prints a bcrypt entry for the user, and the htpasswd auth section below points at
    // the file holding it.
    std::string line = PW_TRY(RunProgram({"/usr/bin/htpasswd", "-Bbn", opts.username, opts.password}));
    PW_TRY(TryWriteFile(dir + "/htpasswd", line));
    auth = fmt::format("auth:\n  htpasswd:\n    realm: test-realm\n    path: {}/htpasswd\n", dir);
  }

  // The port is free when probed but could be taken before the server binds
  // it; a server that exits at once is started again on another port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    reg->port_ = PW_TRY(FreeLoopbackPort());
    reg->host_ = fmt::format("127.0.0.1:{}", reg->port_);
    std::string tls;
    if (reg->tls_) {
      tls = fmt::format("  tls:\n    certificate: {}\n    key: {}\n", opts.tls_cert_file, opts.tls_key_file);
    }
    // The tls block is indented under http, while the auth block is top-level; deletion is enabled
    // and upload purging is off.
    std::string config = fmt::format(
        "version: 0.1\n"
        "log:\n  level: info\n  accesslog:\n    disabled: false\n"
        "storage:\n  filesystem:\n    rootdirectory: {}/data\n  delete:\n    enabled: true\n"
        "  maintenance:\n    uploadpurging:\n      enabled: false\n"
        "http:\n  addr: {}\n  secret: test-secret\n{}"
        "{}",
        dir, reg->host_, tls, auth);
    PW_TRY(TryWriteFile(dir + "/config.yml", config));

    std::string log_path = dir + "/registry.log";
    std::string config_path = dir + "/config.yml";
    std::vector<std::string> argv = {opts.binary, "serve", config_path};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The log is opened in append mode on every attempt, so it holds the output of all attempts.
    // Close-on-exec keeps the descriptor out of the child except as 1 and 2.
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) return Unexpected(platform::Errorf("open {}: {}", log_path, std::strerror(errno)));
    // Taken before fork so the child can tell whether the parent died before the death signal was
    // armed.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      close(log_fd);
      return Unexpected(platform::Errorf("fork: {}", std::strerror(errno)));
    }
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The death signal covers only parents that die after prctl; a changed parent pid means the
      // parent is already gone, so the child quits.
      if (getppid() != parent) _exit(1);
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
      dup2(log_fd, 1);
      dup2(log_fd, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    close(log_fd);
    reg->pid_ = pid;

    std::string probe = reg->url() + "/v2/";
    auto deadline = std::chrono::steady_clock::now() + opts.start_timeout;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // An exited child is reaped here, so pid_ becomes -1 and Stop will not signal a reused pid.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        reg->pid_ = -1;
        break;
      }
      long code = Probe(probe);
      // 401 also counts as ready, since /v2/ answers that when authentication is configured.
      if (code == 200 || code == 401) return reg;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) {
      std::string log = reg->Log();
      reg->Stop();
      return Unexpected(platform::Errorf("docker-registry did not answer on {} within {} ms; log:\n{}", probe,
                                         opts.start_timeout.count(), log));
    }
    // Only a bind conflict is worth another port; any other early exit is reported together with
    // the log.
    if (reg->Log().find("address already in use") == std::string::npos) {
      return Unexpected(platform::Errorf("docker-registry exited at start; log:\n{}", reg->Log()));
    }
  }
  return Unexpected(Error::New("docker-registry: no free port after 5 attempts"));
}

std::string Registry::url() const { return fmt::format("{}://{}", tls_ ? "https" : "http", host_); }

std::string Registry::Log() const {
  std::ifstream f(dir_ + "/registry.log", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<LoggedRequest> Registry::Requests() const {
  std::vector<LoggedRequest> out;
  std::istringstream log(Log());
  for (std::string line; std::getline(log, line);) {
    if (auto entry = ParseAccessLine(line)) out.push_back(std::move(*entry));
  }
  return out;
}

// Asks for a clean exit with SIGTERM and polls every 10 ms for up to five seconds, then sends
// SIGKILL and waits without limit. Setting pid_ to -1 afterwards makes later calls, such as the
// destructor's, do nothing.
void Registry::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

Registry::~Registry() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failing removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace testsupport::registry
