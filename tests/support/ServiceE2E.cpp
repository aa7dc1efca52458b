/*
 * Runs end-to-end tests of the service. SetUp creates the database and copies its login into
 * Settings. The test then starts Core (LaunchCore stores the printed port in Settings.CorePort),
 * receiver simulators, and the main module on a worker thread with the recording host. Waits poll
 * every 50 ms up to Patience, against the database through Select or against Core through its
 * control socket. Log helpers turn simulator logs into send and acknowledgement times per frame
 * for latency figures.
 */
#include "ServiceE2E.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <stdlib.h>
#include <unistd.h>

#include "Registry.h"
#include "Wait.h"

namespace pelmar::test {

namespace {

// The views of the Contact ID objects and the status table, with their key column.
const std::pair<const char*, const char*> WrittenTables[] = {
    {"VW_CID_CHANNELS", "ID"},
    {"VW_CID_ACCOUNTS", "ID"},
    {"VW_CID_ACCOUNT_GROUPS", "ID"},
    {"VW_CID_ACCOUNT_ZONES", "ID"},
    {"SYS_OBJECT_STATUSES", "OBJECT_ID"},
};

}  // namespace

void TRecordingHost::Add(std::vector<std::string>& To, const std::string& Text) {
  std::lock_guard<std::mutex> Guard(FLock);
  To.push_back(Text);
}

// Returns a copy taken under the lock, so callers can read it while other threads keep appending.
std::vector<std::string> TRecordingHost::Copy(const std::vector<std::string>& From) const {
  std::lock_guard<std::mutex> Guard(FLock);
  return From;
}

// Each line is split on whitespace into time, kind, number and frame; a line with fewer words
// leaves the frame empty.
std::vector<std::string> SimulatorLogFrames(const std::string& LogFile, const std::string& Event) {
  std::ifstream In(LogFile);
  std::vector<std::string> Frames;
  for (std::string Line; std::getline(In, Line);) {
    std::istringstream Words(Line);
    std::string Time, Kind, Seq, Frame;
    Words >> Time >> Kind >> Seq >> Frame;
    if (Kind == Event)
      Frames.push_back(Frame);
  }
  return Frames;
}

// Lines whose first three words don't read as number, word and number are skipped. Only the first
// SEND of a number sets Sent, so resends don't move it, while each ACK overwrites Acked, so the
// last one counts.
std::map<int, TFrameTimes> FrameTimes(const std::string& LogFile) {
  std::map<int, TFrameTimes> Frames;
  std::ifstream In(LogFile);
  for (std::string Line; std::getline(In, Line);) {
    std::istringstream Words(Line);
    std::int64_t Time = 0;
    std::string Kind;
    int Seq = 0;
    if (!(Words >> Time >> Kind >> Seq))
      continue;
    if (Kind == "SEND" && Frames[Seq].Sent == 0)
      Frames[Seq].Sent = Time;
    else if (Kind == "ACK")
      Frames[Seq].Acked = Time;
  }
  return Frames;
}

// Nearest rank takes index ceil(n·p/100)-1. For 10 times, P50 is index (500+99)/100-1 = 4, the
// fifth smallest, and P99 is (990+99)/100-1 = 9, the largest. Unacknowledged frames are left out,
// and no frames at all gives all zeros.
TLatency LatencyOf(const std::map<int, TFrameTimes>& Frames, std::int64_t From, std::int64_t To) {
  std::vector<std::int64_t> Times;
  for (const auto& [Seq, F] : Frames)
    if (F.Sent >= From && F.Sent < To && F.Acked != 0)
      Times.push_back(F.Acked - F.Sent);
  if (Times.empty())
    return {};
  std::sort(Times.begin(), Times.end());
  auto Rank = [&](std::size_t Percent) { return Times[(Times.size() * Percent + 99) / 100 - 1]; };
  return {Times.size(), Rank(50), Rank(99), Times.back()};
}

std::int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Iterating as unsigned char keeps bytes of 0x80 and above from indexing with a negative value;
// byte 0x10 becomes "10".
std::string HexBytes(const std::string& Bytes) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Out;
  for (unsigned char C : Bytes) {
    if (!Out.empty())
      Out += ' ';
    Out += Digits[C >> 4];
    Out += Digits[C & 15];
  }
  return Out;
}

// DatabaseName is "host/port:path", so the text after the first ':' is the path; without a ':',
// npos+1 wraps to 0 and the whole name is kept.
void TServiceE2ETest::SetUp() {
  TFirebirdTest::SetUp();
  if (IsSkipped() || HasFatalFailure())
    return;
  // The service makes its own connection; the fixture's would only hold the database open.
  Database().Close();
  Settings.DBServer = Login().Host;
  Settings.DBPort = static_cast<std::uint16_t>(Login().Port);
  Settings.DBName = DatabaseName().substr(DatabaseName().find(':') + 1);
  Settings.DBUser = Login().User;
  Settings.DBPassword = Login().Password;
}

