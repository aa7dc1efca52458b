// ctest-label: e2e
//
// "PelCIDSvc /STATUS" against the built service in debug mode, the private Firebird server, the
// development Core service and receiver simulators: recording (0) with the counters moving, the
// metrics read by a real parser of the format (promtool) and matching the rows recorded, the
// Core service away (1), the database server stopped (150), no service (3), a user who is
// neither root nor the service's (refused), and answers within a second during a burst.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Registry.h"
#include "ServiceE2E.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct TAsked {
  int Code = -1;
  std::string Out;
  std::string Err;
  std::chrono::milliseconds Took{0};
};

// Runs "PelCIDSvc /STATUS Args..." as a child, as the user Uid when that is given (the test
// then runs as root); its exit code and output.
TAsked RunStatus(const std::string& Program, const std::vector<std::string>& Args, int Uid) {
  int Out[2], Err[2];
  EXPECT_EQ(0, pipe(Out));
  EXPECT_EQ(0, pipe(Err));
  std::vector<std::string> All = {Program, "/STATUS"};
  All.insert(All.end(), Args.begin(), Args.end());
  std::vector<char*> Argv;
  for (std::string& A : All)
    Argv.push_back(A.data());
  Argv.push_back(nullptr);
  const auto Started = std::chrono::steady_clock::now();
  const pid_t Pid = fork();
  if (Pid == 0) {
    dup2(Out[1], 1);
    dup2(Err[1], 2);
    close(Out[0]);
    close(Err[0]);
    if (Uid >= 0 && (setgid(static_cast<gid_t>(Uid)) != 0 || setuid(static_cast<uid_t>(Uid)) != 0))
      _exit(120);
    execv(Program.c_str(), Argv.data());
    _exit(121);
  }
  close(Out[1]);
  close(Err[1]);
  TAsked A;
  auto Drain = [](int Fd, std::string& To) {
    char Buffer[4096];
    for (ssize_t N; (N = read(Fd, Buffer, sizeof(Buffer))) > 0;)
      To.append(Buffer, static_cast<std::size_t>(N));
    close(Fd);
  };
  std::thread ErrReader([&] { Drain(Err[0], A.Err); });
  Drain(Out[0], A.Out);
  ErrReader.join();
  int Status = 0;
  waitpid(Pid, &Status, 0);
  A.Took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 Started);
  A.Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  return A;
}

// The value of the sample Name{...Labels...} in a metrics text; -1 when absent.
double Sample(const std::string& Metrics, const std::string& Name, const std::string& Label) {
  std::istringstream In(Metrics);
  for (std::string Line; std::getline(In, Line);)
    if (Line.rfind(Name + "{", 0) == 0 && Line.find(Label) != std::string::npos)
      return std::stod(Line.substr(Line.rfind(' ') + 1));
  return -1;
}

class StatusTest : public test::TServiceE2ETest {
 protected:
  // The test stops the database server for a while.
  bool ExclusiveServer() const override { return true; }

  // One simulator per argument list, a TCP channel (101, 102, ...) each, account 1234 known.
  void StartPeers(const std::vector<std::vector<std::string>>& Receivers) {
    std::string Channels;
    for (std::size_t I = 0; I < Receivers.size(); ++I) {
      std::vector<std::string> Args = {"--tcp", "0", "--linktest-interval", "1000", "--stay"};
      Args.insert(Args.end(), Receivers[I].begin(), Receivers[I].end());
      const std::uint16_t Port = StartReceiver("receiver" + std::to_string(I + 1), Args);
      ASSERT_NE(0, Port);
      Channels += std::string(I ? "," : "") + R"({ "id": )" + std::to_string(101 + I) +
                  R"(, "name": "Receiver )" + std::to_string(I + 1) +
                  R"(", "enabled": true, "comType": "tcp", "comAddress": "127.0.0.1:)" +
                  std::to_string(Port) + R"(", "ackEvents": true, "receiverTimeout": 60 })";
    }
    Installation = R"({ "service": { "name": "ContactID" }, "channels": [ )" + Channels + R"( ],
      "accounts": [ { "id": 200, "name": "Shop", "enabled": true, "number": "1234" } ] })";
    StartCore(Installation);
    ASSERT_FALSE(HasFatalFailure());
    WriteProgramSettings();
  }

  // Waits until /STATUS answers Code; the last answer.
  TAsked WaitStatus(int Code, const std::vector<std::string>& Args = {}) {
    TAsked Last;
    WaitUntil([&] {
      Last = AskStatus(Args);
      return Last.Code == Code;
    });
    return Last;
  }

  std::size_t Acked(const std::string& Name) { return ReceiverFrames(Name, "ACK").size(); }

  static TAsked AskStatus(const std::vector<std::string>& Args, int Uid = -1) {
    return RunStatus(ProgramPath(), Args, Uid);
  }

  std::string Installation;
};

