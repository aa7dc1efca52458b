// ctest-label: os
#include "SocketUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>

#include "FakeClock.h"
#include "LoopbackPeer.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using test::TFakeClock;
using test::TLoopbackListener;
using test::TRefusingPort;

// A connected pair of stream sockets, closed with the object.
struct TSocketPair {
  // An EXPECT is used because a constructor cannot return early; on failure both descriptors stay
  // -1.
  TSocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Fd)); }
  ~TSocketPair() {
    close(Fd[0]);
    close(Fd[1]);
  }
  // Copying is deleted so each descriptor is closed by exactly one object.
  TSocketPair(const TSocketPair&) = delete;
  TSocketPair& operator=(const TSocketPair&) = delete;
  int Fd[2] = {-1, -1};
};

// AtTimeout expires once elapsed reaches the timeout, AfterTimeout only once it exceeds it;
// Slice(50) gives the smaller of 50 and the ticks left, e.g. At, 100 after 99 leaves 1, and After,
// 100 after 100 still leaves 1.
TEST(SocketDeadlineTest, RoundingAndTheWrapOfTheTickCounter) {
  constexpr auto At = TTimeoutRounding::AtTimeout;
  constexpr auto After = TTimeoutRounding::AfterTimeout;
  struct {
    TTimeoutRounding Rounding;
    std::uint32_t Timeout, Elapsed;
    bool WantExpired;
    int WantSlice;
  } Cases[] = {
      {At, 100, 0, false, 50},
      {At, 100, 99, false, 1},
      {At, 100, 100, true, 0},
      {After, 100, 100, false, 1},
      {After, 100, 101, true, 0},
      {At, 0, 0, true, 0},
      {After, 0, 0, false, 1},
      {At, 0xFFFFFFFF, 0xFFFFFFFE, false, 1},
      {After, 0xFFFFFFFF, 0xFFFFFFFF, false, 1},
  };
  // Every deadline starts just before the tick counter wraps.
  const std::uint32_t Start = 0xFFFFFF00;
  TFakeClock Clock(Start);
  for (const auto& C : Cases) {
    Clock.SetTicks(Start);
    TSocketDeadline Deadline(Start, C.Timeout, C.Rounding);
    // Start is 0xFFFFFF00, so any Elapsed above 0xFF wraps the tick count past zero, and the
    // deadline must still measure the difference correctly.
    Clock.SetTicks(Start + C.Elapsed);
    const std::string Case = std::to_string(C.Timeout) + (C.Rounding == At ? " at " : " after ") +
                             std::to_string(C.Elapsed);
    EXPECT_EQ(C.WantExpired, Deadline.Expired()) << Case;
    EXPECT_EQ(C.WantSlice, Deadline.Slice(50)) << Case;
  }

  // A default deadline never expires, even 0x7FFFFFFF ticks on, and always offers the full slice
  // of 50.
  TSocketDeadline Never;
  Clock.Advance(0x7FFFFFFF);
  EXPECT_FALSE(Never.Expired());
  EXPECT_EQ(50, Never.Slice(50));

  TSocketDeadline Restarted(Clock.Ticks(), 100, At);
  Clock.Advance(100);
  ASSERT_TRUE(Restarted.Expired());
  // Restart measures again from the current ticks, so all 100 ticks are left.
  Restarted.Restart();
  EXPECT_FALSE(Restarted.Expired());
  EXPECT_EQ(50, Restarted.Slice(50));
}

TEST(WaitForSocketTest, ExpiresWhenTheProcessClockSaysSo) {
  TFakeClock Clock;
  TSocketPair Pair;  // nothing is ever sent: only the deadline can end the wait
  // With AfterTimeout and 1000 ticks, only an advance of 1001 can end the wait.
  TSocketDeadline Deadline(Clock.Ticks(), 1000, TTimeoutRounding::AfterTimeout);
  auto Wait = std::async(std::launch::async,
                         [&] { return WaitForSocket(Pair.Fd[0], POLLIN, Deadline, 50); });
  EXPECT_EQ(std::future_status::timeout, Wait.wait_for(100ms)) << "ended without the clock moving";
  Clock.Advance(1001);
  ASSERT_EQ(std::future_status::ready, Wait.wait_for(10s));
  EXPECT_EQ(TSocketWait::Expired, Wait.get());
}

