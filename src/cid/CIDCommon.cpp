/*
 * Implements the Contact ID objects and the per-list links that join each zone and group to the
 * account whose ID it carries. Every setter compares first and opens a property or status bracket
 * only when the value differs, and each Read method reads its section in the order its Write twin
 * writes it. TCIDLinks keeps in a TState key indexes of accounts by ID and of members by
 * AccountID, a map from reported number to accounts, and a set of channels; objects reach it
 * through Entered and Leaving and through their setters' notifications. An account's member lists
 * hold pointers, while each member's FAccount points back, and AddMember, RemoveMember and Relink
 * keep both sides in step.
 */
#include "CIDCommon.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "Exception.h"
#include "Utilities.h"

namespace pelmar {

namespace {

// Shared by the member lists' At, so a bad index raises EListError with the index in its text.
[[noreturn]] void IndexOutOfBounds(std::int32_t Index) {
  throw EListError(Format("List index out of bounds (%d)", Index));
}

// Objects of one class by a key (an account's ID, a member's AccountID), each key's objects in
// the order they entered the list, so that linking finds them without walking the list.
template <class T>
class TKeyIndex {
 public:
  // Order comes from TState::NextOrder, so under one key the std::map keeps objects in the order
  // they entered; emplace keeps an existing entry when key and order are already present.
  void Enter(T& Obj, std::int32_t Key, std::uint64_t Order) { FByKey[Key].emplace(Order, &Obj); }
  // Erases only when the entry under Order is this very object, so a stale key or order leaves
  // other objects alone; a key left empty is erased, which lets First dereference begin() without
  // a check.
  void Leave(const T& Obj, std::int32_t Key, std::uint64_t Order) {
    const auto It = FByKey.find(Key);
    if (It == FByKey.end())
      return;
    const auto Entry = It->second.find(Order);
    if (Entry != It->second.end() && Entry->second == &Obj)
      It->second.erase(Entry);
    if (It->second.empty())
      FByKey.erase(It);
  }
  // The objects with the key in order of entry (empty when none).
  std::vector<T*> WithKey(std::int32_t Key) const {
    std::vector<T*> Result;
    const auto It = FByKey.find(Key);
    if (It != FByKey.end())
      for (const auto& [Order, Obj] : It->second)
        Result.push_back(Obj);
    return Result;
  }
  // Keys come in unordered_map order, so callers needing an order sort the result, as Accounts
  // does.
  void ForEach(const std::function<void(T*)>& Visit) const {
    for (const auto& [Key, Objects] : FByKey)
      for (const auto& [Order, Obj] : Objects)
        Visit(Obj);
  }
  // begin() holds the lowest order, the first object with the key to enter.
  T* First(std::int32_t Key) const {
    const auto It = FByKey.find(Key);
    return It == FByKey.end() ? nullptr : It->second.begin()->second;
  }

