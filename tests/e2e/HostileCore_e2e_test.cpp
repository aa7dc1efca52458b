// ctest-label: e2e
//
// The Contact ID service in one process against a Core service that misbehaves: blocks and
// replies whose lengths run past what follows, negative lengths, 2 GB claims, messages cut
// short, unknown commands, events, list actions and variant tags, and broken answers to the
// log-in and the object list. The service stays up, takes no memory for what is only claimed,
// refuses a command it cannot carry out, drops and reconnects where the connection cannot go
// on, and records and acknowledges a receiver's reports all the while. The process clock is a
// fake one: read time-outs and reconnection pauses pass when the test moves it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "CoreServiceInstallation.h"
#include "FakeClock.h"
#include "FakeCore.h"
#include "Records.h"
#include "ServiceE2E.h"
#include "Wait.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using test::TCoreMessage;
using test::TFakeCore;

constexpr auto Int = &TFakeCore::Int;
constexpr auto Str = &TFakeCore::Str;
constexpr std::int32_t TwoGB = 0x7FFFFFFF;
constexpr std::size_t MiB = 1024 * 1024;

std::string Raw(std::initializer_list<int> Values) {
  std::string S;
  for (int V : Values)
    S += static_cast<char>(V);
  return S;
}

// A push block: 00 02, the count, the messages (the count need not match them).
std::string PushBlock(std::int32_t Count, const std::string& Messages) {
  return Raw({0, 2}) + Int(Count) + Messages;
}

// Count bytes of noise from a fixed seed.
std::string Noise(std::size_t Count, unsigned Seed) {
  std::mt19937 Random(Seed);
  std::string S(Count, '\0');
  for (char& C : S)
    C = static_cast<char>(Random() & 0xFF);
  return S;
}

// How a broken connection ends.
enum TEnd {
  Quit,       // the service says "Quit" and closes it in order
  TimeOut,    // the read time-out passes, and the service resets it without a word
  PeerClose,  // the Core service closes it
  PeerReset,  // the Core service resets it
};

// One TCP channel to the receiver, the account 1234 (ID 200) and its zone 001 (ID 220).
std::string InstallationJson(std::uint16_t ReceiverPort) {
  return R"({ "service": { "name": "ContactID" },
    "channels": [ { "id": 101, "name": "Receiver", "enabled": true, "comType": "tcp",
                    "comAddress": "127.0.0.1:)" +
         std::to_string(ReceiverPort) + R"(", "ackEvents": true, "receiverTimeout": 600 } ],
    "accounts": [ { "id": 200, "name": "Shop", "enabled": true, "number": "1234" } ],
    "zones": [ { "id": 220, "name": "Door", "account": 200, "number": "001" } ] })";
}

// A report every 20 ms, each with a group and zone of its own, so that every acknowledged one
// can be found among the recorded ones.
std::string ReportScript(int Count) {
  std::string Script;
  char Line[64];
  for (int I = 0; I < Count; ++I) {
    std::snprintf(Line, sizeof Line, "report 1234 E 130 %02X %03X\nwait 20\n", 1 + I / 4095 % 255,
                  1 + I % 4095);
    Script += Line;
  }
  return Script;
}

// A field of /proc/self/status in kB: "VmHWM" (peak resident) or "VmPeak" (peak virtual).
std::int64_t MemoryKb(const std::string& Field) {
  const std::string Status = test::ReadFile("/proc/self/status");
  const std::size_t At = Status.find(Field + ":");
  return At == std::string::npos ? -1 : std::stoll(Status.substr(At + Field.size() + 1));
}

// The text of a failed command's result ("ReturnCommand" with 03 and a String); "" for another.
std::string FailureText(const std::string& ReturnParams) {
  if (ReturnParams.size() < 5 || ReturnParams[0] != 3)
    return "";
  return ReturnParams.substr(5);
}

class HostileCoreTest : public test::TServiceE2ETest {
 protected:
  void SetUp() override {
    TServiceE2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    const std::uint16_t Port = StartReceiver(
        "receiver", {"--tcp", "0", "--script", Dir.File("reports.txt", ReportScript(20000))});
    ASSERT_NE(0, Port);
    Installation.LoadFromText(InstallationJson(Port), "hostile.json");
    TBufferProtocol List(64);
    Installation.Objects().ObjectsSaveToBufferFilter(List, [](TCustomSysObject&) { return true; });
    ListAnswer = test::ContentOf(List);
    Settings.CorePort = Core.Port();
    StartService();
    LogIn();
    ASSERT_TRUE(AcksGrow(5)) << "the receiver's reports are not acknowledged";
    FBaseResident = MemoryKb("VmHWM");
    FBaseVirtual = MemoryKb("VmPeak");
    FStarted = true;
  }

