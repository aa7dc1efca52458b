// ctest-label: os
//
// The development Core service, run as the built program: the ContactID service's own client
// side (TPelMarTCPClient, TCoreConnection) logs in to it, loads the installation, sends events
// and answers the commands the operator pushes through the control socket. Every wait is
// bounded; every child process is ended by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CIDCommon.h"
#include "Failure.h"
#include "FakeCore.h"
#include "Hex.h"
#include "Installations.h"
#include "PelMarIndy.h"
#include "Records.h"
#include "ToolProcess.h"
#include "Utilities.h"
#include "Wait.h"
#include "uCoreConnection.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using test::ContentOf;
using test::ToHex;
using test::WaitUntil;

using test::Patience;
using test::TTempDir;
using TControl = test::TControlSocket;

// The development Core service as a child process.
class TTool : public test::TToolProcess {
 public:
  // Runs build tools/CoreService with Args; the base class collects its output and ends it on
  // destruction.
  explicit TTool(const std::vector<std::string>& Args)
      : TToolProcess(test::BuiltToolPath("CoreService"), Args) {}
  // The port from "CoreService: listening on 127.0.0.1:PORT".
  std::uint16_t Port() { return TToolProcess::Port("CoreService: listening on "); }
};

using test::SmallInstallation;

// Each test starts the tool with StartTool and may log in with Connect; TearDown then stops the
// connection before the tool and checks the tool's exit and error output.
class CoreServiceTest : public ::testing::Test {
 protected:
  void StartTool(const std::string& Password = "secret") {
    // Port 0 lets the tool choose a free port, which it prints; the installation file is written
    // into Dir from SmallInstallation. The cases below expect user 1 on pushed commands that name
    // no user.
    Tool = std::make_unique<TTool>(
        std::vector<std::string>{"--port", "0", "--password", Password, "--control", ControlPath,
                                 "--user", "1", Dir.File("installation.json", SmallInstallation)});
    // Waits for the listening line; 0 means it never came, and the tool's standard error is shown
    // instead.
    Port = Tool->Port();
    ASSERT_NE(0, Port) << Tool->Errors();
    // The control socket exists once the port line is printed, so connecting here needs no retry.
    Control = std::make_unique<TControl>(ControlPath);
  }

  // Logs in through the service's own Core connection and waits until it is ready.
  void Connect() {
    // Conn drives the fixture's Client; Client is declared before Conn and so is destroyed after
    // it, and TearDown resets Conn first in any case.
    Conn = std::make_unique<TCoreConnection>(Client);
    Conn->SetPort(Port);
    Conn->SetPollInterval(10);
    Conn->SetRegisterEvents(true);
    // Logs in as service 5 with "secret", the password StartTool gives by default; with another
    // password the log-in would be refused, as the log-in test shows.
    Conn->OnLogin = [this] { return test::CoreLogin(Client, 5, "secret"); };
    Conn->RegisterEvent("CoreQuit", 0, [this](pPelEvent E) {
      // The reason is stored under FLock, where the quit test reads it.
      std::lock_guard<std::mutex> Guard(FLock);
      QuitReason = E->Params.ReadString();
    });
    // Both pushed commands go to one recorder, so Pushed holds them in arrival order.
    for (const char* Name : {"SetSysObject", "ForceRestore"})
      Conn->RegisterCommand(Name, [this](pPelCommand C) {
        {
          std::lock_guard<std::mutex> Guard(FLock);
          // Recorded before OnPushed runs, so a handler that throws, as in the delete case, still
          // leaves its command in Pushed.
          Pushed.push_back({C->Name, C->UserID, ContentOf(C->Params)});
        }
        // With no handler the reply stays empty; the tool then prints just "done" for it.
        if (OnPushed)
          OnPushed(C);
      });
    Conn->Start();
    ASSERT_TRUE(WaitUntil(Patience, [this] { return Conn->IsConnected(); }));
    // Waiting also for the tool's log of RegisterForEvents means that command was handled before
    // the test goes on.
    ASSERT_NE("", Tool->WaitLine("command RegisterForEvents"));
  }

