// ctest-label: os
#include "uConnectionProtocol.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "FakeCore.h"
#include "Hex.h"
#include "LogCapture.h"
#include "PelMarIndy.h"
#include "Records.h"
#include "Utilities.h"

namespace pelmar {
namespace {

using test::ByteString;
using test::ContentOf;
using test::TFakeClock;
using test::TFakeCore;
using test::TLogCapture;
using test::ToHex;

// A string as the Core protocol writes it.
constexpr auto Str = &TFakeCore::Str;

// Replaces the whole content of B with Bytes and rewinds to position 0, so the next read starts at
// the first scripted byte; it returns B so the call can sit directly inside a reader call. An
// empty Bytes leaves an empty buffer at position 0.
TBufferProtocol& Fill(TBufferProtocol& B, const std::string& Bytes) {
  B.SetSize(0);
  B.WriteData(static_cast<std::int32_t>(Bytes.size()), Bytes.data());
  B.SetPosition(0);
  return B;
}

// Plays the polling thread in memory: each queued command is answered at once with the next
// scripted bytes, read through ReadIncoming as the real thread reads them.
class TScriptedCore : public TCoreDispatcher {
 public:
  // When false, both Queue overloads throw the display error before anything is recorded in Sent.
  // Execute, SendEvent, RegisterForEvents and the ReturnCommand answers all go through Queue, so
  // each of them fails the same way.
  bool Connected = true;
  std::vector<std::string> Sent;    // every command and event as it was handed over
  // Each queued command takes one entry from the front. With none left, its reply is its own id
  // followed by status 00, which Execute takes as success with no data.
  std::deque<std::string> Replies;  // bytes answering the next commands; default: id 00
  // Runs after the command is marked sent and before its reply is read, so a test can move the
  // fake clock between the two, as the timeout case does.
  std::function<void()> BeforeReply;
  bool DropNext = false;  // the next command's connection drops before its reply

  bool IsConnected() const override { return Connected; }

  // The order matters: the command is marked queued and sent before any reply is read, and
  // MarkDone always comes last, so whatever waits on the command is released only after its final
  // state is set.
  void Queue(TServiceCommand& Command) override {
    if (!Connected)
      throw EDisplayError("Нет соединения!");
    SetQueued(Command, true);
    Sent.push_back(ContentOf(Command));
    MarkSent(Command);
    if (BeforeReply)
      BeforeReply();
    if (DropNext) {
      DropNext = false;
      MarkAborted(Command);
      MarkDone(Command);
      return;
    }
    // The default reply is two bytes, the command id and status 00. For example, id 3 gives bytes
    // 03 00.
    std::string Bytes = std::string{static_cast<char>(Command.CommandID()), '\0'};
    if (!Replies.empty()) {
      Bytes = Replies.front();
      Replies.pop_front();
    }
    TBufferProtocol In(32);
    Fill(In, Bytes);
    // Reads one message at a time until the command stops pending or the bytes run out. After
    // ikDiscard the position stays just past the id and status bytes, so going on would read the
    // leftover bytes as a new message.
    while (Command.Pending() && In.Position() < In.Size())
      if (ReadIncoming(In, &Command) == TIncomingKind::ikDiscard)
        break;
    // A script that never mentions the command's id leaves it pending. Cancelling it here means it
    // no longer pends once Queue returns.
    if (Command.Pending())
      MarkCancelled(Command);
    MarkDone(Command);
  }

  // Events are only recorded; no reply is read for them.
  void Queue(std::unique_ptr<TServiceEvent> Event) override {
    if (!Connected)
      throw EDisplayError("Нет соединения!");
    Sent.push_back(ContentOf(*Event));
  }

  // Never removes anything; it always reports false.
  bool RemoveFromQueue(TServiceCommand&) override { return false; }

