/*
 * Implements name resolution, the outcome of a non-blocking connect, and deadlines on the process
 * clock. WaitForSocket checks the interrupt flag, asks the deadline for the next poll length, and
 * loops until poll reports an event, the slice comes back 0, or poll fails other than by EINTR.
 */
#include "SocketUtils.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "Clock.h"
#include "SocketError.h"

namespace pelmar {

TAddressList::~TAddressList() {
  if (FList != nullptr)
    freeaddrinfo(FList);
}

int TAddressList::Resolve(const std::string& Host, const std::string& Service, int Family,
                          int SockType, int Protocol) {
  // A second Resolve frees the previous list first, so the object owns at most one.
  if (FList != nullptr)
    freeaddrinfo(FList);
  FList = nullptr;
  addrinfo Hints{};
  Hints.ai_family = Family;
  Hints.ai_socktype = SockType;
  Hints.ai_protocol = Protocol;
  int Rc = getaddrinfo(Host.c_str(), Service.empty() ? nullptr : Service.c_str(), &Hints, &FList);
  // EAI_SYSTEM names its cause in errno, which the next call may change.
  FWinSockError = Rc == 0 ? 0 : AddrInfoErrorToWinSock(Rc, errno);
  return Rc;
}

int ConnectResult(int Fd) {
  int Error = 0;
  socklen_t Length = sizeof Error;
  if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0)
    return errno;
  return Error;
}

TSocketDeadline::TSocketDeadline(std::uint32_t Start, std::uint32_t Timeout,
                                 TTimeoutRounding Rounding)
    : FLimited(true),
      FStart(Start),
      // 64 bits: a time-out of 2^32 - 1 ms that ends only after it has passed must not wrap to 0.
      FLimit(std::uint64_t{Timeout} + (Rounding == TTimeoutRounding::AfterTimeout ? 1 : 0)) {}

void TSocketDeadline::Restart() {
  FStart = GetTickCount();
}

bool TSocketDeadline::Expired() const {
  // The 32-bit unsigned difference gives the true elapsed time across a wrap of the tick counter.
  return FLimited && GetTickCount() - FStart >= FLimit;
}

int TSocketDeadline::Slice(int MaxSlice) const {
  if (!FLimited)
    return MaxSlice;
  std::uint32_t Elapsed = GetTickCount() - FStart;
  // E.g. limit 1001, elapsed 980, MaxSlice 50: the poll may wait 21 ms; at elapsed 1001 this
  // returns 0, which WaitForSocket takes as expiry.
  if (Elapsed >= FLimit)
    return 0;
  return static_cast<int>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(MaxSlice), FLimit - Elapsed));
}

TSocketWait WaitForSocket(int Fd, short Events, const TSocketDeadline& Deadline, int MaxSlice,
                          const std::atomic<bool>* Interrupted) {
  for (;;) {
    if (Interrupted != nullptr && Interrupted->load())
      return TSocketWait::Interrupted;
    int Wait = Deadline.Slice(MaxSlice);
    if (Wait <= 0)
      return TSocketWait::Expired;
    pollfd P{Fd, Events, 0};
    int Rc = poll(&P, 1, Wait);
    if (Rc > 0)
      return TSocketWait::Ready;
    if (Rc < 0 && errno != EINTR)
      return TSocketWait::Failed;
  }
}

}  // namespace pelmar
