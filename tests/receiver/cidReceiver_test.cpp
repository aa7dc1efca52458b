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

class ReceiverTest : public ::testing::Test {
 protected:
  ReceiverTest() {
    Channel.Open();
    Receiver.SetOnMessage([this](TciMessage& Msg) {
      Reports.push_back(Msg);
      Msg.Ack = HandlerAcks;
      Msg.AckHeld = HandlerHolds;
    });
  }

  TFakeClock Clock;
  TLogCapture Log;
  TMemoryChannel Channel;
  TReceiver Receiver{TcspSurGardCID::Create, Channel};
  std::vector<TciMessage> Reports;
  bool HandlerAcks = true;
  bool HandlerHolds = false;
};

TEST_F(ReceiverTest, AcknowledgesHandledReportOnce) {
  Receiver.SetAckEvents(true);
  Channel.Input = Report;
  Receiver.Poll();
  ASSERT_EQ(1u, Reports.size());
  EXPECT_EQ(304, Reports[0].Code);
  EXPECT_EQ(std::string(1, ACK), Channel.Output);
  EXPECT_TRUE(Log.Contains("Ack sent"));
  EXPECT_FALSE(Receiver.Protocol().AckPending());
}

TEST_F(ReceiverTest, SeveralFramesInOnePollGiveOneAckForTheLast) {
  Receiver.SetAckEvents(true);
  Channel.Input = Report + LinkTest + Report;
  Channel.MaxRead = 100;
  Receiver.Poll();
  EXPECT_EQ(2u, Reports.size());
  EXPECT_EQ(std::string(1, ACK), Channel.Output);

  Channel.Output.clear();
  HandlerAcks = false;
  Channel.Input = LinkTest + Report;
  Receiver.Poll();
  EXPECT_EQ("", Channel.Output) << "the last frame, a report nobody took, decides";
}

// A held acknowledgement waits for its release: written once when the report was stored,
// dropped when it was not, and gone when a later frame of the receiver came meanwhile.
TEST_F(ReceiverTest, HeldAcknowledgementWaitsForItsRelease) {
  Receiver.SetAckEvents(true);
  HandlerAcks = false;
  HandlerHolds = true;
  struct {
    const char* Name;
    std::string Then;  // read after the held report, before the release
    bool Stored;
    std::string Written;  // at the release
  } Cases[] = {
      {"stored", "", true, std::string(1, ACK)},
      {"not stored", "", false, ""},
      {"its copy came again", Report, true, std::string(1, ACK)},
      {"a link test came after it", LinkTest, true, ""},
  };
  for (const auto& C : Cases) {
    Channel.Output.clear();
    Channel.Input = Report;
    Receiver.Poll();
    EXPECT_EQ("", Channel.Output) << C.Name << ": written before the release";
    EXPECT_TRUE(Receiver.AckHeld()) << C.Name;
    Channel.Input = C.Then;
    Receiver.Poll();
    const std::string Before = Channel.Output;
    Receiver.ReleaseHeldAck(C.Stored);
    EXPECT_EQ(C.Written, Channel.Output.substr(Before.size())) << C.Name;
    EXPECT_FALSE(Receiver.AckHeld()) << C.Name;
    Receiver.ReleaseHeldAck(true);
    EXPECT_EQ(Before + C.Written, Channel.Output) << C.Name << ": released twice";
  }
  // Without AckEvents nothing is written, held or not.
  Receiver.SetAckEvents(false);
  Channel.Output.clear();
  Channel.Input = Report;
  Receiver.Poll();
  Receiver.ReleaseHeldAck(true);
  EXPECT_EQ("", Channel.Output);
}

// Before a report's acknowledgement is written, what waits on the link is read: copies of the
// report are resends of it and go with it; anything else means the receiver no longer waits for
// this acknowledgement, which is then not written. What is not a copy is decoded at the next
// poll.
TEST_F(ReceiverTest, ResendsWaitingOnTheLinkGoWithTheAcknowledgement) {
  Receiver.SetAckEvents(true);
  HandlerAcks = false;
  HandlerHolds = true;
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
    Receiver.Poll();
    ASSERT_EQ(1u, Reports.size()) << C.Name;
    Channel.Input = C.Waiting;
    Receiver.ReleaseHeldAck(true);
    EXPECT_EQ(C.Acknowledged ? std::string(1, ACK) : "", Channel.Output) << C.Name;
    EXPECT_EQ("", Channel.Input) << C.Name << ": read before the acknowledgement";
    Reports.clear();
    Receiver.Poll();
    EXPECT_EQ(C.ReportsAfter, Reports.size()) << C.Name;
  }
  // A report acknowledged at once folds its resends the same way.
  HandlerAcks = true;
  HandlerHolds = false;
  Channel.Output.clear();
  Reports.clear();
  Clock.Advance(2000);
  Channel.Input = Report + Report + Report + Report + Report + Report;
  Receiver.Poll();
  EXPECT_EQ(std::string(1, ACK), Channel.Output);
  EXPECT_EQ("", Channel.Input);
  EXPECT_EQ(4u, Reports.size()) << "100 bytes are read: four copies and a part of the fifth";
  Receiver.Poll();
  EXPECT_EQ(4u, Reports.size());
}

TEST_F(ReceiverTest, ReadsAtMost100BytesPerPoll) {
  Channel.Input = std::string(150, 'x');
  Receiver.Poll();
  EXPECT_EQ(50u, Channel.Input.size());
}