  // Queues the messages of a push block given without its 00 02 header.
  void Receive(const std::string& CountAndMessages) {
    TBufferProtocol In(32);
    ReadPushBlock(Fill(In, CountAndMessages));
  }
};

// Each test gets a fresh fake clock, a fresh log capture and a fresh scripted core. The no-core
// test below shows that without a core, starting a command raises a bug check.
class ConnectionProtocolTest : public ::testing::Test {
 protected:
  TFakeClock Clock;
  TLogCapture Log;
  TScriptedCore Core;
};

// ---- Message layouts and ids ------------------------------------------------------------------

TEST_F(ConnectionProtocolTest, CommandAndEventLayouts) {
  auto Get = ServiceCommander().StartCommand("GetSysObjects");
  Get->Execute();
  auto Quit = ServiceCommander().StartEvent("Quit");
  TServiceEvent::SendEvent(std::move(Quit));
  auto WithParams = ServiceCommander().StartCommand("X");
  WithParams->WriteInteger(7);
  WithParams->Execute();
  auto Status = ServiceCommander().StartEvent("S");
  Status->WriteString("ab");
  TServiceEvent::SendEvent(std::move(Status));

  // The expected bytes give the layout: a 4-byte little-endian name length and the name, then 00
  // for a command or 01 for an event, then the id byte (commands only), then a 4-byte parameter
  // length and the parameters. Events take no id, so "X" gets id 2. Its parameters are 4 bytes
  // holding 7. The event "S" carries 6 bytes: a 4-byte length of 2, then "ab".
  ASSERT_EQ(4u, Core.Sent.size());
  EXPECT_EQ("0D 00 00 00 " + ToHex("GetSysObjects") + " 00 01 00 00 00 00", ToHex(Core.Sent[0]));
  EXPECT_EQ("04 00 00 00 " + ToHex("Quit") + " 01 00 00 00 00", ToHex(Core.Sent[1]));
  EXPECT_EQ("01 00 00 00 58 00 02 04 00 00 00 07 00 00 00", ToHex(Core.Sent[2]));
  EXPECT_EQ("01 00 00 00 53 01 06 00 00 00 02 00 00 00 61 62", ToHex(Core.Sent[3]));
}

// A commander for target 7 wraps the call in FFCommand, using id 01. Its 9 parameter bytes are the
// target byte 07 plus Str("Ping"), which is a 4-byte length and 4 characters. CommandName still
// reports the inner name.
TEST_F(ConnectionProtocolTest, CommandForAnotherTargetIsWrapped) {
  TServiceCommander Commander(7);
  auto Command = Commander.StartCommand("Ping");
  Command->Execute();
  ASSERT_EQ(1u, Core.Sent.size());
  EXPECT_EQ(ToHex(Str("FFCommand")) + " 00 01 09 00 00 00 07 " + ToHex(Str("Ping")),
            ToHex(Core.Sent[0]));
  EXPECT_EQ("Ping", Command->CommandName());
}

// Id 0 is never handed out. A message starting 00 02 is read as a push block (see
// ReadIncomingWithoutWaitingCommand), so command ids stay apart from that header.
TEST_F(ConnectionProtocolTest, IdsRunFrom1To255AndWrapTo1) {
  for (int I = 1; I <= 255; ++I)
    ASSERT_EQ(I, ServiceCommander().StartCommand("C")->CommandID());
  EXPECT_EQ(1, ServiceCommander().StartCommand("C")->CommandID());
  EXPECT_EQ(2, ServiceCommander().StartCommand("C")->CommandID());
}

// Two threads take 10200 ids each, 20400 in all over 255 values, which is 80 apiece. A lost or
// doubled increment would skew some counts away from 80 or produce id 0.
TEST_F(ConnectionProtocolTest, IdsAreTakenAtomicallyByConcurrentThreads) {
  constexpr int PerThread = 255 * 40;
  std::map<int, int> Seen[2];
  auto Start = [&Seen](int T) {
    for (int I = 0; I < PerThread; ++I)
      ++Seen[T][ServiceCommander().StartCommand("C")->CommandID()];
  };
  std::thread A(Start, 0), B(Start, 1);
  A.join();
  B.join();
  std::map<int, int> All;
  for (auto& S : Seen)
    for (auto [Id, N] : S)
      All[Id] += N;
  ASSERT_EQ(255u, All.size());
  EXPECT_EQ(0u, All.count(0));
  for (auto [Id, N] : All)
    EXPECT_EQ(80, N) << "id " << Id;
}

// Uses a plain TEST, so no scripted core exists while these calls run.
TEST(ConnectionProtocolNoCoreTest, StartingWithoutCoreConnectionIsABug) {
  const char* Want = "BUGCHECK: TClientProtocol.StartCommand: CorePollingThread not assigned!";
  try {
    ServiceCommander().StartCommand("C");
    FAIL();
  } catch (const EBugCheckError& E) {
    EXPECT_EQ(Want, E.Message());
  }
  try {
    ServiceCommander().StartEvent("E");
    FAIL();
  } catch (const EBugCheckError& E) {
    EXPECT_EQ(Want, E.Message());
  }
}

// ---- Execute and Finish -----------------------------------------------------------------------

TEST_F(ConnectionProtocolTest, ExecuteAnswersByReplyStatus) {
  // The cases cover each reply status after the id byte. 00 means no data. 01 is followed by
  // length-prefixed data, and a zero length gives an empty reply. 03 carries length-prefixed text
  // that is raised as EPelReplyError. 02 and any other status raise bug checks, and the messages
  // differ between them.
  struct {
    const char* Reply;  // after the id byte
    const char* WantReply;
    const char* WantError;  // class: message
  } Cases[] = {
      {"00", "", nullptr},
      {"01 03 00 00 00 61 62 63", "abc", nullptr},
      {"01 00 00 00 00", "", nullptr},
      {"03 04 00 00 00 6E 6F 70 65", nullptr, "EPelReplyError: nope"},
      {"02", nullptr, "EBugCheckError: BUGCHECK: Unexpected protocol reply (2)!"},
      {"07", nullptr, "EBugCheckError: BUGCHECK: Unexpected protocol reply!"},
  };
  for (const auto& C : Cases) {
    auto Command = ServiceCommander().StartCommand("C");
    // The script is prefixed with this command's own id, so the reply matches the waiting command.
    Core.Replies.push_back(std::string(1, static_cast<char>(Command->CommandID())) +
                           ByteString(C.Reply));
    try {
      TBufferProtocol& Reply = Command->Execute();
      EXPECT_EQ(nullptr, C.WantError) << C.Reply;
      if (C.WantReply != nullptr) {
        EXPECT_EQ(C.WantReply, ContentOf(Reply)) << C.Reply;
      }
    } catch (const Exception& E) {
      EXPECT_EQ(C.WantError ? C.WantError : "", std::string(E.ClassName()) + ": " + E.Message())
          << C.Reply;
    }
  }
}

// The reply data is appended after what the caller's buffer already holds. Mine starts with a
// 4-byte empty string (00 00 00 00), and the "a" from the reply follows it, giving 5 bytes. The
// returned reference is Mine itself.
TEST_F(ConnectionProtocolTest, ReplyDataIsAppendedToTheCallersBuffer) {
  auto Command = ServiceCommander().StartCommand("C");
  Core.Replies.push_back(std::string(1, static_cast<char>(Command->CommandID())) +
                         ByteString("01 01 00 00 00 61"));
  TBufferProtocol Mine(32);
  Mine.WriteString("");
  TBufferProtocol& Reply = Command->Execute(&Mine);
  EXPECT_EQ(&Mine, &Reply);
  EXPECT_EQ("00 00 00 00 61", ToHex(ContentOf(Mine)));
}

TEST_F(ConnectionProtocolTest, RepliesToOtherIdsAndPushBlocksDoNotEndTheWait) {
  auto Command = ServiceCommander().StartCommand("C");
  std::string Own(1, static_cast<char>(Command->CommandID()));
  // The script holds three kinds of message. First come stray replies for ids EE, EF and F0, the
  // first with two data bytes and the second with an error string. Next is a one-event push block.
  // Only the last message, the command's own id with "ok", ends the wait. The pushed event stays
  // queued for ProcessMessages, hence one incoming event.
  Core.Replies.push_back(ByteString("EE 01 02 00 00 00 78 79") +  // stray with data
                         ByteString("00 02 01 00 00 00") + TFakeCore::PushedEvent(3, "E") +
                         ByteString("EF 03") + Str("late") + ByteString("F0 00") + Own +
                         ByteString("01 02 00 00 00 6F 6B"));
  EXPECT_EQ("ok", ContentOf(Command->Execute()));
  EXPECT_EQ(1u, Core.IncomingEventCount());
}

// The clock moves 1001 ticks, past the 1000 timeout, before the default reply is read. Execute
// still raises the timeout with an empty message, even though a matching reply did arrive.
TEST_F(ConnectionProtocolTest, TimeOutWinsOverALateReply) {
  auto Command = ServiceCommander().StartCommand("C");
  Command->SetTimeout(1000);
  Core.BeforeReply = [this] { Clock.Advance(1001); };
  try {
    Command->Execute();
    FAIL();
  } catch (const EPelCommandTimeout& E) {
    EXPECT_EQ("", E.Message());
  }
}

// DropNext ends the command as aborted with no reply, so Execute raises EAbort. A later Finish
// does not queue it again, so Sent keeps one entry.
TEST_F(ConnectionProtocolTest, DroppedConnectionEndsWithTheSilentAbort) {
  auto Command = ServiceCommander().StartCommand("C");
  Core.DropNext = true;
  EXPECT_THROW(Command->Execute(), EAbort);
  Command->Finish();
  EXPECT_EQ(1u, Core.Sent.size()) << "Finish must not send it again";
}

// Queue throws before recording anything, so Execute raises the display error. Finish on the
// failed command is called bare and raises nothing. SendEvent fails the same way, and Sent stays
// empty.
TEST_F(ConnectionProtocolTest, RefusedQueueingRaisesNoConnection) {
  Core.Connected = false;
  auto Command = ServiceCommander().StartCommand("C");
  try {
    Command->Execute();
    FAIL();
  } catch (const EDisplayError& E) {
    EXPECT_EQ("Нет соединения!", E.Message());
  }
  Command->Finish();
  EXPECT_THROW(TServiceEvent::SendEvent(ServiceCommander().StartEvent("E")), EDisplayError);
  EXPECT_TRUE(Core.Sent.empty());
}

// Finish sends a command that was never executed, exactly once, and marks it Done. A second
// Finish, or a Finish after Execute, sends nothing more, so only two sends occur in all.
TEST_F(ConnectionProtocolTest, FinishSendsACommandThatWasNeverExecutedOnce) {
  auto Unsent = ServiceCommander().StartCommand("SetSysObjects");
  Unsent->WriteInteger(0);
  Unsent->Finish();
  ASSERT_EQ(1u, Core.Sent.size());
  EXPECT_TRUE(Unsent->Done());
  Unsent->Finish();
  auto Executed = ServiceCommander().StartCommand("C");
  Executed->Execute();
  Executed->Finish();
  EXPECT_EQ(2u, Core.Sent.size());
}

// ---- Reading what the Core service sends ------------------------------------------------------

TEST_F(ConnectionProtocolTest, ReadIncomingWithoutWaitingCommand) {
  // WantPosition shows how far ReadIncoming reads when no command is waiting. "05 01 02 00 00 00
  // 61 62 99" stops at 8: id, status, a 4-byte length of 2 and the two data bytes, leaving 99
  // unread. A negative error length FB FF FF FF stops right after the length, at 6. Statuses 07
  // and 02 discard at position 2. "00 02" with a zero count is a push that ends at 6.
  struct {
    const char* Bytes;
    TIncomingKind Want;
    std::int32_t WantPosition;
  } Cases[] = {
      {"05 00 99", TIncomingKind::ikStray, 2},
      {"00 00", TIncomingKind::ikStray, 2},
      {"05 01 02 00 00 00 61 62 99", TIncomingKind::ikStray, 8},
      {"05 01 00 00 00 00", TIncomingKind::ikStray, 6},
      {"05 03 01 00 00 00 78 99", TIncomingKind::ikStray, 7},
      {"05 03 FB FF FF FF 99", TIncomingKind::ikStray, 6},
      {"05 07 01 02", TIncomingKind::ikDiscard, 2},
      {"05 02", TIncomingKind::ikDiscard, 2},
      {"00 02 00 00 00 00 99", TIncomingKind::ikPush, 6},
  };
  for (const auto& C : Cases) {
    TBufferProtocol In(32);
    EXPECT_EQ(C.Want, Core.ReadIncoming(Fill(In, ByteString(C.Bytes)), nullptr)) << C.Bytes;
    EXPECT_EQ(C.WantPosition, In.Position()) << C.Bytes;
  }
}

// Each case must raise before allocating what a huge or negative length asks for. The one
// exception is the negative string length, which reads as an empty string.
TEST_F(ConnectionProtocolTest, MalformedInputRaisesWithoutBigAllocations) {
  const char* Cases[] = {
      "05 01 FF FF FF FF",                                   // negative block length
      "05 01 FF FF FF 7F 61",                                // 2 GB block, one byte there
      "05 03 00 00 00 80",                                   // negative string length is empty...
      "00 02 FF FF FF FF",                                   // negative count
      "00 02 01 00 00 00 00 03 FF FF FF 7F 61",              // 2 GB event name
      "00 02 01 00 00 00 00 03 01 00 00 00 45 FE FF FF FF",  // negative parameter length
      "00 02 02 00 00 00 00 03 01 00 00 00 45 00 00 00 00 01",  // second message cut short
      "05",                                                     // stops after the id
  };
  // Each case uses a new buffer but the same Core, so events queued by earlier cases would add up.
  // The count below shows that only the first, complete message of the cut-short block is left
  // queued.
  for (const char* C : Cases) {
    TBufferProtocol In(32);
    Fill(In, ByteString(C));
    bool Raised = false;
    try {
      Core.ReadIncoming(In, nullptr);
    } catch (const Exception&) {
      Raised = true;
    }
    // A negative string length reads as the empty string: nothing is wrong with that reply.
    EXPECT_EQ(std::string(C) != "05 03 00 00 00 80", Raised) << C;
  }
  EXPECT_EQ(1u, Core.IncomingEventCount()) << "the complete message before the cut stays queued";
}

TEST_F(ConnectionProtocolTest, PushBlockQueuesCommandsAndEvents) {
  // A push block with a count of 3 holds one command from service 2, user -7, and two events. The
  // CoreQuit from service 3 is queued like any other event and does not set CoreQuitReceived.
  Core.Receive(TFakeCore::Int(3) + TFakeCore::PushedCommand(2, -7, "ForceRestore", "abc") +
               TFakeCore::PushedEvent(4, "SysObjectConfig", "xy") +
               TFakeCore::PushedEvent(3, "CoreQuit"));
  ASSERT_EQ(1u, Core.IncomingCommandCount());
  ASSERT_EQ(2u, Core.IncomingEventCount());
  EXPECT_FALSE(Core.CoreQuitReceived()) << "only service 0 can send CoreQuit";

  std::vector<std::string> Seen;
  Core.RegisterCommand("ForceRestore", [&](pPelCommand C) {
    Seen.push_back(Format("cmd %d %d %s %s %d", C->ServiceID, C->UserID, C->Name,
                          ContentOf(C->Params), C->Params.Position()));
  });
  Core.RegisterEvent("SysObjectConfig", 4, [&](pPelEvent E) {
    Seen.push_back(
        Format("evt %d %s %s %u", E->ServiceID, E->Name, ContentOf(E->Params), E->ReceivedTick));
  });
  // The event handler runs before the command handler even though the command was pushed first.
  // ReceivedTick equals the fake clock's ticks when the block was read, and the command's
  // parameters are handed over at position 0.
  Core.ProcessMessages();
  EXPECT_EQ((std::vector<std::string>{Format("evt 4 SysObjectConfig xy %u", Clock.Ticks()),
                                      "cmd 2 -7 ForceRestore abc 0"}),
            Seen);
  // A CoreQuit from service 0 sets CoreQuitReceived as soon as the block is read, before any
  // ProcessMessages call.
  Core.Receive(TFakeCore::Int(1) + TFakeCore::PushedEvent(0, "CoreQuit"));
  EXPECT_TRUE(Core.CoreQuitReceived());
}

// ---- Dispatch ---------------------------------------------------------------------------------

TEST_F(ConnectionProtocolTest, EventHandlersMatchSourceAndNameExactlyInOrder) {
  // Only handlers with the same source and the exact, case-sensitive name are called, in the order
  // they were registered. The later handler still finds the parameters at position 0. The event is
  // consumed afterwards.
  std::vector<std::string> Calls;
  Core.RegisterEvent("Alarm", 3, [&](pPelEvent) { Calls.push_back("first"); });
  Core.RegisterEvent("Alarm", 4, [&](pPelEvent) { Calls.push_back("other source"); });
  Core.RegisterEvent("alarm", 3, [&](pPelEvent) { Calls.push_back("other case"); });
  Core.RegisterEvent("Alarm", 3, [&](pPelEvent E) {
    Calls.push_back("second at " + std::to_string(E->Params.Position()));
  });
  Core.Receive(TFakeCore::Int(1) + TFakeCore::PushedEvent(3, "Alarm", "p"));
  Core.ProcessMessages();
  EXPECT_EQ((std::vector<std::string>{"first", "second at 0"}), Calls);
  EXPECT_EQ(0u, Core.IncomingEventCount());
}

// The throwing handler stops the rest of the chain, so the second handler never runs. The
// exception goes to OnReportException and is logged as fatal. The event is removed even though the
// handler set Done to false.
TEST_F(ConnectionProtocolTest, RaisingEventHandlerEndsTheHandlingAndIsReported) {
  std::vector<std::string> Calls;
  std::vector<std::string> Reported;
  Core.OnReportException = [&](const std::exception& E) { Reported.push_back(E.what()); };
  Core.RegisterEvent("E", 1, [&](pPelEvent Ev) {
    Ev->Done = false;
    throw EListError("bad index");
  });
  Core.RegisterEvent("E", 1, [&](pPelEvent) { Calls.push_back("second"); });
  Core.Receive(TFakeCore::Int(1) + TFakeCore::PushedEvent(1, "E"));
  Core.ProcessMessages();
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(std::vector<std::string>{"bad index"}, Reported);
  EXPECT_TRUE(Log.Contains("Fatal exception (EListError) while handling event \"E\": bad index"));
  EXPECT_EQ(0u, Core.IncomingEventCount()) << "a failed event counts as consumed";
}

// Done false keeps the event queued, and it is offered once per ProcessMessages call. After the
// first call one event remains, so "Other", which has no handler, was dropped in that pass while
// "Later" stayed. On the third offer Done turns true, and later calls offer nothing.
TEST_F(ConnectionProtocolTest, EventNotDoneIsOfferedAgain) {
  int Offers = 0;
  Core.RegisterEvent("Later", 2, [&](pPelEvent E) { E->Done = ++Offers == 3; });
  Core.Receive(TFakeCore::Int(2) + TFakeCore::PushedEvent(2, "Later") +
               TFakeCore::PushedEvent(2, "Other"));
  Core.ProcessMessages();
  EXPECT_EQ(1, Offers);
  EXPECT_EQ(1u, Core.IncomingEventCount());
  Core.ProcessMessages();
  Core.ProcessMessages();
  EXPECT_EQ(3, Offers);
  EXPECT_EQ(0u, Core.IncomingEventCount());
  Core.ProcessMessages();
  EXPECT_EQ(3, Offers);
}

// CoreQuit from any source is acted on in ProcessMessages with no handler. Its parameters are a
// reason string and then a flag byte, where a nonzero flag gives QuitFlag true. Empty parameters
// still request the disconnect, with an empty reason and a false flag. Processing stops there, so
// "After" stays queued. Each case uses its own core so requests do not carry over.
TEST_F(ConnectionProtocolTest, CoreQuitRequestsTheDisconnectWithoutAnyHandler) {
  struct {
    std::uint8_t Source;
    std::string Params;
    std::string WantReason;
    bool WantFlag;
  } Cases[] = {
      {0, Str("maintenance") + "\x01", "maintenance", true},
      {0, Str("bye") + std::string(1, '\0'), "bye", false},
      {9, Str("any source") + "\x01", "any source", true},
      {0, "", "", false},  // short parameters still ask for it
  };
  for (const auto& C : Cases) {
    TScriptedCore Fresh;
    Fresh.Receive(TFakeCore::Int(2) + TFakeCore::PushedEvent(C.Source, "CoreQuit", C.Params) +
                  TFakeCore::PushedEvent(C.Source, "After"));
    bool AfterSeen = false;
    Fresh.RegisterEvent("After", C.Source, [&](pPelEvent) { AfterSeen = true; });
    Fresh.ProcessMessages();
    EXPECT_TRUE(Fresh.DisconnectRequested()) << C.WantReason;
    EXPECT_EQ(C.WantReason, Fresh.DisconnectReason());
    EXPECT_EQ(C.WantFlag, Fresh.QuitFlag()) << C.WantReason;
    EXPECT_FALSE(AfterSeen) << "events stop once the disconnect is requested";
    EXPECT_EQ(1u, Fresh.IncomingEventCount());
  }
}

// Each incoming command is answered with a ReturnCommand. After its name, the 6 skipped bytes are
// the command marker, the id and the 4-byte parameter length, following the layout above. The
// parameters that remain are only a status: 00 when the handler writes nothing, 01 with
// length-prefixed data when it writes a reply, or 03 with the error text when it throws. A
// throwing handler is logged as a non-fatal exception.
TEST_F(ConnectionProtocolTest, IncomingCommandIsAnsweredWithReturnCommand) {
  struct {
    const char* Name;
    std::function<void(pPelCommand)> Handler;
    std::string WantParams;
  } Cases[] = {
      {"Quiet", [](pPelCommand) {}, ByteString("00")},
      {"Talk", [](pPelCommand C) { C->Reply.WriteData(3, "abc"); },
       ByteString("01 03 00 00 00 61 62 63")},
      {"Fail", [](pPelCommand) { throw EDisplayError("no way"); }, "\x03" + Str("no way")},
  };
  for (const auto& C : Cases)
    Core.RegisterCommand(C.Name, C.Handler);
  std::string Pushed;
  for (const auto& C : Cases)
    Pushed += TFakeCore::PushedCommand(1, 5, C.Name);
  Core.Receive(TFakeCore::Int(3) + Pushed);
  Core.ProcessMessages();
  ASSERT_EQ(3u, Core.Sent.size());
  for (std::size_t I = 0; I < 3; ++I) {
    std::string Sent = Core.Sent[I];
    std::string Head = Str("ReturnCommand");
    ASSERT_EQ(Head, Sent.substr(0, Head.size())) << Cases[I].Name;
    EXPECT_EQ(ToHex(Cases[I].WantParams), ToHex(Sent.substr(Head.size() + 6))) << Cases[I].Name;
  }
  EXPECT_TRUE(Log.Contains("Exception (EDisplayError) while handling command \"Fail\": no way"));
}

// An unknown command is answered with status 03 and the text. The same text goes to
// OnReportException and is logged as an EBugCheckError.
TEST_F(ConnectionProtocolTest, UnknownCommandIsRefusedAndReported) {
  std::vector<std::string> Reported;
  Core.OnReportException = [&](const std::exception& E) { Reported.push_back(E.what()); };
  Core.Receive(TFakeCore::Int(1) + TFakeCore::PushedCommand(1, 5, "Nope"));
  Core.ProcessMessages();
  ASSERT_EQ(1u, Core.Sent.size());
  std::string Text = "Unknown command: \"Nope\"!";
  EXPECT_EQ(ToHex("\x03" + Str(Text)), ToHex(Core.Sent[0].substr(Str("ReturnCommand").size() + 6)));
  EXPECT_EQ(std::vector<std::string>{Text}, Reported);
  EXPECT_TRUE(Log.Contains("Exception (EBugCheckError) while handling command \"Nope\": " + Text));
}

// OnCommandBefore and the handler both see the command as CurrentCommand. By the time
// OnCommandAfter runs it has already been cleared, and it stays null afterwards.
TEST_F(ConnectionProtocolTest, CommandHooksSurroundTheHandlers) {
  std::vector<std::string> Calls;
  Core.OnCommandBefore = [&](pPelCommand C) {
    Calls.push_back("before " + C->Name + (Core.CurrentCommand() == C ? " current" : ""));
  };
  Core.OnCommandAfter = [&](pPelCommand C) {
    Calls.push_back("after " + C->Name + (Core.CurrentCommand() ? " current" : ""));
  };
  Core.RegisterCommand("Do", [&](pPelCommand C) {
    Calls.push_back(std::string("handler") + (Core.CurrentCommand() == C ? " current" : ""));
  });
  Core.Receive(TFakeCore::Int(1) + TFakeCore::PushedCommand(1, 5, "Do"));
  Core.ProcessMessages();
  EXPECT_EQ((std::vector<std::string>{"before Do current", "handler current", "after Do"}), Calls);
  EXPECT_EQ(nullptr, Core.CurrentCommand());
}

// With the connection off, queueing the first ReturnCommand throws out of ProcessMessages. The
// first command is consumed and the second is left for the next call. Once reconnected, the reply
// for id FF never matches, so the scripted core cancels the result. ProcessMessages still raises
// nothing, and only that one send is recorded.
TEST_F(ConnectionProtocolTest, FailureToReturnTheResult) {
  Core.RegisterCommand("Do", [](pPelCommand) {});
  Core.Receive(TFakeCore::Int(2) + TFakeCore::PushedCommand(1, 5, "Do") +
               TFakeCore::PushedCommand(1, 5, "Do"));
  Core.Connected = false;
  EXPECT_THROW(Core.ProcessMessages(), EDisplayError);
  EXPECT_EQ(1u, Core.IncomingCommandCount()) << "the next command waits for the next call";

  // The result's own reply is the transport's affair: one that never comes holds up and raises
  // nothing here.
  Core.Connected = true;
  Core.Replies.push_back(ByteString("FF 03") + Str("refused"));  // id FF never matches: aborted
  EXPECT_NO_THROW(Core.ProcessMessages());
  EXPECT_EQ(0u, Core.IncomingCommandCount());
  EXPECT_EQ(1u, Core.Sent.size());
}

// Registering the same handler again for the same name and source adds nothing. A different
// handler, or the same one under another source, adds an entry. E ends with 3 and F with 2, since
// the fresh lambda counts separately, making 5 in all. Commands end with 2.
TEST_F(ConnectionProtocolTest, RegistrationsAreKeptOnceEach) {
  struct THandlers {
    static void A(pPelEvent) {}
    static void B(pPelEvent) {}
  };
  Core.RegisterEvent("E", 1, THandlers::A);
  Core.RegisterEvent("E", 1, THandlers::A);
  Core.RegisterEvent("E", 1, THandlers::B);
  Core.RegisterEvent("E", 2, THandlers::A);
  auto Lambda = [](pPelEvent) {};
  Core.RegisterEvent("F", 0, Lambda);
  Core.RegisterEvent("F", 0, Lambda);
  Core.RegisterEvent("F", 0, [](pPelEvent) {});
  EXPECT_EQ(5u, Core.EventHandlers().size());
  Core.RegisterCommand("C", [](pPelCommand) {});
  auto Same = [](pPelCommand) {};
  Core.RegisterCommand("C", Same);
  Core.RegisterCommand("C", Same);
  EXPECT_EQ(2u, Core.CommandHandlers().size());

  // One RegisterForEvents command lists every event registration in registration order, each as a
  // source byte followed by a name string: E/1 twice, then E/2, then F/0 twice.
  Core.RegisterForEvents();
  ASSERT_EQ(1u, Core.Sent.size());
  std::string Head = Str("RegisterForEvents");
  EXPECT_EQ(ToHex(Head), ToHex(Core.Sent[0].substr(0, Head.size())));
  EXPECT_EQ(ToHex("\x01" + Str("E") + "\x01" + Str("E") + "\x02" + Str("E") + std::string(1, '\0') +
                  Str("F") + std::string(1, '\0') + Str("F")),
            ToHex(Core.Sent[0].substr(Head.size() + 6)));
}

// With no registrations nothing is sent, even while connected. With a registration but no
// connection, it raises the display error.
TEST_F(ConnectionProtocolTest, RegisterForEventsNeedsRegistrationsAndAConnection) {
  Core.RegisterForEvents();
  EXPECT_TRUE(Core.Sent.empty());
  Core.RegisterEvent("E", 1, [](pPelEvent) {});
  Core.Connected = false;
  EXPECT_THROW(Core.RegisterForEvents(), EDisplayError);
}

// ---- TConnectionProtocol on a socket ----------------------------------------------------------

// A stream that claims a size it cannot have.
class THugeStream : public TStream {
 public:
  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void*, std::int32_t) override { return 0; }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
  std::int64_t Size() const override { return std::int64_t{1} << 31; }
  void SetSize(std::int64_t) override {}
  std::int64_t Position() const override { return 0; }
};

class ConnectionProtocolSocketTest : public ::testing::Test {
 protected:
  // Connects the client to the fake core over loopback and accepts on the peer side before any
  // test body runs, so Protocol works over a live socket.
  ConnectionProtocolSocketTest() {
    Client.Connect("127.0.0.1", Peer.Port());
    Peer.Accept();
  }
  // Disconnecting first lets the peer see every byte and then the closure, so the count check
  // covers everything written.
  std::string Arrived(std::size_t Count) {
    Client.Disconnect();
    EXPECT_TRUE(Peer.WaitClosed());
    std::string R = Peer.Received();
    EXPECT_EQ(Count, R.size());
    return R;
  }

