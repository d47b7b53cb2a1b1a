#pragma once

// The few differences between POSIX sockets and Winsock that the tests' own servers meet.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tovel::testing {

#ifdef _WIN32
using Socket = SOCKET;
using SocketLength = int;
using SendSize = int;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline constexpr int kShutBoth = SD_BOTH;
inline constexpr int kNoSignal = 0;
inline void close_socket(Socket s) { ::closesocket(s); }
// Winsock needs starting once per process; the count it keeps makes repeated calls harmless.
inline void start_sockets() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
}
// Whether the other end has closed the connection, without waiting: readable, and nothing to read.
inline bool peer_closed(Socket s) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  char byte;
  return ::WSAPoll(&p, 1, 0) == 1 && ::recv(s, &byte, 1, 0) == 0;
}
#else
using Socket = int;
using SocketLength = socklen_t;
using SendSize = std::size_t;
inline constexpr Socket kNoSocket = -1;
inline constexpr int kShutBoth = SHUT_RDWR;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline void close_socket(Socket s) { ::close(s); }
inline void start_sockets() {}
inline bool peer_closed(Socket s) {
  pollfd p{s, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 0) == 1 && ::recv(s, &byte, 1, MSG_DONTWAIT) == 0;
}
#endif

}  // namespace tovel::testing