  // The installation as the service loads it.
  std::string GetSysObjects(TSysObjectList& List) {
    // Reads each record once as a general object to learn its type name, then rewinds to At so the
    // matching class reads the whole record from its start; a record of another type yields
    // nullptr.
    List.OnCreateObject = [](TBufferProtocol& B) -> std::unique_ptr<TCustomSysObject> {
      auto Probe = TCustomSysObject::Create<TGeneralSysObject>();
      std::int32_t At = B.Position();
      Probe->LoadFromBuffer(B);
      B.SetPosition(At);
      std::unique_ptr<TCustomSysObject> Obj;
      if (Probe->TypeName() == "Service")
        Obj = TCustomSysObject::Create<TDefaultSysService>();
      else if (Probe->TypeName() == "Channel")
        Obj = TCustomSysObject::Create<TCIDChannel>();
      else if (Probe->TypeName() == "Account")
        Obj = TCustomSysObject::Create<TCIDAccount>();
      else if (Probe->TypeName() == "Group")
        Obj = TCustomSysObject::Create<TCIDGroup>();
      else if (Probe->TypeName() == "Zone")
        Obj = TCustomSysObject::Create<TCIDZone>();
      else
        return nullptr;
      Obj->LoadFromBuffer(B);
      return Obj;
    };
    // The command's reply is the list of records; its bytes are kept, then the reply is rewound
    // and loaded into List.
    auto C = ServiceCommander().StartCommand("GetSysObjects");
    TBufferProtocol& Reply = C->Execute();
    std::string Bytes = ContentOf(Reply);
    Reply.SetPosition(0);
    List.ObjectLoadMulti(Reply, true);
    C->Finish();
    return Bytes;
  }

  void SendEvent(const std::string& Name, const std::function<void(TServiceEvent&)>& Write) {
    auto E = ServiceCommander().StartEvent(Name);
    Write(*E);
    TServiceEvent::SendEvent(std::move(E));
  }

  // Handles the commands the tool pushed, as the service's work thread does.
  void HandlePushed(std::size_t Count) {
    // Waits until Count commands are queued; ProcessMessages then runs their registered handlers.
    ASSERT_TRUE(WaitUntil(Patience, [&] { return Conn->IncomingCommandCount() >= Count; }));
    Conn->ProcessMessages();
  }

  // What the recorder saw of one pushed command: its name, user and raw parameter bytes.
  struct TPushedCommand {
    std::string Name;
    std::int64_t User;
    std::string Params;
  };

  TTempDir Dir;
  // Built from Dir, which is declared before it; File with no content only names the path, where
  // the tool creates its control socket.
  std::string ControlPath = Dir.File("control");
  std::unique_ptr<TTool> Tool;
  std::unique_ptr<TControl> Control;
  std::uint16_t Port = 0;
  TPelMarTCPClient Client;
  std::unique_ptr<TCoreConnection> Conn;
  // Called with each pushed command after it is recorded; each case sets it to write the service's
  // answer.
  std::function<void(pPelCommand)> OnPushed;
  std::mutex FLock;
  std::vector<TPushedCommand> Pushed;  // guarded by FLock
  std::string QuitReason;              // guarded by FLock

  void TearDown() override {
    // The connection goes before the tool and the client it uses.
    if (Conn)
      Conn->Stop();
    Conn.reset();
    // The tool ends cleanly and reports no failure of its own (nor, in a sanitizer build, any
    // memory error or leak).
    if (Tool) {
      // Stop sends SIGTERM and waits; the tool must end with code 0, not the 143 of dying from the
      // signal.
      EXPECT_EQ(0, Tool->Stop());
      // Errors returns only after standard error closed, which the exit above brings about.
      EXPECT_EQ("", Tool->Errors());
    }
  }
};

// A log-in straight on a TCP client, as the service makes it; the refusal's text, or "" when
// the log-in was accepted.
std::string LogIn(std::uint16_t Port, std::uint8_t Service, const std::string& Password,
                  std::string* Class = nullptr) {
  // A fresh client per call, so every call is a new session on the tool.
  TPelMarTCPClient C;
  C.SetConnectTimeout(5000);
  C.SetReadTimeout(20000);
  C.Connect("127.0.0.1", Port);
  try {
    test::CoreLogin(C, Service, Password);
  } catch (const Exception& E) {
    if (Class != nullptr)
      *Class = E.ClassName();
    return E.Message();
  }
  return "";
}