// Recording: 0 with every part named; the counters follow the reports; the metrics parse and
// their counters are the rows recorded. Then the Core service away: 1, and back: 0.
TEST_F(StatusTest, RecordingThenTheCoreAwayAndBack) {
  StartPeers({{"--count", "20"}});
  ASSERT_FALSE(HasFatalFailure());
  const std::string MetricsFile = Dir.File("textfile.prom");
  {
    TRegistry Store(ProgramSettingsDir());
    ASSERT_TRUE(Store.OpenKey("Software\\PelMar\\ContactID\\General", true));
    Store.WriteString("Metrics file", MetricsFile);
    Store.WriteInteger("Metrics interval", 1);
  }
  StartProgram();
  ASSERT_TRUE(WaitUntil([&] { return Acked("receiver1") == 20; }));
  // The status is a snapshot of at most a quarter of a second ago.
  TAsked Text;
  ASSERT_TRUE(WaitUntil([&] {
    Text = AskStatus({});
    return Text.Code == 0 && Text.Out.find("reports 20, acknowledged 20") != std::string::npos;
  })) << Text.Code
      << " " << Text.Out << Text.Err;
  EXPECT_THAT(Text.Out, testing::HasSubstr(": recording\n"));
  EXPECT_THAT(Text.Out, testing::HasSubstr("database  connected since"));
  EXPECT_THAT(Text.Out, testing::HasSubstr("Core      logged in since"));
  EXPECT_THAT(Text.Out, testing::HasSubstr("101 \"Receiver 1\" (tcp): state 5"));
  EXPECT_THAT(Text.Out, testing::HasSubstr("reports 20, acknowledged 20"));

  const TAsked Json = AskStatus({"--json"});
  ASSERT_EQ(0, Json.Code) << Json.Err;
  const json J = json::parse(Json.Out);
  EXPECT_EQ("recording", J["state"]);
  ASSERT_EQ(1u, J["channels"].size());
  EXPECT_EQ(20, J["channels"][0]["reports"]);
  EXPECT_EQ(20, J["channels"][0]["acknowledged"]);
  EXPECT_FALSE(J["channels"][0]["ack_p99_ms"].is_null());

  const TAsked Metrics = AskStatus({"--metrics"});
  ASSERT_EQ(0, Metrics.Code) << Metrics.Err;
  const std::string File = Dir.File("metrics.prom", Metrics.Out);
  if (access("/usr/bin/promtool", X_OK) == 0) {
    std::string Output;
    EXPECT_EQ(0, test::RunScript("/usr/bin/promtool check metrics < " + File, Output)) << Output;
  } else {
    ADD_FAILURE() << "promtool is missing: scripts/install-deps.sh installs it (prometheus)";
  }
  const auto Rows = Select("SELECT COUNT(*) FROM CID_EVENTS");
  EXPECT_EQ(Rows[0][0].AsInteger(),
            Sample(Metrics.Out, "pelcid_channel_acknowledged_total", "channel=\"101\""));
  EXPECT_EQ(20, Sample(Metrics.Out, "pelcid_report_ack_seconds_count", "channel=\"101\""));
  // The same for node-exporter's textfile collector, every second.
  ASSERT_TRUE(WaitUntil([&] {
    return Sample(test::ReadFile(MetricsFile), "pelcid_channel_acknowledged_total",
                  "channel=\"101\"") == 20;
  })) << test::ReadFile(MetricsFile);

  StopCore();
  const TAsked Away = WaitStatus(1);
  EXPECT_EQ(1, Away.Code) << Away.Out;
  EXPECT_THAT(Away.Out, testing::HasSubstr("the Core service is away"));
  RestartCore(Installation);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(0, WaitStatus(0).Code);
}

