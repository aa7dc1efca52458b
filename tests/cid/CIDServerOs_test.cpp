// ctest-label: os
// Channel objects on real links: TCP receivers on the loopback interface and serial receivers
// on pseudo-terminals. The fake clock drives every protocol time-out; the real waits below are
// bounded and only for bytes and connections to arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CIDServer.h"
#include "FakeClock.h"
#include "LoopbackPeer.h"
#include "PtyPair.h"
#include "SurGardFrames.h"
#include "Wait.h"

namespace pelmar {
namespace {

using test::TFakeClock;
using test::TLoopbackListener;
using test::TLoopbackPeer;
using test::TPtyPair;
using test::TSerialPortDir;

const std::string LinkTest = test::LinkTestFrame();
const std::string Report = test::ReportFrame();
const std::string Waiting = "Ожидание приемника...";

using TState = std::pair<int, std::string>;

class CIDServerOsTest : public ::testing::Test {
 protected:
  CIDServerOsTest() {
    Channel->SetID(401);
    Channel->SetName("Приемник 1");
    Channel->SetOnLogEvent([this](std::uint8_t, std::uint16_t Code, const TVariant&,
                                  const std::string&, const std::string& TextB) {
      Events.push_back(Code);
      EventTexts.push_back(TextB);
    });
    Channel->SetOnCIDEvent([this](TciMessage& Msg) {
      Reports.push_back(Msg);
      Msg.Ack = true;
    });
    Channel->AddStatusHandler([this](TCustomSysObject&, TObjectAction) {
      States.emplace_back(Channel->State(), Channel->StateText());
    });
  }

  TState Now() const { return {Channel->State(), Channel->StateText()}; }

  // Polls until Done, waiting in real time between polls for the link (at most 5 s).
  bool PollUntil(const std::function<bool()>& Done) {
    return test::WaitUntil(std::chrono::seconds(5), [&] {
      Channel->Poll();
      return Done();
    });
  }

  bool PollUntilState(int State) {
    return PollUntil([&] { return Channel->State() == State; });
  }

  TFakeClock Clock;
  std::vector<std::uint16_t> Events;
  std::vector<std::string> EventTexts;
  std::vector<TciMessage> Reports;
  std::vector<TState> States;
  std::unique_ptr<TServerChannel> Channel = TCustomSysObject::CreateOwn<TServerChannel>();
};

class CIDServerTcpTest : public CIDServerOsTest {
 protected:
  CIDServerTcpTest() {
    Channel->SetComType(1);
    Channel->SetComAddress(Listener.Address());
  }

  // Enables the object and answers its connection: state 3.
  TLoopbackPeer Connect(TLoopbackListener& On) {
    Channel->SetEnabled(true);
    Channel->Poll();
    TLoopbackPeer Peer = On.Accept();
    EXPECT_TRUE(Peer.Valid());
    EXPECT_TRUE(PollUntilState(chWaitingForReceiver));
    return Peer;
  }

