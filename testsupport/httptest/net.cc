/*
 * Wraps each socket call once for POSIX and once for Winsock, covering differences in length
 * types, SIGPIPE handling and handle inheritance. The only state is the once-flag in StartSockets,
 * which runs WSAStartup once per process.
 */
#include "testsupport/httptest/net.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace testsupport::httptest {

void StartSockets() {
#ifdef _WIN32
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
      std::fprintf(stderr, "httptest: WSAStartup failed\n");
      std::abort();
    }
  });
#endif
}

// On POSIX, accept4 with SOCK_CLOEXEC sets close-on-exec as part of the accept; on Windows,
// inheritance is turned off after accept returns.
Socket Accept(Socket listener) {
  StartSockets();
#ifdef _WIN32
  Socket s = accept(listener, nullptr, nullptr);
  if (s != kNoSocket) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
#else
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

long Recv(Socket s, char* buf, size_t n) {
#ifdef _WIN32
  return recv(s, buf, static_cast<int>(n), 0);
#else
  return recv(s, buf, n, 0);
#endif
}

long Send(Socket s, std::string_view data) {
#ifdef _WIN32
  return send(s, data.data(), static_cast<int>(data.size()), 0);
#else
  return send(s, data.data(), data.size(), MSG_NOSIGNAL);
#endif
}

// Loops because send may take only part of the data; a return of 0 or less ends it with false, and
// the bytes already sent stay sent.
bool SendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    long n = Send(s, data);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void CloseSocket(Socket s) {
#ifdef _WIN32
  closesocket(s);
#else
  close(s);
#endif
}

// SO_LINGER on with a zero timeout makes the close drop unsent data and send RST instead of FIN.
void ResetSocket(Socket s) {
  linger hard{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  CloseSocket(s);
}

int Poll(pollfd* fds, size_t n, int timeout_ms) {
#ifdef _WIN32
  return WSAPoll(fds, static_cast<ULONG>(n), timeout_ms);
#else
  return poll(fds, n, timeout_ms);
#endif
}

}  // namespace testsupport::httptest
