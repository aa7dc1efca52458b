// ctest-label: os
//
// The DC-09 receiver on the loopback interface, as panels use it: what is answered when and how,
// over TCP and UDP, plain and encrypted; repeats; presences on the fake clock; and the limits
// that keep a hostile peer from holding it.
#include "DC09Receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Exception.h"
#include "FakeClock.h"
#include "LoopbackPeer.h"
#include "Wait.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t Noon = 1765627200;  // 2025-12-13 12:00:00 UTC

const TDC09Key Key{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                   0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

TDC09Message Message(const std::string& Id, const std::string& Sequence, const std::string& Account,
                     const std::string& Data, std::optional<std::int64_t> Stamped = Noon) {
  TDC09Message M;
  M.Id = Id;
  M.Sequence = Sequence;
  M.Receiver = "1";
  M.Line = "2";
  M.Account = Account;
  M.Data = Data;
  if (Stamped)
    M.Time = TDC09Time::FromUnixSeconds(*Stamped);
  return M;
}

std::string AdmCid(const std::string& Sequence, const std::string& Account = "1234",
                   const std::string& Event = "1130 01 003") {
  return BuildDC09(Message("ADM-CID", Sequence, Account, "#" + Account + "|" + Event));
}

std::string Null(const std::string& Account = "1234") {
  return BuildDC09(Message("NULL", "0000", Account, ""));
}

test::TLoopbackPeer Connect(std::uint16_t Port, const char* From = "127.0.0.1",
                            int ReceiveBuffer = 0) {
  return test::ConnectLoopback(Port, From, ReceiveBuffer);
}

// One answer: the bytes up to its CR, without LF and CR; empty when none came within Limit.
std::string Answer(test::TLoopbackPeer& Peer, int Limit = 5000) {
  std::string Frame;
  while (true) {
    const std::string Byte = Peer.Receive(1, Limit);
    if (Byte.empty())
      return "";
    if (Byte == "\r")
      return Frame;
    if (Byte != "\n")
      Frame += Byte;
  }
}

// The answer's message, read with Key.
TDC09Message Read(const std::string& Frame) {
  const TDC09Parsed Parsed = ParseDC09(Frame, [](const std::string&) { return Key; });
  EXPECT_EQ(TDC09Fault::None, Parsed.Fault) << Parsed.Reason << ": " << Frame;
  return Parsed.Message;
}

class DC09ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Receiver.SetUtcNow([this] { return UtcNow; });
    Receiver.SetOnProblem([this](const std::string& Text) { Problems.push_back(Text); });
    Receiver.Open("127.0.0.1:0");
    ASSERT_NE(0, Receiver.Port());
  }

  // Polls until Count reports came in all (or 5 s passed); the reports so far.
  const std::vector<TReceivedReport>& PollFor(std::size_t Count) {
    test::WaitUntil(5000ms, [&] {
      test::WaitReadable(Receiver.WaitHandle(), 10ms);
      Receiver.Poll(Reports);
      return Reports.size() >= Count;
    });
    return Reports;
  }
  // Polls a few times while Peer waits for an answer it may not get.
  void PollAWhile() {
    for (int I = 0; I < 20; ++I) {
      test::WaitReadable(Receiver.WaitHandle(), 5ms);
      Receiver.Poll(Reports);
    }
  }

  test::TFakeClock Clock;
  std::int64_t UtcNow = Noon;
  TDC09Receiver Receiver;
  std::vector<TReceivedReport> Reports;
  std::vector<std::string> Problems;
};