// The program is ended and its settings variable unset first. The worker is joined before the
// control socket, Core and the simulators go, and all of that happens before the base class drops
// the database.
void TServiceE2ETest::TearDown() {
  FProgram.reset();
  if (!FSettingsDir.empty())
    unsetenv("PELMAR_SETTINGS_DIR");
  StopService();
  FControl.reset();
  FCore.reset();
  FReceivers.clear();
  TFirebirdTest::TearDown();
}

// FReceivers[Name] replaces an earlier simulator of the same name. A serial simulator prints no
// port, so 0 is returned without reading one; a TCP port of 0 fails the expectation and shows the
// tool's errors.
std::uint16_t TServiceE2ETest::StartReceiver(const std::string& Name,
                                             const std::vector<std::string>& Args) {
  std::vector<std::string> All = {"--quiet", "--log", ReceiverLog(Name), "--linktest-interval",
                                  "0"};
  All.insert(All.end(), Args.begin(), Args.end());
  auto& Process = FReceivers[Name];
  Process = std::make_unique<TToolProcess>(BuiltToolPath("ReceiverSim"), All);
  if (std::find(Args.begin(), Args.end(), "--serial") != Args.end())
    return 0;
  const std::uint16_t Port = Process->Port("ReceiverSim: listening on ");
  EXPECT_NE(0, Port) << Name << ": " << Process->Errors();
  return Port;
}

// An ASSERT here only leaves this function, so callers that need the settings must check
// HasFatalFailure. The variable is set last, after the store is complete.
void TServiceE2ETest::WriteProgramSettings() {
  FSettingsDir = Dir.File("settings");
  TRegistry Registry(FSettingsDir);
  ASSERT_TRUE(Registry.OpenKey("Software\\PelMar\\ContactID\\General", true));
  Registry.WriteString("Core service address", "127.0.0.1");
  Registry.WriteInteger("Core service port", Settings.CorePort);
  Registry.WriteString("Core service password", "");
  ASSERT_TRUE(Registry.OpenKey("Software\\PelMar\\ContactID\\Database", true));
  Registry.WriteString("Server address", Settings.DBServer);
  Registry.WriteInteger("Port number", Settings.DBPort);
  Registry.WriteString("Database name", Settings.DBName);
  Registry.WriteString("Username", Settings.DBUser);
  Registry.WriteString("Password", Settings.DBPassword);
  Registry.CloseKey();
  setenv("PELMAR_SETTINGS_DIR", FSettingsDir.c_str(), 1);
}

// For example, build/tools/ReceiverSim gives build/PelCIDSvc.
std::string TServiceE2ETest::ProgramPath() {
  // The tools are built in tools/, the program at the top of the build tree.
  return (std::filesystem::path(BuiltToolPath("ReceiverSim")).parent_path().parent_path() /
          "PelCIDSvc")
      .string();
}

TToolProcess& TServiceE2ETest::StartProgram() {
  FProgram.reset();
  FProgram =
      std::make_unique<TToolProcess>(ProgramPath(), std::vector<std::string>{"/SVC", "/DEBUG"});
  return *FProgram;
}

std::string TServiceE2ETest::ReceiverLog(const std::string& Name) const {
  return Dir.File(Name + ".log");
}

// The answer is the rest of the line after the prefix, or "" when no such line came.
std::string TServiceE2ETest::SerialDevice(const std::string& Name) {
  const std::string Prefix = "ReceiverSim: serial device ";
  const std::string Line = Receiver(Name).WaitLine(Prefix);
  const std::size_t At = Line.find(Prefix);
  EXPECT_NE(std::string::npos, At) << Name << ": " << Receiver(Name).Errors();
  return At == std::string::npos ? "" : Line.substr(At + Prefix.size());
}

void TServiceE2ETest::StartCore(const std::string& Installation) {
  LaunchCore(Installation, 0);
}

// The control socket is closed first, and FCore is kept, so Settings.CorePort keeps the port for
// RestartCore.
void TServiceE2ETest::StopCore() {
  FControl.reset();
  if (FCore)
    FCore->Stop();
}

void TServiceE2ETest::RestartCore(const std::string& Installation) {
  FControl.reset();
  FCore.reset();
  LaunchCore(Installation, Settings.CorePort);
}

// The socket path is reused on every launch, so a file left by an earlier Core is removed first.
// If no port is printed, the ASSERT leaves FControl unset.
void TServiceE2ETest::LaunchCore(const std::string& Installation, std::uint16_t Port) {
  const std::string Socket = Dir.File("core.sock");
  unlink(Socket.c_str());
  FCore = std::make_unique<TToolProcess>(
      BuiltToolPath("CoreService"),
      std::vector<std::string>{"--port", std::to_string(Port), "--control", Socket,
                               Dir.File("installation.json", Installation)});
  Settings.CorePort = FCore->Port("CoreService: listening on ");
  ASSERT_NE(0, Settings.CorePort) << FCore->Errors();
  // The control socket is open once the port is printed.
  FControl = std::make_unique<TControlSocket>(Socket);
}

// FControl exists only between a launch and StopCore or RestartCore.
std::vector<std::string> TServiceE2ETest::CoreCommand(const std::string& Line) {
  return FControl->Command(Line);
}

