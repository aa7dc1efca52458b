// PelCIDSvc: the ContactID service, its installer and its configuration tool in one program.
// The command line selects the mode (see DDSvcApplication.h; /SETKEY <channel ID> stores a
// channel's encryption key, see KeySetup.h; /STATUS asks the running service, see
// StatusSocket.h); the settings are loaded first in every other mode, so that a broken settings
// store stops the program before a mode starts.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include "Console.h"
#include "ControlSignals.h"
#include "DDConsole.h"
#include "DDSvcApplication.h"
#include "Debug.h"
#include "FbDatabase.h"
#include "KeySetup.h"
#include "NTService.h"
#include "Registry.h"
#include "SetupWindow.h"
#include "StatusSocket.h"
#include "Utilities.h"

using namespace pelmar;

namespace {

// The terminal's mode that a signal ending the process must put back first.
void (*TerminalRestorer)() = nullptr;

// While the setup form or the key prompt runs, a signal from outside (kill, a closed terminal,
// Ctrl+C at the prompt) still ends the process with its default action, but only after Restore
// has put the terminal back in its normal mode. The form reads Ctrl+C as a key.
class TSetupSignalGuard {
 public:
  explicit TSetupSignalGuard(void (*Restore)()) {
    TerminalRestorer = Restore;
    SetConsoleCtrlHandler([](int /*CtrlType*/) {
      TerminalRestorer();
      return false;
    });
    FStopHandler = RegisterServiceCtrlHandlerEx("PelCIDSetup", [](std::uint32_t Control) {
      if (Control == SERVICE_CONTROL_STOP) {
        TerminalRestorer();
        std::signal(SIGTERM, SIG_DFL);
        sigset_t Term;
        sigemptyset(&Term);
        sigaddset(&Term, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &Term, nullptr);
        std::raise(SIGTERM);
      }
      return std::uint32_t{0};
    });
  }
  ~TSetupSignalGuard() {
    DeregisterServiceCtrlHandler(FStopHandler);
    SetConsoleCtrlHandler(nullptr);
  }
  TSetupSignalGuard(const TSetupSignalGuard&) = delete;
  TSetupSignalGuard& operator=(const TSetupSignalGuard&) = delete;

 private:
  std::uint64_t FStopHandler = 0;
};

// Configuration mode: the setup form of Settings on the terminal.
void RunSetupMenu(TServiceApplication& Sender, TSetup& Settings, const TPelCID& Service) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    std::fprintf(stderr,
                 "PelCIDSvc: the setup menu needs a terminal; standard input or output is "
                 "redirected\n");
    Sender.SetExitCode(1);
    return;
  }
  Settings.InstalledQuery = [&Sender, &Service] {
    // Without a unit directory the service cannot be installed; the settings stay editable.
    try {
      return Sender.IsServiceInstalled(Service.ServiceName());
    } catch (const std::exception&) {
      return false;
    }
  };
  Settings.InstallAction = [&Sender](bool Install) { Sender.InstallServices(Install); };
  TSetupSignalGuard Signals(RestoreTerminal);
  try {
    Settings.ShowSetup();
  } catch (const std::exception& E) {
    // The terminal is restored by now; say it where the user looks, then let the application's
    // guard log it and set the exit code.
    std::fprintf(stderr, "PelCIDSvc: %s\n", E.what());
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ServiceProcess().IsConsole = true;
  std::unique_ptr<TServiceApplication> Application = ServiceApplicationStartup(argc, argv);
  // The settings object outlives the service module, which reads it when the work starts.
  std::unique_ptr<TSetup> Setup;
  try {
    if (ServiceProcess().DebugMode)
      EnableDebugLog();
    // Asking the running service needs no settings: only the store's place names its socket,
    // and the user who asks may not read the store's secrets.
    if (FindSwitch("STATUS")) {
      Application->SetExitCode(RunStatusCommand(
          TRegistry::DefaultRoot(), ArgumentsAfterSwitch("STATUS"), std::cout, std::cerr));
      return ServiceApplicationShutdown(std::move(Application));
    }
    Setup = std::make_unique<TSetup>(true, true, "Pelmar ContactID service settings");
    Setup->LoadSettings();
    if (FindSwitch("SETKEY")) {
      TSetupSignalGuard Signals(RestoreKeyPromptTerminal);
      Application->SetExitCode(RunSetKey(*Setup, SwitchArgument("SETKEY"), IsAdmin(),
                                         ReadKeyFromInput, std::cout, std::cerr,
                                         SecondSwitchArgument("SETKEY")));
    } else {
      TPelCID* PelCID = nullptr;
      Application->CreateServiceModule(
          PelCID, TServiceSettingsSource([&Setup] { return Setup->ServiceSettings(); }));
      Application->OnConfigure = [&Setup, PelCID](TServiceApplication& Sender) {
        RunSetupMenu(Sender, *Setup, *PelCID);
      };
      Application->Run();
    }
  } catch (const std::exception& E) {
    // A failure before a mode runs (the settings store above all): the service must not start
    // half-configured. Said on the terminal and in the event log, exit code 1.
    const std::string Text = std::string("PelCIDSvc: ") + E.what();
    std::fprintf(stderr, "%s\n", Text.c_str());
    Application->AppLogger().LogMessage(Text, letError, 1, 0);
    Application->SetExitCode(1);
  }
  const int Code = ServiceApplicationShutdown(std::move(Application));
  Setup.reset();
  ShutdownDatabaseClient();
  return Code;
}
