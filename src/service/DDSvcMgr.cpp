/*
 * Runs each TDDService on its own worker thread and installs it as a systemd unit with event-log
 * registration. Main registers a control handler and blocks in RunWorker. ControlHandler accepts
 * or refuses each control code and queues accepted ones through PostRequest, which buffers them
 * until a worker exists. The worker runs ExecuteWorker and dispatches queued requests back into
 * ServeRequest and the Handle* methods. ReportStatus turns the run state into a status record
 * whose checkpoint depends on the process-wide ServiceProcess() object, which also counts live
 * instances. InstallService writes a unit, applies its settings in labelled steps and deletes it
 * again on any failure.
 */
#include "DDSvcMgr.h"

#include <algorithm>
#include <cctype>

#include "ControlSignals.h"
#include "DDConsole.h"
#include "DDRegistryEx.h"
#include "Exception.h"
#include "Format.h"
#include "Process.h"
#include "Utilities.h"

namespace pelmar {
namespace {

// Wakes a worker that waits for requests; carries no request.
constexpr std::uint32_t WM_QUIT = 0x0012;

// ControlName reads this table at index Code - 1, so the entries must follow the codes from stop
// through preshutdown in order.
const char* const ControlNames[] = {
    "stop",          "pause",          "continue",    "interrogate",
    "shutdown",      "ParamChange",    "NetBindAdd",  "NetBindRemove",
    "NetBindEnable", "NetBindDisable", "DeviceEvent", "HardwareProfileChange",
    "PowerEvent",    "SessionChange",  "PreShutdown",
};

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. Example:
// "né" is three bytes, but 0xA9 & 0xC0 is 0x80, so the result is 2.
std::size_t CharacterCount(const std::string& Text) {
  return static_cast<std::size_t>(std::count_if(Text.begin(), Text.end(), [](char C) {
    return (static_cast<unsigned char>(C) & 0xC0) != 0x80;
  }));
}

// Name with its extension (after the last '.' of the last path part) replaced by Extension.
std::string ChangeFileExt(const std::string& Name, const std::string& Extension) {
  std::size_t Dot = Name.rfind('.');
  std::size_t Separator = Name.find_last_of("/\\:");
  // A dot inside a directory part doesn't count: "logs/v1.2/App" has its last dot before the last
  // separator and becomes "logs/v1.2/App.evt". "App.log" and "App" both become "App.evt".
  if (Dot == std::string::npos || (Separator != std::string::npos && Dot < Separator))
    return Name + Extension;
  return Name.substr(0, Dot) + Extension;
}

// Only repeated reports of these states advance CheckPoint in ReportStatus.
bool IsPending(TServiceRunState State) {
  return State == rsStartPending || State == rsStopPending || State == rsContinuePending ||
         State == rsPausePending;
}

}  // namespace

int ServiceInstanceCount() {
  // Raised in the TDDService constructor and lowered in its destructor.
  return ServiceProcess().ServiceInstanceCount.load();
}

TServiceRunState LastReportedState() {
  // ReportStatus swaps in each newly reported state, whichever service reports it.
  return static_cast<TServiceRunState>(ServiceProcess().LastReportedState.load());
}

std::string ControlName(std::uint32_t Code) {
  // Codes outside the stop..preshutdown range, user codes included, give an empty string, which
  // ReportRequestFailure logs as a custom message by number.
  return Code >= SERVICE_CONTROL_STOP && Code <= SERVICE_CONTROL_PRESHUTDOWN
             ? ControlNames[Code - 1]
             : "";
}

// ---------------------------------------------------------------------------------------------
// Companion classes

std::string TDependency::DisplayName() const {
  return Name.empty() ? "TDependency" : Name;
}

TFailureAction::TFailureAction(TFailureActionType ActionType, int Delay) {
  // The delay is set before the type so that faNone, which zeroes the delay, wins:
  // TFailureAction(faNone, 500) ends with delay 0.
  SetDelay(Delay);
  SetActionType(ActionType);
}

void TFailureAction::SetActionType(TFailureActionType Value) {
  FActionType = Value;
  if (Value == faNone)
    FDelay = 0;
}

void TFailureAction::SetDelay(int Value) {
  // Negative delays clamp to 0; for example, -100 becomes 0.
  FDelay = std::max(Value, 0);
}

std::string TFailureAction::DisplayName() const {
  switch (FActionType) {
    case faRestart:
      return Format("Restart service in %d ms", FDelay);
    case faReboot:
      return Format("Reboot system in %d ms", FDelay);
    case faRunCommand:
      return Format("Execute command in %d ms", FDelay);
    case faNone:
      break;
  }
  return "No action";
}

void TEventLogger::LogMessage(const std::string& Msg, TLogEventType EventType,
                              std::uint16_t Category, std::uint32_t ID) {
  // Each message goes both to the event log sink under this logger's name and to the console. It
  // is flagged as an error only for letError.
  EventLogSink().Write(TEventLogEntry{FName, EventType, Category, ID, Msg});
  ConsoleWrite("LogMessage: " + Msg, EventType == letError, 3);
}

// ---------------------------------------------------------------------------------------------
// TServiceThread

TServiceThread::TServiceThread(TDDService& Service) : FService(Service) {}

TServiceThread::~TServiceThread() {
  // Joins rather than detaches, so destroying the object blocks until Execute returns. The
  // thread's lambda captures this.
  if (FThread.joinable())
    FThread.join();
}

void TServiceThread::Resume() {
  // The first call starts the thread running Execute. Later calls only release a thread blocked in
  // Suspend, and otherwise do nothing.
  std::lock_guard Guard(FLock);
  if (!FStarted) {
    FStarted = true;
    FThread = std::thread([this] { Execute(); });
  } else if (FSuspended) {
    FSuspended = false;
    FResumed.notify_all();
  }
}

void TServiceThread::Suspend() {
  // Blocks the calling thread until Resume clears FSuspended. Through HandlePause, the calling
  // thread is the worker itself. The predicate guards against spurious wake-ups.
  std::unique_lock Guard(FLock);
  FSuspended = true;
  FResumed.wait(Guard, [this] { return !FSuspended; });
}

bool TServiceThread::Suspended() const {
  std::lock_guard Guard(FLock);
  return FSuspended;
}

void TServiceThread::WaitFor() {
  if (FThread.joinable())
    FThread.join();
}

void TServiceThread::Terminate() {
  // The flag is set before the wake-up is posted, so the loop in ServeRequests, once woken, sees
  // Terminated on its next pass.
  FTerminated = true;
  Post(WM_QUIT, 0, 0);
}

void TServiceThread::Post(std::uint32_t Kind, std::uint32_t Code, std::intptr_t Param) {
  // Messages posted before Execute creates the endpoint wait in FEarly. Execute forwards them in
  // order under the same lock, so none is lost or reordered.
  std::lock_guard Guard(FLock);
  if (FQueue)
    FQueue->Post(Kind, Code, Param);
  else
    FEarly.push_back(TQueuedMessage{Kind, Code, Param});
}

void TServiceThread::ServeRequests(bool Wait) {
  std::shared_ptr<TEventQueue> Queue = TEventQueue::Current();
  // With Wait, loops until Terminated, sleeping in 60-second waits between batches. Without Wait,
  // keeps processing until a pass handles nothing. Example: with three queued requests and Wait
  // false, they are processed, then a pass returning 0 ends the call.
  for (;;) {
    if (Wait && Terminated())
      return;
    if (Wait) {
      // Terminate posts a wake-up, so the long wait never delays the end.
      while (!Queue->WaitMessage(60000)) {
      }
    }
    if (Queue->ProcessMessages() == 0 && !Wait)
      return;
  }
}

void TServiceThread::ServeRequest(const TQueuedMessage& Message) {
  // Only control and session requests reach the service. The WM_QUIT wake-up from Terminate, like
  // any other kind, is dropped here.
  if (Message.Msg == ControlRequestMsg || Message.Msg == SessionRequestMsg)
    FService.ServeRequest(Message.Msg, static_cast<std::uint32_t>(Message.WParam), Message.LParam);
}

void TServiceThread::Execute() {
  // Runs on the new thread. It builds the endpoint, hands the whole service run to ExecuteWorker,
  // then drops the endpoint under the lock so later Posts fall back to FEarly.
  ConsoleWrite("Worker thread execute", false, 3);
  NameThreadForDebugger("Service work");
  {
    std::lock_guard Guard(FLock);
    FQueue = std::make_unique<TMessageEndpoint>(
        [this](const TQueuedMessage& Message) { ServeRequest(Message); });
    for (const TQueuedMessage& M : FEarly)
      FQueue->Post(M.Msg, M.WParam, M.LParam);
    FEarly.clear();
  }
  FService.ExecuteWorker(*this);
  ConsoleWrite("Worker thread exiting", false, 3);
  {
    std::lock_guard Guard(FLock);
    FQueue.reset();
  }
  FFinished = true;
}

// ---------------------------------------------------------------------------------------------
// TDDService: properties

TDDService::TDDService()
    : FProcess(ServiceProcess()), FImagePath(ServiceCommandLine(GetModuleFileName())) {
  // ServiceTypeCode reads this count.
  ++FProcess.ServiceInstanceCount;
}

TDDService::~TDDService() {
  // The worker is taken out under FThreadLock before it is told to terminate and joined. From then
  // on, PostRequest buffers into FPending instead of posting to it.
  if (FStatusHandle != 0)
    DeregisterServiceCtrlHandler(FStatusHandle);
  std::unique_ptr<TServiceThread> Thread = TakeServiceThread();
  if (Thread) {
    Thread->Terminate();
    Thread->WaitFor();
  }
  --FProcess.ServiceInstanceCount;
}

std::string TDDService::ServiceName() const {
  // An empty ServiceName falls back to FName; DisplayName does the same.
  return FServiceName.empty() ? FName : FServiceName;
}

void TDDService::SetServiceName(const std::string& Value) {
  // The name is checked before it is stored, so FServiceName keeps its old value when the
  // exception is thrown.
  if (!IsValidServiceName(Value))
    throw Exception(Format("''%s'' is not a valid service name", Value));
  FServiceName = Value;
}

std::string TDDService::DisplayName() const {
  return FDisplayName.empty() ? FName : FDisplayName;
}

void TDDService::SetDescription(const std::string& Value) {
  // The limit counts code points, not bytes: 1024 two-byte characters (2048 bytes) pass, while
  // 1025 fail.
  if (CharacterCount(Value) > 1024)
    throw Exception("Invalid service description. Maximum length allowed is 1024 chars");
  FDescription = Value;
}

TAllowedExControls TDDService::AllowedExControls() const {
  // ControlHandler reads the extended controls on the control thread while the handler setters
  // write them, so both sides take FPropertyLock.
  std::lock_guard Guard(FPropertyLock);
  return FAllowedExControls;
}

void TDDService::SetAllowedExControls(const TAllowedExControls& Value) {
  std::lock_guard Guard(FPropertyLock);
  FAllowedExControls = Value;
}

void TDDService::SetExOptions(const TExOptions& Value) {
  FExOptions = Value;
  // Only a running worker gets the window at once. Without one, ExecuteWorker creates it later
  // through NeedsServiceWindow.
  if (Value.count(eoForceServiceThreadWindow) != 0 && HasServiceThread())
    CreateServiceWindow();
}

void TDDService::SetInteractive(bool Value) {
  // Interactive mode and an account are exclusive. Turning interactive on clears the password and
  // account name, and setting a new non-empty password or account turns it off.
  FInteractive = Value;
  if (Value) {
    FPassword.clear();
    FServiceStartName.clear();
  }
}

void TDDService::SetPassword(const std::string& Value) {
  // Only a changed, non-empty value clears interactive; clearing the password leaves it as it is.
  if (Value != FPassword && !Value.empty())
    FInteractive = false;
  FPassword = Value;
}

void TDDService::SetServiceStartName(const std::string& Value) {
  if (Value != FServiceStartName && !Value.empty())
    FInteractive = false;
  FServiceStartName = Value;
}

void TDDService::SetOnStop(TStopEvent Value) {
  FOnStop = std::move(Value);
  // Assigning the handler is what makes ControlsAccepted and ControlHandler accept stop.
  FAllowStop = true;
}

void TDDService::SetOnPause(TPauseEvent Value) {
  FOnPause = std::move(Value);
  FAllowPause = true;
}

void TDDService::SetOnContinue(TContinueEvent Value) {
  FOnContinue = std::move(Value);
  // Continue shares the pause flag, so setting either handler lets both pause and continue
  // through.
  FAllowPause = true;
}

void TDDService::SetOnPreShutdown(TDDServiceEvent Value) {
  FOnPreShutdown = std::move(Value);
  std::lock_guard Guard(FPropertyLock);
  // The control joins the set that ControlsAccepted reports and ControlHandler checks.
  FAllowedExControls.insert(alPreShutdown);
}

void TDDService::SetOnParamChange(TDDServiceEvent Value) {
  FOnParamChange = std::move(Value);
  std::lock_guard Guard(FPropertyLock);
  FAllowedExControls.insert(alParamChange);
}

void TDDService::SetOnNetBindChange(TControlEvent Value) {
  FOnNetBindChange = std::move(Value);
  std::lock_guard Guard(FPropertyLock);
  FAllowedExControls.insert(alNetBindChange);
}

void TDDService::SetOnSessionChange(TSessionChangeEvent Value) {
  FOnSessionChange = std::move(Value);
  std::lock_guard Guard(FPropertyLock);
  FAllowedExControls.insert(alSessionChange);
}

void TDDService::SetOnPowerEvent(TMessageEvent Value) {
  FOnPowerEvent = std::move(Value);
  // Power and device events arrive only through the hidden window. A running worker therefore gets
  // the window now; otherwise ExecuteWorker creates it.
  if (HasServiceThread())
    CreateServiceWindow();
}

void TDDService::SetOnDeviceEvent(TMessageEvent Value) {
  FOnDeviceEvent = std::move(Value);
  if (HasServiceThread())
    CreateServiceWindow();
}

// ---------------------------------------------------------------------------------------------
// Status

void TDDService::SetStatus(TServiceRunState Value) {
  FStatus = Value;
  // Every state change is reported at once, from the control thread and the worker thread alike.
  ReportStatus();
}

void TDDService::ReportStatus() {
  // The record is built under FStatusLock but sent after the lock is released. A slow
  // SetServiceStatus therefore doesn't hold up LastStatus or the exit-code setters.
  TServiceStatus Report;
  {
    std::lock_guard Guard(FStatusLock);
    TServiceRunState State = FStatus.load();
    FServiceStatus.WaitHint = static_cast<std::uint32_t>(FWaitHint);
    FServiceStatus.ServiceType = ServiceTypeCode();
    FServiceStatus.ControlsAccepted = State == rsStartPending ? 0 : ControlsAccepted();
    // The count goes on from the last report of any service in the process.
    const int Last = FProcess.LastReportedState.exchange(State);
    // Example: when the previous report was another state, StartPending from RunWorker gives
    // CheckPoint 0. The second StartPending from ExecuteWorker then gives 1, and Running resets it
    // to 0.
    if (IsPending(State) && State == Last)
      ++FServiceStatus.CheckPoint;
    else
      FServiceStatus.CheckPoint = 0;
    // The reported state code is the enum position plus one.
    FServiceStatus.CurrentState = static_cast<std::uint32_t>(State) + 1;
    FServiceStatus.Win32ExitCode = static_cast<std::uint32_t>(FWin32ExitCode);
    FServiceStatus.ServiceSpecificExitCode = static_cast<std::uint32_t>(FServiceExitCode);
    // A non-zero service-specific code replaces the Win32 code with ERROR_SERVICE_SPECIFIC_ERROR.
    if (FServiceExitCode != 0)
      FServiceStatus.Win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    Report = FServiceStatus;
  }
  // In debug runs the record is still updated, checkpoints included, but nothing is sent.
  if (FDebugFlag)
    return;
  // A failed report is logged as a warning and never thrown, so a state change inside a handler
  // doesn't fail on it.
  if (int Error = SetServiceStatus(Report); Error != 0)
    LogWarning("ReportStatus: " + ServiceErrorText(Error));
}

void TDDService::SetWin32ExitCode(int Value) {
  std::lock_guard Guard(FStatusLock);
  FWin32ExitCode = Value;
}

void TDDService::SetServiceExitCode(int Value) {
  std::lock_guard Guard(FStatusLock);
  FServiceExitCode = Value;
}

TServiceStatus TDDService::LastStatus() const {
  std::lock_guard Guard(FStatusLock);
  return FServiceStatus;
}

std::uint32_t TDDService::ServiceTypeCode() const {
  switch (FServiceType) {
    case stDevice:
      return 1;
    case stFileSystem:
      return 2;
    case stWin32:
      break;
  }
  // Win32 services add flags. A single interactive instance gives 16 + 256 = 272, and two or more
  // instances without interactive give 32.
  return (FProcess.ServiceInstanceCount >= 2 ? 32u : 16u) + (FInteractive ? 256u : 0u);
}

std::uint32_t TDDService::StartTypeCode() const {
  // Boot and system start keep their own codes only for device services. Other service types,
  // delayed auto start and any unlisted value fall back to 2, the same as auto.
  switch (FStartType) {
    case stBoot:
      return FServiceType == stDevice ? 0 : 2;
    case stSystem:
      return FServiceType == stDevice ? 1 : 2;
    case stAuto:
    case stAutoDelayed:
      return 2;
    case stManual:
      return 3;
    case stDisabled:
      return 4;
  }
  return 2;
}

std::uint32_t TDDService::ErrorControlCode() const {
  return static_cast<std::uint32_t>(FErrorSeverity);
}

std::uint32_t TDDService::ControlsAccepted() const {
  // Starts from 4 for every service and adds a distinct bit per allowed control, so the sum equals
  // a bitwise OR. Example: stop plus param change gives 4 + 1 + 8 = 13.
  std::uint32_t Result = 4;
  if (AllowStop())
    Result += 1;
  if (AllowPause())
    Result += 2;
  TAllowedExControls Ex = AllowedExControls();
  if (Ex.count(alParamChange) != 0)
    Result += 8;
  if (Ex.count(alNetBindChange) != 0)
    Result += 16;
  if (Ex.count(alSessionChange) != 0)
    Result += 128;
  if (Ex.count(alPreShutdown) != 0)
    Result += 256;
  return Result;
}

// ---------------------------------------------------------------------------------------------
// Event log

TEventLogger& TDDService::EventLogger() {
  std::lock_guard Guard(FLoggerLock);
  // Created lazily under FLoggerLock on first use and named after ServiceName at that moment. A
  // later rename doesn't change an existing logger.
  if (!FEventLogger)
    FEventLogger = std::make_unique<TEventLogger>(ServiceName());
  return *FEventLogger;
}

void TDDService::LogMessage(const std::string& Msg, TLogEventType EventType, std::uint16_t Category,
                            std::uint32_t ID) {
  EventLogger().LogMessage(Msg, EventType, Category, ID);
}

void TDDService::LogInfo(const std::string& Msg) {
  // The helpers use fixed categories: 3 for information, 2 for warnings, 1 for errors, each with
  // id 0.
  LogMessage(Msg, letInformation, 3, 0);
}

void TDDService::LogWarning(const std::string& Msg) {
  LogMessage(Msg, letWarning, 2, 0);
}

void TDDService::LogError(const std::string& Msg) {
  LogMessage(Msg, letError, 1, 0);
}

// ---------------------------------------------------------------------------------------------
// Worker and requests

TServiceThread* TDDService::ServiceThread() const {
  std::lock_guard Guard(FThreadLock);
  // FServiceThread owns the object, and the pointer stays valid only until TakeServiceThread moves
  // it out.
  return FServiceThread.get();
}

bool TDDService::HasServiceThread() const {
  return ServiceThread() != nullptr;
}

void TDDService::SetServiceThread(std::unique_ptr<TServiceThread> Thread) {
  std::lock_guard Guard(FThreadLock);
  FServiceThread = std::move(Thread);
  // Requests buffered in FPending before a worker existed are forwarded in arrival order while
  // FThreadLock is still held. PostRequest therefore can't slip a newer request ahead of them.
  if (FServiceThread) {
    for (const TQueuedMessage& M : FPending)
      FServiceThread->Post(M.Msg, static_cast<std::uint32_t>(M.WParam), M.LParam);
    FPending.clear();
  }
}

std::unique_ptr<TServiceThread> TDDService::TakeServiceThread() {
  std::lock_guard Guard(FThreadLock);
  // Leaves FServiceThread empty, so later PostRequest calls buffer again.
  return std::move(FServiceThread);
}

bool TDDService::Terminated() const {
  TServiceThread* Thread = ServiceThread();
  // False when there is no worker.
  return Thread != nullptr && Thread->Terminated();
}

void TDDService::ServeRequests(bool Wait) {
  if (TServiceThread* Thread = ServiceThread())
    Thread->ServeRequests(Wait);
}

void TDDService::Main(const std::vector<std::string>& Args) {
  // Arguments are appended to whatever FParams already holds. Only the second argument is checked
  // for the trigger marker: {"svc", "TriggerStarted"} sets FTriggerStarted.
  FParams.insert(FParams.end(), Args.begin(), Args.end());
  FTriggerStarted = Args.size() >= 2 && Args[1] == "TriggerStarted";
  FStatusHandle = RegisterServiceCtrlHandlerEx(
      ServiceName(), [this](std::uint32_t Control) { return ControlHandler(Control); });
  // Blocks until the worker has ended and Stopped has been reported.
  RunWorker();
}

std::uint32_t TDDService::ControlHandler(std::uint32_t Control, std::uint32_t EventType,
                                         std::uint32_t SessionID) {
  // Decides acceptance from the flags current at call time. A refused code returns
  // ERROR_CALL_NOT_IMPLEMENTED and is never queued.
  TAllowedExControls Ex = AllowedExControls();
  bool Accepted = false;
  if (Control == SERVICE_CONTROL_STOP)
    Accepted = AllowStop();
  else if (Control == SERVICE_CONTROL_PAUSE || Control == SERVICE_CONTROL_CONTINUE)
    Accepted = AllowPause();
  else if (Control == SERVICE_CONTROL_INTERROGATE || Control == SERVICE_CONTROL_SHUTDOWN)
    Accepted = true;
  else if (Control == SERVICE_CONTROL_PARAMCHANGE)
    Accepted = Ex.count(alParamChange) != 0;
  else if (Control >= SERVICE_CONTROL_NETBINDADD && Control <= SERVICE_CONTROL_NETBINDDISABLE)
    Accepted = Ex.count(alNetBindChange) != 0;
  else if (Control == SERVICE_CONTROL_SESSIONCHANGE)
    Accepted = Ex.count(alSessionChange) != 0;
  else if (Control == SERVICE_CONTROL_PRESHUTDOWN)
    Accepted = Ex.count(alPreShutdown) != 0;
  else if (Control >= SERVICE_CONTROL_USER_FIRST && Control <= SERVICE_CONTROL_USER_LAST)
    Accepted = true;
  if (!Accepted)
    return ERROR_CALL_NOT_IMPLEMENTED;
  // Accepted codes are only queued, and 0 is returned at once; the work happens later on the
  // worker thread. A session change carries its event type in Code and the session id in Param.
  if (Control == SERVICE_CONTROL_SESSIONCHANGE)
    PostRequest(SessionRequestMsg, EventType, static_cast<std::intptr_t>(SessionID));
  else
    PostRequest(ControlRequestMsg, Control, 0);
  return 0;
}

void TDDService::PostRequest(std::uint32_t Kind, std::uint32_t Code, std::intptr_t Param) {
  // Runs on the control thread. Before a worker exists, the request is buffered for
  // SetServiceThread.
  std::lock_guard Guard(FThreadLock);
  if (!FServiceThread) {
    FPending.push_back(TQueuedMessage{Kind, Code, Param});
    return;
  }
  // A worker blocked in Suspend by a pause can't read its queue, so it is resumed first. This is
  // how continue reaches a suspended worker.
  if (FServiceThread->Suspended())
    FServiceThread->Resume();
  FServiceThread->Post(Kind, Code, Param);
}

void TDDService::RunWorker() {
  try {
    SetStatus(rsStartPending);
    SetServiceThread(std::make_unique<TServiceThread>(*this));
    TServiceThread* Thread = ServiceThread();
    Thread->Resume();
    // Blocks until ExecuteWorker finishes on the worker thread.
    Thread->WaitFor();
    // The joined thread is taken out and destroyed, so requests arriving after this point are
    // buffered and never served.
    TakeServiceThread().reset();
  } catch (const std::exception& E) {
    LogError(Format("Service failed on %s: %s", "execute", ExceptionMessage(E)));
  }
  // Reached on every path, including a start failure or a veto from OnStart.
  SetStatus(rsStopped);
}

void TDDService::ExecuteWorker(TServiceThread& Thread) {
  // Runs on the worker thread. WindowStep tells the outer handlers whether a window may exist and
  // must be destroyed.
  bool WindowStep = false;
  try {
    // Repeating StartPending moves CheckPoint up by one.
    SetStatus(rsStartPending);
    bool Started = true;
    WindowStep = true;
    if (NeedsServiceWindow())
      CreateServiceWindow();
    if (FLogOptions.LogSCEvents)
      LogInfo(FDisplayName + " started!");
    // OnStart may set Started to false to refuse the start. The run phase is then skipped and
    // RunWorker reports Stopped.
    if (FOnStart)
      FOnStart(*this, Started);
    if (Started) {
      try {
        SetStatus(rsRunning);
        // OnExecute replaces the default wait loop, so it has to serve requests or poll Terminated
        // itself to see a stop.
        if (FOnExecute)
          FOnExecute(*this);
        else
          Thread.ServeRequests(true);
        // Drains requests still queued after the main loop ends.
        Thread.ServeRequests(false);
      } catch (const std::exception& E) {
        // Run-phase exceptions are logged and not rethrown, so the window is still destroyed
        // below.
        LogError(Format("Service failed on %s: %s", "execute", ExceptionMessage(E)));
      } catch (...) {
        LogError(Format("Service failed on %s: %s", "execute", "Unknown exception"));
      }
    }
    DestroyServiceWindow();
  } catch (const std::exception& E) {
    if (WindowStep)
      DestroyServiceWindow();
    LogError(Format("Service failed on %s: %s", "start", ExceptionMessage(E)));
  } catch (...) {
    if (WindowStep)
      DestroyServiceWindow();
    LogError(Format("Service failed on %s: %s", "start", "Unknown exception"));
  }
}

void TDDService::ServeRequest(std::uint32_t Kind, std::uint32_t Code, std::intptr_t Param) {
  // Called on the worker thread from the endpoint callback.
  if (Kind == SessionRequestMsg) {
    try {
      HandleSessionChange(static_cast<int>(Code), static_cast<int>(Param));
    } catch (const std::exception& E) {
      ReportRequestFailure(E, Code, "SessionChange");
    }
    return;
  }
  if (Kind != ControlRequestMsg)
    return;
  // Example: while Running, a stop whose OnStop sets Stopped to false makes HandleStop report
  // StopPending and return false. Running is then reported again.
  TServiceRunState Saved = Status();
  try {
    if (!HandleControl(Code))
      SetStatus(Saved);
  } catch (const std::exception& E) {
    // A failed shutdown leaves the state it reached.
    if (Code != SERVICE_CONTROL_SHUTDOWN)
      SetStatus(Saved);
    // ReportRequestFailure may throw EAbort, which leaves this method after the status was
    // restored.
    ReportRequestFailure(E, Code, ControlName(Code));
  }
}

bool TDDService::HandleControl(std::uint32_t Code) {
  // Only stop, pause and continue can refuse; every other accepted code, user codes included,
  // counts as handled.
  switch (Code) {
    case SERVICE_CONTROL_STOP:
      return HandleStop();
    case SERVICE_CONTROL_PAUSE:
      return HandlePause();
    case SERVICE_CONTROL_CONTINUE:
      return HandleContinue();
    case SERVICE_CONTROL_INTERROGATE:
      HandleInterrogate();
      return true;
    case SERVICE_CONTROL_SHUTDOWN:
      HandleShutdown();
      return true;
    case SERVICE_CONTROL_PARAMCHANGE:
      HandleParamChange();
      return true;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      HandleNetBindChange(static_cast<int>(Code));
      return true;
    case SERVICE_CONTROL_PRESHUTDOWN:
      HandlePreShutdown();
      return true;
    default:
      HandleCustomControl(static_cast<int>(Code));
      return true;
  }
}

void TDDService::ReportRequestFailure(const std::exception& E, std::uint32_t Code,
                                      const std::string& Name) {
  bool CanAbort = false;
  // HandleRunException decides both whether the default error is logged and whether to abort. The
  // abort is thrown after logging.
  if (HandleRunException(E, CanAbort)) {
    if (!Name.empty())
      LogError(Format("Service failed on %s: %s", Name, ExceptionMessage(E)));
    else
      LogError(Format("Service failed in custom message(%d): %s", Code, ExceptionMessage(E)));
  }
  if (CanAbort)
    throw EAbort("Operation aborted");
}

bool TDDService::HandleStop() {
  SetStatus(rsStopPending);
  bool Stopped = true;
  if (FOnStop)
    FOnStop(*this, Stopped);
  // Stopped is not set here. Terminating the worker ends its request loop, and RunWorker reports
  // Stopped after the join.
  if (Stopped) {
    if (FLogOptions.LogSCEvents)
      LogInfo(FDisplayName + " stopping!");
    if (TServiceThread* Thread = ServiceThread())
      Thread->Terminate();
  }
  return Stopped;
}

bool TDDService::HandlePause() {
  SetStatus(rsPausePending);
  bool Paused = true;
  if (FOnPause)
    FOnPause(*this, Paused);
  if (Paused) {
    // Paused is reported before suspending, because the suspended thread is the one running this
    // code. It can report nothing until PostRequest resumes it.
    SetStatus(rsPaused);
    if (FExOptions.count(eoSuspendServiceThreadOnPause) != 0)
      if (TServiceThread* Thread = ServiceThread())
        Thread->Suspend();
  }
  return Paused;
}

bool TDDService::HandleContinue() {
  // Runs after PostRequest has resumed a suspended worker.
  SetStatus(rsContinuePending);
  bool Continued = true;
  if (FOnContinue)
    FOnContinue(*this, Continued);
  if (Continued)
    SetStatus(rsRunning);
  return Continued;
}

void TDDService::HandleInterrogate() {
  ReportStatus();
}

void TDDService::HandleShutdown() {
  SetStatus(rsStopPending);
  // The guard terminates the worker even when OnShutdown throws. ServeRequest then keeps
  // StopPending instead of restoring the old state.
  struct TTerminateOnExit {
    TDDService& Service;
    ~TTerminateOnExit() {
      if (TServiceThread* Thread = Service.ServiceThread())
        Thread->Terminate();
    }
  } TerminateOnExit{*this};
  if (FOnShutdown)
    FOnShutdown(*this);
  if (FLogOptions.LogSCEvents)
    LogInfo(FDisplayName + " stopping for system shutdown!");
}

void TDDService::HandlePreShutdown() {
  // Unlike shutdown, this doesn't terminate the worker; the state stays StopPending.
  SetStatus(rsStopPending);
  if (FOnPreShutdown)
    FOnPreShutdown(*this);
  if (FLogOptions.LogSCEvents)
    LogInfo(FDisplayName + " stopping for system shutdown!");
}

void TDDService::HandleParamChange() {
  // The current state is reported before the handler runs, the same as in the netbind and session
  // handlers.
  ReportStatus();
  if (FOnParamChange)
    FOnParamChange(*this);
}

void TDDService::HandleNetBindChange(int Code) {
  ReportStatus();
  if (FOnNetBindChange)
    FOnNetBindChange(*this, Code);
}

void TDDService::HandleSessionChange(int EventType, int SessionID) {
  ReportStatus();
  if (FOnSessionChange)
    FOnSessionChange(*this, EventType, SessionID);
}

void TDDService::HandleCustomControl(int Code) {
  // Accepted codes without a handler are ignored.
  if (FOnCustomControl)
    FOnCustomControl(*this, Code);
}

int TDDService::HandlePowerEvent(int EventType, std::intptr_t EventData) {
  int MsgResult = 0;
  // Events during StartPending are ignored and answered with 0. A handler may set MsgResult, which
  // becomes the window procedure's return value.
  if (FOnPowerEvent && Status() != rsStartPending)
    FOnPowerEvent(*this, EventType, EventData, MsgResult);
  return MsgResult;
}

int TDDService::HandleDeviceEvent(int EventType, std::intptr_t EventData) {
  int MsgResult = 0;
  if (FOnDeviceEvent && Status() != rsStartPending)
    FOnDeviceEvent(*this, EventType, EventData, MsgResult);
  return MsgResult;
}

bool TDDService::HandleRunException(const std::exception& E, bool& CanAbort) {
  // By default the standard message is logged and nothing aborts; OnRunException may change both.
  CanAbort = false;
  bool LogDefaultErrMsg = true;
  if (FOnRunException)
    FOnRunException(*this, E, LogDefaultErrMsg, CanAbort);
  return LogDefaultErrMsg;
}

// ---------------------------------------------------------------------------------------------
// Hidden window

bool TDDService::NeedsServiceWindow() const {
  return FExOptions.count(eoForceServiceThreadWindow) != 0 || FOnPowerEvent || FOnDeviceEvent;
}

void TDDService::CreateServiceWindow() {
  // Does nothing without a worker or when a window already exists. Repeated calls from the setters
  // and ExecuteWorker therefore create at most one window.
  if (!HasServiceThread() || FServiceWindow)
    return;
  FServiceWindow = std::make_unique<TServiceWindow>(
      [this](std::uint32_t Msg, std::uintptr_t WParam, std::intptr_t LParam) -> std::intptr_t {
        // Handler exceptions leave the callback only as EAbort. Otherwise they are logged, unless
        // OnRunException declines, and 0 is returned. The label prints the message as 8 hex
        // digits: 0x1234 gives "Message $00001234".
        try {
          return ServiceWindowProc(Msg, WParam, LParam);
        } catch (const std::exception& E) {
          bool CanAbort = false;
          if (HandleRunException(E, CanAbort))
            LogError(Format("Service failed on %s: %s", Format("Message $%.8x", Msg),
                            ExceptionMessage(E)));
          if (CanAbort)
            throw EAbort("Operation aborted");
          return 0;
        }
      });
}

void TDDService::DestroyServiceWindow() {
  // Resetting an empty pointer does nothing, so this also runs on paths where no window was
  // created.
  FServiceWindow.reset();
}

std::intptr_t TDDService::ServiceWindowProc(std::uint32_t Msg, std::uintptr_t WParam,
                                            std::intptr_t LParam) {
  // For these messages, WParam carries the event type and LParam its data.
  if (Msg == WM_POWERBROADCAST)
    return HandlePowerEvent(static_cast<int>(WParam), LParam);
  if (Msg == WM_DEVICECHANGE)
    return HandleDeviceEvent(static_cast<int>(WParam), LParam);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Installation

namespace {

// Runs one configuration step; a failure carries the step's label.
template <typename F>
void ConfigStep(const char* Label, F&& Step) {
  // Only EOSError is rewrapped, keeping its error code and adding the label; other exceptions pass
  // through unchanged.
  try {
    Step();
  } catch (const EOSError& E) {
    throw EOSError(
        Format("%s on the attempt to set property \"%s\"", SysErrorMessage(E.ErrorCode()), Label),
        E.ErrorCode());
  }
}

}  // namespace

TUnitSettings ServiceUnitSettings(const TDDService& Service) {
  TUnitSettings Unit;
  // An empty description falls back to the display name.
  Unit.Description = Service.Description().empty() ? Service.DisplayName() : Service.Description();
  Unit.ExecStart = Service.ImagePath();
  Unit.User = Service.ServiceStartName();
  // Group dependencies are skipped, and each other name gets ".service": "net" becomes
  // "net.service".
  for (const TDependency& D : Service.Dependencies())
    if (!D.IsGroup)
      Unit.Requires.push_back(D.Name + ".service");
  // Start codes 0 through 2 (boot, system, auto and delayed auto) start automatically.
  Unit.AutoStart = Service.StartTypeCode() <= 2;
  Unit.Reload = Service.AllowedExControls().count(alParamChange) != 0;
  // systemd restarts by one policy; the first action decides it.
  const TFailureActions& Actions = Service.FailureActions();
  // A run-command or none action in first place leaves Restart and FailureAction at their
  // defaults.
  if (!Actions.empty()) {
    const TFailureAction& First = Actions.front();
    if (First.ActionType() == faRestart) {
      // Stops with an error code count as failures too when the options say so.
      Unit.Restart = Service.FailureOptions().NonCrashFailures ? "on-failure" : "on-abnormal";
      Unit.RestartDelayMs = static_cast<std::uint32_t>(First.Delay());
    } else if (First.ActionType() == faReboot) {
      Unit.FailureAction = "reboot";
    }
  }
  Unit.Options = Service.UnitOptions();
  return Unit;
}

void ApplyServiceConfig(TDDService& Service, TServiceHandle& Handle) {
  const TUnitSettings Wanted = ServiceUnitSettings(Service);
  TUnitSettings& Unit = Handle.Settings();
  ConfigStep("Description", [&] {
    Unit.Description = Wanted.Description;
    Handle.Update();
  });
  // A reboot action needs no privilege of this process: systemd reboots.
  ConfigStep("Recovery Options", [&] {
    // This step writes "on-abnormal" even when "on-failure" is wanted, so a failure on the
    // difference carries the next step's label. With NonCrashFailures set, the next step writes
    // on-failure; without it, that step finds nothing to change and makes no update.
    Unit.Restart = Wanted.Restart == "on-failure" ? "on-abnormal" : Wanted.Restart;
    Unit.RestartDelayMs = Wanted.RestartDelayMs;
    Unit.FailureAction = Wanted.FailureAction;
    Handle.Update();
  });
  ConfigStep("Actions for stops with errors", [&] {
    if (Unit.Restart != Wanted.Restart) {
      Unit.Restart = Wanted.Restart;
      Handle.Update();
    }
  });
}

void InstallService(TDDService& Service, TServiceManager& Manager) {
  // Runs before anything is created, so if it throws there is nothing to undo.
  if (Service.BeforeInstall())
    Service.BeforeInstall()(Service);
  // The unit is written first without its description and recovery options, which the
  // configuration steps add one by one, each failing with its own label.
  TUnitSettings Unit = ServiceUnitSettings(Service);
  Unit.Description = Service.DisplayName();
  Unit.Restart = "no";
  Unit.RestartDelayMs = 0;
  Unit.FailureAction.clear();
  std::unique_ptr<TServiceHandle> Handle = Manager.CreateService(Service.ServiceName(), Unit);
  try {
    ApplyServiceConfig(Service, *Handle);
    // FinishInstall is inside the try, so a failing event-log registration or AfterInstall also
    // removes the unit.
    Handle->Activate();
    Service.FinishInstall();
  } catch (...) {
    try {
      Handle->Delete();
    } catch (const std::exception&) {
      // The first failure is the one to report. Delete stops at a failing systemctl (which is
      // often what made the install fail): the unit file must not stay behind all the same.
      Handle->RemoveUnitFile();
    }
    throw;
  }
}

void UninstallService(TDDService& Service, TServiceManager& Manager) {
  std::unique_ptr<TServiceHandle> Handle = Manager.OpenService(Service.ServiceName());
  // A service that isn't installed is left alone, and neither hook runs.
  if (!Handle)
    return;
  if (Service.BeforeUninstall())
    Service.BeforeUninstall()(Service);
  // FinishUninstall, with its log message and source removal, runs only when Delete succeeds.
  Handle->Delete();
  Service.FinishUninstall();
}

std::string EventLogKey(const TDDService& Service) {
  // EventLogName is appended to the fixed event-log path, e.g. "App" gives "...\EventLog\App".
  return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + Service.LogOptions().EventLogName;
}

std::string MessagesPath(const TDDService& Service) {
  std::string Executable = GetModuleFileName();
  // With no '/' in the path, rfind returns npos and npos + 1 wraps to 0, so the result is the
  // library name alone.
  return Executable.substr(0, Executable.rfind('/') + 1) + Service.LogOptions().MessagesLibrary;
}

void CreateCustomEventLog(TDDService& Service) {
  const TServiceLogOptions& Options = Service.LogOptions();
  if (Options.EventLogName.empty())
    throw Exception("CreateCustomEventLog: Service EventLogName must be defined!");
  if (Options.MessagesLibrary.empty())
    throw Exception("CreateCustomEventLog: Service MessagesLibrary must be defined!");
  TRegistryEx Registry;
  std::string Key = EventLogKey(Service);
  // An existing log is left as it is, and none of its values are rewritten.
  if (Registry.KeyExists(Key))
    return;
  if (!Registry.OpenKey(Key, true))
    throw Exception("Failed to register event log. Error: " +
                    SysErrorMessage(Registry.LastError()));
  Registry.WriteExpandString("DisplayNameFile", MessagesPath(Service));
  Registry.WriteInteger("DisplayNameID", 4);
  // An EventLogName of "AppLog" gives "AppLog.evt".
  Registry.WriteExpandString("File", ChangeFileExt(Options.EventLogName, ".evt"));
  Registry.WriteInteger("MaxSize", 524288);
  Registry.WriteString("PrimaryModule", Options.EventLogName);
  Registry.WriteInteger("Retention", 0);
  Registry.CloseKey();
}

void RegisterEventLogSource(TDDService& Service) {
  const TServiceLogOptions& Options = Service.LogOptions();
  std::string Name = Service.ServiceName();
  if (Name.empty())
    throw Exception("RegisterEventLogSource: Service ServiceName must be defined!");
  if (Options.EventLogName.empty())
    throw Exception("RegisterEventLogSource: Service EventLogName must be defined!");
  if (Options.MessagesLibrary.empty())
    throw Exception("RegisterEventLogSource: Service MessagesLibrary must be defined!");
  if (Options.MessageCategoryCount <= 0)
    throw Exception("RegisterEventLogSource: Service MessageCategoryCount must be > 0!");
  TRegistryEx Registry;
  std::string Key = EventLogKey(Service);
  // The log must already exist; CreateCustomEventLog makes it.
  if (!Registry.KeyExists(Key) || !Registry.OpenKey(Key, false))
    throw Exception(
        "RegisterEventLogSource: Event log does not exist! Use CreateCustomEventLog first");
  std::vector<std::string> Sources;
  if (Registry.ValueExists("Sources"))
    Registry.ReadMultiSz("Sources", Sources);
  // Names compare without case, so "App" and "app" count as one source and the name is added only
  // once.
  if (std::none_of(Sources.begin(), Sources.end(),
                   [&](const std::string& S) { return SameText(S, Name); })) {
    Sources.push_back(Name);
    Registry.WriteMultiSz("Sources", Sources);
  }
  Registry.CloseKey();
  // Each source gets its own subkey holding its message files and category count.
  if (!Registry.OpenKey(Key + "\\" + Name, true))
    throw Exception("RegisterEventLogSource: failed to register! Error: " +
                    SysErrorMessage(Registry.LastError()));
  Registry.WriteString("EventMessageFile", MessagesPath(Service));
  Registry.WriteString("CategoryMessageFile", MessagesPath(Service));
  Registry.WriteInteger("CategoryCount", Options.MessageCategoryCount);
  Registry.WriteInteger("TypesSupported", 7);
  Registry.CloseKey();
}

void UnRegisterEventLogSource(TDDService& Service) {
  std::string Name = Service.ServiceName();
  if (Name.empty())
    throw Exception("UnRegisterEventLogSource: Service ServiceName must be defined!");
  if (Service.LogOptions().EventLogName.empty())
    throw Exception("UnRegisterEventLogSource: Service EventLogName must be defined!");
  TRegistryEx Registry;
  std::string Key = EventLogKey(Service);
  if (!Registry.KeyExists(Key))
    return;
  if (!Registry.OpenKey(Key, false))
    throw Exception("Failed to unregister from event log! Error: " +
                    SysErrorMessage(Registry.LastError()));
  std::vector<std::string> Sources;
  if (Registry.ValueExists("Sources"))
    Registry.ReadMultiSz("Sources", Sources);
  // Walks backwards so that erasing doesn't shift entries not yet checked, and every
  // case-insensitive match is removed. An empty list gives no iteration.
  for (std::size_t I = Sources.size(); I-- > 0;)
    if (SameText(Sources[I], Name))
      Sources.erase(Sources.begin() + static_cast<std::ptrdiff_t>(I));
  // Sources is rewritten only while entries remain.
  if (!Sources.empty())
    Registry.WriteMultiSz("Sources", Sources);
  Registry.CloseKey();
  // The last source takes the whole log with it; while others remain, this source's own key
  // stays.
  if (Sources.empty())
    Registry.DeleteKey(Key);
}

void TDDService::FinishInstall() {
  if (FLogOptions.UseCustomEventLog) {
    // The log is created before the source is registered, because RegisterEventLogSource throws
    // when the log key is missing.
    CreateCustomEventLog(*this);
    RegisterEventLogSource(*this);
  }
  if (FLogOptions.LogSCEvents)
    LogInfo(FDisplayName + " installed!");
  if (FAfterInstall)
    FAfterInstall(*this);
}

void TDDService::FinishUninstall() {
  // The uninstall message is logged while this source is still registered, before
  // UnRegisterEventLogSource removes it.
  if (FLogOptions.LogSCEvents)
    LogInfo(FDisplayName + " uninstalled!");
  if (FLogOptions.UseCustomEventLog)
    UnRegisterEventLogSource(*this);
  if (FAfterUninstall)
    FAfterUninstall(*this);
}

}  // namespace pelmar