TEST(WaitForSocketTest, InterruptAndExpiryComeBeforeWhatTheSocketReports) {
  TFakeClock Clock;
  TSocketPair Pair;
  // The byte is never read, so Fd[0] stays readable for every case.
  ASSERT_EQ(1, write(Pair.Fd[1], "x", 1));  // readable throughout
  struct {
    const char* Name;
    bool Interrupted;
    std::uint32_t Elapsed;
    TSocketWait Want;
  } Cases[] = {
      {"readable", false, 0, TSocketWait::Ready},
      {"interrupted", true, 0, TSocketWait::Interrupted},
      {"interrupted after the deadline", true, 2000, TSocketWait::Interrupted},
      {"after the deadline", false, 2000, TSocketWait::Expired},
  };
  // The cases show the order: the interrupt flag beats both expiry and readiness, and expiry beats
  // a readable socket.
  for (const auto& C : Cases) {
    TSocketDeadline Deadline(Clock.Ticks(), 1000, TTimeoutRounding::AtTimeout);
    Clock.Advance(C.Elapsed);
    std::atomic<bool> Interrupted{C.Interrupted};
    EXPECT_EQ(C.Want, WaitForSocket(Pair.Fd[0], POLLIN, Deadline, 50, &Interrupted)) << C.Name;
  }
}

TEST(ConnectResultTest, TellsAnAcceptedFromARefusedConnect) {
  TLoopbackListener Listening;
  TRefusingPort Refusing;
  struct {
    const char* Name;
    std::uint16_t Port;
    int Want;
  } Cases[] = {
      {"listening", Listening.Port(), 0},
      {"refusing", Refusing.Port(), ECONNREFUSED},
  };
  for (const auto& C : Cases) {
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(Fd, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(C.Port);
    // On loopback the connect may finish at once; otherwise it must be EINPROGRESS, and the socket
    // is waited on for writability.
    if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
      EXPECT_EQ(EINPROGRESS, errno) << C.Name;
      TSocketDeadline Deadline(GetTickCount(), 5000, TTimeoutRounding::AtTimeout);
      EXPECT_EQ(TSocketWait::Ready, WaitForSocket(Fd, POLLOUT, Deadline, 50)) << C.Name;
    }
    EXPECT_EQ(C.Want, ConnectResult(Fd)) << C.Name;
    // The test expects the pending error to be gone once read, so a second call gives 0.
    EXPECT_EQ(0, ConnectResult(Fd)) << C.Name << ": read once, the error is gone";
    close(Fd);
  }
}

TEST(AddressListTest, FailuresInTheWinSockNumberingAndAListThatIsReused) {
  struct {
    const char* Host;
    const char* Service;
    int Family;
    int WantWinSock;
  } Cases[] = {
      {"127.0.0.1", "1025", AF_INET, 0},  {"bad host", "1025", AF_UNSPEC, 11001},
      {"a..b", "1025", AF_UNSPEC, 11001}, {"127.0.0.1", "1025", AF_UNSPEC, 0},
      {"::1", "1025", AF_INET, 11004},    {"127.0.0.1", "no-such-service", AF_UNSPEC, 10022},
  };
  // One list for every case: each Resolve must replace what the previous one left.
  TAddressList List;
  // Expected codes: 11001 for names that do not resolve, 11004 for an IPv6 literal when only
  // AF_INET is asked for, 10022 for an unknown service.
  for (const auto& C : Cases) {
    const std::string Case = std::string(C.Host) + " " + C.Service;
    int Rc = List.Resolve(C.Host, C.Service, C.Family, SOCK_STREAM);
    // Resolve returns 0 exactly when no WinSock error is recorded.
    EXPECT_EQ(C.WantWinSock == 0, Rc == 0) << Case;
    EXPECT_EQ(C.WantWinSock, List.WinSockError()) << Case;
    if (C.WantWinSock != 0) {
      // A failure must leave no addresses even right after a successful case, since the list is
      // reused.
      EXPECT_EQ(nullptr, List.First()) << Case;
      continue;
    }
    ASSERT_NE(nullptr, List.First()) << Case;
    auto* In = reinterpret_cast<const sockaddr_in*>(List.First()->ai_addr);
    EXPECT_EQ(AF_INET, In->sin_family) << Case;
    EXPECT_EQ(1025, ntohs(In->sin_port)) << Case;
  }
}

}  // namespace
}  // namespace pelmar
