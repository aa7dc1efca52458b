/*
 * Tests for the CID server objects. The code-set tests compare each set with ranges of decimal
 * report digits. The account tests build an account, a group and a zone linked through a list,
 * then drive them with ProcessEvent, SetState, ForceRestore, CheckTestReport and CheckMaintenance
 * under a fake clock. The channel tests give a server channel object a factory of tracked memory
 * channels, record its log events and status changes, and then poll it through connecting,
 * receiver presence, report acknowledgement, failures, reconnection and replacement. The last test
 * runs a channel that listens for panels over a loopback socket.
 */
#include "CIDServer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "BaseProtocol.h"
#include "Common.h"
#include "DateTime.h"
#include "Failure.h"
#include "FakeClock.h"
#include "FbDatabase.h"
#include "LogCapture.h"
#include "LoopbackPeer.h"
#include "MemoryChannel.h"
#include "SurGardFrames.h"
#include "Utilities.h"
#include "Wait.h"

namespace pelmar {
namespace {

using test::Failure;
using test::TFakeClock;
using test::TLogCapture;
using test::TMemoryChannel;

// Built once and reused. A LinkTest frame shows the receiver without giving a report. A Report
// frame yields one report of account 0x1234 with code 0x130, as the acknowledgement test checks.
const std::string LinkTest = test::LinkTestFrame();
const std::string Report = test::ReportFrame();

// A report of account 0x1234.
TciMessage Msg(std::uint16_t Code, std::uint8_t Qualifier, std::uint16_t Group,
               std::uint32_t Zone) {
  // Every message carries account 0x1234, the index the account fixture gives its account, so only
  // code, qualifier, group and zone vary between cases.
  TciMessage M;
  M.Account = 0x1234;
  M.MessageType = 18;
  M.Qualifier = Qualifier;
  M.Code = Code;
  M.Group = Group;
  M.Zone = Zone;
  return M;
}

// Failure text that names a table case. Zone is passed as a 64-bit value so a number above 16
// bits, such as 0x10003, is shown in full.
std::string Describe(const TciMessage& M) {
  return Format("code %x Q%d group %d zone %d", M.Code, int{M.Qualifier}, int{M.Group},
                static_cast<std::int64_t>(M.Zone));
}

// Status sections applied as a load applies them: without the arming rule.
void LoadGroupStatus(TCIDGroup& Group, std::uint8_t State, std::uint8_t Flags) {
  // Writes the state byte and then the flags byte, and rewinds to 0 so ReadStatus reads both of
  // them. Without SetPosition(0) the read would start after the written bytes.
  TBufferProtocol Buffer;
  Buffer.WriteByte(State);
  Buffer.WriteByte(Flags);
  Buffer.SetPosition(0);
  Group.ReadStatus(Buffer, 2);
}

void LoadZoneStatus(TCIDZone& Zone, std::uint16_t State) {
  // The zone status section is one 16-bit word, so ReadStatus is given a length of 2.
  TBufferProtocol Buffer;
  Buffer.WriteWord(State);
  Buffer.SetPosition(0);
  Zone.ReadStatus(Buffer, 2);
}

// ---------------------------------------------------------------------------------------------
// Code sets

// The sets as ranges of report digits, each range every decimal writing between its ends.
struct TRange {
  // Both ends are inclusive, so {602, 602} is the single code 602.
  int From, To;
};
struct TSetCase {
  const char* Name;
  // The set under test, viewed without copying, with its size taken as the member count.
  std::span<const std::uint16_t> Set;
  std::vector<TRange> Ranges;
};

// Report digits 130 -> 0x130.
std::uint16_t HexOfDigits(int Digits) {
  // For example, 130 gives 1*0x100 + 3*0x10 + 0 = 0x130 and 999 gives 0x999, so every digit string
  // from 0 to 999 maps to one code.
  return static_cast<std::uint16_t>((Digits / 100) * 0x100 + (Digits / 10 % 10) * 0x10 +
                                    Digits % 10);
}

TEST(CIDServerCodeSetTest, MembersAreTheReportDigitsOfTheRangesReadAsHex) {
  const TSetCase Cases[] = {
      {"TestReportCodes", TestReportCodes, {{602, 602}, {608, 608}}},
      {"AlarmCodes",
       AlarmCodes,
       {{100, 102}, {110, 118}, {120, 125}, {130, 139}, {140, 147}, {150, 159}, {161, 163}}},
      {"OpenCloseCodes", OpenCloseCodes, {{400, 409}}},
      {"TroubleCodes",
       TroubleCodes,
       {{200, 206},
        {300, 313},
        {320, 327},
        {330, 339},
        {341, 344},
        {350, 357},
        {370, 378},
        {380, 389},
        {391, 393},
        {622, 624},
        {626, 626}}},
      {"TestCodes", TestCodes, {{601, 608}, {611, 615}}},
  };
  // Every digit value from 0 to 999 is checked both ways. A code inside a range must be in the set
  // and a code outside every range must not be. Expected counts the codes inside the ranges.
  for (const TSetCase& C : Cases) {
    std::size_t Expected = 0;
    for (int Digits = 0; Digits <= 999; ++Digits) {
      bool In = false;
      for (const TRange& R : C.Ranges)
        In = In || (Digits >= R.From && Digits <= R.To);
      Expected += In ? 1 : 0;
      EXPECT_EQ(In, CodeInSet(C.Set, HexOfDigits(Digits))) << C.Name << " " << Digits;
    }
    // If the set held a duplicate or a code outside its ranges, its size would exceed Expected
    // even though every lookup above passed.
    EXPECT_EQ(Expected, C.Set.size()) << C.Name << ": no member twice, none extra";
    // Codes that are no decimal writing (0x30A lies between 0x309 and 0x310) are in no set.
    for (std::uint16_t Code : {0x10A, 0x30A, 0x30F, 0x40A, 0x60A})
      EXPECT_FALSE(CodeInSet(C.Set, Code)) << C.Name << " " << Code;
  }
  // Counts taken from the ranges. For AlarmCodes: 3 + 9 + 6 + 10 + 8 + 10 + 3 = 49. For
  // TroubleCodes the eleven ranges add up to 77, and for TestCodes 8 + 5 = 13.
  EXPECT_EQ(49u, AlarmCodes.size());
  EXPECT_EQ(77u, TroubleCodes.size());
  EXPECT_EQ(13u, TestCodes.size());
  EXPECT_EQ(10u, OpenCloseCodes.size());
}

// ---------------------------------------------------------------------------------------------
// Zones, groups and accounts

// Account 101 (number 0x1234) with group 1 (ID 201) and zone 3 (ID 301), in a list that links
// them.
class CIDServerAccountTest : public ::testing::Test {
 protected:
  // Builds account 101 with index 0x1234, group 201 with index 1 and zone 301 with index 3, all
  // enabled or tied to account 101. The list's links then attach the group and zone to the
  // account.
  CIDServerAccountTest() {
    auto NewAccount = TCustomSysObject::CreateOwn<TServerAccount>();
    NewAccount->SetID(101);
    NewAccount->SetAccountIdx(0x1234);
    NewAccount->SetEnabled(true);
    Account = Add(std::move(NewAccount));
    Group = AddGroup(201, 1);
    auto NewZone = TCustomSysObject::CreateOwn<TServerZone>();
    NewZone->SetID(301);
    NewZone->SetZoneIdx(3);
    NewZone->SetAccountID(101);
    Zone = Add(std::move(NewZone));
    // Drops the lines written while the objects were built, so each test sees only its own log
    // lines.
    Log.Clear();
  }

