// ctest-label: e2e
//
// The built PelCIDSvc while the development Core service is away for a minute: reports go on
// being recorded and acknowledged, the receiver links stay open, and after the Core service is
// back the statuses changed meanwhile reach it once each and the objects changed, deleted and
// added in its installation meanwhile are taken over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ServiceE2E.h"
#include "Wait.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

using test::FrameTimes;
using test::LatencyOf;
using test::TLatency;
using test::UnixMs;

int Count(const std::vector<std::string>& Lines, const std::string& Text) {
  return static_cast<int>(std::count_if(Lines.begin(), Lines.end(), [&](const std::string& L) {
    return L.find(Text) != std::string::npos;
  }));
}

// Channel 10 reads the steady receiver (account 5678, a test report every 100 ms), channel 11
// the receiver of the events (account 1234 with zones 21 "001" and 22 "002"). While the Core
// service is away, zone 21 becomes "005", zone 22 goes and zone 23 "003" comes.
class CoreOutageTest : public test::TServiceE2ETest {
 protected:
  std::string Installation(bool Changed) const {
    std::string Zones = Changed ? R"({ "id": 21, "name": "Door", "account": 20, "number": "005" },
                     { "id": 23, "name": "Hall", "account": 20, "number": "003" })"
                                : R"({ "id": 21, "name": "Door", "account": 20, "number": "001" },
                     { "id": 22, "name": "Window", "account": 20, "number": "002" })";
    return R"({ "service": { "name": "ContactID" }, "channels": [
        { "id": 10, "name": "Steady", "enabled": true, "comType": "tcp",
          "comAddress": ")" +
           SteadyAddress + R"(", "ackEvents": true, "receiverTimeout": 600 },
        { "id": 11, "name": "Events", "enabled": true, "comType": "tcp",
          "comAddress": ")" +
           EventsAddress + R"(", "ackEvents": true, "receiverTimeout": 600 } ],
      "accounts": [ { "id": 20, "name": "Shop", "enabled": true, "number": "1234" },
                    { "id": 30, "name": "Depot", "enabled": true, "number": "5678" } ],
      "zones": [ )" +
           Zones + " ] }";
  }

  void InsertRows() {
    for (auto [ID, Name, Address] :
         {std::tuple{10, "Steady", SteadyAddress}, std::tuple{11, "Events", EventsAddress}})
      Execute(
          "INSERT INTO VW_CID_CHANNELS (ID, NAME, ENABLED, ACK_EVENTS, COM_TYPE, COM_ADDRESS, "
          "RECEIVER_TIMEOUT) VALUES (" +
          std::to_string(ID) + ", '" + Name + "', TRUE, TRUE, 1, '" + Address + "', 600)");
    Execute(
        "INSERT INTO VW_CID_ACCOUNTS (ID, NAME, ENABLED, ACCOUNT_IDX, MAINTENANCE) VALUES "
        "(20, 'Shop', TRUE, 4660, FALSE)");
    Execute(
        "INSERT INTO VW_CID_ACCOUNTS (ID, NAME, ENABLED, ACCOUNT_IDX, MAINTENANCE) VALUES "
        "(30, 'Depot', TRUE, 22136, FALSE)");
    Execute(
        "INSERT INTO VW_CID_ACCOUNT_ZONES (ID, NAME, ENABLED, ACCOUNT_ID, ZONE_IDX, ZONE_TYPE) "
        "VALUES (21, 'Door', TRUE, 20, 1, 0)");
    Execute(
        "INSERT INTO VW_CID_ACCOUNT_ZONES (ID, NAME, ENABLED, ACCOUNT_ID, ZONE_IDX, ZONE_TYPE) "
        "VALUES (22, 'Window', TRUE, 20, 2, 0)");
  }

  std::size_t Acks(const std::string& Receiver) { return ReceiverFrames(Receiver, "ACK").size(); }

  std::string SteadyAddress;
  std::string EventsAddress;
};