// The prefix includes the opening quote, so ID 22 gives `22 "`, which does not match the line of
// 220.
std::string TServiceE2ETest::CoreStatus(std::int32_t ID) {
  const std::string Prefix = std::to_string(ID) + " \"";
  for (const std::string& Line : CoreCommand("status"))
    if (Line.rfind(Prefix, 0) == 0)
      return Line;
  return "";
}

// If the wait runs out, the last line seen is returned anyway, so callers must check it
// themselves.
std::string TServiceE2ETest::WaitCoreStatus(std::int32_t ID, const std::string& Text) {
  std::string Line;
  WaitUntil([&] {
    Line = CoreStatus(ID);
    return Line.find(Text) != std::string::npos;
  });
  return Line;
}

// The module is built, prepared and run inside the worker, and a std::exception is stored for
// StopService to report rather than lost with the thread.
void TServiceE2ETest::StartService(TPrepare Prepare) {
  FWorker = std::thread([this, Prepare] {
    try {
      TDataModule1 Module(Host, Settings);
      if (Prepare)
        Prepare(Module);
      Module.RunService();
    } catch (const std::exception& E) {
      std::lock_guard<std::mutex> Guard(FWorkerLock);
      FWorkerFailure = E.what();
    }
  });
}

// Setting Stop makes Terminated true, which ends RunService's loop; the failure is read only after
// the join, so the worker has finished writing it.
void TServiceE2ETest::StopService() {
  if (!FWorker.joinable())
    return;
  Host.Stop = true;
  FWorker.join();
  std::lock_guard<std::mutex> Guard(FWorkerLock);
  EXPECT_EQ("", FWorkerFailure) << "the service ended with an exception";
}

bool TServiceE2ETest::WaitUntil(const std::function<bool()>& Condition) {
  // The conditions query the database or the tools: 50 ms apart keeps them from crowding out
  // the service under test.
  return test::WaitUntil(Patience, std::chrono::milliseconds(50), Condition);
}

// On time-out it returns the last rows seen, which may be fewer than Count.
std::vector<std::vector<TVariant>> TServiceE2ETest::WaitRows(const std::string& Sql,
                                                             std::size_t Count) {
  std::vector<std::vector<TVariant>> Rows;
  WaitUntil([&] {
    Rows = Select(Sql);
    return Rows.size() >= Count;
  });
  return Rows;
}

std::vector<std::vector<TVariant>> TServiceE2ETest::EventLog(std::int32_t ObjectID) {
  return Select(
      "SELECT EVENT_CODE, PRIORITY, USER_ID, PARAM1, PARAM2 FROM SYS_EVENT_LOG WHERE OBJECT_ID = " +
      std::to_string(ObjectID) + " ORDER BY ID");
}

// The cast to OCTETS returns the raw bytes with no character-set conversion; no row or a NULL
// gives "".
std::string TServiceE2ETest::StoredStatus(std::int32_t ObjectID) {
  auto Rows = Select(
      "SELECT CAST(STATUS AS VARCHAR(32) CHARACTER SET OCTETS) FROM SYS_OBJECT_STATUSES "
      "WHERE OBJECT_ID = " +
      std::to_string(ObjectID));
  return Rows.empty() || Rows[0][0].IsNull() ? "" : HexBytes(Rows[0][0].AsString());
}

// Each view or table gets its own numbered trigger. POSITION 32000 orders it after
// lower-positioned triggers. Deletes record the OLD key and other writes the NEW one, and the
// context user is read when the trigger fires.
void TServiceE2ETest::RecordWrites() {
  Execute(
      "CREATE TABLE E2E_WRITES (ID INTEGER GENERATED BY DEFAULT AS IDENTITY, "
      "TABLE_NAME VARCHAR(40), OBJECT_ID INTEGER, ACT CHAR(1), CONTEXT_USER VARCHAR(255))");
  int N = 0;
  for (const auto& [Table, Key] : WrittenTables) {
    const std::string T = Table;
    const std::string K = Key;
    Execute("CREATE TRIGGER E2E_WRITES_" + std::to_string(++N) + " FOR " + T +
            " AFTER INSERT OR UPDATE OR DELETE POSITION 32000 AS BEGIN "
            "INSERT INTO E2E_WRITES (TABLE_NAME, OBJECT_ID, ACT, CONTEXT_USER) VALUES ('" +
            T + "', IIF(DELETING, OLD." + K + ", NEW." + K +
            "), IIF(INSERTING, 'I', IIF(UPDATING, 'U', 'D')), "
            "RDB$GET_CONTEXT('USER_SESSION', 'USER_ID')); END");
  }
}

// A NULL context user becomes "", so writes with no user set still show up in order.
std::vector<std::string> TServiceE2ETest::WriteUsers(const std::string& Table,
                                                     std::int32_t ObjectID) {
  std::vector<std::string> Users;
  for (auto& Row : Select("SELECT CONTEXT_USER FROM E2E_WRITES WHERE TABLE_NAME = '" + Table +
                          "' AND OBJECT_ID = " + std::to_string(ObjectID) + " ORDER BY ID"))
    Users.push_back(Row[0].IsNull() ? "" : Row[0].AsString());
  return Users;
}

}  // namespace pelmar::test
