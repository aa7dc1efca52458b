// ctest-label: e2e
//
// The built PelCIDSvc in debug mode (/SVC /DEBUG) against the private Firebird server, the
// development Core service and receiver simulators on loopback, configured through a settings
// store of its own. It is stopped with SIGINT as from a terminal, and killed with SIGKILL at
// random moments while reports stream in: every report a simulator saw acknowledged must be in
// the database afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ChannelKeys.h"
#include "Registry.h"
#include "ServiceE2E.h"
#include "SystemdDoubles.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// A report by what the database keeps of it: account number, event code, group and zone.
using TReportKey = std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t>;

// "1234:E130:01:015" as the service records it; the digits are hexadecimal.
TReportKey KeyOfFrame(const std::string& Frame) {
  const std::int32_t Account = std::stoi(Frame.substr(0, 4), nullptr, 16);
  const int Code = std::stoi(Frame.substr(6, 3), nullptr, 16);
  const std::int32_t Event = (Frame[5] == 'R' ? 5200 : 1000) + Code;
  return {Account, Account == 0x1234 ? Event : 9305, std::stoi(Frame.substr(10, 2), nullptr, 16),
          std::stoi(Frame.substr(13, 3), nullptr, 16)};
}

class PelCIDSvcTest : public test::TServiceE2ETest {
 protected:
  // One of the tests stops the database server for a while.
  bool ExclusiveServer() const override { return true; }

  // The simulators, then the Core service with one TCP channel for each; account 1234 is known
  // to the installation, every other account is not.
  void StartPeers(const std::vector<std::vector<std::string>>& Receivers) {
    std::string Channels;
    for (std::size_t I = 0; I < Receivers.size(); ++I) {
      std::vector<std::string> Args = {"--tcp", "0"};
      Args.insert(Args.end(), Receivers[I].begin(), Receivers[I].end());
      const std::uint16_t Port = StartReceiver(Name(I), Args);
      ASSERT_NE(0, Port);
      Channels += std::string(I ? "," : "") + R"({ "id": )" + std::to_string(101 + I) +
                  R"(, "enabled": true, "comType": "tcp", "comAddress": "127.0.0.1:)" +
                  std::to_string(Port) + R"(", "ackEvents": true, "receiverTimeout": 60 })";
    }
    Installation = R"({ "service": { "name": "ContactID" }, "channels": [ )" + Channels + R"( ],
      "accounts": [ { "id": 200, "name": "Shop", "enabled": true, "number": "1234" } ],
      "groups": [ { "id": 210, "name": "Floor", "account": 200, "number": "01" } ] })";
    StartCore(Installation);
    ASSERT_FALSE(HasFatalFailure());
    WriteProgramSettings();
  }

  static std::string Name(std::size_t I) { return "receiver" + std::to_string(I + 1); }

  // The event codes of CID_EVENTS in the order of the column OrderBy.
  std::vector<std::int32_t> RecordedCodes(const std::string& OrderBy) {
    std::vector<std::int32_t> Codes;
    for (auto& Row : Select("SELECT EVENT_CODE FROM CID_EVENTS ORDER BY " + OrderBy))
      Codes.push_back(Row[0].AsInteger());
    return Codes;
  }

  std::size_t Acked(std::size_t Receivers) {
    std::size_t N = 0;
    for (std::size_t I = 0; I < Receivers; ++I)
      N += ReceiverFrames(Name(I), "ACK").size();
    return N;
  }

  // The acknowledgements of receiver I that arrived within (From, To), Unix milliseconds.
  std::vector<std::string> AcksBetween(std::size_t I, std::int64_t From, std::int64_t To) {
    std::vector<std::string> Lines;
    std::ifstream In(ReceiverLog(Name(I)));
    for (std::string Line; std::getline(In, Line);) {
      std::istringstream Words(Line);
      std::int64_t Time = 0;
      std::string Kind;
      if (Words >> Time >> Kind && Kind == "ACK" && Time > From && Time < To)
        Lines.push_back(Line);
    }
    return Lines;
  }

  // Stores the key of channel ChannelID with "PelCIDSvc /SETKEY", or, not being root, writes
  // the store as it would.
  void SetKey(int ChannelID, const std::string& Text) {
    if (geteuid() != 0) {
      TRegistry Store(ProgramSettingsDir());
      TChannelKeys::Store(Store, "Software\\PelMar\\ContactID", ChannelID, Text);
      return;
    }
    const std::string Command =
        ProgramPath() + " /SETKEY " + std::to_string(ChannelID) + " >/dev/null";
    FILE* Input = popen(Command.c_str(), "w");
    ASSERT_NE(nullptr, Input);
    std::fputs((Text + "\n").c_str(), Input);
    EXPECT_EQ(0, pclose(Input)) << Command;
  }

  std::string Installation;
};

