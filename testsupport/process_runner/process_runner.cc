/*
 * Runs one program to completion. Three close-on-exec pipes are made, and the environment and
 * argument arrays are built before fork. The child moves the pipes onto its standard streams and
 * execs. The parent writes any input, reads both output pipes until end of file, then reaps the
 * child.
 */
#include "testsupport/process_runner/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testsupport {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "process_runner: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    Die("pipe");
  }
  // Everything the child needs is prepared before fork.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  // Each override drops inherited entries with the same name and is then appended: an inherited
  // PATH=/bin with env {"PATH=/x"} leaves only PATH=/x.
  for (const auto& e : options.env) {
    std::string name = e.substr(0, e.find('='));
    std::erase_if(env_store, [&](const std::string& x) { return x.compare(0, name.size() + 1, name + "=") == 0; });
    env_store.push_back(e);
  }
  std::vector<char*> envp, args;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = argv;
  for (auto& a : argv_store) args.push_back(a.data());
  args.push_back(nullptr);
  const bool has_input = !options.input.empty();

  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    int in_fd = has_input ? in_pipe[0] : open("/dev/null", O_RDONLY);
    // dup2 clears close-on-exec on the copies at 0, 1 and 2, so only those descriptors survive
    // execve. A failure here or in exec shows up as exit code 127.
    if (in_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0) _exit(127);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent drops its write ends; otherwise read would never reach end of file and the loop
  // below would never end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (has_input) {
    // With SIGPIPE ignored process-wide, writing to a child that has exited fails with EPIPE and
    // ends the loop, instead of killing the test program.
    signal(SIGPIPE, SIG_IGN);
    const char* p = options.input.data();
    size_t left = options.input.size();
    while (left > 0) {
      ssize_t n = write(in_pipe[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  close(in_pipe[1]);

  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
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

}  // namespace testsupport
