// ctest-label: db
#include "DBUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BaseProtocol.h"
#include "FirebirdFixture.h"
#include "Hex.h"
#include "ServiceDatabase.h"

namespace pelmar {
namespace {

using test::TFirebirdTest;

using test::CidEventSQL;
using test::Count;

// Adds two query handles to the Firebird fixture. Each handle names at most one slot of a query
// cache, and the tests read Slot() to see where the cache put a query; slots are numbered from 1.
class DBUtilsTest : public TFirebirdTest {
 protected:
  // Records one report through a cached PR_CID_EVENT query, as the event handling does.
  void RecordEvent(TQueryHandle& Handle, std::int32_t EventCode) {
    // Only EventCode is set in the designated initializer; the other fields of the report keep
    // their defaults.
    test::RecordCidEvent(Queries(), Handle, {.EventCode = EventCode});
  }

  // The tests use this count to tell committed reports from those rolled back.
  std::int64_t Events() { return Count(Select("SELECT COUNT(*) FROM CID_EVENTS")); }

  TQueryHandle FHandle;
  TQueryHandle FOther;
};

// Checks each transaction kind twice: once by its parameter bytes on the client, and once by what
// the server reports for it in MON$TRANSACTIONS.
TEST_F(DBUtilsTest, TransactionsHaveTheFixedParameters) {
  struct {
    TTransactionKind Kind;
    const char* Tpb;
    std::int32_t ReadOnly;
  } Cases[] = {
      {TTransactionKind::tkRead, "03 08 07 11 0F", 1},  // read, nowait, rec_version, read_committed
      {TTransactionKind::tkWrite, "03 09 07 0F 11",
       0},  // write, nowait, read_committed, rec_version
  };
  for (const auto& C : Cases) {
    // Both kinds are made on the fixture's connection; only the constructor differs.
    auto T = C.Kind == TTransactionKind::tkRead ? NewTransaction(&Database())
                                                : NewWriteTransaction(&Database());
    EXPECT_EQ(C.Tpb, test::ToHex(T->Params()));
    // The query runs inside T itself, so CURRENT_TRANSACTION selects the row of the transaction
    // under test.
    auto Q = NewQuerySQL(
        "SELECT MON$READ_ONLY, MON$ISOLATION_MODE, MON$LOCK_TIMEOUT FROM MON$TRANSACTIONS "
        "WHERE MON$TRANSACTION_ID = CURRENT_TRANSACTION",
        T.get(), nullptr);
    Q->ExecQuery();
    ASSERT_FALSE(Q->Eof());
    EXPECT_EQ(C.ReadOnly, Q->Fields(0).AsInteger()) << C.Tpb;
    EXPECT_EQ(2, Q->Fields(1).AsInteger()) << "read committed, record version; " << C.Tpb;
    EXPECT_EQ(0, Q->Fields(2).AsInteger()) << "no wait; " << C.Tpb;
    Q->Close();
    // Committing ends T, and the next check shows it is no longer active.
    CommitTransaction(T.get());
    EXPECT_FALSE(T->Active());
  }
}

TEST_F(DBUtilsTest, ReadTransactionRefusesWritesAndWritersConflictAtOnce) {
  // With no transaction given, the query gets a read transaction on the database, so the DELETE
  // must be refused.
  auto Reader = NewQuerySQL("DELETE FROM SYS_PROPERTIES", nullptr, &Database());
  try {
    Reader->ExecQuery();
    FAIL() << "a read transaction wrote";
  } catch (const EDatabaseError& E) {
    EXPECT_NE(std::string::npos, E.Message().find("read-only transaction")) << E.Message();
  }
  // Each write query gets its own write transaction, and A's update holds the row until A commits.
  auto A = NewWriteQuerySQL(&Database(),
                            "UPDATE SYS_PROPERTIES SET VAL_INT = 6 WHERE VAR = 'Report tolerance'");
  auto B = NewWriteQuerySQL(&Database(),
                            "UPDATE SYS_PROPERTIES SET VAL_INT = 7 WHERE VAR = 'Report tolerance'");
  A->ExecQuery();
  // "nowait": the second writer fails at once instead of waiting for the first.
  try {
    B->ExecQuery();
    FAIL() << "no conflict";
  } catch (const EDatabaseError& E) {
    EXPECT_NE(std::string::npos, E.Message().find("update conflicts with concurrent update"))
        << E.Message();
  }
  // B is freed before A commits. The server read at the end then sees only A's 6.
  FreeQuery(B, true);
  CommitTransaction(A->Transaction());
  FreeQuery(A, true);
  EXPECT_EQ(6, Queries().GetSettingInt(5, "Report tolerance", 0));
}

TEST_F(DBUtilsTest, WithoutADatabaseNewTransactionIsABugCheck) {
  // The unary + turns each captureless lambda into a plain function pointer, so the braced list
  // has a single element type.
  for (auto Make : {+[] { NewTransaction(nullptr); }, +[] { NewWriteTransaction(nullptr); },
                    +[] { NewQuery(nullptr, nullptr); }, +[] { NewWriteQuery(nullptr); }}) {
    try {
      Make();
      FAIL() << "no exception";
    } catch (const EBugCheckError& E) {
      // All four makers give the same message naming NewTransaction, which shows that each query
      // maker goes through it.
      EXPECT_EQ("BUGCHECK: NewTransaction: DefaultDatabase not assigned!", E.Message());
    }
  }
}

TEST_F(DBUtilsTest, GetQueryPreparesOnceAndKeepsTheStatement) {
  // PrepareCount counts prepares on this connection, so the difference shows whether a call
  // prepared again.
  const std::uint64_t Before = Database().PrepareCount();
  TQuery* Q = Queries().GetQuery(FHandle, CidEventSQL, "grp_a");
  EXPECT_EQ(1, FHandle.Slot());
  EXPECT_EQ(Before + 1, Database().PrepareCount());
  EXPECT_TRUE(Q->Prepared());
  // RetainPrepared keeps the statement prepared between executions, so repeat uses skip the
  // prepare.
  EXPECT_TRUE(Q->RetainPrepared());
  // GetQuery gives the cached query a write transaction; compare CachedQuery below.
  EXPECT_EQ(TTransactionKind::tkWrite, Q->Transaction()->Kind());
  // FindCachedQuery only looks up the handle's slot and never prepares.
  EXPECT_EQ(Q, Queries().FindCachedQuery(FHandle));

  RecordEvent(FHandle, 1304);
  RecordEvent(FHandle, 5504);
  // A second GetQuery on a filled handle returns the same query without preparing, even after two
  // executions.
  EXPECT_EQ(Q, Queries().GetQuery(FHandle, CidEventSQL, "grp_a"));
  EXPECT_EQ(Before + 1, Database().PrepareCount());
  EXPECT_TRUE(Q->Prepared());
  EXPECT_EQ(2, Events());

  // A reader's cached query gets a read transaction.
  TQuery* R = Queries().CachedQuery(FOther, test::NowSQL);
  // A second handle takes the next slot, 2.
  EXPECT_EQ(2, FOther.Slot());
  EXPECT_EQ(TTransactionKind::tkRead, R->Transaction()->Kind());
  R->ExecQuery();
  EXPECT_EQ(TVarType::Date, R->Fields(0).Value().VarType());
  // The read transaction is committed so that it does not stay open on the connection.
  CommitTransaction(R->Transaction());
}

// The slots start as 1 for FHandle in grp_svc_client and 2 for Load in grp_loadobj.
TEST_F(DBUtilsTest, FreeQueriesOfAGroupEmptiesItsHandlesAndNewQueriesGoToTheEnd) {
  TQueryHandle Load;
  Queries().GetQuery(FHandle, CidEventSQL, "grp_svc_client");
  Queries().CachedQuery(Load, "SELECT ID FROM VW_CID_CHANNELS WHERE ID = :ID", "grp_loadobj");
  ASSERT_EQ(1, FHandle.Slot());
  ASSERT_EQ(2, Load.Slot());

  // Only the named group is freed, and its handles are emptied.
  Queries().FreeQueries("grp_loadobj");
  EXPECT_TRUE(Load.Empty());
  EXPECT_EQ(nullptr, Queries().FindCachedQuery(Load));
  EXPECT_EQ(1, FHandle.Slot());
  // The empty slot at the end went: a query made and freed again and again takes it each time.
  EXPECT_EQ(1, Queries().Slots());
  // Each round puts the query back into slot 2 and frees it, so the trailing slot never grows past
  // 2.
  for (int I = 0; I < 3; ++I) {
    Queries().CachedQuery(Load, "SELECT ID FROM VW_CID_CHANNELS WHERE ID = :ID", "grp_loadobj");
    EXPECT_EQ(2, Load.Slot());
    Queries().FreeQueries("grp_loadobj");
  }
  // An empty slot before a filled one stays; new queries go after the last one.
  Queries().CachedQuery(Load, "SELECT ID FROM VW_CID_CHANNELS WHERE ID = :ID", "grp_loadobj");
  // Freeing slot 1 leaves a hole, because slot 2 behind it is still filled, so Slots() stays 2.
  Queries().FreeQueries("grp_svc_client");
  EXPECT_TRUE(FHandle.Empty());
  EXPECT_EQ(2, Queries().Slots());
  Queries().GetQuery(FHandle, CidEventSQL, "grp_svc_client");
  // The new query goes to 3 after the last filled slot; the hole at 1 is not reused.
  EXPECT_EQ(3, FHandle.Slot());

  // Without a group, every query is freed, and with no filled slot left the count drops to 0.
  Queries().FreeQueries();
  EXPECT_TRUE(Load.Empty());
  EXPECT_TRUE(FHandle.Empty());
  EXPECT_EQ(0, Queries().Slots());
}

// Handle and cache never own each other: whichever goes first lets go of the other.
TEST_F(DBUtilsTest, HandlesAndCachesLetGoOfEachOther) {
  // The handles are held by unique_ptr so that each can be destroyed partway through the test.
  auto First = std::make_unique<TQueryHandle>();
  auto Second = std::make_unique<TQueryHandle>();
  Queries().GetQuery(*First, CidEventSQL);
  Queries().CachedQuery(*Second, "SELECT 1 FROM RDB$DATABASE");
  EXPECT_EQ(2, Queries().Slots());
  // Destroying First frees slot 1, but slot 2 is still filled behind it, so the count stays at 2.
  First.reset();
  EXPECT_EQ(2, Second->Slot()) << "the other query stays";
  EXPECT_EQ(2, Queries().Slots());
  // With both slots empty, the trailing slots are dropped and the count falls to 0.
  Second.reset();
  EXPECT_EQ(0, Queries().Slots()) << "a handle that goes frees its query";

  TDatabase& Other = NewConnection();
  Other.Open();
  {
    // A second cache over a second connection numbers its slots on its own, so FOther gets 1
    // there.
    auto Cache = std::make_unique<TQueryCache>(Other);
    // Guard is declared after Cache, so it is destroyed first when the block ends, and the lock is
    // released before the cache goes.
    TCriticalSectionGuard Guard(Cache->Lock());
    Cache->GetQuery(FOther, CidEventSQL);
    EXPECT_EQ(1, FOther.Slot());
    // A handle names one cache's query only.
    EXPECT_EQ(nullptr, Queries().FindCachedQuery(FOther));
    try {
      // The main cache refuses a handle that a different cache has filled, instead of taking it
      // over.
      Queries().GetQuery(FOther, CidEventSQL);
      FAIL() << "a handle of another cache was taken";
    } catch (const EBugCheckError& E) {
      EXPECT_EQ("BUGCHECK: CachedQuery: the query handle belongs to another cache", E.Message());
    }
  }
  EXPECT_TRUE(FOther.Empty()) << "a cache that goes empties the handles of its queries";
  // Once emptied by the other cache's destruction, the handle can be filled by the main cache
  // again.
  Queries().GetQuery(FOther, CidEventSQL);
  EXPECT_EQ(1, FOther.Slot());
}

TEST_F(DBUtilsTest, FreeQueriesRollsBackWhatWasNotCommitted) {
  // The insert runs in the cached query's write transaction and is left uncommitted.
  TQuery* Q = Queries().GetQuery(FHandle, CidEventSQL);
  Q->ParamByName("EVENT_CODE").SetAsInteger(1304);
  Q->ExecQuery();
  TTransaction* T = Q->Transaction();
  EXPECT_TRUE(T->Active());
  Queries().FreeQueries();
  EXPECT_TRUE(FHandle.Empty());
  // FreeQueries rolled back the open transaction, so the report never reached the table.
  EXPECT_EQ(0, Events());
}

TEST_F(DBUtilsTest, FreeQueriesTakesTheDatabaseLockUnderItsName) {
  std::vector<std::string> Names;
  // The hook records the name given on phase 1 calls. The test expects exactly one such call,
  // named FreeQueries.
  Queries().Lock().OnDebug = [&](int Phase, const std::string& Name, std::int32_t, std::uint32_t) {
    if (Phase == 1)
      Names.push_back(Name);
  };
  Queries().GetQuery(FHandle, CidEventSQL);
  Queries().FreeQueries();
  // The hook captures the local Names by reference, so it is cleared before the test ends and
  // later uses of the lock cannot reach a destroyed vector.
  Queries().Lock().OnDebug = nullptr;
  EXPECT_EQ((std::vector<std::string>{"FreeQueries"}), Names);
}

TEST_F(DBUtilsTest, EveryDisconnectFreesTheCachedQueries) {
  // The loop runs twice to show that the second disconnect also frees the queries, not only the
  // first.
  for (int I = 0; I < 2; ++I) {
    Queries().GetQuery(FHandle, CidEventSQL);
    EXPECT_EQ(1, FHandle.Slot());
    Database().Close();
    EXPECT_TRUE(FHandle.Empty()) << I;
    EXPECT_EQ(0, Queries().Slots()) << I;
    // Reopening the connection readies the next round and leaves an open connection for the rest
    // of the fixture.
    Database().Open();
  }
}

TEST_F(DBUtilsTest, FreeQueryOfACachedQueryEmptiesItsSlot) {
  TQuery* Q = Queries().GetQuery(FHandle, CidEventSQL);
  Q->ParamByName("EVENT_CODE").SetAsInteger(1304);
  Q->ExecQuery();
  // FreeQuery takes the pointer by reference and sets it to null. It rolls back the uncommitted
  // insert and empties the handle.
  Queries().FreeQuery(Q, true);
  EXPECT_EQ(nullptr, Q);
  EXPECT_TRUE(FHandle.Empty());
  EXPECT_EQ(0, Events());
  // Any pointer the cache never handed out must be refused with a bug check; the fixture's own
  // address serves as such a pointer.
  TQuery* NotCached = reinterpret_cast<TQuery*>(this);
  EXPECT_THROW(Queries().FreeQuery(NotCached, true), EBugCheckError);
}

TEST_F(DBUtilsTest, PrepareFailureCarriesTheServerMessageAndLeavesNothingBehind) {
  // Counts the transactions of this process's other attachments, which excludes the connection
  // Select runs on, so it sees those of Database().
  auto Transactions = [this] {
    return Count(
        Select("SELECT COUNT(*) FROM MON$TRANSACTIONS T JOIN MON$ATTACHMENTS A ON "
               "A.MON$ATTACHMENT_ID = T.MON$ATTACHMENT_ID WHERE A.MON$REMOTE_PID = " +
               std::to_string(getpid()) + " AND A.MON$ATTACHMENT_ID <> CURRENT_CONNECTION"));
  };
  const std::int64_t Before = Transactions();
  try {
    Queries().GetQuery(FHandle, "SELECT NOTHING FROM NO_SUCH_TABLE", "grp");
    FAIL() << "no exception";
  } catch (const EDatabaseError& E) {
    // SQLCODE -204 comes with the server's message, and E.ConnectionLost() stays false for a plain
    // SQL error.
    EXPECT_EQ(-204, E.SQLCode());
    EXPECT_EQ(335544569, E.IBErrorCode());  // dynamic SQL error
    EXPECT_NE(std::string::npos, E.Message().find("Table unknown")) << E.Message();
    EXPECT_NE(std::string::npos, E.Message().find("NO_SUCH_TABLE")) << E.Message();
    EXPECT_FALSE(E.ConnectionLost());
  }
  // A failed prepare fills no slot and leaves the handle empty.
  EXPECT_TRUE(FHandle.Empty());
  EXPECT_EQ(0, Queries().Slots());
  // The one-shot makers also raise the prepare failure.
  EXPECT_THROW(NewQuerySQL("SELEKT 1", nullptr, &Database()), EDatabaseError);
  EXPECT_THROW(NewWriteQuerySQL(&Database(), "SELEKT 1"), EDatabaseError);
  // None of the three failures left a transaction open on the server.
  EXPECT_EQ(Before, Transactions());
  // The cache still works.
  RecordEvent(FHandle, 1304);
  EXPECT_EQ(1, Events());
}

TEST_F(DBUtilsTest, ExecutionErrorsKeepTheCachedQueryUsable) {
  // A NULL where the table needs a value: the server's validation message.
  TQuery* Q = Queries().GetQuery(FHandle, CidEventSQL);
  // The NULL goes to the server, and only the server refuses it.
  Q->ParamByName("EVENT_CODE").SetNull();
  try {
    Q->ExecQuery();
    FAIL() << "no exception";
  } catch (const EDatabaseError& E) {
    EXPECT_NE(std::string::npos, E.Message().find("validation error")) << E.Message();
    EXPECT_NE(std::string::npos, E.Message().find("EVENT_CODE")) << E.Message();
  }
  // The transaction is still active after the error, so it is ended here before the query is used
  // again.
  CommitTransaction(Q->Transaction());
  EXPECT_EQ(Q, Queries().FindCachedQuery(FHandle));
  RecordEvent(FHandle, 1304);
  EXPECT_EQ(1, Events());

  // A value the parameter's type cannot hold never reaches the server.
  Q->ParamByName("GROUP_IDX").SetAsInteger(70000);
  try {
    Q->ExecQuery();
    FAIL() << "no exception";
  } catch (const EDatabaseError& E) {
    EXPECT_EQ("Parameter \"GROUP_IDX\": value 70000 is out of the range of SMALLINT", E.Message());
  }
  // A text for a number is converted by the server, with its message when it is no number.
  Q->ParamByName("GROUP_IDX").SetAsString("12");
  // "12" is converted by the server and inserts a second row, which reuses the parameters left
  // over from the last report.
  Q->ExecQuery();
  Q->ParamByName("GROUP_IDX").SetAsString("twelve");
  try {
    Q->ExecQuery();
    FAIL() << "no exception";
  } catch (const EDatabaseError& E) {
    EXPECT_NE(std::string::npos, E.Message().find("conversion error")) << E.Message();
  }
  // Only the rows from RecordEvent and from "12" are committed; the failed "twelve" adds nothing.
  CommitTransaction(Q->Transaction());
  EXPECT_EQ(2, Events());
  // The newest row by ID is the one sent as the text "12".
  EXPECT_EQ(12,
            Select("SELECT GROUP_IDX FROM CID_EVENTS ORDER BY ID DESC").at(0).at(0).AsInteger());
}

TEST_F(DBUtilsTest, NullFieldReadAsAValueIsADatabaseError) {
  // In the fixture's database this row has a NULL VAL_INT.
  auto Q = NewQuerySQL("SELECT VAL_INT FROM SYS_PROPERTIES WHERE VAR = 'Database version'", nullptr,
                       &Database());
  Q->ExecQuery();
  ASSERT_FALSE(Q->Eof());
  EXPECT_TRUE(Q->FieldByName("VAL_INT").IsNull());
  try {
    Q->FieldByName("VAL_INT").AsInteger();
    FAIL() << "no exception";
  } catch (const EDatabaseError& E) {
    EXPECT_EQ("Field \"VAL_INT\" is null", E.Message());
  }
  // An unknown field name is an EDatabaseError too.
  EXPECT_THROW(Q->FieldByName("NO_SUCH_FIELD"), EDatabaseError);
}

TEST_F(DBUtilsTest, SettingsComeFromSysPropertiesOrTheDefault) {
  // Component 5 gets a row whose value columns are all NULL.
  Execute("INSERT INTO SYS_PROPERTIES (COMPONENT, VAR) VALUES (5, 'Empty')");
  // The same VAR under component 7 has its own values, which shows that rows are told apart by
  // component as well as by name.
  Execute(
      "INSERT INTO SYS_PROPERTIES (COMPONENT, VAR, VAL_INT, VAL_DATE) VALUES (7, "
      "'Report tolerance', 99, '2001-02-03 04:05:06')");
  struct {
    std::uint8_t Component;
    const char* Name;
    std::int32_t Want;
  } Ints[] = {
      {5, "Report tolerance", 5},  {5, "Maintenance alarm interval", 30},
      {7, "Report tolerance", 99}, {5, "Empty", -1},  // the row with a NULL value
      {5, "No such", -1},                             // no row
      {6, "Report tolerance", -1},
  };
  for (const auto& C : Ints)
    EXPECT_EQ(C.Want, Queries().GetSettingInt(C.Component, C.Name, -1))
        << C.Name << " " << int(C.Component);
  // Date settings come from VAL_DATE, with the time of day kept.
  EXPECT_EQ(EncodeDate(2015, 1, 4), Queries().GetSettingDate(5, "Database version", 0));
  EXPECT_EQ(EncodeDateTime(2001, 2, 3, 4, 5, 6, 0),
            Queries().GetSettingDate(7, "Report tolerance", 0));
  EXPECT_EQ(0.0, Queries().GetSettingDate(5, "Empty", 0));
  // With no row, the default passed in is returned.
  EXPECT_EQ(123.0, Queries().GetSettingDate(5, "No such", 123));

  // Every read commits its transaction; the statement stays prepared until CloseSettings.
  TQuery* Reader = Queries().Settings().ReadQuery();
  ASSERT_NE(nullptr, Reader);
  EXPECT_FALSE(Reader->Transaction()->Active());
  EXPECT_TRUE(Reader->Prepared());
  // A later read reuses that statement without preparing it again.
  const std::uint64_t Prepares = Database().PrepareCount();
  Queries().GetSettingInt(5, "Report tolerance", 0);
  EXPECT_EQ(Prepares, Database().PrepareCount());
  // CloseSettings(false) drops the statement; the next read prepares a new one and still returns
  // the value.
  Queries().CloseSettings(false);
  EXPECT_EQ(nullptr, Queries().Settings().ReadQuery());
  EXPECT_EQ(5, Queries().GetSettingInt(5, "Report tolerance", 0));
  Queries().CloseSettings(true);
}

TEST_F(DBUtilsTest, SettingsReaderIsTheConnections) {
  // Settings reads go through the same connection as the cache and use the SYS_PROPERTIES table.
  EXPECT_EQ(&Database(), Queries().Settings().Database());
  EXPECT_EQ("SYS_PROPERTIES", Queries().Settings().TableName());
}

TEST_F(DBUtilsTest, BuffersTravelThroughBlobsUnchanged) {
  // The payloads include zeros, the 7F and 80 boundary, CR LF, and 100000 bytes, far beyond the 32
  // given to the buffers.
  const std::vector<std::uint8_t> Payloads[] = {
      test::Bytes("01"),
      test::Bytes("09 00"),
      test::Bytes("00 FF 7F 80 0D 0A 00"),
      std::vector<std::uint8_t>(100000, 0xA5),
  };
  // Each payload is stored under its own OBJECT_ID, 101 to 104.
  std::int32_t Id = 100;
  for (const auto& Payload : Payloads) {
    TBufferProtocol Out(32);
    Out.WriteData(static_cast<std::int32_t>(Payload.size()), Payload.data());
    TQuery* Q = Queries().GetQuery(FHandle, test::StatusSQL);
    Q->ParamByName("OBJECT_ID").SetAsInteger(++Id);
    BufferToBlob(Out, Q->ParamByName("STATUS"));
    EXPECT_EQ(Out.Size(), Out.Position());
    Q->ExecQuery();
    CommitTransaction(Q->Transaction());

    auto R = NewQuerySQL("SELECT STATUS FROM SYS_OBJECT_STATUSES WHERE OBJECT_ID = :ID", nullptr,
                         &Database());
    R->ParamByName("ID").SetAsInteger(Id);
    R->ExecQuery();
    ASSERT_FALSE(R->Eof());
    TBufferProtocol In(32);
    // In already holds "abc". The blob is written from position 1, and the size ends at the larger
    // of 3 and payload + 1: a 1-byte payload gives 3 bytes, a 7-byte one gives 8.
    In.WriteData(3, "abc");
    In.SetPosition(1);  // the blob's bytes go in at the position
    BlobToBuffer(In, R->FieldByName("STATUS"));
    // After the read, the position is back at 0.
    EXPECT_EQ(0, In.Position());
    ASSERT_EQ(std::max<std::int32_t>(3, static_cast<std::int32_t>(Payload.size()) + 1), In.Size())
        << Payload.size();
    EXPECT_EQ('a', In.Data()[0]);
    EXPECT_TRUE(std::equal(Payload.begin(), Payload.end(), In.Data() + 1)) << Payload.size();
    CommitTransaction(R->Transaction());
  }
  // A NULL blob adds nothing.
  Execute("INSERT INTO SYS_OBJECT_STATUSES (OBJECT_ID) VALUES (1)");
  auto R = NewQuerySQL("SELECT STATUS FROM SYS_OBJECT_STATUSES WHERE OBJECT_ID = 1", nullptr,
                       &Database());
  R->ExecQuery();
  TBufferProtocol Empty(32);
  BlobToBuffer(Empty, R->FieldByName("STATUS"));
  EXPECT_EQ(0, Empty.Size());
}

TEST_F(DBUtilsTest, TextsRoundTripUnchangedOrFailClearly) {
  // Each Cyrillic letter takes two bytes in UTF-8, so byte counts and character counts differ.
  const std::string Russian = "Ошибка получения события";
  std::string Max;
  for (int I = 0; I < 200; ++I)
    Max += "Ж";  // 200 characters, 400 bytes
  auto Log = [&](const std::string& Param1) {
    TQuery* Q = Queries().GetQuery(FHandle, test::LogEventSQL, "grp_svc_client");
    Q->ParamByName("COMPONENT_ID").SetValue(test::Byte(5));
    Q->ParamByName("USER_ID").SetAsInt64(-1);
    Q->ParamByName("EVENT_CODE").SetValue(test::Word(11));
    Q->ParamByName("PARAM1").SetAsString(Param1);
    Q->ParamByName("ALARMS").SetAsBoolean(true);
    // ExecAndCommit commits each row, so the failed calls below cannot remove the two good ones.
    test::ExecAndCommit(*Q);
  };
  Log(Russian);
  Log(Max);
  auto Rows = Select("SELECT PARAM1 FROM SYS_EVENT_LOG ORDER BY ID");
  ASSERT_EQ(2u, Rows.size());
  EXPECT_EQ(Russian, Rows[0][0].AsString());
  EXPECT_EQ(Max, Rows[1][0].AsString());

  // 201 characters: the server refuses, nothing is cut.
  try {
    // 201 characters are only 402 bytes, so the client sends them, and the server refuses them by
    // character count.
    Log(Max + "Ж");
    FAIL() << "no exception";
  } catch (const EDatabaseError& E) {
    EXPECT_NE(std::string::npos, E.Message().find("string right truncation")) << E.Message();
  }
  // More bytes than the parameter can carry: refused before it is sent.
  try {
    // 801 ASCII bytes exceed the parameter's 800-byte buffer, so the client refuses them before
    // anything is sent.
    Log(std::string(801, 'x'));
    FAIL() << "no exception";
  } catch (const EDatabaseError& E) {
    EXPECT_EQ("Parameter \"PARAM1\": a text of 801 bytes does not fit the parameter's 800 bytes",
              E.Message());
  }
  EXPECT_EQ(2, Count(Select("SELECT COUNT(*) FROM SYS_EVENT_LOG")));
}

TEST_F(DBUtilsTest, QueriesOfOneShotKindFreeTheirStatementAfterExecution) {
  // A query made this way is prepared at once, but it does not keep its statement after execution.
  auto Q = NewWriteQuerySQL(&Database(),
                            "UPDATE SYS_PROPERTIES SET VAL_INT = VAL_INT + :STEP WHERE VAR = :VAR");
  EXPECT_TRUE(Q->Prepared());
  Q->ParamByName("STEP").SetAsInteger(10);
  Q->ParamByName("VAR").SetAsString("Report tolerance");
  // The baseline is taken after construction, so the first execution adds no prepare and the
  // second adds exactly one.
  const std::uint64_t Prepares = Database().PrepareCount();
  Q->ExecQuery();
  EXPECT_EQ(1, Q->RowsAffected());
  Q->ExecQuery();  // prepared anew
  EXPECT_EQ(Prepares + 1, Database().PrepareCount());
  Q->Close();
  EXPECT_FALSE(Q->Prepared());
  CommitTransaction(Q->Transaction());
  FreeQuery(Q, true);
  EXPECT_EQ(nullptr, Q);
  // Both executions added 10 to the setting of 5: 5 + 10 + 10 = 25.
  EXPECT_EQ(25, Queries().GetSettingInt(5, "Report tolerance", 0));
}

TEST_F(DBUtilsTest, DroppedConnectionIsReportedOnceAndTheCacheStaysConsistent) {
  std::vector<std::string> Reports;
  // The handler is given the lcaCloseConnect action; it only records the report and keeps that
  // action.
  Database().OnLostConnect = [&](TDatabase& Sender, const EDatabaseError& E,
                                 TLostConnectAction& Action) {
    EXPECT_EQ(&Database(), &Sender);
    EXPECT_EQ(TLostConnectAction::lcaCloseConnect, Action);
    Reports.push_back(E.Message());
  };
  RecordEvent(FHandle, 1304);
  TQuery* Q = Queries().FindCachedQuery(FHandle);
  // The connection's own attachment id is read, and the query is freed at once.
  auto Id = NewQuerySQL("SELECT CURRENT_CONNECTION FROM RDB$DATABASE", nullptr, &Database());
  Id->ExecQuery();
  const std::int64_t Attachment = Id->Fields(0).AsInt64();
  FreeQuery(Id, true);

  // Another connection kills ours, as an administrator would.
  Execute("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + std::to_string(Attachment));

  Q->ParamByName("EVENT_CODE").SetAsInteger(5504);
  try {
    Q->ExecQuery();
    FAIL() << "no exception";
  } catch (const EDatabaseError& E) {
    EXPECT_TRUE(E.ConnectionLost()) << E.Message();
    EXPECT_FALSE(E.Message().empty());
  }
  ASSERT_EQ(1u, Reports.size());
  EXPECT_FALSE(Database().Connected());
  // The caller still holds the query and finishes as usual.
  EXPECT_FALSE(Q->Transaction()->Active());
  EXPECT_NO_THROW(CommitTransaction(Q->Transaction()));
  try {
    Q->ExecQuery();
    FAIL() << "no exception";
  } catch (const EDatabaseError& E) {
    // A closed connection fails with a plain message and does not call the handler again.
    EXPECT_EQ("Database not connected", E.Message());
  }
  EXPECT_EQ(1u, Reports.size());

  // Reconnecting releases the cached queries of the lost connection first.
  Database().Open();
  EXPECT_TRUE(FHandle.Empty());
  EXPECT_EQ(0, Queries().Slots());
  RecordEvent(FHandle, 5504);
  EXPECT_EQ(2, Events());
  Database().OnLostConnect = nullptr;
}

TEST_F(DBUtilsTest, FreedQueriesLeaveNoStatementsOrTransactionsOnTheServer) {
  auto Id = NewQuerySQL("SELECT CURRENT_CONNECTION FROM RDB$DATABASE", nullptr, &Database());
  Id->ExecQuery();
  const std::string Attachment = std::to_string(Id->Fields(0).AsInt64());
  FreeQuery(Id, true);
  // Counts the rows in a monitoring table that belong to this connection's attachment.
  auto OnServer = [&](const char* Table) {
    return Count(Select(std::string("SELECT COUNT(*) FROM ") + Table +
                        " WHERE MON$ATTACHMENT_ID = " + Attachment));
  };

  RecordEvent(FHandle, 1304);
  // The load query is executed and its transaction left open; the later FreeQueries must end it.
  Queries()
      .CachedQuery(FOther, "SELECT ID FROM VW_CID_ACCOUNTS WHERE ID = :ID", "grp_loadobj")
      ->ExecQuery();
  TQueryHandle Bad;
  EXPECT_THROW(Queries().GetQuery(Bad, "SELECT X FROM NOWHERE"), EDatabaseError);
  EXPECT_THROW(NewWriteQuerySQL(&Database(), "UPDATE NOWHERE SET X = 1"), EDatabaseError);
  {
    auto OneShot = NewWriteQuerySQL(&Database(), CidEventSQL);
    OneShot->ParamByName("EVENT_CODE").SetAsInteger(9305);
    OneShot->ExecQuery();  // freed without a commit: rolled back
  }
  EXPECT_EQ(5, Queries().GetSettingInt(5, "Report tolerance", 0));
  EXPECT_EQ(3, OnServer("MON$STATEMENTS"));  // the event, the load and the settings statement

  // The settings statement is closed separately, because FreeQueries leaves it in place, as the
  // count of 3 above shows.
  Queries().FreeQueries();
  Queries().CloseSettings(false);
  // The client sends the frees of statements with its next request: make one.
  auto T = NewTransaction(&Database());
  T->StartTransaction();
  T->Commit();
  EXPECT_EQ(0, OnServer("MON$STATEMENTS"));
  EXPECT_EQ(0, OnServer("MON$TRANSACTIONS"));
  // Only the committed report from RecordEvent remains; the one-shot 9305 was rolled back.
  EXPECT_EQ(1, Events());
}

TEST_F(DBUtilsTest, CloseDataSetsClosesEveryOpenCursorAndKeepsTheStatements) {
  // A is cached and B is a standalone query, so CloseDataSets is checked on both kinds.
  TQuery* A = Queries().CachedQuery(FHandle, "SELECT VAR FROM SYS_PROPERTIES ORDER BY VAR");
  auto B = NewQuerySQL("SELECT VAR FROM SYS_PROPERTIES ORDER BY VAR", nullptr, &Database());
  A->ExecQuery();
  B->ExecQuery();
  ASSERT_TRUE(A->Open());
  ASSERT_TRUE(B->Open());
  Database().CloseDataSets();
  EXPECT_FALSE(A->Open());
  EXPECT_FALSE(B->Open());
  // Closing the cursor keeps A's statement, so A can run again without a new prepare.
  EXPECT_TRUE(A->Prepared());
  A->ExecQuery();
  // The first row by VAR is "Database version".
  EXPECT_EQ("Database version", A->Fields(0).AsString());
  CommitTransaction(A->Transaction());
}

TEST_F(DBUtilsTest, NonCachedQueriesSurviveAReconnection) {
  auto Q = NewQuerySQL("SELECT VAL_INT FROM SYS_PROPERTIES WHERE VAR = :VAR", nullptr, &Database());
  // Even with RetainPrepared, the statement cannot outlive the connection it was prepared on.
  Q->SetRetainPrepared(true);
  Q->ParamByName("VAR").SetAsString("Report tolerance");
  Q->ExecQuery();
  EXPECT_EQ(5, Q->Fields(0).AsInteger());
  CommitTransaction(Q->Transaction());
  Database().Close();
  EXPECT_FALSE(Q->Prepared());
  Database().Open();
  Q->ExecQuery();  // prepared anew on the new connection
  EXPECT_EQ(5, Q->Fields(0).AsInteger());
  CommitTransaction(Q->Transaction());
}

TEST_F(DBUtilsTest, ClientLibraryIsLoadedByName) {
  TDatabase& D = NewConnection();
  // An empty directory gives the bare library name, which the loader then looks up by its search
  // path.
  D.SetLibraryName(GetFbClientLibrary(""));
  D.Open();
  auto T = NewTransaction(&D);
  auto Q = NewQuerySQL("SELECT 1 FROM RDB$DATABASE", T.get(), nullptr);
  Q->ExecQuery();
  EXPECT_EQ(1, Q->Fields(0).AsInteger());
  // Q is released before T, because Q was made on T.get().
  Q.reset();
  T.reset();
  D.Close();

  TDatabase& Bad = NewConnection();
  // A path that does not exist must fail Open, with the path in the message.
  Bad.SetLibraryName("/nonexistent/libfbclient.so.2");
  try {
    Bad.Open();
    FAIL() << "no exception";
  } catch (const EDatabaseError& E) {
    EXPECT_NE(std::string::npos, E.Message().find("/nonexistent/libfbclient.so.2")) << E.Message();
  }
}

// Stops and starts the project's private server with its scripts while a transaction is open.
class DBUtilsServerRestartTest : public DBUtilsTest {
 protected:
  bool ExclusiveServer() const override { return true; }
  // Runs scripts/Name from the source tree and stops the test if the exit code is not 0, showing
  // the script's output.
  void Script(const char* Name) {
    std::string Output;
    ASSERT_EQ(0, test::RunScript(test::SourceRoot() + "/scripts/" + Name, Output)) << Output;
  }
};

TEST_F(DBUtilsServerRestartTest, ServerStoppedInTheMiddleOfATransaction) {
  std::vector<std::string> Reports;
  Database().OnLostConnect = [&](TDatabase&, const EDatabaseError& E, TLostConnectAction&) {
    Reports.push_back(E.Message());
  };
  TQuery* Q = Queries().GetQuery(FHandle, CidEventSQL);
  Q->ParamByName("EVENT_CODE").SetAsInteger(1304);
  // The insert stays uncommitted while the server is stopped.
  Q->ExecQuery();  // not committed yet

  Script("firebird-stop.sh");
  try {
    // The commit is the first request after the stop, so it is the call that finds the connection
    // lost.
    CommitTransaction(Q->Transaction());
    FAIL() << "the commit succeeded without a server";
  } catch (const EDatabaseError& E) {
    EXPECT_TRUE(E.ConnectionLost()) << E.Message();
    EXPECT_FALSE(E.Message().empty());
  }
  ASSERT_EQ(1u, Reports.size());
  EXPECT_FALSE(Database().Connected());
  EXPECT_FALSE(Q->Transaction()->Active());

  // While the server is down a reconnection fails with the client's message; the cached
  // queries of the lost connection are released by the attempt.
  try {
    // The failed Open still releases the lost connection's cached queries before it fails.
    Database().Open();
    FAIL() << "connected without a server";
  } catch (const EDatabaseError& E) {
    EXPECT_NE(std::string::npos, E.Message().find("network")) << E.Message();
  }
  EXPECT_TRUE(FHandle.Empty());
  EXPECT_EQ(0, Queries().Slots());

  Script("firebird-start.sh");
  Database().Open();
  // The server never committed the report, so it is gone after the restart.
  EXPECT_EQ(0, Events()) << "the uncommitted report must be gone";
  RecordEvent(FHandle, 5504);
  EXPECT_EQ(1, Events());
  EXPECT_EQ(1u, Reports.size());
  Database().OnLostConnect = nullptr;
}

TEST(GetFbClientLibraryTest, LibraryOfTheFirebirdDirectoryOrTheNameOfLastResort) {
  namespace fs = std::filesystem;
  // The process id keeps the directory apart from other runs, and removing it first clears
  // anything an earlier run left.
  const fs::path Root = fs::temp_directory_path() / ("pelmar_fbdir_" + std::to_string(getpid()));
  fs::remove_all(Root);
  const fs::path WithLib = Root / "withlib";
  const fs::path Flat = Root / "flat";
  const fs::path Both = Root / "both";
  const fs::path None = Root / "none";
  // Four layouts: library only under lib, library only at the top, library in both places, and no
  // library.
  for (const fs::path& D : {WithLib / "lib", Flat, Both / "lib", None})
    fs::create_directories(D);
  for (const fs::path& F : {WithLib / "lib" / "libfbclient.so.2", Flat / "libfbclient.so.2",
                            Both / "lib" / "libfbclient.so.2", Both / "libfbclient.so.2"})
    std::ofstream(F) << "x";
  // Cases: with the library in both places, the one under lib wins. An empty directory, one
  // without the library, and a missing directory all give the bare name.
  struct {
    std::string Dir;
    std::string Want;
  } Cases[] = {
      {"", "libfbclient.so.2"},
      {WithLib.string(), (WithLib / "lib" / "libfbclient.so.2").string()},
      {Flat.string(), (Flat / "libfbclient.so.2").string()},
      {Both.string(), (Both / "lib" / "libfbclient.so.2").string()},
      {None.string(), "libfbclient.so.2"},
      {(Root / "missing").string(), "libfbclient.so.2"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(C.Want, GetFbClientLibrary(C.Dir)) << C.Dir;
  fs::remove_all(Root);
}

// The embedded engine: a database file opened without a server.
class DBUtilsEmbeddedTest : public test::TFirebirdEmbeddedTest {
 protected:
  // Only one handle is needed: every event below reuses the same slot.
  TQueryHandle FHandle;
};

TEST_F(DBUtilsEmbeddedTest, CachedQueriesAndSettingsWorkWithoutAServer) {
  EXPECT_EQ(5, Queries().GetSettingInt(5, "Report tolerance", 0));
  EXPECT_EQ(EncodeDate(2015, 1, 4), Queries().GetSettingDate(5, "Database version", 0));
  // The three events 1304, 1305 and 1306 all go through slot 1.
  for (int I = 0; I < 3; ++I) {
    TQuery* Q = Queries().GetQuery(FHandle, CidEventSQL);
    Q->ParamByName("EVENT_CODE").SetAsInteger(1304 + I);
    Q->ParamByName("ENABLE_ALARMS").SetAsBoolean(false);
    Q->ExecQuery();
    CommitTransaction(Q->Transaction());
  }
  EXPECT_EQ(1, FHandle.Slot());
  auto Rows = Select("SELECT EVENT_CODE, ENABLE_ALARMS FROM CID_EVENTS ORDER BY ID");
  ASSERT_EQ(3u, Rows.size());
  // Rows are ordered by ID, so Rows[2] is the last insert, with 1306 and alarms off.
  EXPECT_EQ(1306, Rows[2][0].AsInteger());
  EXPECT_FALSE(Rows[2][1].AsBoolean());
}

}  // namespace
}  // namespace pelmar