  void TearDown() override {
    if (FStarted)
      ExpectEveryAcknowledgedReportRecorded();
    TServiceE2ETest::TearDown();
  }

  // Answers a message of the service: "GetSysObjects" with the installation, any other command
  // with done; events need no answer.
  void Answer(const TCoreMessage& M) {
    if (M.IsEvent)
      return;
    if (M.Name == "GetSysObjects")
      Core.ReplyData(M.Id, ListAnswer);
    else
      Core.ReplyDone(M.Id);
  }

  // Reads and answers what the service sends until a message for which Until holds; that one is
  // returned unanswered.
  TCoreMessage Serve(const std::function<bool(const TCoreMessage&)>& Until) {
    for (;;) {
      TCoreMessage M = Core.ReadMessage();
      if (Until(M))
        return M;
      Answer(M);
    }
  }
  static std::function<bool(const TCoreMessage&)> Command(const std::string& Name) {
    return [Name](const TCoreMessage& M) { return !M.IsEvent && M.Name == Name; };
  }

  // Takes the service's next connection and brings it online.
  void LogIn() {
    Core.AcceptAndLogin();
    Answer(Serve(Command("RegisterForEvents")));
  }

  // Pushes a command and returns the text of the failure the service answers it with ("" when
  // it did not fail).
  std::string Refusal(const std::string& Name, const std::string& Params) {
    Core.Push({TFakeCore::PushedCommand(0, 1, Name, Params)});
    TCoreMessage Return = Serve(Command("ReturnCommand"));
    Core.ReplyDone(Return.Id);
    return FailureText(Return.Params);
  }

  // Whether the connection still serves: a command of an unknown name is refused with its name.
  // A probe that went with an input buffer the service discarded is pushed again.
  bool StillServes() {
    for (int Try = 0; Try < 10; ++Try) {
      const std::string Name = "Probe" + std::to_string(++FProbes);
      Core.Push({TFakeCore::PushedCommand(0, 1, Name)});
      const auto Deadline = std::chrono::steady_clock::now() + 1s;
      while (std::chrono::steady_clock::now() < Deadline) {
        if (!Core.DataPending(50))
          continue;
        TCoreMessage M = Core.ReadMessage();
        Answer(M);
        if (Command("ReturnCommand")(M) &&
            FailureText(M.Params) == "Unknown command: \"" + Name + "\"!")
          return true;
      }
    }
    return false;
  }

  // Waits until the service has closed its connection, moving the clock on in steps of Step ms
  // (0: not at all) for a read time-out to pass.
  bool WaitDropped(std::uint32_t Step) {
    for (int I = 0; I < 200; ++I) {
      if (Core.WaitClosed(Step == 0 ? 100 : 20))
        return true;
      Clock.Advance(Step);
    }
    return false;
  }

  // The messages the service sent before it closed the connection, unread so far.
  std::vector<TCoreMessage> LastMessages() {
    std::vector<TCoreMessage> Out;
    try {
      for (;;)
        Out.push_back(Core.ReadMessage(100));
    } catch (const std::runtime_error&) {
      // The connection's end.
    }
    return Out;
  }

  std::size_t Acks() { return ReceiverFrames("receiver", "ACK").size(); }
  // Whether By more reports are acknowledged.
  bool AcksGrow(std::size_t By) {
    const std::size_t Want = Acks() + By;
    return WaitUntil([&] { return Acks() >= Want; });
  }

  // The errors the service has logged since the From-th.
  std::vector<std::string> ErrorsSince(std::size_t From) {
    std::vector<std::string> All = Host.Errors();
    return std::vector<std::string>(All.begin() + static_cast<std::ptrdiff_t>(From), All.end());
  }

  // The memory of the process grew by far less than what was claimed: nothing of 2 GB was
  // taken, neither touched (resident) nor merely reserved (virtual). The bounds leave room for a
  // sanitizer's quarantine and shadow.
  void ExpectBoundedMemory() {
    const std::int64_t Resident = MemoryKb("VmHWM") - FBaseResident;
    const std::int64_t Virtual = MemoryKb("VmPeak") - FBaseVirtual;
    std::printf("peak resident +%lld kB, peak virtual +%lld kB\n", static_cast<long long>(Resident),
                static_cast<long long>(Virtual));
    EXPECT_LT(Resident, 512 * 1024) << "kB more resident memory at the peak";
    EXPECT_LT(Virtual, 1024 * 1024) << "kB more virtual memory at the peak";
  }

