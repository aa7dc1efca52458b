// ctest-label: os
#include "PelMarIndy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "FakeCore.h"
#include "LoopbackPeer.h"
#include "SocketError.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using test::TFakeClock;
using test::TFakeCore;
using test::TRefusingPort;

// Advances the fake clock until the future is ready (bounded in real time).
template <typename T>
bool AdvanceUntilReady(TFakeClock& Clock, std::future<T>& F, std::uint32_t Step) {
  // Up to 2000 rounds of a 10 ms real wait, so about 20 s at most; each round the future is not
  // ready, the fake clock moves by Step ticks.
  for (int I = 0; I < 2000; ++I) {
    if (F.wait_for(10ms) == std::future_status::ready)
      return true;
    Clock.Advance(Step);
  }
  return false;
}

TEST(PelMarStackTest, RewordsSocketErrorMessages) {
  struct {
    std::string In, Want;
  } Cases[] = {
      {"Socket Error # 10061\r\nConnection refused.", "Socket error #10061 - Connection refused"},
      {"Socket Error # 10054\r\nConnection reset by peer.",
       "Socket error #10054 - Connection reset by peer"},
      {"", ""},
      {".", ""},
      {"Short E", "Short E"},
      {"1234567E9", "1234567e9"},
      {"a\r\nb\r\nc", "a - b - c"},
      {"x # y # z", "x #y #z"},
  };
  // The table pins exact outputs: "# " loses its space, line breaks become " - ", a trailing
  // period is dropped, and a lone "." becomes empty.
  for (const auto& C : Cases)
    EXPECT_EQ(C.Want, TPelMarStack::RewordMessage(C.In)) << C.In;
}

TEST(PelMarStackTest, BuildsMessagesFromWinSockNumbers) {
  struct {
    int Code;
    std::string Want;
  } Cases[] = {
      {10061, "Socket error #10061 - Connection refused"},
      {10054, "Socket error #10054 - Connection reset by peer"},
      {10060, "Socket error #10060 - Connection timed out"},
      {11001, "Socket error #11001 - Host not found"},
  };
  // Codes are in WinSock numbering, e.g. 11001 for a host that is not found.
  for (const auto& C : Cases)
    EXPECT_EQ(C.Want, TPelMarStack::SocketErrorMessage(C.Code)) << C.Code;
}

TEST(SocketErrorTest, MapsErrnoAndResolverResultsToWinSockNumbers) {
  struct {
    int Errno, Want;
  } Cases[] = {
      {ECONNREFUSED, 10061},  {ETIMEDOUT, 10060},  {ENETUNREACH, 10051},
      {EADDRNOTAVAIL, 10049}, {ECONNRESET, 10054}, {EHOSTUNREACH, 10065},
      {ENETDOWN, 10050},      {EPIPE, 10054},      {ENOMEM, ENOMEM},
  };
  // EPIPE maps to 10054, the same as ECONNRESET, while ENOMEM has no entry and comes back
  // unchanged.
  for (const auto& C : Cases)
    EXPECT_EQ(C.Want, ErrnoToWinSock(C.Errno)) << C.Errno;
  EXPECT_EQ(11001, AddrInfoErrorToWinSock(EAI_NONAME, 0));
  EXPECT_EQ(11002, AddrInfoErrorToWinSock(EAI_AGAIN, 0));
  // With EAI_SYSTEM the errno passed as the second argument decides the number.
  EXPECT_EQ(10061, AddrInfoErrorToWinSock(EAI_SYSTEM, ECONNREFUSED));
}

class TCPClientTest : public ::testing::Test {
 protected:
  void Open() {
    // The fake core's port is the target; Accept then completes the far end before any test
    // traffic.
    Client.Connect("127.0.0.1", Core.Port());
    Core.Accept();
  }
  // Receives until the client has seen the peer's close.
  void SeeClose() {
    // Up to 400 checks of 50 ms each, about 20 s, before the assertion fails.
    for (int I = 0; I < 400 && !Client.ClosedGracefully(); ++I)
      Client.CheckForDataOnSource(50);
    ASSERT_TRUE(Client.ClosedGracefully());
  }
  std::string Read(std::size_t Count) {
    std::vector<std::uint8_t> B = Client.ReadBytes(Count);
    return std::string(B.begin(), B.end());
  }

  // The client's timeouts are measured on this fake clock, as the timeout tests below show, so
  // they pass only when the test advances it.
  TFakeClock Clock;
  TFakeCore Core;
  TPelMarTCPClient Client;
};

