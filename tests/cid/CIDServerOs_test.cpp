// ctest-label: os
// Channel objects on real links: TCP receivers on the loopback interface and serial receivers
// on pseudo-terminals. The fake clock drives every protocol time-out; the real waits below are
// bounded and only for bytes and connections to arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CIDServer.h"
#include "FakeClock.h"
#include "LoopbackPeer.h"
#include "PtyPair.h"
#include "Registry.h"
#include "SurGardFrames.h"
#include "TCPChannel.h"
#include "ToolProcess.h"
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

const std::string InvalidKey =
    "Invalid encryption key! Valid format is: 01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10";
const std::string InvalidLength = "Invalid key length! Supported sizes are: 128, 192 and 256 bits.";

// The receiver's side of an encrypted link: takes the channel's initial vector, then encrypts
// what it sends and decrypts what it receives with Key.
class TEncryptedPeer {
 public:
  TEncryptedPeer(TLoopbackPeer& Peer, const std::string& Key) : FPeer(Peer) {
    const std::string Vector = Peer.Receive(16);
    EXPECT_EQ(16u, Vector.size()) << "no initial vector";
    std::uint8_t IV[16] = {};
    std::copy(Vector.begin(), Vector.end(), IV);
    const std::vector<std::uint8_t> Bytes = TTCPChannel::ParseKey(Key);
    FSend.Init(Bytes, IV, true);
    FReceive.Init(Bytes, IV, false);
  }
  void Send(const std::string& Plain) {
    std::string Cipher(Plain.size(), '\0');
    FSend.Update(Plain.data(), Cipher.data(), static_cast<int>(Plain.size()));
    FPeer.Send(Cipher);
  }
  std::string Receive(std::size_t Count) {
    std::string Text = FPeer.Receive(Count);
    FReceive.Update(Text.data(), Text.data(), static_cast<int>(Text.size()));
    return Text;
  }

 private:
  TLoopbackPeer& FPeer;
  TAesCfb FSend;
  TAesCfb FReceive;
};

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
    Channel->AddStatusHandler([this](TCustomSysObject&, TObjectAction) {
      States.emplace_back(Channel->State(), Channel->StateText());
    });
  }

  TState Now() const { return {Channel->State(), Channel->StateText()}; }

  // One poll of the channel object; every report it gave is kept in Reports and answered, as
  // the service answers it once stored.
  bool Poll() {
    std::vector<TChannelReport> Read;
    const bool Online = Channel->Poll(Read);
    for (const TChannelReport& R : Read) {
      Reports.push_back(R.Msg);
      Channel->Acknowledge(R.Token);
    }
    return Online;
  }

  // Polls until Done, waiting in real time between polls for the link (at most 5 s).
  bool PollUntil(const std::function<bool()>& Done) {
    return test::WaitUntil(std::chrono::seconds(5), [&] {
      Poll();
      return Done();
    });
  }

  bool PollUntilState(int State) {
    return PollUntil([&] { return Channel->State() == State; });
  }

  // Channel 401's key in the settings store: Text as its value ("" removes it), or Line as the
  // whole value file; then the keys are read again.
  void StoreKey(const std::string& Text) {
    TRegistry Registry(Root);
    if (Text.empty())
      TChannelKeys::Remove(Registry, SettingsPath, 401);
    else
      TChannelKeys::Store(Registry, SettingsPath, 401, Text);
    LoadKeys();
  }
  void StoreKeyLine(const std::string& Line) {
    TRegistry Registry(Root);
    ASSERT_TRUE(Registry.OpenKey(TChannelKeys::KeyPath(SettingsPath, 401), true));
    std::ofstream(Registry.ValuesFileName()) << Line << "\n";
    LoadKeys();
  }
  void LoadKeys() {
    TRegistry Registry(Root);
    Keys.Load(Registry, SettingsPath);
  }

  const std::string SettingsPath = "Software\\PelMar\\ContactID";
  test::TTempDir Temp;
  std::string Root = Temp.File("settings");
  TChannelKeys Keys;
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
    Poll();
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
  EXPECT_FALSE(Poll());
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
    EXPECT_FALSE(Poll());
  EXPECT_EQ(1u, Events.size());
  EXPECT_EQ(TState(chNotConnected, Reset), Now()) << "no attempt before the interval";

  Clock.Advance(30001);
  Poll();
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
  Poll();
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