std::int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(PelCIDSvcTest, DebugRunRecordsReportsAndStopsInOrderOnSigint) {
  StartPeers({{"--report", "1234:E130:01:001", "--report", "1234:R130:01:001", "--report",
               "9999:E130:01:002"}});
  ASSERT_FALSE(HasFatalFailure());
  StartProgram();
  ASSERT_EQ(0, Receiver(Name(0)).WaitExit()) << testing::PrintToString(Program().Lines());
  EXPECT_EQ((std::vector<std::int32_t>{1304, 5504, 9305}), RecordedCodes("ID"));

  kill(Program().Pid(), SIGINT);
  EXPECT_EQ(0, Program().WaitExit());
  // The console at level 3: the mode, the event log's echo, the close request and the end.
  const std::vector<std::string> Expected = {"Application initalizing",
                                             "Starting services in debug mode",
                                             "LogMessage: Pelmar ContactID Service started!",
                                             "LogMessage: Pelmar ContactID Service is now online!",
                                             "Close request received - shutting down",
                                             "LogMessage: Pelmar ContactID Service is now offline!",
                                             "All services stopped",
                                             "Application finished"};
  std::size_t Next = 0;
  for (const std::string& Line : Program().Lines())
    if (Next < Expected.size() && Line.find(Expected[Next]) != std::string::npos)
      ++Next;
  EXPECT_EQ(Expected.size(), Next) << "missing \"" << Expected[std::min(Next, Expected.size() - 1)]
                                   << "\" in " << testing::PrintToString(Program().Lines());
}

TEST_F(PelCIDSvcTest, BrokenSettingsStopTheProgramBeforeTheServiceStarts) {
  StartPeers({{"--report", "1234:E130:01:001"}});
  ASSERT_FALSE(HasFatalFailure());
  {
    TRegistry Registry(ProgramSettingsDir());
    ASSERT_TRUE(Registry.OpenKey("Software\\PelMar\\ContactID\\General", false));
    Registry.WriteString("Core service port", "4701");  // a text where a number belongs
  }
  StartProgram();
  EXPECT_EQ(1, Program().WaitExit());
  EXPECT_NE(std::string::npos, Program().Errors().find("Core service port")) << Program().Errors();
  EXPECT_TRUE(Select("SELECT ID FROM CID_EVENTS").empty());
  EXPECT_TRUE(ReceiverFrames(Name(0), "ACK").empty());
}

// Two TCP channels against an encrypting and a plain simulator, the first with its key stored by
// "PelCIDSvc /SETKEY": both record and acknowledge. A third channel's simulator encrypts with
// another key: nothing of it is acknowledged, and the channel's state text says why. No key is in
// the program's output (console and event-log echo), its debug log, the Core service's messages
// or the installation's event log.
TEST_F(PelCIDSvcTest, EncryptedAndPlainReceiversSideBySideAndAWrongKeyIsNamed) {
  const std::string Key = "5E-C2-E7-10-A4-33-9B-01-6D-F0-22-C8-71-3A-E5-0F";
  const std::string OtherKey = "0F-E5-3A-71-C8-22-F0-6D-01-9B-33-A4-10-E7-C2-5E";
  StartPeers({{"--key", Key, "--report", "1234:E130:01:001", "--report", "1234:R130:01:001"},
              {"--report", "1234:E131:01:002"},
              {"--key", OtherKey, "--ack-timeout", "200", "--retries", "100", "--report",
               "1234:E132:01:003"}});
  ASSERT_FALSE(HasFatalFailure());
  SetKey(101, Key);
  SetKey(103, Key);
  struct stat St;
  ASSERT_EQ(
      0,
      stat((ProgramSettingsDir() + "/Software/PelMar/ContactID/Channels/101/values.conf").c_str(),
           &St));
  EXPECT_EQ(0600u, St.st_mode & 07777);

  test::TToolProcess Viewer(test::BuiltToolPath("DebugViewer"), {});
  // Listening once its socket is bound (standard error is read only when the viewer ends).
  ASSERT_TRUE(WaitUntil([] {
    return test::ReadFile("/proc/net/unix").find("@DebugPipePelCIDSvc") != std::string::npos;
  }));
  StartProgram();
  EXPECT_EQ(0, Receiver(Name(0)).WaitExit());
  EXPECT_EQ(0, Receiver(Name(1)).WaitExit());
  EXPECT_EQ(2u, ReceiverFrames(Name(0), "ACK").size());
  EXPECT_EQ(1u, ReceiverFrames(Name(1), "ACK").size());
  EXPECT_FALSE(ReceiverFrames(Name(0), "ENCRYPTED").empty());
  EXPECT_THAT(
      WaitCoreStatus(103, "cannot be read"),
      ::testing::HasSubstr(
          "Data from the receiver cannot be read: does it encrypt with this channel's key?"));
  EXPECT_TRUE(ReceiverFrames(Name(2), "ACK").empty());
  EXPECT_EQ((std::vector<std::int32_t>{1304, 1305, 5504}), RecordedCodes("EVENT_CODE"));

  kill(Program().Pid(), SIGINT);
  EXPECT_EQ(0, Program().WaitExit());
  std::vector<std::string> Said = Program().Lines();
  Said.push_back(Program().Errors());
  const std::vector<std::string> Debug = Viewer.Lines();
  EXPECT_FALSE(Debug.empty()) << "the debug log was captured";
  Said.insert(Said.end(), Debug.begin(), Debug.end());
  const std::vector<std::string> Core = this->Core().Lines();
  Said.insert(Said.end(), Core.begin(), Core.end());
  for (auto& Row : Select("SELECT PARAM1, PARAM2 FROM SYS_EVENT_LOG"))
    for (auto& Field : Row)
      Said.push_back(Field.IsNull() ? "" : Field.AsString());
  for (const std::string& Line : Said)
    for (const std::string& Secret : {Key, OtherKey, Key.substr(0, 14), OtherKey.substr(0, 14)})
      EXPECT_EQ(std::string::npos, Line.find(Secret)) << Line;
}