// The cases run in order against one tool; every log-in, accepted or refused, opens a new session,
// so Session counts 1 to 7 alongside them.
TEST_F(CoreServiceTest, LogInIsCheckedAndCanBeRefusedByTheOperator) {
  StartTool();
  struct TCase {
    const char* Operator;  // control command before the log-in, or nullptr
    std::uint8_t Service;
    const char* Password;
    const char* Refusal;  // "" for an accepted log-in
    const char* Class;
  } Cases[] = {
      {nullptr, 5, "secret", "", ""},
      {nullptr, 5, "Secret", "Wrong password for service 5", "Exception"},
      {nullptr, 5, "", "Wrong password for service 5", "Exception"},
      {nullptr, 6, "secret", "Unknown service 6: this installation serves only service 5",
       "Exception"},
      {"refuse NonFatal: Core is starting", 5, "secret", "NonFatal: Core is starting",
       "ENonFatalError"},
      {"refuse Licence expired", 5, "secret", "Licence expired", "Exception"},
      {"accept", 5, "secret", "", ""},
  };
  int Session = 0;
  for (const TCase& C : Cases) {
    ++Session;
    if (C.Operator != nullptr) {
      // The operator's refuse or accept goes first and must be answered "ok".
      ASSERT_EQ("ok", Control->Last(C.Operator)) << C.Operator;
    }
    std::string Class;
    EXPECT_EQ(C.Refusal, LogIn(Port, C.Service, C.Password, &Class)) << C.Password;
    EXPECT_EQ(C.Class, Class) << C.Password;
    // An empty Refusal means accepted; the second case, for example, expects "session 2: log-in of
    // service 5, protocol 1.9: refused: Wrong password for service 5".
    std::string Verdict = *C.Refusal == '\0' ? "accepted" : std::string("refused: ") + C.Refusal;
    EXPECT_NE("", Tool->WaitLine("session " + std::to_string(Session) + ": log-in of service " +
                                 std::to_string(C.Service) + ", protocol 1.9: " + Verdict))
        << C.Password;
  }
}

TEST_F(CoreServiceTest, GetSysObjectsAnswersTheInstallationsRecords) {
  StartTool();
  Connect();
  TSysObjectList List(std::make_unique<TCIDLinks>());
  GetSysObjects(List);
  // GetSysObjects is command #2 of the session, after the RegisterForEvents that Connect waits
  // for; SmallInstallation holds 8 objects.
  EXPECT_NE("", Tool->WaitLine("command GetSysObjects #2: sent 8 objects"));

  std::vector<std::int32_t> IDs;
  for (std::int32_t I = 0; I < List.Count(); ++I)
    IDs.push_back(List.Items(I)->ID());
  // Ascending IDs: the service, the channel, account 200 with its group and two zones, then
  // account 300 and its zone.
  EXPECT_EQ((std::vector<std::int32_t>{5, 101, 200, 210, 220, 221, 300, 320}), IDs);

  TCustomSysObject* Obj = nullptr;
  ASSERT_TRUE(List.FindById(5, Obj));
  auto* Service = dynamic_cast<TSysService*>(Obj);
  ASSERT_NE(nullptr, Service);
  EXPECT_EQ("ContactID test", Service->Name());
  EXPECT_EQ(5, Service->ServiceID());
  EXPECT_EQ(1, Service->VersionMajor());
  EXPECT_FALSE(Service->Online());

  ASSERT_TRUE(List.FindById(101, Obj));
  auto* Channel = dynamic_cast<TCIDChannel*>(Obj);
  ASSERT_NE(nullptr, Channel);
  EXPECT_EQ("TCP receiver", Channel->Name());
  EXPECT_TRUE(Channel->Enabled());
  EXPECT_EQ(1, Channel->ComType());
  EXPECT_EQ("127.0.0.1:10001", Channel->ComAddress());
  EXPECT_TRUE(Channel->AckEvents());
  EXPECT_EQ(45, Channel->ReceiverTimeout());
  EXPECT_EQ(5, Channel->ServiceID());

  ASSERT_TRUE(List.FindById(200, Obj));
  auto* Shop = dynamic_cast<TCIDAccount*>(Obj);
  ASSERT_NE(nullptr, Shop);
  // Account numbers are read as hexadecimal, so account 200 has 0x1234 = 4660.
  EXPECT_EQ(0x1234, Shop->AccountIdx());
  EXPECT_TRUE(Shop->Enabled());
  EXPECT_FALSE(Shop->Maintenance());
  // Eight hours as a fraction of a day, expected as account 200's test report time.
  EXPECT_EQ(TVariant::DateTime(8.0 / 24), Shop->TestReport());
  EXPECT_EQ(1, Shop->GroupCount());
  EXPECT_EQ(2, Shop->ZoneCount());

  ASSERT_TRUE(List.FindById(300, Obj));
  auto* Store = dynamic_cast<TCIDAccount*>(Obj);
  ASSERT_NE(nullptr, Store);
  EXPECT_EQ(0x12B4, Store->AccountIdx());
  EXPECT_FALSE(Store->Enabled()) << "accounts are disabled unless the file says otherwise";
  EXPECT_TRUE(Store->Maintenance());
  EXPECT_TRUE(Store->TestReport().IsNull());

  TCIDZone* Window = nullptr;
  // Zone "010" is 0x010 = 16, not ten.
  ASSERT_TRUE(Shop->FindZone(0x010, Window)) << "zone 010 is read as hexadecimal";
  EXPECT_EQ(221, Window->ID());
  EXPECT_TRUE(Window->Enabled());
  TCIDGroup* Floor = nullptr;
  ASSERT_TRUE(Shop->FindGroup(1, Floor));
  EXPECT_EQ("Sales floor", Floor->Name());
  ASSERT_TRUE(List.FindById(220, Obj));
  EXPECT_EQ(7, dynamic_cast<TCIDZone&>(*Obj).ZoneType());

  // The service reports its own objects back, its service object now online.
  Service->SetStatus("в сети", 2, "");
  Service->SetOnline(true);
  auto C = ServiceCommander().StartCommand("SetSysObjects");
  // Only objects 5 and 220 are sent; the tool lists just 5 as changed, since 220 goes back as it
  // was loaded, while 5 now carries status code 2 and is online.
  List.ObjectsSaveToBufferFilter(*C,
                                 [](TCustomSysObject& O) { return O.ID() == 5 || O.ID() == 220; });
  C->Execute();
  C->Finish();
  EXPECT_NE("", Tool->WaitLine("command SetSysObjects #3: 2 objects of the service; new: none; "
                               "changed: 5 \"ContactID test\" (Service)"));
  // The status reply is searched for the service's line, now online, with code 2 named "online"
  // and the status text.
  std::vector<std::string> Status = Control->Command("status");
  EXPECT_NE(Status.end(), std::find(Status.begin(), Status.end(),
                                    "5 \"ContactID test\" (Service): online, code 2 (online), "
                                    "\"в сети\""));
}