// A report over TCP is answered only once acknowledged; one not acknowledged by the next Poll
// is forgotten, and its resend is a report again; a repeat of one stored is answered at once
// and not reported; several messages in one segment and one cut in two are all read.
TEST_F(DC09ReceiverTest, TcpReportsAreAnsweredOnceStoredAndRepeatsOnlyAnswered) {
  auto Panel = Connect(Receiver.Port());
  Panel.Send(AdmCid("0001"));
  ASSERT_EQ(1u, PollFor(1).size());
  EXPECT_EQ(0x1234u, Reports[0].Msg.Account);
  EXPECT_EQ(0x130, Reports[0].Msg.Code);
  EXPECT_EQ(3u, Reports[0].Msg.Zone);
  EXPECT_EQ("1234/0001", Reports[0].Identity);
  EXPECT_EQ("", Answer(Panel, 100)) << "nothing before it is stored";

  // Not stored: the next Poll forgets it, and the resend comes as a report again.
  Reports.clear();
  Panel.Send(AdmCid("0001"));
  ASSERT_EQ(1u, PollFor(1).size());
  Receiver.Acknowledge(Reports[0].Token);
  Receiver.Acknowledge(Reports[0].Token);
  const TDC09Message Ack = Read(Answer(Panel));
  EXPECT_EQ("ACK", Ack.Id);
  EXPECT_EQ("0001", Ack.Sequence);
  EXPECT_EQ("1", Ack.Receiver.value_or(""));
  EXPECT_EQ("2", Ack.Line);
  EXPECT_EQ("1234", Ack.Account.value_or(""));
  EXPECT_EQ("", Ack.Data);
  EXPECT_FALSE(Ack.Time) << "a plain answer carries no time";
  EXPECT_EQ("", Answer(Panel, 50)) << "answered once";

  // The answer got lost: the repeat is answered at once, not reported.
  Reports.clear();
  Panel.Send(AdmCid("0001"));
  PollAWhile();
  EXPECT_EQ("0001", Read(Answer(Panel)).Sequence);
  EXPECT_TRUE(Reports.empty());
  EXPECT_EQ(1u, Receiver.Counts().Repeats);

  // Two in one segment, one cut in two; the same sequence with other data is another report.
  const std::string Third = AdmCid("0003");
  Reports.clear();
  Panel.Send(AdmCid("0002") + AdmCid("0001", "1234", "3130 01 003") + Third.substr(0, 9));
  ASSERT_EQ(2u, PollFor(2).size());
  EXPECT_EQ("1234/0002", Reports[0].Identity);
  EXPECT_EQ(qfRestore, Reports[1].Msg.Qualifier);
  for (const TReceivedReport& R : Reports)
    Receiver.Acknowledge(R.Token);
  EXPECT_EQ("0002", Read(Answer(Panel)).Sequence);
  EXPECT_EQ("0001", Read(Answer(Panel)).Sequence);
  Reports.clear();
  Panel.Send(Third.substr(9));
  ASSERT_EQ(1u, PollFor(1).size());
  EXPECT_EQ("1234/0003", Reports[0].Identity);
  Receiver.Acknowledge(Reports[0].Token);
  EXPECT_EQ("0003", Read(Answer(Panel)).Sequence);
}