// As systemd runs it: "systemctl reload" (SIGHUP) reads the keys again. A receiver whose key
// differs from its channel's gets nothing acknowledged; once its key is stored and the service
// reloaded, without a restart, its report is.
TEST_F(PelCIDSvcTest, ReloadTakesAKeyStoredWhileTheServiceRuns) {
  const std::string Key = "5E-C2-E7-10-A4-33-9B-01-6D-F0-22-C8-71-3A-E5-0F";
  StartPeers({{"--key", Key, "--ack-timeout", "200", "--retries", "1000", "--report",
               "1234:E130:01:001"}});
  ASSERT_FALSE(HasFatalFailure());
  SetKey(101, "0F-E5-3A-71-C8-22-F0-6D-01-9B-33-A4-10-E7-C2-5E");
  test::TNotifySocket Notify;
  test::TToolProcess Service(ProgramPath(), {"/SVC"});
  std::string Said;
  ASSERT_TRUE(WaitUntil([&] {
    Said += Notify.Pending();
    return Said.find("READY=1") != std::string::npos;
  }));
  EXPECT_THAT(WaitCoreStatus(101, "cannot be read"), ::testing::HasSubstr("cannot be read"));
  EXPECT_TRUE(ReceiverFrames(Name(0), "ACK").empty());

  SetKey(101, Key);
  kill(Service.Pid(), SIGHUP);
  EXPECT_EQ(0, Receiver(Name(0)).WaitExit());
  EXPECT_EQ(1u, ReceiverFrames(Name(0), "ACK").size());
  EXPECT_EQ(1u, Select("SELECT ID FROM CID_EVENTS").size());
  kill(Service.Pid(), SIGTERM);
  EXPECT_EQ(0, Service.WaitExit());
}

