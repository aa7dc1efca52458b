// ctest-label: os
//
// The console writer and the service host's small utilities: switches, service names, thread
// names; the writer on a pipe and on a pseudo-terminal, and its closing prompt.
#include "DDConsole.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PtyPair.h"
#include "ToolProcess.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// FindSwitch skips the program's own name at index 0. An argument matches only when it starts with
// exactly one '-' or '/' and the whole rest equals the name, ignoring case. So "--install" leaves
// "-install" and fails, and "/INST" or "/INSTALLX" fail because a partial match is not enough.
TEST(DDConsoleTest, FindSwitchTakesDashOrSlashInAnyCaseAfterTheProgramName) {
  TServiceProcessScope Process;
  struct TCase {
    std::vector<std::string> Args;
    const char* Name;
    bool Found;
  } Cases[] = {
      {{"prog", "/INSTALL"}, "INSTALL", true},
      {{"prog", "-install"}, "INSTALL", true},
      {{"prog", "/Install"}, "INSTALL", true},
      {{"prog", "/svc", "-DEBUG"}, "DEBUG", true},
      {{"prog", "INSTALL"}, "INSTALL", false},    // no prefix: no switch
      {{"prog", "--install"}, "INSTALL", false},  // the rest is "-install"
      {{"prog", "/INSTALLX"}, "INSTALL", false},
      {{"prog", "/INST"}, "INSTALL", false},
      {{"prog", "\\INSTALL"}, "INSTALL", false},
      {{"/INSTALL"}, "INSTALL", false},  // the program's own name is no argument
      {{"prog", ""}, "INSTALL", false},
      {{"prog", "/foo", "/bar", "/SVC"}, "SVC", true},
  };
  for (const TCase& C : Cases) {
    // All cases share one process scope, and each case replaces CommandLine whole, so no argument
    // carries over from the case before.
    Process->CommandLine = C.Args;
    std::string Text;
    // The joined text is only there to name the failing case in the message.
    for (const std::string& A : C.Args)
      Text += A + " ";
    EXPECT_EQ(C.Found, FindSwitch(C.Name)) << Text << "switch " << C.Name;
  }
}

// SwitchArgument gives the argument right after the switch, matched in any case. It gives "" when
// the switch is last, when it is absent, or when a value stands before it rather than after it. In
// "/SVC 101" the switch asked for, SETKEY, is absent, so "101" is not returned.
TEST(DDConsoleTest, SwitchArgumentIsTheOneAfterTheSwitch) {
  TServiceProcessScope Process;
  const std::pair<std::vector<std::string>, const char*> Cases[] = {
      {{"prog", "/SETKEY", "101"}, "101"}, {{"prog", "-setkey", "7", "/SVC"}, "7"},
      {{"prog", "/SETKEY"}, ""},           {{"prog", "101", "/SETKEY"}, ""},
      {{"prog", "/SVC", "101"}, ""},
  };
  for (const auto& [Args, Want] : Cases) {
    Process->CommandLine = Args;
    // std::vector has no stream output, so the message tells the cases apart by their size and
    // last argument.
    EXPECT_EQ(Want, SwitchArgument("SETKEY")) << Args.size() << " " << Args.back();
  }
}

// "/uninstall" counts as install mode too, so either switch with a prefix is enough. A bare word,
// another switch, or no argument at all does not count.
TEST(DDConsoleTest, InstallModeIsEitherInstallOrUninstall) {
  TServiceProcessScope Process;
  struct TCase {
    std::vector<std::string> Args;
    bool Install;
  } Cases[] = {
      {{"p", "-install"}, true}, {{"p", "/INSTALL"}, true}, {{"p", "/uninstall"}, true},
      {{"p", "INSTALL"}, false}, {{"p", "/SVC"}, false},    {{"p"}, false},
  };
  for (const TCase& C : Cases) {
    Process->CommandLine = C.Args;
    EXPECT_EQ(C.Install, IsInstallMode()) << (C.Args.size() > 1 ? C.Args[1] : "(none)");
  }
}

