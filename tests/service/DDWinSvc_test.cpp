// ctest-label: os
//
// systemd as the service manager: the sd_notify messages on a datagram socket the test binds,
// the dispatcher, the unit file text and its check by systemd-analyze, the unit directory, and
// systemctl (recorded, or a stand-in program on the PATH).
#include "DDWinSvc.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Exception.h"
#include "Failure.h"
#include "FakeClock.h"
#include "Process.h"
#include "SystemdDoubles.h"
#include "ToolProcess.h"

namespace pelmar {

namespace {

using test::Failure;
using test::Patience;
using test::ReadFile;
using test::TNotifySocket;
using test::TRecordingSystemd;
using test::TScopedEnv;
using test::TTempDir;

// Each state maps to its own STATUS= text; in this table only SERVICE_RUNNING adds READY=1 and
// only SERVICE_STOP_PENDING adds STOPPING=1, both placed ahead of the STATUS line.
TEST(DDWinSvcTest, StatusReportsBecomeNotifyMessages) {
  struct TCase {
    std::uint32_t State;
    const char* Message;
  } Cases[] = {
      {SERVICE_START_PENDING, "STATUS=Starting"},
      {SERVICE_RUNNING, "READY=1\nSTATUS=Running"},
      {SERVICE_STOP_PENDING, "STOPPING=1\nSTATUS=Stopping"},
      {SERVICE_STOPPED, "STATUS=Stopped"},
      {SERVICE_PAUSE_PENDING, "STATUS=Pausing"},
      {SERVICE_PAUSED, "STATUS=Paused"},
      {SERVICE_CONTINUE_PENDING, "STATUS=Continuing"},
  };
  for (const TCase& C : Cases) {
    TServiceStatus S;
    S.CurrentState = C.State;
    EXPECT_EQ(C.Message, ServiceStatusNotification(S)) << "state " << C.State;
  }
}

TEST(DDWinSvcTest, ReportsReachTheSocketNamedByNotifySocket) {
  // Manager binds the datagram socket named by NOTIFY_SOCKET, and Next returns the next message it
  // receives, so the whole message SetServiceStatus built arrives as one datagram.
  TNotifySocket Manager;
  TServiceStatus S;
  S.CurrentState = SERVICE_RUNNING;
  EXPECT_EQ(0, SetServiceStatus(S));
  EXPECT_EQ("READY=1\nSTATUS=Running", Manager.Next());
}

TEST(DDWinSvcTest, StatusTextsReachTheSocketOnOneLine) {
  TNotifySocket Manager;
  EXPECT_EQ(0, NotifyStatusText("recording, Core service connected"));
  EXPECT_EQ("STATUS=recording, Core service connected", Manager.Next());
  // A line break would start another assignment of the message.
  EXPECT_EQ(0, NotifyStatusText("recording\nREADY=1"));
  // The line break becomes a single space, so the embedded READY=1 stays inside the STATUS text
  // instead of becoming an assignment of its own.
  EXPECT_EQ("STATUS=recording READY=1", Manager.Next());
}

TEST(DDWinSvcTest, ReportsWithoutAListenerAreNoFailureButABrokenSocketIs) {
  TServiceStatus S;
  S.CurrentState = SERVICE_RUNNING;
  {
    // With NOTIFY_SOCKET unset there is nowhere to send, and SetServiceStatus counts that as
    // success by returning 0.
    TScopedEnv Env("NOTIFY_SOCKET", nullptr);
    EXPECT_EQ(0, SetServiceStatus(S));
  }
  TTempDir Dir;
  // A path where no socket is bound makes the send fail, and the nonzero result reports it.
  TScopedEnv Env("NOTIFY_SOCKET", Dir.File("nobody-listens"));
  EXPECT_NE(0, SetServiceStatus(S));
}

TEST(DDWinSvcTest, DispatcherFailsAtOnceWhenSystemdDidNotStartTheProcess) {
  // Clearing both variables makes the process look as if systemd did not start it; the dispatcher
  // then returns false without calling any service main and sets an error code with a fixed text.
  TScopedEnv A("NOTIFY_SOCKET", nullptr), B("INVOCATION_ID", nullptr);
  bool Called = false;
  int Error = 0;
  EXPECT_FALSE(StartServiceCtrlDispatcher(
      {{"PelCID", [&](const std::vector<std::string>&) { Called = true; }}}, Error));
  EXPECT_FALSE(Called);
  EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, Error);
  EXPECT_EQ("The service process could not connect to the service controller.",
            ServiceErrorText(Error));
}

TEST(DDWinSvcTest, DispatcherRunsEachServiceOnAThreadOfItsOwnUntilAllEnded) {
  // Each round sets exactly one of the two variables, so either one alone must let the dispatcher
  // run the services.
  for (const char* Variable : {"NOTIFY_SOCKET", "INVOCATION_ID"}) {
    bool Notify = Variable == std::string("NOTIFY_SOCKET");
    TScopedEnv A("NOTIFY_SOCKET", Notify ? "x" : nullptr);
    TScopedEnv B("INVOCATION_ID", Notify ? nullptr : "x");
    std::mutex Lock;
    std::vector<std::string> Started;
    std::set<std::thread::id> Threads;
    auto Main = [&](const std::vector<std::string>& Args) {
      // Both mains may run at the same time on their own threads, so the shared vectors are
      // guarded.
      std::lock_guard Guard(Lock);
      // Each main must get exactly one argument, its own service name; any other argument list
      // records a marker that fails the comparison below.
      Started.push_back(Args.size() == 1 ? Args[0] : "wrong arguments");
      Threads.insert(std::this_thread::get_id());
    };
    int Error = -1;
    EXPECT_TRUE(StartServiceCtrlDispatcher({{"One", Main}, {"Two", Main}}, Error)) << Variable;
    EXPECT_EQ(0, Error);
    // The threads finish in no fixed order, so sorting makes the comparison independent of order.
    std::sort(Started.begin(), Started.end());
    EXPECT_EQ((std::vector<std::string>{"One", "Two"}), Started) << Variable;
    // Two distinct thread ids, neither of them the caller's: each service ran on a thread of its
    // own, and the dispatcher returned only after both mains had recorded.
    EXPECT_EQ(2u, Threads.size());
    EXPECT_EQ(0u, Threads.count(std::this_thread::get_id()));
  }
}

TEST(DDWinSvcTest, CommandLineIsTheQuotedPathEscapedForSystemdThenSvc) {
  struct TCase {
    const char* Path;
    const char* Line;
  } Cases[] = {
      {"/usr/local/bin/PelCIDSvc", "\"/usr/local/bin/PelCIDSvc\" /SVC"},
      {"/opt/Pelmar Station/PelCIDSvc", "\"/opt/Pelmar Station/PelCIDSvc\" /SVC"},
      {"/opt/100%/$HOME/a\"b\\c", "\"/opt/100%%/$HOME/a\\\"b\\\\c\" /SVC"},
  };
  // Third case traced: '%' becomes '%%', '"' becomes '\"', '\' becomes '\\', '$' stays as it is;
  // the whole path is then quoted and " /SVC" appended, so spaces survive inside the quotes.
  for (const TCase& C : Cases)
    EXPECT_EQ(C.Line, ServiceCommandLine(C.Path)) << C.Path;
}

TEST(DDWinSvcTest, UnitFileText) {
  TUnitSettings Plain;
  Plain.Description = "Pelmar system module for ContactID";
  Plain.ExecStart = "\"/usr/local/bin/PelCIDSvc\" /SVC";
  // With only Description and ExecStart set, Type=notify, Restart=no and
  // WantedBy=multi-user.target come from the defaults.
  EXPECT_EQ(
      "[Unit]\n"
      "Description=Pelmar system module for ContactID\n"
      "\n[Service]\n"
      "Type=notify\n"
      "ExecStart=\"/usr/local/bin/PelCIDSvc\" /SVC\n"
      "Restart=no\n"
      "\n[Install]\n"
      "WantedBy=multi-user.target\n",
      RenderUnitFile(Plain));

  // Description traced: the '%' is doubled, the newline becomes a space and the trailing backslash
  // is dropped; each Requires entry also yields an After= line, FailureAction goes into [Unit],
  // and the restart delay is written in milliseconds as 60000ms.
  TUnitSettings Full = Plain;
  Full.Description = "100% up\nsecond line\\";
  Full.User = "pelmar";
  Full.Requires = {"firebird.service"};
  Full.Restart = "on-failure";
  Full.RestartDelayMs = 60000;
  Full.FailureAction = "reboot";
  EXPECT_EQ(
      "[Unit]\n"
      "Description=100%% up second line\n"
      "Requires=firebird.service\n"
      "After=firebird.service\n"
      "FailureAction=reboot\n"
      "\n[Service]\n"
      "Type=notify\n"
      "ExecStart=\"/usr/local/bin/PelCIDSvc\" /SVC\n"
      "User=pelmar\n"
      "Restart=on-failure\n"
      "RestartSec=60000ms\n"
      "\n[Install]\n"
      "WantedBy=multi-user.target\n",
      RenderUnitFile(Full));

  // The options: extra groups only with a user of the unit's own; the sandbox as given.
  TUnitSettings Options = Full;
  // Clearing FailureAction and Requires removes their lines from [Unit]; Documentation then
  // follows Description there.
  Options.FailureAction.clear();
  Options.Requires.clear();
  Options.Options.Documentation = "man:PelCIDSvc(8)";
  Options.Options.SupplementaryGroups = {"dialout"};
  // WatchdogSec is given in seconds, so 240 renders as 240s; the sandbox lines are copied verbatim
  // after a blank line, the empty assignment CapabilityBoundingSet= included.
  Options.Options.WatchdogSec = 240;
  Options.Options.Sandbox = {"ProtectSystem=strict", "CapabilityBoundingSet="};
  EXPECT_EQ(
      "[Unit]\n"
      "Description=100%% up second line\n"
      "Documentation=man:PelCIDSvc(8)\n"
      "\n[Service]\n"
      "Type=notify\n"
      "ExecStart=\"/usr/local/bin/PelCIDSvc\" /SVC\n"
      "User=pelmar\n"
      "SupplementaryGroups=dialout\n"
      "Restart=on-failure\n"
      "RestartSec=60000ms\n"
      "WatchdogSec=240s\n"
      "\n"
      "ProtectSystem=strict\n"
      "CapabilityBoundingSet=\n"
      "\n[Install]\n"
      "WantedBy=multi-user.target\n",
      RenderUnitFile(Options));
  // Without a User the SupplementaryGroups line is left out even though the groups are still set.
  Options.User.clear();
  EXPECT_EQ(std::string::npos, RenderUnitFile(Options).find("SupplementaryGroups"));

  // A service that takes parameter changes is reloaded with SIGHUP.
  TUnitSettings Reloaded = Plain;
  // Reload adds an ExecReload line directly after ExecStart that sends SIGHUP to the main process.
  Reloaded.Reload = true;
  EXPECT_THAT(RenderUnitFile(Reloaded),
              ::testing::HasSubstr("ExecStart=\"/usr/local/bin/PelCIDSvc\" /SVC\n"
                                   "ExecReload=/bin/kill -HUP $MAINPID\n"));
}

// The period is WATCHDOG_USEC converted to milliseconds, honoured when WATCHDOG_PID is unset or
// equals this process's pid; another pid ("1"), zero or an unparsable value gives 0, meaning no
// watchdog, and 1500 µs gives 2 ms rather than a truncated 1.
TEST(DDWinSvcTest, WatchdogPeriodComesFromSystemdForThisProcessOnly) {
  const std::string Self = std::to_string(getpid());
  struct TCase {
    const char* Usec;
    const char* Pid;
    std::uint32_t PeriodMs;
  } Cases[] = {
      {nullptr, nullptr, 0},    {"2000000", nullptr, 2000}, {"2000000", Self.c_str(), 2000},
      {"2000000", "1", 0},      {"1500", nullptr, 2},       {"0", nullptr, 0},
      {"nonsense", nullptr, 0},
  };
  for (const TCase& C : Cases) {
    TScopedEnv Usec("WATCHDOG_USEC", C.Usec);
    TScopedEnv Pid("WATCHDOG_PID", C.Pid);
    EXPECT_EQ(C.PeriodMs, ServiceWatchdogPeriod())
        << (C.Usec ? C.Usec : "(unset)") << " " << (C.Pid ? C.Pid : "(unset)");
  }
}

TEST(DDWinSvcTest, WatchdogPingGoesToTheNotifySocket) {
  TNotifySocket Socket;
  TScopedEnv Usec("WATCHDOG_USEC", "4000000");
  // Built without arguments, the ping reads its period from the environment: 4000000 µs gives 4000
  // ms.
  TWatchdogPing Ping;
  Ping.Cycle();
  EXPECT_EQ(4000u, Ping.Period());
  EXPECT_EQ("WATCHDOG=1", Socket.Next());
  // A second cycle at once sends nothing more.
  Ping.Cycle();
  // NotifyWatchdog sends unconditionally; receiving exactly one more WATCHDOG=1 and nothing
  // pending shows the second Cycle sent nothing.
  EXPECT_EQ(0, NotifyWatchdog());
  EXPECT_EQ("WATCHDOG=1", Socket.Next());
  EXPECT_EQ("", Socket.Pending());
}

TEST(DDWinSvcTest, WatchdogPingsAtMostOncePerQuarterPeriod) {
  // Starting 4096 ms below the wrap, the counter wraps between the steps at 1000 and 5000, so the
  // pings at 5000 and 5500 show elapsed time is measured across the wrap.
  test::TFakeClock Clock(0xFFFFF000u);  // the tick counter wraps during the test
  int Sent = 0;
  // A 2000 ms period gives a 500 ms quarter: the first Cycle pings at once, 499 ms after a ping
  // nothing is sent, 500 ms after it one is; 5100 is only 100 ms after the 5000 ping, 5500 a full
  // 500.
  TWatchdogPing Ping(2000, [&] { return ++Sent, 0; });
  // Cycles at these moments (ms after the start) and the pings sent up to each.
  struct TStep {
    std::uint32_t At;
    int Sent;
  } Steps[] = {{0, 1},   {10, 1},   {499, 1},  {500, 2},  {501, 2},
               {999, 2}, {1000, 3}, {5000, 4}, {5100, 4}, {5500, 5}};
  std::uint32_t Now = 0;
  for (const TStep& S : Steps) {
    // Advancing by the difference keeps the clock at each step's absolute moment.
    Clock.Advance(S.At - Now);
    Now = S.At;
    Ping.Cycle();
    EXPECT_EQ(S.Sent, Sent) << "at " << S.At << " ms";
  }

  // Without a watchdog nothing is ever sent.
  int None = 0;
  // A period of 0 turns pinging off however much time passes between cycles.
  TWatchdogPing Off(0, [&] { return ++None, 0; });
  for (int I = 0; I < 3; ++I) {
    Off.Cycle();
    Clock.Advance(10000);
  }
  EXPECT_EQ(0, None);
}

TEST(DDWinSvcTest, UnitNamesTakeWhatSystemdTakes) {
  struct TCase {
    std::string Name;
    bool Valid;
  } Cases[] = {
      {"PelCID", true},
      {"pel-cid_2.x:y", true},
      {std::string(247, 'a'), true},
      {std::string(248, 'a'), false},
      {"", false},
      {"with space", false},
      {"a@b", false},
      {"a/b", false},
      {"\xd0\x96", false},
  };
  // The 247-character limit plus the eight characters of ".service" makes 255; empty names,
  // spaces, '@' and '/' are refused.
  for (const TCase& C : Cases)
    EXPECT_EQ(C.Valid, IsUnitName(C.Name)) << C.Name;
}

TEST(DDWinSvcTest, SystemdAnalyzeAcceptsTheUnitFile) {
  // The check needs the real tool, so the test is skipped where it is absent.
  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  TTempDir Dir;
  // An executable under a path with a space, '%' and '$', so that the escapes are checked too.
  // (systemd refuses a backslash in a program's path, escaped or not.)
  std::string Odd = Dir.File("odd dir 100% $x");
  std::filesystem::create_directory(Odd);
  std::string Program = Odd + "/PelCIDSvc";
  // A real executable is copied so that the ExecStart path names an existing program.
  std::filesystem::copy_file("/bin/true", Program);
  TUnitSettings Settings;
  Settings.Description = "Pelmar system module for ContactID";
  Settings.ExecStart = ServiceCommandLine(Program);
  // Each Restart value is rendered, written over the same unit file and verified.
  for (const char* Restart : {"no", "on-abnormal", "on-failure"}) {
    Settings.Restart = Restart;
    Settings.RestartDelayMs = 500;
    std::string Unit = Dir.File("PelCID.service", RenderUnitFile(Settings));
    std::string Output = Dir.File("verify.out");
    int Status = system(("systemd-analyze verify '" + Unit + "' >'" + Output + "' 2>&1").c_str());
    // Both a zero exit status and empty output are required, so warnings printed on an otherwise
    // successful run also fail the test.
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << ReadFile(Output);
    EXPECT_EQ("", ReadFile(Output)) << Restart;
  }
}

// Members are built in declaration order: FDir first, then FUnits inside it, then FEnv pointing
// PELMAR_UNIT_DIR at FUnits; reordering them would use a path before it exists.
class ServiceManagerTest : public ::testing::Test {
 protected:
  TTempDir FDir;
  std::string FUnits = FDir.File("units");
  TScopedEnv FEnv{"PELMAR_UNIT_DIR", FUnits};

