// ctest-label: db
// Loading and saving the server objects through the VW_CID_* views of a real database.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CIDServer.h"
#include "DBUtils.h"
#include "Failure.h"
#include "FirebirdFixture.h"
#include "Hex.h"

namespace pelmar {
namespace {

// The SELECT texts the loaders prepare. The tests compare a cached query's SQL with them character
// for character, so their spacing is part of what is checked.
const char* const AccountSelect =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACCOUNT_IDX,   LINK_OBJECT,   TEST_REPORT,  "
    " MAINTENANCE,   LAST_STATUS FROM   VW_CID_ACCOUNTS WHERE   ID = :ID";
const char* const GroupSelect =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACCOUNT_ID,   GROUP_IDX,   LINK_OBJECT,   "
    "LAST_STATUS FROM   VW_CID_ACCOUNT_GROUPS WHERE   ID = :ID";
const char* const ZoneSelect =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACCOUNT_ID,   ZONE_IDX,   ZONE_TYPE,   "
    "LINK_OBJECT,   LAST_STATUS FROM   VW_CID_ACCOUNT_ZONES WHERE   ID = :ID";
const char* const ChannelSelect =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACK_EVENTS,   COM_TYPE,   COM_ADDRESS,   "
    "RECEIVER_TIMEOUT FROM   VW_CID_CHANNELS WHERE   ID = :ID";

// Values as the checks compare them; a time of day as hh:mm:ss.
std::string Text(const TVariant& V) {
  if (V.IsNull())
    return "NULL";
  // A date-time value keeps only the 8 characters from position 11 of DateTimeToStr's text, so a
  // test report compares by time of day alone.
  if (V.VarType() == TVarType::Date) {
    const std::string Full = DateTimeToStr(V.AsDouble());
    return Full.substr(11, 8);
  }
  return V.AsString();
}

std::vector<std::string> Texts(const std::vector<TVariant>& Row) {
  std::vector<std::string> Out;
  for (const TVariant& V : Row)
    Out.push_back(Text(V));
  return Out;
}

TVariant Int(std::int32_t V) {
  return TVariant(V);
}

class CIDServerDbTest : public test::TFirebirdTest {
 protected:
  // The row of the view for ID, all columns but LAST_STATUS, as texts; empty when none.
  std::vector<std::string> Row(const std::string& View, const std::string& Columns,
                               std::int32_t ID) {
    // Columns and view are joined into one statement, and only the first row is turned into texts.
    auto Rows = Select("SELECT " + Columns + " FROM " + View + " WHERE ID = " + std::to_string(ID));
    return Rows.empty() ? std::vector<std::string>{} : Texts(Rows[0]);
  }

  // Stores status bytes for an object as the service's status store does; nullptr stores NULL.
  void StoreStatus(std::int32_t ID, const char* Hex) {
    // The write holds the lock of Queries() and is committed before the query is freed, so the
    // status is in place for the loads that follow.
    std::lock_guard Lock(Queries().Lock());
    auto Query = NewWriteQuerySQL(
        &Database(),
        "UPDATE OR INSERT INTO SYS_OBJECT_STATUSES (OBJECT_ID, STATUS) VALUES (:OBJECT_ID, "
        ":STATUS) MATCHING (OBJECT_ID)");
    Query->ParamByName("OBJECT_ID").SetAsInteger(ID);
    // A null Hex writes SQL NULL; otherwise the hex text becomes the blob's bytes.
    if (Hex == nullptr)
      Query->ParamByName("STATUS").SetNull();
    else
      Query->ParamByName("STATUS").SetAsBlob(test::ByteString(Hex));
    Query->ExecQuery();
    CommitTransaction(Query->Transaction());
    FreeQuery(Query, true);
  }

  // Counts change notifications of Obj.
  void CountChanges(TCustomSysObject& Obj) {
    // Only oaChanged notifications are counted; other actions are ignored.
    Obj.AddChangeHandler([this](TCustomSysObject&, TObjectAction Action) {
      if (Action == oaChanged)
        ++Changes;
    });
  }

