/*
 * Writes console lines and the closing prompt using the process state from ServiceProcess(), and
 * reads switches from its CommandLine. ConsoleLock guards IsConsole and ConsoleOpen for writes.
 * ConsoleInit must run before ConsoleWrite prints anything, and ConsoleDone clears both marks, so
 * later writes do nothing. Every switch helper goes through SwitchIndex, so each sees only the
 * first matching switch.
 */
#include "DDConsole.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>

#include "Utilities.h"
#include "WriteAll.h"

namespace pelmar {
namespace {

// Terminal attributes for highlighted lines: white on red, then back to the default.
constexpr const char* HighlightOn = "\x1b[37;41m";
constexpr const char* HighlightOff = "\x1b[0m";

}  // namespace

void ConsoleInit(TConsoleCtrlHandler CloseHandler) {
  TServiceProcess& Process = ServiceProcess();
  {
    std::lock_guard Guard(Process.ConsoleLock);
    // Both marks are set under the lock, so a ConsoleWrite on another thread sees either both or
    // neither.
    Process.IsConsole = true;
    Process.ConsoleOpen = true;
  }
  // The handler is installed after the marks, so a close event's first ConsoleWrite already
  // prints.
  SetConsoleCtrlHandler(std::move(CloseHandler));
}

void ConsoleWrite(const std::string& Msg, bool Highlight, std::uint8_t Level) {
  TServiceProcess& Process = ServiceProcess();
  std::lock_guard Guard(Process.ConsoleLock);
  // With ConsoleLevel 2, a level 2 line prints and a level 3 line is dropped.
  if (!Process.IsConsole || !Process.ConsoleOpen || Process.ConsoleLevel < Level)
    return;
  std::string Line;
  if (Highlight && isatty(Process.ConsoleOutput) != 0)
    Line = HighlightOn + Msg + HighlightOff + "\n";
  else
    Line = Msg + "\n";
  // Holding ConsoleLock across WriteAll keeps lines from concurrent threads from interleaving.
  WriteAll(Process.ConsoleOutput, Line);
}

void ConsoleDone() {
  TServiceProcess& Process = ServiceProcess();
  if (!Process.IsConsole)
    return;
  const int Input = Process.ConsoleInput;
  // ConsoleCloseHandler sets ClosingByWindow for a close event; the terminal is gone then, so the
  // prompt is skipped.
  if (Process.ConsoleOpen && !Process.ClosingByWindow && isatty(Input) != 0) {
    // Discards typed-ahead input, so a key pressed earlier does not end the wait at once.
    tcflush(Input, TCIFLUSH);
    ConsoleWrite("-- Press any key to close window --", false, 1);
    // The terminal's line mode ends the read with the Enter key.
    char Buffer[1024];
    // Retries only when a signal interrupts the read; any data, end of input or other error ends
    // the wait.
    while (read(Input, Buffer, sizeof Buffer) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard Guard(Process.ConsoleLock);
  Process.ConsoleOpen = false;
  Process.IsConsole = false;
}

void SetConsoleTitle(const std::string& Title) {
  TServiceProcess& Process = ServiceProcess();
  std::lock_guard Guard(Process.ConsoleLock);
  if (!Process.ConsoleOpen || isatty(Process.ConsoleOutput) == 0)
    return;
  std::string Clean;
  // Bytes below 0x20 and DEL are dropped, since a BEL or ESC inside the title would end or break
  // the sequence; bytes from 0x80 up pass, keeping UTF-8.
  for (char C : Title)
    if (static_cast<unsigned char>(C) >= 0x20 && C != 0x7F)
      Clean += C;
  // OSC 0 sets the window and icon title and is ended by BEL.
  WriteAll(Process.ConsoleOutput, "\x1b]0;" + Clean + "\x07");
}

bool ConsoleOpened() {
  return ServiceProcess().ConsoleOpen;
}

std::vector<std::string> ArgumentsOf(int ArgC, char** ArgV) {
  std::vector<std::string> Args;
  for (int I = 0; I < ArgC; ++I)
    Args.emplace_back(ArgV[I] != nullptr ? ArgV[I] : "");
  return Args;
}

namespace {

// The index of the first argument that is the switch Name; 0 when there is none.
std::size_t SwitchIndex(const std::string& Name) {
  const std::vector<std::string>& Args = ServiceProcess().CommandLine;
  // Index 0, the program's own name, is never tested, which lets 0 mean "not found".
  for (std::size_t I = 1; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    // Only one lead character is removed: "-debug" and "/DEBUG" match "DEBUG", but "--DEBUG" does
    // not.
    if (!A.empty() && (A[0] == '-' || A[0] == '/') && SameText(A.substr(1), Name))
      return I;
  }
  return 0;
}

}  // namespace

bool FindSwitch(const std::string& Name) {
  return SwitchIndex(Name) != 0;
}

std::string SwitchArgument(const std::string& Name) {
  const std::vector<std::string>& Args = ServiceProcess().CommandLine;
  const std::size_t I = SwitchIndex(Name);
  // For a switch that is the last argument, I + 1 equals the size and the answer is empty.
  return I != 0 && I + 1 < Args.size() ? Args[I + 1] : std::string();
}

std::string SecondSwitchArgument(const std::string& Name) {
  const std::vector<std::string>& Args = ServiceProcess().CommandLine;
  const std::size_t I = SwitchIndex(Name);
  if (I == 0 || I + 2 >= Args.size())
    return {};
  const std::string& Arg = Args[I + 2];
  return Arg.empty() || Arg[0] == '-' || Arg[0] == '/' ? std::string() : Arg;
}

std::vector<std::string> ArgumentsAfterSwitch(const std::string& Name) {
  const std::vector<std::string>& Args = ServiceProcess().CommandLine;
  const std::size_t I = SwitchIndex(Name);
  if (I == 0)
    return {};
  // Switches that follow are included; a switch at the end gives an empty list.
  return std::vector<std::string>(Args.begin() + static_cast<std::ptrdiff_t>(I) + 1, Args.end());
}

bool IsInstallMode() {
  return FindSwitch("INSTALL") || FindSwitch("UNINSTALL");
}

bool IsAdmin() {
  const std::function<bool()>& Test = ServiceProcess().AdminTest;
  // When AdminTest is set, its answer is final; geteuid is used only when it is empty.
  if (Test)
    return Test();
  return geteuid() == 0;
}

void NameThreadForDebugger(const std::string& Name) {
  SetThreadName(Name);
}

bool IsValidServiceName(const std::string& Name) {
  // Characters, not bytes: a UTF-8 continuation byte adds nothing to the count.
  std::size_t Characters = 0;
  for (char C : Name) {
    if (C == '/' || C == '\\')
      return false;
    // Bytes of the form 10xxxxxx are continuation bytes, so a two-byte "é" counts as one
    // character.
    if ((static_cast<unsigned char>(C) & 0xC0) != 0x80)
      ++Characters;
  }
  // An empty name fails; 256 two-byte characters (512 bytes) pass.
  return Characters >= 1 && Characters <= 256;
}

}  // namespace pelmar
