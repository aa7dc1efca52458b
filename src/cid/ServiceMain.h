// The service main module: holds the database connection, the structure-version checker and the
// service client, and joins the generic service machinery with the Contact ID logic. It creates
// and saves the Contact ID objects, polls every enabled channel in the work cycle and sets the
// service status from them, records every decoded report through PR_CID_EVENT before it is
// acknowledged, stores object statuses, supervises the accounts' test reports and maintenance
// once a minute, and answers the command "ForceRestore".
//
// The module reaches the service host only through TServiceHostLink (control requests, the
// worker's stop flag, the operating system's event log) and reads its connection settings from
// TServiceSettings; the service host implements the one and owns the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CIDServer.h"
#include "DBUpdate.h"
#include "FbDatabase.h"
#include "ServiceClient.h"
#include "cidProtocol.h"

namespace pelmar {

// What the main module needs of the service host. Called on the worker thread, the log
// procedures from any thread.
class TServiceHostLink {
 public:
  virtual ~TServiceHostLink() = default;
  // Serves the pending service-control requests without waiting.
  virtual void ServeRequests() = 0;
  // The worker was asked to end.
  virtual bool Terminated() const = 0;
  // The operating system's event log, by severity.
  virtual void LogInfo(const std::string& Text) = 0;
  virtual void LogWarning(const std::string& Text) = 0;
  virtual void LogError(const std::string& Text) = 0;
  // The service's state in a few words for the service manager ("recording, Core service
  // connected").
  virtual void SetStatusText(const std::string& Text) = 0;
};

// The connection settings of the service. An empty DBServer means the embedded engine: DBName is
// then the database file itself.
struct TServiceSettings {
  std::string CoreAddress = "127.0.0.1";
  std::uint16_t CorePort = 4701;
  std::string CorePassword;
  std::string DBServer = "127.0.0.1";
  std::uint16_t DBPort = 3050;
  std::string DBName;
  std::string DBUser = "SYSDBA";
  std::string DBPassword;
  // The settings store (its root directory and the service's key in it) that holds the channels'
  // encryption keys; no keys when SettingsPath is empty.
  std::string SettingsRoot;
  std::string SettingsPath;
};

class TDataModule1 {
 public:
  static constexpr std::uint8_t ServiceNumber = 5;
  // Milliseconds between two reads of a channel whose receiver sends nothing.
  static constexpr std::uint32_t IdlePollInterval = 1000;
  static constexpr const char* DisplayName = "Pelmar ContactID Service";
  static constexpr const char* Description = "Pelmar system module for ContactID";
  // 27 February 2026, 02:01:43.686.
  static constexpr TDateTime BuildDate = 46080.0845334028;
  // 4 January 2015.
  static constexpr TDateTime DatabaseVersion = 42008;

  static constexpr const char* CidEventSQL =
      "EXECUTE PROCEDURE PR_CID_EVENT(   :ACCOUNT_ID,   :OBJECT_ID,   :EVENT_CODE,   "
      ":ACCOUNT_IDX,   :GROUP_IDX,   :ZONE_IDX,   :ENABLE_ALARMS)";
  static constexpr const char* StatusSQL =
      "UPDATE OR INSERT INTO SYS_OBJECT_STATUSES (   OBJECT_ID,   STATUS,   CHANGE_TIME) VALUES "
      "(   :OBJECT_ID,   :STATUS,   'NOW') MATCHING (   OBJECT_ID)";
  static constexpr const char* NowSQL = "select cast('now' as timestamp) from rdb$database";

  // Wires everything; the calling thread becomes the one that runs the service (the log buffer
  // is bound to its event queue). Host and Setup are not owned and must outlive the module.
  TDataModule1(TServiceHostLink& Host, const TServiceSettings& Setup);
  ~TDataModule1();
  TDataModule1(const TDataModule1&) = delete;
  TDataModule1& operator=(const TDataModule1&) = delete;

