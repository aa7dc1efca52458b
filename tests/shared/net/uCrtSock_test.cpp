// ctest-label: os
#include "uCrtSock.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "LoopbackPeer.h"
#include "Wait.h"

namespace pelmar {
namespace {

using test::ConnectLoopback;
using test::OpenDescriptorCount;
using test::TFakeClock;
using test::TLoopbackListener;
using test::TLoopbackPeer;
using test::TRefusingPort;
using test::WaitReadable;

// Message of what F raises as ECrtSocket; "" when it raises nothing.
template <typename F>
std::string SocketFailure(F&& Call) {
  // Only ECrtSocket is caught; any other exception passes to the caller, as the Bugcheck test
  // below relies on.
  try {
    Call();
  } catch (const ECrtSocket& E) {
    return E.Message();
  }
  return "";
}

TEST(SocketErrorTextTest, FormatsNumberAndText) {
  struct {
    int Code;
    bool Full;
    const char* Want;
  } Cases[] = {
      {10061, true, "Socket Error #10061: Connection refused."},
      {10061, false, "#10061: Connection refused."},
      {10004, true, "Socket Error #10004: Interrupted system call."},
      {10035, false, "#10035: Operation would block."},
      {10066, true, "Socket Error #10066: Directory not empty"},
      {12345, false, "#12345: "},
      {10000, true, "Socket Error #10000: "},
  };
  // Full adds the "Socket Error " prefix; codes without a text, 12345 and 10000, end right after
  // the colon, and 10066 has no trailing period.
  for (const auto& C : Cases)
    EXPECT_EQ(C.Want, SocketErrorText(C.Code, C.Full)) << C.Code;
}

TEST(ECrtSocketTest, NamedConstructorsWordTheMessage) {
  // The negative code -10061 is shown as 10061; code 0 leaves the message bare, without the
  // parentheses.
  EXPECT_EQ("Failed (#10061: Connection refused.)",
            ECrtSocket::CreateCode("Failed", -10061).Message());
  EXPECT_EQ("Failed", ECrtSocket::CreateCode("Failed", 0).Message());
  EXPECT_EQ("Failed (#12345: )", ECrtSocket::CreateCode("Failed", 12345).Message());
  // The std::string and uint16_t arguments fill %s and %d in order before the code text is added.
  EXPECT_EQ(
      "Failed to initiate connect socket for 0.0.0.0:1025 (#10049: Cannot assign requested "
      "address.)",
      ECrtSocket::CreateFmtCode("Failed to initiate connect socket for %s:%d",
                                {std::string("0.0.0.0"), std::uint16_t{1025}}, 10049)
          .Message());
  EXPECT_EQ("Socket Error #10060: Connection timed out.", ECrtSocket::CreateError(10060).Message());
  EXPECT_STREQ("ECrtSocket", ECrtSocket("x").ClassName());
}

TEST(ResolveTest, FirstIPv4AddressOrFailure) {
  EXPECT_EQ("127.0.0.1", ResolveHost("127.0.0.1"));
  EXPECT_EQ("127.0.0.1", ResolveHost("localhost"));
  // Addresses that are only IPv6 fail, because ResolveHost returns an IPv4 address.
  for (const char* Host : {"::1", "fe80::1"})
    EXPECT_EQ("Failed to resolve host name", SocketFailure([&] { ResolveHost(Host); })) << Host;
}

TEST(ResolveTest, GetHostAddressesFiltersFamilies) {
  // The "stale" entry must be replaced; a family with no match gives an empty list without
  // throwing.
  std::vector<std::string> List{"stale"};
  GetHostAddresses("::1", AF_INET6, List, SOCK_STREAM);
  EXPECT_EQ(std::vector<std::string>{"::1"}, List);
  GetHostAddresses("::1", AF_INET, List, SOCK_STREAM);
  EXPECT_TRUE(List.empty());
  GetHostAddresses("127.0.0.1", AF_INET, List, SOCK_STREAM);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, List);

