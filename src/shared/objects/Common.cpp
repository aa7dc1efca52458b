/*
 * Keeps system objects and their lists in step with records read from and written to
 * TBufferProtocol buffers. TCustomSysObject writes itself as an ID, a record length and fixed
 * fields, then a length-prefixed properties section and a length-prefixed status section, and
 * reads that layout back. It reports each change through Begin/End pairs, which BeginUpdate and
 * BeginStatusUpdate gather into one notice. TSysObjectList indexes objects by ID under FLock and
 * passes their notices to its events unless it is loading, clearing or the object is restoring; it
 * also applies added, changed and deleted actions from buffers and merges a fresh set of objects
 * in locked turns. TGeneralSysObject keeps properties and status as raw byte blocks; TSysService
 * keeps versions, dates, info text, a configuration block and an online status.
 */
#include "Common.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "Debug.h"
#include "Exception.h"
#include "Format.h"

namespace pelmar {

namespace {

// The status texts that ClearStatus and SetOnline put into FStatusText; they are compared with it
// as strings.
const char* const OnlineText = "в сети";
const char* const OfflineText = "не в сети";

// Raises unless 0 <= Length <= Available: a length read from a record must lie inside what
// holds it.
void CheckLength(const char* What, std::int32_t Length, std::int32_t Available) {
  // For example, Length 10 with Available 8 raises "Invalid ... length 10 (8 bytes available)"; a
  // negative Available is reported as 0.
  if (Length < 0 || Length > Available)
    throw Exception(Format("Invalid %s length %d (%d bytes available)", What, Length,
                           Available < 0 ? 0 : Available));
}

// Raises when a reader went past the end of what it was given.
void CheckConsumed(const char* What, const TBufferProtocol& Buffer, std::int32_t End) {
  // A reader that stopped short of End passes; the caller then moves the position to End itself.
  if (Buffer.Position() > End)
    throw Exception(
        Format("Invalid %s: %d bytes read beyond its end", What, Buffer.Position() - End));
}

// A NaN on either side counts as the same date. So setting NaN does nothing, and while NaN is
// stored every other value is ignored too.
bool SameDate(TDateTime A, TDateTime B) {
  return std::isnan(A) || std::isnan(B) || A == B;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TCustomSysObject

TCustomSysObject::TCustomSysObject(TCreateKey) {}

// Own makes the object keep its own status, which ReadRecord then leaves alone. ReadOnly makes
// setters raise unless the object is a clone or loading. FOwnStatus is set before ClearStatus runs
// because TSysService picks its default status from it. A clone copies its source through Assign
// before it takes the source's list pointer, so the copy's notices do not reach that list; later
// changes of the clone do, although the list does not hold it.
void TCustomSysObject::AfterConstruction(TCreateMode Mode, TCustomSysObject* Source) {
  FIsClone = Mode == TCreateMode::Clone;
  if (Mode == TCreateMode::Own)
    FOwnStatus = true;
  FTypeName = GetTypeName();
  ClearStatus();
  if (Mode == TCreateMode::ReadOnly)
    FReadOnly = true;
  if (FIsClone && Source != nullptr) {
    Assign(*Source);
    FOwnerList = Source->FOwnerList;
  }
}

// The listed object sends olaBeforeDelete, leaves the list, then sends olaDeleted, and the
// destructor logs any handler exception instead of letting it out. A clone's list hears
// olaBeforeDelete but not olaDeleted. An object freed by TSysObjectList::Delete or Clear has
// already left the index, so it only sends oaDestroy.
TCustomSysObject::~TCustomSysObject() {
  if (TSysObjectList* List = FOwnerList) {
    try {
      NotifyChange(olaBeforeDelete);
      List->Notify(*this, olaBeforeDelete);
    } catch (...) {
      DebugLogFmt("Object %d: olaBeforeDelete handler failed while destroying: %s", FID,
                  DescribeCurrentException());
    }
    // The clone's list does not hold it, and must not hear that the original was deleted.
    if (FIsClone) {
      FOwnerList = nullptr;
      List = nullptr;
    } else {
      try {
        List->Remove(this);
      } catch (...) {
        DebugLogFmt("Object %d: could not leave its list while destroying: %s", FID,
                    DescribeCurrentException());
      }
    }
    try {
      NotifyChange(olaDeleted);
      if (List != nullptr)
        List->Notify(*this, olaDeleted);
    } catch (...) {
      DebugLogFmt("Object %d: olaDeleted handler failed while destroying: %s", FID,
                  DescribeCurrentException());
    }
  }
  try {
    NotifyChange(oaDestroy);
  } catch (...) {
    DebugLogFmt("Object %d: oaDestroy handler failed: %s", FID, DescribeCurrentException());
  }
}

// Each setter below follows one pattern. An equal value returns without any notice. BeginChange
// can raise for a read-only object before the field changes, and EndChange announces the change or
// counts it inside an update.
void TCustomSysObject::SetID(std::int32_t Value) {
  if (Value == FID)
    return;
  BeginChange();
  FID = Value;
  EndChange();
}

void TCustomSysObject::SetName(const std::string& Value) {
  if (Value == FName)
    return;
  BeginChange();
  FName = Value;
  EndChange();
}

void TCustomSysObject::SetEnabled(bool Value) {
  if (Value == FEnabled)
    return;
  BeginChange();
  FEnabled = Value;
  EndChange();
}

void TCustomSysObject::SetAttrFlag(bool Value) {
  if (Value == FAttrFlag)
    return;
  BeginChange();
  FAttrFlag = Value;
  EndChange();
}

void TCustomSysObject::SetDescription(const TVariant& Value) {
  if (Value == FDescription)
    return;
  BeginChange();
  FDescription = Value;
  EndChange();
}

void TCustomSysObject::SetAttrByte1(std::uint8_t Value) {
  if (Value == FAttrByte1)
    return;
  BeginChange();
  FAttrByte1 = Value;
  EndChange();
}

void TCustomSysObject::SetAttrByte2(std::uint8_t Value) {
  if (Value == FAttrByte2)
    return;
  BeginChange();
  FAttrByte2 = Value;
  EndChange();
}

void TCustomSysObject::SetAttrByte3(std::uint8_t Value) {
  if (Value == FAttrByte3)
    return;
  BeginChange();
  FAttrByte3 = Value;
  EndChange();
}

void TCustomSysObject::SetTypeName(const std::string& Value) {
  if (Value == FTypeName)
    return;
  BeginChange();
  FTypeName = Value;
  EndChange();
}

// The base class drops the caption, so the caption field of a record it reads leaves FCaption as
// it is; TGeneralSysObject overrides this.
void TCustomSysObject::SetCaption(const std::string&) {}

void TCustomSysObject::SetServiceID(std::uint8_t Value) {
  if (Value == FServiceID)
    return;
  BeginChange();
  FServiceID = Value;
  EndChange();
}

// FLoading lets LoadFromBuffer and RollBack write into a read-only object.
void TCustomSysObject::CheckWritable() {
  if (FReadOnly && !FIsClone && !FLoading)
    throw EBugCheckError("Object is readonly! Use clone for update!");
}

// Inside an update only the first change sends oaBeforeChange; DoBeforeChange sets FChangePending
// to mark it.
void TCustomSysObject::BeginChange() {
  CheckWritable();
  if (!(FUpdateCount > 0 && FChangePending))
    DoBeforeChange();
}

// Outside an update the change is announced at once; inside one it is counted, so that the
// outermost EndUpdate announces once.
void TCustomSysObject::EndChange() {
  if (FUpdateCount <= 0)
    DoChanged();
  else
    ++FChangeCount;
}

void TCustomSysObject::DoBeforeChange() {
  if (FUpdateCount > 0)
    FChangePending = true;
  NotifyChange(oaBeforeChange);
  if (FOwnerList != nullptr)
    FOwnerList->Notify(*this, oaBeforeChange);
}

void TCustomSysObject::DoChanged() {
  NotifyChange(oaChanged);
  if (FOwnerList != nullptr)
    FOwnerList->Notify(*this, oaChanged);
}

// Levels nest. FChangeCount restarts only when the outermost level opens, so it counts every
// change made under that level.
void TCustomSysObject::BeginUpdate() {
  if (FUpdateCount == 0)
    FChangeCount = 0;
  ++FUpdateCount;
}

// For example, BeginUpdate, two setters that change values, then EndUpdate returns 2 and sends
// oaChanged once. Closing the outermost level also ends FLoading, which is how LoadFromBuffer's
// loading state ends.
std::int32_t TCustomSysObject::EndUpdate() {
  if (FUpdateCount <= 0)
    throw EBugCheckError("EndUpdate without BeginUpdate!");
  const std::int32_t Count = FChangeCount;
  if (--FUpdateCount == 0) {
    FLoading = false;
    const bool Changed = FChangePending || Count > 0;
    FChangePending = false;
    if (Changed)
      DoChanged();
  }
  return Count;
}

// Closes a level without any notice, drops a pending change at the outermost level, and ignores a
// call with no open level.
void TCustomSysObject::CancelUpdate() {
  if (FUpdateCount <= 0)
    return;
  if (--FUpdateCount == 0) {
    FLoading = false;
    FChangePending = false;
  }
}

// No before-status notice is sent while an open update already counted property changes, or when
// one was already sent inside the open status update.
void TCustomSysObject::BeginStatusChange() {
  if ((FUpdateCount > 0 && FChangeCount > 0) || (FStatusUpdateCount > 0 && FStatusPending))
    return;
  DoBeforeStatusChange();
}

// Outside a status update the change is announced at once; inside one it is counted for
// EndStatusUpdate.
void TCustomSysObject::EndStatusChange() {
  if (FStatusUpdateCount <= 0)
    DoStatusChanged();
  else
    ++FStatusChangeCount;
}

void TCustomSysObject::BeginStatusUpdate() {
  if (FStatusUpdateCount == 0)
    FStatusChangeCount = 0;
  ++FStatusUpdateCount;
}

// At the outermost level it announces once if a before-status notice was sent or changes were
// counted. Counted changes are not announced while an open property update has counted changes of
// its own.
std::int32_t TCustomSysObject::EndStatusUpdate() {
  if (FStatusUpdateCount <= 0)
    throw EBugCheckError("EndStatusUpdate without BeginStatusUpdate!");
  const std::int32_t Count = FStatusChangeCount;
  if (--FStatusUpdateCount == 0) {
    const bool Announce = FStatusPending || (Count > 0 && !(FUpdateCount > 0 && FChangeCount > 0));
    FStatusPending = false;
    if (Announce)
      DoStatusChanged();
  }
  return Count;
}

// Only the list hears this; the object's own status handlers get only the notice that comes after
// the change.
void TCustomSysObject::DoBeforeStatusChange() {
  if (FStatusUpdateCount > 0)
    FStatusPending = true;
  if (FOwnerList != nullptr)
    FOwnerList->NotifyBeforeStatusChange(*this);
}

// Clones never announce status changes, either to their handlers or to the list.
void TCustomSysObject::DoStatusChanged() {
  if (FIsClone)
    return;
  NotifyStatus(oaChanged);
  if (FOwnerList != nullptr)
    FOwnerList->NotifyStatusChange(*this);
}

void TCustomSysObject::AddChangeHandler(TSOActionEvent Handler) {
  FChangeHandlers.push_back(std::move(Handler));
}

void TCustomSysObject::AddStatusHandler(TSOActionEvent Handler) {
  FStatusHandlers.push_back(std::move(Handler));
}

// Handlers run from the newest registered back to the first. A handler added during the pass is
// past the starting index and is not called in that pass.
void TCustomSysObject::NotifyHandlers(const std::vector<TSOActionEvent>& Handlers,
                                      TObjectAction Action) {
  // By index and on a copy: a handler may register further handlers while it runs.
  for (std::size_t I = Handlers.size(); I-- > 0;) {
    if (I >= Handlers.size())
      continue;
    const TSOActionEvent Handler = Handlers[I];
    if (Handler)
      Handler(*this, Action);
  }
}

void TCustomSysObject::NotifyChange(TObjectAction Action) {
  NotifyHandlers(FChangeHandlers, Action);
}

void TCustomSysObject::NotifyStatus(TObjectAction Action) {
  NotifyHandlers(FStatusHandlers, Action);
}

void TCustomSysObject::WriteStatus(TBufferProtocol&) {}

void TCustomSysObject::ReadStatus(TBufferProtocol&, std::int32_t) {}

void TCustomSysObject::SaveToBuffer(TBufferProtocol& Buffer) {
  WriteRecord(Buffer, true);
}

// Compares the serialised records without status, so the ID, name, type name, caption and
// properties all count. A TSysService rebuilds its configuration while it writes.
bool TCustomSysObject::SamePropertiesAs(TCustomSysObject& Other) {
  TBufferProtocol Mine(64);
  TBufferProtocol Theirs(64);
  WriteRecord(Mine, false);
  Other.WriteRecord(Theirs, false);
  return Mine.Size() == Theirs.Size() &&
         std::equal(Mine.Data(), Mine.Data() + Mine.Size(), Theirs.Data());
}

// The length fields are first written as 0 and filled in afterwards, and no length counts its own
// 4 bytes. For example, WriteProperties that writes 6 bytes leaves Position at PropertiesAt + 10,
// so 10 - 4 = 6 is stored. The record length runs from just after its own field to the end of the
// status section, the two section length fields included.
void TCustomSysObject::WriteRecord(TBufferProtocol& Buffer, bool WithStatus) {
  Buffer.WriteInteger(FID);
  const std::int32_t RecordAt = Buffer.Position();
  Buffer.WriteInteger(0);
  Buffer.WriteString(FName);
  Buffer.WriteString(FTypeName);
  Buffer.WriteByte(FServiceID);
  Buffer.WriteBoolean(FEnabled);
  Buffer.WriteBoolean(FAttrFlag);
  Buffer.WriteVariant(FDescription);
  Buffer.WriteByte(FAttrByte1);
  Buffer.WriteByte(FAttrByte2);
  Buffer.WriteString(FCaption);

  const std::int32_t PropertiesAt = Buffer.Position();
  Buffer.WriteInteger(0);
  WriteProperties(Buffer);
  Buffer.WriteIntegerAt(Buffer.Position() - PropertiesAt - 4, PropertiesAt);

  const std::int32_t StatusAt = Buffer.Position();
  Buffer.WriteInteger(0);
  if (WithStatus)
    WriteStatus(Buffer);
  Buffer.WriteIntegerAt(Buffer.Position() - StatusAt - 4, StatusAt);

  Buffer.WriteIntegerAt(Buffer.Position() - RecordAt - 4, RecordAt);
}

void TCustomSysObject::ReadRecord(TBufferProtocol& Buffer) {
  // The record's extent is checked before any value is applied, so that a record cut short by
  // its sender changes nothing.
  const std::int32_t NewID = Buffer.ReadInteger();
  // The length must fit in what is left of the buffer; RecordEnd then bounds both sections.
  const std::int32_t RecordLength = Buffer.ReadInteger();
  CheckLength("object record", RecordLength, Buffer.Size() - Buffer.Position());
  const std::int32_t RecordEnd = Buffer.Position() + RecordLength;

  SetID(NewID);
  SetName(Buffer.ReadString());
  SetTypeName(Buffer.ReadString());
  SetServiceID(Buffer.ReadByte());
  SetEnabled(Buffer.ReadBoolean());
  SetAttrFlag(Buffer.ReadBoolean());
  TVariant Description;
  Buffer.ReadVariant(Description);
  SetDescription(Description);
  SetAttrByte1(Buffer.ReadByte());
  SetAttrByte2(Buffer.ReadByte());
  SetCaption(Buffer.ReadString());

  // Each section is left at the offset its length gives, however much of it the reader used.
  const std::int32_t PropertiesLength = Buffer.ReadInteger();
  const std::int32_t PropertiesAt = Buffer.Position();
  CheckLength("properties section", PropertiesLength, RecordEnd - PropertiesAt);
  // An empty properties section does not call ReadProperties, so the object's current properties
  // stay as they are.
  if (PropertiesLength > 0) {
    ReadProperties(Buffer, PropertiesLength);
    CheckConsumed("properties section", Buffer, PropertiesAt + PropertiesLength);
  }
  Buffer.SetPosition(PropertiesAt + PropertiesLength);

  const std::int32_t StatusLength = Buffer.ReadInteger();
  const std::int32_t StatusAt = Buffer.Position();
  CheckLength("status section", StatusLength, RecordEnd - StatusAt);
  // An object that owns its status skips this section, but its length was still checked, and the
  // final SetPosition moves past it. The status update makes several status setters announce once.
  if (!FOwnStatus) {
    BeginStatusUpdate();
    try {
      // An empty status section brings the object back to its default status.
      if (StatusLength < 1)
        ClearStatus();
      else
        ReadStatus(Buffer, StatusLength);
      CheckConsumed("status section", Buffer, StatusAt + StatusLength);
    } catch (...) {
      EndStatusUpdate();
      throw;
    }
    EndStatusUpdate();
  }
  // Whatever a newer sender appended after the status section belongs to the record too.
  Buffer.SetPosition(RecordEnd);
}

// FLoading lets a read-only object load, and the outermost EndUpdate or RollBack ends it. A backup
// is taken only for an object that owns its status, was loaded before or is listed. A first load
// of a free object that fails therefore keeps whatever fields were read before the failure.
void TCustomSysObject::LoadFromBuffer(TBufferProtocol& Buffer) {
  const bool WasLoading = FLoading;
  FLoading = true;
  std::unique_ptr<TBufferProtocol> Backup;
  const std::int32_t SavedUpdateCount = FUpdateCount;
  try {
    // An object in a list is backed up too, so that a bad record never leaves a half-loaded
    // object in the list.
    if (FOwnStatus || FLoaded || FOwnerList != nullptr) {
      Backup = std::make_unique<TBufferProtocol>(64);
      SaveToBuffer(*Backup);
    }
  } catch (...) {
    FLoading = WasLoading;
    throw;
  }
  BeginUpdate();
  try {
    ReadRecord(Buffer);
    FLoaded = true;
    // A handler of the oaChanged sent here can raise too; RollBack then finds the update level
    // already closed.
    EndUpdate();
  } catch (...) {
    RollBack(Backup.get(), SavedUpdateCount);
    throw;
  }
  FRestoring = false;
}

// The backup is read back under FRestoring, which makes the list ignore every notice, while the
// object's own handlers still hear the closing oaChanged. For example, with SavedUpdateCount 0 and
// the load's level still open (count 1), no new level is opened, and the EndUpdate at the end
// brings the count back to 0. If the failure came from EndUpdate, the count is already 0, so a
// level is opened first. If the restore itself fails, the loop closes the extra levels without any
// notice.
void TCustomSysObject::RollBack(TBufferProtocol* Backup, std::int32_t SavedUpdateCount) noexcept {
  if (Backup != nullptr) {
    try {
      if (FUpdateCount == SavedUpdateCount)
        BeginUpdate();
      FRestoring = true;
      FLoading = true;
      Backup->SetPosition(0);
      ReadRecord(*Backup);
      EndUpdate();
    } catch (...) {
      DebugLogFmt("Object %d: restoring the previous state failed: %s", FID,
                  DescribeCurrentException());
    }
  }
  // Close what the load opened without a notification; an outer update keeps its level.
  while (FUpdateCount > SavedUpdateCount)
    CancelUpdate();
  FRestoring = false;
}

// The whole record of Source, status included, is copied through a buffer inside one update, so
// the copy ends with a single oaChanged.
void TCustomSysObject::Assign(TCustomSysObject& Source) {
  BeginUpdate();
  try {
    TBufferProtocol Buffer(64);
    Source.SaveToBuffer(Buffer);
    Buffer.SetPosition(0);
    LoadFromBuffer(Buffer);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// The type name stands in when the caption is UnknownObjectCaption.
std::string TCustomSysObject::KindText() const {
  return FCaption == UnknownObjectCaption ? FTypeName : FCaption;
}

// ---------------------------------------------------------------------------------------------
// TSysObjectList

namespace {

// Names passed to the lock guard on each acquire or release, so that a trace shows which region
// held FLock.
const std::string LockAdd = "TSysObjectList.Add";
const std::string LockAddExcept = "TSysObjectList.Add/Except";
const std::string LockDelete = "TSysObjectList.Delete";
const std::string LockDeleteNotFound = "TSysObjectList.Delete/NotFound";
const std::string LockDeleteNotify = "TSysObjectList.Delete/Notify";
const std::string LockDeleteDelete = "TSysObjectList.Delete/Delete";
const std::string LockMerge = "TSysObjectList.MergeObjects";
const std::string LockDeleteNotify2 = "TSysObjectList.Delete/Notify2";
const std::string LockDeleteExcept = "TSysObjectList.Delete/Except";
const std::string LockRemove = "TSysObjectList.Remove";
const std::string LockRemoveNotFound = "TSysObjectList.Remove/NotFound";
const std::string LockClear = "TSysObjectList.Clear";
const std::string LockLoad = "TSysObjectList.Load";
const std::string LockSave = "TSysObjectList.ObjectsSaveToBufferFilter";
const std::string LockLoadMulti = "TSysObjectList.ObjectLoadMulti";
const std::string LockObjectLoad = "TSysObjectList.ObjectLoad";
const std::string LockFind = "TSysObjectList.Find";
const std::string LockFindById = "TSysObjectList.FindById";

}  // namespace

// With dupError, AddObject raises for an ID the index already holds.
TSysObjectList::TSysObjectList(std::unique_ptr<TSysObjectLinks> Links)
    : FIndex(true, dupError), FLinks(std::move(Links)) {}

// Clear frees every held object. A failure is logged, because an exception must not leave a
// destructor.
TSysObjectList::~TSysObjectList() {
  try {
    Clear();
  } catch (...) {
    DebugLogFmt("TSysObjectList: clearing the list on destruction failed: %s",
                DescribeCurrentException());
  }
}

// Callers hold FLock. The lookup by ID finds the entry directly; the linear scan is used only when
// that entry is another object. Returns -1 when Obj is not indexed.
std::int32_t TSysObjectList::IndexOfObject(const TCustomSysObject* Obj) const {
  std::int32_t Index;
  if (FIndex.Find(Obj->ID(), Index) && FIndex.GetObject(Index) == Obj)
    return Index;
  // The object's ID changed while it was held: find the object itself.
  for (std::int32_t I = 0; I < FIndex.GetCount(); ++I)
    if (FIndex.GetObject(I) == Obj)
      return I;
  return -1;
}

// The pointer is read under the lock. Once the guard is released, another thread may delete the
// object.
bool TSysObjectList::FindById(std::int32_t ID, TCustomSysObject*& Obj) const {
  TCriticalSectionGuard Guard(FLock, LockFindById);
  void* Found = nullptr;
  const bool Result = FIndex.FindObject(ID, Found);
  Obj = static_cast<TCustomSysObject*>(Found);
  return Result;
}

// Returns the first match in index order; Obj is left unchanged when nothing matches.
bool TSysObjectList::Find(const TObjectFilter& Predicate, TCustomSysObject*& Obj) const {
  TCriticalSectionGuard Guard(FLock, LockFind);
  for (std::int32_t I = 0; I < FIndex.GetCount(); ++I) {
    TCustomSysObject* Candidate = Items(I);
    if (Predicate(*Candidate)) {
      Obj = Candidate;
      return true;
    }
  }
  return false;
}

std::int32_t TSysObjectList::Add(TCustomSysObject* Obj) {
  if (Obj->IsClone())
    throw EBugCheckError("Can not add clone to list!");
  if (Obj->FOwnerList != nullptr)
    throw EBugCheckError(Format("Object %d is already in a list!", Obj->ID()));
  // The before-add notices run before anything is changed, so a handler that raises leaves the
  // list as it was.
  Obj->NotifyChange(olaBeforeAdd);
  Notify(*Obj, olaBeforeAdd);

  std::int32_t Index;
  {
    TCriticalSectionGuard Guard(FLock, LockAdd);
    Index = FIndex.AddObject(Obj->ID(), Obj);
    Obj->FOwnerList = this;
    if (FLinks) {
      try {
        FLinks->Entered(*Obj);
      } catch (...) {
        // A failed link takes the entry back out. The before-add notices were already sent, but no
        // olaAdded follows.
        FIndex.Delete(Index);
        Obj->FOwnerList = nullptr;
        throw;
      }
    }
  }

  // The handlers run outside the lock.
  try {
    Obj->NotifyChange(olaAdded);
    Notify(*Obj, olaAdded);
  } catch (...) {
    // A failed olaAdded handler takes the object out of the index and the links again; the caller
    // still owns it. The Index returned on success is its position at insertion, which later
    // handlers may have moved.
    TCriticalSectionGuard Guard(FLock, LockAddExcept);
    Unindex(Obj);
    throw;
  }
  return Index;
}

// Frees an object that was in no list when Obj goes out of scope. The list's own events still hear
// both delete notices, and the destructor adds only oaDestroy.
void TSysObjectList::DeleteUnlisted(std::unique_ptr<TCustomSysObject> Obj) {
  Obj->NotifyChange(olaBeforeDelete);
  Notify(*Obj, olaBeforeDelete);
  Obj->NotifyChange(olaDeleted);
  Notify(*Obj, olaDeleted);
}

// An object held by another list returns -1 and is neither notified nor freed. If an
// olaBeforeDelete handler raises, the object stays listed. After the object is freed, the
// dependents captured by FLinks are deleted too, and the old index is returned.
std::int32_t TSysObjectList::Delete(TCustomSysObject* Obj) {
  if (Obj->FOwnerList == nullptr) {
    DeleteUnlisted(std::unique_ptr<TCustomSysObject>(Obj));
    return -1;
  }

  // The handlers run outside the lock, so it is taken twice; each release is traced under a name
  // that tells which way the region ended.
  std::int32_t Index;
  {
    TCriticalSectionGuard Guard(FLock, LockDelete);
    Index = Obj->FOwnerList == this ? IndexOfObject(Obj) : -1;
    if (Index < 0) {
      Guard.Release(LockDeleteNotFound);
      return -1;
    }
    Guard.Release(LockDeleteNotify);
  }

  Obj->NotifyChange(olaBeforeDelete);
  Notify(*Obj, olaBeforeDelete);

  // The dependents are remembered with their IDs: by the time they are deleted a handler may
  // have deleted one already, and only those still here are touched.
  std::vector<std::pair<std::int32_t, TCustomSysObject*>> Dependents;
  {
    TCriticalSectionGuard Guard(FLock, LockDeleteDelete);
    if (FLinks)
      for (TCustomSysObject* Dependent : FLinks->Dependents(*Obj))
        Dependents.emplace_back(Dependent->ID(), Dependent);
    // Unindex clears FOwnerList, so the destructor at delete Obj sends only oaDestroy.
    Unindex(Obj);
    Guard.Release(LockDeleteNotify2);
  }

  try {
    Obj->NotifyChange(olaDeleted);
    Notify(*Obj, olaDeleted);
  } catch (...) {
    // PutBack either lists Obj again or frees it; Obj must not be used after this.
    PutBack(Obj);
    throw;
  }
  delete Obj;
  DeleteDependents(Dependents);
  return Index;
}

void TSysObjectList::PutBack(TCustomSysObject* Obj) {
  TCriticalSectionGuard Guard(FLock, LockDeleteExcept);
  try {
    FIndex.AddObject(Obj->ID(), Obj);
    Obj->FOwnerList = this;
  } catch (...) {
    // The ID was taken meanwhile: Obj cannot go back, so it is freed with the error reported,
    // outside the lock.
    Guard.Release(LockDeleteExcept);
    DebugLogFmt("TSysObjectList.Delete: object %d could not be put back: %s", Obj->ID(),
                DescribeCurrentException());
    delete Obj;
    throw;
  }
  if (FLinks) {
    try {
      FLinks->Entered(*Obj);
    } catch (...) {
      // Back in the list but not linked: it stays, and the deletion's failure is reported.
      DebugLogFmt("TSysObjectList.Delete: object %d could not be linked again: %s", Obj->ID(),
                  DescribeCurrentException());
    }
  }
}

// Each dependent is touched only if the same pointer is still indexed under the ID it had. Delete
// recurses, so dependents of dependents go too. Every dependent is tried; the first error is
// raised at the end and later ones are dropped.
void TSysObjectList::DeleteDependents(
    const std::vector<std::pair<std::int32_t, TCustomSysObject*>>& Dependents) {
  std::exception_ptr First;
  for (const auto& [ID, Dependent] : Dependents) {
    {
      TCriticalSectionGuard Guard(FLock, LockFindById);
      void* Found = nullptr;
      if (!FIndex.FindObject(ID, Found) || Found != Dependent)
        continue;
    }
    try {
      Delete(Dependent);
    } catch (...) {
      if (!First)
        First = std::current_exception();
    }
  }
  if (First)
    std::rethrow_exception(First);
}

// Callers hold FLock. Links are released before the entry goes, and FOwnerList is cleared even
// when no entry was found.
void TSysObjectList::Unindex(TCustomSysObject* Obj) {
  if (FLinks)
    FLinks->Leaving(*Obj);
  const std::int32_t At = IndexOfObject(Obj);
  if (At >= 0)
    FIndex.Delete(At);
  Obj->FOwnerList = nullptr;
}

// Takes Obj out without notices and without freeing it; the caller owns it afterwards. A listed
// object's destructor uses this to leave the list.
std::int32_t TSysObjectList::Remove(TCustomSysObject* Obj) {
  TCriticalSectionGuard Guard(FLock, LockRemove);
  const std::int32_t Index = Obj->FOwnerList == this ? IndexOfObject(Obj) : -1;
  if (Index < 0) {
    Guard.Release(LockRemoveNotFound);
    return -1;
  }
  Unindex(Obj);
  return Index;
}

// FClearing keeps the list's events quiet while each destructor sends its notices.
void TSysObjectList::Clear() {
  TCriticalSectionGuard Guard(FLock, LockClear);
  FClearing = true;
  try {
    // From the end: each destructor takes its object out of the index, and removing the last
    // entry moves nothing.
    while (FIndex.GetCount() > 0) {
      const std::int32_t Last = FIndex.GetCount() - 1;
      TCustomSysObject* Obj = Items(Last);
      delete Obj;
      // If a destructor left its entry in place, for example because its Remove failed and was
      // only logged, the entry is dropped here so the loop cannot free the same object twice.
      if (FIndex.GetCount() > Last && FIndex.GetObject(Last) == Obj)
        FIndex.Delete(Last);
    }
  } catch (...) {
    FClearing = false;
    throw;
  }
  FClearing = false;
}

// OnLoad runs with the list's notices off. OnLoaded runs after them with notices on, still under
// the lock, and is skipped when OnLoad raises.
void TSysObjectList::Load() {
  TCriticalSectionGuard Guard(FLock, LockLoad);
  FLoading = true;
  try {
    if (OnLoad)
      OnLoad();
  } catch (...) {
    FLoading = false;
    throw;
  }
  FLoading = false;
  if (OnLoaded)
    OnLoaded();
}

// The previous FLoading is restored rather than cleared, so a call nested in Load keeps the list
// quiet until Load ends.
void TSysObjectList::ChangeQuietly(const std::function<void()>& Change) {
  TCriticalSectionGuard Guard(FLock, LockLoad);
  const bool Was = FLoading;
  FLoading = true;
  try {
    Change();
  } catch (...) {
    FLoading = Was;
    throw;
  }
  FLoading = Was;
}

// Before-actions go to OnBeforeChange; every other action, oaDestroy included, goes to OnChange.
// The object's own handlers were already called by the object and are not silenced here.
void TSysObjectList::Notify(TCustomSysObject& Obj, TObjectAction Action) {
  if (FLoading || FClearing || Obj.Restoring())
    return;
  if (Action == oaBeforeChange || Action == olaBeforeAdd || Action == olaBeforeDelete) {
    if (OnBeforeChange)
      OnBeforeChange(Obj, Action);
  } else if (OnChange) {
    OnChange(Obj, Action);
  }
}

void TSysObjectList::NotifyBeforeStatusChange(TCustomSysObject& Obj) {
  if (FLoading || FClearing)
    return;
  if (OnBeforeStatusChange)
    OnBeforeStatusChange(Obj);
}

void TSysObjectList::NotifyStatusChange(TCustomSysObject& Obj) {
  if (FLoading || FClearing)
    return;
  if (OnStatusChange)
    OnStatusChange(Obj);
}

// The format ApplyListAction reads: the action byte, then the full record for a change or add, the
// ID for a delete, and nothing more for other actions.
void TSysObjectList::WriteListAction(TCustomSysObject& Obj, TObjectAction Action,
                                     TBufferProtocol& Buffer) {
  Buffer.WriteByte(Action);
  if (Action == oaChanged || Action == olaAdded)
    Obj.SaveToBuffer(Buffer);
  else if (Action == olaDeleted)
    Buffer.WriteInteger(Obj.ID());
}

// Writes a count and then one olaAdded entry per object that passes the filter, the format
// ObjectLoadMulti reads. An empty list writes a count of 0 before any lock is taken.
void TSysObjectList::ObjectsSaveToBufferFilter(TBufferProtocol& Buffer,
                                               const TObjectFilter& Filter) {
  const std::int32_t CountAt = Buffer.Position();
  Buffer.WriteInteger(0);
  if (Count() == 0)
    return;
  std::int32_t Written = 0;
  TCriticalSectionGuard Guard(FLock, LockSave);
  for (std::int32_t I = 0; I < FIndex.GetCount(); ++I) {
    TCustomSysObject* Obj = Items(I);
    if (Filter(*Obj)) {
      Buffer.WriteByte(olaAdded);
      Obj->SaveToBuffer(Buffer);
      ++Written;
    }
  }
  Buffer.WriteIntegerAt(Written, CountAt);
}

// Moves past one record by its length without reading its fields. For example, with Size 100,
// Position 8 and Length 0x7FFFFFF0, the 92 bytes left are fewer than Length, so it raises instead
// of overflowing.
void TSysObjectList::SkipObject(TBufferProtocol& Buffer) {
  Buffer.ReadInteger();  // ID
  const std::int32_t Length = Buffer.ReadInteger();
  if (Length < 0)
    throw Exception(Format("Invalid object record length %d", Length));
  // Compared before adding: a length near 2^31 must not wrap the position.
  if (Length > Buffer.Size() - Buffer.Position())
    throw Exception("Attempt to move beyond end of buffer!");
  Buffer.SetPosition(Buffer.Position() + Length);
}

namespace {

// The type name of the record at the buffer's position; the position is left where it was.
std::string PeekTypeName(TBufferProtocol& Buffer) {
  const std::int32_t At = Buffer.Position();
  std::string Result;
  try {
    Buffer.ReadInteger();  // ID
    Buffer.ReadInteger();  // record length
    Buffer.ReadString();   // name
    // The type name is the second string of a record, after the name, as WriteRecord writes it.
    Result = Buffer.ReadString();
  } catch (...) {
    Buffer.SetPosition(At);
    throw;
  }
  Buffer.SetPosition(At);
  return Result;
}

}  // namespace

// Returns the object only when a change or add hits a known ID; a new object, a delete or a
// skipped record returns null. For change and add the ID is only peeked, so the record is read
// from its start. An add of a known ID updates that object, and a delete of an unknown ID consumes
// just the ID.
TCustomSysObject* TSysObjectList::ApplyListAction(TBufferProtocol& Buffer, bool Remote) {
  const std::uint8_t Action = Buffer.ReadByte();
  if (Action != oaChanged && Action != olaAdded && Action != olaDeleted)
    throw EAssertionFailed(Format("Invalid list action (%s, line %d)", "Common.cpp", __LINE__));

  const std::int32_t RecordAt = Buffer.Position();
  const std::int32_t ID = Action == olaDeleted ? Buffer.ReadInteger() : Buffer.PeekInteger();
  TCustomSysObject* Obj = nullptr;
  if (!FindById(ID, Obj)) {
    if (Action == oaChanged)
      SkipObject(Buffer);
    if (Action == olaAdded)
      AddFromRecord(Buffer, RecordAt, Remote);
    return nullptr;
  }
  if (Action == olaDeleted) {
    DeleteListed(*Obj, Remote);
    return nullptr;
  }
  // A change, or an add of a known object, which updates it.
  UpdateFromRecord(*Obj, Buffer, Remote);
  return Obj;
}

// OnCreateObject builds the object from the record. When it builds none, the position goes back to
// RecordAt and the record is skipped. FRemoteChange marks the add as coming from a remote source
// while its handlers run, and is cleared only if the object is still listed afterwards.
void TSysObjectList::AddFromRecord(TBufferProtocol& Buffer, std::int32_t RecordAt, bool Remote) {
  std::unique_ptr<TCustomSysObject> Created;
  if (OnCreateObject)
    Created = OnCreateObject(Buffer);
  if (!Created) {
    Buffer.SetPosition(RecordAt);
    SkipObject(Buffer);
    return;
  }
  Created->FRemoteChange = Remote;
  const std::int32_t AddedID = Created->ID();
  Add(Created.get());  // on failure the object is freed with Created
  TCustomSysObject* Added = Created.release();
  // A handler may have deleted the new object already.
  TCustomSysObject* Obj = nullptr;
  if (FindById(AddedID, Obj) && Obj == Added)
    Added->FRemoteChange = false;
}

// If Delete raises, the object may already be freed, so the flag is cleared only when the same
// pointer is indexed under the ID again.
void TSysObjectList::DeleteListed(TCustomSysObject& Obj, bool Remote) {
  const std::int32_t ID = Obj.ID();
  Obj.FRemoteChange = Remote;
  try {
    Delete(&Obj);
  } catch (...) {
    // Delete normally puts the object back; only then may it be touched.
    TCustomSysObject* Back = nullptr;
    if (FindById(ID, Back) && Back == &Obj)
      Obj.FRemoteChange = false;
    throw;
  }
}

// FRemoteChange is set only for the load and is cleared however the load ends.
void TSysObjectList::UpdateFromRecord(TCustomSysObject& Obj, TBufferProtocol& Buffer, bool Remote) {
  // A record of another type would be read by the wrong class and give the object a type name
  // its own record cannot match.
  const std::string RecordType = PeekTypeName(Buffer);
  if (RecordType != Obj.TypeName())
    throw Exception(Format("Object %d is of type %s, the record is of type %s", Obj.ID(),
                           Obj.TypeName(), RecordType));
  Obj.FRemoteChange = Remote;
  try {
    Obj.LoadFromBuffer(Buffer);
  } catch (...) {
    Obj.FRemoteChange = false;
    throw;
  }
  Obj.FRemoteChange = false;
}

// FindById, Add and Delete take FLock again inside this guard, and all handlers run while it is
// held.
TCustomSysObject* TSysObjectList::ObjectLoad(TBufferProtocol& Buffer) {
  TCriticalSectionGuard Guard(FLock, LockObjectLoad);
  return ApplyListAction(Buffer, true);
}

// Reads a count and then that many actions, marked as not remote. A failing action stops the loop,
// and the actions before it stay applied.
void TSysObjectList::ObjectLoadMulti(TBufferProtocol& Buffer, bool ClearFirst) {
  TCriticalSectionGuard Guard(FLock, LockLoadMulti);
  if (ClearFirst)
    Clear();
  const std::int32_t N = Buffer.ReadInteger();
  for (std::int32_t I = 0; I < N; ++I)
    ApplyListAction(Buffer, false);
}

// Made is sorted by ID so that binary_search can tell which IDs it names, and MergeObjects
// consumes all of Made. List events stay silent during both passes, because InTurns sets FLoading;
// the objects' own handlers still run. A listed object of the same class is updated only when its
// record differs. An object of another class is replaced, and each object that cannot be loaded or
// added is reported through OnRefused.
void TSysObjectList::MergeObjects(std::vector<std::unique_ptr<TCustomSysObject>> Made,
                                  const TRefusedEvent& OnRefused) {
  std::stable_sort(Made.begin(), Made.end(),
                   [](const auto& A, const auto& B) { return A->ID() < B->ID(); });
  std::vector<std::int32_t> Named;
  Named.reserve(Made.size());
  for (const auto& Obj : Made)
    Named.push_back(Obj->ID());

  // What the new list does not name leaves first, so that an account it empties has room for
  // the members it gets.
  std::vector<std::int32_t> Gone;
  {
    TCriticalSectionGuard Guard(FLock, LockMerge);
    for (std::int32_t I = 0; I < FIndex.GetCount(); ++I)
      if (!std::binary_search(Named.begin(), Named.end(), Items(I)->ID()))
        Gone.push_back(Items(I)->ID());
  }
  InTurns(Gone.size(), [&](std::size_t I, std::vector<std::unique_ptr<TCustomSysObject>>& Freed) {
    void* Found = nullptr;
    // An earlier turn released the lock, so another thread may have removed this ID in between.
    if (!FIndex.FindObject(Gone[I], Found))
      return;
    auto* Obj = static_cast<TCustomSysObject*>(Found);
    Remove(Obj);
    Freed.emplace_back(Obj);
  });

  InTurns(Made.size(), [&](std::size_t I, std::vector<std::unique_ptr<TCustomSysObject>>& Freed) {
    std::unique_ptr<TCustomSysObject>& Fresh = Made[I];
    void* Found = nullptr;
    auto* Obj =
        FIndex.FindObject(Fresh->ID(), Found) ? static_cast<TCustomSysObject*>(Found) : nullptr;
    const TCustomSysObject& New = *Fresh;
    if (Obj != nullptr && typeid(*Obj) == typeid(New)) {
      // Identical records are not reloaded, so unchanged objects send no notices.
      if (!Obj->SamePropertiesAs(*Fresh)) {
        TBufferProtocol Record(64);
        Fresh->SaveToBuffer(Record);
        Record.SetPosition(0);
        // A failed load restores the listed object from its backup; it is then removed so that the
        // list matches the new set without it.
        try {
          Obj->LoadFromBuffer(Record);
        } catch (const std::exception& E) {
          // A cleared list loaded from the new list would not hold it either.
          Remove(Obj);
          Freed.emplace_back(Obj);
          if (OnRefused)
            OnRefused(*Fresh, E);
        }
      }
      Freed.push_back(std::move(Fresh));
      return;
    }
    // Another class under the ID: the new object takes its place.
    if (Obj != nullptr) {
      Remove(Obj);
      Freed.emplace_back(Obj);
    }
    // The old object under this ID was removed above, so only a failure inside Add, such as a link
    // or handler error, ends up in OnRefused.
    try {
      Add(Fresh.get());
      (void)Fresh.release();
    } catch (const std::exception& E) {
      if (OnRefused)
        OnRefused(*Fresh, E);
      Freed.push_back(std::move(Fresh));
    }
  });
}

// Runs Step for 0 to Count-1 in turns of at most MergeTurn steps, each under FLock with FLoading
// set. With a turn size of 100, 250 steps run as 100, 100 and 50. If Step raises, the guard is
// released before Freed is destroyed, so the objects gathered in that turn are still freed outside
// the lock.
void TSysObjectList::InTurns(
    std::size_t Count,
    const std::function<void(std::size_t, std::vector<std::unique_ptr<TCustomSysObject>>&)>& Step) {
  std::size_t Done = 0;
  while (Done < Count) {
    // Objects that leave are freed after the turn, outside the lock.
    std::vector<std::unique_ptr<TCustomSysObject>> Freed;
    {
      TCriticalSectionGuard Guard(FLock, LockMerge);
      FLoading = true;
      try {
        for (std::size_t N = 0; N < MergeTurn && Done < Count; ++N)
          Step(Done++, Freed);
      } catch (...) {
        FLoading = false;
        throw;
      }
      FLoading = false;
    }
    // The freed objects have already left the index, so their destructors send only oaDestroy.
    Freed.clear();
    // A thread waiting for the lock gets it before the next turn: the mutex hands it to nobody
    // in particular, and this thread would most often take it straight back.
    const auto GiveWayUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (Done < Count && FLock.Waiting() > 0 && std::chrono::steady_clock::now() < GiveWayUntil)
      std::this_thread::yield();
  }
}

// ---------------------------------------------------------------------------------------------
// TGeneralSysObject

TGeneralSysObject::TGeneralSysObject(TCreateKey Key)
    : TCustomSysObject(Key),
      FData(std::make_unique<TBufferProtocol>(64)),
      FStatusData(std::make_unique<TBufferProtocol>(32)) {}

// Unlike the base class, this stores the caption, so records set it.
void TGeneralSysObject::SetCaption(const std::string& Value) {
  if (Value == FCaption)
    return;
  BeginChange();
  FCaption = Value;
  EndChange();
}

void TGeneralSysObject::WriteProperties(TBufferProtocol& Buffer) {
  Buffer.WriteBlock(*FData, false);
}

void TGeneralSysObject::WriteStatus(TBufferProtocol& Buffer) {
  Buffer.WriteBlock(*FStatusData, false);
}

namespace {

// Size bytes of Buffer at its position, as a buffer of their own.
std::unique_ptr<TBufferProtocol> ReadBytes(TBufferProtocol& Buffer, std::int32_t Size) {
  // A Size of 0 or less gives an empty buffer. A Size larger than what is left raises before
  // anything is copied.
  auto Result = std::make_unique<TBufferProtocol>(32);
  if (Size > 0) {
    if (Buffer.Size() - Buffer.Position() < Size)
      throw Exception("Attempt to read beyond end of buffer!");
    Result->SetSize(Size);
    Buffer.ReadData(Size, Result->Data());
  }
  return Result;
}

}  // namespace

// The block is replaced only when its bytes differ, so an identical record sends no change notice.
void TGeneralSysObject::ReadProperties(TBufferProtocol& Buffer, std::int32_t Size) {
  std::unique_ptr<TBufferProtocol> NewData = ReadBytes(Buffer, Size);
  if (!NewData->Differs(*FData))
    return;
  BeginChange();
  FData = std::move(NewData);
  EndChange();
}

// Same as ReadProperties, but announced as a status change.
void TGeneralSysObject::ReadStatus(TBufferProtocol& Buffer, std::int32_t Size) {
  std::unique_ptr<TBufferProtocol> NewData = ReadBytes(Buffer, Size);
  if (!NewData->Differs(*FStatusData))
    return;
  BeginStatusChange();
  FStatusData = std::move(NewData);
  EndStatusChange();
}

// An already empty status sends no notice.
void TGeneralSysObject::ClearStatus() {
  if (FStatusData->Size() == 0)
    return;
  BeginStatusChange();
  FStatusData->SetSize(0);
  EndStatusChange();
}

// ---------------------------------------------------------------------------------------------
// TSysService

TSysService::TSysService(TCreateKey Key)
    : TCustomSysObject(Key), FConfig(std::make_unique<TBufferProtocol>(64)) {
  // Assigned directly, since a setter in the constructor would send notices.
  FCaption = "Услуга";
}

void TSysService::SetVersionMajor(std::uint16_t Value) {
  if (Value == FVersionMajor)
    return;
  BeginChange();
  FVersionMajor = Value;
  EndChange();
}

void TSysService::SetVersionMinor(std::uint16_t Value) {
  if (Value == FVersionMinor)
    return;
  BeginChange();
  FVersionMinor = Value;
  EndChange();
}

void TSysService::SetBuildDate(TDateTime Value) {
  if (SameDate(Value, FBuildDate))
    return;
  BeginChange();
  FBuildDate = Value;
  EndChange();
}

// The info date and text are written in the properties section, yet they are announced as status
// changes.
void TSysService::SetInfoDate(TDateTime Value) {
  if (SameDate(Value, FInfoDate))
    return;
  BeginStatusChange();
  FInfoDate = Value;
  EndStatusChange();
}

void TSysService::SetInfoText(const std::string& Value) {
  if (Value == FInfoText)
    return;
  BeginStatusChange();
  FInfoText = Value;
  EndStatusChange();
}

void TSysService::SetStatusCode(std::uint8_t Value) {
  if (Value == FStatusCode)
    return;
  BeginStatusChange();
  FStatusCode = Value;
  EndStatusChange();
}

void TSysService::SetStatusText(const std::string& Value) {
  if (Value == FStatusText)
    return;
  BeginStatusChange();
  FStatusText = Value;
  EndStatusChange();
}

void TSysService::SetStatusDetail(const std::string& Value) {
  if (Value == FStatusDetail)
    return;
  BeginStatusChange();
  FStatusDetail = Value;
  EndStatusChange();
}

// Going offline also resets the code, text and detail in the same status change; going online
// leaves them as they are.
void TSysService::SetOnline(bool Value) {
  if (Value == FOnline)
    return;
  BeginStatusChange();
  FOnline = Value;
  if (!Value) {
    FStatusCode = scOffline;
    FStatusText = OfflineText;
    FStatusDetail.clear();
  }
  EndStatusChange();
}

// Wrapping the three setters in one status update makes them announce once.
void TSysService::SetStatus(const std::string& Text, std::uint8_t Code, const std::string& Detail) {
  if (Text == FStatusText && Code == FStatusCode && Detail == FStatusDetail)
    return;
  BeginStatusUpdate();
  try {
    SetStatusText(Text);
    SetStatusCode(Code);
    SetStatusDetail(Detail);
  } catch (...) {
    EndStatusUpdate();
    throw;
  }
  EndStatusUpdate();
}

// An object with ID 0 always counts as online.
bool TSysService::IsOnline() const {
  return ID() != 0 ? FOnline : true;
}

// An object that owns its status defaults to online with OnlineText; any other defaults to offline
// with OfflineText. AfterConstruction sets FOwnStatus before calling this, and ReadRecord calls it
// for an empty status section.
void TSysService::ClearStatus() {
  const bool Online = OwnStatus();
  const std::uint8_t Code = Online ? scOnline : scOffline;
  const char* Text = Online ? OnlineText : OfflineText;
  if (FOnline == Online && FStatusCode == Code && FStatusText == Text && FStatusDetail.empty())
    return;
  BeginStatusChange();
  FOnline = Online;
  FStatusCode = Code;
  FStatusText = Text;
  FStatusDetail.clear();
  EndStatusChange();
}

void TSysService::WriteStatus(TBufferProtocol& Buffer) {
  Buffer.WriteBoolean(FOnline);
  Buffer.WriteByte(FStatusCode);
  Buffer.WriteString(FStatusText);
  Buffer.WriteString(FStatusDetail);
}

// For example, a record that is offline with a custom text first has SetOnline(false) set the
// offline code and text, and the next setters then replace them with the record's values. Size is
// not used.
void TSysService::ReadStatus(TBufferProtocol& Buffer, std::int32_t) {
  if (OwnStatus())
    return;
  SetOnline(Buffer.ReadBoolean());
  SetStatusCode(Buffer.ReadByte());
  SetStatusText(Buffer.ReadString());
  SetStatusDetail(Buffer.ReadString());
}

// The configuration is rebuilt on every write, so the block always holds what BuildConfig produces
// at that moment.
void TSysService::WriteProperties(TBufferProtocol& Buffer) {
  Buffer.WriteWord(FVersionMajor);
  Buffer.WriteWord(FVersionMinor);
  Buffer.WriteDateTime(FBuildDate);
  Buffer.WriteString(FInfoText);
  Buffer.WriteDateTime(FInfoDate);
  ResetConfig();
  BuildConfig();
  Buffer.WriteBlock(*FConfig, true);
}

void TSysService::ReadProperties(TBufferProtocol& Buffer, std::int32_t Size) {
  SetVersionMajor(Buffer.ReadWord());
  SetVersionMinor(Buffer.ReadWord());
  SetBuildDate(Buffer.ReadDateTime());
  SetInfoText(Buffer.ReadString());
  SetInfoDate(Buffer.ReadDateTime());
  // ConfigChanged follows only a configuration that changed and is not empty.
  if (ReadConfig(Buffer, Size))
    ConfigChanged();
}

// Returns true only for a new configuration that is not empty. A configuration that became empty
// is still stored and announced, but returns false.
bool TSysService::ReadConfig(TBufferProtocol& Buffer, std::int32_t) {
  auto NewConfig = std::make_unique<TBufferProtocol>(64);
  Buffer.ReadBlock(*NewConfig);
  if (!NewConfig->Differs(*FConfig))
    return false;
  BeginChange();
  FConfig = std::move(NewConfig);
  EndChange();
  return FConfig->Size() > 0;
}

void TSysService::ResetConfig() {
  FConfig->SetSize(0);
}

}  // namespace pelmar