TEST_F(CoreServiceTest, StatusEventsArePrintedInWords) {
  StartTool();
  Connect();
  // Each kind of object carries its status in its own layout: a word for a zone, two bytes for a
  // group, a byte for an account, a byte and a text for a channel, a flag, a byte and two texts
  // for the service; an unknown ID is printed as its raw bytes, "01".
  struct TCase {
    std::int32_t ID;
    std::function<void(TBufferProtocol&)> Status;
    const char* Line;
  } Cases[] = {
      {220, [](TBufferProtocol& B) { B.WriteWord(1); },
       "event SysObjectStatus: 220 \"Front door\" (Zone): alarm (state 0x0001)"},
      {221, [](TBufferProtocol& B) { B.WriteWord(0); },
       "event SysObjectStatus: 221 \"Window\" (Zone): normal (state 0x0000)"},
      {210,
       [](TBufferProtocol& B) {
         B.WriteByte(0x09);
         B.WriteByte(0);
       },
       "210 \"Sales floor\" (Group): armed, alarm (state 0x09, flags 0x00)"},
      {210,
       [](TBufferProtocol& B) {
         B.WriteByte(0x16);
         B.WriteByte(0);
       },
       "210 \"Sales floor\" (Group): disarmed since armed, trouble, test (state 0x16, flags 0x00)"},
      {200, [](TBufferProtocol& B) { B.WriteByte(1); },
       "200 \"Shop\" (Account): test report overdue (state 0x01)"},
      {101,
       [](TBufferProtocol& B) {
         B.WriteByte(4);
         B.WriteString("Таймаут приемника");
       },
       "101 \"TCP receiver\" (Channel): state 4 (receiver timeout), \"Таймаут приемника\""},
      {5,
       [](TBufferProtocol& B) {
         B.WriteBoolean(true);
         B.WriteByte(5);
         B.WriteString("повреждение");
         B.WriteString("Один или несколько каналов не в сети");
       },
       "5 \"ContactID test\" (Service): online, code 5 (fault), \"повреждение\", detail \"Один "
       "или несколько каналов не в сети\""},
      {999, [](TBufferProtocol& B) { B.WriteByte(1); },
       "event SysObjectStatus: 999 (unknown object): 01"},
  };
  // WaitLine matches a substring, so several cases give only the end of the expected line.
  for (const TCase& C : Cases) {
    SendEvent("SysObjectStatus", [&](TServiceEvent& E) {
      // The status goes in its own buffer and is written as a block after the object's ID.
      TBufferProtocol Status(32);
      C.Status(Status);
      E.WriteInteger(C.ID);
      E.WriteBlock(Status, true);
    });
    EXPECT_NE("", Tool->WaitLine(C.Line)) << C.Line;
  }
  // The last status of each object is kept.
  std::vector<std::string> Status = Control->Command("status");
  EXPECT_NE(Status.end(), std::find(Status.begin(), Status.end(),
                                    "220 \"Front door\" (Zone): alarm (state 0x0001)"));
  // "ok" closes the reply after the status lines.
  EXPECT_EQ("ok", Status.back());
}