  sockaddr_storage Addr;
  EXPECT_EQ(0, ResolveAddress(Addr, "127.0.0.1", "1025", AF_INET, SOCK_STREAM));
  auto* In = reinterpret_cast<sockaddr_in*>(&Addr);
  EXPECT_EQ(AF_INET, In->sin_family);
  EXPECT_EQ(1025, ntohs(In->sin_port));
  EXPECT_NE(0, ResolveAddress(Addr, "::1", "1025", AF_INET, SOCK_STREAM));
  // On failure the address is zeroed, so the family reads AF_UNSPEC.
  EXPECT_EQ(AF_UNSPEC, Addr.ss_family) << "zeroed on failure";
}

// One socket against a loopback listener; every test must end with the descriptors and the
// pending-connect count it started with.
class CrtSocketTest : public ::testing::Test {
 protected:
  // Members start in declaration order, so the listener's descriptor is already open and counted
  // here, and TearDown counts it too.
  CrtSocketTest() : StartFds(OpenDescriptorCount()), StartPending(PendingConnects.load()) {}

  void TearDown() override {
    // The socket is destroyed before counting, so its descriptor and any pending connect must
    // already be gone.
    Socket.reset();
    EXPECT_EQ(StartFds, OpenDescriptorCount()) << "descriptors leaked";
    EXPECT_EQ(StartPending, PendingConnects.load());
  }

  // Connects to the listener and answers the accepted far end.
  TLoopbackPeer Connected() {
    Socket->AsyncConnect("127.0.0.1", Listener.Port());
    // Waits up to 5000 ms for the connect to finish before the listener accepts.
    EXPECT_TRUE(Socket->AsyncCheckConnected(5000));
    return Listener.Accept();
  }

  // Reads until Count bytes came, waiting for the socket in real time between reads.
  std::string ReadAll(std::size_t Count) {
    std::string Out;
    char Buffer[1024];
    // Stops early if the socket stays unreadable for WaitReadable's real-time limit, returning
    // what arrived so far.
    while (Out.size() < Count && WaitReadable(Socket->Handle())) {
      int N = Socket->Read(Buffer, sizeof Buffer);
      Out.append(Buffer, static_cast<std::size_t>(N));
    }
    return Out;
  }

