/*
 * Tests the Contact ID zone, group, account and channel objects: their records written and read
 * byte for byte, their defaults, the limits on zone and group numbers and on account size, the
 * links TCIDLinks keeps between an account and its zones and groups, and what loads and failed
 * loads leave behind. Objects come from Create or from the fixture's Add, which hands them to a
 * TSysObjectList that owns them; only listed objects link. Records are compared as hex text.
 * Several tests edit that text at byte offsets counted from the record's end, and each byte takes
 * three characters.
 */
#include "CIDCommon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "BaseProtocol.h"
#include "Common.h"
#include "Exception.h"
#include "Hex.h"
#include "Records.h"
#include "Utilities.h"

namespace pelmar {
namespace {

using test::BufferOf;
using test::Bytes;
using test::HexOf;
using test::RecordOf;
using test::ToHex;

// Zones and groups whose status the tests set directly.
class TTestZone : public TCIDZone {
 public:
  using TCIDZone::ChangeState;
  using TCIDZone::TCIDZone;
};

class TTestGroup : public TCIDGroup {
 public:
  using TCIDGroup::ChangeState;
  using TCIDGroup::TCIDGroup;
};

// Makes the Contact ID object a record names, loaded from the record, as the service does for
// records from the Core service.
std::unique_ptr<TCustomSysObject> CreateCIDObject(TBufferProtocol& Buffer) {
  // A general object reads the record first, only to learn its type name. The position is saved
  // before and restored after, so the chosen class reads the same record from its start.
  auto Probe = TCustomSysObject::Create<TGeneralSysObject>();
  const std::int32_t At = Buffer.Position();
  Probe->LoadFromBuffer(Buffer);
  Buffer.SetPosition(At);
  std::unique_ptr<TCustomSysObject> Obj;
  // Each Contact ID type name picks its class. Any other name leaves Obj empty and the buffer at
  // the record's start, and the null pointer is returned.
  if (Probe->TypeName() == TCIDZone::ClassTypeName())
    Obj = TCustomSysObject::Create<TCIDZone>();
  else if (Probe->TypeName() == TCIDGroup::ClassTypeName())
    Obj = TCustomSysObject::Create<TCIDGroup>();
  else if (Probe->TypeName() == TCIDAccount::ClassTypeName())
    Obj = TCustomSysObject::Create<TCIDAccount>();
  else if (Probe->TypeName() == TCIDChannel::ClassTypeName())
    Obj = TCustomSysObject::Create<TCIDChannel>();
  if (Obj)
    Obj->LoadFromBuffer(Buffer);
  return Obj;
}

// An object that is not added to any list.
template <class T>
std::unique_ptr<T> Make(std::int32_t ID, std::int32_t AccountID = 0) {
  auto Obj = TCustomSysObject::Create<T>();
  Obj->SetID(ID);
  Obj->SetDescription(TVariant::Null());  // as read from any record
  // Only zones and groups carry an account ID, so this branch is compiled for them alone. An
  // AccountID of 0 leaves the object's own default.
  if constexpr (std::is_base_of_v<TCIDZone, T> || std::is_base_of_v<TCIDGroup, T>)
    if (AccountID != 0)
      Obj->SetAccountID(AccountID);
  return Obj;
}

// A list with the Contact ID links, as the service keeps its objects.
class CIDTest : public ::testing::Test {
 protected:
  // Hands a new object to List, which owns it from then on. The pointer is released only after
  // List.Add returns, so an Add that raises leaves the object to be freed by the unique_ptr.
  template <class T>
  T* Add(std::int32_t ID, std::int32_t AccountID = 0) {
    auto Obj = Make<T>(ID, AccountID);
    List.Add(Obj.get());
    return Obj.release();
  }

