// The few socket calls that raw test servers make, in one form for POSIX
// sockets and Winsock: a socket type, accept, recv, send, close, poll and
// an abortive close. For tests only.
#pragma once

#ifdef _WIN32
// <winsock2.h> must come before <windows.h>.
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <string_view>

namespace testsupport::httptest {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// Starts the socket library once per process (WSAStartup on Windows);
// aborts when it cannot. Every function here calls it.
void StartSockets();

// Accepts one connection (not inherited by child processes), or kNoSocket.
Socket Accept(Socket listener);
// recv and send of up to n bytes: the count, 0 at the end, or < 0 on error.
// Sending never raises SIGPIPE.
long Recv(Socket s, char* buf, size_t n);
long Send(Socket s, std::string_view data);
// Sends all of data; false when the connection fails first.
bool SendAll(Socket s, std::string_view data);
void CloseSocket(Socket s);
// Closes with a reset (SO_LINGER 0) instead of an orderly end.
void ResetSocket(Socket s);
// poll(2) over sockets: WSAPoll on Windows.
int Poll(pollfd* fds, size_t n, int timeout_ms);

}  // namespace testsupport::httptest
