/*
 * Starts nghttpd as a child process on a loopback port and waits until it accepts connections,
 * trying up to five ports before giving up with null. The returned H2Server owns the child by its
 * pid, and its destructor sends SIGTERM and reaps it. Each attempt either returns a ready server
 * or lets that attempt's server object go, which stops any child it started.
 */
#include "testsupport/httptest/h2server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testsupport/common/common.h"

extern char** environ;

namespace testsupport::httptest {
namespace {

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Looks only in these two install paths, not on PATH; the first executable one wins.
const char* FindNghttpd() {
  for (const char* p : {"/usr/sbin/nghttpd", "/usr/bin/nghttpd"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<H2Server> H2Server::Start(const std::string& docroot, const std::string& cert_file,
                                          const std::string& key_file) {
  const char* bin = FindNghttpd();
  if (bin == nullptr) return nullptr;
  // nghttpd cannot report a port it picked, so take a free one and retry if
  // another process grabs it first.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto free_port = FreeLoopbackPort();
    if (!free_port) return nullptr;
    const int port = *free_port;
    std::string port_text = std::to_string(port);
    std::string htdocs = "--htdocs=" + docroot;
    // The positional arguments follow the options in this order: port, private key, then
    // certificate.
    std::vector<const char*> argv = {bin,          "--address=127.0.0.1", htdocs.c_str(), "--echo-upload",
                                     port_text.c_str(), key_file.c_str(),  cert_file.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin and stdout go to /dev/null; stderr is left as inherited.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin, &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return nullptr;
    // s owns the child from here: if it is not ready after the polling below, s leaves scope at
    // the end of this attempt and its destructor kills and reaps the child before another port is
    // tried.
    std::unique_ptr<H2Server> s(new H2Server());
    s->pid_ = pid;
    s->port_ = port;
    // Up to 200 polls 10 ms apart, about two seconds per attempt.
    for (int i = 0; i < 200; ++i) {
      if (Accepts(port)) return s;
      int status = 0;
      // A child that has already exited is reaped here; setting pid_ to -1 keeps the destructor
      // from signalling that pid again.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        s->pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return nullptr;
}

H2Server::~H2Server() {
  // Nothing to stop when no child was started or it was already reaped.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Blocks until the child exits, so no zombie is left behind.
  waitpid(pid_, &status, 0);
}

std::string H2Server::Url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

}  // namespace testsupport::httptest
