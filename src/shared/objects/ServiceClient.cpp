#include "ServiceClient.h"

#include <algorithm>

#include "DBUtils.h"
#include "Debug.h"
#include "EventQueue.h"
#include "Process.h"
#include "Utilities.h"
#include "UtilityStream.h"

namespace pelmar {

namespace {

const std::string LockConnectDB = "TServiceClient.ConnectDB";
const std::string LockDisconnectDB = "TServiceClient.DisconnectDB";
const std::string LockCloseDataSets = "TServiceClient.HandleCoreDisconnected";
const std::string LockUserContext = "TServiceClient.SetUserContext";
const std::string LockLogWrite = "TServiceClient.LogWrite";

const char* const CRLF = "\r\n";

// The Core connection is retried every 10 s, and from the fifth failed attempt on every 60 s;
// the warnings say so after the third and the sixth attempt.
constexpr std::uint32_t CoreRetryIntervalMs = 10000;
constexpr std::uint32_t CoreSlowRetryIntervalMs = 60000;
constexpr std::int32_t CoreSlowRetryFrom = 5;
constexpr std::int32_t CoreRetryWarnedAt = 2;

bool IsTCPClientError(const std::exception& E) {
  return dynamic_cast<const EPelMarTCPError*>(&E) != nullptr;
}

// Starts the command Name, lets Work write its parameters, send it and read its reply, and
// finishes it; a failure of the finish after a failed Work goes unreported behind the first.
void RunCommand(const std::string& Name, const std::function<void(TServiceCommand&)>& Work) {
  std::unique_ptr<TServiceCommand> Command = ServiceCommander().StartCommand(Name);
  try {
    Work(*Command);
  } catch (...) {
    try {
      Command->Finish();
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
  Command->Finish();
}

// The bytes of Buffer.
std::string Bytes(const TBufferProtocol& Buffer) {
  return std::string(reinterpret_cast<const char*>(Buffer.Data()),
                     static_cast<std::size_t>(Buffer.Size()));
}

}  // namespace

TServiceClient::TServiceClient()
    : FServiceClass([] { return TCustomSysObject::CreateOwn<TDefaultSysService>(); }),
      FLogBuffer(std::make_unique<TLogBuffer>()),
      FTCPClient(std::make_unique<TPelMarTCPClient>()) {
  FLogBuffer->OnStartWrite = [this](TLogBuffer&) { return HandleLogStartWrite(); };
  FLogBuffer->OnWrite = [this](const TLogBufferRecord& R) { HandleLogWrite(R); };
  FLogBuffer->OnFinishWrite = [this](TLogBuffer&) { HandleLogFinishWrite(); };
  FLogBuffer->OnWriteError = [this](const std::string& Text) { SvcLogError(Text); };
  FTCPClient->SetConnectTimeout(5000);
  FTCPClient->SetReadTimeout(0);
}

TServiceClient::~TServiceClient() {
  SetDBUpdateDate(nullptr);
}

void TServiceClient::SetDBUpdateDate(TDBUpdateDate* Value) {
  if (FDBUpdateDate)
    FDBUpdateDate->OnCheckVersion = nullptr;
  FDBUpdateDate = Value;
  if (FDBUpdateDate) {
    FDBUpdateDate->OnCheckVersion = [this](TDateTime& CurrentVersion) {
      CurrentVersion = RequireQueries().GetSettingDate(FServiceID, "Database version", 0);
    };
  }
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void TServiceClient::Run() {
  if (FServiceID == 0)
    throw EBugCheckError("Someone forgot to set service id ;)");
  if (!OnWork)
    throw EBugCheckError("TServiceClient.OnWork event must be assigned!");

  CreateObjectList();
  if (TDatabase* Connection = Database()) {
    Connection->OnLostConnect = [this](TDatabase&, const EDatabaseError& E,
                                       TLostConnectAction& Action) {
      HandleDBLostConnect(E, Action);
    };
  }
  FStopping.store(false);

  std::shared_ptr<TEventQueue> Queue = TEventQueue::Current();
  {
    std::lock_guard Guard(FRunLock);
    FRunQueue = Queue;
  }
  std::exception_ptr Ending;
  try {
    do
      RunCycle(*Queue);
    while (!FStopping.load());
  } catch (...) {
    Ending = std::current_exception();
  }
  StopSequence();
  {
    std::lock_guard Guard(FRunLock);
    FRunQueue.reset();
  }
  if (Ending)
    std::rethrow_exception(Ending);
}

void TServiceClient::CreateObjectList() {
  FObjects = std::make_unique<TSysObjectList>(FObjectLinks ? FObjectLinks() : nullptr);
  FObjects->OnBeforeChange = [this](TCustomSysObject& O, TObjectAction A) {
    HandleObjectBeforeChange(O, A);
  };
  FObjects->OnChange = [this](TCustomSysObject& O, TObjectAction A) { HandleObjectUpdated(O, A); };
  FObjects->OnStatusChange = [this](TCustomSysObject& O) { HandleObjectStatus(O); };
  FObjects->OnBeforeStatusChange = [this](TCustomSysObject& O) {
    if (OnObjectBeforeStatus)
      OnObjectBeforeStatus(O);
  };
  FObjects->OnCreateObject = [this](TBufferProtocol& B) { return HandleCreateObject(B); };
}

void TServiceClient::RunCycle(TEventQueue& Queue) {
  WaitCycle(Queue);
  if (OnProcessMessages)
    OnProcessMessages(*this);
  else
    Queue.ProcessMessages();
  // Recording needs the database and an object list; the Core service may be away once a list
  // was loaded, and hears what it missed when it is back.
  if (!ConnectDB(true)) {
    FAcceptingCommands.store(false);
    return;
  }
  const bool CoreReady = ConnectCore(true) && ServiceOnline();
  if (CoreReady) {
    // From the first cycle with the Core service ready on, the service works with its list
    // whether the Core service is there or not. What it kept for the Core service goes out after
    // the log-in has registered the service for events.
    FListLoaded.store(true);
    if (FLoggedIn.exchange(false))
      SendKeptAnnouncements();
  } else {
    FAcceptingCommands.store(false);
    if (!FListLoaded.load())
      return;
  }
  try {
    OnWork(*this);
    FLastWorkError.clear();
  } catch (...) {
    HandleWorkException(std::current_exception());
  }
  // Also after a failed work cycle: a cycle that fails every time must not leave the Core
  // service's commands unanswered, the more so as one of them may correct the cause.
  if (CoreReady) {
    try {
      FCoreConnection->ProcessMessages();
    } catch (...) {
      HandleWorkException(std::current_exception());
    }
  }
}

void TServiceClient::Stop() {
  FStopping.store(true);
  // The cycle's pause ends at once, so that the stop does not wait for it.
  std::lock_guard Guard(FRunLock);
  if (FRunQueue)
    FRunQueue->Wake();
}

void TServiceClient::WaitCycle(TEventQueue& Queue) {
  // A posted message ends the pause, so that the log buffer's batches go out when due; input
  // on a handle ends it so that a receiver's next frame is served at once.
  constexpr std::uint32_t MuteTime = 1000;
  FWaitHandles.clear();
  if (OnWaitHandles)
    OnWaitHandles(FWaitHandles);
  const std::uint32_t Now = GetTickCount();
  std::erase_if(FMutedHandles, [&](const auto& M) {
    return Now - M.second >= MuteTime ||
           std::find(FWaitHandles.begin(), FWaitHandles.end(), M.first) == FWaitHandles.end();
  });
  FWaitSet.clear();
  for (int Handle : FWaitHandles)
    if (Handle >= 0 && !FMutedHandles.contains(Handle))
      FWaitSet.push_back(pollfd{Handle, POLLIN, 0});
  Queue.WaitMessage(FCyclePause, FWaitSet);
  FReadyHandles.clear();
  for (const pollfd& P : FWaitSet)
    if (P.revents != 0)
      FReadyHandles.push_back(P.fd);
  std::sort(FReadyHandles.begin(), FReadyHandles.end());
  for (const pollfd& P : FWaitSet)
    if ((P.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (P.revents & POLLIN) == 0)
      FMutedHandles[P.fd] = Now;
}

bool TServiceClient::InputSeen(int Handle) const {
  return std::binary_search(FReadyHandles.begin(), FReadyHandles.end(), Handle);
}

void TServiceClient::HandleWorkException(std::exception_ptr Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const EFatalError& E) {
    DebugLog(std::string("Fatal exception in TServiceClient OnWork handler: \r\n") + E.ClassName() +
             CRLF + E.Message());
    throw;
  } catch (const EDatabaseError& E) {
    DebugLogFmt("Db error in TServiceClient OnWork handler; Class: \"%s\"; Error: %s\r\n",
                E.ClassName(), E.Message());
  } catch (const std::exception& E) {
    const std::string ClassName = ExceptionClassName(E);
    const std::string Message = E.what();
    DebugLog("Non-Fatal exception in TServiceClient OnWork handler: \r\n" + ClassName + CRLF +
             Message);
    if (Message == FLastWorkError)
      ++FWorkErrorRepeats;
    else
      FWorkErrorRepeats = 0;
    if (FWorkErrorRepeats < 10) {
      std::string Text = "Exception from work handler:\r\n" + ClassName + ": " + CRLF + Message;
      if (FWorkErrorRepeats == 9)
        Text += "\r\n(Further repeating messages suppressed)";
      SvcLogError(Text);
      FLastWorkError = Message;
    }
    SetServiceStatus("ошибка", scError, Message);
    if (dynamic_cast<const EListError*>(&E) || dynamic_cast<const EBugCheckError*>(&E))
      ReportCrash(E);
  }
}

void TServiceClient::ReportCrash(const std::exception& E) {
  if (OnCrashReport)
    OnCrashReport(E);
  else
    DebugLog("Crash report: " + ExceptionClassName(E) + ": " + E.what());
}

void TServiceClient::StopSequence() {
  DebugLog("ServiceClient>OnBeforeStop");
  if (OnBeforeStop)
    OnBeforeStop(*this);
  DebugLog("ServiceClient>DisconnectCore");
  DisconnectCore();
  DebugLog("ServiceClient>Free SysObjectlist");
  FObjects.reset();
  DebugLog("ServiceClient>DisconnectDB");
  if (ConnectDB(false)) {
    // Records queued up to here (the report of a fatal failure among them) would be lost with
    // the connection: write them first.
    try {
      FLogBuffer->DoWrite();
    } catch (const std::exception& E) {
      DebugLogFmt("Event log not written at stop: %s", E.what());
    }
    DisconnectDB();
  }
  DebugLog("ServiceClient>Done");
}

// ---------------------------------------------------------------------------------------------
// Database

TQueryCache& TServiceClient::RequireQueries() const {
  if (!FQueries)
    throw EBugCheckError("NewTransaction: DefaultDatabase not assigned!");
  return *FQueries;
}

bool TServiceClient::ConnectDB(bool Retry) {
  if (!FQueries)
    return false;
  TCriticalSectionGuard Guard(FQueries->Lock(), LockConnectDB);
  TDatabase& Connection = FQueries->Database();
  // The first attempt is made at once, whatever ConnectRetry was set to.
  if (Connection.Connected() || !Retry || FStopping.load() ||
      (FDBAttempted && !TimeElapsed(FLastDBAttemptTick, FConnectRetry)))
    return Connection.Connected();
  try {
    DisconnectDB();
    FLastDBAttemptTick = GetTickCount();
    FDBAttempted = true;
    Connection.Open();
    PrepareDBSession(Connection);
    if (OnDBConnected)
      OnDBConnected(*this);
    FLogBuffer->SetOnline(true);
    if (FDBErrorShown) {
      SvcLogInfo("Database connection restored!");
      FDBErrorShown = false;
    }
    return true;
  } catch (const std::exception& E) {
    ReportDBConnectFailure(E);
    try {
      Connection.Close();
    } catch (const std::exception&) {
      // The attempt has failed already; a failing close adds nothing.
    }
    return false;
  }
}

void TServiceClient::PrepareDBSession(TDatabase& Connection) {
  if (FCheckDBVersion && FDBUpdateDate && FDBUpdateDate->CompareWithDatabase() != 0)
    throw EFatalError("Database version is not compatible with this service!");
  if (!FLoadDBLanguage)
    return;
  std::unique_ptr<TQuery> Query = NewQuerySQL(LoadLanguageSQL, nullptr, &Connection);
  try {
    Query->ParamByName("IP_LANGUAGE").SetValue(TVariant(FServiceLanguage));
    Query->ExecQuery();
    CommitTransaction(Query->Transaction());
  } catch (...) {
    FreeQuery(Query, true);
    throw;
  }
  FreeQuery(Query, true);
}

void TServiceClient::ReportDBConnectFailure(const std::exception& E) {
  const std::string ClassName = ExceptionClassName(E);
  const std::string Message = E.what();
  FLogBuffer->SetOnline(false);
  FDBErrorShown = true;
  DebugLogFmt("Error connecting database: %s", Message);
  if (OnDBConnectFailed)
    OnDBConnectFailed(E);
  if (dynamic_cast<const EFatalError*>(&E)) {
    FLastDBError = Message;
    SvcLogWarning("Fatal error connecting to database\r\n" + ClassName + CRLF + Message + CRLF +
                  "The service will now shutdown!");
    FStopping.store(true);
  } else if (Message != FLastDBError) {
    FLastDBError = Message;
    SvcLogWarning("Error connecting to database\r\n" + ClassName + CRLF + Message + CRLF +
                  Format("Retrying every %u seconds..", FConnectRetry / 1000));
  }
  SetServiceStatus("ошибка базы данных", scError, Message);
}

void TServiceClient::DisconnectDB() {
  FLogBuffer->SetOnline(false);
  if (!FQueries)
    return;
  TCriticalSectionGuard Guard(FQueries->Lock(), LockDisconnectDB);
  if (FQueries->Database().Connected())
    FQueries->Database().Close();
}

void TServiceClient::HandleDBLostConnect(const EDatabaseError& E, TLostConnectAction& Action) {
  try {
    Action = TLostConnectAction::lcaCloseConnect;
    FLogBuffer->SetOnline(false);
    FLastDBError = "Соединение с базой данных потеряно!";
    SvcLogError("Database connection lost!\r\n" + E.Message());
    if (OnDBLostConnect)
      OnDBLostConnect();
  } catch (...) {
    // The loss is reported by the failing call itself; this report must not replace it.
  }
}

// ---------------------------------------------------------------------------------------------
// Core connection

bool TServiceClient::ConnectCore(bool CreateThread) {
  bool Result = FCoreConnection && FCoreConnection->IsConnected();
  if (CreateThread && !FCoreConnection) {
    FCoreConnection = std::make_unique<TCoreConnection>(*FTCPClient);
    TCoreConnection& C = *FCoreConnection;
    C.SetPollInterval(300);
    C.SetRetryInterval(FConnectRetry);
    C.SetHost(FCoreAddress);
    C.SetPort(FCorePort);
    C.SetRegisterEvents(true);
    C.OnConnected = [this] { return HandleCoreConnected(); };
    C.OnLogin = [this] { return HandleCoreLogin(); };
    C.OnDisconnected = [this](const std::exception* E) { HandleCoreDisconnected(E); };
    C.OnBeforeConnect = [this] { return HandleBeforeConnect(); };
    C.OnCommandBefore = [this](pPelCommand Command) { HandleCommandBefore(Command); };
    C.OnCommandAfter = [this](pPelCommand Command) { HandleCommandAfter(Command); };
    C.OnReportException = [this](const std::exception& E) { ReportCrash(E); };
    // What the Core service pushed is handled at once, not after the pause.
    C.OnIncoming = [this] {
      std::lock_guard Guard(FRunLock);
      if (FRunQueue)
        FRunQueue->Wake();
    };
    // The owner's registrations come first: they fix the order of "RegisterForEvents".
    if (OnRegisterCommands)
      OnRegisterCommands(*this);
    RegisterEvent("CoreQuit", 0, [this](pPelEvent Event) { HandleCoreQuit(Event); });
    RegisterCommand("SetSysObject", [this](pPelCommand Command) { HandleSetSysObject(Command); });
    C.Start();
  }
  return Result;
}

void TServiceClient::DisconnectCore() {
  if (!FCoreConnection)
    return;
  FDisconnectingCore.store(true);
  FCoreConnection->Stop();
  FCoreConnection.reset();
  FDisconnectingCore.store(false);
}

bool TServiceClient::HandleBeforeConnect() {
  return ConnectDB(false);
}

bool TServiceClient::HandleCoreLogin() {
  TConnectionProtocol P(*FTCPClient);
  P.WriteByte(FServiceID);
  P.WriteString("1.9");
  P.WriteString(FCorePassword);
  if (!P.ReadBoolean()) {
    const std::string Reason = P.ReadString();
    if (Reason.find("NonFatal:") != std::string::npos)
      throw ENonFatalError(Reason);
    throw Exception(Reason);
  }
  // The configuration block the Core service keeps for the service; not used here.
  TPelmarMemoryStream Config;
  P.ReadStream(Config, true);
  return true;
}

bool TServiceClient::HandleCoreConnected() {
  if (OnConnected)
    OnConnected(*this);
  try {
    try {
      {
        // The Core service is asked and its objects are made outside the list's lock, so that
        // the work cycle, which goes on once a list was loaded, waits only while they are
        // merged.
        TBufferProtocol Reply(64);
        RunCommand("GetSysObjects",
                   [&Reply](TServiceCommand& Command) { Command.Execute(&Reply); });
        Reply.SetPosition(0);
        LoadList(Reply);
      }
      // The service's own objects go back as part of the load: a Core service that refuses
      // them or answers amiss fails this attempt only.
      ReportOwnObjects();
      // The list's records both ways and the objects made for the comparison are gone: their
      // memory goes back to the system instead of staying with the process.
      ReleaseFreeMemory();
    } catch (const std::exception& E) {
      // A failed load is retried like a network failure. The objects of a half-applied first
      // load are dropped so that nothing works on them; a later one leaves the list the service
      // records with, each object as it was or as the new list has it.
      if (!FListLoaded.load())
        FObjects->Clear();
      if (IsTCPClientError(E))
        throw;
      throw ENonFatalError(E.what());
    }
    TDefaultSysService* Service = FServiceObject.load();
    if (Service == nullptr)
      throw EFatalError("Service object not found!");
    FLoggedIn.store(true);
    SvcLogInfo(Format("%s is now online!", Service->Name()));
    if (OnOnline)
      OnOnline(*this);
  } catch (...) {
    SetServiceOnline(false);
    throw;
  }
  return true;
}

void TServiceClient::HandleCoreDisconnected(const std::exception* E) {
  DebugLog("ServiceClient.HandleCoreDisconnected");
  {
    // From here on what the Core service must hear waits for the next log-in.
    auto ListGuard = LockList();
    std::lock_guard Guard(FAnnounceLock);
    FAnnounceDirect = false;
  }
  if (ServiceOnline()) {
    DebugLog("Setting ServiceOnline = false");
    SetServiceOnline(false);
    DebugLog("Closing datasets");
    if (FQueries) {
      TCriticalSectionGuard Guard(FQueries->Lock(), LockCloseDataSets);
      if (FQueries->Database().Connected())
        FQueries->Database().CloseDataSets();
    }
    if (OnDisconnected) {
      DebugLog("Calling OnDisconnected");
      OnDisconnected(E);
    }
    if (TDefaultSysService* Service = FServiceObject.load()) {
      DebugLog("Logging offline state");
      if (E == nullptr || dynamic_cast<const ECoreDisconnectError*>(E))
        SvcLogWarning(Format("%s is now offline!", Service->Name()));
      else
        SvcLogError(Format("%s is now offline!%s%s%s%s", Service->Name(), CRLF,
                           ExceptionClassName(*E), CRLF, E->what()));
    }
  }
  if (E != nullptr && FCoreConnection) {
    if (FCoreConnection->Terminated())
      StopForCoreFailure(*E);
    else
      ScheduleCoreRetry(*E);
  }
  DebugLog("ServiceClient.HandleCoreDisconnected done");
}

void TServiceClient::StopForCoreFailure(const std::exception& E) {
  // A disconnect the service asked for is no failure.
  if (FDisconnectingCore.load())
    return;
  DebugLog("CoreConnection.Terminated, setting Stopping = true");
  FStopping.store(true);
  try {
    SvcLogError("Fatal error connecting to core service\r\n" + ExceptionClassName(E) + ": " +
                E.what() + "\r\n\r\nThe service will now shutdown!");
    LogServiceEvent(3, "Фатальная ошибка при подключении к Core service", -1, ExceptionClassName(E),
                    E.what());
  } catch (...) {
    // The service stops either way; a failing report must not hide that.
  }
}

void TServiceClient::ScheduleCoreRetry(const std::exception& E) {
  TCoreConnection& C = *FCoreConnection;
  const std::int32_t Attempts = C.Attempts();
  const std::uint32_t Interval =
      Attempts >= CoreSlowRetryFrom ? CoreSlowRetryIntervalMs : CoreRetryIntervalMs;
  C.SetRetryInterval(Interval);
  DebugLogFmt("Connect retry count = %d", Attempts);
  DebugLogFmt("Connect retry interval = %d", Interval);
  if (Attempts == CoreRetryWarnedAt || Attempts == CoreSlowRetryFrom)
    SvcLogWarning(
        Format("Connection attempt #%d to core service failed (%s).", Attempts + 1, E.what()) +
        Format("\r\nContinuing to retry every %d seconds..", Interval / 1000));
}

// ---------------------------------------------------------------------------------------------
// Service object and reports

std::unique_lock<TDebugCriticalSection> TServiceClient::LockList() const {
  if (!FObjects)
    return {};
  return std::unique_lock<TDebugCriticalSection>(FObjects->CriticalSection());
}

bool TServiceClient::ServiceOnline() const {
  // The service object is one of the list's objects: it is read and changed under its lock.
  auto Guard = LockList();
  TDefaultSysService* Service = FServiceObject.load();
  return Service != nullptr && Service->Online();
}

void TServiceClient::SetServiceOnline(bool Value) {
  auto Guard = LockList();
  if (TDefaultSysService* Service = FServiceObject.load())
    Service->SetOnline(Value);
}

void TServiceClient::SetServiceStatus(const std::string& Text, std::uint8_t Code,
                                      const std::string& Detail) {
  auto Guard = LockList();
  if (TDefaultSysService* Service = FServiceObject.load())
    Service->SetStatus(Text, Code, Detail);
}

void TServiceClient::SvcLogInfo(const std::string& Text) {
  if (OnSvcLogInfo)
    OnSvcLogInfo(Text);
}

void TServiceClient::SvcLogWarning(const std::string& Text) {
  if (OnSvcLogWarning)
    OnSvcLogWarning(Text);
}

void TServiceClient::SvcLogError(const std::string& Text) {
  if (OnSvcLogError)
    OnSvcLogError(Text);
}

// ---------------------------------------------------------------------------------------------
// Registrations and commands

void TServiceClient::RegisterCommand(const std::string& Name, TPelCommandEvent Handler) {
  if (!FCoreConnection)
    throw EBugCheckError("TServiceClient.RegisterCommand: core polling thread not assigned!");
  FCoreConnection->RegisterCommand(Name, std::move(Handler));
}

void TServiceClient::RegisterEvent(const std::string& Name, std::uint8_t SourceService,
                                   TPelEventEvent Handler) {
  if (!FCoreConnection)
    throw EBugCheckError("TServiceClient.RegisterEvent: core polling thread not assigned!");
  FCoreConnection->RegisterEvent(Name, SourceService, std::move(Handler));
}

pPelCommand TServiceClient::CurrentCommand() const {
  return FCoreConnection ? FCoreConnection->CurrentCommand() : nullptr;
}

bool TServiceClient::IsOwnObject(const TCustomSysObject& Obj) const {
  return Obj.ServiceID() == FServiceID || Obj.ID() == FServiceID;
}

void TServiceClient::CheckAccepting() {
  if (!FAcceptingCommands.load()) {
    TDefaultSysService* Service = FServiceObject.load();
    throw Exception(Format("%s не готов! Попробуйте позже.", Service ? Service->Name() : ""));
  }
}

void TServiceClient::HandleSetSysObject(pPelCommand Command) {
  CheckAccepting();
  FObjects->ObjectLoad(Command->Params);
}

void TServiceClient::HandleCoreQuit(pPelEvent Event) {
  const std::string Reason = Event->Params.ReadString();
  SvcLogWarning("Disconnected by core service\r\nReason: " + Reason);
  if (OnCoreQuit)
    OnCoreQuit(*this);
}

void TServiceClient::HandleCommandBefore(pPelCommand Command) {
  if (OnCommandBefore)
    OnCommandBefore(Command);
  if (OnGetCommandInfo) {
    FCommandHasUser = false;
    OnGetCommandInfo(Command, FCommandHasUser);
    if (FCommandHasUser)
      SetUserContext(TVariant(Command->UserID));
  }
}

void TServiceClient::HandleCommandAfter(pPelCommand Command) {
  if (OnGetCommandInfo && FCommandHasUser) {
    FCommandHasUser = false;
    SetUserContext(TVariant::Null());
  }
  if (OnCommandAfter)
    OnCommandAfter(Command);
}

void TServiceClient::SetUserContext(const TVariant& Value) {
  TQueryCache& Queries = RequireQueries();
  TCriticalSectionGuard Guard(Queries.Lock(), LockUserContext);
  TQuery* Query = Queries.CachedQuery(FContextQueryHandle, UserContextSQL, QueryGroup);
  Query->ParamByName("VAR").SetValue(TVariant(std::string("USER_ID")));
  Query->ParamByName("USER_ID").SetValue(Value);
  Query->ExecQuery();
  CommitTransaction(Query->Transaction());
}

// ---------------------------------------------------------------------------------------------
// Object list

void TServiceClient::LoadList(TBufferProtocol& Reply) {
  const bool First = !FListLoaded.load();
  std::vector<std::unique_ptr<TCustomSysObject>> Made;
  FMakingList.store(true);
  try {
    Made = MakeListObjects(Reply, First);
    if (OnListMade)
      OnListMade(Made);
  } catch (...) {
    FMakingList.store(false);
    throw;
  }
  FMakingList.store(false);
  // A later log-in brings the list the service records with up to the Core service's, keeping
  // every object that did not change (a channel keeps its link, every object its status). The
  // own service object stays the same object.
  FObjects->MergeObjects(std::move(Made), [this](TCustomSysObject& Obj, const std::exception& E) {
    if (OnObjectRefused)
      OnObjectRefused(Obj, ExceptionMessage(E));
  });
  // The service object the list kept is configured and online again, as a new one is made;
  // its record in "SetSysObjects" tells the Core service.
  if (!First) {
    FObjects->ChangeQuietly([this] {
      if (TDefaultSysService* Service = FServiceObject.load()) {
        if (OnGetServiceConfig)
          OnGetServiceConfig(*Service);
        Service->SetOnline(true);
      }
    });
  }
  HandleListLoaded();
}

std::vector<std::unique_ptr<TCustomSysObject>> TServiceClient::MakeListObjects(
    TBufferProtocol& Reply, bool First) {
  std::vector<std::unique_ptr<TCustomSysObject>> Made;
  const std::int32_t N = Reply.ReadInteger();
  for (std::int32_t I = 0; I < N; ++I) {
    const std::uint8_t Action = Reply.ReadByte();
    if (Action == olaDeleted) {
      Reply.ReadInteger();
      continue;
    }
    if (Action != oaChanged && Action != olaAdded)
      throw EAssertionFailed(
          Format("Invalid list action (%s, line %d)", "ServiceClient.cpp", __LINE__));
    // A change of an object the list does not hold names nothing; into an empty list that is
    // every change.
    const std::int32_t RecordAt = Reply.Position();
    std::unique_ptr<TCustomSysObject> Obj;
    if (Action == olaAdded || !First)
      Obj = HandleCreateObject(Reply);
    if (Obj)
      Made.push_back(std::move(Obj));
    else {
      Reply.SetPosition(RecordAt);
      TSysObjectList::SkipObject(Reply);
    }
  }
  return Made;
}

std::unique_ptr<TCustomSysObject> TServiceClient::HandleCreateObject(TBufferProtocol& Buffer) {
  std::unique_ptr<TGeneralSysObject> Probe = TCustomSysObject::Create<TGeneralSysObject>();
  const std::int32_t Start = Buffer.Position();
  Probe->LoadFromBuffer(Buffer);
  Buffer.SetPosition(Start);
  if (OnObjectCreate) {
    if (std::unique_ptr<TCustomSysObject> Obj = OnObjectCreate(Buffer, *Probe))
      return Obj;
  }
  if (Probe->TypeName() != TSysService::ClassTypeName() || Probe->ServiceID() != FServiceID ||
      Probe->ID() != FServiceID)
    return nullptr;
  std::unique_ptr<TDefaultSysService> Service = FServiceClass();
  Service->LoadFromBuffer(Buffer);
  // While a later list is made, this object is only compared with the one the list holds; so
  // is a second record of it in the first.
  if (FMakingList.load() && (FListLoaded.load() || FServiceObject.load() != nullptr))
    return Service;
  FServiceObject.store(Service.get());
  Service->AddChangeHandler([this](TCustomSysObject& Obj, TObjectAction Action) {
    HandleServiceObjectChange(Obj, Action);
  });
  if (OnGetServiceConfig)
    OnGetServiceConfig(*Service);
  Service->SetOnline(true);
  return Service;
}

void TServiceClient::HandleServiceObjectChange(TCustomSysObject& Obj, TObjectAction Action) {
  if ((Action == olaDeleted || Action == oaDestroy) && &Obj == FServiceObject.load())
    FServiceObject.store(nullptr);
}

void TServiceClient::HandleListLoaded() {
  if (OnListLoaded)
    OnListLoaded();
}

void TServiceClient::ReportOwnObjects() {
  if (!ServiceOnline())
    return;
  // The records are written under the list's lock, sent outside it.
  RunCommand("SetSysObjects", [this](TServiceCommand& Command) {
    FObjects->ObjectsSaveToBufferFilter(Command,
                                        [this](TCustomSysObject& Obj) { return IsOwnObject(Obj); });
    Command.Execute();
  });
}

void TServiceClient::HandleObjectBeforeChange(TCustomSysObject& Obj, TObjectAction Action) {
  if (OnObjectBeforeChange)
    OnObjectBeforeChange(Obj, Action);
}

void TServiceClient::HandleObjectUpdated(TCustomSysObject& Obj, TObjectAction Action) {
  if (Obj.RemoteChange() && OnObjectSave)
    OnObjectSave(Obj, Action);
  bool Send = IsOwnObject(Obj);
  if (OnObjectUpdated)
    OnObjectUpdated(Obj, Action, Send);
  if (!Send)
    return;
  TBufferProtocol Buffer(32);
  FObjects->WriteListAction(Obj, Action, Buffer);
  Announce(Obj.ID(), false, Buffer);
}

void TServiceClient::HandleObjectStatus(TCustomSysObject& Obj) {
  bool Send = false;
  if (OnObjectStatus)
    OnObjectStatus(Obj, Send);
  TBufferProtocol Buffer(32);
  if (&Obj == FServiceObject.load()) {
    // The service's own status is current in its record at every log-in: nothing to keep.
    if (ServiceOnline()) {
      Obj.WriteStatus(Buffer);
      BroadcastEvent(Obj.ID(), Buffer);
    }
    return;
  }
  if (!Send)
    return;
  Obj.WriteStatus(Buffer);
  Announce(Obj.ID(), true, Buffer);
}

void TServiceClient::Announce(std::int32_t ID, bool Status, const TBufferProtocol& Buffer) {
  // Under the lock the order of what is sent and what is kept stays the order of the changes.
  // The list's lock comes first, as everywhere (objects change under it).
  auto ListGuard = LockList();
  std::lock_guard Guard(FAnnounceLock);
  if (FAnnounceDirect && (Status ? TryBroadcastEvent(ID, Buffer) : TryBroadcastEvent(Buffer)))
    return;
  Keep(TAnnouncement{ID, Status, Bytes(Buffer)});
}

void TServiceClient::Keep(TAnnouncement Item) {
  if (Item.Status) {
    // Only the newest status of an object is worth sending.
    if (auto It = FKeptStatusOf.find(Item.ID); It != FKeptStatusOf.end()) {
      FKept.erase(It->second);
      FKeptStatusOf.erase(It);
    }
  } else if (FKeptChanges >= MaxKeptChanges) {
    // The oldest change goes; the list sent at the next log-in carries every object anyway.
    for (auto It = FKept.begin(); It != FKept.end(); ++It)
      if (!It->second.Status) {
        FKept.erase(It);
        --FKeptChanges;
        break;
      }
    if (!FKeptChangesDropped)
      SvcLogWarning(
          Format("More than %d object changes kept for the Core service while it is "
                 "away: the oldest are dropped",
                 static_cast<std::int64_t>(MaxKeptChanges)));
    FKeptChangesDropped = true;
  }
  const std::uint64_t Order = FNextAnnouncement++;
  if (Item.Status)
    FKeptStatusOf[Item.ID] = Order;
  else
    ++FKeptChanges;
  FKept.emplace(Order, std::move(Item));
}

void TServiceClient::SendKeptAnnouncements() {
  auto ListGuard = LockList();
  std::lock_guard Guard(FAnnounceLock);
  while (!FKept.empty()) {
    const TAnnouncement& Item = FKept.begin()->second;
    // The status of an object the new list no longer holds goes unsent.
    TCustomSysObject* Listed = nullptr;
    if (Item.Status && !FObjects->FindById(Item.ID, Listed)) {
      FKeptStatusOf.erase(Item.ID);
      FKept.erase(FKept.begin());
      continue;
    }
    TBufferProtocol Buffer(32);
    Buffer.WriteData(static_cast<std::int32_t>(Item.Bytes.size()), Item.Bytes.data());
    if (!(Item.Status ? TryBroadcastEvent(Item.ID, Buffer) : TryBroadcastEvent(Buffer)))
      return;  // the connection went again: the rest waits for the next log-in
    if (Item.Status)
      FKeptStatusOf.erase(Item.ID);
    else
      --FKeptChanges;
    FKept.erase(FKept.begin());
  }
  FKeptChangesDropped = false;
  FAnnounceDirect = true;
}

std::size_t TServiceClient::KeptAnnouncements() const {
  auto ListGuard = LockList();
  std::lock_guard Guard(FAnnounceLock);
  return FKept.size();
}

bool TServiceClient::SendEvent(const std::string& Name,
                               const std::function<void(TServiceEvent&)>& Write) {
  if (!ServiceOnline())
    return false;
  try {
    if (CoreDispatcher() == nullptr)
      throw EAssertionFailed(Format("TServiceClient.BroadcastEvent: CoreClient = nil (%s, line %d)",
                                    __FILE__, __LINE__));
    std::unique_ptr<TServiceEvent> Event = ServiceCommander().StartEvent(Name);
    Write(*Event);
    TServiceEvent::SendEvent(std::move(Event));
  } catch (const std::exception& E) {
    SvcLogError("Failed to broadcast: \r\nCmd: " + Name +
                "\r\nException class: " + ExceptionClassName(E) + "\r\nMessage: \r\n" + E.what());
    return false;
  }
  return true;
}

void TServiceClient::BroadcastEvent(std::int32_t ID, const TBufferProtocol& StatusBuffer) {
  TryBroadcastEvent(ID, StatusBuffer);
}

void TServiceClient::BroadcastEvent(const TBufferProtocol& ActionBuffer) {
  TryBroadcastEvent(ActionBuffer);
}

bool TServiceClient::TryBroadcastEvent(std::int32_t ID, const TBufferProtocol& StatusBuffer) {
  return SendEvent("SysObjectStatus", [&](TServiceEvent& Event) {
    Event.WriteInteger(ID);
    Event.WriteBlock(StatusBuffer, true);
  });
}

bool TServiceClient::TryBroadcastEvent(const TBufferProtocol& ActionBuffer) {
  return SendEvent("SysObjectConfig",
                   [&](TServiceEvent& Event) { Event.WriteBlock(ActionBuffer, false); });
}

// ---------------------------------------------------------------------------------------------
// Event log

void TServiceClient::LogEvent(const TVariant& LogTime, const TVariant& TargetUserID,
                              std::int64_t UserID, std::uint8_t Priority, std::uint16_t EventCode,
                              const TVariant& ObjectID, const TVariant& ParentObjectID,
                              const std::string& Param1, const std::string& Param2,
                              const std::string& Param3, const std::string& Param4,
                              const std::string& Param5) {
  FLogBuffer->AddRecord(
      0, {TVariant(FServiceID), TVariant(UserID), TargetUserID, LogTime,
          Priority == 0 ? TVariant::Null() : TVariant(Priority), TVariant(EventCode), ObjectID,
          ParentObjectID, StrToVarLimited(Param1, 200), StrToVarLimited(Param2, 200),
          StrToVarLimited(Param3, 200), StrToVarLimited(Param4, 200), StrToVarLimited(Param5, 200),
          TVariant(true)});
}

void TServiceClient::LogServiceEvent(std::uint8_t Priority, const std::string& Param1,
                                     std::int64_t UserID, const std::string& Param2,
                                     const std::string& Param3, const std::string& Param4,
                                     const std::string& Param5) {
  LogEvent(TVariant::Null(), TVariant::Null(), UserID, Priority, 11, TVariant::Null(),
           TVariant::Null(), Param1, Param2, Param3, Param4, Param5);
}

void TServiceClient::LogObjectEvent(std::uint16_t EventCode, const TVariant& ObjectID,
                                    const std::string& Param1, const std::string& Param2,
                                    const std::string& Param3, const std::string& Param4,
                                    const std::string& Param5) {
  LogEvent(TVariant::Null(), TVariant::Null(), -1, 0, EventCode, ObjectID, TVariant::Null(), Param1,
           Param2, Param3, Param4, Param5);
}

void TServiceClient::LogUserObjectEvent(std::uint16_t EventCode, const TVariant& ObjectID,
                                        std::int64_t UserID, const std::string& Param1,
                                        const std::string& Param2, const std::string& Param3,
                                        const std::string& Param4, const std::string& Param5) {
  LogEvent(TVariant::Null(), TVariant::Null(), UserID, 0, EventCode, ObjectID, TVariant::Null(),
           Param1, Param2, Param3, Param4, Param5);
}

// One batch of event-log records: the DatabaseLock is held for its whole length, so that no
// other database work interleaves, and FLogQuery is the batch's statement until it ends.
class TServiceClient::TLogBatch : public TLogBatchHold {
 public:
  explicit TLogBatch(TServiceClient& Client)
      : FClient(Client), FGuard(Client.FQueries->Lock(), LockLogWrite) {}
  ~TLogBatch() noexcept override {
    FClient.FLogQuery = nullptr;
    try {
      FGuard.Release(LockLogWrite);
    } catch (const std::exception& E) {
      // A destructor cannot pass it on; the lock's own checks have traced it.
      DebugLog(std::string("TServiceClient: releasing the log batch's lock failed: ") + E.what());
    }
  }

 private:
  TServiceClient& FClient;
  TCriticalSectionGuard FGuard;
};

std::unique_ptr<TLogBatchHold> TServiceClient::HandleLogStartWrite() {
  if (!FQueries)
    throw Exception("Нет соединения с базой данных");
  auto Batch = std::make_unique<TLogBatch>(*this);
  if (!ConnectDB(false))
    throw Exception("Нет соединения с базой данных");
  FLogQuery = FQueries->GetQuery(FLogQueryHandle, LogEventSQL, QueryGroup);
  if (OnLogBufferWriteStart)
    OnLogBufferWriteStart(*this);
  return Batch;
}

void TServiceClient::HandleLogWrite(const TLogBufferRecord& Record) {
  if (Record.Kind != 0) {
    if (OnLogBufferWriteRecord)
      OnLogBufferWriteRecord(Record);
    return;
  }
  if (FLogQuery == nullptr)
    throw EBugCheckError("TServiceClient.HandleLogWrite: no batch started");
  const int Count = std::min<int>(FLogQuery->ParamCount(), static_cast<int>(Record.Values.size()));
  for (int I = 0; I < Count; ++I)
    FLogQuery->Params(I).SetValue(Record.Values[I]);
  try {
    FLogQuery->ExecQuery();
  } catch (const EDatabaseError& E) {
    // The batch's transaction went with the connection: its records are written again later.
    if (E.ConnectionLost())
      throw ELogBatchLost(E.Message());
    throw;
  }
}

void TServiceClient::HandleLogFinishWrite() {
  if (FLogQuery && FLogQuery->Transaction() && FLogQuery->Transaction()->Active()) {
    try {
      FLogQuery->Transaction()->Commit();
    } catch (const EDatabaseError& E) {
      // Nothing of the batch was stored: its records stay queued.
      throw ELogBatchLost(E.Message());
    }
  }
  if (OnLogBufferWriteFinish)
    OnLogBufferWriteFinish(*this);
}

}  // namespace pelmar
