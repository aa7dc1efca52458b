// One batch of reports on their way from the channels into the database and back to their
// senders. The promise this service exists for, that a report is answered only once it is
// stored, lives here:
//
//   read (TServerChannel::Poll) -> Add -> Commit: record, change statuses, save them, commit
//                                          -> answer each report -> announce the statuses
//
// A batch owns, for its whole life, the DatabaseLock of the main module's connection and the
// module's recording transaction. Add takes the reports of a work cycle in the order they were
// read; a copy of a report of the same channel that the batch holds already (a resend: the same
// content and identity) is folded into it: recorded once, answered once, through the newest copy.
// Commit then, in one transaction:
//   1. executes PR_CID_EVENT for every report, with the account, event code and flags of
//      HandleCIDEvent (only account numbers up to FFFF can be an installation's; a larger one is
//      an unknown account's), and PR_LOG_EVENT for a report's note (event 11, with the account's
//      object); a report of a disabled account is not recorded; a report whose statement the
//      database refuses is left out (the server undoes that statement alone) and stays
//      unanswered, so that its receiver sends it again;
//   2. applies each recorded report to the statuses of its account, group and zone, and writes
//      every status that changed to SYS_OBJECT_STATUSES;
//   3. commits once.
// Only after the commit is each recorded report (and each report of a disabled account)
// answered, by the channel that read it, in the order the reports were read; then the status
// changes are announced to the Core service in the order they happened. A commit that fails
// answers and announces nothing and puts the statuses back as they were before the batch, so
// that the reports, sent again, change them again. A batch destroyed without a commit does the
// same.
//
// Status changes of Contact ID objects other than channels made while a batch lives (by its
// reports, the test-report check, "ForceRestore") belong to it: whoever watches the list's
// status changes hands them to BeforeStatusChange and StatusChanged of the context's batch.
//
// Worker thread. REQUIRES: the object-list lock is held for the batch's whole life, before the
// DatabaseLock (it finds accounts and changes statuses).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CIDServer.h"
#include "DBUtils.h"
#include "ServiceClient.h"
#include "Utilities.h"

namespace pelmar {

class TReportBatch;

// What the batches of one connection record with, and the batch that lives now. The main module
// has one; nothing in it is owned.
struct TBatchContext {
  TQueryCache* Queries = nullptr;      // the connection, its lock (the DatabaseLock) and statements
  TQueryHandle* EventQuery = nullptr;  // PR_CID_EVENT, cached in Queries
  TQueryHandle* StatusQuery = nullptr;   // SYS_OBJECT_STATUSES, cached in Queries
  TQueryHandle* LogQuery = nullptr;      // PR_LOG_EVENT, for the reports' notes
  std::int32_t ServiceID = 0;            // the event log's component
  TTransaction* Transaction = nullptr;   // a write transaction of the connection
  TSysObjectList* Objects = nullptr;     // with TCIDLinks: accounts and statuses
  std::function<TDateTime()> ServerNow;  // the database server's current time
  // Tells the Core service a status, in order with everything else it must hear.
  std::function<void(std::int32_t ID, const TBufferProtocol& Status)> Announce;
  TReportBatch* Active = nullptr;  // the batch that lives now, set by the batch
};

class TReportBatch {
 public:
  static constexpr const char* CidEventSQL =
      "EXECUTE PROCEDURE PR_CID_EVENT(   :ACCOUNT_ID,   :OBJECT_ID,   :EVENT_CODE,   "
      ":ACCOUNT_IDX,   :GROUP_IDX,   :ZONE_IDX,   :ENABLE_ALARMS)";
  static constexpr const char* LogEventSQL = TServiceClient::LogEventSQL;
  static constexpr const char* StatusSQL =
      "UPDATE OR INSERT INTO SYS_OBJECT_STATUSES (   OBJECT_ID,   STATUS,   CHANGE_TIME) VALUES "
      "(   :OBJECT_ID,   :STATUS,   'NOW') MATCHING (   OBJECT_ID)";

  // Takes the DatabaseLock of the context's connection and becomes its active batch; the
  // context is not owned and outlives the batch. Raises EBugCheckError while another batch of
  // the context lives.
  explicit TReportBatch(TBatchContext& Context);
  // Without a commit: puts the statuses back and rolls the transaction back.
  ~TReportBatch();
  TReportBatch(const TReportBatch&) = delete;
  TReportBatch& operator=(const TReportBatch&) = delete;

  // Takes one report as read (see above). Its "Event - ..." line goes to the debug log.
  void Add(const TChannelReport& Report);
  // Reports taken, copies folded into one.
  std::size_t Size() const { return FEntries.size(); }
  // Report is a copy of one the batch holds (Add folds it).
  bool Holds(const TChannelReport& Report) const;

  // Records, commits, answers and announces as above. True when the commit worked; otherwise
  // Failure() tells why. Never raises; at most once (later calls answer as the first).
  bool Commit();
  const std::string& Failure() const { return FFailure; }

  // A status of Obj is about to change / has changed (the main module's status hooks).
  void BeforeStatusChange(TCustomSysObject& Obj);
  void StatusChanged(TCustomSysObject& Obj);

 private:
  enum class TOutcome { Pending, Stored, NoRecord, Refused };
  struct TEntry {
    TChannelReport Report;  // the first copy read
    TAnswerToken Answer;    // the newest copy's: the one its receiver waits for
    TServerAccount* Account = nullptr;
    TOutcome Outcome = TOutcome::Pending;
  };
  struct TChange {
    std::int32_t ID;
    std::string Status;  // the status section after the change
  };

  // Steps 1-3; false when the transaction failed (Failure set).
  bool Record();
  // PR_CID_EVENT of one report on the recording transaction; a refusal leaves it out.
  void RecordReport(TEntry& Entry);
  // PR_LOG_EVENT of a report's note; raises the database's refusal.
  void RecordNote(const TEntry& Entry);
  void SaveStatuses();
  void Answer();
  void Announce();
  // The statuses as they were before the batch; the changes are forgotten.
  void PutStatusesBack() noexcept;

  // The cached statement of Handle on the recording transaction.
  TQuery& Statement(TQueryHandle& Handle, const char* SQL);

  TBatchContext& FContext;
  TCriticalSectionGuard FGuard;  // the DatabaseLock
  std::vector<TEntry> FEntries;
  std::vector<TChange> FChanges;                // in the order they happened
  std::map<std::int32_t, std::string> FBefore;  // each changed object's status before the batch
  bool FCommitted = false;
  bool FDone = false;
  bool FPuttingBack = false;
  std::string FFailure;
};

}  // namespace pelmar
