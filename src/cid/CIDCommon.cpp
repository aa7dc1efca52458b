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

[[noreturn]] void IndexOutOfBounds(std::int32_t Index) {
  throw EListError(Format("List index out of bounds (%d)", Index));
}

// Objects of one class by a key (an account's ID, a member's AccountID), each key's objects in
// the order they entered the list, so that linking finds them without walking the list.
template <class T>
class TKeyIndex {
 public:
  void Enter(T& Obj, std::int32_t Key, std::uint64_t Order) { FByKey[Key].emplace(Order, &Obj); }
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
  void ForEach(const std::function<void(T*)>& Visit) const {
    for (const auto& [Key, Objects] : FByKey)
      for (const auto& [Order, Obj] : Objects)
        Visit(Obj);
  }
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
  FServiceID = CIDServiceID;
}

void TCIDObject::SetLinkObject(const TVariant& Value) {
  if (Value == FLinkObject)
    return;
  BeginChange();
  FLinkObject = Value;
  EndChange();
}

// ---------------------------------------------------------------------------------------------
// TCIDZone

TCIDZone::TCIDZone(TCreateKey Key) : TCIDObject(Key) {
  FCaption = "Зона";
}

TCIDZone::~TCIDZone() {
  if (TCIDLinks* L = Links())
    L->Leave(*this);
  if (FAccount != nullptr)
    FAccount->RemoveZone(this);
}

void TCIDZone::SetAccountID(std::int32_t Value) {
  if (Value == FAccountID)
    return;
  BeginChange();
  FAccountID = Value;
  if (FAccount != nullptr)
    FAccount->RemoveZone(this);
  if (TCIDLinks* L = Links())
    L->AccountIDChanged(*this);
  EndChange();
}

void TCIDZone::SetZoneIdx(std::uint16_t Value) {
  if (Value == FZoneIdx)
    return;
  BeginChange();
  // A rolled-back load puts back the number the zone had, whatever it was.
  if (!Restoring()) {
    if (Value > MaxZoneIdx)
      throw EDisplayError("Попытка установить индекс зоны > 4095");
    if (Value == 0)
      throw EDisplayError("Попробуй назначить индекс зоны < 1");
  }
  FZoneIdx = Value;
  EndChange();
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
  BeginStatusChange();
  FState = Value;
  EndStatusChange();
}

void TCIDZone::WriteProperties(TBufferProtocol& Buffer) {
  Buffer.WriteInteger(FAccountID);
  Buffer.WriteWord(FZoneIdx);
  Buffer.WriteInteger(FZoneType);
  Buffer.WriteVariant(LinkObject());
}