// ArgumentsOf takes exactly argc entries. A null pointer inside them becomes "" instead of ending
// the list, so "-Debug" after it is kept and is still found as a switch.
TEST(DDConsoleTest, ArgCArgVFormKeepsEveryArgument) {
  char Prog[] = "prog", A[] = "/svc", B[] = "-Debug";
  char* Argv[] = {Prog, A, nullptr, B, nullptr};
  TServiceProcessScope Process;
  Process->CommandLine = ArgumentsOf(4, Argv);
  EXPECT_EQ((std::vector<std::string>{"prog", "/svc", "", "-Debug"}), Process->CommandLine);
  EXPECT_TRUE(FindSwitch("DEBUG"));
}

// The length limit counts characters, not bytes. 256 two-byte characters (512 bytes) are valid,
// while 257 one-byte characters or 257 two-byte ones are not. Slashes and backslashes are refused,
// spaces are allowed, and the empty name is refused.
TEST(DDConsoleTest, ServiceNamesHaveOneTo256CharactersWithoutSlashes) {
  std::string Cyrillic;
  for (int I = 0; I < 256; ++I)
    Cyrillic += "\xd0\x96";  // one character, two bytes
  struct TCase {
    std::string Name;
    bool Valid;
  } Cases[] = {
      {"PelCID", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {"a/b", false},
      {"a\\b", false},
      {"with space", true},
      {Cyrillic, true},
      {Cyrillic + "x", false},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(C.Valid, IsValidServiceName(C.Name)) << C.Name.size() << " bytes: " << C.Name;
}

// Without a replacement, IsAdmin follows whether the effective user id is 0. Inside a scope,
// AdminTest decides instead, and once the scope is gone the root check applies again, as the last
// line checks.
TEST(DDConsoleTest, AdminTestIsRootUnlessReplaced) {
  EXPECT_EQ(geteuid() == 0, IsAdmin());
  for (bool Admin : {false, true}) {
    TServiceProcessScope Process;
    Process->AdminTest = [Admin] { return Admin; };
    EXPECT_EQ(Admin, IsAdmin());
  }
  EXPECT_EQ(geteuid() == 0, IsAdmin());
}

// Linux keeps a thread name of at most 15 bytes plus its terminator. The longer name is cut to its
// first 15 bytes, while the shorter one comes back whole.
TEST(DDConsoleTest, ThreadNamesAreKeptUpTo15Bytes) {
  struct TCase {
    const char* Name;
    const char* Kept;
  } Cases[] = {
      {"Service work", "Service work"},
      {"Service main thread", "Service main th"},
  };
  for (const TCase& C : Cases) {
    char Got[32] = {};
    // A fresh thread is named so the test's own thread keeps its name, and join makes sure Got is
    // filled before it is compared.
    std::thread([&] {
      NameThreadForDebugger(C.Name);
      pthread_getname_np(pthread_self(), Got, sizeof Got);
    }).join();
    EXPECT_STREQ(C.Kept, Got) << C.Name;
  }
}

// The console writer on a pipe or a terminal, in a process state of each test's own.
class ConsoleWriterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // pipe2 opens both ends or neither, so checking the read end is enough to know both must be
    // closed.
    if (FPipe[0] >= 0) {
      close(FPipe[0]);
      close(FPipe[1]);
    }
    if (FNull >= 0)
      close(FNull);
  }

  // Opens the console on a pipe (input: /dev/null).
  void OpenOnPipe() {
    // The read end is non-blocking so Piped stops on an empty pipe. The write end stays open, so a
    // blocking read would wait for ever.
    ASSERT_EQ(0, pipe2(FPipe, O_CLOEXEC | O_NONBLOCK));
    FNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    OpenOn(FPipe[1], FNull);
  }

  // Sets the console-program mark and opens the console on these descriptors.
  void OpenOn(int Output, int Input) {
    // The fields are set before ConsoleInit; the next test shows that nothing is printed until
    // init has run.
    FProcess->ConsoleOutput = Output;
    FProcess->ConsoleInput = Input;
    FProcess->IsConsole = true;
    ConsoleInit(nullptr);
  }

  // Reads until read returns 0 or fails with the pipe empty. Each call therefore returns only what
  // was written since the call before.
  std::string Piped() {
    std::string Text;
    char Buf[512];
    for (ssize_t N; (N = read(FPipe[0], Buf, sizeof Buf)) > 0;)
      Text.append(Buf, static_cast<std::size_t>(N));
    return Text;
  }

  TServiceProcessScope FProcess;
  // -1 marks a descriptor a test never opened, so TearDown closes only what was opened.
  int FPipe[2] = {-1, -1};
  int FNull = -1;
};

