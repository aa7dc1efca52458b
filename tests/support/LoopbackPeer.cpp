/*
 * Implements the loopback endpoints on POSIX sockets. A listener binds port 0 and reads back the
 * port the kernel chose, Accept wraps each accepted descriptor in an owning TLoopbackPeer, and
 * ConnectLoopback makes the client side. Every wait for readiness goes through PollUntil with a
 * steady-clock deadline. A peer is move-only, because declaring its move members deletes the
 * copies; a move hands over the descriptor and leaves -1 behind, which Close and Reset treat as
 * nothing to do.
 */
#include "LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace pelmar::test {

namespace {

using Steady = std::chrono::steady_clock;

// Port 0 lets bind pick a free port; address and port are stored in network byte order.
sockaddr_in Loopback(std::uint16_t Port) {
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port);
  return A;
}

// Clamps at 0 once the deadline has passed, so poll returns at once; a negative timeout would make
// poll wait forever.
int MillisecondsLeft(Steady::time_point Deadline) {
  auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Steady::now());
  return Left.count() > 0 ? static_cast<int>(Left.count()) : 0;
}

// poll until Deadline; a signal (a fuzzer's timer, for one) does not end the wait early.
int PollUntil(pollfd& P, Steady::time_point Deadline) {
  // Each retry recomputes the time left from Deadline, so an interruption never lengthens the
  // wait; the result is above 0 when ready, 0 on time-out and below 0 on another error.
  for (;;) {
    const int R = poll(&P, 1, MillisecondsLeft(Deadline));
    if (R >= 0 || errno != EINTR)
      return R;
  }
}

}  // namespace

TLoopbackPeer::~TLoopbackPeer() {
  Close();
}

TLoopbackPeer::TLoopbackPeer(TLoopbackPeer&& Other) noexcept : FFd(Other.FFd) {
  Other.FFd = -1;
}

// The self-move check keeps the descriptor from being closed and then taken over as -1.
TLoopbackPeer& TLoopbackPeer::operator=(TLoopbackPeer&& Other) noexcept {
  if (this != &Other) {
    Close();
    FFd = Other.FFd;
    Other.FFd = -1;
  }
  return *this;
}

// MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error, which is reported as a test
// failure, instead of raising SIGPIPE. After EAGAIN, EINTR or a zero result, it waits up to 100 ms
// for room and tries again.
void TLoopbackPeer::Send(std::string_view Bytes) {
  while (!Bytes.empty()) {
    ssize_t N = send(FFd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
    if (N > 0) {
      Bytes.remove_prefix(static_cast<size_t>(N));
      continue;
    }
    if (N < 0 && errno != EAGAIN && errno != EINTR) {
      ADD_FAILURE() << "peer send: " << std::strerror(errno);
      return;
    }
    pollfd P{FFd, POLLOUT, 0};
    poll(&P, 1, 100);
  }
}

// recv asks only for what is still missing, so bytes beyond Count stay in the socket: with Count
// 10 and 4 bytes read, the next call asks for at most 6. End of stream, a hard error or the
// deadline ends the loop, and the shorter string is returned.
std::string TLoopbackPeer::Receive(std::size_t Count, int TimeoutMs) {
  std::string Out;
  auto Deadline = Steady::now() + std::chrono::milliseconds(TimeoutMs);
  while (Out.size() < Count) {
    pollfd P{FFd, POLLIN, 0};
    if (PollUntil(P, Deadline) <= 0)
      break;
    char Buffer[4096];
    ssize_t N = recv(FFd, Buffer, std::min(sizeof Buffer, Count - Out.size()), MSG_DONTWAIT);
    if (N == 0 || (N < 0 && errno != EAGAIN && errno != EINTR))
      break;
    if (N > 0)
      Out.append(Buffer, static_cast<size_t>(N));
  }
  return Out;
}

// Received data is drained and discarded; recv returning 0 (FIN) or an error such as a reset
// counts as closed, and a time-out answers false.
bool TLoopbackPeer::WaitClosed(int TimeoutMs) {
  auto Deadline = Steady::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    pollfd P{FFd, POLLIN, 0};
    if (PollUntil(P, Deadline) <= 0)
      return false;
    char Buffer[4096];
    ssize_t N = recv(FFd, Buffer, sizeof Buffer, MSG_DONTWAIT);
    if (N == 0 || (N < 0 && errno != EAGAIN && errno != EINTR))
      return true;
  }
}

void TLoopbackPeer::Close() {
  if (FFd < 0)
    return;
  close(FFd);
  FFd = -1;
}

// Linger on with a time of 0 makes close drop any unsent data and send RST instead of FIN.
void TLoopbackPeer::Reset() {
  if (FFd < 0)
    return;
  linger L{1, 0};
  setsockopt(FFd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
  Close();
}

// On any failure it reports one and leaves FPort at 0, which Port() and Address() then show.
TLoopbackListener::TLoopbackListener(int Backlog) {
  FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A = Loopback(0);
  socklen_t Length = sizeof A;
  if (FFd < 0 || bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
      listen(FFd, Backlog) != 0 ||
      getsockname(FFd, reinterpret_cast<sockaddr*>(&A), &Length) != 0) {
    ADD_FAILURE() << "listener: " << std::strerror(errno);
    return;
  }
  FPort = ntohs(A.sin_port);
}

TLoopbackListener::~TLoopbackListener() {
  Close();
}

std::string TLoopbackListener::Address() const {
  return "127.0.0.1:" + std::to_string(FPort);
}

// A time-out and a failing accept4 both give a peer holding -1, so Valid() is false in either
// case.
TLoopbackPeer TLoopbackListener::Accept(int TimeoutMs) {
  pollfd P{FFd, POLLIN, 0};
  if (PollUntil(P, Steady::now() + std::chrono::milliseconds(TimeoutMs)) <= 0)
    return TLoopbackPeer();
  return TLoopbackPeer(accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC));
}

void TLoopbackListener::Close() {
  if (FFd < 0)
    return;
  close(FFd);
  FFd = -1;
}

// Bound without listen, the port stays taken, and connects to it are refused.
TRefusingPort::TRefusingPort() {
  FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A = Loopback(0);
  socklen_t Length = sizeof A;
  if (FFd < 0 || bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
      getsockname(FFd, reinterpret_cast<sockaddr*>(&A), &Length) != 0)
    ADD_FAILURE() << "refusing port: " << std::strerror(errno);
  FPort = ntohs(A.sin_port);
}

TRefusingPort::~TRefusingPort() {
  if (FFd >= 0)
    close(FFd);
}

// SO_RCVBUF is set before connect, so the buffer is in place for the handshake. Local stays zero
// apart from family and address, so its port is 0 and only the source address is fixed. Failures
// are reported, but the peer is returned all the same.
TLoopbackPeer ConnectLoopback(std::uint16_t Port, const char* From, int ReceiveBuffer) {
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ReceiveBuffer > 0)
    setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof(ReceiveBuffer));
  if (From != nullptr) {
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    inet_pton(AF_INET, From, &Local.sin_addr);
    if (bind(Fd, reinterpret_cast<sockaddr*>(&Local), sizeof Local) != 0)
      ADD_FAILURE() << "bind " << From << ": " << std::strerror(errno);
  }
  sockaddr_in A = Loopback(Port);
  if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  return TLoopbackPeer(Fd);
}

// Counting only makes sense on Linux's /proc; the directory iteration holds one descriptor of its
// own, so two counts compare the same way.
int OpenDescriptorCount() {
  int N = 0;
  for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)Entry;
    ++N;
  }
  return N;
}

}  // namespace pelmar::test