TEST_F(TCPClientTest, RefusedConnectRaisesSocketError10061) {
  TRefusingPort Port;
  try {
    Client.Connect("127.0.0.1", Port.Port());
    FAIL() << "connected";
  } catch (const EPelMarSocketError& E) {
    EXPECT_EQ(10061, E.LastError());
    EXPECT_EQ("Socket error #10061 - Connection refused", E.Message());
  }
  EXPECT_FALSE(Client.Opened());
}

TEST_F(TCPClientTest, UnresolvableHostRaisesSocketError11001) {
  try {
    // The space in "bad host" makes resolution fail, which must give 11001 and leave the client
    // closed.
    Client.Connect("bad host", 1025);
    FAIL() << "connected";
  } catch (const EPelMarSocketError& E) {
    EXPECT_EQ(11001, E.LastError());
    EXPECT_EQ("Socket error #11001 - Host not found", E.Message());
  }
  EXPECT_FALSE(Client.Opened());
}

TEST_F(TCPClientTest, ConnectTimeOutFollowsTheProcessClock) {
  // A listener with a full backlog drops further handshakes, so a connect neither completes nor
  // fails.
  int Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The listener binds to port 0 on loopback, so getsockname below supplies the real port.
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(Listener, reinterpret_cast<sockaddr*>(&A), sizeof A);
  listen(Listener, 0);
  socklen_t Len = sizeof A;
  getsockname(Listener, reinterpret_cast<sockaddr*>(&A), &Len);
  std::vector<int> Fillers;
  bool Full = false;
  // Up to 8 nonblocking connects; the first one not writable within 200 ms shows the zero backlog
  // is full.
  for (int I = 0; I < 8 && !Full; ++I) {
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
    Fillers.push_back(Fd);
    pollfd P{Fd, POLLOUT, 0};
    Full = poll(&P, 1, 200) == 0;
  }
  if (!Full) {
    for (int Fd : Fillers)
      close(Fd);
    close(Listener);
    // Every filler is closed before skipping, because no connect could be left hanging here.
    GTEST_SKIP() << "the loopback interface accepts every handshake here";
  }

  Client.SetConnectTimeout(5000);
  auto F = std::async(std::launch::async, [&] { Client.Connect("127.0.0.1", ntohs(A.sin_port)); });
  // 100 ms of real time pass with the fake clock still, and the connect must still be pending.
  EXPECT_EQ(std::future_status::timeout, F.wait_for(100ms)) << "gave up without the clock moving";
  // Steps of 1000 ticks: the 5000 ms connect timeout runs out after about five steps.
  ASSERT_TRUE(AdvanceUntilReady(Clock, F, 1000));
  try {
    F.get();
    FAIL() << "connected";
  } catch (const EPelMarConnectTimeout& E) {
    EXPECT_EQ("Connect timed out.", E.Message());
  }
  EXPECT_FALSE(Client.Opened());
  for (int Fd : Fillers)
    close(Fd);
  close(Listener);
}

TEST_F(TCPClientTest, ReadBytesAssemblesPiecesAndKeepsTheRest) {
  Open();
  Core.Send("ab");
  Core.Send("cde");
  // The two sends of 2 and 3 bytes are joined for the read of 4, leaving "e" in the input buffer.
  EXPECT_EQ("abcd", Read(4));
  EXPECT_EQ(1u, Client.InputBufferSize());
  EXPECT_EQ("e", Read(1));
  EXPECT_TRUE(Client.InputBufferIsEmpty());
}

TEST_F(TCPClientTest, PeerCloseDuringReadRaisesGracefulCloseAndKeepsTheBytes) {
  Open();
  Core.Send("ab");
  // The peer closes after sending only 2 of the 4 bytes the read asks for.
  Core.Drop();
  try {
    Read(4);
    FAIL() << "read";
  } catch (const EPelMarClosedGracefully& E) {
    EXPECT_EQ("Connection Closed Gracefully.", E.Message());
  }
  // The two bytes survive the exception in the input buffer, while the connection is marked
  // closed.
  EXPECT_EQ(2u, Client.InputBufferSize());
  EXPECT_FALSE(Client.Opened());
}

TEST_F(TCPClientTest, ReadTimeOutCountsSilenceOnTheProcessClock) {
  Open();
  Client.SetReadTimeout(1000);
  auto F = std::async(std::launch::async, [&] { return Read(3); });
  EXPECT_EQ(std::future_status::timeout, F.wait_for(100ms)) << "gave up without the clock moving";
  // Steps of 400 ticks: the 1000 ms read timeout passes on the third step, at 1200.
  ASSERT_TRUE(AdvanceUntilReady(Clock, F, 400));
  EXPECT_THROW(F.get(), EPelMarReadTimeout);
  // A read timeout leaves the connection open, unlike a graceful close.
  EXPECT_TRUE(Client.Opened());
}

