// The service host's console: a line writer with a level threshold, an error highlight and a
// closing key prompt, used in debug mode and when installing or uninstalling from a terminal; and
// the small system utilities of the service host (command-line switches, administrator test,
// thread names, service-name check).
//
// The console is the terminal the program runs in: ConsoleWrite writes to standard output, the
// closing prompt reads standard input. The console's close handler receives the console control
// events that ControlSignals makes of SIGINT, SIGQUIT and SIGHUP. The writer's state (ConsoleLevel,
// ClosingByWindow, the console-program mark IsConsole) is the process's (ServiceProcess.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ControlSignals.h"
#include "ServiceProcess.h"

namespace pelmar {

// Opens the console, sets the console-program mark and installs CloseHandler for the console
// control events. Before it has run nothing is printed.
void ConsoleInit(TConsoleCtrlHandler CloseHandler);
// Writes Msg and a line feed in one write when the console is open, the mark is set and
// ConsoleLevel >= Level. Highlighted lines are white on red when the output is a terminal; to a
// file or pipe the text goes plain. Safe from any thread; never fails.
void ConsoleWrite(const std::string& Msg, bool Highlight = false, std::uint8_t Level = 1);
// The last step of the process: unless the terminal was closed, writes
// "-- Press any key to close window --" and waits for one line of input; then releases the
// console and clears the mark. The prompt and the wait happen only when standard input is a
// terminal: with a pipe or file nobody is there to answer, and the program must not hang.
void ConsoleDone();
// Sets the terminal's window title (nothing when the console is closed or the output is no
// terminal).
void SetConsoleTitle(const std::string& Title);
// True between ConsoleInit and ConsoleDone.
bool ConsoleOpened();

// The arguments of main as texts (a null entry as an empty text).
std::vector<std::string> ArgumentsOf(int ArgC, char** ArgV);
// True when an argument of the process's command line after the program's own name starts with
// '-' or '/' and the rest equals Name without regard to case.
bool FindSwitch(const std::string& Name);
// The argument after the first switch FindSwitch(Name) finds; "" when there is none.
std::string SwitchArgument(const std::string& Name);
// The argument after SwitchArgument's, when there is one that is no switch; empty otherwise.
std::string SecondSwitchArgument(const std::string& Name);
// Every argument after the first switch FindSwitch(Name) finds.
std::vector<std::string> ArgumentsAfterSwitch(const std::string& Name);
// FindSwitch("INSTALL") or FindSwitch("UNINSTALL").
bool IsInstallMode();

// True when the process runs as root (effective user id 0), unless the process's AdminTest
// answers instead.
bool IsAdmin();

// Names the calling thread for debuggers and ps (at most 15 bytes are kept).
void NameThreadForDebugger(const std::string& Name);

// True when Name has 1 to 256 characters and contains neither '/' nor '\'.
bool IsValidServiceName(const std::string& Name);

}  // namespace pelmar