  // Every report the receiver saw acknowledged is recorded: compared by group and zone, each of
  // which the script gives one report.
  void ExpectEveryAcknowledgedReportRecorded() {
    const std::vector<std::string> Acked = ReceiverFrames("receiver", "ACK");
    std::map<std::pair<int, int>, int> Rows;
    for (const auto& Row : Select("SELECT GROUP_IDX, ZONE_IDX FROM CID_EVENTS"))
      ++Rows[{Row[0].AsInteger(), Row[1].AsInteger()}];
    int Missing = 0;
    for (const std::string& Frame : Acked) {
      // "1234:E130:GG:ZZZ"
      const std::pair<int, int> Key{std::stoi(Frame.substr(10, 2), nullptr, 16),
                                    std::stoi(Frame.substr(13, 3), nullptr, 16)};
      Missing += Rows[Key] == 0;
    }
    EXPECT_EQ(0, Missing) << "acknowledged but not recorded, of " << Acked.size();
    EXPECT_LT(0u, Acked.size());
  }

  test::TFakeClock Clock;
  TFakeCore Core;
  coreservice::TInstallation Installation;
  std::string ListAnswer;  // the objects of Installation, as "GetSysObjects" answers

 private:
  int FProbes = 0;
  bool FStarted = false;
  std::int64_t FBaseResident = 0;
  std::int64_t FBaseVirtual = 0;
};

// Commands that cannot be carried out are refused with the reason, and unknown events and stray
// replies are passed over: the connection stays.
TEST_F(HostileCoreTest, WhatCannotBeCarriedOutIsRefusedAndTheConnectionStays) {
  // A change of zone 220 whose description is a string variant, to be spoilt byte by byte.
  TBufferProtocol B(32);
  Installation.Objects().WriteListAction(*Installation.ChangedObject(220, {{"description", "@@"}}),
                                         oaChanged, B);
  const std::string Change = test::ContentOf(B);
  const std::size_t Text = Change.find("@@") - 4;  // the String's length
  ASSERT_EQ(Raw({0, 1, 2, 0, 0, 0}), Change.substr(Text - 2, 6)) << "tag 256, length 2";
  std::string UnknownTag = Change;
  UnknownTag.replace(Text - 2, 2, Raw({14, 0}));
  std::string LongText = Change;
  LongText.replace(Text, 4, Int(TwoGB));

  const struct {
    const char* Name;
    std::string Command;
    std::string Params;
    std::string Want;  // the failure's text
  } Refused[] = {
      {"an unknown command", "Explode", "", "Unknown command: \"Explode\"!"},
      {"a change without parameters", "SetSysObject", "", "Attempt to read beyond end of buffer!"},
      {"an unknown list action", "SetSysObject", Raw({2}) + Int(220), "Invalid list action"},
      {"an unknown variant tag", "SetSysObject", UnknownTag,
       "ReadVariant: Unsupported variant type: 14"},
      {"a text of 2 GB in a change", "SetSysObject", LongText,
       "Attempt to read beyond end of buffer!"},
      {"a text of 2 GB in ForceRestore", "ForceRestore", Int(200) + Int(TwoGB) + "ab",
       "Attempt to read beyond end of buffer!"},
  };
  for (const auto& C : Refused) {
    const std::size_t Before = Acks();
    const std::string Got = Refusal(C.Command, C.Params);
    EXPECT_NE(std::string::npos, Got.find(C.Want)) << C.Name << ": " << Got;
    EXPECT_TRUE(WaitUntil([&] { return Acks() >= Before + 3; })) << C.Name;
  }

  const struct {
    const char* Name;
    std::string Bytes;
  } PassedOver[] = {
      {"an unknown event", PushBlock(1, TFakeCore::PushedEvent(9, "Nonsense", "\x01\x02"))},
      {"replies to no command",
       Raw({0x4D, 0}) + Raw({0x4E, 1}) + Str("data") + Raw({0x4F, 3}) + Str("failed")},
      {"a reply of unknown status with garbage", Raw({0x50, 9}) + Noise(100, 1)},
  };
  for (const auto& C : PassedOver) {
    Core.Send(C.Bytes);
    EXPECT_TRUE(StillServes()) << C.Name;
    EXPECT_TRUE(AcksGrow(3)) << C.Name;
  }
  EXPECT_EQ(1, Core.Accepted()) << "the connection stayed";
  EXPECT_EQ(std::vector<std::string>{}, Host.Errors());
  ExpectBoundedMemory();
}

