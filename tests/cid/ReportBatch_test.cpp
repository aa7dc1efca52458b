// ctest-label: db
// ctest-foreign-schema
//
// The batch of a work cycle against a real database, with faults injected where they show: a
// report is answered only after the commit that stores it, a failed commit answers, stores and
// announces nothing, a refused report costs only itself, resends are folded, and the reports of
// a channel that gives several in one poll (as an IP receiver does) are answered in the order
// they were read; an IP panel's reports with their identities and notes.
#include "ReportBatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "FirebirdFixture.h"
#include "Hex.h"
#include "Records.h"

namespace pelmar {
namespace {

TciMessage Report(char Qualifier, std::uint16_t Code, std::uint16_t Group, std::uint32_t Zone) {
  TciMessage M;
  M.Account = 0x1234;
  M.MessageType = 18;
  M.Qualifier = QualifierFromChar(Qualifier);
  M.Code = Code;
  M.Group = Group;
  M.Zone = Zone;
  return M;
}

// A channel that read several reports at once and keeps what it is told to answer; at each
// answer it checks, through another connection, that the report is stored already.
class TTestChannel : public TReportChannel {
 public:
  explicit TTestChannel(std::function<void(const TAnswerToken&)> OnAnswer)
      : FOnAnswer(std::move(OnAnswer)) {}
  void Acknowledge(const TAnswerToken& Token) override {
    Answered.push_back(Token.Item);
    FOnAnswer(Token);
  }
  std::vector<std::uint64_t> Answered;

 private:
  std::function<void(const TAnswerToken&)> FOnAnswer;
};

// Account 0x1234 (ID 300) with group 1 (310) and zone 3 (320), group 2 (311) and zone 4 (321),
// in a list whose status changes go to the batch that lives.
class ReportBatchTest : public test::TFirebirdTest {
 protected:
  void SetUp() override {
    test::TFirebirdTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    Context.Queries = &Queries();
    Context.EventQuery = &EventHandle;
    Context.StatusQuery = &StatusHandle;
    Context.LogQuery = &LogHandle;
    Context.ServiceID = 5;
    Recording = std::make_unique<TTransaction>(Database(), TTransactionKind::tkWrite);
    Context.Transaction = Recording.get();
    Context.Objects = &List;
    Context.ServerNow = [] { return Now(); };
    Context.Announce = [this](std::int32_t ID, const TBufferProtocol& Status) {
      Announced.push_back(std::to_string(ID) + ": " +
                          test::ToHex(Status.Data(), static_cast<std::size_t>(Status.Size())));
    };
    List.OnBeforeStatusChange = [this](TCustomSysObject& O) {
      if (Context.Active)
        Context.Active->BeforeStatusChange(O);
    };
    List.OnStatusChange = [this](TCustomSysObject& O) {
      if (Context.Active)
        Context.Active->StatusChanged(O);
    };
    auto Account = TCustomSysObject::CreateOwn<TServerAccount>();
    Account->SetID(300);
    Account->SetAccountIdx(0x1234);
    Account->SetEnabled(true);
    List.Add(Account.release());
    for (auto [ID, Idx] : {std::pair{310, 1}, std::pair{311, 2}}) {
      auto Group = TCustomSysObject::CreateOwn<TServerGroup>();
      Group->SetID(ID);
      Group->SetAccountID(300);
      Group->SetGroupIdx(static_cast<std::uint16_t>(Idx));
      List.Add(Group.release());
    }
    for (auto [ID, Idx] : {std::pair{320, 3}, std::pair{321, 4}}) {
      auto Zone = TCustomSysObject::CreateOwn<TServerZone>();
      Zone->SetID(ID);
      Zone->SetAccountID(300);
      Zone->SetZoneIdx(static_cast<std::uint16_t>(Idx));
      List.Add(Zone.release());
    }
  }

  void TearDown() override {
    List.Clear();
    Queries().FreeQueries();
    Recording.reset();
    test::TFirebirdTest::TearDown();
  }

