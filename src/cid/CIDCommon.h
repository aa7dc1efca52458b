// The Contact ID object model: receiver channels, accounts (one per alarm panel), groups (the
// panel's partitions) and zones (its detectors or user numbers), with their properties and
// limits, their serialised sections and status fields, and the links between an account and
// its groups and zones.
//
// The objects of one object list are linked through that list's TCIDLinks: a zone or group joins
// the listed account with its AccountID whatever the order in which they entered the list, and
// the account that reports under a number is found there. Links never own: the list is the one
// owner of every object, and deleting an account from it deletes the account's groups and zones
// through the list. An object outside a list, and a clone, is never linked.
//
// Like all system objects these are changed by the thread that holds the object-list lock; the
// links are guarded by that lock. An account's zone and group lists have locks of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common.h"

namespace pelmar {

class TCIDAccount;
class TCIDChannel;
class TCIDGroup;
class TCIDLinks;
class TCIDZone;

// The service number of every Contact ID object.
inline constexpr std::uint8_t CIDServiceID = 5;

// The bits of a group's State.
enum TGroupStateBit : std::uint8_t {
  gsArmed = 0x01,
  gsTrouble = 0x02,
  gsTest = 0x04,
  gsAlarm = 0x08,
  gsDisarmed = 0x10,
};
// The bit of a zone's State.
inline constexpr std::uint16_t zsAlarm = 0x01;
// The bit of an account's State.
inline constexpr std::uint8_t asTestReportOverdue = 0x01;

// A channel's State: where its link to the receiver stands.
enum TChannelState : std::uint8_t {
  chDisabled = 0,
  chNotConnected = 1,
  chConnecting = 2,
  chWaitingForReceiver = 3,
  chReceiverTimeout = 4,
  chReceiverOnline = 5,
};

// The installation's event codes that the Contact ID objects produce.
enum TCIDEventCode : std::uint16_t {
  ecText = 11,  // a text about the service or one of its objects
  ecReceiverOnline = 9300,
  ecReceiverLost = 9301,
  ecTestReportOverdue = 9304,
  ecUnknownAccount = 9305,
  ecMaintenanceReminder = 9307,
  ecStatusesReset = 9308,
};
// A report's event code: the Contact ID code plus one base for new events, another for restores.
inline constexpr std::int32_t ecReportBase = 1000;
inline constexpr std::int32_t ecRestoreBase = 5200;

// Base of the Contact ID objects: ServiceID 5 and a link to the object that stands for this one
// in the rest of the installation.
class TCIDObject : public TCustomSysObject {
 public:
  explicit TCIDObject(TCreateKey Key);

  // The ID of another system object standing for this one; Null when none.
  const TVariant& LinkObject() const { return FLinkObject; }
  virtual void SetLinkObject(const TVariant& Value);

 protected:
  // The links of the list that holds the object; null while it is in none.
  TCIDLinks* Links() const { return FLinks; }

 private:
  friend class TCIDLinks;

  TVariant FLinkObject = TVariant::Null();
  // Kept by the links: where the object stands among them.
  TCIDLinks* FLinks = nullptr;
  std::uint64_t FLinkOrder = 0;  // order of entry into the list
  std::int32_t FLinkKey = 0;     // an account's ID, a member's AccountID
};

// The part of a zone or a group that belongs to an account: the account's ID, the member's
// number within the account and the link to the account.
class TCIDMember : public TCIDObject {
 public:
  // The account the member belongs to. Setting it leaves the former account's list and, in a
  // list, joins the listed account with that ID; without one the member stays unlinked until such
  // an account enters the list or takes that ID. Raises EBugCheckError when that account is full.
  std::int32_t AccountID() const { return FAccountID; }
  void SetAccountID(std::int32_t Value);
  // The number within the account (ZoneIdx or GroupIdx).
  std::uint16_t MemberIdx() const { return FIdx; }
  // The linked account, or null. A link: never owned.
  TCIDAccount* Account() const { return FAccount; }

 protected:
  explicit TCIDMember(TCreateKey Key);
  // Sets the number inside the property bracket. Out of 1..Max raises EDisplayError TooHigh or
  // TooLow after the bracket was opened, the old number kept; a rolled-back load puts back the
  // number the member had, whatever it was.
  void ChangeIdx(std::uint16_t Value, std::uint16_t Max, const char* TooHigh, const char* TooLow);
  // Leaves the links and the account's list; the destructors of zones and groups call it while
  // the object is still whole.
  void Unlink() noexcept;

 private:
  friend class TCIDAccount;
  friend class TCIDLinks;

  // The account's list of this kind of member, and the links' index of it.
  virtual void LeaveAccount() noexcept = 0;
  virtual void JoinAccount(TCIDAccount& Account) = 0;

