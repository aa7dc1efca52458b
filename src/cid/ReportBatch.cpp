/*
 * Gathers one work cycle's channel reports, records them and the status changes they cause in one
 * transaction, and only after the commit acknowledges the reports and announces the statuses. The
 * constructor takes the context's lock and registers the batch as Active, which is how the status
 * hooks reach FBefore and FChanges. Commit runs Record, then Answer and Announce. On a failed
 * record, or on destruction without Commit, PutStatusesBack restores the objects from FBefore.
 * Each entry's outcome, set while recording, decides whether its report is answered.
 */
#include "ReportBatch.h"

#include <algorithm>
#include <set>

#include "DBUtils.h"
#include "Debug.h"

namespace pelmar {

namespace {

const std::string LockBatch = "TReportBatch";

// The value a Contact ID object stands for in the rest of the installation: its link, else its
// own ID.
TVariant LinkOrID(const TCIDObject& Obj) {
  return Obj.LinkObject().IsNull() ? TVariant(Obj.ID()) : Obj.LinkObject();
}

// Copies the object's status into a byte string, so it survives later changes and can be written
// back or announced.
std::string StatusOf(TCustomSysObject& Obj) {
  TBufferProtocol Buffer(32);
  Obj.WriteStatus(Buffer);
  return std::string(reinterpret_cast<const char*>(Buffer.Data()),
                     static_cast<std::size_t>(Buffer.Size()));
}

TCustomSysObject* Listed(TSysObjectList& Objects, std::int32_t ID) {
  TCustomSysObject* Obj = nullptr;
  return Objects.FindById(ID, Obj) ? Obj : nullptr;
}

}  // namespace

TReportBatch::TReportBatch(TBatchContext& Context)
    : FContext(Context), FGuard(Context.Queries->Lock(), LockBatch) {
  // One batch per context, because the status hooks find the batch through Active.
  if (FContext.Active != nullptr)
    throw EBugCheckError("TReportBatch: another batch is being recorded");
  FContext.Active = this;
}

TReportBatch::~TReportBatch() {
  // A batch abandoned without Commit, for example by an exception in the work cycle, must not
  // leave statuses changed or the transaction open.
  if (!FDone) {
    PutStatusesBack();
    try {
      if (FContext.Transaction->Active())
        FContext.Transaction->Rollback();
    } catch (const std::exception& E) {
      DebugLog(std::string("Rollback of an abandoned batch failed: ") + E.what());
    }
  }
  // Cleared in every case so that the next batch of this context can be constructed.
  FContext.Active = nullptr;
}

TQuery& TReportBatch::Statement(TQueryHandle& Handle, const char* SQL) {
  TQuery* Query = FContext.Queries->GetQuery(Handle, SQL);
  // Every statement is bound to the recording transaction, so all writes commit or roll back
  // together.
  Query->SetTransaction(FContext.Transaction);
  return *Query;
}

bool TReportBatch::Holds(const TChannelReport& Report) const {
  return std::any_of(FEntries.begin(), FEntries.end(), [&Report](const TEntry& Entry) {
    return Entry.Report.Channel == Report.Channel && Entry.Report.Msg == Report.Msg &&
           Entry.Report.Identity == Report.Identity;
  });
}

void TReportBatch::Add(const TChannelReport& Report) {
  const TciMessage& Msg = Report.Msg;
  DebugLogFmt("Event - Account #%d, Type: %d, Q: %d, Code: %d, Group: %d, Zone: %d",
              static_cast<std::int64_t>(Msg.Account), static_cast<int>(Msg.MessageType),
              static_cast<int>(Msg.Qualifier), static_cast<int>(Msg.Code),
              static_cast<int>(Msg.Group), static_cast<std::int64_t>(Msg.Zone));
  // A receiver sends the same frame again while its answer is owed: that copy is the report
  // the batch holds already, and the receiver now waits for the answer to the newest copy.
  for (TEntry& Entry : FEntries)
    if (Entry.Report.Channel == Report.Channel && Entry.Report.Msg == Msg &&
        Entry.Report.Identity == Report.Identity) {
      DebugLog("Resent report: folded into its first copy");
      // Only the answer token moves to the newest copy; the entry's report, outcome and place in
      // the read order stay those of the first copy.
      Entry.Answer = Report.Token;
      return;
    }
  FEntries.push_back(TEntry{Report, Report.Token});
}

bool TReportBatch::Commit() {
  // Later calls repeat the first result without recording anything again.
  if (FDone)
    return FCommitted;
  FCommitted = Record();
  // A failed record undoes the in-memory statuses, so that the reports, once resent, apply them
  // again.
  if (!FCommitted)
    PutStatusesBack();
  // Once FDone is set the hooks record nothing, so later changes belong to no batch and the
  // destructor does not undo them.
  FDone = true;
  if (!FCommitted)
    return false;
  Answer();
  Announce();
  return true;
}

bool TReportBatch::Record() {
  try {
    // A refusal is kept in the entry's outcome. A lost connection, or any exception other than a
    // database refusal, escapes and fails the whole batch.
    for (TEntry& Entry : FEntries)
      RecordReport(Entry);
    // The statuses follow the reports that were stored, in the order they were read.
    const TDateTime Now = FContext.ServerNow();
    // Statuses change only after every statement ran, so refused entries, NoteOnly reports and
    // reports without a server account change no status.
    for (TEntry& Entry : FEntries)
      if (Entry.Outcome == TOutcome::Stored && Entry.Account != nullptr && !Entry.Report.NoteOnly)
        Entry.Account->ProcessEvent(Entry.Report.Msg, Now);
    // Must follow the ProcessEvent calls, because it writes the objects listed in FChanges by the
    // status hooks.
    SaveStatuses();
    CommitTransaction(FContext.Transaction);
    return true;
  } catch (const std::exception& E) {
    FFailure = ExceptionMessage(E);
    DebugLog("A batch of reports was not stored, none is answered: " + FFailure);
    try {
      // A rollback error is only logged, so Record still returns false instead of raising.
      if (FContext.Transaction->Active())
        FContext.Transaction->Rollback();
    } catch (const std::exception& Rollback) {
      DebugLog(std::string("Rollback of the batch failed: ") + Rollback.what());
    }
    return false;
  }
}

void TReportBatch::RecordReport(TEntry& Entry) {
  const TciMessage& Msg = Entry.Report.Msg;
  TVariant AccountID = TVariant::Null();
  TVariant ObjectID = TVariant::Null();
  // Stays the unknown-account code unless an enabled server account with this number is found.
  std::int32_t EventCode = ecUnknownAccount;
  bool EnableAlarms = true;
  const TCIDLinks* Links = TCIDLinks::Of(*FContext.Objects);
  // The installation's account numbers are 16-bit: a larger number (an IP panel's) is no
  // account of it, and must not find one by its low digits.
  if (auto* Account = dynamic_cast<TServerAccount*>(
          Links && Msg.Account <= 0xFFFF
              ? Links->AccountOfNumber(static_cast<std::uint16_t>(Msg.Account))
              : nullptr)) {
    // A disabled account's report is neither recorded nor refused: NoRecord still gets it
    // answered, so its receiver stops resending it.
    if (!Account->Enabled()) {
      Entry.Outcome = TOutcome::NoRecord;
      return;
    }
    // Kept so that Record can apply the report to this account's statuses after all statements
    // have run.
    Entry.Account = Account;
    AccountID = LinkOrID(*Account);
    TCIDGroup* Group = nullptr;
    if (Account->FindGroup(Msg.Group, Group))
      ObjectID = LinkOrID(*Group);
    EnableAlarms = !Account->Maintenance();
    // Example: a restore qualifier with Code 130 gives ecRestoreBase + 130; any other qualifier
    // gives ecReportBase + 130.
    EventCode = (Msg.Qualifier == qfRestore ? ecRestoreBase : ecReportBase) + Msg.Code;
  }
  try {
    // A NoteOnly report runs no PR_CID_EVENT; it counts as stored, and its fate then rests on its
    // note.
    if (!Entry.Report.NoteOnly) {
      TQuery& Query = Statement(*FContext.EventQuery, CidEventSQL);
      Query.ParamByName("ACCOUNT_ID").SetValue(AccountID);
      Query.ParamByName("OBJECT_ID").SetValue(ObjectID);
      Query.ParamByName("EVENT_CODE").SetAsInteger(EventCode);
      Query.ParamByName("ACCOUNT_IDX").SetAsInteger(static_cast<std::int32_t>(Msg.Account));
      Query.ParamByName("GROUP_IDX").SetValue(TVariant::OfInteger(TVarType::SmallInt, Msg.Group));
      Query.ParamByName("ZONE_IDX").SetAsInteger(static_cast<std::int32_t>(Msg.Zone));
      Query.ParamByName("ENABLE_ALARMS").SetAsBoolean(EnableAlarms);
      Query.ExecQuery();
    }
    Entry.Outcome = TOutcome::Stored;
  } catch (const EDatabaseError& E) {
    // Without its connection the whole transaction is gone.
    if (E.ConnectionLost())
      throw;
    // Answer skips Refused entries, so their receivers send them again.
    Entry.Outcome = TOutcome::Refused;
    DebugLog("A report was refused by the database, not answered: " + E.Message());
    return;
  }
  if (Entry.Report.Note.empty())
    return;
  try {
    RecordNote(Entry);
  } catch (const EDatabaseError& E) {
    if (E.ConnectionLost())
      throw;
    // The report itself stands; for a report that is only its note, the note is the report.
    if (Entry.Report.NoteOnly)
      Entry.Outcome = TOutcome::Refused;
    DebugLog("A report's note was refused by the database: " + E.Message());
  }
}

void TReportBatch::RecordNote(const TEntry& Entry) {
  TVariant ObjectID = TVariant::Null();
  const TCIDLinks* Links = TCIDLinks::Of(*FContext.Objects);
  const std::uint32_t Number = Entry.Report.Msg.Account;
  // The note's object is the server account found for the report. Otherwise it is any TCIDAccount
  // the number names, and numbers above FFFF get no object.
  if (Entry.Account != nullptr)
    ObjectID = TVariant(Entry.Account->ID());
  else if (Links != nullptr && Number <= 0xFFFF)
    if (TCIDAccount* Account = Links->AccountOfNumber(static_cast<std::uint16_t>(Number)))
      ObjectID = TVariant(Account->ID());
  TQuery& Query = Statement(*FContext.LogQuery, LogEventSQL);
  Query.ParamByName("COMPONENT_ID").SetAsInteger(FContext.ServiceID);
  Query.ParamByName("USER_ID").SetAsInteger(-1);
  Query.ParamByName("TARGET_USER_ID").SetValue(TVariant::Null());
  Query.ParamByName("LOG_TIME").SetValue(TVariant::Null());
  Query.ParamByName("PRIORITY").SetValue(TVariant::Null());
  Query.ParamByName("EVENT_CODE").SetAsInteger(ecText);
  Query.ParamByName("OBJECT_ID").SetValue(ObjectID);
  Query.ParamByName("PARENT_OBJECT_ID").SetValue(TVariant::Null());
  Query.ParamByName("PARAM1").SetValue(StrToVarLimited(Entry.Report.Note, 200));
  for (const char* Name : {"PARAM2", "PARAM3", "PARAM4", "PARAM5"})
    Query.ParamByName(Name).SetValue(TVariant::Null());
  Query.ParamByName("ALARMS").SetAsBoolean(true);
  Query.ExecQuery();
}

void TReportBatch::SaveStatuses() {
  TSysObjectList& Objects = *FContext.Objects;
  std::set<std::int32_t> Saved;
  for (const TChange& Change : FChanges) {
    // An object changed several times is written once. Its status is read from the object now, so
    // the last change is what gets saved.
    if (!Saved.insert(Change.ID).second)
      continue;
    TCustomSysObject* Obj = Listed(Objects, Change.ID);
    if (Obj == nullptr)
      continue;
    TQuery& Query = Statement(*FContext.StatusQuery, StatusSQL);
    Query.ParamByName("OBJECT_ID").SetAsInteger(Change.ID);
    TBufferProtocol Status(32);
    Obj->WriteStatus(Status);
    // Rewound so that BufferToBlob reads the status from its start.
    Status.SetPosition(0);
    BufferToBlob(Status, Query.ParamByName("STATUS"));
    try {
      Query.ExecQuery();
    } catch (const EDatabaseError& E) {
      if (E.ConnectionLost())
        throw;
      // The reports stand; the status is written again at its next change.
      DebugLogFmt("The status of object %d was refused by the database: %s", Change.ID,
                  E.Message());
    }
  }
}

void TReportBatch::Answer() {
  for (TEntry& Entry : FEntries) {
    // Entries are answered in read order; Refused and Pending ones stay unanswered.
    if (Entry.Outcome != TOutcome::Stored && Entry.Outcome != TOutcome::NoRecord)
      continue;
    try {
      // Uses the newest copy's token. A failing acknowledgement is only logged, because the report
      // is already committed and the remaining reports still need their answers.
      Entry.Report.Channel->Acknowledge(Entry.Answer);
    } catch (const std::exception& E) {
      DebugLog("A stored report could not be answered: " + ExceptionMessage(E));
    }
  }
}

void TReportBatch::Announce() {
  // Every recorded change is announced, including repeated changes of one object, each with the
  // status captured at that moment.
  for (const TChange& Change : FChanges) {
    TBufferProtocol Status(32);
    Status.WriteData(static_cast<std::int32_t>(Change.Status.size()), Change.Status.data());
    FContext.Announce(Change.ID, Status);
  }
}

void TReportBatch::BeforeStatusChange(TCustomSysObject& Obj) {
  // try_emplace keeps only the first status seen for an object, which is its status from before
  // the batch.
  if (!FPuttingBack && !FDone)
    FBefore.try_emplace(Obj.ID(), StatusOf(Obj));
}

void TReportBatch::StatusChanged(TCustomSysObject& Obj) {
  // Every change is kept, unlike FBefore, so that Announce can replay them in order.
  if (!FPuttingBack && !FDone)
    FChanges.push_back(TChange{Obj.ID(), StatusOf(Obj)});
}

void TReportBatch::PutStatusesBack() noexcept {
  // Stops the hooks from recording the status changes that the ReadStatus calls below cause.
  FPuttingBack = true;
  TSysObjectList* Objects = FContext.Objects;
  for (const auto& [ID, Status] : FBefore) {
    try {
      if (TCustomSysObject* Obj = Objects ? Listed(*Objects, ID) : nullptr) {
        TBufferProtocol Buffer(32);
        Buffer.WriteData(static_cast<std::int32_t>(Status.size()), Status.data());
        Buffer.SetPosition(0);
        // A failure is logged and the remaining objects are still restored, since nothing may
        // escape this noexcept function.
        Obj->ReadStatus(Buffer, Buffer.Size());
      }
    } catch (const std::exception& E) {
      DebugLogFmt("The status of object %d could not be put back: %s", ID, E.what());
    }
  }
  // Both are cleared so that the destructor, or a later call, cannot restore or announce the same
  // changes twice.
  FBefore.clear();
  FChanges.clear();
  FPuttingBack = false;
}

}  // namespace pelmar
