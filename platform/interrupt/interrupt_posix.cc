// SIGINT through a pipe: the handler only writes one byte (all it may do
// safely), and the Watch's thread, woken by it, cancels the context.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/interrupt/interrupt.h"

namespace platform::interrupt {

namespace {

constexpr char kInterrupt = 'i';
constexpr char kQuit = 'q';

// The write end of the live Watch's pipe; -1 when there is none.
volatile sig_atomic_t g_wake_fd = -1;

void OnInterrupt(int) {
  const int saved = errno;
  // The next interrupt takes the default action and ends the process.
  signal(SIGINT, SIG_DFL);
  const int fd = g_wake_fd;
  if (fd >= 0) {
    const char c = kInterrupt;
    if (write(fd, &c, 1) < 0) {
      // Nothing can be reported from a signal handler.
    }
  }
  errno = saved;
}

Error SystemError(std::string_view what) { return Errorf("interrupt: {}: {}", what, std::strerror(errno)); }

}  // namespace

struct Watch::Host {
  int read_fd = -1;
  int write_fd = -1;
  struct sigaction previous = {};
};

Result<std::unique_ptr<Watch>> Watch::Start(const ContextPtr& parent) {
  std::unique_ptr<Watch> w(new Watch());
  w->host_ = std::make_unique<Host>();
  Host& host = *w->host_;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Unexpected(SystemError("pipe"));
  host.read_fd = fds[0];
  host.write_fd = fds[1];
  std::tie(w->ctx_, w->cancel_) = WithCancel(parent);

  w->thread_ = std::thread([raw = w.get(), fd = host.read_fd] {
    for (;;) {
      char c = 0;
      const ssize_t n = read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kQuit) return;
      raw->interrupted_ = true;
      raw->cancel_(ErrInterrupted);
    }
  });

  g_wake_fd = host.write_fd;
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, &host.previous) != 0) {
    Error err = SystemError("sigaction");
    g_wake_fd = -1;
    return Unexpected(err);  // the destructor ends the thread
  }
  return w;
}

Watch::~Watch() {
  if (host_ == nullptr) return;
  sigaction(SIGINT, &host_->previous, nullptr);
  g_wake_fd = -1;
  if (thread_.joinable()) {
    const char c = kQuit;
    while (write(host_->write_fd, &c, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  close(host_->read_fd);
  close(host_->write_fd);
}

}  // namespace platform::interrupt