  // Applies the settings and runs the service client's loop; returns when the service stopped.
  void RunService();
  // Reads the channels' encryption keys from the settings store again; each TCP channel uses its
  // key from its next connection. On the worker thread (a parameter change served by the loop).
  // What cannot be read goes to the journal and is tried again every ChannelKeysRetryInterval ms.
  void ReloadChannelKeys();
  static constexpr std::uint32_t ChannelKeysRetryInterval = 30000;
  const TChannelKeys& ChannelKeys() const { return FChannelKeys; }

  // Writes an event of a channel to the installation's event log.
  void LogChannelEvent(std::uint8_t Priority, std::uint16_t Code, const TVariant& ObjectID,
                       const std::string& TextA, const std::string& TextB);
  // Handles one decoded report read by Channel: updates the statuses and records it. In the
  // work cycle with group commit, the report joins the cycle's batch and its acknowledgement is
  // held (Msg.AckHeld) until RecordBatch stored it; otherwise it is recorded and committed at once
  // and Msg.Ack set when that worked. A copy of a report the receiver sent again before the work
  // cycle answered it is not recorded twice, and goes with the first. A report of a disabled
  // account is acknowledged at once and not recorded. Never raises.
  void HandleCIDEvent(TServerChannel& Channel, TciMessage& Msg);
  // Records the reports of the work cycle in one transaction with one commit and then writes
  // each channel's acknowledgement, for its last report, in the order the reports were read. A
  // report whose statement fails has the batch recorded report by report, so that only that one
  // goes unacknowledged; a failed commit acknowledges nothing. Never raises.
  void RecordBatch();
  // Group commit: the reports of one work cycle in one transaction (on by default; off, every
  // report has its own, as the benchmarks compare).
  void SetGroupCommit(bool Value) { FGroupCommit.store(Value); }
  // The database server's current time: the local clock and the difference between the two,
  // which the account check measures every minute and every new connection measures first.
  TDateTime ServerNow() const;
  void RefreshServerClock();
  // The accounts' supervision; does its work at most once a minute.
  void CheckAccounts();
  // Stores the status of a Contact ID object (channels excepted); Send tells whether it goes to
  // the Core service.
  void SaveObjectStatus(TCustomSysObject& AObject, bool& Send);
  // The command "ForceRestore": Integer account ID, String text.
  void ForceRestore(pPelCommand Command);

  // The number of objects the last list load left out because their record or row was bad.
  std::size_t LeftOutCount();

  // The account that reports under this number: the first in ID order; null when none (or no
  // list).
  TServerAccount* FindAccount(std::uint16_t AccountIdx);

  TServiceClient& ServiceClient() { return *FServiceClient; }
  TDatabase& Database() { return FDatabase; }
  // The connection's lock (the DatabaseLock) and its prepared queries.
  TQueryCache& Queries() { return FQueries; }
  TDBUpdateDate& DBUpdateDate() { return FDBUpdateDate; }
  std::uint8_t ReportTolerance() const { return FReportTolerance; }
  std::int32_t MaintenanceInterval() const { return FMaintenanceInterval; }

 private:
  // Handlers of the service client.
  void ServiceClientWork();
  void ServiceClientProcessMessages();
  void ReadChannelKeys();
  void ServiceClientGetServiceConfig(TSysService& ServiceObject);
  // Makes a Contact ID object from its record and, for a single change of the Core service's,
  // completes it from its database row. During a list load, an object whose record cannot be
  // taken is left out (LeaveOut) and the load goes on; a change from the Core service, and a
  // database that cannot be reached, raise.
  std::unique_ptr<TCustomSysObject> ServiceClientObjectCreate(TBufferProtocol& Buffer,
                                                              const TGeneralSysObject& Header);
  std::unique_ptr<TCustomSysObject> CreateCIDObject(TBufferProtocol& Buffer,
                                                    const TGeneralSysObject& Header);
  // Completes the objects of a list load from their rows, in bulk on a connection of its own;
  // an object whose row cannot be taken is left out. A database that cannot be reached raises.
  void ServiceClientListMade(std::vector<std::unique_ptr<TCustomSysObject>>& Made);
  // Warns once in the journal and the installation's event log of an object left out.
  void LeaveOut(const TCustomSysObject& Header, const std::string& Reason);
  // The status detail with the count of objects left out appended, while there are any.
  std::string WithLeftOut(const std::string& Detail);
  void ServiceClientObjectSave(TCustomSysObject& AObject, TObjectAction Action);
  void ServiceClientListLoaded();
  void ServiceClientObjectUpdated(TCustomSysObject& AObject, TObjectAction Action, bool& Send);
  // The Core connection went while the service was online: recording goes on without it.
  void ServiceClientCoreLost();