  TLoopbackListener Listener;
  const int StartFds;
  const std::int32_t StartPending;
  // Held in an optional so a test or TearDown can destroy the socket at a chosen moment with
  // reset.
  std::optional<TCrtSocket> Socket{std::in_place};
};

TEST_F(CrtSocketTest, ConnectsReadsAndWrites) {
  Socket->AsyncConnect("localhost", Listener.Port());
  EXPECT_TRUE(Socket->Connecting());
  // The shared counter rises by one while the connect is in flight and falls back once
  // AsyncCheckConnected succeeds.
  EXPECT_EQ(StartPending + 1, PendingConnects.load());
  ASSERT_TRUE(Socket->AsyncCheckConnected(5000));
  EXPECT_FALSE(Socket->Connecting());
  EXPECT_EQ(StartPending, PendingConnects.load());
  TLoopbackPeer Peer = Listener.Accept();
  ASSERT_TRUE(Peer.Valid());

  char Buffer[16];
  // With nothing waiting, Read returns 0 instead of blocking or throwing.
  EXPECT_EQ(0, Socket->Read(Buffer, sizeof Buffer)) << "nothing waiting";
  EXPECT_EQ(0, Socket->Read(Buffer, 0));
  Peer.Send("abc");
  EXPECT_EQ("abc", ReadAll(3));
  Socket->Write("xyz", 3);
  EXPECT_EQ("xyz", Peer.Receive(3));
}

TEST_F(CrtSocketTest, PendingConnectIsLookedAtWithoutWaiting) {
  // The backlog of zero holds a single connection; with Filler in it, the next connect stays
  // pending.
  TLoopbackListener Full(0);
  TLoopbackPeer Filler = ConnectLoopback(Full.Port());  // the one slot of the backlog

  Socket->AsyncConnect("127.0.0.1", Full.Port());
  for (int I = 0; I < 3; ++I) {
    // A zero timeout looks and returns false at once; repeating it keeps exactly one pending
    // connect.
    EXPECT_FALSE(Socket->AsyncCheckConnected(0));
    EXPECT_TRUE(Socket->Connecting());
    EXPECT_EQ(StartPending + 1, PendingConnects.load());
  }
  // Closing a pending connect also lowers the counter and sets the handle to -1.
  Socket->Close(false);
  EXPECT_FALSE(Socket->Connecting());
  EXPECT_EQ(-1, Socket->Handle());
  EXPECT_EQ(StartPending, PendingConnects.load());
}

TEST_F(CrtSocketTest, RefusedConnectKeepsTheSocketAndTheNextConnectWorks) {
  TRefusingPort Refusing;
  Socket->AsyncConnect("127.0.0.1", Refusing.Port());
  EXPECT_EQ("Socket Error #10061: Connection refused.",
            SocketFailure([&] { Socket->AsyncCheckConnected(5000); }));
  // A refused connect keeps the handle open and clears the pending count.
  EXPECT_GE(Socket->Handle(), 0) << "a refused connect leaves the socket open";
  EXPECT_FALSE(Socket->Connecting());
  EXPECT_EQ(StartPending, PendingConnects.load());

  // The same object connects again, elsewhere.
  TLoopbackPeer Peer = Connected();
  ASSERT_TRUE(Peer.Valid());
  Socket->Write("A", 1);
  EXPECT_EQ("A", Peer.Receive(1));
}

TEST_F(CrtSocketTest, PeerEndingTheConnectionClosesTheSocket) {
  struct {
    const char* Name;
    void (TLoopbackPeer::*End)();
    const char* Want;
  } Cases[] = {
      {"close", &TLoopbackPeer::Close, "Connection closed gracefully"},
      {"reset", &TLoopbackPeer::Reset, "Socket Error #10054: Connection reset by peer."},
  };
  // The member pointer chooses whether the peer closes or resets; either way the socket is closed
  // after the failure.
  for (const auto& C : Cases) {
    TLoopbackPeer Peer = Connected();
    Peer.Send("12");
    (Peer.*C.End)();
    ASSERT_TRUE(WaitReadable(Socket->Handle())) << C.Name;
    std::string Got;
    std::string Failure = SocketFailure([&] {
      char Buffer[16];
      // Reads until Read throws, at most 100 times, each after waiting up to 1 s; "12" may arrive
      // in Got first.
      for (int I = 0; I < 100 && WaitReadable(Socket->Handle(), std::chrono::seconds(1)); ++I) {
        int N = Socket->Read(Buffer, sizeof Buffer);
        Got.append(Buffer, static_cast<std::size_t>(N));
      }
    });
    EXPECT_EQ(C.Want, Failure) << C.Name;
    EXPECT_EQ(-1, Socket->Handle()) << C.Name;
  }
}

TEST_F(CrtSocketTest, NullBufferIsAnAssertion) {
  TLoopbackPeer Peer = Connected();
  try {
    Socket->Read(nullptr, 1);
    ADD_FAILURE() << "no assertion";
  } catch (const EAssertionFailed& E) {
    // The assertion message names the source file and line.
    EXPECT_NE(std::string::npos, E.Message().find("uCrtSock.cpp, line ")) << E.Message();
  }
  EXPECT_THROW(Socket->Write(nullptr, 1), EAssertionFailed);
}

TEST_F(CrtSocketTest, WriteHandsOverEveryByteWhileThePeerDrains) {
  // The fake clock stands still while installed, so a slow reader cannot make a write timeout run
  // out.
  TFakeClock Clock;  // a slow peer on a loaded machine must not look like one that stopped
  TLoopbackPeer Peer = Connected();
  // 4 MiB with a pattern that keeps changing, so a lost or reordered byte shows in the comparison.
  std::string Data(4 << 20, '\0');
  for (std::size_t I = 0; I < Data.size(); ++I)
    Data[I] = static_cast<char>(I * 7 + I / 251);
  std::string Received;
  // The peer reads on its own thread, for up to 30000 ms, while Write blocks until every byte is
  // handed over.
  std::thread Reader([&] { Received = Peer.Receive(Data.size(), 30000); });
  Socket->Write(Data.data(), static_cast<int>(Data.size()));
  Reader.join();
  EXPECT_TRUE(Received == Data) << Received.size() << " bytes received";
}

TEST_F(CrtSocketTest, WriteToAPeerThatTakesNothingGivesUpAfterWriteTimeout) {
  TFakeClock Clock;
  TLoopbackPeer Peer = Connected();
  Socket->SetWriteTimeout(2000);
  // The process clock, not the wall clock, measures the give-up time.
  std::atomic<bool> Done{false};
  // Moves the fake clock 10 ticks per pass so the 2000 ms write timeout can run out while the peer
  // never reads.
  std::thread Ticker([&] {
    while (!Done) {
      Clock.Advance(10);
      std::this_thread::yield();
    }
  });
  std::string Chunk(1 << 20, 'x');
  std::uint32_t Before = Clock.Ticks();
  std::string Failure = SocketFailure([&] {
    // 1000 chunks of 1 MiB are far more than the socket buffers can hold, so a write must block
    // and time out.
    for (int I = 0; I < 1000; ++I)
      Socket->Write(Chunk.data(), static_cast<int>(Chunk.size()));
  });
  Done = true;
  Ticker.join();
  EXPECT_EQ("Socket Error #10060: Connection timed out.", Failure);
  // The give-up must come only after at least 2000 ticks on the fake clock.
  EXPECT_GE(Clock.Ticks() - Before, 2000u);
  EXPECT_EQ(-1, Socket->Handle());
}

TEST_F(CrtSocketTest, BlockingConnect) {
  Socket->SetConnectTimeout(5000);
  Socket->Connect("127.0.0.1", Listener.Port());
  EXPECT_FALSE(Socket->Connecting());
  EXPECT_TRUE(Listener.Accept().Valid());
  Socket->Close(true);

  TLoopbackListener Full(0);
  TLoopbackPeer Filler = ConnectLoopback(Full.Port());
  // With a connect timeout of 0 and a full backlog, Connect fails with 10060 and closes the
  // handle.
  Socket->SetConnectTimeout(0);
  EXPECT_EQ("Socket Error #10060: Connection timed out.",
            SocketFailure([&] { Socket->Connect("127.0.0.1", Full.Port()); }));
  EXPECT_EQ(-1, Socket->Handle());
}

TEST_F(CrtSocketTest, MisuseAndFailuresBeforeConnecting) {
  // "::1" has no IPv4 address, so AsyncConnect fails before any socket is opened.
  EXPECT_EQ("Failed to resolve host name",
            SocketFailure([&] { Socket->AsyncConnect("::1", 1025); }));
  EXPECT_EQ(-1, Socket->Handle());
  EXPECT_FALSE(Socket->Connecting());

  try {
    // With no pending connect, the failure must be a general Exception and not ECrtSocket.
    Socket->AsyncCheckConnected(0);
    ADD_FAILURE() << "no pending connect, no failure";
  } catch (const ECrtSocket&) {
    ADD_FAILURE() << "a general exception is expected";
  } catch (const Exception& E) {
    EXPECT_EQ("Bugcheck: wait failed in TCrtSocket.AsyncCheckConnected", E.Message());
  }

  char Buffer[4];
  // Read on a closed handle reports 10038.
  EXPECT_EQ("Socket Error #10038: Socket operation on non-socket.",
            SocketFailure([&] { Socket->Read(Buffer, 4); }));
  Socket->Close(true);  // nothing open: nothing happens
  Socket->Close(false);
}

TEST_F(CrtSocketTest, DestructionClosesGracefully) {
  TLoopbackPeer Peer = Connected();
  // Destroying the object must reach the peer as an orderly close.
  Socket.reset();
  EXPECT_TRUE(Peer.WaitClosed());
}

}  // namespace
}  // namespace pelmar