  // Hands Obj to the list, which owns it from then on.
  template <class T>
  T* Add(std::unique_ptr<T> Obj) {
    // The list is given the object while the unique_ptr still owns it, so if Add throws the object
    // is still freed. Ownership passes to the list only after Add returns.
    List.Add(Obj.get());
    return Obj.release();
  }
  TServerGroup* AddGroup(std::int32_t ID, std::uint16_t GroupIdx) {
    auto NewGroup = TCustomSysObject::CreateOwn<TServerGroup>();
    NewGroup->SetID(ID);
    NewGroup->SetGroupIdx(GroupIdx);
    // Every group made here belongs to account 101, so the links attach it to Account.
    NewGroup->SetAccountID(101);
    return Add(std::move(NewGroup));
  }

  // Members are destroyed in reverse order, so the list and its objects go before Log and Clock.
  TFakeClock Clock;
  TLogCapture Log;
  // TCIDLinks is what makes Group->Account() and Zone->Account() return the fixture's account.
  TSysObjectList List{std::make_unique<TCIDLinks>()};
  // These point into the list, which owns the objects. They stay valid for the fixture's lifetime.
  TServerAccount* Account = nullptr;
  TServerGroup* Group = nullptr;
  TServerZone* Zone = nullptr;
};

TEST_F(CIDServerAccountTest, ServerObjectsProduceTheirOwnStatus) {
  // Create, not CreateOwn, with no list involved. Each kind of server object reports OwnStatus on
  // its own.
  auto PlainZone = TCustomSysObject::Create<TServerZone>();
  auto PlainGroup = TCustomSysObject::Create<TServerGroup>();
  auto PlainAccount = TCustomSysObject::Create<TServerAccount>();
  auto PlainChannel = TCustomSysObject::Create<TServerChannel>();
  EXPECT_TRUE(PlainZone->OwnStatus());
  EXPECT_TRUE(PlainGroup->OwnStatus());
  EXPECT_TRUE(PlainAccount->OwnStatus());
  EXPECT_TRUE(PlainChannel->OwnStatus());
  ASSERT_EQ(Account, Group->Account());
  ASSERT_EQ(Account, Zone->Account());
}

// Each case loads the group state with flags 0 and the zone state, sets the account to state 1,
// and applies one report. For example, {0x01, 0, Msg(0x100,1,1,0)} turns armed group bit 0 into
// 0x09 by adding the alarm bit 3. Zone 0 does not exist, so the zone stays as it was.
TEST_F(CIDServerAccountTest, ReportsDriveGroupAndZoneBits) {
  struct {
    std::uint8_t GroupBefore;
    std::uint16_t ZoneBefore;
    TciMessage In;
    std::uint8_t GroupAfter;
    std::uint16_t ZoneAfter;
  } Cases[] = {
      // Alarm codes: qualifier 1 sets, any other clears.
      {0, 0, Msg(0x130, 1, 1, 3), 0x08, 1},
      {0x08, 1, Msg(0x130, 3, 1, 3), 0, 0},
      {0x08, 1, Msg(0x130, 6, 1, 3), 0, 0},
      {0x01, 0, Msg(0x100, 1, 1, 0), 0x09, 0},
      {0, 0, Msg(0x163, 1, 0, 3), 0, 1},
      {0, 0, Msg(0x164, 1, 1, 3), 0, 0},
      // Open/close: qualifier 1 disarms (the arming rule clears the alarm and sets bit 4).
      {0x01, 0, Msg(0x401, 1, 1, 0), 0x10, 0},
      {0x09, 1, Msg(0x401, 1, 1, 3), 0x10, 1},
      {0x10, 0, Msg(0x401, 3, 1, 0), 0x01, 0},
      {0x10, 0, Msg(0x409, 6, 1, 0), 0x01, 0},
      {0x10, 0, Msg(0x400, 1, 0, 3), 0x10, 0},
      // Trouble and test.
      {0, 0, Msg(0x300, 1, 1, 3), 0x02, 0},
      {0x02, 0, Msg(0x313, 3, 1, 3), 0, 0},
      {0, 0, Msg(0x626, 1, 1, 0), 0x02, 0},
      {0, 0, Msg(0x611, 1, 1, 0), 0x04, 0},
      {0x04, 0, Msg(0x601, 3, 1, 0), 0, 0},
      {0, 0, Msg(0x602, 1, 1, 0), 0x04, 0},
      // Numbers the account lacks change only what was found.
      {0, 0, Msg(0x130, 1, 2, 3), 0, 1},
      {0, 0, Msg(0x130, 1, 1, 9), 0x08, 0},
      {0, 0, Msg(0x130, 1, 9, 9), 0, 0},
      // The zone is found by the low 16 bits of the reported number.
      {0, 0, Msg(0x130, 1, 0, 0x10003), 0, 1},
      // Codes in no set change nothing.
      {0x05, 1, Msg(0x570, 1, 1, 3), 0x05, 1},
  };
  // The group and zone are reloaded for each case rather than carried over, so every row starts
  // only from its own Before values.
  for (const auto& C : Cases) {
    LoadGroupStatus(*Group, C.GroupBefore, 0);
    LoadZoneStatus(*Zone, C.ZoneBefore);
    // State 1 is set before each report so the check below shows that the report returned the
    // account to 0, whatever its code.
    Account->SetState(1);
    Account->ProcessEvent(C.In, 46000.5);
    EXPECT_EQ(C.GroupAfter, Group->State()) << Describe(C.In);
    EXPECT_EQ(0, Group->Flags()) << Describe(C.In);
    EXPECT_EQ(C.ZoneAfter, Zone->State()) << Describe(C.In);
    EXPECT_EQ(0, Account->State()) << Describe(C.In) << ": any report ends the overdue condition";
  }
}

TEST_F(CIDServerAccountTest, FlagsAreCarriedThroughReports) {
  // Flags 0x5A are loaded without the arming rule. The disarming report must change only the state
  // byte.
  LoadGroupStatus(*Group, 0x01, 0x5A);
  Account->ProcessEvent(Msg(0x401, 1, 1, 0), 46000.5);
  EXPECT_EQ(gsDisarmed, Group->State());
  EXPECT_EQ(0x5A, Group->Flags());
}

// A handler is registered on the group and on the zone to prove that neither announces a change
// when the report names group 0 and zone 0.
TEST_F(CIDServerAccountTest, TestReportWithoutGroupAndZoneTouchesOnlyTheAccount) {
  LoadGroupStatus(*Group, 0x01, 0);
  LoadZoneStatus(*Zone, 1);
  Account->SetState(1);
  int GroupChanges = 0, ZoneChanges = 0;
  Group->AddStatusHandler([&](TCustomSysObject&, TObjectAction) { ++GroupChanges; });
  Zone->AddStatusHandler([&](TCustomSysObject&, TObjectAction) { ++ZoneChanges; });
  EXPECT_TRUE(Account->LastTestReport().IsEmpty());

  // 0x602 is in TestReportCodes, so its time becomes LastTestReport and the overdue state 1 is
  // cleared.
  Account->ProcessEvent(Msg(0x602, 1, 0, 0), 46000.25);
  EXPECT_EQ(TVariant::DateTime(46000.25), Account->LastTestReport());
  EXPECT_EQ(0, Account->State());
  EXPECT_EQ(gsArmed, Group->State());
  EXPECT_EQ(zsAlarm, Zone->State());
  EXPECT_EQ(0, GroupChanges);
  EXPECT_EQ(0, ZoneChanges);

  // 608 is a test report as well; other codes do not count as one.
  Account->ProcessEvent(Msg(0x608, 1, 0, 0), 46000.5);
  EXPECT_EQ(TVariant::DateTime(46000.5), Account->LastTestReport());
  // 0x601 is in TestCodes but not in TestReportCodes, so the time kept stays that of the 0x608
  // report.
  Account->ProcessEvent(Msg(0x601, 1, 0, 0), 46000.75);
  EXPECT_EQ(TVariant::DateTime(46000.5), Account->LastTestReport());
}

TEST_F(CIDServerAccountTest, ArmingRuleAndItsLogLines) {
  // Starts armed with an alarm (0x09). The disarming report clears both of those bits and sets bit
  // 4, and logs two lines.
  LoadGroupStatus(*Group, 0x09, 0);
  Account->ProcessEvent(Msg(0x401, 1, 1, 0), 46000.5);
  EXPECT_EQ(0x10, Group->State()) << "bit 0 and bit 3 cleared, bit 4 set";
  EXPECT_EQ((std::vector<std::string>{"Group 201 arming status changed", "Group 201 now disarmed"}),
            Log.Lines());

  Log.Clear();
  Account->ProcessEvent(Msg(0x401, 3, 1, 0), 46000.5);
  EXPECT_EQ(0x01, Group->State()) << "bit 0 set, bit 4 cleared";
  EXPECT_EQ((std::vector<std::string>{"Group 201 arming status changed", "Group 201 now armed"}),
            Log.Lines());

  Log.Clear();
  // Repeating the arming report on an already armed group takes the no-change path of the rule,
  // which writes nothing.
  Account->ProcessEvent(Msg(0x401, 3, 1, 0), 46000.5);
  EXPECT_TRUE(Log.Lines().empty()) << "already armed: no change, no lines";
}

// The rule applies only when bit 0 is the single bit that differs. For example, 0x18 to 0x19
// changes only bit 0, so bit 4 is cleared and bit 3 kept, giving 0x09. 0x00 to 0x1B changes
// several bits, so it is stored exactly as passed.
TEST_F(CIDServerAccountTest, GroupSetStateAppliesTheArmingRuleOnlyWhenBitZeroAloneChanges) {
  struct {
    std::uint8_t Before, NewState, NewFlags, After;
    bool Logged;
  } Cases[] = {
      {0x00, 0x01, 0, 0x01, true},   // armed
      {0x18, 0x19, 0, 0x09, true},   // armed: bit 4 cleared, bit 3 kept
      {0x09, 0x08, 0, 0x10, true},   // disarmed: bit 3 cleared, bit 4 set
      {0x00, 0x1B, 0, 0x1B, false},  // bits 0 and 1 together: as passed
      {0x09, 0x0A, 0, 0x0A, false},  // bits 0 and 1 together: bit 3 stays, bit 4 not set
      {0x01, 0x01, 7, 0x01, false},  // only the flags change
      {0x04, 0x04, 0, 0x04, false},  // nothing changes
  };
  int Changes = 0;
  Group->AddStatusHandler([&](TCustomSysObject&, TObjectAction) { ++Changes; });
  for (const auto& C : Cases) {
    LoadGroupStatus(*Group, C.Before, 0);
    Changes = 0;
    Log.Clear();
    Group->SetState(C.NewState, C.NewFlags);
    const std::string Case = Format("%x -> %x", C.Before, C.NewState);
    EXPECT_EQ(C.After, Group->State()) << Case;
    EXPECT_EQ(C.NewFlags, Group->Flags()) << Case;
    EXPECT_EQ(C.Logged, !Log.Lines().empty()) << Case;
    // Flags are always loaded as 0 here, so non-zero NewFlags alone counts as a change. A change
    // must be announced exactly once.
    const bool Changed = C.Before != C.After || C.NewFlags != 0;
    EXPECT_EQ(Changed ? 1 : 0, Changes) << Case << ": one status change, or none";
  }
}

TEST_F(CIDServerAccountTest, ZoneSetStateAnnouncesOnlyChanges) {
  int Changes = 0;
  Zone->AddStatusHandler([&](TCustomSysObject&, TObjectAction) { ++Changes; });
  // The zone already holds 0, so setting 0 again must not reach the handler.
  Zone->SetState(0);
  EXPECT_EQ(0, Changes);
  Zone->SetState(0x8001);
  EXPECT_EQ(0x8001, Zone->State());
  EXPECT_EQ(1, Changes);
}

TEST_F(CIDServerAccountTest, OnlyServerMembersJoin) {
  auto PlainZone = TCustomSysObject::Create<TCIDZone>();
  PlainZone->SetID(302);
  auto PlainGroup = TCustomSysObject::Create<TCIDGroup>();
  PlainGroup->SetID(202);
  // Failure runs the call and returns the message it failed with. Plain CID members are refused by
  // the account, which keeps its single group and zone.
  EXPECT_EQ("BUGCHECK: Attempt to add TCIDZone to TServerPanel!",
            Failure([&] { Account->AddZone(PlainZone.get()); }));
  EXPECT_EQ("BUGCHECK: Attempt to add TCIDGroup to TServerPanel!",
            Failure([&] { Account->AddGroup(PlainGroup.get()); }));
  EXPECT_EQ(1, Account->ZoneCount());
  EXPECT_EQ(1, Account->GroupCount());
  EXPECT_EQ(nullptr, PlainZone->Account());

  // Server members still pass the account's own checks.
  auto Foreign = TCustomSysObject::CreateOwn<TServerZone>();
  Foreign->SetID(303);
  // A server zone of account 999 passes the type check but fails the check on its account ID.
  Foreign->SetAccountID(999);
  EXPECT_EQ("BUGCHECK: Attempt to add other account zone!",
            Failure([&] { Account->AddZone(Foreign.get()); }));
}

TEST_F(CIDServerAccountTest, ForceRestoreResetsAccountGroupsAndZones) {
  // A second group shows that ForceRestore resets every group, not just the first one.
  TServerGroup* Group2 = AddGroup(202, 2);
  LoadGroupStatus(*Group, 0x09, 3);
  LoadGroupStatus(*Group2, 0x02, 0);
  LoadZoneStatus(*Zone, 1);
  Account->SetState(1);
  Account->ForceRestore();
  EXPECT_EQ(0, Account->State());
  EXPECT_EQ(gsDisarmed, Group->State());
  EXPECT_EQ(0, Group->Flags());
  EXPECT_EQ(gsDisarmed, Group2->State());
  EXPECT_EQ(0, Zone->State());
}

// Due 08:00 on 10 March 2025, unless a case says otherwise.
TDateTime At(int Day, int Hour, int Minute, int Second = 0) {
  // Builds times on a day of a fixed month, down to the second, with zero milliseconds.
  return EncodeDateTime(2025, 3, Day, Hour, Minute, Second, 0);
}
TVariant TimeOfDay(int Hour, int Minute) {
  // A bare time of day as a fraction of a day with no date part. For example, 08:00 gives 480 /
  // 1440 = 0.3333.
  return TVariant::DateTime((Hour * 60 + Minute) / 1440.0);
}

// With the arguments 5 and 1, the cases show these rules. A report counts from 5 minutes before
// the due time. The limit is 5 minutes after the due time. Only the minute after the limit is
// judged, and a late result sets state 1. A due time of 23:58 gives a limit of 00:03 on the next
// day, so 00:03:30 is judged.
TEST_F(CIDServerAccountTest, TestReportLatenessIsJudgedOnceInTheWindowAfterTheLimit) {
  struct {
    const char* Name;
    TVariant Due;
    std::optional<TDateTime> LastReport;
    TDateTime Check;
    bool Want;
  } Cases[] = {
      {"before the limit", TimeOfDay(8, 0), std::nullopt, At(10, 8, 4, 50), true},
      {"at the limit", TimeOfDay(8, 0), std::nullopt, At(10, 8, 5, 0), true},
      {"first minute after, none", TimeOfDay(8, 0), std::nullopt, At(10, 8, 5, 40), false},
      {"second minute after, none", TimeOfDay(8, 0), std::nullopt, At(10, 8, 6, 40), true},
      {"report at 07:56", TimeOfDay(8, 0), At(10, 7, 56), At(10, 8, 5, 40), true},
      {"report at 08:03", TimeOfDay(8, 0), At(10, 8, 3), At(10, 8, 5, 40), true},
      {"report at 07:55 exactly", TimeOfDay(8, 0), At(10, 7, 55), At(10, 8, 5, 40), true},
      {"report at 07:54", TimeOfDay(8, 0), At(10, 7, 54), At(10, 8, 5, 40), false},
      {"yesterday's report", TimeOfDay(8, 0), At(9, 8, 0), At(10, 8, 5, 40), false},
      {"due time with a date part", TVariant::DateTime(At(1, 8, 0)), std::nullopt, At(10, 8, 5, 40),
       false},
      // A limit past midnight is judged in the first minute after it, on the next day.
      {"limit past midnight, none", TimeOfDay(23, 58), std::nullopt, At(11, 0, 3, 30), false},
      {"limit past midnight, report in time", TimeOfDay(23, 58), At(10, 23, 54), At(11, 0, 3, 30),
       true},
      {"limit past midnight, before it", TimeOfDay(23, 58), std::nullopt, At(11, 0, 2, 30), true},
  };
  for (const auto& C : Cases) {
    // A fresh account for each case, so no earlier report or state carries over into the next
    // case.
    auto Fresh = TCustomSysObject::CreateOwn<TServerAccount>();
    Fresh->SetEnabled(true);
    Fresh->SetTestReport(C.Due);
    if (C.LastReport)
      Fresh->ProcessEvent(Msg(0x602, 1, 0, 0), *C.LastReport);
    // The due value that carries a date is still judged by its time of day: with no report it is
    // late, like the case "first minute after, none".
    EXPECT_EQ(C.Want, Fresh->CheckTestReport(5, 1, C.Check)) << C.Name;
    EXPECT_EQ(C.Want ? 0 : 1, Fresh->State()) << C.Name;
  }
}

// Each case removes one condition needed for supervision, and each must report on time at the
// moment that is late for a supervised account.
TEST_F(CIDServerAccountTest, UnsupervisedAccountsAreNeverLate) {
  struct {
    const char* Name;
    bool Enabled, Maintenance;
    TVariant Due;
  } Cases[] = {
      {"disabled", false, false, TimeOfDay(8, 0)},
      {"in maintenance", true, true, TimeOfDay(8, 0)},
      {"no due time", true, false, TVariant::Null()},
  };
  for (const auto& C : Cases) {
    auto Fresh = TCustomSysObject::CreateOwn<TServerAccount>();
    Fresh->SetEnabled(C.Enabled);
    Fresh->SetMaintenance(C.Maintenance);
    Fresh->SetTestReport(C.Due);
    EXPECT_TRUE(Fresh->CheckTestReport(5, 1, At(10, 8, 5, 40))) << C.Name;
    EXPECT_EQ(0, Fresh->State()) << C.Name;
  }
}

// Every minute from 07:50 to 08:20 is checked at second 30 on two days, with no reports. Only
// 08:05:30, in the minute after the limit, is late, once per day.
TEST_F(CIDServerAccountTest, MinuteChecksJudgeEachDayOnce) {
  Account->SetTestReport(TimeOfDay(8, 0));
  std::vector<std::string> Late;
  for (int Day = 10; Day <= 11; ++Day)
    for (int Minute = 7 * 60 + 50; Minute <= 8 * 60 + 20; ++Minute) {
      const TDateTime Now = At(Day, Minute / 60, Minute % 60, 30);
      if (!Account->CheckTestReport(5, 1, Now))
        Late.push_back(DateTimeToStr(Now));
    }
  EXPECT_EQ((std::vector<std::string>{"2025-03-10 08:05:30.000", "2025-03-11 08:05:30.000"}), Late);
}

TEST_F(CIDServerAccountTest, MaintenanceRemindersEveryIntervalWhileEnabled) {
  // Advances one minute before each check and returns the minute numbers at which CheckMaintenance
  // asked for a reminder.
  auto Reminders = [&](int Minutes) {
    std::vector<int> At;
    for (int Minute = 1; Minute <= Minutes; ++Minute) {
      Clock.Advance(60000);
      if (Account->CheckMaintenance(30))
        At.push_back(Minute);
    }
    return At;
  };
  EXPECT_TRUE(Reminders(40).empty()) << "not in maintenance";

  Account->SetMaintenance(true);
  // Entering maintenance records the current tick, from which the interval is measured.
  EXPECT_EQ(Clock.Ticks(), Account->MaintenanceTick());
  // A reminder comes once more than 30 minutes have passed, that is at minute 31. Each reminder
  // restarts the interval, giving 62 and 93.
  EXPECT_EQ((std::vector<int>{31, 62, 93}), Reminders(100))
      << "the first check more than 30 minutes after the switch, then after each reminder";

  Account->SetMaintenance(true);  // unchanged: the interval runs on
  Account->SetEnabled(false);
  EXPECT_TRUE(Reminders(100).empty()) << "disabled";
  Account->SetEnabled(true);
  // The last reminder was long ago, so the first check after re-enabling reminds at once. The next
  // reminder comes 31 minutes later.
  EXPECT_EQ((std::vector<int>{1, 32}), Reminders(40)) << "overdue as soon as enabled again";

  Account->SetMaintenance(false);
  Account->SetMaintenance(true);
  EXPECT_EQ((std::vector<int>{31}), Reminders(40)) << "a new maintenance period starts anew";
}

TEST_F(CIDServerAccountTest, MaintenanceIntervalAcrossTickWrap) {
  // A tick value just below the 32-bit wrap, so the 30 minutes measured below span the wrap.
  Clock.SetTicks(0xFFFFF000u);
  Account->SetMaintenance(true);
  Clock.Advance(30 * 60000);
  // Exactly 30 minutes is not yet more than the interval. One more millisecond is.
  EXPECT_FALSE(Account->CheckMaintenance(30));
  Clock.Advance(1);
  EXPECT_TRUE(Account->CheckMaintenance(30));
}

// ---------------------------------------------------------------------------------------------
// Channel objects

// A memory channel that counts its destruction.
class TTrackedChannel : public TMemoryChannel {
 public:
  // Holds a reference to the fixture's counter. The counter must outlive every channel made, which
  // the fixture's member order ensures.
  explicit TTrackedChannel(int& Destroyed) : FDestroyed(Destroyed) {}
  ~TTrackedChannel() override { ++FDestroyed; }

