// bench_relay UPSTREAM_HOST:PORT RATE [RESET_AT...]: a TCP relay on a free
// loopback port in front of a server (a registry), standing in for a slow
// uplink. What clients send goes on at most RATE bytes per second in all
// (a count with an optional unit: "40MiB", "500KiB", "1000000"); answers
// come back at full speed. Each RESET_AT (bytes, with the same units) resets
// the client's connection once the bytes sent through the relay, counted
// over all connections, reach it; the bytes before the mark reach the
// server. Prints "port <n>" on standard output once it listens, then
// "sent <bytes>" on every change of a second, and runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t ParseSize(const std::string& s) {
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0) return -1;
  const int64_t n = std::stoll(s.substr(0, digits));
  const std::string unit = s.substr(digits);
  if (unit.empty() || unit == "B") return n;
  if (unit == "KiB") return n << 10;
  if (unit == "MiB") return n << 20;
  if (unit == "GiB") return n << 30;
  if (unit == "kB") return n * 1000;
  if (unit == "MB") return n * 1000 * 1000;
  return -1;
}

// The uplink shared by every connection: a token bucket of RATE bytes per
// second (at most a tenth of a second's worth banked), and the reset marks.
class Link {
 public:
  Link(int64_t rate, std::vector<int64_t> resets) : rate_(rate), resets_(std::move(resets)) {
    std::sort(resets_.begin(), resets_.end());
  }

  // Waits until n bytes may go; gives how many may go before a reset mark
  // (n when none is in the way), and whether the mark is reached then.
  int64_t Take(int64_t n, bool& reset) {
    std::unique_lock lock(mu_);
    reset = false;
    if (next_reset_ < resets_.size() && sent_ + n >= resets_[next_reset_]) {
      n = resets_[next_reset_] - sent_;
      reset = true;
      ++next_reset_;
    }
    if (rate_ > 0) {
      const auto now = Clock::now();
      budget_ = std::min<double>(budget_ + rate_ * std::chrono::duration<double>(now - last_).count(), rate_ / 10.0);
      last_ = now;
      budget_ -= static_cast<double>(n);
      if (budget_ < 0) {
        const auto wait = std::chrono::duration<double>(-budget_ / static_cast<double>(rate_));
        lock.unlock();
        std::this_thread::sleep_for(wait);
        lock.lock();
      }
    }
    sent_ += n;
    return n;
  }

  int64_t sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  const int64_t rate_;
  std::vector<int64_t> resets_;
  std::mutex mu_;
  size_t next_reset_ = 0;
  int64_t sent_ = 0;
  double budget_ = 0;
  Clock::time_point last_ = Clock::now();
};

int Dial(const std::string& host_port) {
  const size_t colon = host_port.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
  if (inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void Serve(int client, const std::string& upstream, Link& link) {
  const int server = Dial(upstream);
  if (server < 0) {
    close(client);
    return;
  }
  // Answers flow back at full speed on a thread of their own.
  std::thread back([client, server] {
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(server, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(client, buf, static_cast<size_t>(n))) break;
    }
    shutdown(client, SHUT_WR);
  });
  char buf[16384];
  bool reset = false;
  for (;;) {
    const ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    const int64_t go = link.Take(n, reset);
    if (go > 0 && !SendAll(server, buf, static_cast<size_t>(go))) break;
    if (reset) break;
  }
  if (reset) {
    linger l{.l_onoff = 1, .l_linger = 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    shutdown(server, SHUT_RDWR);
  } else {
    shutdown(server, SHUT_WR);
  }
  back.join();
  close(server);
  close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_relay UPSTREAM_HOST:PORT RATE [RESET_AT...]\n");
    return 2;
  }
  const std::string upstream = argv[1];
  const int64_t rate = ParseSize(argv[2]);
  std::vector<int64_t> resets;
  for (int i = 3; i < argc; ++i) resets.push_back(ParseSize(argv[i]));
  if (rate < 0 || std::any_of(resets.begin(), resets.end(), [](int64_t r) { return r < 0; })) {
    std::fprintf(stderr, "bench_relay: sizes are counts with an optional unit (40MiB, 500KiB, 1000000)\n");
    return 2;
  }
  Link link(rate, resets);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("bench_relay: listen");
    return 1;
  }
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::thread report([&link] {
    int64_t last = -1;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const int64_t now = link.sent();
      if (now != last) {
        std::printf("sent %lld\n", static_cast<long long>(now));
        std::fflush(stdout);
        last = now;
      }
    }
  });
  report.detach();  // runs until the process is killed
  for (;;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(Serve, client, upstream, std::ref(link)).detach();  // ends with its connection
  }
}
