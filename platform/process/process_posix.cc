// The host runner for POSIX systems: posix_spawn with two pipes, fed and
// drained by one poll loop so that neither side can block the other.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process/process.h"

extern char** environ;

namespace platform::process {
namespace {

Error SysError(std::string_view op, int err) {
  return Errorf("{}: {}", op, std::strerror(err));
}

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose ends are above the standard descriptors, so
// that dup2 onto 0 or 1 in the child always makes a fresh descriptor even
// when we were started with a standard stream closed.
Status MakePipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Unexpected(SysError("pipe", errno));
  Fd a(p[0]), b(p[1]);
  for (Fd* f : {&a, &b}) {
    if (f->get() > 2) continue;
    int moved = ::fcntl(f->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Unexpected(SysError("fcntl", errno));
    *f = Fd(moved);
  }
  read_end = std::move(a);
  write_end = std::move(b);
  return Ok();
}

// Blocks SIGPIPE on this thread while stdin is written, so that a program
// that exits without reading gives EPIPE instead of ending us, and discards
// a SIGPIPE that our writes raised.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

class HostRunner final : public Runner {
 public:
  Result<std::string> Output(const Command& cmd) override {
    const char* path_env = std::getenv("PATH");
    std::string path = PW_TRY(LookPath(cmd.program, path_env ? path_env : ""));
    return Run(path, cmd);
  }

 private:
  static Result<std::string> Run(const std::string& path, const Command& cmd) {
    Fd in_r, in_w, out_r, out_w;
    PW_TRY(MakePipe(in_r, in_w));
    PW_TRY(MakePipe(out_r, out_w));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_store;
    argv_store.reserve(cmd.args.size() + 1);
    argv_store.push_back(cmd.program);
    for (const auto& a : cmd.args) argv_store.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Unexpected(Errorf("fork/exec {}: {}", path, std::strerror(rc)));
    in_r.Close();
    out_w.Close();

    std::string output;
    Status exchanged = Exchange(in_w, out_r, cmd.input, output);

    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
      if (errno != EINTR) return Unexpected(SysError("wait", errno));
    }
    if (WIFSIGNALED(wstatus)) {
      return Unexpected(Error::Make<ExitError>(-1, WTERMSIG(wstatus), std::move(output)));
    }
    int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (code != 0) return Unexpected(Error::Make<ExitError>(code, 0, std::move(output)));
    PW_TRY(exchanged);
    return output;
  }

  // Writes input to the child while reading its output, until the output
  // ends. Closes both descriptors.
  static Status Exchange(Fd& in_w, Fd& out_r, std::string_view input, std::string& output) {
    SigpipeGuard guard;
    if (::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK) != 0) {
      return Unexpected(SysError("fcntl", errno));
    }
    size_t written = 0;
    if (input.empty()) in_w.Close();
    char buf[16384];
    Error err;
    while (out_r.get() >= 0) {
      pollfd fds[2];
      nfds_t n = 0;
      fds[n++] = {out_r.get(), POLLIN, 0};
      if (in_w.get() >= 0) fds[n++] = {in_w.get(), POLLOUT, 0};
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        err = SysError("poll", errno);
        break;
      }
      if (n == 2 && fds[1].revents != 0) {
        ssize_t w = ::write(in_w.get(), input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
          if (written == input.size()) in_w.Close();
        } else if (w < 0 && errno == EPIPE) {
          // The program stopped reading; what it wrote still counts.
          guard.Raised();
          in_w.Close();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          err = SysError("write", errno);
          in_w.Close();
        } else if (fds[1].revents & (POLLERR | POLLHUP)) {
          in_w.Close();
        }
      }
      if (fds[0].revents != 0) {
        ssize_t r = ::read(out_r.get(), buf, sizeof buf);
        if (r > 0) {
          output.append(buf, static_cast<size_t>(r));
        } else if (r == 0) {
          out_r.Close();
        } else if (errno != EINTR && errno != EAGAIN) {
          err = SysError("read", errno);
          out_r.Close();
        }
      }
    }
    in_w.Close();
    if (err) return Unexpected(err);
    return Ok();
  }
};

}  // namespace

Runner& DefaultRunner() {
  static HostRunner* runner = new HostRunner();  // never destroyed: used until exit
  return *runner;
}

Result<std::string> LookPath(std::string_view name, std::string_view search_path) {
  auto not_found = [&] { return Unexpected(WithCause(fmt::format("exec: \"{}\": {}", name, ErrNotFound.Message()), ErrNotFound)); };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string_view::npos) {
    return Unexpected(Errorf("exec: \"{}\": program names must not hold a directory part", name));
  }
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries name the current directory or paths below
    // it; those are never searched.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    return candidate;
  }
  return not_found();
}

}  // namespace platform::process