TEST_F(CoreServiceTest, ConfigEventsChangeTheInstallationsCopy) {
  StartTool();
  Connect();
  TSysObjectList List(std::make_unique<TCIDLinks>());
  GetSysObjects(List);
  TCustomSysObject* Window = nullptr;
  ASSERT_TRUE(List.FindById(221, Window));
  // Changed only in the local copy; the event below tells the tool.
  Window->SetName("Shop window");
  TCustomSysObject* Gate = nullptr;
  ASSERT_TRUE(List.FindById(320, Gate));
  // Contact ID objects of one process link by ID across lists; a clone links to none.
  auto Door = TCustomSysObject::CreateClone<TCIDZone>(nullptr);
  Door->SetID(330);
  Door->SetName("Back door");
  // Door is zone 2 of account 300, which "show 330" prints as "002", three hexadecimal digits.
  Door->SetAccountID(300);
  Door->SetZoneIdx(2);

  struct TCase {
    TCustomSysObject* Obj;
    TObjectAction Action;
    const char* Line;
    const char* Shown;  // a line of "show ID" afterwards
  } Cases[] = {
      {Window, oaChanged, "event SysObjectConfig: changed 221 \"Shop window\" (Zone)",
       "  \"name\": \"Shop window\","},
      {Door.get(), olaAdded, "event SysObjectConfig: added 330 \"Back door\" (Zone)",
       "  \"number\": \"002\","},
      {Gate, olaDeleted, "event SysObjectConfig: deleted 320 \"Gate\" (Zone)",
       "error: no object has the ID 320"},
  };
  for (const TCase& C : Cases) {
    SendEvent("SysObjectConfig",
              [&](TServiceEvent& E) { List.WriteListAction(*C.Obj, C.Action, E); });
    EXPECT_NE("", Tool->WaitLine(C.Line)) << C.Line;
    // After the delete, "show 320" answers with the error line the last case looks for.
    std::vector<std::string> Shown = Control->Command("show " + std::to_string(C.Obj->ID()));
    EXPECT_NE(Shown.end(), std::find(Shown.begin(), Shown.end(), C.Shown)) << C.Line;
  }
  // The next load hands out the changed installation.
  GetSysObjects(List);
  TCustomSysObject* Obj = nullptr;
  EXPECT_TRUE(List.FindById(330, Obj));
  EXPECT_FALSE(List.FindById(320, Obj));
  ASSERT_TRUE(List.FindById(221, Obj));
  EXPECT_EQ("Shop window", Obj->Name());
}

// Each case runs control socket, tool, pushed command, handler here and the answer the tool
// prints; Check reads the parameters the tool pushed.
TEST_F(CoreServiceTest, OperatorCommandsArePushedAndTheirAnswersPrinted) {
  StartTool();
  Connect();
  struct TCase {
    const char* Command;
    const char* Name;
    std::int64_t User;
    std::function<void(TBufferProtocol& Params)> Check;
    std::function<void(pPelCommand)> Handle;  // what the service answers
    const char* Answer;
  } Cases[] = {
      {"set 220 name=\"Back door\" enabled=false number=002 user=7", "SetSysObject", 7,
       [](TBufferProtocol& P) {
         // The parameters start with the action byte, then the object's full record.
         EXPECT_EQ(oaChanged, P.ReadByte());
         auto Zone = TCustomSysObject::CreateClone<TCIDZone>(nullptr);
         Zone->LoadFromBuffer(P);
         EXPECT_EQ(220, Zone->ID());
         EXPECT_EQ("Back door", Zone->Name());
         EXPECT_FALSE(Zone->Enabled());
         EXPECT_EQ(2, Zone->ZoneIdx());
         // Fields not named in set keep their values from the installation: account 200 and zone
         // type 7.
         EXPECT_EQ(200, Zone->AccountID());
         EXPECT_EQ(7, Zone->ZoneType());
       },
       nullptr,
       "answer to SetSysObject: change 220 \"Front door\" (Zone) name=\"Back door\" "
       "enabled=false number=\"002\", user 7: done"},
      {"add {\"type\": \"Zone\", \"id\": 230, \"account\": 300, \"number\": \"003\", \"name\": "
       "\"Side door\"}",
       "SetSysObject", 1,
       [](TBufferProtocol& P) {
         EXPECT_EQ(olaAdded, P.ReadByte());
         auto Zone = TCustomSysObject::CreateClone<TCIDZone>(nullptr);
         Zone->LoadFromBuffer(P);
         EXPECT_EQ(230, Zone->ID());
         EXPECT_EQ("Side door", Zone->Name());
         EXPECT_EQ(3, Zone->ZoneIdx());
         EXPECT_EQ(300, Zone->AccountID());
         // The tool fills in service ID 5, which the JSON did not give.
         EXPECT_EQ(5, Zone->ServiceID());
       },
       [](pPelCommand C) {
         // The tool prints these two reply bytes as "2 bytes of reply: 01 02".
         C->Reply.WriteByte(1);
         C->Reply.WriteByte(2);
       },
       "answer to SetSysObject: add 230 \"Side door\" (Zone): enabled, account 300, number 003, "
       "type 0, user 1: done, 2 bytes of reply: 01 02"},
      {"delete 221", "SetSysObject", 1,
       [](TBufferProtocol& P) { EXPECT_EQ("06 DD 00 00 00", test::ToHex(ContentOf(P))); },
       [](pPelCommand) { throw EDisplayError("Объект занят"); },
       "answer to SetSysObject: delete 221 \"Window\" (Zone), user 1: failed: Объект занят"},
      {"restore 200 user=9 alarm checked on site", "ForceRestore", 9,
       [](TBufferProtocol& P) {
         EXPECT_EQ(200, P.ReadInteger());
         EXPECT_EQ("alarm checked on site", P.ReadString());
         // Nothing follows the note.
         EXPECT_EQ(P.Size(), P.Position());
       },
       nullptr, "answer to ForceRestore of 200 \"Shop\" (Account), user 9: done"},
  };
  for (const TCase& C : Cases) {
    std::vector<std::string> Reply = Control->Command(C.Command);
    ASSERT_EQ("ok", Reply.back()) << C.Command << ": " << Reply.front();
    // Set before the commands are processed, so this case's handler is the one that answers.
    OnPushed = C.Handle;
    HandlePushed(1);
    TPushedCommand P;
    {
      std::lock_guard<std::mutex> Guard(FLock);
      // One control command pushes exactly one service command.
      ASSERT_EQ(1u, Pushed.size()) << C.Command;
      P = Pushed.back();
      Pushed.clear();
    }
    EXPECT_EQ(C.Name, P.Name) << C.Command;
    EXPECT_EQ(C.User, P.User) << C.Command;
    // The recorded bytes are copied into a fresh buffer and rewound, so Check reads from the
    // start.
    auto Params = std::make_unique<TBufferProtocol>(32);
    Params->WriteData(static_cast<std::int32_t>(P.Params.size()), P.Params.data());
    Params->SetPosition(0);
    C.Check(*Params);
    EXPECT_NE("", Tool->WaitLine(C.Answer)) << C.Command;
  }
}

