// ctest-label: e2e
//
// The built PelCIDSvc at the size of a station: 20 000 accounts with 80 000 zones, every one with
// a stored status, on the private Firebird server. A receiver streams reports while the Core
// service drops the connection, and the service logs in again and brings its list up to the
// Core service's meanwhile: no acknowledgement may wait more than 2 s, every acknowledged report
// is recorded, and none twice.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ServiceE2E.h"
#include "Wait.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr int Accounts = 20000;
constexpr int ZonesEach = 4;
constexpr int Reports = 1600;   // each of its own group and zone
constexpr int IntervalMs = 25;  // 40 reports per second

int Count(const std::vector<std::string>& Lines, const std::string& Text) {
  int N = 0;
  for (const std::string& Line : Lines)
    N += Line.find(Text) != std::string::npos;
  return N;
}

class StationScaleTest : public test::TServiceE2ETest {
 protected:
  // Account 100000 + a reports as 0x1000 + a; its zones 200000 + 4a + z as 1..4.
  std::string Installation(const std::string& ReceiverAddress) const {
    std::string Json = R"({ "service": { "name": "ContactID" }, "channels": [
        { "id": 10, "name": "Receiver", "enabled": true, "comType": "tcp", "comAddress": ")" +
                       ReceiverAddress +
                       R"(", "ackEvents": true, "receiverTimeout": 600 } ], "accounts": [)";
    char Item[160];
    for (int A = 0; A < Accounts; ++A) {
      std::snprintf(Item, sizeof Item,
                    R"(%s{ "id": %d, "name": "Account %d", "enabled": true, "number": "%04X" })",
                    A ? "," : "", 100000 + A, A, 0x1000 + A);
      Json += Item;
    }
    Json += R"(], "zones": [)";
    for (int A = 0; A < Accounts; ++A)
      for (int Z = 0; Z < ZonesEach; ++Z) {
        std::snprintf(Item, sizeof Item,
                      R"(%s{ "id": %d, "name": "Zone %d", "account": %d, "number": "%03X" })",
                      A + Z ? "," : "", 200000 + ZonesEach * A + Z, Z + 1, 100000 + A, Z + 1);
        Json += Item;
      }
    return Json + "] }";
  }

  // The same objects as rows, made on the server a few statements in all, with a stored status.
  void InsertRows(const std::string& ReceiverAddress) {
    Execute(
        "INSERT INTO VW_CID_CHANNELS (ID, NAME, ENABLED, ACK_EVENTS, COM_TYPE, COM_ADDRESS, "
        "RECEIVER_TIMEOUT) VALUES (10, 'Receiver', TRUE, TRUE, 1, '" +
        ReceiverAddress + "', 600)");
    // The numbers 0 .. 99 999 as A, from five digits.
    const std::string Numbers =
        " WITH D AS (SELECT 0 AS X FROM RDB$DATABASE UNION ALL SELECT 1 FROM RDB$DATABASE UNION "
        "ALL SELECT 2 FROM RDB$DATABASE UNION ALL SELECT 3 FROM RDB$DATABASE UNION ALL SELECT 4 "
        "FROM RDB$DATABASE UNION ALL SELECT 5 FROM RDB$DATABASE UNION ALL SELECT 6 FROM "
        "RDB$DATABASE UNION ALL SELECT 7 FROM RDB$DATABASE UNION ALL SELECT 8 FROM RDB$DATABASE "
        "UNION ALL SELECT 9 FROM RDB$DATABASE), N AS (SELECT D1.X + 10 * D2.X + 100 * D3.X + 1000 "
        "* D4.X + 10000 * D5.X AS A FROM D D1, D D2, D D3, D D4, D D5) ";
    const std::string AccountCount = std::to_string(Accounts);
    const std::string ZoneCount = std::to_string(Accounts * ZonesEach);
    const std::string Each = std::to_string(ZonesEach);
    Execute("INSERT INTO VW_CID_ACCOUNTS (ID, NAME, ENABLED, ACCOUNT_IDX, MAINTENANCE)" + Numbers +
            "SELECT 100000 + A, 'Account ' || A, TRUE, 4096 + A, FALSE FROM N WHERE A < " +
            AccountCount);
    // Zone 200000 + z of account z / 4, numbered 1 + z mod 4.
    Execute(
        "INSERT INTO VW_CID_ACCOUNT_ZONES (ID, NAME, ENABLED, ACCOUNT_ID, ZONE_IDX, ZONE_TYPE)" +
        Numbers + "SELECT 200000 + A, 'Zone ' || (1 + MOD(A, " + Each + ")), TRUE, 100000 + A / " +
        Each + ", 1 + MOD(A, " + Each + "), 0 FROM N WHERE A < " + ZoneCount);
    Execute("INSERT INTO SYS_OBJECT_STATUSES (OBJECT_ID, STATUS)" + Numbers +
            "SELECT 100000 + A, x'00' FROM N WHERE A < " + AccountCount);
    Execute("INSERT INTO SYS_OBJECT_STATUSES (OBJECT_ID, STATUS)" + Numbers +
            "SELECT 200000 + A, x'0000' FROM N WHERE A < " + ZoneCount);
  }
};