// What each kind of message gets at once, without a report.
TEST_F(DC09ReceiverTest, AnswersThatNeedNoStorage) {
  Receiver.SetKeyOf([](const std::string& Account) -> std::optional<TDC09Key> {
    if (Account == "5678")
      return Key;
    return std::nullopt;
  });
  std::string BadCrc = AdmCid("0001");
  BadCrc[1] = BadCrc[1] == '0' ? '1' : '0';
  TDC09Message Skewed = Message("ADM-CID", "0002", "1234", "#1234|1130 01 003", Noon - 41);
  TDC09Message Ahead = Message("NULL", "0003", "1234", "", Noon + 21);
  TDC09Message Edge = Message("NULL", "0004", "1234", "", Noon - 40);
  TDC09Message Plain = Message("NULL", "0005", "5678", "");
  TDC09Message Foreign = Message("SIA-XYZ", "0006", "1234", "");
  TDC09Message ForeignKey = Message("NULL", "0007", "9999", "");

  struct TCase {
    const char* Name;
    std::string Frame;
    const char* Answer;  // the answer's ID; "" for none
  } Cases[] = {
      {"a NULL poll", Null(), "ACK"},
      {"a NULL poll without a time", BuildDC09(Message("NULL", "0000", "1234", "", std::nullopt)),
       "ACK"},
      {"a wrong CRC", BadCrc, ""},
      {"41 s behind", BuildDC09(Skewed), "NAK"},
      {"21 s ahead", BuildDC09(Ahead), "NAK"},
      {"40 s behind", BuildDC09(Edge), "ACK"},
      {"in clear from an account with a key", BuildDC09(Plain), "DUH"},
      {"an ID the channel does not take", BuildDC09(Foreign), "DUH"},
      {"encrypted for an account without a key", BuildDC09(ForeignKey, &Key), "DUH"},
      {"ADM-CID data that is no Contact ID",
       BuildDC09(Message("ADM-CID", "0008", "1234", "#1234|9999")), "DUH"},
  };
  auto Panel = Connect(Receiver.Port());
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Panel.Send(Case.Frame);
    PollAWhile();
    const std::string Frame = Answer(Panel, *Case.Answer ? 5000 : 100);
    EXPECT_EQ(Case.Answer, Frame.empty() ? "" : Read(Frame).Id);
    if (std::string(Case.Answer) == "NAK") {
      EXPECT_EQ(TDC09Time::FromUnixSeconds(Noon), Read(Frame).Time)
          << "the receiver's time, so that the panel sets its clock";
    }
  }
  EXPECT_TRUE(Reports.empty());
  ASSERT_FALSE(Problems.empty());
  EXPECT_NE(std::string::npos, Problems[0].find("127.0.0.1")) << Problems[0];

  // A window that is not checked takes any time.
  Receiver.SetWindow(TTimeWindow::Parse("off"));
  Panel.Send(BuildDC09(Skewed));
  EXPECT_EQ(1u, PollFor(1).size());
}

// An encrypted report is answered with an encrypted ACK carrying the receiver's time; an
// account's key is its own, another account's messages in clear go on.
TEST_F(DC09ReceiverTest, EncryptedReportGetsAnEncryptedAck) {
  Receiver.SetKeyOf([](const std::string& Account) -> std::optional<TDC09Key> {
    if (Account == "5678")
      return Key;
    return std::nullopt;
  });
  auto Panel = Connect(Receiver.Port());
  Panel.Send(BuildDC09(Message("ADM-CID", "0042", "5678", "#5678|1130 02 004"), &Key));
  Panel.Send(AdmCid("0043"));
  ASSERT_EQ(2u, PollFor(2).size());
  EXPECT_EQ(0x5678u, Reports[0].Msg.Account);
  EXPECT_EQ(4u, Reports[0].Msg.Zone);
  UtcNow = Noon + 5;
  Receiver.Acknowledge(Reports[0].Token);
  Receiver.Acknowledge(Reports[1].Token);
  const std::string Frame = Answer(Panel);
  EXPECT_NE(std::string::npos, Frame.find("\"*ACK\"0042")) << Frame;
  const TDC09Message Ack = Read(Frame);
  EXPECT_TRUE(Ack.Encrypted);
  EXPECT_EQ(TDC09Time::FromUnixSeconds(Noon + 5), Ack.Time);
  EXPECT_FALSE(Read(Answer(Panel)).Encrypted);
}