void TCIDZone::ReadProperties(TBufferProtocol& Buffer, std::int32_t) {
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

TCIDGroup::TCIDGroup(TCreateKey Key) : TCIDObject(Key) {
  FCaption = "Группа";
}

TCIDGroup::~TCIDGroup() {
  if (TCIDLinks* L = Links())
    L->Leave(*this);
  if (FAccount != nullptr)
    FAccount->RemoveGroup(this);
}

void TCIDGroup::SetAccountID(std::int32_t Value) {
  if (Value == FAccountID)
    return;
  BeginChange();
  FAccountID = Value;
  if (FAccount != nullptr)
    FAccount->RemoveGroup(this);
  if (TCIDLinks* L = Links())
    L->AccountIDChanged(*this);
  EndChange();
}

void TCIDGroup::SetGroupIdx(std::uint16_t Value) {
  if (Value == FGroupIdx)
    return;
  BeginChange();
  if (!Restoring()) {
    if (Value > MaxGroupIdx)
      throw EDisplayError("Попытка установить индекс группы > 255");
    if (Value == 0)
      throw EDisplayError("Попытка установить индекс группы < 1");
  }
  FGroupIdx = Value;
  EndChange();
}

void TCIDGroup::ChangeState(std::uint8_t NewState, std::uint8_t NewFlags) {
  if (NewState == FState && NewFlags == FFlags)
    return;
  BeginStatusChange();
  FState = NewState;
  FFlags = NewFlags;
  EndStatusChange();
}

void TCIDGroup::WriteProperties(TBufferProtocol& Buffer) {
  Buffer.WriteInteger(FAccountID);
  Buffer.WriteWord(FGroupIdx);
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
  const std::uint8_t NewState = Buffer.ReadByte();
  const std::uint8_t NewFlags = Buffer.ReadByte();
  ChangeState(NewState, NewFlags);
}

// ---------------------------------------------------------------------------------------------
// TCIDAccount

TCIDAccount::TCIDAccount(TCreateKey Key) : TCIDObject(Key) {
  FCaption = "Учетная запись";
  FEnabled = false;
}

TCIDAccount::~TCIDAccount() {
  if (TCIDLinks* L = Links())
    L->Leave(*this);
  UnlinkMembers();
}

void TCIDAccount::UnlinkMembers() {
  Relink({}, {});
}

void TCIDAccount::SetID(std::int32_t Value) {
  const std::int32_t OldID = ID();
  TCIDObject::SetID(Value);
  if (ID() == OldID)
    return;
  if (TCIDLinks* L = Links())
    L->IDChanged(*this);
}

void TCIDAccount::Relink(std::vector<TCIDGroup*> Groups, std::vector<TCIDZone*> Zones) {
  {
    std::lock_guard<std::recursive_mutex> Guard(FGroupsLock);
    for (TCIDGroup* Group : FGroups)
      Group->FAccount = nullptr;
    FGroups = std::move(Groups);
    for (TCIDGroup* Group : FGroups)
      Group->FAccount = this;
  }
  {
    std::lock_guard<std::recursive_mutex> Guard(FZonesLock);
    for (TCIDZone* Zone : FZones)
      Zone->FAccount = nullptr;
    FZones = std::move(Zones);
    for (TCIDZone* Zone : FZones)
      Zone->FAccount = this;
  }
}

void TCIDAccount::SetAccountIdx(std::uint16_t Value) {
  if (Value == FAccountIdx)
    return;
  BeginChange();
  const std::uint16_t OldIdx = FAccountIdx;
  FAccountIdx = Value;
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

void TCIDAccount::AddZone(TCIDZone* Zone) {
  if (Zone->AccountID() != ID())
    throw EBugCheckError("Attempt to add other account zone!");
  if (Zone->FAccount == this)
    return;
  CheckZoneRoom();
  if (Zone->FAccount != nullptr)
    Zone->FAccount->RemoveZone(Zone);
  {
    std::lock_guard<std::recursive_mutex> Guard(FZonesLock);
    FZones.push_back(Zone);
  }
  Zone->FAccount = this;
}

void TCIDAccount::CheckZoneRoom() const {
  if (ZoneCount() >= MaxZones)
    throw EBugCheckError("Attempt to add > 4095 zones to an account!");
}

void TCIDAccount::CheckGroupRoom() const {
  if (GroupCount() >= MaxGroups)
    throw EBugCheckError("Attempt to add > 255 groups to an account!");
}

void TCIDAccount::RemoveZone(TCIDZone* Zone) {
  std::lock_guard<std::recursive_mutex> Guard(FZonesLock);
  for (auto It = FZones.begin(); It != FZones.end(); ++It)
    if (*It == Zone) {
      FZones.erase(It);
      break;
    }
  if (Zone->FAccount == this)
    Zone->FAccount = nullptr;
}

void TCIDAccount::AddGroup(TCIDGroup* Group) {
  if (Group->AccountID() != ID())
    throw EBugCheckError("Attempt to add other account group!");
  if (Group->FAccount == this)
    return;
  CheckGroupRoom();
  if (Group->FAccount != nullptr)
    Group->FAccount->RemoveGroup(Group);
  {
    std::lock_guard<std::recursive_mutex> Guard(FGroupsLock);
    FGroups.push_back(Group);
  }
  Group->FAccount = this;
}

void TCIDAccount::RemoveGroup(TCIDGroup* Group) {
  std::lock_guard<std::recursive_mutex> Guard(FGroupsLock);
  for (auto It = FGroups.begin(); It != FGroups.end(); ++It)
    if (*It == Group) {
      FGroups.erase(It);
      break;
    }
  if (Group->FAccount == this)
    Group->FAccount = nullptr;
}

std::int32_t TCIDAccount::ZoneCount() const {
  std::lock_guard<std::recursive_mutex> Guard(FZonesLock);
  return static_cast<std::int32_t>(FZones.size());
}

TCIDZone* TCIDAccount::Zones(std::int32_t Index) const {
  std::lock_guard<std::recursive_mutex> Guard(FZonesLock);
  if (Index < 0 || Index >= static_cast<std::int32_t>(FZones.size()))
    IndexOutOfBounds(Index);
  return FZones[Index];
}

std::int32_t TCIDAccount::GroupCount() const {
  std::lock_guard<std::recursive_mutex> Guard(FGroupsLock);
  return static_cast<std::int32_t>(FGroups.size());
}

TCIDGroup* TCIDAccount::Groups(std::int32_t Index) const {
  std::lock_guard<std::recursive_mutex> Guard(FGroupsLock);
  if (Index < 0 || Index >= static_cast<std::int32_t>(FGroups.size()))
    IndexOutOfBounds(Index);
  return FGroups[Index];
}

bool TCIDAccount::FindZone(std::uint16_t ZoneIdx, TCIDZone*& Zone) const {
  std::lock_guard<std::recursive_mutex> Guard(FZonesLock);
  for (TCIDZone* Candidate : FZones)
    if (Candidate->ZoneIdx() == ZoneIdx) {
      Zone = Candidate;
      return true;
    }
  Zone = nullptr;
  return false;
}

bool TCIDAccount::FindGroup(std::uint16_t GroupIdx, TCIDGroup*& Group) const {
  std::lock_guard<std::recursive_mutex> Guard(FGroupsLock);
  for (TCIDGroup* Candidate : FGroups)
    if (Candidate->GroupIdx() == GroupIdx) {
      Group = Candidate;
      return true;
    }
  Group = nullptr;
  return false;
}

void TCIDAccount::WriteProperties(TBufferProtocol& Buffer) {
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
  Buffer.WriteWord(static_cast<std::uint16_t>(FReceiverTimeout));
}

void TCIDChannel::ReadProperties(TBufferProtocol& Buffer, std::int32_t) {
  SetComType(static_cast<std::uint8_t>(Buffer.ReadInteger()));
  SetComAddress(Buffer.ReadString());
  SetAckEvents(Buffer.ReadBoolean());
  SetReceiverTimeout(static_cast<std::int16_t>(Buffer.ReadWord()));
}

void TCIDChannel::ClearStatus() {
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
  const std::uint8_t NewState = Buffer.ReadByte();
  const std::string NewText = Buffer.ReadString();
  SetState(NewState, NewText);
}

// ---------------------------------------------------------------------------------------------
// TCIDLinks

struct TCIDLinks::TState {
  std::uint64_t NextOrder = 0;
  TKeyIndex<TCIDAccount> Accounts;  // by ID
  TKeyIndex<TCIDGroup> Groups;      // by AccountID
  TKeyIndex<TCIDZone> Zones;        // by AccountID
  std::unordered_map<std::uint16_t, std::vector<TCIDAccount*>> ByNumber;
  std::set<TCIDChannel*> Channels;
};

TCIDLinks::TCIDLinks() : FState(std::make_unique<TState>()) {}

TCIDLinks::~TCIDLinks() = default;

TCIDLinks* TCIDLinks::Of(const TSysObjectList& List) {
  return dynamic_cast<TCIDLinks*>(List.Links());
}

void TCIDLinks::Entered(TCustomSysObject& Obj) {
  if (auto* Zone = dynamic_cast<TCIDZone*>(&Obj)) {
    // Joining may fail (a full account): the zone then stays out of the links altogether.
    if (TCIDAccount* Account = AccountOfID(Zone->AccountID()))
      Account->AddZone(Zone);
    Zone->FLinks = this;
    Zone->FLinkOrder = FState->NextOrder++;
    Zone->FLinkKey = Zone->AccountID();
    FState->Zones.Enter(*Zone, Zone->FLinkKey, Zone->FLinkOrder);
  } else if (auto* Group = dynamic_cast<TCIDGroup*>(&Obj)) {
    if (TCIDAccount* Account = AccountOfID(Group->AccountID()))
      Account->AddGroup(Group);
    Group->FLinks = this;
    Group->FLinkOrder = FState->NextOrder++;
    Group->FLinkKey = Group->AccountID();
    FState->Groups.Enter(*Group, Group->FLinkKey, Group->FLinkOrder);
  } else if (auto* Channel = dynamic_cast<TCIDChannel*>(&Obj)) {
    Channel->FLinks = this;
    FState->Channels.insert(Channel);
  } else if (auto* Account = dynamic_cast<TCIDAccount*>(&Obj)) {
    Account->FLinks = this;
    Account->FLinkOrder = FState->NextOrder++;
    Account->FLinkKey = Account->ID();
    FState->Accounts.Enter(*Account, Account->FLinkKey, Account->FLinkOrder);
    FState->ByNumber[Account->AccountIdx()].push_back(Account);
    Relink(*Account);
  }
}

void TCIDLinks::Leaving(TCustomSysObject& Obj) noexcept {
  // An object destroyed down to its base class has left already, in its own destructor.
  auto* CID = dynamic_cast<TCIDObject*>(&Obj);
  if (CID == nullptr || CID->FLinks != this)
    return;
  if (auto* Zone = dynamic_cast<TCIDZone*>(&Obj)) {
    Leave(*Zone);
    if (Zone->FAccount != nullptr)
      Zone->FAccount->RemoveZone(Zone);
  } else if (auto* Group = dynamic_cast<TCIDGroup*>(&Obj)) {
    Leave(*Group);
    if (Group->FAccount != nullptr)
      Group->FAccount->RemoveGroup(Group);
  } else if (auto* Account = dynamic_cast<TCIDAccount*>(&Obj)) {
    Leave(*Account);
    Account->UnlinkMembers();
  } else if (auto* Channel = dynamic_cast<TCIDChannel*>(&Obj)) {
    Leave(*Channel);
  }
}

std::vector<TCIDChannel*> TCIDLinks::Channels() const {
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
  {
    std::lock_guard<std::recursive_mutex> Guard(Account->FGroupsLock);
    Result.insert(Result.end(), Account->FGroups.rbegin(), Account->FGroups.rend());
  }
  std::lock_guard<std::recursive_mutex> Guard(Account->FZonesLock);
  Result.insert(Result.end(), Account->FZones.rbegin(), Account->FZones.rend());
  return Result;
}

TCIDAccount* TCIDLinks::AccountOfID(std::int32_t ID) const {
  return FState->Accounts.First(ID);
}

TCIDAccount* TCIDLinks::AccountOfNumber(std::uint16_t AccountIdx) const {
  const auto It = FState->ByNumber.find(AccountIdx);
  if (It == FState->ByNumber.end() || It->second.empty())
    return nullptr;
  return *std::min_element(
      It->second.begin(), It->second.end(),
      [](const TCIDAccount* A, const TCIDAccount* B) { return A->ID() < B->ID(); });
}

void TCIDLinks::CheckRoom(const TCustomSysObject& Member) const {
  // A member that stands for one the account holds (the same ID) takes no new place.
  auto Holds = [&Member](const auto& Members, std::recursive_mutex& Lock) {
    std::lock_guard<std::recursive_mutex> Guard(Lock);
    return std::any_of(Members.begin(), Members.end(),
                       [&Member](const TCustomSysObject* M) { return M->ID() == Member.ID(); });
  };
  if (const auto* Zone = dynamic_cast<const TCIDZone*>(&Member)) {
    if (const TCIDAccount* Account = AccountOfID(Zone->AccountID()))
      if (!Holds(Account->FZones, Account->FZonesLock))
        Account->CheckZoneRoom();
  } else if (const auto* Group = dynamic_cast<const TCIDGroup*>(&Member)) {
    if (const TCIDAccount* Account = AccountOfID(Group->AccountID()))
      if (!Holds(Account->FGroups, Account->FGroupsLock))
        Account->CheckGroupRoom();
  }
}

void TCIDLinks::AccountIDChanged(TCIDZone& Zone) {
  FState->Zones.Leave(Zone, Zone.FLinkKey, Zone.FLinkOrder);
  Zone.FLinkKey = Zone.AccountID();
  FState->Zones.Enter(Zone, Zone.FLinkKey, Zone.FLinkOrder);
  if (TCIDAccount* Account = AccountOfID(Zone.AccountID()))
    Account->AddZone(&Zone);
}

void TCIDLinks::AccountIDChanged(TCIDGroup& Group) {
  FState->Groups.Leave(Group, Group.FLinkKey, Group.FLinkOrder);
  Group.FLinkKey = Group.AccountID();
  FState->Groups.Enter(Group, Group.FLinkKey, Group.FLinkOrder);
  if (TCIDAccount* Account = AccountOfID(Group.AccountID()))
    Account->AddGroup(&Group);
}

void TCIDLinks::IDChanged(TCIDAccount& Account) {
  FState->Accounts.Leave(Account, Account.FLinkKey, Account.FLinkOrder);
  Account.FLinkKey = Account.ID();
  FState->Accounts.Enter(Account, Account.FLinkKey, Account.FLinkOrder);
  Relink(Account);
}

void TCIDLinks::NumberChanged(TCIDAccount& Account, std::uint16_t OldIdx) {
  if (const auto It = FState->ByNumber.find(OldIdx); It != FState->ByNumber.end()) {
    std::erase(It->second, &Account);
    if (It->second.empty())
      FState->ByNumber.erase(It);
  }
  FState->ByNumber[Account.AccountIdx()].push_back(&Account);
}

void TCIDLinks::Leave(TCIDZone& Zone) noexcept {
  FState->Zones.Leave(Zone, Zone.FLinkKey, Zone.FLinkOrder);
  Zone.FLinks = nullptr;
}

void TCIDLinks::Leave(TCIDGroup& Group) noexcept {
  FState->Groups.Leave(Group, Group.FLinkKey, Group.FLinkOrder);
  Group.FLinks = nullptr;
}

void TCIDLinks::Leave(TCIDChannel& Channel) noexcept {
  FState->Channels.erase(&Channel);
  Channel.FLinks = nullptr;
}

void TCIDLinks::Leave(TCIDAccount& Account) noexcept {
  FState->Accounts.Leave(Account, Account.FLinkKey, Account.FLinkOrder);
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
  std::vector<TCIDGroup*> Groups = FState->Groups.WithKey(Account.ID());
  for (TCIDGroup* Group : Groups)
    if (Group->FAccount != nullptr && Group->FAccount != &Account)
      Group->FAccount->RemoveGroup(Group);
  std::vector<TCIDZone*> Zones = FState->Zones.WithKey(Account.ID());
  for (TCIDZone* Zone : Zones)
    if (Zone->FAccount != nullptr && Zone->FAccount != &Account)
      Zone->FAccount->RemoveZone(Zone);
  Account.Relink(std::move(Groups), std::move(Zones));
}

}  // namespace pelmar