// Messages that break the connection end it with the error that says why; the service reconnects
// and logs in again, and the receiver's reports are recorded and acknowledged all the while.
TEST_F(HostileCoreTest, BrokenMessagesDropTheConnectionAndTheServiceComesBack) {
  const std::string Offline = "Pelmar ContactID Service is now offline!\r\n";
  const std::string Fatal = "EBugCheckError\r\nFatal exception (Exception) while polling events: ";
  const std::string TimedOut = "EPelMarReadTimeout\r\nRead timed out.";
  const std::string Closed = "EPelMarClosedGracefully\r\nConnection Closed Gracefully.";
  const struct {
    const char* Name;
    std::string Bytes;
    TEnd End;
    std::string Want;  // the error logged ("" when the bytes leave more than one right)
  } Cases[] = {
      {"a negative message count", PushBlock(-1, ""), Quit,
       Fatal + "Invalid message count -1 in a block from the Core service"},
      {"a negative parameter length", PushBlock(1, Raw({0, 3}) + Str("E") + Int(-2)), Quit,
       Fatal + "ReadBlock: negative block size -2"},
      {"a negative length of a reply's data", Raw({0x4D, 1}) + Int(-5), Quit,
       Fatal + "Invalid block length -5 in a reply from the Core service"},
      {"a message cut short", PushBlock(2, TFakeCore::PushedEvent(9, "Half") + Raw({0, 9})),
       TimeOut, TimedOut},
      {"a parameter length beyond the message",
       PushBlock(1, Raw({0, 9}) + Str("Long") + Int(1000) + "short") +
           PushBlock(1, TFakeCore::PushedEvent(9, "Swallowed")),
       TimeOut, TimedOut},
      {"2^31 - 1 messages claimed, three sent",
       PushBlock(TwoGB, TFakeCore::PushedEvent(9, "A") + TFakeCore::PushedEvent(9, "B") +
                            TFakeCore::PushedEvent(9, "C")),
       TimeOut, TimedOut},
      {"a name of 2 GB", PushBlock(1, Raw({1, 3}) + TFakeCore::Int64(1) + Int(TwoGB) + "abc"),
       PeerClose, Closed},
      {"a reply claiming 2 GB", Raw({0x4D, 1}) + Int(TwoGB) + Noise(MiB, 2), PeerClose, Closed},
      {"parameters of 2 GB", PushBlock(1, Raw({0, 3}) + Str("Big") + Int(TwoGB) + Noise(MiB, 3)),
       PeerReset, "EPelMarSocketError\r\nВ соединении отказано (reset by peer)."},
      {"noise", Noise(MiB, 4), PeerClose, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::size_t ErrorsBefore = Host.Errors().size();
    const int Connection = Core.Accepted();
    Core.Send(C.Bytes);
    // The receiver is heard whatever the Core connection is doing.
    EXPECT_TRUE(AcksGrow(3));
    if (C.End == PeerClose || C.End == PeerReset) {
      Core.Drop(C.End == PeerReset);
    } else {
      ASSERT_TRUE(WaitDropped(C.End == TimeOut ? 5000 : 0));
      bool SaidQuit = false;
      for (const TCoreMessage& M : LastMessages())
        SaidQuit = SaidQuit || (M.IsEvent && M.Name == "Quit");
      EXPECT_EQ(C.End == Quit, SaidQuit);
      EXPECT_EQ(C.End == TimeOut, Core.ClosedByReset());
    }
    std::vector<std::string> Errors;
    EXPECT_TRUE(WaitUntil([&] { return !(Errors = ErrorsSince(ErrorsBefore)).empty(); }));
    if (!C.Want.empty()) {
      EXPECT_EQ(std::vector<std::string>{Offline + C.Want}, Errors);
    } else if (!Errors.empty()) {
      EXPECT_EQ(0u, Errors[0].rfind(Offline, 0)) << Errors[0];
    }
    LogIn();
    EXPECT_EQ(Connection + 1, Core.Accepted());
    EXPECT_TRUE(StillServes());
  }
  ExpectBoundedMemory();
}

// Broken answers to the log-in, the object list, the return of the service's own objects and the
// registration for events fail that attempt only: the service tries again, keeps recording with
// the objects it has, and logs in when the Core service answers properly.
TEST_F(HostileCoreTest, BrokenAnswersDuringTheLogInAreRetried) {
  const std::string& List = ListAnswer;
  const auto Id = [](const TCoreMessage& M) { return static_cast<int>(M.Id); };
  const auto LogInOnly = [&] {
    Core.ReadLogin();
    Core.AcceptLogin();
  };
  const struct {
    const char* Name;
    std::function<void()> Act;  // on the new connection, from the log-in on
    TEnd End;
  } Cases[] = {
      {"a configuration of 2 GB",
       [&] {
         Core.ReadLogin();
         Core.Send(Raw({1}) + Int(TwoGB) + Noise(MiB, 5));
       },
       PeerClose},
      {"an answer to the log-in cut short",
       [&] {
         Core.ReadLogin();
         Core.Send(Raw({1}) + Int(10) + "abc");
       },
       TimeOut},
      {"a refusal whose reason claims 2 GB",
       [&] {
         Core.ReadLogin();
         Core.Send(Raw({0}) + Int(TwoGB) + "NonFatal: no");
       },
       PeerClose},
      {"an object list of 2 GB",
       [&] {
         LogInOnly();
         Core.Send(Raw({Id(Serve(Command("GetSysObjects"))), 1}) + Int(TwoGB) + Noise(MiB, 6));
       },
       PeerClose},
      {"an object list cut short",
       [&] {
         LogInOnly();
         Core.ReplyData(Serve(Command("GetSysObjects")).Id, List.substr(0, List.size() / 2));
       },
       Quit},
      {"an object list of an unexpected status",
       [&] {
         LogInOnly();
         Core.Send(Raw({Id(Serve(Command("GetSysObjects"))), 2}));
       },
       Quit},
      {"garbage in place of the object list",
       [&] {
         LogInOnly();
         Core.Send(Raw({Id(Serve(Command("GetSysObjects"))) ^ 0x55, 9}) + Noise(100, 7));
       },
       TimeOut},
      {"an error for the service's own objects",
       [&] {
         LogInOnly();
         Core.ReplyError(Serve(Command("SetSysObjects")).Id, "No.");
       },
       Quit},
      {"an error for the registration for events",
       [&] {
         LogInOnly();
         Core.ReplyError(Serve(Command("RegisterForEvents")).Id, "No.");
       },
       Quit},
      {"a broken block while registering for events",
       [&] {
         LogInOnly();
         Serve(Command("RegisterForEvents"));
         Core.Send(PushBlock(-1, ""));
       },
       Quit},
  };
  // The first attempt after the drop is the first case's.
  Core.Drop();
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    try {
      Core.Accept();
      C.Act();
    } catch (const std::runtime_error& E) {
      FAIL() << C.Name << ": " << E.what() << "\n" << testing::PrintToString(Host.Errors());
    }
    EXPECT_TRUE(AcksGrow(3));
    if (C.End == PeerClose)
      Core.Drop();
    else
      ASSERT_TRUE(WaitDropped(C.End == TimeOut ? 5000 : 0));
    for (const std::string& E : Host.Errors())
      ASSERT_EQ(std::string::npos, E.find("Fatal error connecting to core service")) << E;
  }
  // Garbage after the answer to the log-in, a reply of unknown status, is passed over where the
  // answer to the object list is awaited: the log-in goes through.
  Core.Accept();
  Core.ReadLogin();
  Core.Send(Raw({1}) + Int(0) + Raw({0xEE, 9}) + Noise(100, 8));
  Answer(Serve(Command("RegisterForEvents")));
  EXPECT_TRUE(StillServes());
  EXPECT_TRUE(AcksGrow(3));
  // The receiver's link stayed up through every attempt.
  EXPECT_EQ(1u, ReceiverFrames("receiver", "CONNECTED").size());
  ExpectBoundedMemory();
}

// A Core service that leaves the result of its own command unanswered holds up no report: the
// work goes on while the connection waits, and the wait ends with the read time-out.
TEST_F(HostileCoreTest, AnAnswerLeftOwingHoldsUpNoReport) {
  Core.Push({TFakeCore::PushedCommand(0, 1, "Explode")});
  Serve(Command("ReturnCommand"));
  EXPECT_TRUE(AcksGrow(5)) << "recording waits for the Core service";
  const std::size_t ErrorsBefore = Host.Errors().size();
  ASSERT_TRUE(WaitDropped(5000));
  EXPECT_TRUE(Core.ClosedByReset());
  EXPECT_TRUE(WaitUntil([&] { return Host.Errors().size() > ErrorsBefore; }));
  EXPECT_EQ(std::vector<std::string>{"Pelmar ContactID Service is now offline!\r\n"
                                     "EPelMarReadTimeout\r\nNo reply to \"ReturnCommand\" within "
                                     "60000 ms."},
            ErrorsSince(ErrorsBefore));
  LogIn();
  EXPECT_TRUE(StillServes());
  EXPECT_TRUE(AcksGrow(3));
}

}  // namespace
}  // namespace pelmar