 private:
  int& FDestroyed;
};

struct TLogged {
  std::uint8_t Priority;
  std::uint16_t Code;
  TVariant ObjectID;
  std::string TextA, TextB;
  // The defaulted comparison checks all five fields, so event lists compare field by field.
  bool operator==(const TLogged&) const = default;
};

// Lets gtest print a TLogged in a failure message instead of its raw bytes.
void PrintTo(const TLogged& L, std::ostream* Out) {
  *Out << "{" << int{L.Priority} << ", " << L.Code << ", " << L.ObjectID.AsString() << ", \""
       << L.TextA << "\", \"" << L.TextB << "\"}";
}

TLogged Online() {
  return {0, ecReceiverOnline, TVariant(std::int32_t{401}), "", ""};
}
TLogged Lost() {
  return {0, ecReceiverLost, TVariant(std::int32_t{401}), "", ""};
}
TLogged ReceiveError(const std::string& Message) {
  // A receive failure is logged with priority 2 as text: a fixed caption followed by the channel's
  // failure message.
  return {2, ecText, TVariant(std::int32_t{401}), "Ошибка получения события", Message};
}

using TState = std::pair<int, std::string>;

// The texts a server channel gives for waiting for the receiver and for its timeout.
const std::string Waiting = "Ожидание приемника...";
const std::string Timeout = "Таймаут приемника";

// Channel object 401 "Приемник 1" on memory channels made by the test.
class CIDServerChannelTest : public ::testing::Test {
 protected:
  CIDServerChannelTest() {
    Channel->SetID(401);
    Channel->SetName("Приемник 1");
    Channel->SetComAddress("mem");
    // The channel owns each component it is given. Components keeps the raw pointers, including
    // those of components freed since, so only the last one is used after a replacement.
    Channel->SetChannelFactory([this](std::uint8_t Kind) {
      auto Made = std::make_unique<TTrackedChannel>(Destroyed);
      Kinds.push_back(Kind);
      Components.push_back(Made.get());
      return Made;
    });
    Channel->SetOnLogEvent([this](std::uint8_t Priority, std::uint16_t Code, const TVariant& ID,
                                  const std::string& A, const std::string& B) {
      Events.push_back({Priority, Code, ID, A, B});
    });
    // Captures the state and text at each announced change, so tests can compare the exact
    // sequence of transitions.
    Channel->AddStatusHandler([this](TCustomSysObject&, TObjectAction) {
      States.emplace_back(Channel->State(), Channel->StateText());
    });
  }

