// The POSIX forms of the test helpers: mkdtemp, setenv, fork and exec with
// three pipes, and a socket bound to port 0.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "testsupport/common/common.h"

// The process's current environment, which ExecArguments copies before options.env is laid over
// it.
extern char** environ;

namespace testsupport {

platform::Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. For example, prefix "pw-test-" gives the template
  // "/tmp/pw-test-XXXXXX".
  std::string tmpl = fmt::format("{}/{}XXXXXX", base && *base ? base : "/tmp", prefix);
  // mkdtemp replaces the six X's in tmpl's own buffer and creates the folder, so tmpl itself is
  // the returned path.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return platform::Unexpected(platform::Errorf("mkdtemp {}: {}", tmpl, std::strerror(errno)));
  }
  return tmpl;
}

platform::Status TrySymlink(const std::string& target, const std::string& link) {
  // The target is stored as given; a relative one is resolved against the link's folder when the
  // link is used.
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return platform::Unexpected(platform::Errorf("symlink {} {}: {}", target, link, std::strerror(errno)));
  }
  return platform::Ok();
}

std::string BuildPath(std::string_view path) { return std::string(path); }

ScopedEnv::~ScopedEnv() {
  // Reverse order lets repeated saves of one name unwind correctly. For example, X was "a", then
  // Set(X,"b") saves "a" and Set(X,"c") saves "b"; the loop restores "b" first and "a" last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

ScopedEnv& ScopedEnv::Set(const std::string& name, const std::string& value) {
  Save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::Unset(const std::string& name) {
  Save(name);
  ::unsetenv(name.c_str());
  return *this;
}

void ScopedEnv::Save(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // An absent variable is recorded as nullopt, so the destructor unsets it rather than setting it
  // to an empty value.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

namespace {

std::string Cwd() {
  std::string buf(4096, '\0');
  // Paths longer than the fixed 4096-byte buffer make getcwd fail, which throws here.
  if (::getcwd(buf.data(), buf.size()) == nullptr) throw std::runtime_error(std::string("getcwd: ") + std::strerror(errno));
  // Trims the trailing NUL padding of the buffer down to the path's real length.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

}  // namespace

// old_ is taken before chdir, so a throwing Cwd leaves the working directory unchanged.
ScopedChdir::ScopedChdir(const std::string& dir) : old_(Cwd()) {
  if (::chdir(dir.c_str()) != 0) throw std::runtime_error(fmt::format("chdir {}: {}", dir, std::strerror(errno)));
}

ScopedChdir::~ScopedChdir() {
  // A destructor cannot throw, so a failure is only printed.
  if (::chdir(old_.c_str()) != 0) std::perror("chdir back");
}

namespace {

[[noreturn]] void Die(const char* what) {
  // errno must still hold the failing call's error, so Die is called right after that call.
  std::fprintf(stderr, "testsupport::Run: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

namespace {

// argv and our environment with options.env laid over it, as the
// null-terminated arrays execve takes.
struct ExecArguments {
  ExecArguments(const std::vector<std::string>& argv, const RunOptions& options) : argv_store(argv) {
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    for (const auto& e : options.env) {
      // The prefix includes '=', so "PATH=/x" replaces only an inherited "PATH=..." entry and
      // never "PATHEXT=...". A later entry of options.env overrides an earlier one.
      const std::string prefix = e.substr(0, e.find('=')) + "=";
      std::erase_if(env_store, [&](const std::string& x) { return x.starts_with(prefix); });
      env_store.push_back(e);
    }
    // envp and args point into this object's strings, so the object must stay alive and unmoved
    // until execve.
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv_store) args.push_back(a.data());
    args.push_back(nullptr);
  }
  std::vector<std::string> env_store, argv_store;
  std::vector<char*> envp, args;
};

// A pseudo-terminal as a pair like pipe2's: ends[0] the controlling side
// (read what the program writes), ends[1] the terminal the program gets.
// Both close-on-exec. Output processing is off, so bytes arrive unchanged.
void OpenTerminal(int ends[2]) {
  // O_NOCTTY keeps the pseudo-terminal from becoming our own controlling terminal. grantpt and
  // unlockpt must succeed before the terminal side can be opened.
  int control = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (control < 0 || grantpt(control) != 0 || unlockpt(control) != 0) Die("posix_openpt");
  char name[128];
  if (ptsname_r(control, name, sizeof name) != 0) Die("ptsname_r");
  int terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) Die("open pseudo-terminal");
  termios mode{};
  if (tcgetattr(terminal, &mode) != 0) Die("tcgetattr");
  // Clearing OPOST stops the terminal from turning "\n" into "\r\n".
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  if (tcsetattr(terminal, TCSANOW, &mode) != 0) Die("tcsetattr");
  ends[0] = control;
  ends[1] = terminal;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec keeps these pipes out of programs that other threads start. dup2 onto
  // descriptors 0, 1 and 2 gives the child copies without that flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    Die("pipe");
  }
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  ExecArguments exec(argv, options);
  // Empty input also counts as none; the child then reads /dev/null.
  const bool has_input = !options.close_stdin && !options.input.empty();
  if (options.err_terminal) {
    close(err_pipe[0]);
    close(err_pipe[1]);
    // The err pipe is replaced by a pseudo-terminal pair, keeping the same layout: index 0 is read
    // by us and index 1 goes to the child.
    OpenTerminal(err_pipe);
  }

  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (options.close_stdin) {
      close(0);
    } else {
      int in_fd = has_input ? in_pipe[0] : open("/dev/null", O_RDONLY);
      if (in_fd < 0 || dup2(in_fd, 0) < 0) _exit(127);
    }
    // Every failure in the child exits with 127, the same status as an exec that fails.
    if (dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0) _exit(127);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // execve takes argv[0] as a path, with no PATH search.
    execve(exec.args[0], exec.args.data(), exec.envp.data());
    _exit(127);
  }
  // Our copies of the child's ends must be closed: otherwise the output reads would never see end
  // of file, because we would still hold a writer.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (has_input) {
    // A program that exits without reading all its input then makes write fail with EPIPE instead
    // of killing the test program. The setting stays in force after Run returns.
    signal(SIGPIPE, SIG_IGN);
    const char* p = options.input.data();
    size_t left = options.input.size();
    while (left > 0) {
      ssize_t n = write(in_pipe[1], p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // Closing the write end gives the program end of file on its standard input.
  close(in_pipe[1]);

  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  // Both streams are read as data arrives, so the program never blocks on one full pipe while we
  // wait on the other. The loop ends only when both have reached end of file or an error.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  // The wait comes after all output is collected and is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Die("waitpid");
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Output goes to files in a private folder, so a program that writes a lot never blocks on a pipe
// nobody reads. Wait reads those files once the program has ended.
std::unique_ptr<Child> Start(const std::vector<std::string>& argv, const RunOptions& options) {
  std::unique_ptr<Child> child(new Child());
  auto dir = MakeTempDir("pw-child-");
  if (!dir) Die("mkdtemp");
  // dir_ is set before fork so that the destructor removes the folder in every case.
  child->dir_ = *dir;
  const std::string out_path = child->dir_ + "/out", err_path = child->dir_ + "/err";
  ExecArguments exec(argv, options);

  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    int in_fd = open("/dev/null", O_RDONLY);
    // The 0600 files are readable only by their owner.
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
      _exit(127);
    }
    // The default disposition of every signal a test sends, whatever ours is.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(exec.args[0], exec.args.data(), exec.envp.data());
    _exit(127);
  }
  child->pid_ = pid;
  return child;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    // SIGKILL cannot be caught, so waitpid below returns once the program is gone; reaping it
    // leaves no zombie behind.
    kill(pid_, SIGKILL);
    int status = 0;
    // Only EINTR is retried; any other waitpid error ends the loop.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The output files are removed only after the program has ended, so nothing writes to them any
  // more.
  if (!dir_.empty()) RemoveAll(dir_).IgnoreError();
}

void Child::Signal(int sig) const {
  // After reaping, the pid may belong to another process, so no signal is sent then.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::optional<RunResult> Child::Wait(std::chrono::milliseconds timeout) {
  // waitpid has no timeout, so this polls with WNOHANG every 10 ms. A timeout of 0 checks exactly
  // once.
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // A return of 0 means the program still runs.
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) break;
    if (got < 0 && errno != EINTR) Die("waitpid");
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Recorded so that Signal and the destructor leave the reaped pid alone.
  reaped_ = true;
  RunResult result;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  // The files are complete once the program has ended.
  result.out = ReadFile(dir_ + "/out");
  result.err = ReadFile(dir_ + "/err");
  return result;
}

RunResult RunShell(const std::string& command, const RunOptions& options) {
  return Run({"/bin/sh", "-c", command}, options);
}

platform::Result<int> FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Unexpected(platform::Errorf("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved because close may overwrite it.
    int e = errno;
    close(fd);
    return platform::Unexpected(platform::Errorf("bind: {}", std::strerror(e)));
  }
  close(fd);
  // The port is in network byte order and ntohs converts it.
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