TEST_F(TCPClientTest, CheckForDisconnectHonoursRaiseErrorAndIgnoreBuffer) {
  struct {
    const char* Name;
    std::string Pending;  // bytes the peer sent before closing
    bool RaiseError, IgnoreBuffer;
    bool WantRaise, WantOpened;
  } Cases[] = {
      {"empty buffer, raise", "", true, false, true, false},
      {"empty buffer, no raise", "", false, false, false, false},
      {"bytes left, raise later", "xy", true, false, false, true},
      {"bytes left, ignored", "xy", true, true, true, false},
  };
  for (const auto& C : Cases) {
    // Each case first drops the previous case's connection, so every round starts from a fresh
    // connect.
    Client.Disconnect();
    Open();
    if (!C.Pending.empty())
      Core.Send(C.Pending);
    Core.Drop();
    SeeClose();
    bool Raised = false;
    try {
      Client.CheckForDisconnect(C.RaiseError, C.IgnoreBuffer);
    } catch (const EPelMarClosedGracefully&) {
      Raised = true;
    }
    EXPECT_EQ(C.WantRaise, Raised) << C.Name;
    EXPECT_EQ(C.WantOpened, Client.Opened()) << C.Name;
    // Whatever was raised, the bytes sent before the close stay buffered; with bytes left and
    // IgnoreBuffer false, nothing is raised and the client stays open so they can still be read.
    EXPECT_EQ(C.Pending.size(), Client.InputBufferSize()) << C.Name;
  }
}

TEST_F(TCPClientTest, CheckForDisconnectLeavesAnOpenConnectionAlone) {
  Open();
  Client.CheckForDisconnect(true);
  EXPECT_TRUE(Client.Opened());
  // With a zero timeout and nothing sent, the check returns false at once.
  EXPECT_FALSE(Client.CheckForDataOnSource(0));
  Core.Send("z");
  bool Arrived = false;
  for (int I = 0; I < 400 && !Arrived; ++I)
    Arrived = Client.CheckForDataOnSource(50);
  EXPECT_TRUE(Arrived);
  EXPECT_EQ(1u, Client.InputBufferSize());
}

TEST_F(TCPClientTest, DisconnectClosesInOrderOrResets) {
  for (bool Notify : {true, false}) {
    Open();
    Client.Disconnect(Notify);
    EXPECT_FALSE(Client.Opened());
    ASSERT_TRUE(Core.WaitClosed());
    // NotifyPeer true must end in an orderly close; false must reach the peer as a reset.
    EXPECT_EQ(!Notify, Core.ClosedByReset()) << "NotifyPeer " << Notify;
  }
}

TEST_F(TCPClientTest, WriteBufferCollectsUntilClosedAndClearDiscards) {
  Open();
  Client.OpenWriteBuffer();
  Client.Write("abc", 3);
  // The "abc" collected so far is dropped and never reaches the peer; "x" and "yz", written after
  // it, arrive in that order.
  Client.ClearWriteBuffer();
  Client.Write("x", 1);
  Client.OpenWriteBuffer();
  Client.Write("yz", 2);
  EXPECT_TRUE(Client.WriteBufferOpen());
  Client.CloseWriteBuffer();
  EXPECT_FALSE(Client.WriteBufferOpen());
  Client.Disconnect();
  ASSERT_TRUE(Core.WaitClosed());
  EXPECT_EQ("xyz", Core.Received());
}

TEST_F(TCPClientTest, OperationsNeedAnOpenConnection) {
  EXPECT_FALSE(Client.HasIOHandler());
  EXPECT_THROW(Client.Write("a", 1), EPelMarNotConnected);
  EXPECT_THROW(Read(1), EPelMarNotConnected);
  Open();
  EXPECT_TRUE(Client.HasIOHandler());
  try {
    // Connecting again with no arguments while open raises EPelMarTCPError with "Already
    // connected.".
    Client.Connect();
    FAIL() << "connected twice";
  } catch (const EPelMarTCPError& E) {
    EXPECT_EQ("Already connected.", E.Message());
  }
  Client.Disconnect();
  // The handler stays after Disconnect, yet writes still raise EPelMarNotConnected.
  EXPECT_TRUE(Client.HasIOHandler()) << "stays once connected";
  EXPECT_THROW(Client.Write("a", 1), EPelMarNotConnected);
}

}  // namespace
}  // namespace pelmar