// The database server stopped: not recording (150), never 0, and recording again once it is
// back. Without a service: 3. A user who is neither root nor the service's: refused.
TEST_F(StatusTest, DatabaseStoppedNoServiceAndAStranger) {
  EXPECT_EQ(3, AskStatus({}).Code) << "before anything runs";
  StartPeers({{}});
  ASSERT_FALSE(HasFatalFailure());
  StartProgram();
  ASSERT_EQ(0, WaitStatus(0).Code);

  std::string Output;
  ASSERT_EQ(0, test::RunScript(test::SourceRoot() + "/scripts/firebird-stop.sh", Output)) << Output;
  const TAsked Down = WaitStatus(150);
  EXPECT_EQ(150, Down.Code) << Down.Out;
  EXPECT_THAT(Down.Out, testing::HasSubstr("the database is not connected"));
  ASSERT_EQ(0, test::RunScript(test::SourceRoot() + "/scripts/firebird-start.sh", Output))
      << Output;
  EXPECT_EQ(0, WaitStatus(0).Code);

  if (geteuid() == 0) {
    const passwd* Nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, Nobody);
    const TAsked Stranger = AskStatus({}, static_cast<int>(Nobody->pw_uid));
    EXPECT_EQ(4, Stranger.Code) << Stranger.Out << Stranger.Err;
    EXPECT_THAT(Stranger.Err, testing::HasSubstr("only root and the service's user"));
    EXPECT_EQ("", Stranger.Out);
  }
  EXPECT_EQ(4, AskStatus({"--frobnicate"}).Code);

  kill(Program().Pid(), SIGINT);
  EXPECT_EQ(0, Program().WaitExit());
  EXPECT_EQ(3, AskStatus({}).Code) << "after the service stopped";
}

// 16 receivers send 255 reports each at once; /STATUS answers within a second all the while
// (the command gives up with 4 after a second without the answer). The longest run of the
// command, its start included, is printed.
TEST_F(StatusTest, AnswersWithinASecondDuringABurst) {
  std::vector<std::vector<std::string>> Receivers;
  for (int I = 0; I < 16; ++I)
    Receivers.push_back({"--count", "255", "--account", std::to_string(1000 + I), "--ack-timeout",
                         "10000", "--retries", "100"});
  StartPeers(Receivers);
  ASSERT_FALSE(HasFatalFailure());
  StartProgram();
  auto Total = [&] {
    std::size_t N = 0;
    for (int I = 1; I <= 16; ++I)
      N += Acked("receiver" + std::to_string(I));
    return N;
  };
  // From the moment it records, while the reports stream in.
  ASSERT_TRUE(WaitUntil([] {
    const int Code = AskStatus({}).Code;
    return Code == 0 || Code == 1;
  }));
  std::chrono::milliseconds Longest{0};
  int Asked = 0;
  while (Total() < 16 * 255) {
    const TAsked A = AskStatus({"--json"});
    Longest = std::max(Longest, A.Took);
    ++Asked;
    // 4: the service's answer did not come within a second.
    EXPECT_TRUE(A.Code == 0 || A.Code == 1) << A.Code << " " << A.Out << A.Err;
    if (Asked > 2000)
      break;
  }
  EXPECT_EQ(16u * 255, Total());
  EXPECT_GT(Asked, 0);
  std::printf("/STATUS during the burst: %d answers, the longest %lld ms\n", Asked,
              static_cast<long long>(Longest.count()));
}

}  // namespace
}  // namespace pelmar