// Over UDP each datagram stands alone and the answer goes to the address it came from.
TEST_F(DC09ReceiverTest, UdpReportsAndPollsAreAnsweredToTheirSender) {
  const int Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Receiver.Port());
  ::inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
  ASSERT_EQ(0, ::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof(To)));
  test::TLoopbackPeer Panel(Fd);
  const std::string Report = AdmCid("0009");
  ASSERT_EQ(static_cast<ssize_t>(Report.size()), ::send(Fd, Report.data(), Report.size(), 0));
  ASSERT_EQ(1u, PollFor(1).size());
  Receiver.Acknowledge(Reports[0].Token);
  char Buffer[512];
  ASSERT_TRUE(test::WaitReadable(Fd));
  ssize_t Got = ::recv(Fd, Buffer, sizeof(Buffer), 0);
  ASSERT_GT(Got, 2);
  EXPECT_EQ("0009", Read(std::string(Buffer + 1, static_cast<std::size_t>(Got) - 2)).Sequence);

  const std::string Poll = Null();
  ASSERT_EQ(static_cast<ssize_t>(Poll.size()), ::send(Fd, Poll.data(), Poll.size(), 0));
  PollAWhile();
  ASSERT_TRUE(test::WaitReadable(Fd));
  Got = ::recv(Fd, Buffer, sizeof(Buffer), 0);
  ASSERT_GT(Got, 2);
  EXPECT_EQ("ACK", Read(std::string(Buffer + 1, static_cast<std::size_t>(Got) - 2)).Id);
}

// A panel is present from its first message, lost after the time-out of silence, and present
// again when heard; each change told once.
TEST_F(DC09ReceiverTest, PresenceFollowsThePanelsMessages) {
  Receiver.SetTimeout(60000);
  auto Panel = Connect(Receiver.Port());
  Panel.Send(Null("1234") + Null("ABC"));
  PollAWhile();
  EXPECT_EQ(2u, Receiver.PresentCount());
  EXPECT_TRUE(Receiver.TakePresenceChanges().empty()) << "a first message is no change";
  Clock.Advance(30000);
  Panel.Send(Null("ABC"));
  PollAWhile();
  Clock.Advance(30001);
  Receiver.Poll(Reports);
  EXPECT_EQ(1u, Receiver.PresentCount());
  EXPECT_EQ(1u, Receiver.LostCount());
  auto Changes = Receiver.TakePresenceChanges();
  ASSERT_EQ(1u, Changes.size());
  EXPECT_EQ("1234", Changes[0].Account);
  EXPECT_FALSE(Changes[0].Present);
  Panel.Send(Null("1234"));
  PollAWhile();
  Changes = Receiver.TakePresenceChanges();
  ASSERT_EQ(1u, Changes.size());
  EXPECT_TRUE(Changes[0].Present);
  EXPECT_EQ(0u, Receiver.LostCount());
}