  std::int32_t FAccountID = 0;
  std::uint16_t FIdx = 0;
  TCIDAccount* FAccount = nullptr;
};

// A zone as the panel reports it. Properties section: Integer AccountID, Word ZoneIdx, Integer
// ZoneType, Variant LinkObject. Status section: Word State.
class TCIDZone : public TCIDMember {
 public:
  static constexpr std::uint16_t MaxZoneIdx = 4095;

  explicit TCIDZone(TCreateKey Key);
  // Leaves the links and its account's list, then the object list.
  ~TCIDZone() override;

  static std::string ClassTypeName() { return "Zone"; }
  std::string GetTypeName() const override { return ClassTypeName(); }
  bool IsConcreteClass() const override { return true; }

  // 1..4095. Raises EDisplayError "Попытка установить индекс зоны > 4095" or "Попробуй назначить
  // индекс зоны < 1" after the property bracket was opened; the old number stays.
  std::uint16_t ZoneIdx() const { return MemberIdx(); }
  void SetZoneIdx(std::uint16_t Value);
  std::int32_t ZoneType() const { return FZoneType; }
  virtual void SetZoneType(std::int32_t Value);
  // Status bits; zsAlarm = in alarm.
  std::uint16_t State() const { return FState; }

  void ClearStatus() override;
  void WriteStatus(TBufferProtocol& Buffer) override;
  void ReadStatus(TBufferProtocol& Buffer, std::int32_t Size) override;

 protected:
  void WriteProperties(TBufferProtocol& Buffer) override;
  void ReadProperties(TBufferProtocol& Buffer, std::int32_t Size) override;
  // Sets State inside the status bracket when it differs.
  void ChangeState(std::uint16_t Value);

 private:
  void LeaveAccount() noexcept override;
  void JoinAccount(TCIDAccount& Account) override;

  std::int32_t FZoneType = 0;
  std::uint16_t FState = 0;
};

// A group (partition) as the panel reports it. Properties section: Integer AccountID, Word
// GroupIdx, Variant LinkObject. Status section: Byte State, Byte Flags.
class TCIDGroup : public TCIDMember {
 public:
  static constexpr std::uint16_t MaxGroupIdx = 255;

  explicit TCIDGroup(TCreateKey Key);
  // Leaves the links and its account's list, then the object list.
  ~TCIDGroup() override;

  static std::string ClassTypeName() { return "Group"; }
  std::string GetTypeName() const override { return ClassTypeName(); }
  bool IsConcreteClass() const override { return true; }

  // 1..255. Raises EDisplayError "Попытка установить индекс группы > 255" or "Попытка
  // установить индекс группы < 1" after the property bracket was opened.
  std::uint16_t GroupIdx() const { return MemberIdx(); }
  void SetGroupIdx(std::uint16_t Value);
  // Status bits (TGroupStateBit): armed, trouble, test, alarm, disarmed since last armed.
  std::uint8_t State() const { return FState; }
  // Second status byte, carried with State.
  std::uint8_t Flags() const { return FFlags; }

  void ClearStatus() override;
  void WriteStatus(TBufferProtocol& Buffer) override;
  void ReadStatus(TBufferProtocol& Buffer, std::int32_t Size) override;

 protected:
  void WriteProperties(TBufferProtocol& Buffer) override;
  void ReadProperties(TBufferProtocol& Buffer, std::int32_t Size) override;
  // Sets State and Flags inside one status bracket when either differs.
  void ChangeState(std::uint8_t NewState, std::uint8_t NewFlags);

 private:
  void LeaveAccount() noexcept override;
  void JoinAccount(TCIDAccount& Account) override;

  std::uint8_t FState = 0;
  std::uint8_t FFlags = 0;
};

// The members of one kind that an account links, its zones or its groups, in the order they
// joined; never owned. Each call holds the list's own lock throughout.
template <class T>
class TCIDMemberList {
 public:
  TCIDMemberList(std::int32_t Max, const char* FullText) : FMax(Max), FFullText(FullText) {}

  std::int32_t Count() const;
  // Raises EListError for a bad index.
  T* At(std::int32_t Index) const;
  // The first member with the number, or null.
  T* Find(std::uint16_t Idx) const;
  bool HoldsID(std::int32_t ID) const;
  // Raises EBugCheckError FullText when the list holds Max members.
  void CheckRoom() const;
  // Appends Member, or raises as CheckRoom does and changes nothing: the check and the insertion
  // under one hold of the lock.
  void Add(T* Member);
  // Takes Member out; nothing when it is not there.
  void Remove(T* Member);
  // Replaces the members, answering the former ones.
  std::vector<T*> Replace(std::vector<T*> Members);
  // Appends the members to Result, last to first.
  void AppendReversed(std::vector<TCustomSysObject*>& Result) const;