// The channel's key from the settings store encrypts its link from the connection on; a key
// stored meanwhile is taken at the next connection, and without a key the link is in clear.
TEST_F(CIDServerTcpTest, StoredKeyEncryptsTheLinkFromItsNextConnection) {
  const std::string First = "2B-7E-15-16-28-AE-D2-A6-AB-F7-15-88-09-CF-4F-3C";
  const std::string Second =
      "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF-00-11-22-33-44-55-66-77";
  StoreKey(First);
  Channel->SetKeys(&Keys);
  Channel->SetAckEvents(true);
  auto ReportAcknowledged = [&](auto& Peer, std::size_t Count) {
    Peer.Send(Report);
    EXPECT_TRUE(PollUntil([&] { return Reports.size() == Count; })) << Count;
    EXPECT_EQ(std::string(1, ACK), Peer.Receive(1)) << Count;
  };
  auto Reconnect = [&](TLoopbackPeer& Old) {
    Old.Reset();
    EXPECT_TRUE(PollUntilState(chNotConnected));
    Clock.Advance(TServerChannel::ReconnectInterval + 1);
    Poll();
    TLoopbackPeer Peer = Listener.Accept();
    EXPECT_TRUE(PollUntilState(chWaitingForReceiver));
    return Peer;
  };

  TLoopbackPeer Peer = Connect(Listener);
  TEncryptedPeer Encrypted(Peer, First);
  ReportAcknowledged(Encrypted, 1);
  StoreKey(Second);
  ReportAcknowledged(Encrypted, 2);  // the open link keeps its key

  TLoopbackPeer Again = Reconnect(Peer);
  TEncryptedPeer Renewed(Again, Second);
  ReportAcknowledged(Renewed, 3);

  StoreKey("");
  TLoopbackPeer Plain = Reconnect(Again);
  ReportAcknowledged(Plain, 4);
  EXPECT_EQ(2, std::count(Events.begin(), Events.end(), ecText)) << "the two resets, no key event";
}

// A key that cannot be used: the channel stays in state 1 with the reason, writes one event, and
// does not connect (never in clear where a key was meant) until the keys are read again. The
// key's text is in no state text or event.
TEST_F(CIDServerTcpTest, KeyThatCannotBeUsedKeepsTheLinkClosedUntilTheKeysChange) {
  const std::string Secret = "5E-C2-E7";
  const std::string Unreadable = "Encryption key of channel 401 cannot be read: ";
  struct TCase {
    std::string Line;
    std::string Want;  // the state text starts with it
  };
  const TCase Cases[] = {
      {"Encryption key = string \"" + Secret + "-ZZ-00-00-00-00-00-00-00-00-00-00-00-00\"",
       InvalidKey},
      {"Encryption key = string \"" + Secret + "\"", InvalidLength},
      {"Encryption key = string \"1\"", InvalidLength},  // no bytes at all
      {"Encryption key = dword 5", Unreadable},
      {"Encryption key = string \"" + Secret, Unreadable},  // a malformed line
  };
  Channel->SetKeys(&Keys);
  Channel->SetEnabled(true);
  for (const TCase& C : Cases) {
    Events.clear();
    EventTexts.clear();
    States.clear();
    StoreKeyLine(C.Line);
    for (int I = 0; I < 3; ++I) {
      EXPECT_FALSE(Poll());
      Clock.Advance(TServerChannel::ReconnectInterval + 1);
    }
    EXPECT_EQ(chNotConnected, Channel->State()) << C.Line;
    EXPECT_EQ(0u, Channel->StateText().find(C.Want)) << C.Line << ": " << Channel->StateText();
    EXPECT_EQ(std::vector<std::uint16_t>{ecText}, Events) << C.Line;
    EXPECT_EQ(std::vector<std::string>{Channel->StateText()}, EventTexts) << C.Line;
    EXPECT_EQ(std::string::npos, Channel->StateText().find(Secret)) << C.Line;
    for (const TState& S : States)
      EXPECT_NE(chConnecting, S.first) << C.Line;
  }
  StoreKeyLine("# no key");
  Poll();
  TLoopbackPeer Peer = Listener.Accept();
  ASSERT_TRUE(Peer.Valid());
  EXPECT_TRUE(PollUntilState(chWaitingForReceiver));
}