  // The component made last.
  TMemoryChannel& Mem() { return *Components.back(); }

  // One poll of the channel object; the reports it gave are added to Reports.
  bool Poll() {
    std::vector<TChannelReport> Read;
    const bool Online = Channel->Poll(Read);
    for (const TChannelReport& R : Read) {
      // Every report must name the channel object that read it.
      EXPECT_EQ(Channel.get(), R.Channel);
      Reports.push_back(R);
    }
    return Online;
  }

  // Enabled, connected and heard from: state 5.
  void BringOnline() {
    // The first poll makes and opens the component. A link test then makes the receiver speak, so
    // the second poll is online. The records are cleared afterwards so the test sees only what
    // follows.
    Channel->SetEnabled(true);
    Poll();
    Mem().Input += LinkTest;
    ASSERT_TRUE(Poll());
    ASSERT_EQ(chReceiverOnline, Channel->State());
    Events.clear();
    States.clear();
    Log.Clear();
  }

  TFakeClock Clock;
  TLogCapture Log;
  // Declared before Channel, so the channel and its components are destroyed while the counter
  // still exists.
  int Destroyed = 0;
  std::vector<std::uint8_t> Kinds;
  std::vector<TMemoryChannel*> Components;
  std::vector<TLogged> Events;
  std::vector<TChannelReport> Reports;
  std::vector<TState> States;
  std::unique_ptr<TServerChannel> Channel = TCustomSysObject::CreateOwn<TServerChannel>();
};

TEST_F(CIDServerChannelTest, EnablingAndTheFirstPollConnectAndWaitForTheReceiver) {
  EXPECT_FALSE(Poll()) << "disabled";
  EXPECT_TRUE(Components.empty());

  Channel->SetEnabled(true);
  // Enabling announces state chNotConnected with empty text but makes no component yet.
  EXPECT_EQ((std::vector<TState>{{chNotConnected, ""}}), States);
  EXPECT_TRUE(Components.empty()) << "made by the next poll";

  EXPECT_FALSE(Poll());
  ASSERT_EQ(1u, Components.size());
  // Kind 0 is the channel type used when none was set.
  EXPECT_EQ(std::vector<std::uint8_t>{0}, Kinds);
  EXPECT_EQ("mem", Mem().Address());
  EXPECT_TRUE(Mem().IsOpen());
  ASSERT_NE(nullptr, Channel->Receiver());
  EXPECT_EQ(&Mem(), &Channel->Receiver()->Channel());
  EXPECT_EQ((std::vector<TState>{
                {chNotConnected, ""}, {chConnecting, "mem"}, {chWaitingForReceiver, Waiting}}),
            States);
  EXPECT_TRUE(Log.Contains("Trying to connect \"Приемник 1\""));
  EXPECT_TRUE(Log.Contains("Channel connected \"Приемник 1\""));
  EXPECT_TRUE(Events.empty());
}

// Silence counts as a timeout only once the receiver has been heard. Without that, 100 s of
// silence keeps the channel waiting with no events.
TEST_F(CIDServerChannelTest, ReceiverThatNeverSpeaksLeavesTheStateAtThree) {
  Channel->SetEnabled(true);
  for (int I = 0; I < 100; ++I) {
    EXPECT_FALSE(Poll());
    Clock.Advance(1000);
  }
  EXPECT_EQ(chWaitingForReceiver, Channel->State());
  EXPECT_EQ(Waiting, Channel->StateText());
  EXPECT_TRUE(Events.empty());
}

TEST_F(CIDServerChannelTest, ReceiverPresenceFollowsItsMessagesAndTimeout) {
  Channel->SetEnabled(true);
  Poll();
  Mem().Input += LinkTest;
  EXPECT_TRUE(Poll());
  EXPECT_EQ(TState(chReceiverOnline, ""), TState(Channel->State(), Channel->StateText()));
  EXPECT_EQ(std::vector<TLogged>{Online()}, Events);
  EXPECT_TRUE(Log.Contains("Receiver online"));
  EXPECT_TRUE(Reports.empty()) << "a link test is no report";

  // The link test at 20 s restarts the silence count. 29999 ms later the receiver is still
  // present, and the Online event is not repeated.
  Clock.Advance(20000);
  Mem().Input += LinkTest;
  EXPECT_TRUE(Poll());
  Clock.Advance(29999);
  EXPECT_TRUE(Poll());
  EXPECT_EQ(std::vector<TLogged>{Online()}, Events) << "9300 once";

  // This makes 30000 ms since the last message, which is the default limit, so presence ends and
  // Lost is written once.
  Clock.Advance(1);
  EXPECT_FALSE(Poll()) << "30 s of silence";
  EXPECT_EQ(TState(chReceiverTimeout, Timeout), TState(Channel->State(), Channel->StateText()));
  EXPECT_EQ((std::vector<TLogged>{Online(), Lost()}), Events);
  EXPECT_TRUE(Log.Contains("Receiver offline"));
  // Further silence stays in the timeout state and writes no more events.
  Clock.Advance(60000);
  EXPECT_FALSE(Poll());
  EXPECT_EQ(2u, Events.size());

  Mem().Input += LinkTest;
  EXPECT_TRUE(Poll());
  EXPECT_EQ(chReceiverOnline, Channel->State());
  EXPECT_EQ((std::vector<TLogged>{Online(), Lost(), Online()}), Events);
}

// A report is handed out by the poll and answered when the channel is told so, on the link it
// came from only.
TEST_F(CIDServerChannelTest, ReportsAreHandedOutAndAnsweredWhenTold) {
  // Set before enabling, so the receiver made by the first poll takes it.
  Channel->SetAckEvents(true);
  Channel->SetEnabled(true);
  Poll();
  ASSERT_TRUE(Channel->Receiver()->AckEvents());
  Mem().Input += Report;
  EXPECT_TRUE(Poll()) << "a report shows the receiver as well";
  ASSERT_EQ(1u, Reports.size());
  EXPECT_EQ(0x1234u, Reports[0].Msg.Account);
  EXPECT_EQ(0x130, Reports[0].Msg.Code);
  // Nothing is written until Acknowledge, so the caller can store a report before the panel gets
  // its ACK.
  EXPECT_EQ("", Mem().Output) << "answered before it was stored";
  Channel->Acknowledge(Reports[0].Token);
  EXPECT_EQ(std::string(1, ACK), Mem().Output);

  // A report read on a link that was replaced since is not answered on the new one.
  Mem().Input += Report;
  Poll();
  ASSERT_EQ(2u, Reports.size());
  // The changed address makes the next poll replace the component. The token from the old link
  // must not write to the new one.
  Channel->SetComAddress("mem2");
  Poll();
  Channel->Acknowledge(Reports[1].Token);
  EXPECT_EQ("", Mem().Output);
  // Nor on the same component once it closed.
  Mem().Input += Report;
  Poll();
  ASSERT_EQ(3u, Reports.size());
  // Closing the component makes the next acknowledgement a no-op. It writes nothing and logs no
  // failure.
  Mem().Close();
  const std::size_t EventsBefore = Events.size();
  Channel->Acknowledge(Reports[2].Token);
  EXPECT_EQ(EventsBefore, Events.size()) << "an answer to a closed link is no failure";
  EXPECT_EQ("", Mem().Output);
}

// Seconds become milliseconds, capped at 65535 and at least 0. For example, 66 s gives 66000,
// which is capped to 65535, and -5 gives 0. Each case disables afterwards so the next enable makes
// a new receiver that takes the new value.
TEST_F(CIDServerChannelTest, ReceiverTimeoutInMilliseconds) {
  struct {
    std::int16_t Seconds;
    std::uint16_t Ms;
  } Cases[] = {{30, 30000}, {45, 45000}, {65, 65000}, {66, 65535}, {600, 65535}, {0, 0}, {-5, 0}};
  for (const auto& C : Cases) {
    Channel->SetReceiverTimeout(C.Seconds);
    Channel->SetEnabled(true);
    Poll();
    ASSERT_NE(nullptr, Channel->Receiver());
    EXPECT_EQ(C.Ms, Channel->Receiver()->Timeout()) << C.Seconds;
    Channel->SetEnabled(false);
  }
}

// Changes made while a receiver exists do not reach it: it keeps 30000 ms and no ack. Only the
// receiver made after disabling and re-enabling takes 10000 ms and ack.
TEST_F(CIDServerChannelTest, TimeoutAndAckAreTakenWhenTheReceiverIsMade) {
  Channel->SetEnabled(true);
  Poll();
  Channel->SetReceiverTimeout(10);
  Channel->SetAckEvents(true);
  Poll();
  EXPECT_EQ(30000, Channel->Receiver()->Timeout());
  EXPECT_FALSE(Channel->Receiver()->AckEvents());
  Channel->SetEnabled(false);
  Channel->SetEnabled(true);
  Poll();
  EXPECT_EQ(10000, Channel->Receiver()->Timeout());
  EXPECT_TRUE(Channel->Receiver()->AckEvents());
}

// A read failure before the receiver was heard writes only the receive error, with no Lost event.
// The channel closes the component and keeps the failure text as its state text.
TEST_F(CIDServerChannelTest, ReadFailureSetsStateOneWithOneEventAndReconnectsAfterTheInterval) {
  Channel->SetEnabled(true);
  Poll();
  ASSERT_EQ(chWaitingForReceiver, Channel->State());
  Mem().FailRead = "line dropped";
  EXPECT_FALSE(Poll());
  EXPECT_EQ(TState(chNotConnected, "line dropped"), TState(Channel->State(), Channel->StateText()));
  EXPECT_EQ(std::vector<TLogged>{ReceiveError("line dropped")}, Events);
  EXPECT_FALSE(Mem().IsOpen());
  EXPECT_TRUE(Log.Contains("Disconnected \"Приемник 1\""));

  // The next attempt comes 30 s after the last one.
  Clock.Advance(29000);
  EXPECT_FALSE(Poll());
  EXPECT_EQ(1, Mem().Opens);
  EXPECT_EQ(1u, Events.size());
  Clock.Advance(1001);
  States.clear();
  EXPECT_FALSE(Poll());
  EXPECT_EQ(2, Mem().Opens);
  EXPECT_EQ(1u, Components.size()) << "the component is reused";
  EXPECT_EQ((std::vector<TState>{{chConnecting, "mem"}, {chWaitingForReceiver, Waiting}}), States);
}

TEST_F(CIDServerChannelTest, ReadFailureOfAnOnlineReceiverWaitsForItAgainAfterReconnecting) {
  BringOnline();
  Mem().FailRead = "line dropped";
  EXPECT_FALSE(Poll());
  // The receiver was online, so Lost comes first, followed by the receive error.
  EXPECT_EQ((std::vector<TLogged>{Lost(), ReceiveError("line dropped")}), Events);

  Clock.Advance(30001);
  Events.clear();
  // Five polls after reconnecting with no input: the new connection does not count as presence.
  for (int I = 0; I < 5; ++I)
    EXPECT_FALSE(Poll());
  EXPECT_EQ(TState(chWaitingForReceiver, Waiting), TState(Channel->State(), Channel->StateText()))
      << "a new connection waits for the receiver to speak";
  EXPECT_TRUE(Events.empty());
  Mem().Input += LinkTest;
  EXPECT_TRUE(Poll());
  EXPECT_EQ(std::vector<TLogged>{Online()}, Events);
}

TEST_F(CIDServerChannelTest, OpenFailureSetsStateOneWithoutEventAndRetriesAfterTheInterval) {
  Channel->SetEnabled(true);
  // Replaced before the first poll, so every component made fails to open with this reason.
  Channel->SetChannelFactory([this](std::uint8_t) {
    auto Made = std::make_unique<TTrackedChannel>(Destroyed);
    Made->FailOpen = "port busy";
    Components.push_back(Made.get());
    return Made;
  });
  EXPECT_FALSE(Poll());
  // An open failure sets the reason as state text but writes no event and makes no receiver.
  EXPECT_EQ(TState(chNotConnected, "port busy"), TState(Channel->State(), Channel->StateText()));
  EXPECT_TRUE(Events.empty());
  EXPECT_EQ(nullptr, Channel->Receiver());

  // Exactly 30000 ms after the failed open no retry is made. One more millisecond brings the
  // second open, which succeeds here.
  Clock.Advance(30000);
  EXPECT_FALSE(Poll());
  EXPECT_EQ(1, Mem().Opens);
  Clock.Advance(1);
  EXPECT_FALSE(Poll());
  EXPECT_EQ(2, Mem().Opens);
  EXPECT_EQ(chWaitingForReceiver, Channel->State());
}

TEST_F(CIDServerChannelTest, InvalidTypeOrAddressLeavesEveryPoll) {
  Channel->SetEnabled(true);
  // Type 3 fails every poll before the factory is called, so no component exists.
  Channel->SetComType(3);
  for (int I = 0; I < 3; ++I)
    EXPECT_EQ("BUGCHECK: Invalid channel type: 3", Failure([&] { Poll(); }));
  EXPECT_TRUE(Components.empty());

  Channel->SetComType(1);
  Channel->SetComAddress("bad");
  // The failure escapes Poll each time. A new component is asked for on every poll, and the state
  // stays chNotConnected.
  for (int I = 0; I < 3; ++I)
    EXPECT_EQ("Bad address", Failure([&] { Poll(); }));
  EXPECT_EQ(3u, Components.size()) << "each poll tries a new component";
  EXPECT_EQ(chNotConnected, Channel->State());

  Channel->SetComAddress("good");
  EXPECT_FALSE(Poll());
  EXPECT_EQ(chWaitingForReceiver, Channel->State());
  EXPECT_EQ("good", Mem().Address());
  EXPECT_EQ(1, Kinds.back());
}

TEST_F(CIDServerChannelTest, ChangedAddressOrTypeReplacesComponentAndReceiver) {
  BringOnline();
  // A new address makes the next poll free the old component, make a new one and bind a new
  // receiver to it. The state starts over at connecting, and Lost is written because the receiver
  // had been online.
  Channel->SetComAddress("mem2");
  EXPECT_FALSE(Poll());
  ASSERT_EQ(2u, Components.size());
  EXPECT_EQ(1, Destroyed) << "the old component is freed";
  EXPECT_EQ("mem2", Mem().Address());
  ASSERT_NE(nullptr, Channel->Receiver());
  EXPECT_EQ(&Mem(), &Channel->Receiver()->Channel()) << "the receiver reads the new component";
  EXPECT_EQ((std::vector<TState>{{chConnecting, "mem2"}, {chWaitingForReceiver, Waiting}}), States);
  EXPECT_EQ(std::vector<TLogged>{Lost()}, Events);

  Mem().Input += LinkTest;
  EXPECT_TRUE(Poll());

  // A changed type replaces the component in the same way. The factory is asked for kind 1, giving
  // the kinds 0, 0, 1.
  Channel->SetComType(1);
  Poll();
  EXPECT_EQ(2, Destroyed);
  EXPECT_EQ((std::vector<std::uint8_t>{0, 0, 1}), Kinds);
  EXPECT_EQ(&Mem(), &Channel->Receiver()->Channel());
}

TEST_F(CIDServerChannelTest, DisablingAnOnlineChannelWritesLostAndFreesEverything) {
  BringOnline();
  // Disabling alone, without a poll, writes Lost, sets chDisabled and frees the component and the
  // receiver.
  Channel->SetEnabled(false);
  EXPECT_EQ(std::vector<TLogged>{Lost()}, Events);
  EXPECT_EQ((std::vector<TState>{{chDisabled, ""}}), States);
  EXPECT_EQ(nullptr, Channel->Channel());
  EXPECT_EQ(nullptr, Channel->Receiver());
  EXPECT_EQ(1, Destroyed);
  EXPECT_FALSE(Poll());
  EXPECT_EQ(1u, Components.size()) << "nothing made while disabled";

  // Enabled again, the object starts over.
  Channel->SetEnabled(true);
  // Re-enabling returns to chNotConnected, and the next poll makes a new component.
  EXPECT_EQ(chNotConnected, Channel->State());
  Poll();
  EXPECT_EQ(2u, Components.size());
  EXPECT_EQ(chWaitingForReceiver, Channel->State());
}

TEST_F(CIDServerChannelTest, DatabaseErrorOfTheEventLogPropagatesAndTheChangeIsMadeAgain) {
  BringOnline();
  bool Fail = true;
  // The handler throws until Fail is cleared, standing for a database failure while the event is
  // being written.
  Channel->SetOnLogEvent([&](std::uint8_t Priority, std::uint16_t Code, const TVariant& ID,
                             const std::string& A, const std::string& B) {
    if (Fail)
      throw EDatabaseError("connection lost");
    Events.push_back({Priority, Code, ID, A, B});
  });
  // This reaches the 30000 ms limit, so the poll tries to write Lost.
  Clock.Advance(30000);
  EXPECT_THROW(Poll(), EDatabaseError);
  // The event is written before the state changes. A throwing handler leaves the state online, so
  // the change is tried again by the next poll and Lost is written once.
  EXPECT_EQ(chReceiverOnline, Channel->State()) << "nothing recorded, nothing changed";
  Fail = false;
  EXPECT_FALSE(Poll());
  EXPECT_EQ(TState(chReceiverTimeout, Timeout), TState(Channel->State(), Channel->StateText()));
  EXPECT_EQ(std::vector<TLogged>{Lost()}, Events);
}

TEST_F(CIDServerChannelTest, StateChangesWithoutLogHandlerAreSafe) {
  // With no log handler, online and disabled transitions still complete.
  Channel->SetOnLogEvent(nullptr);
  BringOnline();
  Channel->SetEnabled(false);
  EXPECT_EQ(chDisabled, Channel->State());
}

// Online is written only on entering chReceiverOnline from another state. Lost is written only on
// leaving it. Staying in a state, or moving between non-online states, writes nothing.
TEST_F(CIDServerChannelTest, SetStateWritesPresenceEventsOnlyOnStateChanges) {
  struct {
    std::uint8_t From, To;
    std::vector<TLogged> Want;
  } Cases[] = {
      {chWaitingForReceiver, chReceiverOnline, {Online()}},
      {chReceiverOnline, chReceiverTimeout, {Lost()}},
      {chReceiverOnline, chNotConnected, {Lost()}},
      {chReceiverOnline, chReceiverOnline, {}},
      {chReceiverTimeout, chNotConnected, {}},
      {chDisabled, chWaitingForReceiver, {}},
  };
  for (const auto& C : Cases) {
    // Calls the base-class SetState to put the channel in From. Events are cleared after it, so
    // only the server SetState's events are compared.
    Channel->TCIDChannel::SetState(C.From, "");
    Events.clear();
    Channel->SetState(C.To, "text");
    EXPECT_EQ(C.Want, Events) << int{C.From} << " -> " << int{C.To};
    EXPECT_EQ(TState(C.To, "text"), TState(Channel->State(), Channel->StateText()));
  }
}

// A panel channel listens where ComAddress says; its state counts its panels, each panel's
// presence gives the presence events with the account as text, a report is answered only when
// told; a port it cannot take leaves it in state 1 with the reason, tried again after the
// interval; disabling closes it.
TEST_F(CIDServerChannelTest, PanelChannelListensAndCountsItsPanels) {
  using namespace std::chrono_literals;
  Channel->SetComType(PanelChannelType);
  // Port 0 lets the system choose the listening port, which Panels()->Port() then gives.
  Channel->SetComAddress("127.0.0.1:0");
  Channel->SetReceiverTimeout(60);
  // A fixed UTC time for the panel messages, so they do not depend on the real clock.
  Channel->SetUtcNow([] { return std::int64_t{1765627200}; });
  Channel->SetEnabled(true);
  EXPECT_FALSE(Poll());
  ASSERT_NE(nullptr, Channel->Panels());
  ASSERT_TRUE(Channel->Panels()->IsOpen());
  EXPECT_TRUE(Components.empty()) << "no receiver link";
  // The state text counts present and lost panels instead of a receiver. It stays in the waiting
  // state until a panel is present.
  EXPECT_EQ(TState(chWaitingForReceiver, "0 panels present, 0 lost"),
            TState(Channel->State(), Channel->StateText()));
  ASSERT_GE(Channel->WaitHandle(), 0);

  auto Panel = test::ConnectLoopback(Channel->Panels()->Port());
  Panel.Send("\nDEEB0027\"ADM-CID\"0001L0#1234[#1234|1130 01 003]\r");
  // Waits on the channel's handle, with a 5 s limit in all, until a poll reports presence.
  ASSERT_TRUE(test::WaitUntil(5000ms, [&] {
    test::WaitReadable(Channel->WaitHandle(), 10ms);
    return Poll();
  }));
  EXPECT_EQ(TState(chReceiverOnline, "1 panels present, 0 lost"),
            TState(Channel->State(), Channel->StateText()));
  // The panel's first message makes it present, but it writes no Online event.
  EXPECT_TRUE(Events.empty()) << "a panel's first message is no change of presence";
  ASSERT_EQ(1u, Reports.size());
  EXPECT_EQ(0x1234u, Reports[0].Msg.Account);
  EXPECT_EQ("1234/0001", Reports[0].Identity);
  Channel->Acknowledge(Reports[0].Token);
  // The acknowledgement goes back over the panel's own connection.
  EXPECT_NE(std::string::npos, Panel.Receive(28).find("\"ACK\"0001L0#1234[]"));

  // One millisecond past the 60 s receiver timeout, so the panel is counted as lost.
  Clock.Advance(60001);
  EXPECT_FALSE(Poll());
  EXPECT_EQ(TState(chReceiverTimeout, "0 panels present, 1 lost"),
            TState(Channel->State(), Channel->StateText()));
  // The lost event carries the account as its text and uses the channel's own ID because no
  // account object has that number.
  EXPECT_EQ((std::vector<TLogged>{{0, ecReceiverLost, TVariant(std::int32_t{401}), "1234", ""}}),
            Events)
      << "the channel's object where no account object has the number; no channel-level event";

  // Another channel on the same port cannot listen.
  auto Second = TCustomSysObject::CreateOwn<TServerChannel>();
  Second->SetID(402);
  Second->SetComType(PanelChannelType);
  // Same port as the first channel, so listening fails while the first one holds it.
  Second->SetComAddress("127.0.0.1:" + std::to_string(Channel->Panels()->Port()));
  std::vector<TLogged> SecondEvents;
  Second->SetOnLogEvent([&](std::uint8_t Priority, std::uint16_t Code, const TVariant& ID,
                            const std::string& A, const std::string& B) {
    SecondEvents.push_back({Priority, Code, ID, A, B});
  });
  Second->SetEnabled(true);
  EXPECT_FALSE(Second->Poll(Reports));
  EXPECT_EQ(chNotConnected, Second->State());
  // Failure to listen sets chNotConnected with the reason as text and writes one text event.
  EXPECT_NE(std::string::npos, Second->StateText().find("Cannot listen on")) << Second->StateText();
  ASSERT_EQ(1u, SecondEvents.size());
  EXPECT_EQ(ecText, SecondEvents[0].Code);
  Channel->SetEnabled(false);
  EXPECT_EQ(nullptr, Channel->Panels());
  // Freeing the port is not enough: the second channel retries only after ReconnectInterval.
  EXPECT_FALSE(Second->Poll(Reports)) << "not tried again before the interval";
  EXPECT_EQ(chNotConnected, Second->State());
  Clock.Advance(TServerChannel::ReconnectInterval + 1);
  // One millisecond past the interval, the retry listens and starts with no panels.
  EXPECT_FALSE(Second->Poll(Reports));
  EXPECT_EQ(TState(chWaitingForReceiver, "0 panels present, 0 lost"),
            TState(Second->State(), Second->StateText()));
}

}  // namespace
}  // namespace pelmar