 private:
  const std::int32_t FMax;
  const char* const FFullText;
  mutable std::recursive_mutex FLock;
  std::vector<T*> FItems;  // guarded by FLock
};

// An account (alarm panel). A new account is disabled. Properties section: Word AccountIdx,
// Variant LinkObject, Variant TestReport, Boolean Maintenance. Status section: Byte State.
class TCIDAccount : public TCIDObject {
 public:
  static constexpr std::int32_t MaxZones = 4095;
  static constexpr std::int32_t MaxGroups = 255;

  explicit TCIDAccount(TCreateKey Key);
  // Leaves the links and unlinks its groups and zones, which it does not own, then leaves the
  // object list.
  ~TCIDAccount() override;

  static std::string ClassTypeName() { return "Account"; }
  std::string GetTypeName() const override { return ClassTypeName(); }
  bool IsConcreteClass() const override { return true; }

  // In a list, a new ID rebuilds the group and zone lists from the list's links: every listed
  // group and zone with that AccountID joins, in the order they entered the list, leaving any
  // other account; former members are unlinked. No limit applies on this path.
  void SetID(std::int32_t Value) override;

  // Account number as the receiver reports it; any value. The list's links follow it.
  std::uint16_t AccountIdx() const { return FAccountIdx; }
  virtual void SetAccountIdx(std::uint16_t Value);
  // Time of day the daily test report is due; Null when the account is not supervised.
  const TVariant& TestReport() const { return FTestReport; }
  virtual void SetTestReport(const TVariant& Value);
  bool Maintenance() const { return FMaintenance; }
  virtual void SetMaintenance(bool Value);
  // Status bits; asTestReportOverdue. Status bracket.
  std::uint8_t State() const { return FState; }
  virtual void SetState(std::uint8_t Value);

  // Links Zone, which must carry this account's ID (EBugCheckError "Attempt to add other account
  // zone!"); a full list raises EBugCheckError "Attempt to add > 4095 zones to an account!" and
  // changes nothing. A zone of another account leaves that one first. The account does not own
  // its members.
  virtual void AddZone(TCIDZone* Zone);
  // Unlinks Zone; nothing when it is not in the list.
  void RemoveZone(TCIDZone* Zone);
  // As for zones, with 255 and "Attempt to add other account group!" / "Attempt to add > 255
  // groups to an account!".
  virtual void AddGroup(TCIDGroup* Group);
  void RemoveGroup(TCIDGroup* Group);

  // Each under the list's lock. Zones and Groups raise EListError for a bad index; the finders
  // answer the first member with the number (Zone / Group null when none).
  std::int32_t ZoneCount() const { return FZones.Count(); }
  TCIDZone* Zones(std::int32_t Index) const { return FZones.At(Index); }
  std::int32_t GroupCount() const { return FGroups.Count(); }
  TCIDGroup* Groups(std::int32_t Index) const { return FGroups.At(Index); }
  bool FindZone(std::uint16_t ZoneIdx, TCIDZone*& Zone) const;
  bool FindGroup(std::uint16_t GroupIdx, TCIDGroup*& Group) const;

  void WriteStatus(TBufferProtocol& Buffer) override;
  void ReadStatus(TBufferProtocol& Buffer, std::int32_t Size) override;

 protected:
  void WriteProperties(TBufferProtocol& Buffer) override;
  void ReadProperties(TBufferProtocol& Buffer, std::int32_t Size) override;

 private:
  friend class TCIDLinks;

  // Links Member (of this account's ID), leaving any other account; raises when full.
  template <class T>
  void AddMember(TCIDMemberList<T>& List, T* Member, const char* OtherText);
  template <class T>
  void RemoveMember(TCIDMemberList<T>& List, T* Member);
  // Replaces the member lists with Groups and Zones (which have left any other account) and
  // unlinks the former members.
  void Relink(std::vector<TCIDGroup*> Groups, std::vector<TCIDZone*> Zones);
  // Unlinks every member.
  void UnlinkMembers();

  std::uint16_t FAccountIdx = 0;
  TVariant FTestReport = TVariant::Null();
  bool FMaintenance = false;
  std::uint8_t FState = 0;
  TCIDMemberList<TCIDZone> FZones{MaxZones, "Attempt to add > 4095 zones to an account!"};
  TCIDMemberList<TCIDGroup> FGroups{MaxGroups, "Attempt to add > 255 groups to an account!"};
};

// A receiver channel. A new channel is disabled. Properties section: Integer ComType, String
// ComAddress, Boolean AckEvents, Word ReceiverTimeout. Status section: Byte State, String
// StateText.
class TCIDChannel : public TCIDObject {
 public:
  explicit TCIDChannel(TCreateKey Key);
  // Leaves the links, then the object list.
  ~TCIDChannel() override;