TEST_F(StationScaleTest, ACoreReLogInHoldsNoAcknowledgementUp) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer loading 100 000 objects takes minutes and its times say nothing; the
  // merge's threads are checked there by the object list's and the service client's own tests.
  GTEST_SKIP() << "a figure of scale, not run under ThreadSanitizer";
#endif
  const std::uint16_t Port =
      StartReceiver("receiver", {"--tcp", "0", "--count", std::to_string(Reports), "--account",
                                 "1000", "--interval", std::to_string(IntervalMs)});
  ASSERT_NE(0, Port);
  const std::string Address = "127.0.0.1:" + std::to_string(Port);
  const auto Made = std::chrono::steady_clock::now();
  InsertRows(Address);
  StartCore(Installation(Address));
  ASSERT_FALSE(HasFatalFailure());
  std::printf("installation of %d objects made in %lld ms\n", Accounts * (1 + ZonesEach) + 1,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - Made)
                                         .count()));
  WriteProgramSettings();

  const std::int64_t Started = test::UnixMs();
  test::TToolProcess& Service = StartProgram();
  ASSERT_NE("", Service.WaitLine("is now online!")) << testing::PrintToString(Service.Lines());
  const std::int64_t Online = test::UnixMs();
  ASSERT_TRUE(WaitUntil([&] { return ReceiverFrames("receiver", "ACK").size() >= 100; }))
      << testing::PrintToString(Service.Lines());

  // The Core service drops the connection; the service logs in again 10 to 19 s later and
  // merges the whole list while the receiver goes on.
  const std::int64_t Dropped = test::UnixMs();
  CoreCommand("drop");
  ASSERT_TRUE(test::WaitUntil(60s, 100ms, [&] {
    return Count(Service.Lines(), "is now online!") >= 2;
  })) << testing::PrintToString(Service.Lines());
  const std::int64_t Back = test::UnixMs();
  // The stream lasts Reports x IntervalMs from its first frame (40 s); the log-in may have come
  // early in it, so its end is waited for that long and a margin.
  EXPECT_TRUE(test::WaitUntil(std::chrono::milliseconds(Reports * IntervalMs) + 30s, 100ms, [&] {
    return Receiver("receiver").Exited();
  })) << "the receiver's stream did not end";
  EXPECT_EQ(0, Receiver("receiver").WaitExit()) << testing::PrintToString(Service.Lines());

  const auto Frames = test::FrameTimes(ReceiverLog("receiver"));
  std::int64_t FirstAck = 0;
  for (const auto& [Seq, F] : Frames)
    if (F.Acked != 0 && (FirstAck == 0 || F.Acked < FirstAck))
      FirstAck = F.Acked;
  const test::TLatency All = test::LatencyOf(Frames, 0, test::UnixMs());
  const test::TLatency ReLogIn = test::LatencyOf(Frames, Dropped, Back);
  std::printf(
      "start: online after %lld ms, first acknowledgement after %lld ms\n"
      "frame to acknowledgement: %zu frames, p50 %lld ms, p99 %lld ms, max %lld ms; "
      "between the drop and the log-in %zu frames, p99 %lld ms, max %lld ms\n",
      static_cast<long long>(Online - Started), static_cast<long long>(FirstAck - Started),
      All.Frames, static_cast<long long>(All.P50), static_cast<long long>(All.P99),
      static_cast<long long>(All.Max), ReLogIn.Frames, static_cast<long long>(ReLogIn.P99),
      static_cast<long long>(ReLogIn.Max));
  RecordProperty("start_ms", static_cast<int>(FirstAck - Started));
  RecordProperty("max_ack_ms", static_cast<int>(All.Max));
  EXPECT_EQ(static_cast<std::size_t>(Reports), All.Frames);
  EXPECT_GT(ReLogIn.Frames, 100u) << "the stream stopped for the log-in";
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(All.Max, 2000) << "an acknowledgement waited";
#endif

  // Every report once.
  EXPECT_EQ(static_cast<std::size_t>(Reports),
            Select("SELECT ID FROM CID_EVENTS WHERE ACCOUNT_IDX = 4096").size());
  EXPECT_TRUE(Select("SELECT GROUP_IDX, ZONE_IDX FROM CID_EVENTS GROUP BY GROUP_IDX, ZONE_IDX "
                     "HAVING COUNT(*) > 1")
                  .empty())
      << "a report recorded twice";
}

}  // namespace
}  // namespace pelmar