// Printing needs ConsoleInit to have run and IsConsole to be set at the moment of each write.
// Clearing the mark after init silences output, and setting it again brings output back.
TEST_F(ConsoleWriterTest, NothingIsPrintedBeforeTheConsoleIsOpenedOrWithoutTheMark) {
  ASSERT_EQ(0, pipe2(FPipe, O_CLOEXEC | O_NONBLOCK));
  FNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  FProcess->ConsoleOutput = FPipe[1];
  FProcess->ConsoleInput = FNull;
  FProcess->IsConsole = true;
  ConsoleWrite("before init", true, 0);
  EXPECT_EQ("", Piped());
  ConsoleInit(nullptr);
  FProcess->IsConsole = false;
  ConsoleWrite("without the mark", false, 0);
  EXPECT_EQ("", Piped());
  FProcess->IsConsole = true;
  ConsoleWrite("now", false, 0);
  EXPECT_EQ("now\n", Piped());
}

// A line is printed when its level is at most ConsoleLevel. For example, threshold 1 prints levels
// 0 and 1 but not 2, and threshold 0 lets only level 0 through.
TEST_F(ConsoleWriterTest, LevelsAboveTheThresholdAreNotPrinted) {
  OpenOnPipe();
  struct TCase {
    std::uint8_t Threshold;
    std::uint8_t Level;
    bool Printed;
  } Cases[] = {
      {1, 0, true},  {1, 1, true}, {1, 2, false}, {1, 3, false}, {2, 2, true},
      {2, 3, false}, {3, 3, true}, {0, 0, true},  {0, 1, false},
  };
  for (const TCase& C : Cases) {
    FProcess->ConsoleLevel = C.Threshold;
    ConsoleWrite("line", false, C.Level);
    EXPECT_EQ(C.Printed ? "line\n" : "", Piped())
        << "threshold " << int(C.Threshold) << " level " << int(C.Level);
  }
}

// On a pipe the highlight flag adds nothing: lines carry no escape sequences and end in a bare
// line feed.
TEST_F(ConsoleWriterTest, LinesToAPipeEndWithLineFeedAndCarryNoColours) {
  OpenOnPipe();
  ConsoleWrite("plain", false, 1);
  ConsoleWrite("highlighted", true, 0);
  EXPECT_EQ("plain\nhighlighted\n", Piped());
}

// On a terminal a highlighted line is wrapped in SGR 37;41 (white on red) and then reset with SGR
// 0. Lines arrive ending in "\r\n".
TEST_F(ConsoleWriterTest, HighlightedLinesOnATerminalAreWhiteOnRedThenReset) {
  test::TPtyPair Pty;
  OpenOn(Pty.Slave(), Pty.Slave());
  ConsoleWrite("failed", true, 0);
  ConsoleWrite("filtered", true, 2);  // writes nothing at all, colours included
  ConsoleWrite("normal", false, 1);
  std::string Expected = "\x1b[37;41mfailed\x1b[0m\r\nnormal\r\n";
  EXPECT_EQ(Expected, Pty.Receive(Expected.size()));
  EXPECT_EQ("", Pty.Drain());
}