// Two receivers stream reports while the program is killed with SIGKILL at random moments and
// started again, 24 times; meanwhile the database server is stopped for a while once, the Core
// service drops the connection once and is away for 30 s once. Every frame a simulator saw
// acknowledged must be in CID_EVENTS (a report stored but killed before its acknowledgement is
// sent again and stored twice: such duplicates are counted, not failed).
TEST_F(PelCIDSvcTest, KilledAtRandomMomentsLosesNoAcknowledgedReport) {
  const std::vector<std::string> Slow = {"--ack-timeout", "1000", "--retries", "1000"};
  std::vector<std::string> A = {"--count", "700", "--account", "1234"};
  std::vector<std::string> B = {"--count", "700", "--account", "5678"};
  A.insert(A.end(), Slow.begin(), Slow.end());
  B.insert(B.end(), Slow.begin(), Slow.end());
  StartPeers({A, B});
  ASSERT_FALSE(HasFatalFailure());

  std::mt19937 Random(std::random_device{}());
  // While the database server is down, no acknowledgement may be written: the window leaves out
  // the first 100 ms, in which an acknowledgement written just before the stop may arrive.
  std::int64_t DatabaseDownFrom = 0;
  std::int64_t DatabaseDownTo = 0;
  const int Kills = 24;
  int Killed = 0;
  for (int Round = 0; Round < Kills; ++Round) {
    StartProgram();
    if (Round % 4 == 3) {
      // Anywhere in the start: before the database, the Core service or the first report.
      std::this_thread::sleep_for(std::chrono::milliseconds(Random() % 400));
    } else {
      // In the middle of the stream: after a random number of further acknowledgements.
      const std::size_t Target = Acked(2) + 1 + Random() % 60;
      WaitUntil([&] { return Acked(2) >= std::min<std::size_t>(Target, 1400); });
    }
    if (Round == 8) {
      // The database server goes away under the running service and comes back.
      std::string Output;
      ASSERT_EQ(0, test::RunScript(test::SourceRoot() + "/scripts/firebird-stop.sh", Output))
          << Output;
      DatabaseDownFrom = UnixMs();
      std::this_thread::sleep_for(1500ms);
      DatabaseDownTo = UnixMs();
      ASSERT_EQ(0, test::RunScript(test::SourceRoot() + "/scripts/firebird-start.sh", Output))
          << Output;
      const std::size_t Target = Acked(2) + 5;
      WaitUntil([&] { return Acked(2) >= Target; });
    }
    if (Round == 16) {
      // The Core service drops the connection; the service logs in again and goes on.
      CoreCommand("drop");
      const std::size_t Target = Acked(2) + 5;
      WaitUntil([&] { return Acked(2) >= Target; });
    }
    if (Round == 20) {
      // The Core service is away for 30 s of wall-clock time: recording goes on without it.
      StopCore();
      const std::size_t AtStop = Acked(2);
      std::this_thread::sleep_for(30s);
      if (AtStop < 1400) {
        EXPECT_GT(Acked(2), AtStop) << "nothing was acknowledged while the Core service was away";
      }
      RestartCore(Installation);
      ASSERT_FALSE(HasFatalFailure());
    }
    kill(Program().Pid(), SIGKILL);
    EXPECT_EQ(128 + SIGKILL, Program().WaitExit());
    ++Killed;
  }
  // The last run lets the simulators finish. A signal sent before the program has even started
  // would reach the test's own forked copy, so the stop waits until it is online.
  StartProgram();
  EXPECT_NE("", Program().WaitLine("is now online!"));
  // The rest of the stream may take a while on a loaded machine: the wait fails only when no
  // acknowledgement came for a whole Patience.
  for (std::size_t Seen = Acked(2); Seen < 1400;) {
    if (!WaitUntil([&] { return Acked(2) > Seen; }))
      break;
    Seen = Acked(2);
  }
  EXPECT_EQ(0, Receiver(Name(0)).WaitExit());
  EXPECT_EQ(0, Receiver(Name(1)).WaitExit());
  kill(Program().Pid(), SIGINT);
  EXPECT_EQ(0, Program().WaitExit()) << testing::PrintToString(Program().Lines());

  std::map<TReportKey, int> Rows;
  for (auto& Row : Select("SELECT ACCOUNT_IDX, EVENT_CODE, GROUP_IDX, ZONE_IDX FROM CID_EVENTS"))
    ++Rows[{Row[0].AsInteger(), Row[1].AsInteger(), Row[2].AsInteger(), Row[3].AsInteger()}];
  std::size_t AckedFrames = 0;
  int Missing = 0;
  for (int I = 0; I < 2; ++I)
    for (const std::string& Frame : ReceiverFrames(Name(I), "ACK")) {
      ++AckedFrames;
      auto It = Rows.find(KeyOfFrame(Frame));
      if (It == Rows.end() || It->second == 0)
        ++Missing;
      else
        --It->second;
    }
  int Duplicates = 0;
  for (auto& [Key, Left] : Rows)
    Duplicates += Left;
  EXPECT_EQ(1400u, AckedFrames);
  EXPECT_EQ(0, Missing) << "acknowledged but not recorded";
  for (std::size_t I = 0; I < 2; ++I)
    EXPECT_EQ(std::vector<std::string>{}, AcksBetween(I, DatabaseDownFrom + 100, DatabaseDownTo))
        << "acknowledged while the database server was down";
  RecordProperty("kills", Killed);
  RecordProperty("duplicates", Duplicates);
  std::printf("killed %d times; acknowledged %zu, missing %d, duplicates %d\n", Killed, AckedFrames,
              Missing, Duplicates);
}

}  // namespace
}  // namespace pelmar