  bool Foreign() const {
    const char* Schema = std::getenv("PELMAR_TEST_SCHEMA");
    return Schema && std::string(Schema).find("foreign") != std::string::npos;
  }
  // A trigger on the table behind PR_CID_EVENT, which differs between the two schemas; Body is
  // its PSQL with "$ZONE" standing for the row's zone column.
  void ReportTrigger(const std::string& Name, std::string Body) {
    for (std::size_t At; (At = Body.find("$ZONE")) != std::string::npos;)
      Body.replace(At, 5, Foreign() ? "NEW.RAW_ZONE" : "NEW.ZONE_IDX");
    Execute("CREATE TRIGGER " + Name + " FOR " + (Foreign() ? "T_ALARM_QUEUE" : "CID_EVENTS") +
            " AFTER INSERT AS DECLARE VARIABLE DONE INTEGER; BEGIN " + Body + " END");
  }
  // Reports of Zone stored, as another connection sees them.
  std::size_t Stored(std::uint32_t Zone) {
    return Select(std::string("SELECT 1 FROM ") +
                  (Foreign() ? "T_ALARM_QUEUE WHERE RAW_ZONE = " : "CID_EVENTS WHERE ZONE_IDX = ") +
                  std::to_string(Zone))
        .size();
  }
  std::string StoredStatus(std::int32_t ID) {
    auto Rows =
        Select("SELECT STATUS FROM SYS_OBJECT_STATUSES WHERE OBJECT_ID = " + std::to_string(ID));
    return Rows.empty() ? "none" : test::ToHex(Rows[0][0].AsString());
  }
  std::uint16_t ZoneState(std::int32_t ID) {
    TCustomSysObject* Obj = nullptr;
    EXPECT_TRUE(List.FindById(ID, Obj));
    return static_cast<TServerZone*>(Obj)->State();
  }

  // A batch of the reports as Channel read them, token 1, 2, ... in order; commits it.
  bool Record(TTestChannel& Channel, const std::vector<TciMessage>& Reports) {
    TCriticalSectionGuard Guard(List.CriticalSection());
    TReportBatch Batch(Context);
    std::uint64_t Item = 0;
    for (const TciMessage& M : Reports)
      Batch.Add(Read(Channel, M, ++Item));
    return Batch.Commit();
  }
  static TChannelReport Read(TTestChannel& Channel, const TciMessage& M, std::uint64_t Item,
                             std::string Identity = "", std::string Note = "",
                             bool NoteOnly = false) {
    return TChannelReport{&Channel,        M,       TAnswerToken{1, Item}, std::move(Identity),
                          std::move(Note), NoteOnly};
  }