// ConsoleDone runs on another thread because it blocks. It prints the prompt and then waits for a
// line, and the 0 ms wait shows it still waiting after the prompt. Once Enter arrives it returns,
// having cleared IsConsole and closed the console, so a later write prints nothing even with the
// mark set again.
TEST_F(ConsoleWriterTest, ClosingPromptWaitsForALineOnATerminal) {
  test::TPtyPair Pty;
  OpenOn(Pty.Slave(), Pty.Slave());
  std::future<void> Done = std::async(std::launch::async, [] { ConsoleDone(); });
  std::string Prompt = "-- Press any key to close window --\r\n";
  EXPECT_EQ(Prompt, Pty.Receive(Prompt.size()));
  EXPECT_EQ(std::future_status::timeout, Done.wait_for(0ms));
  Pty.Send("\n");
  EXPECT_EQ(std::future_status::ready, Done.wait_for(test::Patience));
  EXPECT_FALSE(FProcess->IsConsole);
  EXPECT_FALSE(ConsoleOpened());
  // Closed: nothing more is printed.
  FProcess->IsConsole = true;
  ConsoleWrite("after", false, 0);
  EXPECT_EQ(std::string::npos, Pty.Drain().find("after"));
}

// ConsoleDone returns at once, printing nothing, when the window closed the program or when input
// is not a terminal. Each case gets its own process scope and terminal, and it closes its
// /dev/null itself.
TEST_F(ConsoleWriterTest, NoPromptAfterTheWindowClosedOrWithoutATerminalToAnswer) {
  struct TCase {
    const char* Name;
    bool Terminal;
    bool ClosedByWindow;
  } Cases[] = {
      {"terminal closed", true, true},
      {"input from /dev/null", false, false},
  };
  for (const TCase& C : Cases) {
    TServiceProcessScope Process;
    test::TPtyPair Pty;
    int Null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Process->ConsoleOutput = Pty.Slave();
    Process->ConsoleInput = C.Terminal ? Pty.Slave() : Null;
    Process->IsConsole = true;
    ConsoleInit(nullptr);
    Process->ClosingByWindow = C.ClosedByWindow;
    std::future<void> Done = std::async(std::launch::async, [] { ConsoleDone(); });
    EXPECT_EQ(std::future_status::ready, Done.wait_for(test::Patience)) << C.Name;
    EXPECT_EQ("", Pty.Drain()) << C.Name;
    close(Null);
  }
}

// The title is written only to a terminal, as OSC 0 ended by BEL. A BEL inside the title would end
// the sequence early, so it is removed: "Test\x07 Service" arrives as "Test Service".
TEST_F(ConsoleWriterTest, TitleGoesOnlyToATerminal) {
  OpenOnPipe();
  SetConsoleTitle("Pelmar ContactID Service");
  EXPECT_EQ("", Piped());
  test::TPtyPair Pty;
  OpenOn(Pty.Slave(), Pty.Slave());
  SetConsoleTitle("Test\x07 Service");
  std::string Expected = "\x1b]0;Test Service\x07";
  EXPECT_EQ(Expected, Pty.Receive(Expected.size()));
}

TEST_F(ConsoleWriterTest, LinesOfSeveralThreadsStayWhole) {
  OpenOnPipe();
  FProcess->ConsoleLevel = 3;
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([T] {
      for (int I = 0; I < 50; ++I)
        ConsoleWrite(std::string(40, static_cast<char>('a' + T)), false, 1);
    });
  for (std::thread& T : Threads)
    T.join();
  std::string Text = Piped();
  std::size_t Lines = 0;
  // Only text ended by '\n' is counted, so 200 lines also shows that every line was finished and
  // none was lost.
  for (std::size_t Start = 0, End; (End = Text.find('\n', Start)) != std::string::npos;
       Start = End + 1, ++Lines) {
    std::string Line = Text.substr(Start, End - Start);
    ASSERT_EQ(std::string(40, Line[0]), Line);
  }
  EXPECT_EQ(200u, Lines);
}

}  // namespace
}  // namespace pelmar