  TFakeClock Clock;
  TFakeCore Peer;
  TPelMarTCPClient Client;
  TConnectionProtocol Protocol{Client};
};

// WriteInteger adds 4 bytes. WriteStream with a length adds 4 bytes plus the data (4 for the empty
// stream, 9 for "hello"), and without a length it adds only the 5 data bytes: 4 + 4 + 9 + 5 = 22.
TEST_F(ConnectionProtocolSocketTest, TypedWritesGoToTheSocketAndAreCounted) {
  Protocol.WriteInteger(5);
  EXPECT_EQ(4, Protocol.BytesWritten());
  TPelmarMemoryStream Empty, Hello;
  Hello.Write("hello", 5);
  Protocol.WriteStream(Empty, true);
  Protocol.WriteStream(Hello, true);
  Protocol.WriteStream(Hello, false);
  EXPECT_EQ(22, Protocol.BytesWritten());
  EXPECT_EQ("05 00 00 00 00 00 00 00 05 00 00 00 " + ToHex("hello") + " " + ToHex("hello"),
            ToHex(Arrived(22)));
}

// The size is checked before anything is written, so the byte counter stays 0 and the peer
// receives nothing.
TEST_F(ConnectionProtocolSocketTest, TooBigStreamIsABugAndSendsNothing) {
  THugeStream Huge;
  try {
    Protocol.WriteStream(Huge, true);
    FAIL();
  } catch (const EBugCheckError& E) {
    EXPECT_EQ("BUGCHECK: Stream too big!", E.Message());
  }
  EXPECT_EQ(0, Protocol.BytesWritten());
  Arrived(0);
}

// Four reads cover each case. Length 0 gives an empty stream and length 3 gives "abc". The length
// FE FF FF FF (-2) reads nothing and leaves the stream as it was, and the final byte is 'z'.
// BytesRead counts 4 + 7 + 4 + 1 = 16.
TEST_F(ConnectionProtocolSocketTest, ReadStreamWithLength) {
  Peer.Send(ByteString("00 00 00 00 03 00 00 00 61 62 63 FE FF FF FF 7A"));
  TPelmarMemoryStream Stream;
  Protocol.ReadStream(Stream, true);
  EXPECT_EQ(0, Stream.Size());
  Protocol.ReadStream(Stream, true);
  EXPECT_EQ(3, Stream.Size());
  EXPECT_EQ("abc", std::string(reinterpret_cast<char*>(Stream.Memory()), 3));
  Protocol.ReadStream(Stream, true);
  EXPECT_EQ(3, Stream.Size()) << "a negative length reads nothing more";
  EXPECT_EQ('z', Protocol.ReadByte());
  EXPECT_EQ(16, Protocol.BytesRead());
}

// Only 2 of the 4 bytes arrive before the peer drops. The read raises the closed-gracefully error,
// and the partial bytes are not added to BytesRead.
TEST_F(ConnectionProtocolSocketTest, FailedReadsLeaveTheCounters) {
  Peer.Send(ByteString("01 02"));
  Peer.Drop();
  EXPECT_THROW(Protocol.ReadInteger(), EPelMarClosedGracefully);
  EXPECT_EQ(0, Protocol.BytesRead());
}

// The length is near 2^31, but only three bytes follow before the drop. The read ends with the
// closure error once the peer is gone.
TEST_F(ConnectionProtocolSocketTest, HugeStringLengthTakesOnlyWhatArrives) {
  Peer.Send(ByteString("FF FF FF 7F 61 62 63"));
  Peer.Drop();
  EXPECT_THROW(Protocol.ReadString(), EPelMarClosedGracefully);
}

// The client is never connected, so each primitive raises EAssertionFailed naming the operation.
// Only the text up to "line " is compared, so the line number in the message does not matter.
TEST(ConnectionProtocolUnconnectedTest, EveryPrimitiveAssertsTheConnection) {
  TPelMarTCPClient Client;
  TConnectionProtocol Protocol(Client);
  TPelmarMemoryStream Stream;
  std::uint8_t Byte = 0;
  struct {
    const char* Operation;
    std::function<void()> Call;
  } Cases[] = {
      {"WriteData", [&] { Protocol.WriteData(1, &Byte); }},
      {"ReadData", [&] { Protocol.ReadData(1, &Byte); }},
      {"ReadStream", [&] { Protocol.ReadStream(Stream, true); }},
      {"WriteStream", [&] { Protocol.WriteStream(Stream, true); }},
  };
  for (const auto& C : Cases) {
    try {
      C.Call();
      ADD_FAILURE() << C.Operation;
    } catch (const EAssertionFailed& E) {
      std::string Want = std::string("BUGCHECK: IOHandler not assigned in TConnectionProtocol.") +
                         C.Operation + " (uConnectionProtocol.cpp, line ";
      EXPECT_EQ(Want, E.Message().substr(0, Want.size())) << C.Operation;
    }
  }
}

}  // namespace
}  // namespace pelmar