  // The links object goes into the list's constructor. Links is declared after List, so it is
  // initialised from the list once the list exists.
  TSysObjectList List{std::make_unique<TCIDLinks>()};
  TCIDLinks& Links = *TCIDLinks::Of(List);
};

// ---------------------------------------------------------------------------------------------
// Records

// Zone 300 "Z1" of account 200: zone 3, type 9, linked object 77, state 1.
const std::string ZoneRecord =
    "2C 01 00 00  3B 00 00 00"
    "  02 00 00 00 5A 31  04 00 00 00 5A 6F 6E 65"  // name, type name
    "  05  01  00  01 00  01  04"                   // service 5, enabled, flag, null, bytes
    "  08 00 00 00 D0 97 D0 BE D0 BD D0 B0"         // caption
    "  10 00 00 00  C8 00 00 00  03 00  09 00 00 00  03 00 4D 00 00 00"  // properties
    "  02 00 00 00  01 00";                                              // status

// Channel 10 "COM1", enabled, described "rx": TCP to 10.0.0.5:1025, acknowledging, 45 s,
// state 2 "open".
const std::string ChannelRecord =
    "0A 00 00 00  57 00 00 00"
    "  04 00 00 00 43 4F 4D 31  07 00 00 00 43 68 61 6E 6E 65 6C"
    "  05  01  00  00 01 02 00 00 00 72 78  01  04"
    "  0A 00 00 00 D0 9A D0 B0 D0 BD D0 B0 D0 BB"
    "  18 00 00 00  01 00 00 00  0D 00 00 00 31 30 2E 30 2E 30 2E 35 3A 31 30 32 35  01  2D 00"
    "  09 00 00 00  02  04 00 00 00 6F 70 65 6E";

// The zone is written and compared with the hand-built record. It is then read back: every field
// is checked, the whole buffer must be consumed, and a second write must give the same bytes.
TEST_F(CIDTest, ZoneRecordBothWays) {
  auto Zone = TCustomSysObject::Create<TTestZone>();
  Zone->SetID(300);
  Zone->SetName("Z1");
  Zone->SetDescription(TVariant::Null());
  Zone->SetAccountID(200);
  Zone->SetZoneIdx(3);
  Zone->SetZoneType(9);
  Zone->SetLinkObject(TVariant(std::int32_t{77}));
  Zone->ChangeState(1);
  EXPECT_EQ(ToHex(Bytes(ZoneRecord)), RecordOf(*Zone));

  auto Read = TCustomSysObject::Create<TCIDZone>();
  auto B = BufferOf(ZoneRecord);
  Read->LoadFromBuffer(*B);
  // Position equal to Size means the reader took exactly the record, with no byte short or over.
  EXPECT_EQ(B->Size(), B->Position());
  EXPECT_EQ(300, Read->ID());
  EXPECT_EQ("Z1", Read->Name());
  EXPECT_EQ(200, Read->AccountID());
  EXPECT_EQ(3, Read->ZoneIdx());
  EXPECT_EQ(9, Read->ZoneType());
  EXPECT_EQ(TVariant(std::int32_t{77}), Read->LinkObject());
  EXPECT_EQ(1, Read->State());
  EXPECT_EQ(ToHex(Bytes(ZoneRecord)), RecordOf(*Read));
}

// The same round trip for a channel, including a non-null description, the address text and the
// two-part state with its text.
TEST_F(CIDTest, ChannelRecordBothWays) {
  auto Channel = TCustomSysObject::Create<TCIDChannel>();
  Channel->SetID(10);
  Channel->SetName("COM1");
  Channel->SetEnabled(true);
  Channel->SetDescription(TVariant("rx"));
  Channel->SetComType(1);
  Channel->SetComAddress("10.0.0.5:1025");
  Channel->SetAckEvents(true);
  Channel->SetReceiverTimeout(45);
  Channel->SetState(2, "open");
  EXPECT_EQ(ToHex(Bytes(ChannelRecord)), RecordOf(*Channel));

  auto Read = TCustomSysObject::Create<TCIDChannel>();
  Read->LoadFromBuffer(*BufferOf(ChannelRecord));
  EXPECT_EQ("COM1", Read->Name());
  EXPECT_TRUE(Read->Enabled());
  EXPECT_EQ(TVariant("rx"), Read->Description());
  EXPECT_EQ(1, Read->ComType());
  EXPECT_EQ("10.0.0.5:1025", Read->ComAddress());
  EXPECT_TRUE(Read->AckEvents());
  EXPECT_EQ(45, Read->ReceiverTimeout());
  EXPECT_EQ(2, Read->State());
  EXPECT_EQ("open", Read->StateText());
  EXPECT_EQ(ToHex(Bytes(ChannelRecord)), RecordOf(*Read));
}

TEST_F(CIDTest, ChannelNarrowsItsTypeAndCarriesANegativeTimeout) {
  // ComType travels as an Integer and is narrowed to a byte; the 16-bit signed timeout travels
  // as a Word.
  std::string Hex = ChannelRecord;
  // Replaces the 4-byte ComType value with 01 01 00 00, the Integer 257. Narrowed to a byte it
  // leaves 1, as the first check expects.
  Hex.replace(Hex.find("01 00 00 00  0D"), 11, "01 01 00 00");
  // FE FF is the Word 0xFFFE, which as a 16-bit signed value is -2.
  Hex.replace(Hex.find("2D 00"), 5, "FE FF");
  auto Read = TCustomSysObject::Create<TCIDChannel>();
  Read->LoadFromBuffer(*BufferOf(Hex));
  EXPECT_EQ(1, Read->ComType());
  EXPECT_EQ(-2, Read->ReceiverTimeout());
}

TEST_F(CIDTest, GroupAndAccountRecordsRoundTrip) {
  auto Group = TCustomSysObject::Create<TTestGroup>();
  Group->SetID(21);
  Group->SetDescription(TVariant::Null());  // an empty description reads back as null
  Group->SetAccountID(20);
  Group->SetGroupIdx(2);
  Group->SetLinkObject(TVariant(std::int32_t{5}));
  // State 0x11 and flags 0x02 become the two bytes of the status section checked below.
  Group->ChangeState(0x11, 0x02);
  auto Account = TCustomSysObject::Create<TCIDAccount>();
  Account->SetID(20);
  Account->SetAccountIdx(0x1234);
  Account->SetTestReport(TVariant::DateTime(0.25));
  Account->SetMaintenance(true);
  Account->SetState(1);
  Account->SetLinkObject(TVariant(std::int32_t{6}));

  // Properties and status sections as laid out, read through a general object.
  auto General = TCustomSysObject::Create<TGeneralSysObject>();
  // Loading through a general object keeps the properties and status sections as raw bytes, so
  // their layout is checked apart from the classes' own readers.
  General->LoadFromBuffer(*BufferOf(RecordOf(*Group)));
  EXPECT_EQ("14 00 00 00 02 00 03 00 05 00 00 00", HexOf(General->Data()));
  EXPECT_EQ("11 02", HexOf(General->StatusData()));
  General->LoadFromBuffer(*BufferOf(RecordOf(*Account)));
  EXPECT_EQ("34 12 03 00 06 00 00 00 07 00 00 00 00 00 00 00 D0 3F 01", HexOf(General->Data()));
  EXPECT_EQ("01", HexOf(General->StatusData()));

  auto ReadGroup = TCustomSysObject::Create<TCIDGroup>();
  // A group read from the record takes the index and both status bytes, and writing it again
  // reproduces the source's bytes.
  ReadGroup->LoadFromBuffer(*BufferOf(RecordOf(*Group)));
  EXPECT_EQ(2, ReadGroup->GroupIdx());
  EXPECT_EQ(0x11, ReadGroup->State());
  EXPECT_EQ(0x02, ReadGroup->Flags());
  EXPECT_EQ(RecordOf(*Group), RecordOf(*ReadGroup));

  // Source sets its description to null because an empty description reads back as null, and the
  // two records would then differ.
  auto Source = TCustomSysObject::Create<TCIDAccount>();
  Source->SetID(20);
  Source->SetDescription(TVariant::Null());
  Source->SetAccountIdx(0x1234);
  Source->SetTestReport(TVariant::DateTime(0.25));
  Source->SetMaintenance(true);
  Source->SetState(1);
  auto ReadAccount = TCustomSysObject::Create<TCIDAccount>();
  ReadAccount->LoadFromBuffer(*BufferOf(RecordOf(*Source)));
  EXPECT_EQ(0x1234, ReadAccount->AccountIdx());
  EXPECT_EQ(TVariant::DateTime(0.25), ReadAccount->TestReport());
  EXPECT_TRUE(ReadAccount->Maintenance());
  EXPECT_EQ(1, ReadAccount->State());
  EXPECT_EQ(RecordOf(*Source), RecordOf(*ReadAccount));
}

// Every class starts with its type name, its caption (which is also its kind text), service 5, a
// null linked object and its own Enabled default. The account and channel defaults are checked
// after the loop.
TEST_F(CIDTest, NewObjectsHaveTheirClassDefaults) {
  struct TCase {
    std::unique_ptr<TCIDObject> Obj;
    const char* TypeName;
    const char* Caption;
    bool Enabled;
  };
  TCase Cases[] = {
      {TCustomSysObject::Create<TCIDZone>(), "Zone", "Зона", true},
      {TCustomSysObject::Create<TCIDGroup>(), "Group", "Группа", true},
      {TCustomSysObject::Create<TCIDAccount>(), "Account", "Учетная запись", false},
      {TCustomSysObject::Create<TCIDChannel>(), "Channel", "Канал", false},
  };
  for (const TCase& C : Cases) {
    EXPECT_EQ(C.TypeName, C.Obj->TypeName());
    EXPECT_EQ(C.Caption, C.Obj->Caption()) << C.TypeName;
    EXPECT_EQ(C.Caption, C.Obj->KindText()) << C.TypeName;
    EXPECT_EQ(C.Enabled, C.Obj->Enabled()) << C.TypeName;
    EXPECT_EQ(5, C.Obj->ServiceID()) << C.TypeName;
    EXPECT_TRUE(C.Obj->LinkObject().IsNull()) << C.TypeName;
    EXPECT_TRUE(C.Obj->IsConcreteClass()) << C.TypeName;
  }
  // Cases[2] and Cases[3] are the account and the channel, so these casts match the table order.
  auto* Account = static_cast<TCIDAccount*>(Cases[2].Obj.get());
  EXPECT_TRUE(Account->TestReport().IsNull());
  EXPECT_FALSE(Account->Maintenance());
  auto* Channel = static_cast<TCIDChannel*>(Cases[3].Obj.get());
  EXPECT_EQ("1/9600-8-N-1", Channel->ComAddress());
  EXPECT_EQ(30, Channel->ReceiverTimeout());
  EXPECT_EQ(0, Channel->ComType());
  EXPECT_FALSE(Channel->AckEvents());
}

// ---------------------------------------------------------------------------------------------
// Limits

TEST_F(CIDTest, ZoneAndGroupNumbersAreChecked) {
  struct TCase {
    bool Group;
    std::uint16_t Value;
    const char* Message;  // null: accepted
  } Cases[] = {
      {false, 1, nullptr},
      {false, 4095, nullptr},
      {false, 4096, "Попытка установить индекс зоны > 4095"},
      {false, 65535, "Попытка установить индекс зоны > 4095"},
      {false, 0, "Попробуй назначить индекс зоны < 1"},
      {true, 1, nullptr},
      {true, 255, nullptr},
      {true, 256, "Попытка установить индекс группы > 255"},
      {true, 0, "Попытка установить индекс группы < 1"},
  };
  // Each case starts from fresh objects numbered 7 and a handler that records notifications. This
  // shows that a refusal keeps 7 and has sent only oaBeforeChange.
  for (const TCase& C : Cases) {
    std::vector<TObjectAction> Seen;
    auto Zone = TCustomSysObject::Create<TCIDZone>();
    auto Group = TCustomSysObject::Create<TCIDGroup>();
    Zone->SetZoneIdx(7);
    Group->SetGroupIdx(7);
    // The cast gives both branches of the conditional one type, TCustomSysObject&.
    TCustomSysObject& Obj = C.Group ? static_cast<TCustomSysObject&>(*Group) : *Zone;
    Obj.AddChangeHandler([&](TCustomSysObject&, TObjectAction A) { Seen.push_back(A); });
    const std::string What = std::string(C.Group ? "group " : "zone ") + std::to_string(C.Value);
    try {
      if (C.Group)
        Group->SetGroupIdx(C.Value);
      else
        Zone->SetZoneIdx(C.Value);
      EXPECT_EQ(nullptr, C.Message) << What << " accepted";
      EXPECT_EQ(C.Value, C.Group ? Group->GroupIdx() : Zone->ZoneIdx()) << What;
    } catch (const EDisplayError& E) {
      // A case meant to be accepted that raises anyway reaches this handler and fails here.
      ASSERT_NE(nullptr, C.Message) << What << ": " << E.Message();
      EXPECT_EQ(C.Message, E.Message()) << What;
      EXPECT_EQ(7, C.Group ? Group->GroupIdx() : Zone->ZoneIdx()) << What << ": old number stays";
      // The refused setter leaves the single oaBeforeChange it sent, with no oaChanged after it.
      EXPECT_EQ(std::vector<TObjectAction>{oaBeforeChange}, Seen) << What << ": bracket left open";
    }
  }
}

TEST_F(CIDTest, AccountTakesAtMost4095ZonesAnd255Groups) {
  // Fills account 1 through the list up to MaxZones zones and MaxGroups groups, 4095 and 255, so
  // the links count them.
  TCIDAccount* Account = Add<TCIDAccount>(1);
  for (int I = 0; I < TCIDAccount::MaxZones; ++I)
    Add<TCIDZone>(1000 + I, 1);
  for (int I = 0; I < TCIDAccount::MaxGroups; ++I)
    Add<TCIDGroup>(10000 + I, 1);
  ASSERT_EQ(4095, Account->ZoneCount());
  ASSERT_EQ(255, Account->GroupCount());

  // One more member can neither enter the list nor join by a change of its AccountID; the
  // creator can ask beforehand.
  struct {
    std::unique_ptr<TCustomSysObject> Member;
    std::string Error;
  } Cases[] = {
      {Make<TCIDZone>(20000, 1), "BUGCHECK: Attempt to add > 4095 zones to an account!"},
      {Make<TCIDGroup>(20001, 1), "BUGCHECK: Attempt to add > 255 groups to an account!"},
  };
  for (auto& C : Cases) {
    try {
      // CheckRoom raises the same EBugCheckError that List.Add would, so a creator can test for
      // room before adding.
      Links.CheckRoom(*C.Member);
      FAIL() << C.Error << ": room was found";
    } catch (const EBugCheckError& E) {
      EXPECT_EQ(C.Error, E.Message());
    }
    try {
      // The refused Add leaves the member without an owner list, so the unique_ptr in Cases still
      // frees it.
      List.Add(C.Member.get());
      FAIL() << C.Error << ": added";
    } catch (const EBugCheckError& E) {
      EXPECT_EQ(C.Error, E.Message());
    }
    EXPECT_EQ(nullptr, C.Member->OwnerList()) << C.Error << ": the caller still owns it";
  }
  EXPECT_EQ(4095, Account->ZoneCount());
  EXPECT_EQ(255, Account->GroupCount());

  // A zone of account 2, which is not listed, has no account. Moving it to the full account 1
  // raises, and it stays unlinked with the count still at 4095.
  TCIDZone* Other = Add<TCIDZone>(20002, 2);
  EXPECT_THROW(Other->SetAccountID(1), EBugCheckError);
  EXPECT_EQ(nullptr, Other->Account());
  EXPECT_EQ(4095, Account->ZoneCount());
  // CheckRoom counts only the member's own account, so account 1 being full does not affect a zone
  // of account 2.
  Links.CheckRoom(*Make<TCIDZone>(20003, 2));  // room in another account
}

TEST_F(CIDTest, AccountRefusesMembersOfOtherAccounts) {
  // AddZone and AddGroup compare the member's AccountID with the account's ID (2 against 1 here)
  // and raise before adding. Zones(0) on the empty list then raises EListError.
  TCIDAccount* Account = Add<TCIDAccount>(1);
  auto Zone = TCustomSysObject::Create<TCIDZone>();
  Zone->SetAccountID(2);
  auto Group = TCustomSysObject::Create<TCIDGroup>();
  Group->SetAccountID(2);
  try {
    Account->AddZone(Zone.get());
    FAIL();
  } catch (const EBugCheckError& E) {
    EXPECT_EQ("BUGCHECK: Attempt to add other account zone!", E.Message());
  }
  try {
    Account->AddGroup(Group.get());
    FAIL();
  } catch (const EBugCheckError& E) {
    EXPECT_EQ("BUGCHECK: Attempt to add other account group!", E.Message());
  }
  EXPECT_EQ(0, Account->ZoneCount());
  EXPECT_EQ(0, Account->GroupCount());
  EXPECT_THROW(Account->Zones(0), EListError);
}

// ---------------------------------------------------------------------------------------------
// Links

// Account 100 with group 101 and zone 102, delivered in every order as add actions.
TEST_F(CIDTest, LinksInEveryOrderOfArrival) {
  // Each record is an olaAdded action byte followed by the object's saved record.
  auto Record = [](std::unique_ptr<TCustomSysObject> Obj) {
    TBufferProtocol B(64);
    B.WriteByte(olaAdded);
    Obj->SaveToBuffer(B);
    return HexOf(B);
  };
  auto A = TCustomSysObject::Create<TCIDAccount>();
  A->SetAccountIdx(1234);
  A->SetID(100);
  auto G = TCustomSysObject::Create<TCIDGroup>();
  G->SetID(101);
  G->SetGroupIdx(1);
  G->SetAccountID(100);
  auto Z = TCustomSysObject::Create<TCIDZone>();
  Z->SetID(102);
  Z->SetZoneIdx(3);
  Z->SetAccountID(100);
  // The objects serve only to write the records.
  std::vector<std::string> Records;
  // Indices 0, 1 and 2 are the group, the zone and the account, matching the letters G, Z and A
  // used to name each order.
  Records.push_back(Record(std::move(G)));
  Records.push_back(Record(std::move(Z)));
  Records.push_back(Record(std::move(A)));

  // Starting from the sorted order, next_permutation visits all six orders and returns false after
  // the last.
  std::vector<int> Order = {0, 1, 2};
  // With CreateCIDObject as OnCreateObject, each record makes the class its type name names.
  List.OnCreateObject = CreateCIDObject;
  do {
    List.Clear();
    // The load starts with the record count 3 as a little-endian 32-bit value.
    std::string Hex = "03 00 00 00";
    std::string Names;
    for (int I : Order) {
      Hex += " " + Records[I];
      Names += "GZA"[I];
    }
    List.ObjectLoadMulti(*BufferOf(Hex), true);
    ASSERT_EQ(3, List.Count()) << Names;
    // The checks expect the account, group and zone at positions 0 to 2 whatever the arrival
    // order, which matches their IDs 100, 101 and 102.
    auto* Account = dynamic_cast<TCIDAccount*>(List.Items(0));
    auto* Group = dynamic_cast<TCIDGroup*>(List.Items(1));
    auto* Zone = dynamic_cast<TCIDZone*>(List.Items(2));
    ASSERT_TRUE(Account && Group && Zone) << Names;
    EXPECT_EQ(Account, Group->Account()) << Names;
    EXPECT_EQ(Account, Zone->Account()) << Names;
    TCIDZone* Found = nullptr;
    // FindZone and FindGroup look members up by their number within the account (3 and 1), not by
    // ID.
    EXPECT_TRUE(Account->FindZone(3, Found)) << Names;
    EXPECT_EQ(Zone, Found) << Names;
    TCIDGroup* FoundGroup = nullptr;
    EXPECT_TRUE(Account->FindGroup(1, FoundGroup)) << Names;
    EXPECT_EQ(Group, FoundGroup) << Names;
    EXPECT_EQ(1, Account->ZoneCount()) << Names;
    EXPECT_EQ(1, Account->GroupCount()) << Names;
  } while (std::next_permutation(Order.begin(), Order.end()));
}

TEST_F(CIDTest, AccountThatTakesTheIdLaterLinksWaitingMembers) {
  // Members of accounts 7 and 8 wait unlinked. An account listed with ID 6 takes none of them
  // until SetID(7) links the two members of account 7.
  TCIDZone* Zone = Add<TCIDZone>(11, 7);
  TCIDGroup* Group = Add<TCIDGroup>(12, 7);
  TCIDZone* Other = Add<TCIDZone>(13, 8);
  EXPECT_EQ(nullptr, Zone->Account());
  TCIDAccount* Account = Add<TCIDAccount>(6);
  EXPECT_EQ(nullptr, Zone->Account());

  Account->SetID(7);
  EXPECT_EQ(Account, Zone->Account());
  EXPECT_EQ(Account, Group->Account());
  EXPECT_EQ(nullptr, Other->Account());

  // A new ID unlinks the former members and takes the new ones.
  Account->SetID(8);
  EXPECT_EQ(nullptr, Zone->Account());
  EXPECT_EQ(nullptr, Group->Account());
  EXPECT_EQ(Account, Other->Account());
  EXPECT_EQ(1, Account->ZoneCount());
  EXPECT_EQ(0, Account->GroupCount());
}

TEST_F(CIDTest, MemberIsNeverInTwoAccounts) {
  TCIDAccount* First = Add<TCIDAccount>(1);
  TCIDZone* Zone = Add<TCIDZone>(10, 1);
  TCIDAccount* Second = Add<TCIDAccount>(2);
  ASSERT_EQ(First, Zone->Account());

  // Changing the zone's AccountID from 1 to 2 moves it, leaving account 1 empty and account 2 with
  // one zone.
  Zone->SetAccountID(2);
  TCIDZone* Found = nullptr;
  EXPECT_FALSE(First->FindZone(Zone->ZoneIdx(), Found));
  EXPECT_EQ(0, First->ZoneCount());
  EXPECT_EQ(Second, Zone->Account());
  EXPECT_EQ(1, Second->ZoneCount());

  // A listed account that takes an ID another listed account holds takes its members over.
  TCIDAccount* Third = Add<TCIDAccount>(3);
  // After SetID(2), Third and Second share ID 2, and the zone belongs to Third, the account that
  // took the ID last.
  Third->SetID(2);
  EXPECT_EQ(Third, Zone->Account());
  EXPECT_EQ(0, Second->ZoneCount());
  EXPECT_EQ(1, Third->ZoneCount());
}

// Only the list owns, and only listed objects link: an account, group or zone outside the list
// takes nothing from it and frees nothing of it, whatever its ID. A production path: the Core
// service adds an account whose zones are listed, and the account's row cannot be loaded.
TEST_F(CIDTest, NothingOutsideTheListLinksToOrFreesWhatItHolds) {
  TCIDAccount* Account = Add<TCIDAccount>(100);
  TCIDZone* Zone = Add<TCIDZone>(101, 100);
  TCIDGroup* Group = Add<TCIDGroup>(102, 100);
  TCIDZone* Waiting = Add<TCIDZone>(201, 200);
  std::vector<std::int32_t> Deleted;
  // Deleted collects olaDeleted notifications, which none of the outsiders may cause.
  List.OnChange = [&](TCustomSysObject& Obj, TObjectAction Action) {
    if (Action == olaDeleted)
      Deleted.push_back(Obj.ID());
  };
  // A second list with its own TCIDLinks, for the case of an account in another list.
  TSysObjectList OtherList{std::make_unique<TCIDLinks>()};

  struct {
    const char* Name;
    std::function<void()> Outsider;
  } Cases[] = {
      {"an account made with the ID of a waiting zone", [&] { auto A = Make<TCIDAccount>(200); }},
      {"an account that takes the ID of a waiting zone",
       [&] {
         auto A = Make<TCIDAccount>(1);
         A->SetID(200);
       }},
      {"an account with the ID of a listed one", [&] { auto A = Make<TCIDAccount>(100); }},
      {"a clone of the listed account",
       [&] { TCustomSysObject::CreateClone<TCIDAccount>(Account); }},
      {"an account of another list with the same ID",
       [&] {
         auto A = Make<TCIDAccount>(100);
         // OtherList takes ownership through release and frees the account on Clear, without
         // touching List.
         OtherList.Add(A.release());
         OtherList.Clear();
       }},
      {"a zone made with a listed account's ID", [&] { auto Z = Make<TCIDZone>(300, 100); }},
      {"an outside account a listed zone was joined to by hand",
       [&] {
         auto A = Make<TCIDAccount>(200);
         // Joined by hand, Waiting points at A until A is destroyed at the end of this lambda. The
         // check after the call expects its account to be null again.
         A->AddZone(Waiting);
         ASSERT_EQ(A.get(), Waiting->Account());
       }},
  };
  for (auto& C : Cases) {
    // Each outsider is made and destroyed inside its lambda, so the checks below see List after
    // the outsider is gone.
    C.Outsider();
    ASSERT_EQ(4, List.Count()) << C.Name;
    EXPECT_EQ(Account, Zone->Account()) << C.Name;
    EXPECT_EQ(Account, Group->Account()) << C.Name;
    EXPECT_EQ(1, Account->ZoneCount()) << C.Name;
    EXPECT_EQ(1, Account->GroupCount()) << C.Name;
    EXPECT_EQ(nullptr, Waiting->Account()) << C.Name;
    EXPECT_TRUE(Deleted.empty()) << C.Name;
  }

  // The account the waiting zone belongs to comes: they link.
  TCIDAccount* Late = Add<TCIDAccount>(200);
  EXPECT_EQ(Late, Waiting->Account());
}

TEST_F(CIDTest, ClonesAreNeverLinked) {
  TCIDAccount* Account = Add<TCIDAccount>(1);
  TCIDZone* Zone = Add<TCIDZone>(10, 1);
  // A zone clone copies AccountID 1 but is not linked, and the account still counts one zone.
  auto ZoneClone = TCustomSysObject::CreateClone<TCIDZone>(Zone);
  EXPECT_EQ(1, ZoneClone->AccountID());
  EXPECT_EQ(nullptr, ZoneClone->Account());
  EXPECT_EQ(1, Account->ZoneCount());

  auto AccountClone = TCustomSysObject::CreateClone<TCIDAccount>(Account);
  EXPECT_EQ(0, AccountClone->ZoneCount());

  // A clone registered before the account with the same ID is passed over.
  auto Source = TCustomSysObject::Create<TCIDAccount>();
  Source->SetID(50);
  // The clone of account 50 outlives its source and exists before Real. Even so, the group of
  // account 50 links to Real.
  auto EarlyClone = TCustomSysObject::CreateClone<TCIDAccount>(Source.get());
  Source.reset();
  TCIDAccount* Real = Add<TCIDAccount>(50);
  TCIDGroup* Group = Add<TCIDGroup>(51, 50);
  EXPECT_EQ(Real, Group->Account());
  EXPECT_EQ(0, EarlyClone->GroupCount());

  // A clone taking an ID does not relink.
  Group->SetAccountID(60);
  EXPECT_EQ(nullptr, Group->Account());
  EarlyClone->SetID(60);
  EXPECT_EQ(nullptr, Group->Account());
}

TEST_F(CIDTest, DeletingAnAccountDeletesItsMembersThroughTheList) {
  TCIDAccount* Account = Add<TCIDAccount>(1);
  Add<TCIDGroup>(2, 1);
  TCIDZone* First = Add<TCIDZone>(3, 1);
  Add<TCIDZone>(4, 1);
  Add<TCIDChannel>(5);
  Add<TCIDZone>(6, 7);  // of another account

  // Deleting this zone first removes it from the account's zone list. The handler below is not yet
  // installed, so ID 3 is not recorded.
  List.Delete(First);
  EXPECT_EQ(1, Account->ZoneCount()) << "a zone deleted first leaves the account's list";

  std::vector<std::int32_t> Deleted;
  List.OnChange = [&](TCustomSysObject& O, TObjectAction A) {
    if (A == olaDeleted)
      Deleted.push_back(O.ID());
  };
  // Deleting the account deletes its remaining members through the list: the account is reported
  // first, then group 2 and zone 4. Channel 5 and zone 6 of account 7 stay.
  List.Delete(Account);
  ASSERT_EQ(2, List.Count());
  EXPECT_EQ(5, List.Items(0)->ID());
  EXPECT_EQ(6, List.Items(1)->ID());
  EXPECT_EQ((std::vector<std::int32_t>{1, 2, 4}), Deleted)
      << "the account, then its group and zone";
}

// Clearing the list frees every object once, members before or after their account.
TEST_F(CIDTest, ClearingTheListFreesEachObjectOnce) {
  // Members are added before their account in one pass and after it in the other; the list must be
  // empty after each Clear.
  for (bool MembersFirst : {true, false}) {
    if (MembersFirst) {
      Add<TCIDZone>(1, 9);
      Add<TCIDGroup>(2, 9);
      Add<TCIDAccount>(9);
    } else {
      Add<TCIDAccount>(1);
      Add<TCIDZone>(8, 1);
      Add<TCIDGroup>(9, 1);
    }
    List.Clear();
    EXPECT_EQ(0, List.Count()) << MembersFirst;
  }
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST_F(CIDTest, GroupStatusIsReadInOneStatusChange) {
  TCIDGroup* Group = Add<TCIDGroup>(2);
  // The first load brings Group's properties to Source's, so the second record differs from what
  // Group holds only in State and Flags.
  auto Source = TCustomSysObject::Create<TTestGroup>();
  Source->SetID(2);
  Source->ChangeState(1, 1);
  Group->LoadFromBuffer(*BufferOf(RecordOf(*Source)));
  std::vector<std::string> Events;
  List.OnStatusChange = [&](TCustomSysObject&) { Events.push_back("status"); };
  List.OnChange = [&](TCustomSysObject&, TObjectAction A) {
    Events.push_back(A == oaChanged ? "changed" : "?");
  };
  // Changing both status bytes in one load sends one OnStatusChange and no OnChange.
  Source->ChangeState(9, 3);
  Group->LoadFromBuffer(*BufferOf(RecordOf(*Source)));
  EXPECT_EQ(std::vector<std::string>{"status"}, Events);
  EXPECT_EQ(9, Group->State());
  EXPECT_EQ(3, Group->Flags());
}

// Bad records for Contact ID objects: the error, and nothing changed.
TEST_F(CIDTest, BadRecordsChangeNothing) {
  // The list makes objects for added records through CreateCIDObject. Group 2 of account 1 gets
  // number 4 and status 1, 0, so its record has a known tail.
  List.OnCreateObject = CreateCIDObject;
  TCIDAccount* Account = Add<TCIDAccount>(1);
  TTestGroup* Group = Add<TTestGroup>(2, 1);
  Group->SetGroupIdx(4);
  Group->ChangeState(1, 0);
  TCIDZone* Zone = Add<TCIDZone>(3, 1);

  // Builds an action record as hex text (the action byte, then the object's record) and lets the
  // case edit it.
  auto Action = [](TObjectAction A, TCustomSysObject& Obj,
                   const std::function<void(std::string&)>& Edit) {
    TBufferProtocol B(64);
    B.WriteByte(A);
    Obj.SaveToBuffer(B);
    std::string Hex = HexOf(B);
    Edit(Hex);
    return Hex;
  };
  auto NewZone = TCustomSysObject::Create<TCIDZone>();
  NewZone->SetID(9);
  NewZone->SetZoneIdx(1);
  NewZone->SetAccountID(1);
  const std::string GroupRecord = RecordOf(*Group);
  const std::string ZoneBefore = RecordOf(*Zone);
  // Offset (in hex text) of the group's status length, followed by State and Flags.
  const size_t GroupStatusLength = GroupRecord.size() + 1 - 6 * 3;
  const std::string ZoneRecordText = RecordOf(*NewZone);
  // ZoneIdx is followed by ZoneType (4), a null LinkObject (2), the status length (4) and State
  // (2).
  const size_t ZoneIdxAt = ZoneRecordText.size() + 1 - 14 * 3;
  struct TCase {
    const char* Name;
    std::string Hex;
    std::string Message;
  } Cases[] = {
      {"group status section shorter than its reader",
       Action(oaChanged, *Group,
              [&](std::string& H) {
                // The extra 3 characters skip the action byte. The status length becomes 1 and
                // State and Flags become 05 05, so the reader takes one byte more than the section
                // holds.
                H.replace(3 + GroupStatusLength, 11, "01 00 00 00");
                H.replace(H.size() - 5, 5, "05 05");
              }),
       "Invalid status section: 1 bytes read beyond its end"},
      {"new zone number out of range",
       Action(olaAdded, *NewZone, [&](std::string& H) { H.replace(3 + ZoneIdxAt, 5, "00 10"); }),
       "Попытка установить индекс зоны > 4095"},
      {"zone moved to a number out of range",
       Action(oaChanged, *Zone,
              [&](std::string& H) {
                // As 00 10 gives 4096 for the new zone, 00 20 gives 0x2000, over 4095. The 4 bytes
                // 12 characters before it hold AccountID, set to 7, and the refused number cancels
                // both changes.
                H.replace(3 + ZoneIdxAt, 5, "00 20");
                H.replace(3 + ZoneIdxAt - 12, 11, "07 00 00 00");  // and to account 7
              }),
       "Попытка установить индекс зоны > 4095"},
  };
  // NewZone served only to write its record, and it is freed before the loads; the list never held
  // it.
  NewZone.reset();
  for (const TCase& C : Cases) {
    // Each case is checked against the group as it stood just before that case.
    const std::string GroupBefore = RecordOf(*Group);
    try {
      List.ObjectLoad(*BufferOf(C.Hex));
      ADD_FAILURE() << C.Name << ": no error";
    } catch (const Exception& E) {
      EXPECT_EQ(C.Message, E.Message()) << C.Name;
    }
    // A failed load leaves the count at 3, both records unchanged, and the zone and group still
    // linked to account 1.
    EXPECT_EQ(3, List.Count()) << C.Name;
    EXPECT_EQ(GroupBefore, RecordOf(*Group)) << C.Name;
    EXPECT_EQ(ZoneBefore, RecordOf(*Zone)) << C.Name;
    EXPECT_EQ(Account, Zone->Account()) << C.Name;
    EXPECT_EQ(1, Account->ZoneCount()) << C.Name;
    EXPECT_EQ(Account, Group->Account()) << C.Name;
  }
}

TEST_F(CIDTest, FailedLoadRestoresANumberTheSetterWouldRefuse) {
  // A zone that never had a number (0) gets one from a record whose status section is cut: the
  // roll-back puts the 0 back.
  TCIDZone* Zone = Add<TCIDZone>(3);
  auto Source = TCustomSysObject::Create<TCIDZone>();
  Source->SetID(3);
  Source->SetZoneIdx(12);
  std::string Hex = RecordOf(*Source);
  // The status length starts 17 characters from the end: 11 for its 4 bytes, one space, and 5 for
  // the 2-byte State. Setting it to 1 makes the State read overrun the section.
  Hex.replace(Hex.size() - 17, 11, "01 00 00 00");  // status length 1 for a Word
  EXPECT_THROW(Zone->LoadFromBuffer(*BufferOf(Hex)), Exception);
  // The roll-back restores ZoneIdx 0 directly, although SetZoneIdx would refuse 0, and the setter
  // still works afterwards.
  EXPECT_EQ(0, Zone->ZoneIdx());
  Zone->SetZoneIdx(12);
  EXPECT_EQ(12, Zone->ZoneIdx());
}

}  // namespace
}  // namespace pelmar