// A receiver that encrypts with another key: nothing it sends can be read, which the state text
// says (once enough has come), with one event per connection; nothing is acknowledged.
TEST_F(CIDServerTcpTest, ReceiverWithAnotherKeyIsNamedInTheStateText) {
  StoreKey("2B-7E-15-16-28-AE-D2-A6-AB-F7-15-88-09-CF-4F-3C");
  Channel->SetKeys(&Keys);
  Channel->SetAckEvents(true);
  TLoopbackPeer Peer = Connect(Listener);
  TEncryptedPeer Other(Peer, "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF");
  const std::string Unreadable =
      "Data from the receiver cannot be read: does it encrypt with this channel's key?";
  for (int I = 0; I < 8; ++I)
    Other.Send(Report);
  ASSERT_TRUE(PollUntil([&] { return Channel->StateText() == Unreadable; }));
  EXPECT_EQ(chWaitingForReceiver, Channel->State());
  for (int I = 0; I < 8; ++I)
    Other.Send(Report);
  ASSERT_TRUE(PollUntil([&] { return Channel->Receiver()->BytesRead() == 16 * Report.size(); }));
  EXPECT_EQ(std::vector<std::uint16_t>{ecText}, Events);
  EXPECT_EQ(std::vector<std::string>{Unreadable}, EventTexts);
  EXPECT_TRUE(Reports.empty());

  // The receiver's key is stored: the unreadable link is replaced at once, not after the
  // reconnect interval, and the new one is read.
  StoreKey("00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF");
  Poll();
  EXPECT_TRUE(Peer.WaitClosed());
  TLoopbackPeer Again = Listener.Accept();
  ASSERT_TRUE(Again.Valid());
  EXPECT_TRUE(PollUntilState(chWaitingForReceiver));
  TEncryptedPeer Matching(Again, "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF");
  Matching.Send(Report);
  ASSERT_TRUE(PollUntil([&] { return Reports.size() == 1; }));
  EXPECT_EQ(std::string(1, ACK), Matching.Receive(1));
}

TEST_F(CIDServerTcpTest, KeyThatTurnsBadClosesTheOpenLink) {
  StoreKey("2B-7E-15-16-28-AE-D2-A6-AB-F7-15-88-09-CF-4F-3C");
  Channel->SetKeys(&Keys);
  TLoopbackPeer Peer = Connect(Listener);
  StoreKeyLine("Encryption key = string \"2B-7E\"");
  EXPECT_FALSE(Poll());
  EXPECT_TRUE(Peer.WaitClosed());
  EXPECT_EQ(TState(chNotConnected, InvalidLength), Now());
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
  EXPECT_FALSE(Poll());
  EXPECT_EQ(
      (std::vector<TState>{
          {chNotConnected, ""}, {chConnecting, "1/9600-8-N-1"}, {chWaitingForReceiver, Waiting}}),
      States);
  Pty.Send(LinkTest);
  ASSERT_TRUE(PollUntilState(chReceiverOnline));
  EXPECT_EQ(std::vector<std::uint16_t>{ecReceiverOnline}, Events);
}

// Serial links are not encrypted: a key stored for a serial channel is refused with one event,
// and the link works in clear.
TEST_F(CIDServerSerialTest, KeyOfASerialChannelIsRefusedAndTheLinkWorksInClear) {
  StoreKey("2B-7E-15-16-28-AE-D2-A6-AB-F7-15-88-09-CF-4F-3C");
  Channel->SetKeys(&Keys);
  Channel->SetComAddress("1/9600-8-N-1");
  Channel->SetEnabled(true);
  Poll();
  Pty.Send(LinkTest);
  ASSERT_TRUE(PollUntilState(chReceiverOnline));
  EXPECT_EQ((std::vector<std::uint16_t>{ecText, ecReceiverOnline}), Events);
  EXPECT_EQ(
      "Channel 401 is a serial channel: serial links are not encrypted, its encryption key "
      "is not used",
      EventTexts[0]);
}

TEST_F(CIDServerSerialTest, PortThatCannotBeOpenedIsTriedAgainAfterTheInterval) {
  Channel->SetComAddress("7/9600-8-N-1");
  Channel->SetEnabled(true);
  EXPECT_FALSE(Poll());
  const TState Failed(chNotConnected, "Ошибка при открытии порта 7: No such file or directory");
  EXPECT_EQ(Failed, Now());
  EXPECT_TRUE(Events.empty());

  States.clear();
  Clock.Advance(30000);
  EXPECT_FALSE(Poll());
  EXPECT_TRUE(States.empty()) << "no attempt within the interval";
  Clock.Advance(1);
  EXPECT_FALSE(Poll());
  EXPECT_EQ((std::vector<TState>{{chConnecting, "7/9600-8-N-1"}, Failed}), States);
  EXPECT_TRUE(Events.empty());
}

}  // namespace
}  // namespace pelmar