// The caps: a source past its share is refused, a connection that sends nothing is closed
// after the first-message time-out, a peer that takes none of its answers is closed, and one
// connection's reports per poll are bounded.
TEST(DC09ReceiverLimitsTest, CapsAndTimeOutsHoldAHostilePeer) {
  test::TFakeClock Clock;
  TDC09Limits Limits;
  Limits.MaxPerSource = 2;
  Limits.MaxOutput = 64;
  Limits.MaxUnanswered = 3;
  TDC09Receiver Receiver(Limits);
  Receiver.SetUtcNow([] { return Noon; });
  std::vector<std::string> Problems;
  Receiver.SetOnProblem([&](const std::string& Text) { Problems.push_back(Text); });
  Receiver.Open("127.0.0.1:0");
  std::vector<TReceivedReport> Reports;
  auto PollUntil = [&](const std::function<bool()>& Done) {
    return test::WaitUntil(5000ms, [&] {
      test::WaitReadable(Receiver.WaitHandle(), 10ms);
      Receiver.Poll(Reports);
      return Done();
    });
  };

  auto First = Connect(Receiver.Port());
  auto Second = Connect(Receiver.Port());
  auto Third = Connect(Receiver.Port());
  EXPECT_TRUE(PollUntil([&] { return Receiver.Counts().Refused == 1; }));
  EXPECT_TRUE(Third.WaitClosed());
  EXPECT_EQ(2u, Receiver.ConnectionCount());
  ASSERT_FALSE(Problems.empty());
  EXPECT_NE(std::string::npos, Problems[0].find("refused")) << Problems[0];
  // Another source still gets in.
  auto Other = Connect(Receiver.Port(), "127.0.0.2");
  EXPECT_TRUE(PollUntil([&] { return Receiver.ConnectionCount() == 3; }));

  // Silent past the first-message time-out: closed.
  Other.Send(Null());
  EXPECT_TRUE(PollUntil([&] { return Receiver.Counts().Polls == 1; }));
  EXPECT_EQ("ACK", Read(Answer(Other)).Id);
  Clock.Advance(Limits.FirstMessageTimeout + 1);
  EXPECT_TRUE(PollUntil([&] { return Receiver.ConnectionCount() == 1; }));
  EXPECT_TRUE(First.WaitClosed());
  EXPECT_TRUE(Second.WaitClosed());

  // Reports of one connection beyond MaxUnanswered wait in the socket.
  std::string Burst;
  for (int I = 1; I <= 5; ++I)
    Burst += AdmCid("000" + std::to_string(I));
  Other.Send(Burst);
  EXPECT_TRUE(PollUntil([&] { return Reports.size() >= 3; }));
  EXPECT_EQ(3u, Reports.size());
  EXPECT_TRUE(test::WaitReadable(Receiver.WaitHandle(), 0ms))
      << "what is held back makes the next poll come at once";
  Reports.clear();
  EXPECT_TRUE(PollUntil([&] { return Reports.size() >= 2; })) << "read on after the next poll";

  // A flood of polls whose answers are never read: closed once its answers pass MaxOutput.
  std::string Flood;
  for (int I = 0; I < 40000; ++I)
    Flood += Null();
  auto Flooder = Connect(Receiver.Port(), "127.0.0.3", 2048);
  ASSERT_TRUE(PollUntil([&] { return Receiver.ConnectionCount() == 2; }));
  std::size_t Sent = 0;
  EXPECT_TRUE(PollUntil([&] {
    const ssize_t N =
        ::send(Flooder.Fd(), Flood.data() + Sent, Flood.size() - Sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (N > 0)
      Sent += static_cast<std::size_t>(N);
    return Receiver.ConnectionCount() == 1;
  }));
  EXPECT_LT(Receiver.Counts().Polls, 40000u) << "closed long before its polls were all answered";
}

TEST(DC09ReceiverAddressTest, ListeningAddresses) {
  struct TCase {
    const char* Address;
    const char* Host;  // nullptr: refused
    std::uint16_t Port;
  } Cases[] = {
      {"3061", "", 3061},          {":3061", "", 3061},   {"10.0.0.5:3061", "10.0.0.5", 3061},
      {"[::1]:3061", "::1", 3061}, {"0", "", 0},          {"", nullptr, 0},
      {"65536", nullptr, 0},       {"host:", nullptr, 0}, {"::1:3061", nullptr, 0},
      {"3061x", nullptr, 0},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Address);
    std::string Host = "?";
    std::uint16_t Port = 1;
    if (Case.Host == nullptr) {
      EXPECT_THROW(TDC09Receiver::ParseAddress(Case.Address, Host, Port), Exception);
      continue;
    }
    TDC09Receiver::ParseAddress(Case.Address, Host, Port);
    EXPECT_EQ(Case.Host, Host);
    EXPECT_EQ(Case.Port, Port);
  }
  // A port taken: the text names the address and why.
  TDC09Receiver First;
  First.Open("127.0.0.1:0");
  TDC09Receiver Second;
  try {
    Second.Open("127.0.0.1:" + std::to_string(First.Port()));
    ADD_FAILURE() << "listened on a port taken";
  } catch (const Exception& E) {
    EXPECT_NE(std::string::npos, E.Message().find("Cannot listen on \"127.0.0.1:")) << E.Message();
    EXPECT_FALSE(Second.IsOpen());
  }
}

}  // namespace
}  // namespace pelmar