TEST_F(CoreServiceTest, QuitAsksTheServiceToDisconnect) {
  StartTool();
  Connect();
  // The quit reason reaches the service as a CoreQuit event; one event is awaited and then
  // dispatched.
  ASSERT_EQ("ok", Control->Last("quit Core service restarts"));
  ASSERT_TRUE(WaitUntil(Patience, [this] { return Conn->IncomingEventCount() == 1; }));
  Conn->ProcessMessages();
  {
    std::lock_guard<std::mutex> Guard(FLock);
    EXPECT_EQ("Core service restarts", QuitReason);
  }
  // The tool logs the log-out and then sees the service close the connection.
  EXPECT_NE("", Tool->WaitLine("event Quit: session 1 logs out"));
  EXPECT_NE("", Tool->WaitLine("session 1: the service closed the connection"));
  EXPECT_TRUE(WaitUntil(Patience, [this] { return !Conn->IsConnected(); }));
}

TEST_F(CoreServiceTest, DropClosesTheServicesConnection) {
  StartTool();
  Connect();
  std::vector<std::string> Reply = Control->Command("drop");
  // One service was logged in, hence "dropped 1 connections".
  EXPECT_EQ((std::vector<std::string>{"dropped 1 connections", "ok"}), Reply);
  EXPECT_TRUE(WaitUntil(Patience, [this] { return !Conn->IsConnected(); }));
  // With no session left, a command that must be pushed is refused.
  EXPECT_EQ("error: no service is logged in", Control->Last("delete 221"));
}