  // Handle names the cached load statement and is reused across loads. Changes holds what
  // CountChanges counts.
  TQueryHandle Handle;
  int Changes = 0;
};

TEST_F(CIDServerDbTest, AccountLoadsInOneUpdateThroughTheSharedQuery) {
  Execute(
      "INSERT INTO VW_CID_ACCOUNTS (ID, NAME, ENABLED, DESCRIPTION, ACCOUNT_IDX, LINK_OBJECT, "
      "TEST_REPORT, MAINTENANCE) VALUES (101, 'Склад', TRUE, 'Описание', 65535, 7, '08:00:00', "
      "TRUE)");
  Execute(
      "INSERT INTO VW_CID_ACCOUNTS (ID, NAME, ENABLED, ACCOUNT_IDX, MAINTENANCE) VALUES (102, "
      "'Касса', FALSE, 0, FALSE)");
  StoreStatus(101, "01");

  auto Account = TCustomSysObject::CreateOwn<TServerAccount>();
  Account->SetID(101);
  CountChanges(*Account);
  // The first load prepares AccountSelect, fills Handle, sets every column and applies the stored
  // status 01, all with a single oaChanged.
  ASSERT_TRUE(LoadAccount(*Account, Queries(), Handle));
  EXPECT_EQ("Склад", Account->Name());
  EXPECT_TRUE(Account->Enabled());
  EXPECT_EQ(TVariant("Описание"), Account->Description());
  EXPECT_EQ(0xFFFF, Account->AccountIdx());
  EXPECT_EQ(Int(7), Account->LinkObject());
  EXPECT_EQ("08:00:00", Text(Account->TestReport()));
  EXPECT_TRUE(Account->Maintenance());
  EXPECT_EQ(asTestReportOverdue, Account->State());
  EXPECT_EQ(1, Changes) << "one notification for the whole load";

  ASSERT_NE(nullptr, Queries().FindCachedQuery(Handle));
  EXPECT_EQ(AccountSelect, Queries().FindCachedQuery(Handle)->SQL());
  // Slot and prepare count are kept to show that the second load uses the same cached statement
  // without preparing again.
  const std::int32_t FirstSlot = Handle.Slot();
  const std::uint64_t Prepared = Database().PrepareCount();

  // The next account reuses the prepared query; NULL columns give Null values.
  Account->SetID(102);
  ASSERT_TRUE(LoadAccount(*Account, Queries(), Handle));
  EXPECT_EQ(FirstSlot, Handle.Slot());
  EXPECT_EQ(Prepared, Database().PrepareCount());
  EXPECT_EQ("Касса", Account->Name());
  EXPECT_FALSE(Account->Enabled());
  EXPECT_TRUE(Account->Description().IsNull());
  EXPECT_EQ(0, Account->AccountIdx());
  EXPECT_TRUE(Account->LinkObject().IsNull());
  EXPECT_TRUE(Account->TestReport().IsNull());
  EXPECT_FALSE(Account->Maintenance());
  // Account 102 has no status row, so the state loaded for 101 remains.
  EXPECT_EQ(asTestReportOverdue, Account->State()) << "no stored status: the status stays";

  // Freeing the group grp_loadobj releases the cached statement and empties the handle that named
  // it.
  Queries().FreeQueries("grp_loadobj");
  EXPECT_TRUE(Handle.Empty());
}

TEST_F(CIDServerDbTest, GroupZoneAndChannelLoad) {
  Execute(
      "INSERT INTO VW_CID_ACCOUNT_GROUPS (ID, NAME, ENABLED, DESCRIPTION, ACCOUNT_ID, GROUP_IDX, "
      "LINK_OBJECT) VALUES (201, 'Раздел 255', FALSE, 'd', 102, 255, 9)");
  Execute(
      "INSERT INTO VW_CID_ACCOUNT_ZONES (ID, NAME, ENABLED, ACCOUNT_ID, ZONE_IDX, ZONE_TYPE, "
      "LINK_OBJECT) VALUES (301, 'Окно', TRUE, 102, 4095, 5, 11)");
  Execute(
      "INSERT INTO VW_CID_CHANNELS (ID, NAME, ENABLED, ACK_EVENTS, COM_TYPE, COM_ADDRESS, "
      "RECEIVER_TIMEOUT) VALUES (401, 'Приёмник TCP', TRUE, TRUE, 1, '10.0.0.5:1025', 45)");
  // Group status 09 00 gives State gsAlarm | gsArmed and Flags 0, and zone status 01 00 gives
  // zsAlarm.
  StoreStatus(201, "09 00");
  StoreStatus(301, "01 00");

  auto Group = TCustomSysObject::CreateOwn<TServerGroup>();
  Group->SetID(201);
  ASSERT_TRUE(LoadGroup(*Group, Queries(), Handle));
  EXPECT_EQ(GroupSelect, Queries().FindCachedQuery(Handle)->SQL());
  EXPECT_EQ("Раздел 255", Group->Name());
  EXPECT_FALSE(Group->Enabled());
  EXPECT_EQ(TVariant("d"), Group->Description());
  EXPECT_EQ(102, Group->AccountID());
  EXPECT_EQ(255, Group->GroupIdx());
  EXPECT_EQ(Int(9), Group->LinkObject());
  EXPECT_EQ(gsAlarm | gsArmed, Group->State());
  EXPECT_EQ(0, Group->Flags());

  // Each kind of load gets its own handle here, because a handle names one cached statement.
  TQueryHandle ZoneHandle;
  auto Zone = TCustomSysObject::CreateOwn<TServerZone>();
  Zone->SetID(301);
  ASSERT_TRUE(LoadZone(*Zone, Queries(), ZoneHandle));
  EXPECT_EQ(ZoneSelect, Queries().FindCachedQuery(ZoneHandle)->SQL());
  EXPECT_EQ("Окно", Zone->Name());
  EXPECT_TRUE(Zone->Description().IsNull());
  EXPECT_EQ(102, Zone->AccountID());
  EXPECT_EQ(4095, Zone->ZoneIdx());
  EXPECT_EQ(5, Zone->ZoneType());
  EXPECT_EQ(Int(11), Zone->LinkObject());
  EXPECT_EQ(zsAlarm, Zone->State());

  TQueryHandle ChannelHandle;
  auto Channel = TCustomSysObject::CreateOwn<TServerChannel>();
  Channel->SetID(401);
  ASSERT_TRUE(LoadChannel(*Channel, Queries(), ChannelHandle));
  EXPECT_EQ(ChannelSelect, Queries().FindCachedQuery(ChannelHandle)->SQL());
  EXPECT_EQ("Приёмник TCP", Channel->Name());
  EXPECT_TRUE(Channel->Enabled());
  EXPECT_TRUE(Channel->AckEvents());
  EXPECT_EQ(1, Channel->ComType());
  EXPECT_EQ("10.0.0.5:1025", Channel->ComAddress());
  EXPECT_EQ(45, Channel->ReceiverTimeout());
  EXPECT_EQ(chNotConnected, Channel->State()) << "enabled by the load: waiting for the first poll";
}

TEST_F(CIDServerDbTest, LastStatusIsAppliedOnlyWithTheLengthOfTheKind) {
  struct {
    const char* Kind;
    const char* Stored;  // nullptr: NULL
    bool Applied;
  } Cases[] = {
      {"account", "01", true},      {"account", "01 00", false}, {"account", "", false},
      {"account", nullptr, false},  {"group", "09 03", true},    {"group", "09", false},
      {"group", "09 00 00", false}, {"group", "", false},        {"group", nullptr, false},
      {"zone", "05 01", true},      {"zone", "01", false},       {"zone", "01 00 00", false},
      {"zone", nullptr, false},
  };
  // Each case uses a fresh ID from 1001, and each object starts from a state that no stored status
  // here gives, so an applied status is visible.
  std::int32_t ID = 1000;
  for (const auto& C : Cases) {
    ++ID;
    const std::string Case = std::string(C.Kind) + " " + (C.Stored ? C.Stored : "NULL");
    StoreStatus(ID, C.Stored);
    const std::string Kind = C.Kind;
    if (Kind == "account") {
      Execute("INSERT INTO VW_CID_ACCOUNTS (ID, NAME, ENABLED, ACCOUNT_IDX, MAINTENANCE) VALUES (" +
              std::to_string(ID) + ", 'a', TRUE, 1, FALSE)");
      auto Account = TCustomSysObject::CreateOwn<TServerAccount>();
      Account->SetID(ID);
      Account->SetState(0x80);
      ASSERT_TRUE(LoadAccount(*Account, Queries(), Handle)) << Case;
      // Accounts take a status of exactly 1 byte; 2 bytes, an empty value or NULL leave 0x80.
      EXPECT_EQ(C.Applied ? 0x01 : 0x80, Account->State()) << Case;
    } else if (Kind == "group") {
      Execute(
          "INSERT INTO VW_CID_ACCOUNT_GROUPS (ID, NAME, ENABLED, ACCOUNT_ID, GROUP_IDX) VALUES (" +
          std::to_string(ID) + ", 'g', TRUE, 1, 1)");
      auto Group = TCustomSysObject::CreateOwn<TServerGroup>();
      Group->SetID(ID);
      Group->SetState(0x04, 0);
      ASSERT_TRUE(LoadGroup(*Group, Queries(), Handle)) << Case;
      // Groups take exactly 2 bytes, State then Flags, so 09 03 gives 9 and 3.
      EXPECT_EQ(C.Applied ? 0x09 : 0x04, Group->State()) << Case;
      EXPECT_EQ(C.Applied ? 0x03 : 0x00, Group->Flags()) << Case;
    } else {
      Execute(
          "INSERT INTO VW_CID_ACCOUNT_ZONES (ID, NAME, ENABLED, ACCOUNT_ID, ZONE_IDX, ZONE_TYPE) "
          "VALUES (" +
          std::to_string(ID) + ", 'z', TRUE, 1, 1, 0)");
      auto Zone = TCustomSysObject::CreateOwn<TServerZone>();
      Zone->SetID(ID);
      Zone->SetState(0x8000);
      ASSERT_TRUE(LoadZone(*Zone, Queries(), Handle)) << Case;
      // Zones take exactly 2 bytes as one little-endian Word, so 05 01 gives 0x0105.
      EXPECT_EQ(C.Applied ? 0x0105 : 0x8000, Zone->State()) << Case;
    }
    // One Handle serves all three kinds, so the cached statement is freed before the next case,
    // which may be of another kind.
    Queries().FreeQueries("grp_loadobj");
  }
}

TEST_F(CIDServerDbTest, MissingRowAnswersFalseAndLeavesTheObject) {
  auto Zone = TCustomSysObject::CreateOwn<TServerZone>();
  Zone->SetID(999);
  Zone->SetName("from the Core service");
  CountChanges(*Zone);
  // With no row the load returns false, keeps the name the object came with and sends no
  // notification.
  EXPECT_FALSE(LoadZone(*Zone, Queries(), Handle));
  EXPECT_EQ("from the Core service", Zone->Name());
  EXPECT_EQ(0, Changes);
}

TEST_F(CIDServerDbTest, RefusedValuesCancelTheLoad) {
  Execute(
      "INSERT INTO VW_CID_ACCOUNT_GROUPS (ID, NAME, ENABLED, ACCOUNT_ID, GROUP_IDX) VALUES (201, "
      "'bad', TRUE, 1, 256)");
  Execute(
      "INSERT INTO VW_CID_CHANNELS (ID, NAME, ENABLED, ACK_EVENTS, COM_TYPE, COM_ADDRESS, "
      "RECEIVER_TIMEOUT) VALUES (401, 'bad', TRUE, FALSE, 256, '1', 30)");
  Execute(
      "INSERT INTO VW_CID_CHANNELS (ID, NAME, ENABLED, ACK_EVENTS, COM_TYPE, COM_ADDRESS, "
      "RECEIVER_TIMEOUT) VALUES (402, 'bad', TRUE, FALSE, -1, '1', 30)");
  struct {
    std::int32_t ID;
    const char* Want;
  } Cases[] = {
      {201, "Попытка установить индекс группы > 255"},
      // A type that does not fit a byte is refused rather than taken as another type.
      {401, "Field \"COM_TYPE\": value 256 out of range"},
      {402, "Field \"COM_TYPE\": value -1 out of range"},
  };
  // Group index 256 is refused by its setter. COM_TYPE values 256 and -1 do not fit the byte field
  // and are refused by the field check.
  for (const auto& C : Cases) {
    // Changes is reset for each case because CountChanges adds its handler to a fresh object every
    // time.
    Changes = 0;
    std::unique_ptr<TCustomSysObject> Obj;
    std::string Failed;
    if (C.ID == 201) {
      auto Group = TCustomSysObject::CreateOwn<TServerGroup>();
      Group->SetID(C.ID);
      CountChanges(*Group);
      // test::Failure returns the message of what the call raised, or an empty text when it raised
      // nothing.
      Failed = test::Failure([&] { LoadGroup(*Group, Queries(), Handle); });
      Obj = std::move(Group);
    } else {
      auto Channel = TCustomSysObject::CreateOwn<TServerChannel>();
      Channel->SetID(C.ID);
      CountChanges(*Channel);
      Failed = test::Failure([&] { LoadChannel(*Channel, Queries(), Handle); });
      // The refused channel keeps ComType 0, its default.
      EXPECT_EQ(0, Channel->ComType()) << C.ID;
      Obj = std::move(Channel);
    }
    // The cached statement is freed before the next case, which may load another kind through the
    // same Handle.
    Queries().FreeQueries("grp_loadobj");
    EXPECT_EQ(C.Want, Failed) << C.ID;
    EXPECT_EQ(0, Changes) << C.ID << ": no notification for a cancelled load";
    // A later change sends exactly one oaChanged, so the cancelled load did not leave an update
    // open.
    Obj->SetName("next");
    EXPECT_EQ(1, Changes) << C.ID << ": the update was closed, the next change is announced";
  }
}

// A list load reads each view once and gives every object what its own load would give it: the
// same properties and status, the same refusals (the refused object is dropped); an object whose
// view has no row stays as it came from the Core service.
TEST_F(CIDServerDbTest, BulkLoadGivesEachObjectWhatItsOwnLoadWould) {
  Execute(
      "INSERT INTO VW_CID_ACCOUNTS (ID, NAME, ENABLED, DESCRIPTION, ACCOUNT_IDX, LINK_OBJECT, "
      "TEST_REPORT, MAINTENANCE) VALUES (101, 'Склад', TRUE, 'Описание', 4660, 7, '08:00:00', "
      "TRUE)");
  Execute(
      "INSERT INTO VW_CID_ACCOUNTS (ID, NAME, ENABLED, ACCOUNT_IDX, MAINTENANCE) VALUES (102, "
      "'bad', TRUE, 2, FALSE)");
  // SetViewColumn puts values into a row after its insert: ACCOUNT_IDX 70000 for 102, a NULL name
  // for 103, and ZONE_IDX -5 for 302.
  SetViewColumn("VW_CID_ACCOUNTS", 102, "ACCOUNT_IDX", "70000");
  Execute(
      "INSERT INTO VW_CID_ACCOUNTS (ID, NAME, ENABLED, ACCOUNT_IDX, MAINTENANCE) VALUES (103, "
      "'x', FALSE, 1, FALSE)");
  SetViewColumn("VW_CID_ACCOUNTS", 103, "NAME", "NULL");
  Execute(
      "INSERT INTO VW_CID_ACCOUNT_GROUPS (ID, NAME, ENABLED, ACCOUNT_ID, GROUP_IDX) VALUES (201, "
      "'bad', TRUE, 101, 256)");
  Execute(
      "INSERT INTO VW_CID_ACCOUNT_GROUPS (ID, NAME, ENABLED, ACCOUNT_ID, GROUP_IDX, LINK_OBJECT) "
      "VALUES (202, 'Офис', TRUE, 101, 2, 12)");
  Execute(
      "INSERT INTO VW_CID_ACCOUNT_ZONES (ID, NAME, ENABLED, ACCOUNT_ID, ZONE_IDX, ZONE_TYPE) "
      "VALUES (301, 'Дверь', TRUE, 101, 4095, 5)");
  Execute(
      "INSERT INTO VW_CID_ACCOUNT_ZONES (ID, NAME, ENABLED, ACCOUNT_ID, ZONE_IDX, ZONE_TYPE) "
      "VALUES (302, 'bad', TRUE, 101, 2, 0)");
  SetViewColumn("VW_CID_ACCOUNT_ZONES", 302, "ZONE_IDX", "-5");
  Execute(
      "INSERT INTO VW_CID_CHANNELS (ID, NAME, ENABLED, ACK_EVENTS, COM_TYPE, COM_ADDRESS, "
      "RECEIVER_TIMEOUT) VALUES (401, 'bad', TRUE, FALSE, 256, '1', 30)");
  Execute(
      "INSERT INTO VW_CID_CHANNELS (ID, NAME, ENABLED, ACK_EVENTS, COM_TYPE, COM_ADDRESS, "
      "RECEIVER_TIMEOUT) VALUES (402, 'Приёмник', TRUE, TRUE, 1, '127.0.0.1:1', 90)");
  // ID 109 has a status but no row, and 103's 2-byte status does not suit an account.
  for (const auto& [ID, Status] : std::vector<std::pair<std::int32_t, const char*>>{
           {101, "01"}, {103, "01 00"}, {202, "09 03"}, {301, "05 01"}, {109, "01"}})
    StoreStatus(ID, Status);

  // The objects as the Core service sends them; 109 has no row.
  auto Make = [](std::int32_t ID) -> std::unique_ptr<TCustomSysObject> {
    std::unique_ptr<TCustomSysObject> Obj;
    // The ID's hundreds pick the class: below 200 an account, then a group, a zone and a channel.
    if (ID < 200)
      Obj = TCustomSysObject::CreateOwn<TServerAccount>();
    else if (ID < 300)
      Obj = TCustomSysObject::CreateOwn<TServerGroup>();
    else if (ID < 400)
      Obj = TCustomSysObject::CreateOwn<TServerZone>();
    else
      Obj = TCustomSysObject::CreateOwn<TServerChannel>();
    Obj->SetID(ID);
    Obj->SetName("from the Core service");
    return Obj;
  };
  auto Record = [](TCustomSysObject& Obj) {
    TBufferProtocol B(64);
    Obj.SaveToBuffer(B);
    return test::ToHex(B.Data(), static_cast<std::size_t>(B.Size()));
  };
  const std::vector<std::int32_t> IDs{101, 102, 103, 109, 201, 202, 301, 302, 401, 402};

  // Single maps each ID either to the saved record from its own load or to the text refused:
  // followed by the message.
  std::map<std::int32_t, std::string> Single;  // the record, or the refusal
  TQueryHandle Handles[4];                     // one statement of each kind
  // Each object is first loaded alone, with one handle per kind, and its record or refusal is
  // kept.
  for (std::int32_t ID : IDs) {
    auto Obj = Make(ID);
    const std::string Failed = test::Failure([&] {
      if (auto* A = dynamic_cast<TServerAccount*>(Obj.get()))
        LoadAccount(*A, Queries(), Handles[0]);
      else if (auto* G = dynamic_cast<TServerGroup*>(Obj.get()))
        LoadGroup(*G, Queries(), Handles[1]);
      else if (auto* Z = dynamic_cast<TServerZone*>(Obj.get()))
        LoadZone(*Z, Queries(), Handles[2]);
      else
        LoadChannel(static_cast<TServerChannel&>(*Obj), Queries(), Handles[3]);
    });
    Single[ID] = Failed.empty() ? Record(*Obj) : "refused: " + Failed;
  }
  // Frees the statements of the single loads before the bulk load starts.
  Queries().FreeQueries("grp_loadobj");

  std::vector<std::unique_ptr<TCustomSysObject>> Made;
  for (std::int32_t ID : IDs)
    Made.push_back(Make(ID));
  std::map<std::int32_t, std::string> Bulk;
  const std::uint64_t Prepared = Database().PrepareCount();
  // LoadObjectRows reports each refused object through the callback, with its exception, and
  // removes it from Made.
  LoadObjectRows(Database(), Made, [&](TCustomSysObject& Obj, const std::exception& E) {
    Bulk[Obj.ID()] = "refused: " + std::string(E.what());
  });
  // Four views mean four prepares, whatever the number of objects.
  EXPECT_EQ(Prepared + 4, Database().PrepareCount()) << "one statement per view";
  // The objects left in Made get their records, which must match what their own loads gave.
  for (auto& Obj : Made)
    Bulk[Obj->ID()] = Record(*Obj);
  for (std::int32_t ID : IDs)
    EXPECT_EQ(Single[ID], Bulk[ID]) << ID;
  EXPECT_EQ("refused: Field \"ACCOUNT_IDX\": value 70000 out of range", Bulk[102]);
  // Ten objects go in and 102, 201, 302 and 401 are refused, leaving six; 109, which has no row,
  // and 103 stay.
  EXPECT_EQ(6u, Made.size());
}

TEST_F(CIDServerDbTest, SavedObjectsRoundTripThroughTheViews) {
  auto Account = TCustomSysObject::CreateOwn<TServerAccount>();
  Account->SetID(101);
  Account->SetName("Касса №1");
  Account->SetEnabled(true);
  Account->SetDescription(TVariant::Null());
  Account->SetAccountIdx(0x1234);
  // 46000 days plus 8.5 / 24 of a day is 08:30 on some date; the view keeps only the time, which
  // reads back as 08:30:00.
  Account->SetTestReport(TVariant::DateTime(46000 + 8.5 / 24));  // a date part is dropped
  Account->SetState(1);
  SaveAccount(*Account, olaAdded, Queries());
  const std::string AccountColumns =
      "ID, NAME, ENABLED, DESCRIPTION, ACCOUNT_IDX, LINK_OBJECT, TEST_REPORT, MAINTENANCE";
  // The null description and linked object read as NULL, the booleans as True and False, and
  // 0x1234 as 4660.
  EXPECT_EQ((std::vector<std::string>{"101", "Касса №1", "True", "NULL", "4660", "NULL", "08:30:00",
                                      "False"}),
            Row("VW_CID_ACCOUNTS", AccountColumns, 101));
  EXPECT_TRUE(Select("SELECT * FROM SYS_OBJECT_STATUSES").empty()) << "no status saved";

  Account->SetName("Склад");
  Account->SetEnabled(false);
  Account->SetDescription("Описание");
  Account->SetAccountIdx(0xFFFF);
  Account->SetLinkObject(Int(7));
  Account->SetTestReport(TVariant::Null());
  Account->SetMaintenance(true);
  // oaChanged rewrites the row: every column follows the account, and the null test report is
  // stored as NULL.
  SaveAccount(*Account, oaChanged, Queries());
  EXPECT_EQ(
      (std::vector<std::string>{"101", "Склад", "False", "Описание", "65535", "7", "NULL", "True"}),
      Row("VW_CID_ACCOUNTS", AccountColumns, 101));
  auto Loaded = TCustomSysObject::CreateOwn<TServerAccount>();
  Loaded->SetID(101);
  // Loading the saved row back gives the values just written.
  ASSERT_TRUE(LoadAccount(*Loaded, Queries(), Handle));
  EXPECT_EQ("Склад", Loaded->Name());
  EXPECT_FALSE(Loaded->Enabled());
  EXPECT_EQ(TVariant("Описание"), Loaded->Description());
  EXPECT_EQ(0xFFFF, Loaded->AccountIdx());
  EXPECT_EQ(Int(7), Loaded->LinkObject());
  EXPECT_TRUE(Loaded->TestReport().IsNull());
  EXPECT_TRUE(Loaded->Maintenance());

  auto Group = TCustomSysObject::CreateOwn<TServerGroup>();
  Group->SetID(201);
  Group->SetName("Раздел 1");
  Group->SetAccountID(102);  // an account not in memory: the group stays the test's
  Group->SetGroupIdx(255);
  Group->SetLinkObject(Int(9));
  // The group is saved with olaAdded and checked column by column; its unset Enabled is saved as
  // True.
  SaveGroup(*Group, olaAdded, Queries());
  EXPECT_EQ((std::vector<std::string>{"201", "Раздел 1", "True", "NULL", "102", "255", "9"}),
            Row("VW_CID_ACCOUNT_GROUPS",
                "ID, NAME, ENABLED, DESCRIPTION, ACCOUNT_ID, GROUP_IDX, LINK_OBJECT", 201));

  auto Zone = TCustomSysObject::CreateOwn<TServerZone>();
  Zone->SetID(301);
  Zone->SetName("Дверь");
  Zone->SetEnabled(false);
  Zone->SetDescription("d");
  Zone->SetAccountID(102);
  Zone->SetZoneIdx(4095);
  Zone->SetZoneType(5);
  SaveZone(*Zone, olaAdded, Queries());
  EXPECT_EQ(
      (std::vector<std::string>{"301", "Дверь", "False", "d", "102", "4095", "5", "NULL"}),
      Row("VW_CID_ACCOUNT_ZONES",
          "ID, NAME, ENABLED, DESCRIPTION, ACCOUNT_ID, ZONE_IDX, ZONE_TYPE, LINK_OBJECT", 301));

  auto Channel = TCustomSysObject::CreateOwn<TServerChannel>();
  Channel->SetID(401);
  Channel->SetName("Приёмник");
  Channel->SetAckEvents(true);
  Channel->SetComType(1);
  Channel->SetComAddress("192.168.0.10:1025");
  Channel->SetReceiverTimeout(45);
  SaveChannel(*Channel, olaAdded, Queries());
  const std::string ChannelColumns =
      "ID, NAME, ENABLED, DESCRIPTION, ACK_EVENTS, COM_TYPE, COM_ADDRESS, RECEIVER_TIMEOUT";
  // The channel never had Enabled set and saves False, and its description is NULL.
  EXPECT_EQ((std::vector<std::string>{"401", "Приёмник", "False", "NULL", "True", "1",
                                      "192.168.0.10:1025", "45"}),
            Row("VW_CID_CHANNELS", ChannelColumns, 401));
  // A negative timeout is stored and read back as -1.
  Channel->SetReceiverTimeout(-1);
  SaveChannel(*Channel, oaChanged, Queries());
  EXPECT_EQ("-1", Row("VW_CID_CHANNELS", ChannelColumns, 401).at(7));

  // Other actions write nothing; deleting removes the rows.
  Channel->SetName("not saved");
  // oaBeforeChange and olaBeforeDelete write nothing, so the name saved earlier stays.
  SaveChannel(*Channel, oaBeforeChange, Queries());
  SaveChannel(*Channel, olaBeforeDelete, Queries());
  EXPECT_EQ("Приёмник", Row("VW_CID_CHANNELS", ChannelColumns, 401).at(1));
  // olaDeleted removes each object's row, which leaves all four views empty.
  SaveAccount(*Account, olaDeleted, Queries());
  SaveGroup(*Group, olaDeleted, Queries());
  SaveZone(*Zone, olaDeleted, Queries());
  SaveChannel(*Channel, olaDeleted, Queries());
  for (const char* View :
       {"VW_CID_ACCOUNTS", "VW_CID_ACCOUNT_GROUPS", "VW_CID_ACCOUNT_ZONES", "VW_CID_CHANNELS"})
    EXPECT_TRUE(Select(std::string("SELECT ID FROM ") + View).empty()) << View;
}

TEST_F(CIDServerDbTest, FailedSaveRaisesAndLeavesNoRow) {
  auto Account = TCustomSysObject::CreateOwn<TServerAccount>();
  Account->SetID(101);
  Account->SetName(std::string(1000, 'x'));  // longer than any NAME column
  // The overlong name makes the insert raise EDatabaseError, and no row remains.
  EXPECT_THROW(SaveAccount(*Account, olaAdded, Queries()), EDatabaseError);
  EXPECT_TRUE(Select("SELECT ID FROM VW_CID_ACCOUNTS").empty());

  Account->SetName("ok");
  // A second save of the same account then inserts exactly one row.
  SaveAccount(*Account, olaAdded, Queries());
  EXPECT_EQ(1u, Select("SELECT ID FROM VW_CID_ACCOUNTS").size());
}

}  // namespace
}  // namespace pelmar