  TLoopbackListener Listener;
};

TEST_F(CIDServerTcpTest, ReceiverComesOnlineWithItsFirstMessageAndTimesOut) {
  Channel->SetAckEvents(true);
  TLoopbackPeer Peer = Connect(Listener);
  EXPECT_EQ((std::vector<TState>{{chNotConnected, ""},
                                 {chConnecting, Listener.Address()},
                                 {chWaitingForReceiver, Waiting}}),
            States);
  EXPECT_TRUE(Events.empty());

  Peer.Send(LinkTest);
  ASSERT_TRUE(PollUntilState(chReceiverOnline));
  EXPECT_EQ(std::vector<std::uint16_t>{ecReceiverOnline}, Events);

  Peer.Send(Report);
  ASSERT_TRUE(PollUntil([&] { return !Reports.empty(); }));
  EXPECT_EQ(0x130, Reports[0].Code);
  EXPECT_EQ(std::string(1, ACK), Peer.Receive(1));

  Clock.Advance(30000);
  EXPECT_FALSE(Channel->Poll());
  EXPECT_EQ(TState(chReceiverTimeout, "Таймаут приемника"), Now());
  EXPECT_EQ((std::vector<std::uint16_t>{ecReceiverOnline, ecReceiverLost}), Events);
}

TEST_F(CIDServerTcpTest, ReceiverResetGivesStateOneWithOneEventThenReconnects) {
  TLoopbackPeer Peer = Connect(Listener);
  Peer.Reset();
  ASSERT_TRUE(PollUntilState(chNotConnected));
  const std::string Reset = "Socket Error #10054: Connection reset by peer.";
  EXPECT_EQ(TState(chNotConnected, Reset), Now());
  EXPECT_EQ(std::vector<std::uint16_t>{ecText}, Events);
  EXPECT_EQ(std::vector<std::string>{Reset}, EventTexts);
  for (int I = 0; I < 10; ++I)
    EXPECT_FALSE(Channel->Poll());
  EXPECT_EQ(1u, Events.size());
  EXPECT_EQ(TState(chNotConnected, Reset), Now()) << "no attempt before the interval";

  Clock.Advance(30001);
  Channel->Poll();
  TLoopbackPeer Again = Listener.Accept();
  ASSERT_TRUE(Again.Valid());
  ASSERT_TRUE(PollUntilState(chWaitingForReceiver));
  Again.Send(LinkTest);
  ASSERT_TRUE(PollUntilState(chReceiverOnline));
  EXPECT_EQ((std::vector<std::uint16_t>{ecText, ecReceiverOnline}), Events);
}

TEST_F(CIDServerTcpTest, NewAddressReplacesTheConnection) {
  TLoopbackPeer Peer = Connect(Listener);
  Peer.Send(LinkTest);
  ASSERT_TRUE(PollUntilState(chReceiverOnline));

  TLoopbackListener Second;
  Channel->SetComAddress(Second.Address());
  Channel->Poll();
  TLoopbackPeer Moved = Second.Accept();
  ASSERT_TRUE(Moved.Valid());
  EXPECT_TRUE(Peer.WaitClosed()) << "the old connection is closed";
  ASSERT_TRUE(PollUntilState(chWaitingForReceiver));
  EXPECT_EQ((std::vector<std::uint16_t>{ecReceiverOnline, ecReceiverLost}), Events);
  Moved.Send(LinkTest);
  ASSERT_TRUE(PollUntilState(chReceiverOnline));
}

TEST_F(CIDServerTcpTest, DisablingClosesTheConnection) {
  TLoopbackPeer Peer = Connect(Listener);
  Peer.Send(LinkTest);
  ASSERT_TRUE(PollUntilState(chReceiverOnline));
  Channel->SetEnabled(false);
  EXPECT_TRUE(Peer.WaitClosed());
  EXPECT_EQ(TState(chDisabled, ""), Now());
  EXPECT_EQ((std::vector<std::uint16_t>{ecReceiverOnline, ecReceiverLost}), Events);
  EXPECT_EQ(nullptr, Channel->Channel());
}

class CIDServerSerialTest : public CIDServerOsTest {
 protected:
  CIDServerSerialTest() {
    Dir.Link(1, Pty.SlaveName());
    Channel->SetComType(0);
  }

  TSerialPortDir Dir;
  TPtyPair Pty;
};

TEST_F(CIDServerSerialTest, ReceiverOnASerialPort) {
  Channel->SetComAddress("1/9600-8-N-1");
  Channel->SetEnabled(true);
  EXPECT_FALSE(Channel->Poll());
  EXPECT_EQ(
      (std::vector<TState>{
          {chNotConnected, ""}, {chConnecting, "1/9600-8-N-1"}, {chWaitingForReceiver, Waiting}}),
      States);
  Pty.Send(LinkTest);
  ASSERT_TRUE(PollUntilState(chReceiverOnline));
  EXPECT_EQ(std::vector<std::uint16_t>{ecReceiverOnline}, Events);
}

TEST_F(CIDServerSerialTest, PortThatCannotBeOpenedIsTriedAgainAfterTheInterval) {
  Channel->SetComAddress("7/9600-8-N-1");
  Channel->SetEnabled(true);
  EXPECT_FALSE(Channel->Poll());
  const TState Failed(chNotConnected, "Ошибка при открытии порта 7: No such file or directory");
  EXPECT_EQ(Failed, Now());
  EXPECT_TRUE(Events.empty());

  States.clear();
  Clock.Advance(30000);
  EXPECT_FALSE(Channel->Poll());
  EXPECT_TRUE(States.empty()) << "no attempt within the interval";
  Clock.Advance(1);
  EXPECT_FALSE(Channel->Poll());
  EXPECT_EQ((std::vector<TState>{{chConnecting, "7/9600-8-N-1"}, Failed}), States);
  EXPECT_TRUE(Events.empty());
}

}  // namespace
}  // namespace pelmar