TEST_F(CoreServiceTest, CommandsAreAnsweredAndMistakesExplained) {
  StartTool();
  Connect();
  auto K = ServiceCommander().StartCommand("Keepalive");
  // Keepalive answers with an empty reply; it is command #2 of the session.
  EXPECT_EQ(0, K->Execute().Size());
  K->Finish();
  EXPECT_NE("", Tool->WaitLine("command Keepalive #2"));
  auto C = ServiceCommander().StartCommand("Bogus");
  // The unknown command fails on the service's side with the tool's text, and the tool logs the
  // refusal as command #3.
  EXPECT_EQ("CoreService: unknown command \"Bogus\"", test::Failure([&] { C->Execute(); }));
  C->Finish();
  EXPECT_NE("", Tool->WaitLine("command Bogus #3: unknown command, refused"));

  // Zone 220 belongs to account 200, whose zone 010 is 221, and account 300 has zone 001 as 320;
  // "1000" has four digits, one more than allowed.
  struct TCase {
    const char* Command;
    const char* Error;
  } Cases[] = {
      {"set 999 name=x", "error: no object has the ID 999"},
      {"set 220 number=1000",
       "error: number: must be 1 to 3 hexadecimal digits as the panel reports the zone (e.g. "
       "\"003\"), not \"1000\""},
      {"set 220 number=010",
       "error: number: zone 010 of account 200 is already 221 \"Window\" (Zone)"},
      {"set 220 account=300 number=001",
       "error: number: zone 001 of account 300 is already 320 \"Gate\" (Zone)"},
      {"set 220 account=101", "error: account: 101 \"TCP receiver\" (Channel) is not an account"},
      {"set 220 enabled=maybe", "error: enabled: must be true or false, not the text \"maybe\""},
      {"set 220 colour=red",
       "error: colour: unknown field; the fields of zone objects are id, "
       "name, enabled, description, account, number, zoneType, link, "
       "attrFlag, attrByte1, attrByte2"},
      {"set 220 id=230", "error: id: the ID of an object cannot be changed"},
      {"set 300 number=1234",
       "error: number: account number 1234 is already 200 \"Shop\" (Account)"},
      {"add {\"type\": \"Zone\", \"id\": 101, \"account\": 200, \"number\": \"004\"}",
       "error: id: ID 101 is already 101 \"TCP receiver\" (Channel)"},
      {"add {\"type\": \"Zone\", \"id\": 240, \"account\": 200}",
       "error: missing field \"number\""},
      {"add {\"type\": \"Panel\", \"id\": 240}",
       "error: type: must be one of Channel, Account, Group, Zone, not the text \"Panel\""},
      {"add {\"type\": ", "error: usage: add [user=N] {JSON object}; the object is not valid JSON"},
      {"delete x", "error: \"x\" is not an object ID"},
      {"refuse", "error: usage: refuse REASON (a reason with \"NonFatal:\" is retried)"},
      {"frobnicate", "error: unknown command \"frobnicate\"; try help"},
  };
  // Each mistake is answered by one error line from the tool itself.
  for (const TCase& Case : Cases)
    EXPECT_EQ(Case.Error, Control->Last(Case.Command)) << Case.Command;
  std::lock_guard<std::mutex> Guard(FLock);
  // None of the mistaken commands pushed anything to the service.
  EXPECT_TRUE(Pushed.empty()) << "nothing reached the service";
}

TEST_F(CoreServiceTest, RestoreOfANonAccountKeepsItsNoteWhenNothingCanBePushed) {
  StartTool();
  // Without Connect no service is logged in: the tool still notes that 220 is not an account
  // before refusing.
  EXPECT_EQ((std::vector<std::string>{
                "note: 220 \"Front door\" (Zone) is not an account; the service ignores it",
                "error: no service is logged in"}),
            Control->Command("restore 220"));
}

TEST_F(CoreServiceTest, StandardInputTakesTheSameCommands) {
  StartTool();
  // The same command as on the control socket; its answer goes to standard output, where WaitLine
  // finds it.
  ASSERT_TRUE(Tool->WriteStdin("show 210"));
  EXPECT_NE("", Tool->WaitLine("  \"name\": \"Sales floor\","));
  ASSERT_TRUE(Tool->WriteStdin("exit"));
  // "exit" ends the tool with code 0, and WaitExit also waits until its output has been read.
  EXPECT_EQ(0, Tool->WaitExit());
}