  static std::string ClassTypeName() { return "Channel"; }
  std::string GetTypeName() const override { return ClassTypeName(); }
  bool IsConcreteClass() const override { return true; }

  // Send the receiver acknowledgement.
  bool AckEvents() const { return FAckEvents; }
  void SetAckEvents(bool Value);
  // 0 serial port, 1 TCP.
  std::uint8_t ComType() const { return FComType; }
  void SetComType(std::uint8_t Value);
  const std::string& ComAddress() const { return FComAddress; }
  void SetComAddress(const std::string& Value);
  // Seconds of silence after which the receiver counts as absent.
  std::int16_t ReceiverTimeout() const { return FReceiverTimeout; }
  void SetReceiverTimeout(std::int16_t Value);

  std::uint8_t State() const { return FState; }
  const std::string& StateText() const { return FStateText; }
  // Assigns both inside one status bracket when either differs.
  virtual void SetState(std::uint8_t State, const std::string& Text);

  void ClearStatus() override;
  void WriteStatus(TBufferProtocol& Buffer) override;
  void ReadStatus(TBufferProtocol& Buffer, std::int32_t Size) override;

 protected:
  void WriteProperties(TBufferProtocol& Buffer) override;
  void ReadProperties(TBufferProtocol& Buffer, std::int32_t Size) override;

 private:
  bool FAckEvents = false;
  std::uint8_t FComType = 0;
  std::string FComAddress = "1/9600-8-N-1";
  std::int16_t FReceiverTimeout = 30;
  std::uint8_t FState = 0;
  std::string FStateText;
};

// The links among the Contact ID objects of one object list, owned by that list (give it to the
// list's constructor): zones and groups by their AccountID, accounts by their ID and by the
// number they report under, and the channels. Objects enter and leave with the list; a zone's or
// group's new AccountID and an account's new ID or number are followed as they change. Nothing here
// owns an object. REQUIRES: the list's lock is held for every call, as it is for every change of a
// listed object.
class TCIDLinks : public TSysObjectLinks {
 public:
  TCIDLinks();
  ~TCIDLinks() override;
  TCIDLinks(const TCIDLinks&) = delete;
  TCIDLinks& operator=(const TCIDLinks&) = delete;

  // The Contact ID links of List, or null when it has none.
  static TCIDLinks* Of(const TSysObjectList& List);

  // An account links the listed members with its ID; a zone or group joins the listed account
  // with its AccountID, raising (and staying out) when that account is full.
  void Entered(TCustomSysObject& Obj) override;
  // An account unlinks its members, a zone or group leaves its account.
  void Leaving(TCustomSysObject& Obj) noexcept override;
  // An account's groups, then its zones, each last to first; nothing for other objects.
  std::vector<TCustomSysObject*> Dependents(TCustomSysObject& Obj) override;

  // The listed channels and accounts in ID order, so that a walk over them costs nothing per
  // group or zone.
  std::vector<TCIDChannel*> Channels() const;
  std::vector<TCIDAccount*> Accounts() const;
  // The listed account with the ID (the first to enter when several hold it), or null.
  TCIDAccount* AccountOfID(std::int32_t ID) const;
  // The listed account that reports under the number: the one with the lowest ID, or null.
  TCIDAccount* AccountOfNumber(std::uint16_t AccountIdx) const;
  // Raises the EBugCheckError that joining would raise when Member, a zone or group outside the
  // list, could not join its account in the list because that account is full (and holds no
  // member with Member's ID, which Member would replace).
  void CheckRoom(const TCustomSysObject& Member) const;

 private:
  friend class TCIDMember;
  friend class TCIDAccount;
  friend class TCIDChannel;
  struct TState;

  // Followed changes: a member's AccountID, an account's ID, an account's number.
  void AccountIDChanged(TCIDMember& Member);
  void IDChanged(TCIDAccount& Account);
  void NumberChanged(TCIDAccount& Account, std::uint16_t OldIdx);
  // Takes the object out of the links (its own destructor calls this).
  void Leave(TCIDMember& Member) noexcept;
  void Leave(TCIDAccount& Account) noexcept;
  void Leave(TCIDChannel& Channel) noexcept;
  // Links every listed member with the account's ID to it.
  void Relink(TCIDAccount& Account);

  std::unique_ptr<TState> FState;
};

}  // namespace pelmar