TEST_F(CoreOutageTest, RecordingGoesOnAndTheCoreServiceCatchesUpWhenItIsBack) {
  std::string Steady;
  for (int I = 0; I < 2400; ++I)
    Steady += "report 5678 E 602 00 000\nwait 100\n";
  const std::string Outage = Dir.File("outage");
  const std::string Back = Dir.File("back");
  const std::string Events =
      "report 1234 E 130 01 001\n"  // zone 21: alarm
      "await " +
      Outage +
      "\n"
      "report 1234 E 130 01 002\n"  // zone 22: alarm
      "report 1234 R 130 01 001\n"  // zone 21: restore
      "report 1234 E 130 01 001\n"  // zone 21: alarm again
      "await " +
      Back +
      "\n"
      "report 1234 R 130 01 005\n"   // zone 21 by its new number: restore
      "report 1234 E 130 01 003\n"   // zone 23, new: alarm
      "report 1234 E 130 01 002\n";  // zone 22 is gone: no status
  SteadyAddress =
      "127.0.0.1:" + std::to_string(StartReceiver(
                         "steady", {"--tcp", "0", "--script", Dir.File("steady.txt", Steady)}));
  EventsAddress =
      "127.0.0.1:" + std::to_string(StartReceiver(
                         "events", {"--tcp", "0", "--script", Dir.File("events.txt", Events)}));
  StartCore(Installation(false));
  ASSERT_FALSE(HasFatalFailure());
  InsertRows();
  WriteProgramSettings();
  test::TToolProcess& Service = StartProgram();
  ASSERT_NE("", Service.WaitLine("is now online!")) << testing::PrintToString(Service.Lines());
  ASSERT_NE("", Core().WaitLine("event SysObjectStatus: 21 "));
  // A baseline of the steady stream.
  ASSERT_TRUE(WaitUntil([&] { return Acks("steady") >= 50; }));

  // The Core service goes away for a minute.
  StopCore();
  const std::int64_t OutageFrom = UnixMs();
  std::ofstream(Outage) << "go\n";
  // Its installation changes meanwhile, in the database as in its own file.
  Execute("UPDATE VW_CID_ACCOUNT_ZONES SET ZONE_IDX = 5 WHERE ID = 21");
  Execute("DELETE FROM VW_CID_ACCOUNT_ZONES WHERE ID = 22");
  Execute(
      "INSERT INTO VW_CID_ACCOUNT_ZONES (ID, NAME, ENABLED, ACCOUNT_ID, ZONE_IDX, ZONE_TYPE) "
      "VALUES (23, 'Hall', TRUE, 20, 3, 0)");
  EXPECT_NE("", Service.WaitLine("Reports are recorded and acknowledged while the Core service "
                                 "is unreachable (since "))
      << testing::PrintToString(Service.Lines());
  // The reports of the outage are recorded and acknowledged while it lasts.
  EXPECT_TRUE(WaitUntil([&] { return Acks("events") >= 4; }))
      << testing::PrintToString(Service.Lines());
  EXPECT_EQ(4u, Select("SELECT ID FROM CID_EVENTS WHERE ACCOUNT_IDX = 4660").size());
  // The outage itself is a minute of wall-clock time, not a time-out the test waits for.
  std::this_thread::sleep_until(std::chrono::system_clock::now() +
                                std::chrono::milliseconds(OutageFrom + 60000 - UnixMs()));
  const std::size_t AckedInOutage = Acks("steady");
  RestartCore(Installation(true));
  const std::int64_t OutageTo = UnixMs();
  ASSERT_FALSE(HasFatalFailure());

  // After the next log-in the kept statuses are sent. Zone 21 changed twice and is announced
  // once, with the newest; zone 22 is gone. The service logs in again a while after the Core
  // service is back: its attempts come 10 to 19 s after the drop, then every 10 s, and every
  // 60 s after the sixth that failed.
  ASSERT_TRUE(test::WaitUntil(180s, 100ms, [&] {
    return Count(Core().Lines(), "RegisterForEvents") > 0;
  })) << testing::PrintToString(Core().Lines());
  EXPECT_NE("", Core().WaitLine("event SysObjectStatus: 21 "));
  std::vector<std::string> Lines = Core().Lines();
  EXPECT_EQ(1, Count(Lines, "event SysObjectStatus: 21 ")) << testing::PrintToString(Lines);
  EXPECT_NE(0, Count(Lines, "event SysObjectStatus: 21 \"Door\" (Zone): alarm"))
      << testing::PrintToString(Lines);
  EXPECT_EQ(0, Count(Lines, "event SysObjectStatus: 22 ")) << testing::PrintToString(Lines);

  // The objects of the new list: zone 21 answers to its new number, zone 23 is there.
  std::ofstream(Back) << "go\n";
  EXPECT_EQ(0, Receiver("events").WaitExit()) << testing::PrintToString(Service.Lines());
  EXPECT_NE("", Core().WaitLine("event SysObjectStatus: 23 "));
  EXPECT_NE("", Core().WaitLine("event SysObjectStatus: 21 \"Door\" (Zone): normal"))
      << testing::PrintToString(Core().Lines());
  Lines = Core().Lines();
  EXPECT_EQ(0, Count(Lines, "event SysObjectStatus: 22 ")) << testing::PrintToString(Lines);
  EXPECT_EQ(7u, Select("SELECT ID FROM CID_EVENTS WHERE ACCOUNT_IDX = 4660").size());

  // Both receiver links stayed open through the outage and the next log-in.
  ASSERT_TRUE(WaitUntil([&] { return Acks("steady") >= AckedInOutage + 50; }));
  for (const char* Name : {"steady", "events"})
    EXPECT_EQ(1u, ReceiverFrames(Name, "CONNECTED").size()) << Name;

  // Every acknowledged report is recorded, and the Core service's absence did not slow the
  // acknowledgements down.
  const auto Frames = FrameTimes(ReceiverLog("steady"));
  std::size_t Acked = 0;
  for (const auto& [Seq, F] : Frames)
    Acked += F.Acked != 0;
  EXPECT_LE(Acked, Select("SELECT ID FROM CID_EVENTS WHERE ACCOUNT_IDX = 22136").size());
  const TLatency Connected = LatencyOf(Frames, 0, OutageFrom);
  const TLatency Away = LatencyOf(Frames, OutageFrom, OutageTo);
  const TLatency After = LatencyOf(Frames, OutageTo, UnixMs());
  for (auto [Name, L] : {std::pair{"before the outage", Connected}, std::pair{"during it", Away},
                         std::pair{"after it", After}})
    std::printf("frame to acknowledgement %s: %zu frames, p50 %lld ms, p99 %lld ms\n", Name,
                L.Frames, static_cast<long long>(L.P50), static_cast<long long>(L.P99));
  RecordProperty("p99_ms_before", static_cast<int>(Connected.P99));
  RecordProperty("p99_ms_outage", static_cast<int>(Away.P99));
  EXPECT_GT(Away.Frames, 300u) << "the acknowledgements stopped with the Core service";
  EXPECT_LT(Away.P99, 1000) << "acknowledgements waited during the outage";
}

}  // namespace
}  // namespace pelmar