// Each bad file stops the tool with exit code 1 and exactly one line on standard error: the file,
// the line (with the column for a JSON syntax error) and the field path.
TEST(CoreServiceInstallationTest, BadFilesAreNamedWithLineAndFieldAndStopTheTool) {
  struct TCase {
    const char* Name;
    const char* Content;
    const char* Message;  // after "CoreService: <file>:"
  } Cases[] = {
      {"syntax error", "{\n  \"channels\": [\n    {\"id\": 1,}\n  ]\n}\n",
       "3:14: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"wrong type", "{\n  \"channels\": [\n    {\"id\": \"101\"}\n  ]\n}\n",
       "3: channels[0].id: must be an integer from 1 to 2147483647, not the text \"101\""},
      {"unknown field",
       "{\n  \"accounts\": [\n    {\"id\": 200,\n     \"number\": \"1234\",\n     \"colour\": "
       "\"red\"}\n  ]\n}\n",
       "5: accounts[0].colour: unknown field; the fields of account objects are id, name, "
       "enabled, description, number, testReport, maintenance, link, attrFlag, attrByte1, "
       "attrByte2"},
      {"duplicate ID",
       "{\n  \"accounts\": [ {\"id\": 200, \"number\": \"1234\"} ],\n  \"groups\": [\n    "
       "{\"id\": 200, \"account\": 200, \"number\": \"01\"}\n  ]\n}\n",
       "4: groups[0].id: ID 200 is already 200 \"\" (Account)"},
      {"account number used twice",
       "{\n  \"accounts\": [ {\"id\": 200, \"number\": \"1234\"},\n    {\"id\": 300, "
       "\"number\": \"1234\"} ]\n}\n",
       "3: accounts[1].number: account number 1234 is already 200 \"\" (Account)"},
      {"group number used twice in its account",
       "{\n  \"accounts\": [ {\"id\": 200, \"number\": \"1234\"}, {\"id\": 300, \"number\": "
       "\"5678\"} ],\n  \"groups\": [ {\"id\": 210, \"account\": 200, \"number\": \"01\"},\n"
       "    {\"id\": 310, \"account\": 300, \"number\": \"01\"},\n    {\"id\": 211, "
       "\"account\": 200, \"number\": \"01\"} ]\n}\n",
       "5: groups[2].number: group 01 of account 200 is already 210 \"\" (Group)"},
      {"zone number used twice in its account",
       "{\n  \"accounts\": [ {\"id\": 200, \"number\": \"1234\"}, {\"id\": 300, \"number\": "
       "\"5678\"} ],\n  \"zones\": [ {\"id\": 220, \"account\": 200, \"number\": \"001\"},\n"
       "    {\"id\": 320, \"account\": 300, \"number\": \"001\"},\n    {\"id\": 221, "
       "\"account\": 200, \"number\": \"001\"} ]\n}\n",
       "5: zones[2].number: zone 001 of account 200 is already 220 \"\" (Zone)"},
      {"zone of a missing account",
       "{\n  \"accounts\": [ {\"id\": 200, \"number\": \"1234\"} ],\n  \"zones\": [\n    "
       "{\"id\": 220,\n     \"account\": 201, \"number\": \"001\"}\n  ]\n}\n",
       "5: zones[0].account: no account has the ID 201"},
      {"missing field",
       "{\n  \"accounts\": [ {\"id\": 200, \"number\": \"1234\"} ],\n  \"groups\": [\n\n    "
       "{\"id\": 210, \"account\": 200}\n  ]\n}\n",
       "5: groups[0]: missing field \"number\""},
      {"field given twice", "{\n  \"accounts\": [ {\"id\": 200,\n \"id\": 201} ]\n}\n",
       "3: accounts[0].id: the field is given twice"},
      {"zone number out of range",
       "{\n  \"accounts\": [ {\"id\": 200, \"number\": \"1234\"} ],\n  \"zones\": [ {\"id\": "
       "220, \"account\": 200, \"number\": \"000\"} ]\n}\n",
       "3: zones[0].number: zone numbers run from 001 to FFF, not \"000\""},
      // A non-negative number is read as unsigned; 0 was let through below the lower end
      // (found by the installation file's fuzz target).
      {"link 0 read as unsigned",
       "{\n  \"accounts\": [ {\"id\": 200, \"number\": \"1234\", \"link\": 0} ]\n}\n",
       "2: accounts[0].link: must be from 1 to 2147483647, not 0"},
      {"unknown list", "{\n  \"receivers\": []\n}\n",
       "2: receivers: unknown field; an installation has service, channels, accounts, groups, "
       "zones"},
  };
  TTempDir Dir;
  for (const TCase& C : Cases) {
    // The same name is written anew for each case; File writes because Content is not empty.
    std::string File = Dir.File("bad.json", C.Content);
    // No --control is given; only the port and the file.
    TTool Tool({"--port", "0", File});
    // WaitExit waits for the output as well, so Errors below has all of standard error.
    EXPECT_EQ(1, Tool.WaitExit()) << C.Name;
    EXPECT_EQ("CoreService: " + File + ":" + C.Message + "\n", Tool.Errors()) << C.Name;
  }
}

TEST(CoreServiceInstallationTest, TheDemoInstallationLoads) {
  // Found from this source file's path: tests/tools/../../tools is the source tree's tools
  // directory.
  std::string Demo = (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "tools" /
                      "demo-installation.json")
                         .lexically_normal()
                         .string();
  TTool Tool({"--port", "0", Demo});
  // A non-zero port shows the tool started; otherwise its errors are shown.
  EXPECT_NE(0, Tool.Port()) << Tool.Errors();
  // The tool reports the number of objects loaded, 15 for the demo file.
  EXPECT_NE("", Tool.WaitLine("CoreService: 15 objects from " + Demo));
}

}  // namespace
}  // namespace pelmar