  // The directory is created here because the manager's constructor throws when its unit directory
  // is missing.
  void SetUp() override { std::filesystem::create_directory(FUnits); }

  static TUnitSettings Settings() {
    TUnitSettings S;
    S.Description = "Test Service";
    S.ExecStart = "\"/bin/true\" /SVC";
    return S;
  }
};

TEST_F(ServiceManagerTest, TheUnitDirectoryMustExist) {
  {
    // With the directory absent the constructor throws EOSError carrying ENOENT and the system
    // message text.
    TScopedEnv Missing("PELMAR_UNIT_DIR", FDir.File("missing"));
    try {
      TServiceManager Manager;
      FAIL() << "opened " << Manager.UnitDirectory();
    } catch (const EOSError& E) {
      EXPECT_EQ(ENOENT, E.ErrorCode());
      EXPECT_EQ("System error. Code: 2.\r\nNo such file or directory", E.Message());
    }
  }
  TServiceManager Manager;
  EXPECT_EQ(FUnits, Manager.UnitDirectory());
  // UnitPath is the unit directory, the service name and ".service".
  EXPECT_EQ(FUnits + "/PelCID.service", Manager.UnitPath("PelCID"));
}

TEST_F(ServiceManagerTest, DefaultUnitDirectoryIsSystemds) {
  // With the variable unset the manager falls back to /etc/systemd/system; hosts without that
  // directory skip the test.
  TScopedEnv Unset("PELMAR_UNIT_DIR", nullptr);
  if (!std::filesystem::is_directory("/etc/systemd/system"))
    GTEST_SKIP() << "no /etc/systemd/system here";
  EXPECT_EQ("/etc/systemd/system", TServiceManager().UnitDirectory());
}

TEST_F(ServiceManagerTest, CreateWritesTheFileOnceAndDeleteRemovesIt) {
  // A recorder told systemd is not running must see no systemctl call at all through create,
  // update and delete.
  TRecordingSystemd Systemd(false);
  TServiceManager Manager;
  EXPECT_FALSE(Manager.ServiceExists("TestSvc"));
  // OpenService returns null when no unit file exists for the name.
  EXPECT_EQ(nullptr, Manager.OpenService("TestSvc"));
  auto Handle = Manager.CreateService("TestSvc", Settings());
  EXPECT_TRUE(Manager.ServiceExists("TestSvc"));
  EXPECT_EQ(RenderUnitFile(Settings()), ReadFile(FUnits + "/TestSvc.service"));
  struct stat Info;
  ASSERT_EQ(0, stat((FUnits + "/TestSvc.service").c_str(), &Info));
  // The unit file is written with mode 0644.
  EXPECT_EQ(0644u, Info.st_mode & 0777u);

  // The handle's settings are writable, and Update rewrites the unit file from them.
  Handle->Settings().Restart = "on-abnormal";
  Handle->Update();
  EXPECT_NE(std::string::npos, ReadFile(FUnits + "/TestSvc.service").find("Restart=on-abnormal"));

  // A second create for an existing name fails with code 1073 and leaves the updated file
  // untouched.
  EXPECT_EQ("System error. Code: 1073.\r\nThe specified service already exists.",
            Failure([&] { Manager.CreateService("TestSvc", Settings()); }));
  EXPECT_NE(std::string::npos, ReadFile(FUnits + "/TestSvc.service").find("Restart=on-abnormal"));

  auto Opened = Manager.OpenService("TestSvc");
  ASSERT_NE(nullptr, Opened);
  Opened->Delete();
  EXPECT_FALSE(Manager.ServiceExists("TestSvc"));
  EXPECT_EQ((std::vector<std::string>{}), Systemd.Calls);
  // Only the units directory remains in the temporary directory, so nothing was written beside it
  // and deleting a unit keeps the directory itself.
  EXPECT_EQ(std::vector<std::string>{"units"}, [&] {
    std::vector<std::string> Names;
    for (auto& E : std::filesystem::directory_iterator(FDir.File("")))
      Names.push_back(E.path().filename().string());
    return Names;
  }());
}

TEST_F(ServiceManagerTest, NamesSystemdCannotTakeAreRefused) {
  TServiceManager Manager;
  // A name with a space is refused with code 123 before any file is written.
  EXPECT_EQ("System error. Code: 123.\r\nThe service name is not valid for a systemd unit.",
            Failure([&] { Manager.CreateService("Test Service", Settings()); }));
  EXPECT_TRUE(std::filesystem::is_empty(FUnits));
}

// When systemd runs, Activate does daemon-reload and then enable only with AutoStart, and Delete
// runs disable before daemon-reload; when it does not run, neither touches systemctl.
TEST_F(ServiceManagerTest, SystemctlRunsOnlyWhenSystemdDoes) {
  struct TCase {
    bool Running;
    bool AutoStart;
    std::vector<std::string> Activate;
    std::vector<std::string> Delete;
  } Cases[] = {
      {true,
       true,
       {"daemon-reload", "enable TestSvc.service"},
       {"disable TestSvc.service", "daemon-reload"}},
      {true, false, {"daemon-reload"}, {"disable TestSvc.service", "daemon-reload"}},
      {false, true, {}, {}},
  };
  for (const TCase& C : Cases) {
    TRecordingSystemd Systemd(C.Running);
    TServiceManager Manager;
    TUnitSettings S = Settings();
    S.AutoStart = C.AutoStart;
    auto Handle = Manager.CreateService("TestSvc", S);
    Handle->Activate();
    EXPECT_EQ(C.Activate, Systemd.Calls) << C.Running << C.AutoStart;
    // Cleared so that Delete's calls are compared on their own.
    Systemd.Calls.clear();
    Handle->Delete();
    EXPECT_EQ(C.Delete, Systemd.Calls) << C.Running << C.AutoStart;
  }
}

TEST_F(ServiceManagerTest, AFailedDisableKeepsTheUnitFile) {
  TRecordingSystemd Systemd(true);
  TServiceManager Manager;
  auto Handle = Manager.CreateService("TestSvc", Settings());
  // Making disable fail lets Delete throw the systemctl message while the unit file stays, which
  // shows disable runs before the file is removed.
  Systemd.FailOn = {"disable"};
  EXPECT_EQ("systemctl disable TestSvc.service failed with exit code 1: refused",
            Failure([&] { Handle->Delete(); }));
  EXPECT_TRUE(Manager.ServiceExists("TestSvc"));
}

// The real systemctl runner, with a stand-in program first on the PATH.
TEST(SystemctlTest, FailuresCarryTheExitCodeAndTheOutput) {
  TTempDir Bin;
  std::string Script = Bin.File("systemctl",
                                "#!/bin/sh\n"
                                "[ \"$1\" = ok ] && exit 0\n"
                                "echo \"Failed to $1 $2: no bus\" >&2\n"
                                "exit 3\n");
  // The script needs the execute bit to be run as a program.
  chmod(Script.c_str(), 0755);
  std::string Path = Bin.File("");
  // File("") ends in a separator; dropping it leaves the bare directory, and PATH then holds only
  // that directory, so this script is the systemctl found.
  Path.pop_back();
  TScopedEnv Env("PATH", Path);
  TSystemdControl Real;
  // Failure gives an empty string when the call throws nothing.
  EXPECT_EQ("", Failure([&] { Real.Systemctl({"ok"}); }));
  // The message joins the arguments, the exit code and the program's stderr output.
  EXPECT_EQ(
      "systemctl enable PelCID.service failed with exit code 3: Failed to enable "
      "PelCID.service: no bus",
      Failure([&] {
        Real.Systemctl({"enable", "PelCID.service"});
      }));
}

TEST(SystemctlTest, AMissingSystemctlIsAnOSError) {
  TTempDir Empty;
  std::string Path = Empty.File("");
  Path.pop_back();
  // PATH names only an empty directory, so no systemctl can be found, and the error names the
  // program and the system's message.
  TScopedEnv Env("PATH", Path);
  TSystemdControl Real;
  EXPECT_EQ("systemctl: No such file or directory",
            Failure([&] { Real.Systemctl({"daemon-reload"}); }));
}

}  // namespace
}  // namespace pelmar
