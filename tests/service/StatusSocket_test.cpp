// ctest-label: os
//
// The status socket between a server of the test and the /STATUS command: the answer and its
// code, a service that does not answer in time, no service, a socket left by a dead one, a
// second server on the same settings, the socket's mode, the metrics file written atomically.
#include "StatusSocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "Exception.h"
#include "FakeClock.h"
#include "ToolProcess.h"

namespace pelmar {
namespace {

using testing::HasSubstr;

// Every test's sockets in a directory of its own, as systemd's RUNTIME_DIRECTORY would be.
class StatusSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* Old = std::getenv("RUNTIME_DIRECTORY");
    FOld = Old ? std::optional<std::string>(Old) : std::nullopt;
    setenv("RUNTIME_DIRECTORY", Dir.File("run").c_str(), 1);
    std::filesystem::create_directories(Dir.File("run"));
  }
  void TearDown() override {
    if (FOld)
      setenv("RUNTIME_DIRECTORY", FOld->c_str(), 1);
    else
      unsetenv("RUNTIME_DIRECTORY");
  }
  int Ask(const std::vector<std::string>& Args, std::string& Out, std::string& Err) {
    std::ostringstream O, E;
    const int Code = RunStatusCommand(Settings, Args, O, E);
    Out = O.str();
    Err = E.str();
    return Code;
  }

  test::TTempDir Dir;
  std::string Settings = Dir.File("settings");

 private:
  std::optional<std::string> FOld;
};

TEST_F(StatusSocketTest, AnswersWithTheServicesCodeAndText) {
  TStatusServer Server(Settings, [](const std::string& Request, int& Code) {
    Code = Request == "json" ? 1 : 150;
    return "asked " + Request + "\n";
  });
  Server.Start();
  EXPECT_EQ(Dir.File("run") + "/" + StatusSocketName(Settings), Server.Path());
  struct stat S {};
  ASSERT_EQ(0, stat(Server.Path().c_str(), &S));
  EXPECT_EQ(0600u, S.st_mode & 0777) << "root and the service's user only";

  std::string Out, Err;
  EXPECT_EQ(150, Ask({}, Out, Err));
  EXPECT_EQ("asked text\n", Out);
  EXPECT_EQ(1, Ask({"--json"}, Out, Err));
  EXPECT_EQ("asked json\n", Out);
  EXPECT_EQ(150, Ask({"--metrics"}, Out, Err));
  EXPECT_EQ("asked metrics\n", Out);
  EXPECT_EQ(4, Ask({"--json", "--metrics"}, Out, Err));
  EXPECT_THAT(Err, HasSubstr("usage: PelCIDSvc /STATUS [--json | --metrics]"));

  // A second service on the same settings does not take the socket of the first.
  try {
    TStatusServer Second(Settings, [](const std::string&, int&) { return std::string(); });
    ADD_FAILURE() << "a second server took the socket";
  } catch (const Exception& E) {
    EXPECT_THAT(E.Message(), HasSubstr("Another service of the same settings answers on"));
  }
  EXPECT_EQ(150, Ask({}, Out, Err)) << "the first still answers";
}

TEST_F(StatusSocketTest, NoServiceAndADeadOnesSocket) {
  std::string Out, Err;
  EXPECT_EQ(3, Ask({}, Out, Err));
  EXPECT_THAT(Out, HasSubstr("not running"));
  // A socket file nobody listens on, as a killed service leaves it.
  const std::string Path = Dir.File("run") + "/" + StatusSocketName(Settings);
  const int Fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un A{};
  A.sun_family = AF_UNIX;
  std::snprintf(A.sun_path, sizeof(A.sun_path), "%s", Path.c_str());
  ASSERT_EQ(0, bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)));
  close(Fd);
  EXPECT_EQ(3, Ask({}, Out, Err));
  // The next service replaces it.
  TStatusServer Server(Settings, [](const std::string&, int& Code) {
    Code = 0;
    return std::string("fine\n");
  });
  Server.Start();
  EXPECT_EQ(0, Ask({}, Out, Err));
}

// A service whose answer takes longer than a second (of the process clock, which a thread of the
// test moves on): the command gives up with 4; the server goes on answering the next.
TEST_F(StatusSocketTest, AnAnswerThatDoesNotComeInASecond) {
  test::TFakeClock Clock;
  std::mutex Lock;
  std::condition_variable Changed;
  bool GaveUp = false;
  std::atomic<bool> Slow{true};
  TStatusServer Server(Settings, [&](const std::string&, int& Code) {
    if (Slow.exchange(false)) {
      std::unique_lock<std::mutex> Guard(Lock);
      Changed.wait_for(Guard, std::chrono::seconds(10), [&] { return GaveUp; });
    }
    Code = 0;
    return std::string("late\n");
  });
  Server.Start();
  std::atomic<bool> Asking{true};
  std::thread Mover([&] {
    while (Asking.load()) {
      Clock.Advance(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::string Out, Err;
  const int Code = Ask({}, Out, Err);
  Asking.store(false);
  Mover.join();
  {
    std::lock_guard<std::mutex> Guard(Lock);
    GaveUp = true;
  }
  Changed.notify_all();
  EXPECT_EQ(4, Code);
  EXPECT_THAT(Err, HasSubstr("did not answer within 1 s"));
  EXPECT_EQ(0, Ask({}, Out, Err)) << Err;
  EXPECT_EQ("late\n", Out);
}

TEST_F(StatusSocketTest, NamesFollowTheSettingsStore) {
  EXPECT_EQ("status.sock", StatusSocketName("/etc/pelmar"));
  EXPECT_EQ("status.sock", StatusSocketName("/etc/pelmar/"));
  EXPECT_EQ("status.sock", StatusSocketName(""));
  const std::string A = StatusSocketName("/tmp/a");
  EXPECT_EQ(A, StatusSocketName("/tmp/a/"));
  EXPECT_NE(A, StatusSocketName("/tmp/b"));
  EXPECT_THAT(A, testing::MatchesRegex("status-[0-9a-f]{16}\\.sock"));
  EXPECT_EQ(Dir.File("run"), StatusSocketDirectories().front());
}

TEST_F(StatusSocketTest, MetricsFileIsReplacedWhole) {
  const std::string File = Dir.File("pelcid.prom");
  WriteFileAtomically(File, "pelcid_status_code 0\n");
  WriteFileAtomically(File, "pelcid_status_code 1\n");
  EXPECT_EQ("pelcid_status_code 1\n", test::ReadFile(File));
  struct stat S {};
  ASSERT_EQ(0, stat(File.c_str(), &S));
  EXPECT_EQ(0644u, S.st_mode & 0777) << "node-exporter reads it as another user";
  for (const auto& Entry : std::filesystem::directory_iterator(Dir.File("")))
    EXPECT_EQ(std::string::npos, Entry.path().filename().string().find(".tmp"))
        << "no temporary file left beside it: " << Entry.path();
  EXPECT_THROW(WriteFileAtomically(Dir.File("missing/pelcid.prom"), "x"), Exception);
}

// The periodic job runs on the server's thread between answers.
TEST_F(StatusSocketTest, PeriodicJobRuns) {
  std::atomic<int> Runs{0};
  TStatusServer Server(Settings, [](const std::string&, int& Code) {
    Code = 0;
    return std::string();
  });
  Server.SetPeriodic(20, [&Runs] { ++Runs; });
  Server.Start();
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Runs.load() < 3 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(Runs.load(), 3);
}

}  // namespace
}  // namespace pelmar