 private:
  std::unordered_map<std::int32_t, std::map<std::uint64_t, T*>> FByKey;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TCIDObject

TCIDObject::TCIDObject(TCreateKey Key) : TCustomSysObject(Key) {
  // Every Contact ID object carries the service number CIDServiceID.
  FServiceID = CIDServiceID;
}

void TCIDObject::SetLinkObject(const TVariant& Value) {
  // Setters share this pattern: an equal value returns before BeginChange, so an unchanged value
  // opens no bracket.
  if (Value == FLinkObject)
    return;
  BeginChange();
  FLinkObject = Value;
  EndChange();
}

// ---------------------------------------------------------------------------------------------
// TCIDMember

TCIDMember::TCIDMember(TCreateKey Key) : TCIDObject(Key) {}

void TCIDMember::SetAccountID(std::int32_t Value) {
  if (Value == FAccountID)
    return;
  BeginChange();
  FAccountID = Value;
  // The former account is left before the links hear of the new ID, so the member never sits in
  // two accounts' lists.
  if (FAccount != nullptr)
    LeaveAccount();
  // Outside a list Links() is null and the member stays unlinked; inside, the links re-key it and
  // join the account with the new ID, which raises EBugCheckError when that account is full.
  if (TCIDLinks* L = Links())
    L->AccountIDChanged(*this);
  EndChange();
}

void TCIDMember::ChangeIdx(std::uint16_t Value, std::uint16_t Max, const char* TooHigh,
                           const char* TooLow) {
  if (Value == FIdx)
    return;
  BeginChange();
  // Range checks are skipped while restoring, so a load puts back any stored number. Example:
  // Value 4096 with Max 4095 raises TooHigh, Value 0 raises TooLow; both throw after BeginChange
  // with FIdx unchanged.
  if (!Restoring()) {
    if (Value > Max)
      throw EDisplayError(TooHigh);
    if (Value == 0)
      throw EDisplayError(TooLow);
  }
  FIdx = Value;
  EndChange();
}

void TCIDMember::Unlink() noexcept {
  // The key index is left before the account list; LeaveAccount needs a non-null FAccount, hence
  // the check.
  if (TCIDLinks* L = Links())
    L->Leave(*this);
  if (FAccount != nullptr)
    LeaveAccount();
}

// ---------------------------------------------------------------------------------------------
// TCIDZone

TCIDZone::TCIDZone(TCreateKey Key) : TCIDMember(Key) {
  FCaption = "Зона";
}

TCIDZone::~TCIDZone() {
  // Called here, not in TCIDMember's destructor, because LeaveAccount is virtual: while the
  // TCIDZone part still lives the call reaches TCIDZone::LeaveAccount.
  Unlink();
}

void TCIDZone::LeaveAccount() noexcept {
  // Callers check FAccount first; RemoveZone also clears this zone's FAccount.
  Account()->RemoveZone(this);
}

void TCIDZone::JoinAccount(TCIDAccount& Account) {
  Account.AddZone(this);
}

void TCIDZone::SetZoneIdx(std::uint16_t Value) {
  ChangeIdx(Value, MaxZoneIdx, "Попытка установить индекс зоны > 4095",
            "Попробуй назначить индекс зоны < 1");
}

void TCIDZone::SetZoneType(std::int32_t Value) {
  if (Value == FZoneType)
    return;
  BeginChange();
  FZoneType = Value;
  EndChange();
}

void TCIDZone::ChangeState(std::uint16_t Value) {
  if (Value == FState)
    return;
  // State uses the status bracket, not the property bracket that configuration setters use.
  BeginStatusChange();
  FState = Value;
  EndStatusChange();
}

void TCIDZone::WriteProperties(TBufferProtocol& Buffer) {
  // Field order must match ReadProperties: AccountID, ZoneIdx, ZoneType, LinkObject.
  Buffer.WriteInteger(AccountID());
  Buffer.WriteWord(ZoneIdx());
  Buffer.WriteInteger(FZoneType);
  Buffer.WriteVariant(LinkObject());
}

void TCIDZone::ReadProperties(TBufferProtocol& Buffer, std::int32_t) {
  // Reading goes through the setters, so a listed zone is re-linked by its new AccountID before
  // its number is range-checked.
  SetAccountID(Buffer.ReadInteger());
  SetZoneIdx(Buffer.ReadWord());
  SetZoneType(Buffer.ReadInteger());
  TVariant Link;
  Buffer.ReadVariant(Link);
  SetLinkObject(Link);
}

void TCIDZone::ClearStatus() {
  ChangeState(0);
}

void TCIDZone::WriteStatus(TBufferProtocol& Buffer) {
  Buffer.WriteWord(FState);
}

void TCIDZone::ReadStatus(TBufferProtocol& Buffer, std::int32_t) {
  ChangeState(Buffer.ReadWord());
}

// ---------------------------------------------------------------------------------------------
// TCIDGroup

TCIDGroup::TCIDGroup(TCreateKey Key) : TCIDMember(Key) {
  FCaption = "Группа";
}

TCIDGroup::~TCIDGroup() {
  Unlink();
}

void TCIDGroup::LeaveAccount() noexcept {
  Account()->RemoveGroup(this);
}

void TCIDGroup::JoinAccount(TCIDAccount& Account) {
  Account.AddGroup(this);
}

void TCIDGroup::SetGroupIdx(std::uint16_t Value) {
  ChangeIdx(Value, MaxGroupIdx, "Попытка установить индекс группы > 255",
            "Попытка установить индекс группы < 1");
}

void TCIDGroup::ChangeState(std::uint8_t NewState, std::uint8_t NewFlags) {
  if (NewState == FState && NewFlags == FFlags)
    return;
  // One bracket covers both bytes, so State and Flags change as one status update.
  BeginStatusChange();
  FState = NewState;
  FFlags = NewFlags;
  EndStatusChange();
}

void TCIDGroup::WriteProperties(TBufferProtocol& Buffer) {
  Buffer.WriteInteger(AccountID());
  Buffer.WriteWord(GroupIdx());
  Buffer.WriteVariant(LinkObject());
}

void TCIDGroup::ReadProperties(TBufferProtocol& Buffer, std::int32_t) {
  SetAccountID(Buffer.ReadInteger());
  SetGroupIdx(Buffer.ReadWord());
  TVariant Link;
  Buffer.ReadVariant(Link);
  SetLinkObject(Link);
}

void TCIDGroup::ClearStatus() {
  ChangeState(0, 0);
}

void TCIDGroup::WriteStatus(TBufferProtocol& Buffer) {
  Buffer.WriteByte(FState);
  Buffer.WriteByte(FFlags);
}

void TCIDGroup::ReadStatus(TBufferProtocol& Buffer, std::int32_t) {
  // Read into locals first: C++ leaves argument evaluation order unspecified, so reading inside
  // the call could swap State and Flags.
  const std::uint8_t NewState = Buffer.ReadByte();
  const std::uint8_t NewFlags = Buffer.ReadByte();
  ChangeState(NewState, NewFlags);
}

// ---------------------------------------------------------------------------------------------
// TCIDMemberList

template <class T>
std::int32_t TCIDMemberList<T>::Count() const {
  // Every method takes this recursive lock; Add calls CheckRoom while holding it, which a plain
  // mutex would deadlock on.
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  return static_cast<std::int32_t>(FItems.size());
}

template <class T>
T* TCIDMemberList<T>::At(std::int32_t Index) const {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  if (Index < 0 || Index >= static_cast<std::int32_t>(FItems.size()))
    IndexOutOfBounds(Index);
  return FItems[Index];
}

template <class T>
T* TCIDMemberList<T>::Find(std::uint16_t Idx) const {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  // A linear scan; when two members share a number the one that joined first wins.
  for (T* Member : FItems)
    if (Member->MemberIdx() == Idx)
      return Member;
  return nullptr;
}

template <class T>
bool TCIDMemberList<T>::HoldsID(std::int32_t ID) const {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  return std::any_of(FItems.begin(), FItems.end(), [ID](const T* M) { return M->ID() == ID; });
}

template <class T>
void TCIDMemberList<T>::CheckRoom() const {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  // Example: the zone list has FMax 4095; holding 4095 items, the next Add raises FFullText before
  // push_back.
  if (static_cast<std::int32_t>(FItems.size()) >= FMax)
    throw EBugCheckError(FFullText);
}

template <class T>
void TCIDMemberList<T>::Add(T* Member) {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  // Check and insertion under one hold, so two threads cannot both pass the check for the last
  // place.
  CheckRoom();
  FItems.push_back(Member);
}

template <class T>
void TCIDMemberList<T>::Remove(T* Member) {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  // Only the first occurrence is taken out; an absent member leaves the list as it is.
  const auto It = std::find(FItems.begin(), FItems.end(), Member);
  if (It != FItems.end())
    FItems.erase(It);
}

template <class T>
std::vector<T*> TCIDMemberList<T>::Replace(std::vector<T*> Members) {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  // The swap hands the former items back through the by-value parameter without copying them.
  FItems.swap(Members);
  return Members;
}

template <class T>
void TCIDMemberList<T>::AppendReversed(std::vector<TCustomSysObject*>& Result) const {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  // Reverse iterators give last-to-first; each T* converts to TCustomSysObject* on insertion.
  Result.insert(Result.end(), FItems.rbegin(), FItems.rend());
}

// These member functions are defined in this file, so the two kinds TCIDAccount uses are
// instantiated here for other translation units.
template class TCIDMemberList<TCIDZone>;
template class TCIDMemberList<TCIDGroup>;

// ---------------------------------------------------------------------------------------------
// TCIDAccount

TCIDAccount::TCIDAccount(TCreateKey Key) : TCIDObject(Key) {
  FCaption = "Учетная запись";
  FEnabled = false;
}

TCIDAccount::~TCIDAccount() {
  // Leaving the links first takes the account out of the indexes before UnlinkMembers clears every
  // former member's FAccount, so no member keeps pointing at the destroyed account.
  if (TCIDLinks* L = Links())
    L->Leave(*this);
  UnlinkMembers();
}

void TCIDAccount::UnlinkMembers() {
  // Empty replacements make Relink null the back pointer of every former member.
  Relink({}, {});
}

void TCIDAccount::SetID(std::int32_t Value) {
  const std::int32_t OldID = ID();
  TCIDObject::SetID(Value);
  // The base setter's result is compared afterwards, so the links hear only of an ID that actually
  // changed.
  if (ID() == OldID)
    return;
  if (TCIDLinks* L = Links())
    L->IDChanged(*this);
}

void TCIDAccount::Relink(std::vector<TCIDGroup*> Groups, std::vector<TCIDZone*> Zones) {
  // Former members are cleared before new ones are set, so a member in both lists ends pointing at
  // this account, not null.
  for (TCIDGroup* Group : FGroups.Replace(Groups))
    Group->FAccount = nullptr;
  for (TCIDGroup* Group : Groups)
    Group->FAccount = this;
  for (TCIDZone* Zone : FZones.Replace(Zones))
    Zone->FAccount = nullptr;
  for (TCIDZone* Zone : Zones)
    Zone->FAccount = this;
}

void TCIDAccount::SetAccountIdx(std::uint16_t Value) {
  if (Value == FAccountIdx)
    return;
  BeginChange();
  const std::uint16_t OldIdx = FAccountIdx;
  FAccountIdx = Value;
  // OldIdx is kept because FAccountIdx already holds the new number; the links move the account
  // from the old number's bucket to the new one.
  if (TCIDLinks* L = Links())
    L->NumberChanged(*this, OldIdx);
  EndChange();
}

void TCIDAccount::SetTestReport(const TVariant& Value) {
  if (Value == FTestReport)
    return;
  BeginChange();
  FTestReport = Value;
  EndChange();
}

void TCIDAccount::SetMaintenance(bool Value) {
  if (Value == FMaintenance)
    return;
  BeginChange();
  FMaintenance = Value;
  EndChange();
}

void TCIDAccount::SetState(std::uint8_t Value) {
  if (Value == FState)
    return;
  BeginStatusChange();
  FState = Value;
  EndStatusChange();
}

template <class T>
void TCIDAccount::AddMember(TCIDMemberList<T>& List, T* Member, const char* OtherText) {
  // A member of another ID raises; one already linked here returns, so adding twice never
  // duplicates it.
  if (Member->AccountID() != ID())
    throw EBugCheckError(OtherText);
  if (Member->FAccount == this)
    return;
  // Add comes first: on a full list it raises and the member stays in its former account
  // untouched.
  List.Add(Member);
  TCIDMember& Joining = *Member;
  if (Joining.FAccount != nullptr)
    Joining.LeaveAccount();
  Joining.FAccount = this;
}

template <class T>
void TCIDAccount::RemoveMember(TCIDMemberList<T>& List, T* Member) {
  List.Remove(Member);
  // The back pointer is cleared only when it points here, so removing a member linked elsewhere
  // keeps that link.
  if (Member->FAccount == this)
    Member->FAccount = nullptr;
}

void TCIDAccount::AddZone(TCIDZone* Zone) {
  AddMember(FZones, Zone, "Attempt to add other account zone!");
}

void TCIDAccount::RemoveZone(TCIDZone* Zone) {
  RemoveMember(FZones, Zone);
}

void TCIDAccount::AddGroup(TCIDGroup* Group) {
  AddMember(FGroups, Group, "Attempt to add other account group!");
}

void TCIDAccount::RemoveGroup(TCIDGroup* Group) {
  RemoveMember(FGroups, Group);
}

bool TCIDAccount::FindZone(std::uint16_t ZoneIdx, TCIDZone*& Zone) const {
  Zone = FZones.Find(ZoneIdx);
  return Zone != nullptr;
}

bool TCIDAccount::FindGroup(std::uint16_t GroupIdx, TCIDGroup*& Group) const {
  Group = FGroups.Find(GroupIdx);
  return Group != nullptr;
}

void TCIDAccount::WriteProperties(TBufferProtocol& Buffer) {
  // Field order must match ReadProperties: AccountIdx, LinkObject, TestReport, Maintenance.
  Buffer.WriteWord(FAccountIdx);
  Buffer.WriteVariant(LinkObject());
  Buffer.WriteVariant(FTestReport);
  Buffer.WriteBoolean(FMaintenance);
}

void TCIDAccount::ReadProperties(TBufferProtocol& Buffer, std::int32_t) {
  SetAccountIdx(Buffer.ReadWord());
  TVariant Link;
  Buffer.ReadVariant(Link);
  SetLinkObject(Link);
  TVariant TestReport;
  Buffer.ReadVariant(TestReport);
  SetTestReport(TestReport);
  SetMaintenance(Buffer.ReadBoolean());
}

void TCIDAccount::WriteStatus(TBufferProtocol& Buffer) {
  Buffer.WriteByte(FState);
}

void TCIDAccount::ReadStatus(TBufferProtocol& Buffer, std::int32_t) {
  SetState(Buffer.ReadByte());
}

// ---------------------------------------------------------------------------------------------
// TCIDChannel

TCIDChannel::TCIDChannel(TCreateKey Key) : TCIDObject(Key) {
  FCaption = "Канал";
  FEnabled = false;
}

TCIDChannel::~TCIDChannel() {
  if (TCIDLinks* L = Links())
    L->Leave(*this);
}

void TCIDChannel::SetAckEvents(bool Value) {
  if (Value == FAckEvents)
    return;
  BeginChange();
  FAckEvents = Value;
  EndChange();
}

void TCIDChannel::SetComType(std::uint8_t Value) {
  if (Value == FComType)
    return;
  BeginChange();
  FComType = Value;
  EndChange();
}

void TCIDChannel::SetComAddress(const std::string& Value) {
  if (Value == FComAddress)
    return;
  BeginChange();
  FComAddress = Value;
  EndChange();
}

void TCIDChannel::SetReceiverTimeout(std::int16_t Value) {
  if (Value == FReceiverTimeout)
    return;
  BeginChange();
  FReceiverTimeout = Value;
  EndChange();
}

void TCIDChannel::SetState(std::uint8_t State, const std::string& Text) {
  if (State == FState && Text == FStateText)
    return;
  BeginStatusChange();
  FState = State;
  FStateText = Text;
  EndStatusChange();
}

void TCIDChannel::WriteProperties(TBufferProtocol& Buffer) {
  Buffer.WriteInteger(FComType);
  Buffer.WriteString(FComAddress);
  Buffer.WriteBoolean(FAckEvents);
  // Example: a timeout of -1 is written as word 65535, and the cast in ReadProperties turns it
  // back into -1, so every int16 round-trips.
  Buffer.WriteWord(static_cast<std::uint16_t>(FReceiverTimeout));
}

void TCIDChannel::ReadProperties(TBufferProtocol& Buffer, std::int32_t) {
  // ComType travels as a full Integer and is narrowed to a byte on reading.
  SetComType(static_cast<std::uint8_t>(Buffer.ReadInteger()));
  SetComAddress(Buffer.ReadString());
  SetAckEvents(Buffer.ReadBoolean());
  SetReceiverTimeout(static_cast<std::int16_t>(Buffer.ReadWord()));
}

void TCIDChannel::ClearStatus() {
  // Nothing to clear opens no bracket.
  if (FState == 0 && FStateText.empty())
    return;
  BeginStatusChange();
  FState = 0;
  FStateText.clear();
  EndStatusChange();
}

void TCIDChannel::WriteStatus(TBufferProtocol& Buffer) {
  Buffer.WriteByte(FState);
  Buffer.WriteString(FStateText);
}

void TCIDChannel::ReadStatus(TBufferProtocol& Buffer, std::int32_t) {
  // Locals keep the byte-then-string reading order fixed, as argument evaluation order is not.
  const std::uint8_t NewState = Buffer.ReadByte();
  const std::string NewText = Buffer.ReadString();
  SetState(NewState, NewText);
}

// ---------------------------------------------------------------------------------------------
// TCIDLinks

struct TCIDLinks::TState {
  // One counter for accounts and members alike; it only grows, so each entry's order is unique and
  // entry order is comparable.
  std::uint64_t NextOrder = 0;
  TKeyIndex<TCIDAccount> Accounts;  // by ID
  TKeyIndex<TCIDMember> Members;    // zones and groups by AccountID
  // Several accounts may report under one number; AccountOfNumber chooses among them.
  std::unordered_map<std::uint16_t, std::vector<TCIDAccount*>> ByNumber;
  std::set<TCIDChannel*> Channels;
};

TCIDLinks::TCIDLinks() : FState(std::make_unique<TState>()) {}

TCIDLinks::~TCIDLinks() = default;

TCIDLinks* TCIDLinks::Of(const TSysObjectList& List) {
  return dynamic_cast<TCIDLinks*>(List.Links());
}

void TCIDLinks::Entered(TCustomSysObject& Obj) {
  if (auto* Member = dynamic_cast<TCIDMember*>(&Obj)) {
    // Joining may fail (a full account): the member then stays out of the links altogether.
    if (TCIDAccount* Account = AccountOfID(Member->AccountID()))
      Member->JoinAccount(*Account);
    Member->FLinks = this;
    // The key recorded here is the one later Leave and AccountIDChanged calls use to find the
    // entry.
    Member->FLinkOrder = FState->NextOrder++;
    Member->FLinkKey = Member->AccountID();
    FState->Members.Enter(*Member, Member->FLinkKey, Member->FLinkOrder);
  } else if (auto* Channel = dynamic_cast<TCIDChannel*>(&Obj)) {
    Channel->FLinks = this;
    FState->Channels.insert(Channel);
  } else if (auto* Account = dynamic_cast<TCIDAccount*>(&Obj)) {
    Account->FLinks = this;
    Account->FLinkOrder = FState->NextOrder++;
    Account->FLinkKey = Account->ID();
    FState->Accounts.Enter(*Account, Account->FLinkKey, Account->FLinkOrder);
    // The account is indexed by ID and number before Relink, which gathers every member already
    // listed with its ID, whichever entered first.
    FState->ByNumber[Account->AccountIdx()].push_back(Account);
    Relink(*Account);
  }
}

void TCIDLinks::Leaving(TCustomSysObject& Obj) noexcept {
  // An object destroyed down to its base class has left already, in its own destructor.
  auto* CID = dynamic_cast<TCIDObject*>(&Obj);
  // FLinks differs from this when the object already left in its own destructor (null) or belongs
  // to another list's links.
  if (CID == nullptr || CID->FLinks != this)
    return;
  if (auto* Member = dynamic_cast<TCIDMember*>(&Obj)) {
    Member->Unlink();
  } else if (auto* Account = dynamic_cast<TCIDAccount*>(&Obj)) {
    Leave(*Account);
    // The account leaves the indexes first; its members stay in the Members index under their
    // AccountID, so a later account with that ID links them again.
    Account->UnlinkMembers();
  } else if (auto* Channel = dynamic_cast<TCIDChannel*>(&Obj)) {
    Leave(*Channel);
  }
}

std::vector<TCIDChannel*> TCIDLinks::Channels() const {
  // The set orders by pointer, so the copy is sorted by ID for a stable order.
  std::vector<TCIDChannel*> Result(FState->Channels.begin(), FState->Channels.end());
  std::sort(Result.begin(), Result.end(),
            [](const TCIDChannel* A, const TCIDChannel* B) { return A->ID() < B->ID(); });
  return Result;
}

std::vector<TCIDAccount*> TCIDLinks::Accounts() const {
  std::vector<TCIDAccount*> Result;
  FState->Accounts.ForEach([&Result](TCIDAccount* Account) { Result.push_back(Account); });
  std::sort(Result.begin(), Result.end(),
            [](const TCIDAccount* A, const TCIDAccount* B) { return A->ID() < B->ID(); });
  return Result;
}

std::vector<TCustomSysObject*> TCIDLinks::Dependents(TCustomSysObject& Obj) {
  std::vector<TCustomSysObject*> Result;
  auto* Account = dynamic_cast<TCIDAccount*>(&Obj);
  if (Account == nullptr || Account->FLinks != this)
    return Result;
  // Groups first, then zones, each last to first.
  Account->FGroups.AppendReversed(Result);
  Account->FZones.AppendReversed(Result);
  return Result;
}

TCIDAccount* TCIDLinks::AccountOfID(std::int32_t ID) const {
  return FState->Accounts.First(ID);
}

TCIDAccount* TCIDLinks::AccountOfNumber(std::uint16_t AccountIdx) const {
  const auto It = FState->ByNumber.find(AccountIdx);
  if (It == FState->ByNumber.end() || It->second.empty())
    return nullptr;
  // Example: accounts with IDs 8 and 3 both report under number 17; the answer is ID 3, whichever
  // entered first.
  return *std::min_element(
      It->second.begin(), It->second.end(),
      [](const TCIDAccount* A, const TCIDAccount* B) { return A->ID() < B->ID(); });
}

void TCIDLinks::CheckRoom(const TCustomSysObject& Member) const {
  // A member that stands for one the account holds (the same ID) takes no new place.
  auto Check = [&Member](const auto& Members) {
    // Example: a full zone list holding a zone with ID 42 lets a zone with ID 42 pass, while any
    // other ID raises.
    if (!Members.HoldsID(Member.ID()))
      Members.CheckRoom();
  };
  if (const auto* Zone = dynamic_cast<const TCIDZone*>(&Member)) {
    if (const TCIDAccount* Account = AccountOfID(Zone->AccountID()))
      Check(Account->FZones);
  } else if (const auto* Group = dynamic_cast<const TCIDGroup*>(&Member)) {
    if (const TCIDAccount* Account = AccountOfID(Group->AccountID()))
      Check(Account->FGroups);
  }
}

void TCIDLinks::AccountIDChanged(TCIDMember& Member) {
  // Leaving under the old key and entering under the new with the same order keeps the member's
  // original entry position among the new key's members.
  FState->Members.Leave(Member, Member.FLinkKey, Member.FLinkOrder);
  Member.FLinkKey = Member.AccountID();
  FState->Members.Enter(Member, Member.FLinkKey, Member.FLinkOrder);
  // Joining can raise when that account is full; the member is already re-keyed by then.
  if (TCIDAccount* Account = AccountOfID(Member.AccountID()))
    Member.JoinAccount(*Account);
}

void TCIDLinks::IDChanged(TCIDAccount& Account) {
  // Re-keyed like a member; Relink then pulls in the members carrying the new ID and unlinks the
  // former ones.
  FState->Accounts.Leave(Account, Account.FLinkKey, Account.FLinkOrder);
  Account.FLinkKey = Account.ID();
  FState->Accounts.Enter(Account, Account.FLinkKey, Account.FLinkOrder);
  Relink(Account);
}

void TCIDLinks::NumberChanged(TCIDAccount& Account, std::uint16_t OldIdx) {
  if (const auto It = FState->ByNumber.find(OldIdx); It != FState->ByNumber.end()) {
    // std::erase removes every occurrence of the account; a bucket left empty is dropped.
    std::erase(It->second, &Account);
    if (It->second.empty())
      FState->ByNumber.erase(It);
  }
  // Appended to the new number's bucket even when the old number had none.
  FState->ByNumber[Account.AccountIdx()].push_back(&Account);
}

void TCIDLinks::Leave(TCIDMember& Member) noexcept {
  // Only the key index; Unlink calls this and then clears the account link itself.
  FState->Members.Leave(Member, Member.FLinkKey, Member.FLinkOrder);
  Member.FLinks = nullptr;
}

void TCIDLinks::Leave(TCIDChannel& Channel) noexcept {
  FState->Channels.erase(&Channel);
  Channel.FLinks = nullptr;
}

void TCIDLinks::Leave(TCIDAccount& Account) noexcept {
  FState->Accounts.Leave(Account, Account.FLinkKey, Account.FLinkOrder);
  // AccountIdx is the current number, as NumberChanged keeps the buckets in step with it.
  if (const auto It = FState->ByNumber.find(Account.AccountIdx()); It != FState->ByNumber.end()) {
    std::erase(It->second, &Account);
    if (It->second.empty())
      FState->ByNumber.erase(It);
  }
  Account.FLinks = nullptr;
}

void TCIDLinks::Relink(TCIDAccount& Account) {
  // Members that carry the ID leave any other account first: a member is never in the lists of
  // two accounts.
  std::vector<TCIDGroup*> Groups;
  std::vector<TCIDZone*> Zones;
  // WithKey answers in entry order, so the rebuilt lists end in the order members entered.
  for (TCIDMember* Member : FState->Members.WithKey(Account.ID())) {
    if (Member->FAccount != nullptr && Member->FAccount != &Account)
      Member->LeaveAccount();
    if (auto* Zone = dynamic_cast<TCIDZone*>(Member))
      Zones.push_back(Zone);
    else if (auto* Group = dynamic_cast<TCIDGroup*>(Member))
      Groups.push_back(Group);
  }
  // The account's Relink replaces the lists without CheckRoom, so no member limit applies here.
  Account.Relink(std::move(Groups), std::move(Zones));
}

}  // namespace pelmar
