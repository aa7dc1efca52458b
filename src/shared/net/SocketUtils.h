// What the two socket stacks share beneath their own wording of failures (uCrtSock under the
// receiver's TCP channel, PelMarIndy under the Core connection): name resolution, the outcome of
// a non-blocking connect, and waits on one socket against a time-out on the process clock.
// Nothing here raises: each stack turns the results into its own exceptions and texts, and
// errno and resolver codes into WinSock numbers through SocketError.h.
#pragma once

#include <netdb.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace pelmar {

// The addresses the resolver gives for one host and service, in resolver order; owned and freed
// with the object.
class TAddressList {
 public:
  TAddressList() = default;
  ~TAddressList();
  TAddressList(const TAddressList&) = delete;
  TAddressList& operator=(const TAddressList&) = delete;

  // Resolves Host (a name or a numeric address) and Service (a port number or service name; empty
  // for none) under Family (AF_UNSPEC: every family), SockType and Protocol (0: any). Returns 0
  // or getaddrinfo's error code (EAI_...), the list then being empty. May block on name
  // resolution.
  int Resolve(const std::string& Host, const std::string& Service, int Family, int SockType,
              int Protocol = 0);
  // The failure of the last Resolve as a WinSock number (11001 host not found, ...); 0 after a
  // success.
  int WinSockError() const { return FWinSockError; }
  // The first address, nullptr when there is none; the others follow through ai_next.
  const addrinfo* First() const { return FList; }

 private:
  addrinfo* FList = nullptr;
  int FWinSockError = 0;
};

// The outcome of a non-blocking connect on Fd that a wait saw end: 0 when connected, otherwise
// the errno value of the failure (the socket's pending error, or getsockopt's own). Reading it
// clears the socket's pending error.
int ConnectResult(int Fd);

// Whether a time-out of T ms is over once T ms have passed, or only once more than T have.
enum class TTimeoutRounding { AtTimeout, AfterTimeout };

// A time-out on the process clock (Clock.h), counted from a tick; a wrap of the tick counter is
// no expiry. A default-constructed deadline never expires.
class TSocketDeadline {
 public:
  TSocketDeadline() = default;
  TSocketDeadline(std::uint32_t Start, std::uint32_t Timeout, TTimeoutRounding Rounding);

  // Counts the time-out again from now.
  void Restart();
  bool Expired() const;
  // How long the next poll may wait: MaxSlice, or the time left when that is shorter; 0 once
  // expired (and only then, for a MaxSlice above 0).
  int Slice(int MaxSlice) const;

 private:
  bool FLimited = false;
  std::uint32_t FStart = 0;
  std::uint64_t FLimit = 0;  // ms after FStart at which the time-out is over
};

// How a wait on a socket ended.
enum class TSocketWait { Ready, Expired, Interrupted, Failed };

// Waits until Fd reports one of Events or Deadline expires, in polls of at most MaxSlice (> 0) ms
// of real time so that the process clock, not the wall clock, decides the expiry. Interrupted, when
// given, is looked at before every poll. An expired deadline ends the wait before any poll.
// Failed leaves errno as poll set it; a poll ended by a signal is repeated.
TSocketWait WaitForSocket(int Fd, short Events, const TSocketDeadline& Deadline, int MaxSlice,
                          const std::atomic<bool>* Interrupted = nullptr);

}  // namespace pelmar
