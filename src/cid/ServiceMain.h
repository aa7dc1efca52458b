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
#include "ReportBatch.h"
#include "ServiceClient.h"
#include "ServiceStatus.h"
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
  // The metrics in the Prometheus text format written every MetricsInterval seconds to
  // MetricsFile (node-exporter's textfile collector); none when it is empty.
  std::string MetricsFile;
  std::uint32_t MetricsInterval = 15;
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

  static constexpr const char* CidEventSQL = TReportBatch::CidEventSQL;
  static constexpr const char* StatusSQL = TReportBatch::StatusSQL;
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
  // How many reports one batch records at most: 0 (the default) records a work cycle's reports
  // in one batch, with one commit; 1 gives every report a batch, and a commit, of its own (the
  // raw rate the benchmarks compare).
  void SetBatchLimit(std::size_t Value) { FBatchLimit = Value; }
  // The database server's current time: the local clock and the difference between the two,
  // which the account check measures every minute and every new connection measures first.
  TDateTime ServerNow() const;
  void RefreshServerClock();
  // The accounts' supervision; does its work at most once a minute.
  void CheckAccounts();
  // Asks the database server for its time every DatabaseCheckInterval ms, so that a server
  // that went away shows in the status also while no report comes.
  void CheckDatabase();
  static constexpr std::uint32_t DatabaseCheckInterval = 5000;
  // Where the module tells how it is (not owned; null: nowhere). Before RunService.
  void SetStatus(TStatusBoard* Value) { FStatus = Value; }
  // A status change of a Contact ID object. A channel's goes to the Core service at once (Send)
  // and is not stored. Any other belongs to the batch being recorded, which stores it with its
  // reports and announces it after its commit; outside a batch (nothing changes a status there
  // in this service) it is stored at once and announced.
  void SaveObjectStatus(TCustomSysObject& AObject, bool& Send);
  // A status of a Contact ID object is about to change: the batch being recorded keeps what it
  // was.
  void ObjectBeforeStatus(TCustomSysObject& AObject);
  // The command "ForceRestore": Integer account ID, String text. The statuses it resets are
  // stored and announced in a batch of their own; a failure fails the command.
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
  // The batches' transaction on FDatabase; freed after the cached queries that use it.
  std::unique_ptr<TTransaction> FRecording;
  TQueryCache FQueries{FDatabase};
  TDBUpdateDate FDBUpdateDate;
  std::unique_ptr<TServiceClient> FServiceClient;

  TQueryHandle FAccountQueryHandle;
  TQueryHandle FGroupQueryHandle;
  TQueryHandle FZoneQueryHandle;
  TQueryHandle FChannelQueryHandle;
  TQueryHandle FEventQueryHandle;
  TQueryHandle FStatusQueryHandle;
  TQueryHandle FNoteQueryHandle;
  TQueryHandle FNowQueryHandle;
  TDateTime FDatabaseVersion = 0;
  std::uint8_t FReportTolerance = 5;
  std::int32_t FMaintenanceInterval = 30;
  std::uint32_t FLastAccountCheck = 0;
  std::atomic<TDateTime> FServerClockOffset{0};  // days the server's clock is ahead

  // Records the reports of a work cycle in batches of at most FBatchLimit.
  void RecordReports(const std::vector<TChannelReport>& Reports);
  std::size_t FBatchLimit = 0;
  // What the batches record with; Batches() brings its object list up to date.
  TBatchContext FBatches;
  TBatchContext& Batches();
  std::vector<TChannelReport> FCycleReports;  // the work cycle's, reused

  // The descriptors of the channels polled by the last work cycle; handed to the next pause and
  // then dropped, so a pause never waits on a descriptor that was closed meanwhile.
  std::vector<int> FChannelHandles;
  // Publishes the channels' state and counters to FStatus, at most every SnapshotInterval ms
  // (work thread, list lock held).
  void PublishStatus(bool Always);
  static constexpr std::uint32_t SnapshotInterval = 250;
  TStatusBoard* FStatus = nullptr;
  std::uint32_t FLastSnapshotTick = 0;
  std::uint32_t FLastDatabaseCheck = 0;

  // The objects left out of the list with their reasons, and those left out by the load that
  // runs now.
  std::mutex FLeftOutLock;
  std::map<std::int32_t, std::string> FLeftOut;  // guarded by FLeftOutLock
  std::set<std::int32_t> FLeftOutSeen;           // guarded by FLeftOutLock
};

}  // namespace pelmar