  TServiceHostLink& FHost;
  const TServiceSettings& FSetup;
  // Linked to by every channel object, so made before the service client and freed after it.
  TChannelKeys FChannelKeys;
  std::uint32_t FChannelKeysTick = 0;           // of the last read
  std::vector<std::string> FKeyProblemsLogged;  // what the journal was last told
  // Made in this order and freed in the reverse: the handles and the service client free their
  // queries from the cache, the cache its queries before the connection.
  TDatabase FDatabase;
  TQueryCache FQueries{FDatabase};
  TDBUpdateDate FDBUpdateDate;
  std::unique_ptr<TServiceClient> FServiceClient;

  TQueryHandle FAccountQueryHandle;
  TQueryHandle FGroupQueryHandle;
  TQueryHandle FZoneQueryHandle;
  TQueryHandle FChannelQueryHandle;
  TQueryHandle FEventQueryHandle;
  TQueryHandle FStatusQueryHandle;
  TQueryHandle FNowQueryHandle;
  TDateTime FDatabaseVersion = 0;
  std::uint8_t FReportTolerance = 5;
  std::int32_t FMaintenanceInterval = 30;
  std::uint32_t FLastAccountCheck = 0;
  std::atomic<TDateTime> FServerClockOffset{0};  // days the server's clock is ahead

  // One report of the work cycle's batch, with the values of its statement (worker thread).
  struct TBatchReport {
    TServerChannel* Channel;
    TciMessage Msg;
    TVariant AccountID = TVariant::Null();
    TVariant ObjectID = TVariant::Null();
    std::int32_t EventCode = ecUnknownAccount;
    bool EnableAlarms = true;
    bool Stored = false;
  };
  // The statement of Report, its parameters set. REQUIRES: the database lock is held.
  TQuery& PrepareReport(const TBatchReport& Report);
  // How a batch's single transaction ended: committed, rolled back because the statement refused
  // one of its reports (the batch is then recorded report by report), or failed.
  enum class TBatchOutcome { Committed, Refused, Failed };
  // Executes the batch in one transaction and commits it. REQUIRES: the database lock is held.
  TBatchOutcome ExecuteBatch(const std::vector<TBatchReport>& Batch);
  void RollbackBatch();
  std::atomic<bool> FGroupCommit{true};  // read by the worker, set by anyone
  bool FCycleReading = false;            // the work cycle reads its channels
  // The reports the cycle read (recorded at once without group commit), and each channel's last.
  std::vector<TBatchReport> FBatch;
  std::map<TServerChannel*, std::size_t> FLastOfChannel;

  // The descriptors of the channels polled by the last work cycle; handed to the next pause and
  // then dropped, so a pause never waits on a descriptor that was closed meanwhile.
  std::vector<int> FChannelHandles;
  // The objects left out of the list with their reasons, and those left out by the load that
  // runs now.
  std::mutex FLeftOutLock;
  std::map<std::int32_t, std::string> FLeftOut;  // guarded by FLeftOutLock
  std::set<std::int32_t> FLeftOutSeen;           // guarded by FLeftOutLock
};

}  // namespace pelmar