  TQueryHandle EventHandle;
  TQueryHandle StatusHandle;
  TQueryHandle LogHandle;
  std::unique_ptr<TTransaction> Recording;
  TBatchContext Context;
  TSysObjectList List{std::make_unique<TCIDLinks>()};
  std::vector<std::string> Announced;
};

// Several reports of one channel in one cycle, a resend among them: each stored before it is
// answered, answered in the order read (the resend's first copy through the newest one), the
// statuses saved with them and announced in the order they changed.
TEST_F(ReportBatchTest, ReportsAreAnsweredInTheOrderReadOnceCommitted) {
  std::vector<std::string> Seen;
  TTestChannel Channel([&](const TAnswerToken& Token) {
    Seen.push_back(std::to_string(Token.Item) + ": " + std::to_string(Stored(3)) + "/" +
                   std::to_string(Stored(4)) + " stored");
  });
  ASSERT_TRUE(Record(Channel, {Report('E', 0x130, 1, 3), Report('E', 0x130, 2, 4),
                               Report('E', 0x130, 1, 3), Report('R', 0x130, 1, 3)}));
  EXPECT_EQ((std::vector<std::uint64_t>{3, 2, 4}), Channel.Answered);
  EXPECT_EQ((std::vector<std::string>{"3: 2/1 stored", "2: 2/1 stored", "4: 2/1 stored"}), Seen);
  EXPECT_EQ(2u, Stored(3)) << "the alarm once, its restore once";
  // Zone 3 went into alarm and out of it, zone 4 into it; each change announced in order.
  EXPECT_EQ((std::vector<std::string>{"310: 08 00", "320: 01 00", "311: 08 00", "321: 01 00",
                                      "310: 00 00", "320: 00 00"}),
            Announced);
  EXPECT_EQ("00 00", StoredStatus(320));
  EXPECT_EQ("01 00", StoredStatus(321));
  EXPECT_EQ("08 00", StoredStatus(311));
}

// A commit that fails: nothing answered, nothing stored, nothing announced, the statuses as they
// were; the same reports sent again change them again once the database takes them.
TEST_F(ReportBatchTest, FailedCommitAnswersStoresAndAnnouncesNothing) {
  ReportTrigger("TEST_MARK", "DONE = RDB$SET_CONTEXT('USER_TRANSACTION', 'HAS_REPORT', '1');");
  Execute("CREATE TABLE TEST_SWITCH (FAIL_COMMIT BOOLEAN)");
  Execute("INSERT INTO TEST_SWITCH VALUES (TRUE)");
  Execute("CREATE EXCEPTION E_TEST_COMMIT 'the commit fails'");
  Execute(
      "CREATE TRIGGER TEST_COMMIT ON TRANSACTION COMMIT AS BEGIN "
      "IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'HAS_REPORT') = '1' AND "
      "EXISTS(SELECT 1 FROM TEST_SWITCH WHERE FAIL_COMMIT)) THEN EXCEPTION E_TEST_COMMIT; END");
  // A connection takes the database's triggers when it attaches.
  Database().Close();
  Database().Open();
  TTestChannel Channel([](const TAnswerToken&) {});
  const std::vector<TciMessage> Reports{Report('E', 0x130, 1, 3), Report('E', 0x130, 2, 4)};
  EXPECT_FALSE(Record(Channel, Reports));
  EXPECT_TRUE(Channel.Answered.empty());
  EXPECT_TRUE(Announced.empty());
  EXPECT_EQ(0u, Stored(3) + Stored(4));
  for (std::int32_t ID : {310, 311, 320, 321})
    EXPECT_EQ("none", StoredStatus(ID)) << ID;
  EXPECT_EQ(0, ZoneState(320)) << "put back, so that the resend changes it again";

  Execute("UPDATE TEST_SWITCH SET FAIL_COMMIT = FALSE");
  EXPECT_TRUE(Record(Channel, Reports));
  EXPECT_EQ((std::vector<std::uint64_t>{1, 2}), Channel.Answered);
  EXPECT_EQ(1u, Stored(3));
  EXPECT_EQ("01 00", StoredStatus(320));
  EXPECT_EQ(4u, Announced.size());
}

// A report the database refuses costs only itself: the others are stored, their statuses saved
// and announced, it stays unanswered and changes no status.
TEST_F(ReportBatchTest, RefusedReportCostsOnlyItself) {
  Execute("CREATE EXCEPTION E_TEST_POISON 'poisoned report'");
  ReportTrigger("TEST_POISON", "IF ($ZONE = 4) THEN EXCEPTION E_TEST_POISON;");
  TTestChannel Channel([](const TAnswerToken&) {});
  TTestChannel Other([](const TAnswerToken&) {});
  {
    TCriticalSectionGuard Guard(List.CriticalSection());
    TReportBatch Batch(Context);
    Batch.Add(Read(Channel, Report('E', 0x130, 2, 4), 1));
    Batch.Add(Read(Other, Report('E', 0x130, 1, 3), 1));
    EXPECT_TRUE(Batch.Commit());
  }
  EXPECT_TRUE(Channel.Answered.empty());
  EXPECT_EQ(std::vector<std::uint64_t>{1}, Other.Answered);
  EXPECT_EQ(0u, Stored(4));
  EXPECT_EQ(1u, Stored(3));
  EXPECT_EQ((std::vector<std::string>{"310: 08 00", "320: 01 00"}), Announced);
  EXPECT_EQ("01 00", StoredStatus(320));
  EXPECT_EQ("none", StoredStatus(321));
  EXPECT_EQ(0, ZoneState(321));
}

// An IP panel's reports: two of the same content with different identities are two reports, a
// copy with the same identity is folded; an account number above FFFF is an unknown account's,
// not the account its low digits name; notes go to the event log in the same transaction, a
// note-only event without a Contact ID record, and each is answered once stored.
TEST_F(ReportBatchTest, PanelReportsWithIdentitiesAndNotes) {
  TTestChannel Panel([](const TAnswerToken&) {});
  TciMessage Big = Report('E', 0x130, 1, 7);
  Big.Account = 0x11234;
  TciMessage Unfit = Report('E', 0x130, 1, 8);
  Unfit.Account = 0xFFFFFFFF;
  TciMessage Sia;
  Sia.Account = 0x1234;
  {
    TCriticalSectionGuard Guard(List.CriticalSection());
    TReportBatch Batch(Context);
    Batch.Add(Read(Panel, Report('E', 0x130, 1, 3), 1, "1234/0001"));
    Batch.Add(Read(Panel, Report('E', 0x130, 1, 3), 2, "1234/0002"));
    Batch.Add(Read(Panel, Report('E', 0x130, 1, 3), 3, "1234/0002"));
    Batch.Add(Read(Panel, Big, 4, "11234/0001"));
    Batch.Add(Read(Panel, Unfit, 5, "FOC7688/0001", "account foc7688 unknown"));
    Batch.Add(Read(Panel, Sia, 6, "1234/0003", "SIA-DCS event of account 1234: Nri1/XX501", true));
    EXPECT_EQ(5u, Batch.Size());
    ASSERT_TRUE(Batch.Commit());
  }
  EXPECT_EQ((std::vector<std::uint64_t>{1, 3, 4, 5, 6}), Panel.Answered);
  EXPECT_EQ(2u, Stored(3));
  const auto Unknown = Select(
      "SELECT ACCOUNT_IDX, ACCOUNT_ID FROM CID_EVENTS WHERE EVENT_CODE = 9305 ORDER BY ZONE_IDX");
  ASSERT_EQ(2u, Unknown.size());
  EXPECT_EQ(0x11234, Unknown[0][0].AsInteger());
  EXPECT_TRUE(Unknown[0][1].IsNull());
  EXPECT_EQ(-1, Unknown[1][0].AsInteger());
  const auto Notes = Select(
      "SELECT PARAM1, OBJECT_ID, COMPONENT_ID FROM SYS_EVENT_LOG WHERE EVENT_CODE = 11 ORDER BY "
      "ID");
  ASSERT_EQ(2u, Notes.size());
  EXPECT_EQ("account foc7688 unknown", Notes[0][0].AsString());
  EXPECT_TRUE(Notes[0][1].IsNull());
  EXPECT_EQ("SIA-DCS event of account 1234: Nri1/XX501", Notes[1][0].AsString());
  EXPECT_EQ(300, Notes[1][1].AsInteger()) << "with the account's object";
  EXPECT_EQ(5, Notes[1][2].AsInteger());

  // A note-only event is no report for the account's statuses: the overdue bit stays.
  TCustomSysObject* Obj = nullptr;
  ASSERT_TRUE(List.FindById(300, Obj));
  auto& Account = static_cast<TServerAccount&>(*Obj);
  Account.SetState(asTestReportOverdue);
  {
    TCriticalSectionGuard Guard(List.CriticalSection());
    TReportBatch Batch(Context);
    Batch.Add(Read(Panel, Sia, 7, "1234/0004", "SIA-DCS event of account 1234: Nri1/XX502", true));
    ASSERT_TRUE(Batch.Commit());
  }
  EXPECT_EQ(asTestReportOverdue, Account.State());
}

}  // namespace
}  // namespace pelmar
