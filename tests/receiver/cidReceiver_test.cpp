#include "cidReceiver.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "FakeClock.h"
#include "LogCapture.h"
#include "MemoryChannel.h"
#include "SurGardFrames.h"

namespace pelmar {
namespace {

using test::TFakeClock;
using test::TLogCapture;
using test::TMemoryChannel;

const std::string Report = test::ReportFrame();
const std::string LinkTest = test::LinkTestFrame();
const std::string Ack(1, ACK);

class ReceiverTest : public ::testing::Test {
 protected:
  ReceiverTest() { Channel.Open(); }

  // One poll; the reports it gave are added to Reports.
  void Poll() {
    std::vector<TReceivedReport> Read;
    Receiver.Poll(Read);
    Reports.insert(Reports.end(), Read.begin(), Read.end());
  }
  // Answers the last report read.
  void AcknowledgeLast() {
    ASSERT_FALSE(Reports.empty());
    Receiver.Acknowledge(Reports.back().Token);
  }

  TFakeClock Clock;
  TLogCapture Log;
  TMemoryChannel Channel;
  TReceiver Receiver{TcspSurGardCID::Create, Channel};
  std::vector<TReceivedReport> Reports;
};

// A report is answered only when its reader says so, once; a link test at once.
TEST_F(ReceiverTest, ReportWaitsForItsAcknowledgementLinkTestIsAnsweredAtOnce) {
  Receiver.SetAckEvents(true);
  Channel.Input = Report;
  Poll();
  ASSERT_EQ(1u, Reports.size());
  EXPECT_EQ(304, Reports[0].Msg.Code);
  EXPECT_EQ("", Channel.Output) << "answered before it was stored";
  AcknowledgeLast();
  EXPECT_EQ(Ack, Channel.Output);
  EXPECT_TRUE(Log.Contains("Ack sent"));
  AcknowledgeLast();
  EXPECT_EQ(Ack, Channel.Output) << "answered twice";

  Channel.Output.clear();
  Channel.Input = LinkTest;
  Poll();
  EXPECT_EQ(1u, Reports.size()) << "a link test is no report";
  EXPECT_EQ(Ack, Channel.Output);

  // Without AckEvents nothing is written.
  Receiver.SetAckEvents(false);
  Channel.Output.clear();
  Channel.Input = LinkTest + Report;
  Poll();
  AcknowledgeLast();
  EXPECT_EQ("", Channel.Output);
}

// Only the frame the receiver waits for is answered: the last one decoded on the current
// connection. Several frames in one poll give their reports in order, and one answer for a link
// test only when it came last.
TEST_F(ReceiverTest, OnlyTheFrameTheReceiverWaitsForIsAnswered) {
  Receiver.SetAckEvents(true);
  const std::string Other = test::ReportFrame("1234", 'R');
  Channel.Input = Report + LinkTest + Other;
  Channel.MaxRead = 100;
  Poll();
  ASSERT_EQ(2u, Reports.size());
  EXPECT_EQ(qfRestore, Reports[1].Msg.Qualifier);
  EXPECT_LT(Reports[0].Token, Reports[1].Token);
  EXPECT_EQ("", Channel.Output) << "the link test was not the last";
  Receiver.Acknowledge(Reports[0].Token);
  EXPECT_EQ("", Channel.Output) << "the receiver went on since";
  Receiver.Acknowledge(Reports[1].Token);
  EXPECT_EQ(Ack, Channel.Output);

  // A report of an earlier connection is not answered on a new one.
  Channel.Output.clear();
  Channel.Input = Report;
  Poll();
  Receiver.ConnectionStarted();
  AcknowledgeLast();
  EXPECT_EQ("", Channel.Output);
}

// Before a report's acknowledgement is written, what waits on the link is read: copies of the
// report are resends of it and go with it; anything else means the receiver no longer waits for
// this acknowledgement, which is then not written. What is not a copy is decoded at the next
// poll.
TEST_F(ReceiverTest, ResendsWaitingOnTheLinkGoWithTheAcknowledgement) {
  Receiver.SetAckEvents(true);
  const std::string Other = test::ReportFrame("1234", 'R');
  struct {
    const char* Name;
    std::string Waiting;  // arrived after the report was read, before its acknowledgement
    bool Acknowledged;
    std::size_t ReportsAfter;  // decoded by the next poll
  } Cases[] = {
      {"nothing", "", true, 0},
      {"one copy", Report, true, 0},
      {"three copies", Report + Report + Report, true, 0},
      {"a copy still arriving", Report + Report.substr(0, 10), true, 0},
      {"the next report", Other, false, 1},
      {"a copy, then the next report", Report + Other, false, 1},
      {"line noise", "xyz", false, 0},
  };
  for (const auto& C : Cases) {
    Channel.Output.clear();
    Reports.clear();
    Clock.Advance(2000);  // what the case before left half read is stale
    Channel.Input = Report;
    Poll();
    ASSERT_EQ(1u, Reports.size()) << C.Name;
    Channel.Input = C.Waiting;
    AcknowledgeLast();
    EXPECT_EQ(C.Acknowledged ? Ack : "", Channel.Output) << C.Name;
    EXPECT_EQ("", Channel.Input) << C.Name << ": read before the acknowledgement";
    Reports.clear();
    Poll();
    EXPECT_EQ(C.ReportsAfter, Reports.size()) << C.Name;
  }
}

TEST_F(ReceiverTest, ReadsAtMost100BytesPerPoll) {
  Channel.Input = std::string(150, 'x');
  Poll();
  EXPECT_EQ(50u, Channel.Input.size());
}

TEST_F(ReceiverTest, LinkTestRefreshesPresenceButIsNoReport) {
  Receiver.SetTimeout(30000);
  Clock.Advance(40000);
  Poll();
  EXPECT_FALSE(Receiver.Online());
  Channel.Input = LinkTest;
  Poll();
  EXPECT_TRUE(Reports.empty());
  EXPECT_EQ(Clock.Ticks(), Receiver.LastMessageTick());
  EXPECT_TRUE(Receiver.Online());
}

// A report whose type digits are "00" is still a report: dropping it as a link test left it
// unacknowledged, and the receiver resent it for ever.
TEST_F(ReceiverTest, ReportOfTypeZeroIsAReport) {
  Receiver.SetAckEvents(true);
  Channel.Input = std::string("5011 001234E13001003") + DC4;
  Poll();
  ASSERT_EQ(1u, Reports.size());
  EXPECT_EQ(0, Reports[0].Msg.MessageType);
  EXPECT_EQ(0x1234u, Reports[0].Msg.Account);
  AcknowledgeLast();
  EXPECT_EQ(Ack, Channel.Output);
}

// Whether the receiver has spoken on the current connection: any decoded message counts, and a
// new connection starts unheard with a whole time-out.
TEST_F(ReceiverTest, HeardSinceTheConnectionStarted) {
  Receiver.SetTimeout(30000);
  EXPECT_FALSE(Receiver.Heard());
  Channel.Input = LinkTest;
  Poll();
  EXPECT_TRUE(Receiver.Heard());

  Clock.Advance(40000);
  Receiver.ConnectionStarted();
  EXPECT_FALSE(Receiver.Heard());
  EXPECT_EQ(Clock.Ticks(), Receiver.LastMessageTick());
  Poll();
  EXPECT_TRUE(Receiver.Online()) << "a new connection gets a whole time-out";
}

TEST_F(ReceiverTest, OnlineFollowsSilenceAcrossTickWrap) {
  Receiver.SetTimeout(30000);
  Clock.SetTicks(0xFFFFF000u);
  Channel.Input = LinkTest;
  Poll();
  EXPECT_TRUE(Receiver.Online());
  Clock.Advance(29999);  // wraps past 2^32
  Poll();
  EXPECT_TRUE(Receiver.Online());
  Clock.Advance(1);
  Poll();
  EXPECT_FALSE(Receiver.Online()) << "30 s of silence";
}

TEST_F(ReceiverTest, ZeroTimeoutNeverOnline) {
  Channel.Input = LinkTest;
  Poll();
  EXPECT_FALSE(Receiver.Online());
}

TEST_F(ReceiverTest, ReadFailureClosesChannelAndKeepsOnline) {
  Receiver.SetTimeout(30000);
  Channel.Input = LinkTest;
  Poll();
  ASSERT_TRUE(Receiver.Online());
  std::vector<int> Statuses;
  Channel.SetOnStatus([&](TCustomChannel& C) { Statuses.push_back(C.Status()); });
  Channel.FailRead = "line dropped";
  Clock.Advance(60000);
  try {
    Poll();
    FAIL() << "no exception";
  } catch (const EChannelError& E) {
    EXPECT_EQ("line dropped", E.Message());
  }
  EXPECT_EQ(std::vector<int>{0}, Statuses);
  EXPECT_TRUE(Receiver.Online());
  EXPECT_EQ(0, Channel.Purges) << "the closed channel is not purged";
}

// A failed write of a link test's or a report's answer closes the channel and is raised; the
// report is not answered again.
TEST_F(ReceiverTest, WriteFailureClosesTheChannelAndIsRaised) {
  Receiver.SetAckEvents(true);
  Channel.Input = LinkTest;
  Channel.FailWrite = "write failed";
  EXPECT_THROW(Poll(), EChannelError);
  EXPECT_FALSE(Channel.IsOpen());

  Channel.Open();
  Channel.Input = Report;
  Poll();
  Channel.FailWrite = "write failed";
  EXPECT_THROW(AcknowledgeLast(), EChannelError);
  EXPECT_FALSE(Channel.IsOpen());
  Channel.Open();
  AcknowledgeLast();
  EXPECT_EQ("", Channel.Output);
}

}  // namespace
}  // namespace pelmar