TEST_F(ReceiverTest, WithoutAckEventsNothingIsWrittenAndAckStaysPending) {
  Channel.Input = Report;
  Receiver.Poll();
  EXPECT_EQ("", Channel.Output);
  EXPECT_FALSE(Log.Contains("Ack sent"));
  EXPECT_TRUE(Receiver.Protocol().AckPending());
}

TEST_F(ReceiverTest, LinkTestRefreshesPresenceButIsNotPassedOn) {
  Receiver.SetTimeout(30000);
  Clock.Advance(40000);
  Receiver.Poll();
  EXPECT_FALSE(Receiver.Online());
  Channel.Input = LinkTest;
  Receiver.Poll();
  EXPECT_TRUE(Reports.empty());
  EXPECT_EQ(Clock.Ticks(), Receiver.LastMessageTick());
  EXPECT_TRUE(Receiver.Online());
}

// A report whose type digits are "00" is still a report: dropping it as a link test left it
// unacknowledged, and the receiver resent it for ever.
TEST_F(ReceiverTest, ReportOfTypeZeroIsPassedOnAndAcknowledged) {
  Receiver.SetAckEvents(true);
  Channel.Input = std::string("5011 001234E13001003") + DC4;
  Receiver.Poll();
  ASSERT_EQ(1u, Reports.size());
  EXPECT_EQ(0, Reports[0].MessageType);
  EXPECT_EQ(0x1234u, Reports[0].Account);
  EXPECT_EQ(std::string(1, ACK), Channel.Output);
}

// Whether the receiver has spoken on the current connection: any decoded message counts, a new
// connection starts unheard with a whole time-out, and a failing report handler neither reaches
// the caller nor earns an acknowledgement.
TEST_F(ReceiverTest, HeardSinceTheConnectionStarted) {
  Receiver.SetTimeout(30000);
  Receiver.SetAckEvents(true);
  EXPECT_FALSE(Receiver.Heard());
  Channel.Input = LinkTest;
  Receiver.Poll();
  EXPECT_TRUE(Receiver.Heard());

  Clock.Advance(40000);
  Receiver.ConnectionStarted();
  EXPECT_FALSE(Receiver.Heard());
  EXPECT_EQ(Clock.Ticks(), Receiver.LastMessageTick());
  Receiver.Poll();
  EXPECT_TRUE(Receiver.Online()) << "a new connection gets a whole time-out";

  Receiver.SetOnMessage([](TciMessage&) { throw std::runtime_error("database down"); });
  Channel.Output.clear();
  Channel.Input = Report;
  EXPECT_NO_THROW(Receiver.Poll());
  EXPECT_TRUE(Receiver.Heard());
  EXPECT_EQ("", Channel.Output) << "a report nobody stored is not acknowledged";
}

TEST_F(ReceiverTest, OnlineFollowsSilenceAcrossTickWrap) {
  Receiver.SetTimeout(30000);
  Clock.SetTicks(0xFFFFF000u);
  Channel.Input = LinkTest;
  Receiver.Poll();
  EXPECT_TRUE(Receiver.Online());
  Clock.Advance(29999);  // wraps past 2^32
  Receiver.Poll();
  EXPECT_TRUE(Receiver.Online());
  Clock.Advance(1);
  Receiver.Poll();
  EXPECT_FALSE(Receiver.Online()) << "30 s of silence";
}

TEST_F(ReceiverTest, ZeroTimeoutNeverOnline) {
  Channel.Input = LinkTest;
  Receiver.Poll();
  EXPECT_FALSE(Receiver.Online());
}

TEST_F(ReceiverTest, ReadFailureClosesChannelAndKeepsOnline) {
  Receiver.SetTimeout(30000);
  Channel.Input = LinkTest;
  Receiver.Poll();
  ASSERT_TRUE(Receiver.Online());
  std::vector<int> Statuses;
  Channel.SetOnStatus([&](TCustomChannel& C) { Statuses.push_back(C.Status()); });
  Channel.FailRead = "line dropped";
  Clock.Advance(60000);
  try {
    Receiver.Poll();
    FAIL() << "no exception";
  } catch (const EChannelError& E) {
    EXPECT_EQ("line dropped", E.Message());
  }
  EXPECT_EQ(std::vector<int>{0}, Statuses);
  EXPECT_TRUE(Receiver.Online());
  EXPECT_EQ(0, Channel.Purges) << "the closed channel is not purged";
}

TEST_F(ReceiverTest, WriteFailureDropsTheAckAndPurgeKeepsFirstError) {
  Receiver.SetAckEvents(true);
  Channel.Input = Report;
  Channel.FailWrite = "write failed";
  EXPECT_THROW(Receiver.Poll(), EChannelError);
  EXPECT_FALSE(Receiver.Protocol().AckPending()) << "an ack is not owed twice";
  EXPECT_FALSE(Channel.IsOpen());
}

TEST_F(ReceiverTest, HandlerFailureIsNotAcknowledged) {
  Receiver.SetAckEvents(true);
  Receiver.SetOnMessage([](TciMessage& Msg) {
    Msg.Ack = true;
    throw Exception("database down");
  });
  Channel.Input = Report;
  Receiver.Poll();
  EXPECT_EQ("", Channel.Output);
  EXPECT_TRUE(Channel.IsOpen());
}

}  // namespace
}  // namespace pelmar
