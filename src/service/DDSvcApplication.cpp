/*
 * Takes the service host from main through start-up, mode selection in Run, and tear-down, and
 * holds the console close handler that stops the services. The process state from ServiceProcess()
 * is shared. ApplicationLock guards Application, the module list and ApplicationGone, and
 * ServiceLogLock guards ServiceLog. ServiceApplicationStartup starts the signal thread before
 * anything else, and Run binds the service log and starts the workers. ServiceApplicationShutdown
 * clears Application and the log, then destroys the application so that ApplicationGone releases
 * any waiting close handler, and only after that stops the signal thread.
 */
#include "DDSvcApplication.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "DDConsole.h"
#include "Exception.h"
#include "Format.h"
#include "Process.h"
#include "Utilities.h"

namespace pelmar {

namespace {

void BindServiceLog(TServiceProcess& Process, TDDService* Service) {
  // The ServiceLog functions hold this lock while they call into the service, so once a rebind
  // returns, no call still uses the old module.
  std::lock_guard Guard(Process.ServiceLogLock);
  Process.ServiceLog = Service;
}

// The stop event of the console close handler.
void SetApplicationGone(TServiceProcess& Process, bool Gone) {
  {
    std::lock_guard Guard(Process.ApplicationLock);
    Process.ApplicationGone = Gone;
  }
  // Notifies after the lock is released; the close handler's predicate wait rechecks
  // ApplicationGone, so a notify before it waits is not lost.
  Process.ApplicationGoneEvent.notify_all();
}

}  // namespace

void ServiceLogInfo(const std::string& Msg) {
  TServiceProcess& Process = ServiceProcess();
  std::lock_guard Guard(Process.ServiceLogLock);
  if (Process.ServiceLog != nullptr)
    Process.ServiceLog->LogInfo(Msg);
}

void ServiceLogWarning(const std::string& Msg) {
  TServiceProcess& Process = ServiceProcess();
  std::lock_guard Guard(Process.ServiceLogLock);
  if (Process.ServiceLog != nullptr)
    Process.ServiceLog->LogWarning(Msg);
}

void ServiceLogError(const std::string& Msg) {
  TServiceProcess& Process = ServiceProcess();
  std::lock_guard Guard(Process.ServiceLogLock);
  if (Process.ServiceLog != nullptr)
    Process.ServiceLog->LogError(Msg);
}

// ---------------------------------------------------------------------------------------------
// TServiceApplication

TServiceApplication::TServiceApplication()
    : FProcess(ServiceProcess()),
      FAppLogger(std::make_unique<TEventLogger>(ExtractFileName(GetModuleFileName()))) {
  // Clearing the flag makes a close handler that comes during this application's life wait for its
  // destructor.
  SetApplicationGone(FProcess, false);
  // The main thread keeps its name: on Linux it is the process's name in ps, pgrep and the
  // journal, which must stay the executable's.
}

TServiceApplication::~TServiceApplication() {
  // The logger goes first; ReportUnhandled checks it for null.
  FAppLogger.reset();
  // Set before the modules are destroyed, so a waiting close handler returns while they are still
  // being torn down.
  SetApplicationGone(FProcess, true);
  // Last made, first destroyed.
  while (!FComponents.empty())
    FComponents.pop_back();
}

void TServiceApplication::AddComponent(std::unique_ptr<TDDService> Component) {
  std::lock_guard Guard(FProcess.ApplicationLock);
  FComponents.push_back(std::move(Component));
}

void TServiceApplication::ReportUnhandled(const std::exception& E) {
  std::string Text = "Unhandled exception!\r\nClass: " + ExceptionClassName(E) + "\r\n" +
                     "Message: " + ExceptionMessage(E);
  if (FAppLogger)
    FAppLogger->LogMessage(Text, letError, 1, 0);
  FExitCode = 1;
}

void TServiceApplication::Run() {
  try {
    // A size of 1 means only the program's name was given: configuration mode.
    if (FProcess.CommandLine.size() <= 1) {
      ConsoleWrite("No parameters passed >> config mode", false, 2);
      if (OnConfigure)
        OnConfigure(*this);
      return;
    }
    if (IsInstallMode()) {
      // The message is written at level 0, the lowest, and highlighted.
      if (!IsAdmin()) {
        ConsoleWrite("Need administrator privileges for service install/uninstall!", true, 0);
        FExitCode = 2;
        return;
      }
      // When both switches are given, INSTALL wins.
      if (FindSwitch("INSTALL")) {
        ConsoleWrite("Installing service", false, 2);
        InstallServices(true);
      } else {
        ConsoleWrite("Uninstalling service", false, 2);
        InstallServices(false);
      }
      return;
    }
    // Any other argument list without /SVC does nothing and leaves exit code 0.
    if (!FindSwitch("SVC"))
      return;

    // Bound before any worker runs, so that the service's first log line finds it.
    BindServiceLog(FProcess, ComponentCount() == 1 ? Components(0) : nullptr);
    // Read once, so the catch handler and the release below act on the same mode.
    const bool DebugMode = FProcess.DebugMode;
    try {
      // Stays empty in debug mode.
      std::vector<TServiceTableEntry> Table;
      if (DebugMode) {
        ConsoleWrite("Starting services in debug mode", false, 2);
        StartDebugServices();
      } else {
        ConsoleWrite("Starting services in normal mode", false, 2);
        Table = BuildServiceTable();
      }
      if (DebugMode) {
        // Waits for each worker in turn; a module with no thread is skipped.
        for (const auto& Service : FComponents)
          if (TServiceThread* Thread = Service->ServiceThread())
            Thread->WaitFor();
      } else {
        int Error = 0;
        // A dispatcher failure is logged but leaves the exit code unchanged.
        if (!StartServiceCtrlDispatcher(Table, Error))
          FAppLogger->LogMessage(ServiceErrorText(Error), letError, 1, 0);
      }
      ConsoleWrite("All services stopped", false, 2);
    } catch (...) {
      // Threads are released on failure too, before the exception reaches ReportUnhandled below.
      if (DebugMode)
        ReleaseDebugThreads();
      throw;
    }
    if (DebugMode)
      ReleaseDebugThreads();
  } catch (const std::exception& E) {
    ReportUnhandled(E);
  }
}

void TServiceApplication::StartDebugServices() {
  for (const auto& Service : FComponents) {
    Service->SetDebugFlag(true);
    Service->SetServiceThread(std::make_unique<TServiceThread>(*Service));
    Service->ServiceThread()->Resume();
    // Each pass overwrites the title, so it ends as the last module's display name.
    SetConsoleTitle(Service->DisplayName());
  }
}

void TServiceApplication::ReleaseDebugThreads() {
  // Reverse order, matching the destructor's last-made, first-destroyed rule.
  for (auto It = FComponents.rbegin(); It != FComponents.rend(); ++It)
    (*It)->TakeServiceThread().reset();
}

std::vector<TServiceTableEntry> TServiceApplication::BuildServiceTable() {
  std::vector<TServiceTableEntry> Table;
  for (const auto& Service : FComponents) {
    // Every entry calls the same DispatchServiceMain, which picks the module by Args[0]; the
    // lambda captures this, so the table must not outlive the application.
    Table.push_back(TServiceTableEntry{
        Service->ServiceName(),
        [this](const std::vector<std::string>& Args) { DispatchServiceMain(Args); }});
    SetConsoleTitle(Service->DisplayName());
  }
  return Table;
}

void TServiceApplication::DispatchServiceMain(const std::vector<std::string>& Args) {
  // An empty Args, or a name that matches no module, runs nothing.
  if (Args.empty())
    return;
  for (const auto& Service : FComponents)
    if (SameText(Service->ServiceName(), Args[0])) {
      Service->Main(Args);
      return;
    }
}

void TServiceApplication::InstallServices(bool Install) {
  TServiceManager Manager;
  bool Failed = false;
  for (const auto& Service : FComponents) {
    // Each module is tried on its own: a failure sets exit code 1, and the loop goes on with the
    // next module.
    try {
      if (Install)
        InstallService(*Service, Manager);
      else
        UninstallService(*Service, Manager);
    } catch (const std::exception& E) {
      FExitCode = 1;
      ConsoleWrite(Format(Install ? "Service \"%s\" failed to install with error: \"%s\""
                                  : "Service \"%s\" failed to uninstall with error: \"%s\"",
                          Service->DisplayName(), ExceptionMessage(E)),
                   true, 0);
      Failed = true;
    }
  }
  // The success line appears only when no module failed.
  if (!Failed)
    ConsoleWrite(Install ? "Service installed successfully" : "Service uninstalled successfully",
                 false, 1);
}

bool TServiceApplication::IsServiceInstalled(const std::string& ServiceName) {
  TServiceManager Manager;
  return Manager.ServiceExists(ServiceName);
}

// ---------------------------------------------------------------------------------------------
// Console close handling, start-up and tear-down

bool ConsoleCloseHandler(int CtrlType) {
  // Ctrl+Break (SIGQUIT) answers false, so ControlSignals lets the signal end the process.
  if (CtrlType != CTRL_C_EVENT && CtrlType != CTRL_CLOSE_EVENT)
    return false;
  ConsoleWrite("Close request received - shutting down", true, 2);
  TServiceProcess& Process = ServiceProcess();
  // Set before the stop is queued: the main thread may reach the closing prompt right after it.
  Process.ClosingByWindow = CtrlType == CTRL_CLOSE_EVENT;
  // The lock is held while posting, so AddComponent cannot change the list mid-walk; the wait
  // releases it.
  std::unique_lock Guard(Process.ApplicationLock);
  // Every service gets the stop, also one whose worker is still being made (it is kept until
  // the worker starts), so that a Ctrl+C during the start is not lost.
  if (TServiceApplication* Application = Process.Application)
    for (int I = 0; I < Application->ComponentCount(); ++I)
      Application->Components(I)->PostRequest(ControlRequestMsg, SERVICE_CONTROL_STOP, 0);
  // Blocks this event's thread until the application is destroyed, or until shutdown runs without
  // one; returning true keeps the signal from ending the process.
  Process.ApplicationGoneEvent.wait(Guard, [&] { return Process.ApplicationGone; });
  return true;
}

std::unique_ptr<TServiceApplication> ServiceApplicationStartup(int ArgC, char** ArgV) {
  // Runs first, so every thread made later inherits the blocked signals.
  StartControlSignals();
  TServiceProcess& Process = ServiceProcess();
  Process.CommandLine = ArgumentsOf(ArgC, ArgV);
  Process.DebugMode = FindSwitch("DEBUG");
  if (Process.DebugMode)
    Process.ConsoleLevel = 3;
  // /VERBOSE is read after /DEBUG, so with both switches the level is 2.
  if (FindSwitch("VERBOSE"))
    Process.ConsoleLevel = 2;
  // Otherwise, as in service mode or with /SILENT, no console is opened here.
  if (Process.DebugMode || (IsInstallMode() && !FindSwitch("SILENT")))
    ConsoleInit(ConsoleCloseHandler);
  ConsoleWrite("Application initalizing", false, 2);
  auto Application = std::make_unique<TServiceApplication>();
  // Published under ApplicationLock, which the close handler holds while it walks the services.
  std::lock_guard Guard(Process.ApplicationLock);
  Process.Application = Application.get();
  return Application;
}

int ServiceApplicationShutdown(std::unique_ptr<TServiceApplication> Application) {
  TServiceProcess& Process = ServiceProcess();
  {
    std::lock_guard Guard(Process.ApplicationLock);
    // Cleared first, so a close event from now on posts no stops.
    Process.Application = nullptr;
  }
  BindServiceLog(Process, nullptr);
  int Code = 0;
  if (Application) {
    Code = Application->ExitCode();
    // Destroying the application sets ApplicationGone, which ends any close handler's wait.
    Application.reset();
    ConsoleWrite("Application finished", false, 2);
  } else {
    // No application to destroy: the close handler must not wait for it.
    SetApplicationGone(Process, true);
  }
  // Removed before the prompt, so a Ctrl+C at the prompt takes its default action and ends the
  // process.
  SetConsoleCtrlHandler(nullptr);
  ConsoleDone();
  // StopControlSignals joins the console event threads, which have been released from their wait
  // by now.
  StopControlSignals();
  return Code;
}

int RunServiceApplication(int ArgC, char** ArgV,
                          const std::function<void(TServiceApplication&)>& Setup) {
  ServiceProcess().IsConsole = true;
  std::unique_ptr<TServiceApplication> Application = ServiceApplicationStartup(ArgC, ArgV);
  try {
    if (Setup)
      Setup(*Application);
    Application->Run();
  } catch (const std::exception& E) {
    // Exceptions from Setup end up here, since Run catches its own std::exception.
    Application->ReportUnhandled(E);
  }
  return ServiceApplicationShutdown(std::move(Application));
}

}  // namespace pelmar
