#include "ServiceMain.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "DBUtils.h"
#include "Debug.h"
#include "EventQueue.h"
#include "Exception.h"
#include "Utilities.h"

namespace pelmar {

namespace {

const std::string LockWork = "TDataModule1.ServiceClientWork";
const std::string LockCheckAccounts = "TDataModule1.CheckAccounts";
const std::string LockDatabase = "TDataModule1";
const std::string LockFindAccount = "TDataModule1.FindAccount";
const std::string LockForceRestore = "TDataModule1.ForceRestore";

// Executes Query and commits its transaction, also after a failed execution, whose failure is
// then the one raised.
void ExecuteAndCommit(TQuery& Query) {
  try {
    Query.ExecQuery();
  } catch (...) {
    try {
      CommitTransaction(Query.Transaction());
    } catch (const std::exception&) {
      // The execution's failure is the one to report.
    }
    throw;
  }
  CommitTransaction(Query.Transaction());
}

}  // namespace

TDataModule1::TDataModule1(TServiceHostLink& Host, const TServiceSettings& Setup)
    : FHost(Host), FSetup(Setup), FServiceClient(std::make_unique<TServiceClient>()) {
  FLastAccountCheck = GetTickCount();
  FDatabase.SetSQLDialect(3);

  FDBUpdateDate.Database = &FDatabase;
  FDBUpdateDate.Terminator = ";";
  FDBUpdateDate.AllowedUser = "SYSDBA";
  FDBUpdateDate.ShutdownForUpdate = false;
  FDBUpdateDate.ShutdownOptions.UserName = "SYSDBA";
  FDBUpdateDate.ShutdownOptions.ServerName = "localhost";
  FDBUpdateDate.SetLastKnownDBVersion(DatabaseVersion);

  FRecording = std::make_unique<TTransaction>(FDatabase, TTransactionKind::tkWrite);
  FBatches.Queries = &FQueries;
  FBatches.EventQuery = &FEventQueryHandle;
  FBatches.StatusQuery = &FStatusQueryHandle;
  FBatches.LogQuery = &FNoteQueryHandle;
  FBatches.ServiceID = ServiceNumber;
  FBatches.Transaction = FRecording.get();
  FBatches.ServerNow = [this] { return ServerNow(); };
  FBatches.Announce = [this](std::int32_t ID, const TBufferProtocol& Status) {
    FServiceClient->AnnounceStatus(ID, Status);
  };

  TServiceClient& C = *FServiceClient;
  C.SetQueryCache(&FQueries);
  C.SetServiceID(ServiceNumber);
  C.SetDBUpdateDate(&FDBUpdateDate);
  C.SetServiceLanguage("ru");
  C.SetAcceptingCommands(false);
  C.SetObjectLinks([] { return std::make_unique<TCIDLinks>(); });
  C.OnWork = [this](TServiceClient&) { ServiceClientWork(); };
  C.OnProcessMessages = [this](TServiceClient&) { ServiceClientProcessMessages(); };
  C.OnWaitHandles = [this](std::vector<int>& Handles) {
    Handles.swap(FChannelHandles);
    FChannelHandles.clear();
  };
  C.OnRegisterCommands = [this](TServiceClient& Sender) {
    Sender.RegisterCommand("ForceRestore", [this](pPelCommand Command) { ForceRestore(Command); });
  };
  C.OnGetCommandInfo = [](pPelCommand Command, bool& AInfo) {
    AInfo = Command->Name == "SetSysObject" || Command->Name == "ForceRestore";
  };
  C.OnGetServiceConfig = [this](TSysService& S) { ServiceClientGetServiceConfig(S); };
  C.OnObjectCreate = [this](TBufferProtocol& Buffer, const TGeneralSysObject& Header) {
    return ServiceClientObjectCreate(Buffer, Header);
  };
  C.OnObjectSave = [this](TCustomSysObject& O, TObjectAction A) { ServiceClientObjectSave(O, A); };
  C.OnListMade = [this](std::vector<std::unique_ptr<TCustomSysObject>>& Made) {
    ServiceClientListMade(Made);
  };
  C.OnObjectRefused = [this](TCustomSysObject& Obj, const std::string& Reason) {
    LeaveOut(Obj, Reason);
  };
  C.OnListLoaded = [this] { ServiceClientListLoaded(); };
  C.OnObjectUpdated = [this](TCustomSysObject& O, TObjectAction A, bool& Send) {
    ServiceClientObjectUpdated(O, A, Send);
  };
  C.OnObjectStatus = [this](TCustomSysObject& O, bool& Send) { SaveObjectStatus(O, Send); };
  C.OnObjectBeforeStatus = [this](TCustomSysObject& O) { ObjectBeforeStatus(O); };
  C.OnDBConnected = [this](TServiceClient&) {
    RefreshServerClock();
    if (FStatus)
      FStatus->SetDatabase(true);
  };
  C.OnDBLostConnect = [this] {
    if (FStatus)
      FStatus->SetDatabase(false, "the connection was lost");
  };
  C.OnDBConnectFailed = [this](const std::exception& E) {
    if (FStatus)
      FStatus->SetDatabase(false, ExceptionMessage(E));
  };
  C.OnDisconnected = [this](const std::exception* E) {
    ServiceClientCoreLost();
    if (FStatus)
      FStatus->SetCore(false, E ? ExceptionMessage(*E) : "the connection ended");
  };
  C.OnOnline = [this](TServiceClient&) {
    FHost.SetStatusText("recording, Core service connected");
    if (FStatus)
      FStatus->SetCore(true);
  };
  C.OnSvcLogInfo = [this](const std::string& Text) { FHost.LogInfo(Text); };
  C.OnSvcLogWarning = [this](const std::string& Text) { FHost.LogWarning(Text); };
  C.OnSvcLogError = [this](const std::string& Text) { FHost.LogError(Text); };
}

TDataModule1::~TDataModule1() {
  FServiceClient.reset();
}

void TDataModule1::RunService() {
  if (FStatus) {
    FStatus->SetDatabase(false, "not connected yet");
    FStatus->SetCore(false, "not logged in yet");
  }
  FDatabase.SetUserName(FSetup.DBUser);
  FDatabase.SetPassword(FSetup.DBPassword);
  FDatabase.SetLibraryName(GetFbClientLibrary());
  FDatabase.SetSQLDialect(3);
  // No server: the embedded engine opens the file itself.
  FDatabase.SetDatabaseName(FSetup.DBServer.empty()
                                ? FSetup.DBName
                                : FSetup.DBServer + "/" + std::to_string(FSetup.DBPort) + ":" +
                                      FSetup.DBName);
  DebugLog("Service starting..");
  ReloadChannelKeys();
  FServiceClient->SetCoreAddress(FSetup.CoreAddress);
  FServiceClient->SetCorePort(FSetup.CorePort);
  FServiceClient->SetCorePassword(FSetup.CorePassword);
  FServiceClient->Run();
  DebugLog("Service stopping..");
}

void TDataModule1::ReloadChannelKeys() {
  if (FSetup.SettingsPath.empty())
    return;
  ReadChannelKeys();
  std::string Text = Format("Encryption keys read: %d channel key(s)", FChannelKeys.Count());
  if (FChannelKeys.AccountCount() > 0)
    Text += Format(", %d IP panel account key(s)", FChannelKeys.AccountCount());
  FHost.LogInfo(Text);
}

void TDataModule1::ReadChannelKeys() {
  TRegistry Registry(FSetup.SettingsRoot);
  FChannelKeys.Load(Registry, FSetup.SettingsPath);
  FChannelKeysTick = GetTickCount();
  // A store that stays broken is said once, not at every retry.
  if (FChannelKeys.Problems() == FKeyProblemsLogged)
    return;
  FKeyProblemsLogged = FChannelKeys.Problems();
  for (const std::string& Problem : FKeyProblemsLogged)
    FHost.LogError(Problem);
}

// ---------------------------------------------------------------------------------------------
// Work cycle

void TDataModule1::ServiceClientProcessMessages() {
  FHost.ServeRequests();
  // A key that could not be read is tried again, so that a passing failure does not hold its
  // channel until the next reload.
  if (FChannelKeys.ReadFailed() && TimeElapsed(FChannelKeysTick, ChannelKeysRetryInterval))
    ReadChannelKeys();
  // The log buffer's batches are messages of this thread's queue.
  TEventQueue::Current()->ProcessMessages();
  if (FHost.Terminated())
    FServiceClient->Stop();
}

void TDataModule1::ServiceClientWork() {
  TServiceClient& C = *FServiceClient;
  C.SetAcceptingCommands(true);
  TSysObjectList& Objects = *C.Objects();
  TCIDLinks* Links = TCIDLinks::Of(Objects);
  // The first channel that failed; its exception goes on to the run loop after the cycle.
  std::exception_ptr Failure;
  {
    TCriticalSectionGuard Guard(Objects.CriticalSection(), LockWork);
    std::int32_t Enabled = 0;
    bool AllOnline = true;
    // Every channel is read first; the reports they gave are then recorded together.
    FCycleReports.clear();
    for (TCIDChannel* Listed : Links->Channels()) {
      auto* Channel = dynamic_cast<TServerChannel*>(Listed);
      if (Channel == nullptr || !Channel->Enabled())
        continue;
      ++Enabled;
      // A channel is read when its receiver sent something, and otherwise a few times a second
      // for what the time does (connecting, the receiver's time-out): an idle cycle costs next
      // to nothing per channel.
      const int Handle = Channel->WaitHandle();
      if (Handle >= 0 && !C.InputSeen(Handle) &&
          !TimeElapsed(Channel->LastPollTick(), IdlePollInterval)) {
        if (Channel->State() != chReceiverOnline)
          AllOnline = false;
        FChannelHandles.push_back(Handle);
        continue;
      }
      // A channel object with settings that make no link fails at every poll until it is
      // corrected: the receivers behind the other channels are read all the same.
      try {
        if (!Channel->Poll(FCycleReports))
          AllOnline = false;
      } catch (...) {
        if (!Failure)
          Failure = std::current_exception();
      }
      FChannelHandles.push_back(Channel->WaitHandle());
    }
    RecordReports(FCycleReports);
    // After a failure the run loop sets the error status; a status set here as well would make
    // the two alternate every cycle.
    if (!Failure) {
      if (Enabled == 0)
        C.SetServiceStatus("повреждение", scFault,
                           WithLeftOut("Не определён ни один разрешённый канал"));
      else if (!AllOnline)
        C.SetServiceStatus("повреждение", scFault,
                           WithLeftOut("Один или несколько каналов не в сети"));
      else
        C.SetServiceStatus("в сети", scOnline, WithLeftOut(""));
    }
    PublishStatus(false);
  }
  // A channel's failure does not hold up the supervision of the accounts either.
  CheckAccounts();
  CheckDatabase();
  if (Failure)
    std::rethrow_exception(Failure);
}

void TDataModule1::CheckDatabase() {
  if (!TimeElapsed(FLastDatabaseCheck, DatabaseCheckInterval))
    return;
  FLastDatabaseCheck = GetTickCount();
  RefreshServerClock();
}

void TDataModule1::PublishStatus(bool Always) {
  if (FStatus == nullptr)
    return;
  const std::uint32_t Tick = GetTickCount();
  if (!Always && !TimeElapsed(FLastSnapshotTick, SnapshotInterval))
    return;
  FLastSnapshotTick = Tick;
  auto Snapshot = std::make_shared<TStatusSnapshot>();
  Snapshot->MadeUnixMs = UnixNowMs();
  Snapshot->MadeTick = Tick;
  if (TCIDLinks* Links = TCIDLinks::Of(*FServiceClient->Objects())) {
    for (TCIDChannel* Listed : Links->Channels()) {
      const auto* Channel = dynamic_cast<const TServerChannel*>(Listed);
      if (Channel == nullptr)
        continue;
      TChannelStatus C;
      C.ID = Channel->ID();
      C.Name = Channel->Name();
      C.Kind = Channel->ComType();
      C.Enabled = Channel->Enabled();
      C.State = Channel->State();
      C.StateText = Channel->StateText();
      C.Counters = Channel->Counters();
      C.P50Ms = C.Counters.Latency.Quantile(0.5, Tick);
      C.P99Ms = C.Counters.Latency.Quantile(0.99, Tick);
      if (const TDC09Receiver* Panels = Channel->Panels()) {
        C.PanelsPresent = Panels->PresentCount();
        C.PanelsLost = Panels->LostCount();
      }
      Snapshot->Channels.push_back(std::move(C));
    }
  }
  Snapshot->LeftOut = LeftOutCount();
  FStatus->Publish(std::move(Snapshot));
}

std::string TDataModule1::WithLeftOut(const std::string& Detail) {
  const std::size_t Count = LeftOutCount();
  if (Count == 0)
    return Detail;
  const std::string LeftOut =
      Format("Не загружено объектов: %d (ошибки в записях базы данных, см. журнал)",
             static_cast<std::int64_t>(Count));
  return Detail.empty() ? LeftOut : Detail + "; " + LeftOut;
}

void TDataModule1::LogChannelEvent(std::uint8_t Priority, std::uint16_t Code,
                                   const TVariant& ObjectID, const std::string& TextA,
                                   const std::string& TextB) {
  FServiceClient->LogEvent(TVariant::Null(), TVariant::Null(), -1, Priority, Code, ObjectID,
                           TVariant::Null(), TextA, TextB);
}

// ---------------------------------------------------------------------------------------------
// Reports

TServerAccount* TDataModule1::FindAccount(std::uint16_t AccountIdx) {
  TSysObjectList* Objects = FServiceClient->Objects();
  TCIDLinks* Links = Objects ? TCIDLinks::Of(*Objects) : nullptr;
  if (Links == nullptr)
    return nullptr;
  TCriticalSectionGuard Guard(Objects->CriticalSection(), LockFindAccount);
  return dynamic_cast<TServerAccount*>(Links->AccountOfNumber(AccountIdx));
}

TBatchContext& TDataModule1::Batches() {
  FBatches.Objects = FServiceClient->Objects();
  return FBatches;
}

void TDataModule1::RecordReports(const std::vector<TChannelReport>& Reports) {
  if (Reports.empty())
    return;
  std::optional<TReportBatch> Batch(std::in_place, Batches());
  for (const TChannelReport& Report : Reports) {
    // A full batch goes before the next report, unless that is a copy of one it holds: a copy
    // goes with its first.
    if (FBatchLimit != 0 && Batch->Size() >= FBatchLimit && !Batch->Holds(Report)) {
      Batch->Commit();
      Batch.reset();
      Batch.emplace(Batches());
    }
    Batch->Add(Report);
  }
  Batch->Commit();
}

TDateTime TDataModule1::ServerNow() const {
  return Now() + FServerClockOffset.load();
}

void TDataModule1::RefreshServerClock() {
  TCriticalSectionGuard Guard(FQueries.Lock(), LockCheckAccounts);
  TQuery* Query = FQueries.CachedQuery(FNowQueryHandle, NowSQL);
  Query->ExecQuery();
  const TDateTime Server = Query->Fields(0).AsDateTime();
  CommitTransaction(Query->Transaction());
  FServerClockOffset.store(Server - Now());
}

void TDataModule1::CheckAccounts() {
  if (!TimeElapsed(FLastAccountCheck, 60000 - 1))
    return;
  TSysObjectList& Objects = *FServiceClient->Objects();
  try {
    TCriticalSectionGuard ListGuard(Objects.CriticalSection(), LockCheckAccounts);
    // The overdue bits it sets are stored and announced as a batch's.
    TReportBatch Batch(Batches());
    // The database server's clock, for this check and for the reports of the next minute.
    RefreshServerClock();
    const TDateTime Now = ServerNow();
    for (TCIDAccount* Listed : TCIDLinks::Of(Objects)->Accounts()) {
      auto* Account = dynamic_cast<TServerAccount*>(Listed);
      if (Account == nullptr || !Account->Enabled())
        continue;
      if (!Account->CheckTestReport(FReportTolerance, 1, Now))
        FServiceClient->LogObjectEvent(ecTestReportOverdue, TVariant(Account->ID()), "");
      if (Account->CheckMaintenance(static_cast<std::uint16_t>(FMaintenanceInterval)))
        FServiceClient->LogObjectEvent(ecMaintenanceReminder, TVariant(Account->ID()), "");
    }
    if (!Batch.Commit())
      throw EDatabaseError(Batch.Failure());
  } catch (...) {
    FLastAccountCheck = GetTickCount();
    throw;
  }
  FLastAccountCheck = GetTickCount();
}

void TDataModule1::SaveObjectStatus(TCustomSysObject& AObject, bool& Send) {
  Send = dynamic_cast<TCIDObject*>(&AObject) != nullptr;
  if (!Send || dynamic_cast<TServerChannel*>(&AObject) != nullptr)
    return;
  if (FBatches.Active != nullptr) {
    FBatches.Active->StatusChanged(AObject);
    Send = false;
    return;
  }
  TCriticalSectionGuard Guard(FQueries.Lock(), LockDatabase);
  TQuery* Query = FQueries.GetQuery(FStatusQueryHandle, StatusSQL);
  Query->SetTransaction(FRecording.get());
  Query->ParamByName("OBJECT_ID").SetAsInteger(AObject.ID());
  TBufferProtocol Status(32);
  AObject.WriteStatus(Status);
  Status.SetPosition(0);
  BufferToBlob(Status, Query->ParamByName("STATUS"));
  ExecuteAndCommit(*Query);
}

void TDataModule1::ObjectBeforeStatus(TCustomSysObject& AObject) {
  if (FBatches.Active != nullptr && dynamic_cast<TCIDObject*>(&AObject) != nullptr &&
      dynamic_cast<TServerChannel*>(&AObject) == nullptr)
    FBatches.Active->BeforeStatusChange(AObject);
}

void TDataModule1::ForceRestore(pPelCommand Command) {
  const std::int32_t ID = Command->Params.ReadInteger();
  // The account's statuses change as every object's do: under the list's lock.
  TCriticalSectionGuard Guard(FServiceClient->Objects()->CriticalSection(), LockForceRestore);
  TCustomSysObject* Obj = nullptr;
  if (!FServiceClient->Objects()->FindById(ID, Obj))
    return;
  auto* Account = dynamic_cast<TServerAccount*>(Obj);
  if (Account == nullptr)
    return;
  const std::string Text = Command->Params.ReadString();
  TReportBatch Batch(Batches());
  Account->ForceRestore();
  if (!Batch.Commit())
    throw EDatabaseError(Batch.Failure());
  FServiceClient->LogUserObjectEvent(ecStatusesReset, TVariant(Account->ID()), Command->UserID,
                                     Text);
}

// ---------------------------------------------------------------------------------------------
// Objects

void TDataModule1::ServiceClientGetServiceConfig(TSysService& ServiceObject) {
  std::uint16_t Major = 0, Minor = 0, Release = 0, Build = 0;
  GetFileVersion(Major, Minor, Release, Build);
  ServiceObject.BeginUpdate();
  try {
    ServiceObject.SetID(ServiceNumber);
    ServiceObject.SetName(DisplayName);
    ServiceObject.SetDescription(TVariant(std::string(Description)));
    ServiceObject.SetVersionMajor(Major);
    ServiceObject.SetVersionMinor(Minor);
    ServiceObject.SetBuildDate(BuildDate);
    ServiceObject.SetStatus("не в сети", scOffline, "");
  } catch (...) {
    ServiceObject.CancelUpdate();
    throw;
  }
  ServiceObject.EndUpdate();
  {
    TCriticalSectionGuard Guard(FQueries.Lock(), LockDatabase);
    FDatabaseVersion = FQueries.GetSettingDate(ServiceNumber, "Database version", 0);
    FReportTolerance = static_cast<std::uint8_t>(
        FQueries.GetSettingInt(ServiceNumber, "Report tolerance", 5) & 0xFF);
    FMaintenanceInterval = FQueries.GetSettingInt(ServiceNumber, "Maintenance alarm interval", 30);
    FQueries.CloseSettings(false);
  }
  TBufferProtocol& Config = ServiceObject.Config();
  Config.SetSize(0);
  Config.WriteDateTime(BuildDate);
  Config.WriteDateTime(FDatabaseVersion);
  Config.WriteByte(FReportTolerance);
  Config.WriteInteger(FMaintenanceInterval);
}

std::unique_ptr<TCustomSysObject> TDataModule1::CreateCIDObject(TBufferProtocol& Buffer,
                                                                const TGeneralSysObject& Header) {
  if (Header.ServiceID() != ServiceNumber)
    return nullptr;
  const std::string& Type = Header.TypeName();
  // The objects of a list load are completed from their rows all together (ServiceClientListMade)
  // and checked by the list as they join it; a single object is completed from its own row here,
  // and refused here when its account has no room for it, as a bad row would be.
  const bool Single = !FServiceClient->MakingList();
  auto Make = [this, &Buffer, Single]<class T>(TQueryHandle& QueryHandle,
                                               bool (*Load)(T&, TQueryCache&, TQueryHandle&)) {
    auto Obj = TCustomSysObject::CreateOwn<T>();
    Obj->LoadFromBuffer(Buffer);
    if (!Single)
      return Obj;
    TCriticalSectionGuard Guard(FQueries.Lock(), LockDatabase);
    Load(*Obj, FQueries, QueryHandle);
    TSysObjectList* Objects = FServiceClient->Objects();
    if (const TCIDLinks* Links = Objects ? TCIDLinks::Of(*Objects) : nullptr)
      Links->CheckRoom(*Obj);
    return Obj;
  };
  if (Type == TServerAccount::ClassTypeName())
    return Make(FAccountQueryHandle, &LoadAccount);
  if (Type == TServerGroup::ClassTypeName())
    return Make(FGroupQueryHandle, &LoadGroup);
  if (Type == TServerZone::ClassTypeName())
    return Make(FZoneQueryHandle, &LoadZone);
  if (Type != TServerChannel::ClassTypeName())
    return nullptr;
  auto Channel = Make(FChannelQueryHandle, &LoadChannel);
  Channel->SetKeys(&FChannelKeys);
  Channel->SetOnLogEvent([this](std::uint8_t Priority, std::uint16_t Code, const TVariant& ObjectID,
                                const std::string& TextA, const std::string& TextB) {
    LogChannelEvent(Priority, Code, ObjectID, TextA, TextB);
  });
  return Channel;
}

std::unique_ptr<TCustomSysObject> TDataModule1::ServiceClientObjectCreate(
    TBufferProtocol& Buffer, const TGeneralSysObject& Header) {
  const bool ListLoading = FServiceClient->MakingList();
  std::unique_ptr<TCustomSysObject> Result;
  try {
    Result = CreateCIDObject(Buffer, Header);
  } catch (const std::exception& E) {
    if (!ListLoading)
      FQueries.FreeQueries(LoadQueryGroup);
    // A change from the Core service goes back to its requester with the reason; a database
    // that cannot be reached fails the whole load, which is tried again.
    const auto* Database = dynamic_cast<const EDatabaseError*>(&E);
    if (!ListLoading || (Database && Database->ConnectionLost()))
      throw;
    // One bad record costs its object, never the station: the rest of the list loads.
    LeaveOut(Header, ExceptionMessage(E));
    return nullptr;
  }
  if (ListLoading)
    return Result;
  FQueries.FreeQueries(LoadQueryGroup);
  if (Result) {
    std::lock_guard<std::mutex> Guard(FLeftOutLock);
    FLeftOut.erase(Header.ID());
  }
  return Result;
}

void TDataModule1::ServiceClientListMade(std::vector<std::unique_ptr<TCustomSysObject>>& Made) {
  // The rows are read on a connection of their own: the reports recorded on the service's
  // connection meanwhile do not wait for the DatabaseLock, and the rows are read once per view
  // rather than once per object.
  TDatabase Rows;
  Rows.SetDatabaseName(FDatabase.DatabaseName());
  Rows.SetUserName(FDatabase.UserName());
  Rows.SetPassword(FDatabase.Password());
  Rows.SetLibraryName(FDatabase.LibraryName());
  Rows.SetSQLDialect(FDatabase.SQLDialect());
  Rows.Open();
  // One bad row costs its object, never the station: the rest of the list loads.
  LoadObjectRows(Rows, Made, [this](TCustomSysObject& Obj, const std::exception& E) {
    LeaveOut(Obj, ExceptionMessage(E));
  });
  Rows.Close();
}

void TDataModule1::LeaveOut(const TCustomSysObject& Header, const std::string& Reason) {
  {
    std::lock_guard<std::mutex> Guard(FLeftOutLock);
    FLeftOutSeen.insert(Header.ID());
    auto [It, New] = FLeftOut.try_emplace(Header.ID(), Reason);
    // One warning for each object, until it loads or fails for another reason.
    if (!New && It->second == Reason)
      return;
    It->second = Reason;
  }
  const bool Channel = Header.TypeName() == TServerChannel::ClassTypeName();
  FHost.LogWarning(Format(
      "Object %d (%s \"%s\") was left out of the object list: %s. Mend its row in the "
      "installation's database; the object is loaded again at the next list load or when the "
      "Core service sends it again.%s",
      Header.ID(), Header.TypeName(), Header.Name(), Reason,
      Channel ? " Its receiver is not read meanwhile." : ""));
  LogChannelEvent(2, ecText, TVariant(Header.ID()),
                  Format("Объект не загружен: %s \"%s\"", Header.TypeName(), Header.Name()),
                  Reason);
}

std::size_t TDataModule1::LeftOutCount() {
  std::lock_guard<std::mutex> Guard(FLeftOutLock);
  return FLeftOut.size();
}

void TDataModule1::ServiceClientObjectSave(TCustomSysObject& AObject, TObjectAction Action) {
  if (dynamic_cast<TCIDObject*>(&AObject) == nullptr)
    return;
  if (auto* Account = dynamic_cast<TServerAccount*>(&AObject))
    SaveAccount(*Account, Action, FQueries);
  else if (auto* Group = dynamic_cast<TServerGroup*>(&AObject))
    SaveGroup(*Group, Action, FQueries);
  else if (auto* Zone = dynamic_cast<TServerZone*>(&AObject))
    SaveZone(*Zone, Action, FQueries);
  else if (auto* Channel = dynamic_cast<TServerChannel*>(&AObject))
    SaveChannel(*Channel, Action, FQueries);

  pPelCommand Command = FServiceClient->CurrentCommand();
  if (Command == nullptr)
    return;
  const char* Text = nullptr;
  switch (Action) {
    case oaChanged:
      Text = "%s \"%s\" изменено";
      break;
    case olaAdded:
      Text = "%s \"%s\" добавлено";
      break;
    case olaDeleted:
      Text = "%s \"%s\" удалено";
      break;
    default:
      return;
  }
  FServiceClient->LogServiceEvent(0, Format(Text, AObject.KindText(), AObject.Name()),
                                  Command->UserID);
}

void TDataModule1::ServiceClientListLoaded() {
  FQueries.FreeQueries(LoadQueryGroup);
  // What this load did not leave out any more has loaded or is gone from the installation.
  std::lock_guard<std::mutex> Guard(FLeftOutLock);
  std::erase_if(FLeftOut,
                [this](const auto& Entry) { return !FLeftOutSeen.contains(Entry.first); });
  FLeftOutSeen.clear();
}

void TDataModule1::ServiceClientCoreLost() {
  // The stop sequence ends the connection too; then nothing goes on.
  if (FServiceClient->Stopping())
    return;
  // Seconds are enough for a person; the milliseconds go.
  const std::string Since = DateTimeToStr(Now()).substr(0, 19);
  FHost.SetStatusText("recording, Core service unreachable since " + Since);
  FHost.LogWarning(
      "Reports are recorded and acknowledged while the Core service is unreachable "
      "(since " +
      Since + "); it hears of the changes when it is back.");
}

void TDataModule1::ServiceClientObjectUpdated(TCustomSysObject& AObject, TObjectAction,
                                              bool& Send) {
  Send = dynamic_cast<TCIDObject*>(&AObject) != nullptr;
}

}  // namespace pelmar
