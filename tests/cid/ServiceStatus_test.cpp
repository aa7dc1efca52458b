// The status's verdict from a table of situations, the percentiles of the acknowledgement times
// over the last minutes, and the three forms of the answer: the operator's text, JSON, and the
// Prometheus text format (its structure; the e2e test runs promtool on a real one).
#include "ServiceStatus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace pelmar {
namespace {

using testing::HasSubstr;

// The base tick, far enough above zero that Tick - 100 and Tick - StuckAfterMs - 1 stay positive
// as unsigned values; the latency checks add whole minutes to it in milliseconds (4 * 60000).
constexpr std::uint32_t Tick = 1000000;

// The name itself holds double quotes, so the text, the JSON and the metrics label must each carry
// them through their own escaping.
TChannelStatus Channel(std::int32_t ID, std::uint8_t State, bool Enabled = true) {
  TChannelStatus C;
  C.ID = ID;
  C.Name = "Receiver \"" + std::to_string(ID) + "\"";
  C.Kind = 1;
  C.Enabled = Enabled;
  C.State = State;
  return C;
}

// A recording service with one online channel; the cases change it.
TStatusView Recording() {
  // Every case starts from this view: database and Core up, a snapshot made 100 ticks ago, and one
  // enabled channel in state 5, which the verdict counts as online.
  TStatusView V;
  V.NowTick = Tick;
  V.NowUnixMs = 1765627200000;
  V.StartedUnixMs = V.NowUnixMs - 3600000;
  V.Database.Up = true;
  V.Core.Up = true;
  auto S = std::make_shared<TStatusSnapshot>();
  S->MadeTick = Tick - 100;
  S->Channels.push_back(Channel(101, 5));
  V.Snapshot = S;
  return V;
}

// The view holds the snapshot as const; each case gets its own from Recording(), so editing it
// through this cast touches no other case.
TStatusSnapshot& Snap(TStatusView& V) {
  return const_cast<TStatusSnapshot&>(*V.Snapshot);
}

// One case per situation; each applies a single change to a fresh recording view and matches its
// text only against the first reason.
TEST(ServiceStatusTest, VerdictOfEachSituation) {
  struct TCase {
    const char* Name;
    void (*Change)(TStatusView&);
    TStatusCode Code;
    const char* Reason;  // part of the first reason; "" for none
  } Cases[] = {
      {"recording", [](TStatusView&) {}, stRecording, ""},
      {"a channel not online", [](TStatusView& V) { Snap(V).Channels[0].State = 3; }, stDegraded,
       "channel 101 \"Receiver \"101\"\" is not online (state 3"},
      {"a disabled channel does not count",
       [](TStatusView& V) { Snap(V).Channels.push_back(Channel(102, 0, false)); }, stRecording, ""},
      {"no channel enabled", [](TStatusView& V) { Snap(V).Channels[0].Enabled = false; },
       stDegraded, "no channel is enabled"},
      {"Core away",
       [](TStatusView& V) {
         // The error text given here is what appears in parentheses in the reason.
         V.Core = {false, 0, "connection refused"};
       },
       stDegraded, "the Core service is away (connection refused)"},
      {"objects left out", [](TStatusView& V) { Snap(V).LeftOut = 2; }, stDegraded,
       "2 objects are left out"},
      {"database down",
       [](TStatusView& V) {
         // A database that is not connected gives not recording, a graver code than the degraded
         // of the cases above.
         V.Database = {false, 0, "server gone"};
       },
       stNotRecording, "the database is not connected: server gone"},
      {"no list yet", [](TStatusView& V) { V.Snapshot = nullptr; }, stNotRecording,
       "the object list has not come"},
      {"work thread stuck", [](TStatusView& V) { Snap(V).MadeTick = Tick - StuckAfterMs - 1; },
       stNotRecording, "has not completed a cycle for 15 s"},
      {"stuck across the tick counter's wrap",
       [](TStatusView& V) {
         // The elapsed ticks are taken modulo 2^32: 50 - 0xFFFFFFF0 wraps to 66, far below the
         // stuck limit, so the snapshot still counts as fresh.
         V.NowTick = 50;
         Snap(V).MadeTick = 0xFFFFFFF0u;
       },
       stRecording, ""},
  };
  for (const TCase& C : Cases) {
    TStatusView V = Recording();
    C.Change(V);
    std::vector<std::string> Reasons;
    EXPECT_EQ(C.Code, StatusCodeOf(V, Reasons)) << C.Name;
    // An empty expected reason means the verdict must give no reason at all.
    if (*C.Reason == 0) {
      EXPECT_TRUE(Reasons.empty()) << C.Name << ": " << testing::PrintToString(Reasons);
    } else {
      // Stops the test here rather than read Reasons[0] from an empty vector.
      ASSERT_FALSE(Reasons.empty()) << C.Name;
      EXPECT_THAT(Reasons[0], HasSubstr(C.Reason)) << C.Name;
    }
  }
}

// The median and the 99th percentile of the last five minutes, within a fine bucket (20 %);
// older minutes leave.
TEST(ServiceStatusTest, PercentilesOfTheLastFiveMinutes) {
  TLatencyStats L;
  // With no samples the quantile is -1.
  EXPECT_EQ(-1, L.Quantile(0.5, Tick));
  // 100 samples in all: 98 of 10 ms, then 500 and 2000, so the median is 10, the 99th value in
  // order is 500 and the largest is 2000; the tolerances follow the 20 % bucket width.
  for (int I = 0; I < 98; ++I)
    L.Add(10, Tick);
  L.Add(500, Tick);
  L.Add(2000, Tick);
  EXPECT_NEAR(10, L.Quantile(0.5, Tick), 2);
  EXPECT_NEAR(500, L.Quantile(0.99, Tick), 100);
  EXPECT_NEAR(2000, L.Quantile(1.0, Tick), 400);
  EXPECT_EQ(100u, L.Count());
  // The 98 samples of 10 ms fall in the bucket at index 1; 500 and 2000 do not.
  EXPECT_EQ(98u, L.Buckets()[1]) << "le 0.01 s";
  // The sum is kept in seconds: 98 × 0.01 + 0.5 + 2 = 3.48.
  EXPECT_NEAR(98 * 0.01 + 0.5 + 2, L.SumSeconds(), 1e-9);
  // Four minutes later they still count; six minutes later only what came since.
  L.Add(100, Tick + 4 * 60000);
  EXPECT_NEAR(10, L.Quantile(0.5, Tick + 4 * 60000), 2);
  // Six minutes on, the first minute's 100 samples have left the five-minute window and only the
  // 100 ms sample remains.
  EXPECT_NEAR(100, L.Quantile(0.5, Tick + 6 * 60000), 20);
  // Count is cumulative for the metrics and is not cut by the window.
  EXPECT_EQ(101u, L.Count()) << "the metrics' counts stay";
}

TEST(ServiceStatusTest, TextJsonAndMetrics) {
  TStatusView V = Recording();
  V.Version = "1.2.3";
  // State 4 is not online, so this channel turns the verdict to degraded, and its kind 2 is
  // printed as dc09.
  TChannelStatus Panels = Channel(103, 4);
  Panels.Kind = 2;
  Panels.Name = "IP panels";
  Panels.StateText = "1 panels present, 1 lost";
  Panels.PanelsPresent = 1;
  Panels.PanelsLost = 1;
  Panels.Counters.Reports = 3;
  Panels.Counters.Acknowledged = 2;
  // Acknowledgements of 4 ms and 30 ms: only the first is within le 0.005, and both are within
  // +Inf.
  Panels.Counters.Latency.Add(4, Tick);
  Panels.Counters.Latency.Add(30, Tick);
  Snap(V).Channels.push_back(Panels);

  const std::string Text = StatusText(V);
  EXPECT_THAT(Text, HasSubstr("PelCIDSvc 1.2.3"));
  EXPECT_THAT(Text, HasSubstr(": degraded\n  - channel 103 \"IP panels\" is not online (state 4: "
                              "1 panels present, 1 lost)"));
  EXPECT_THAT(Text, HasSubstr("103 \"IP panels\" (dc09): state 4 (1 panels present, 1 lost)"));
  EXPECT_THAT(Text, HasSubstr("reports 3, acknowledged 2"));
  EXPECT_THAT(Text, HasSubstr("panels present 1, lost 1"));

  // Code 1 is degraded in the JSON, matching the text verdict above.
  const nlohmann::json J = nlohmann::json::parse(StatusJson(V));
  EXPECT_EQ(1, J["code"]);
  EXPECT_EQ("degraded", J["state"]);
  ASSERT_EQ(2u, J["channels"].size());
  EXPECT_EQ("Receiver \"101\"", J["channels"][0]["name"]);
  // Channel 101 has no acknowledgement times, so its median is null rather than a number.
  EXPECT_TRUE(J["channels"][0]["ack_p50_ms"].is_null());
  EXPECT_EQ("dc09", J["channels"][1]["kind"]);
  EXPECT_EQ(1, J["channels"][1]["panels_lost"]);

  const std::string M = StatusMetrics(V);
  EXPECT_THAT(M, HasSubstr("pelcid_status_code 1\n"));
  EXPECT_THAT(M, HasSubstr("# TYPE pelcid_channel_reports_total counter\n"));
  EXPECT_THAT(
      M, HasSubstr("pelcid_channel_reports_total{channel=\"103\",name=\"IP panels\",kind=\"dc09\"} "
                   "3\n"));
  // In a metrics label, each double quote of the name is escaped with a backslash.
  EXPECT_THAT(M, HasSubstr("name=\"Receiver \\\"101\\\"\"")) << "a label's double quotes escaped";
  EXPECT_THAT(M, HasSubstr("pelcid_report_ack_seconds_bucket{channel=\"103\",name=\"IP "
                           "panels\",kind=\"dc09\",le=\"0.005\"} 1\n"));
  EXPECT_THAT(M, HasSubstr("le=\"+Inf\"} 2\n"));
  EXPECT_THAT(M, HasSubstr("pelcid_report_ack_seconds_count{channel=\"103\",name=\"IP "
                           "panels\",kind=\"dc09\"} 2\n"));
  // Channel 101 is of kind 1, so no panel gauges are written for it.
  EXPECT_EQ(std::string::npos, M.find("panels_present{channel=\"101\""))
      << "panel counts for IP channels only";
  // Every line is a comment or "name{labels} value".
  std::istringstream In(M);
  // Checks every line of the exposition in turn, including the HELP and TYPE comments.
  for (std::string Line; std::getline(In, Line);)
    EXPECT_TRUE(Line.rfind("# HELP pelcid_", 0) == 0 || Line.rfind("# TYPE pelcid_", 0) == 0 ||
                (Line.rfind("pelcid_", 0) == 0 && Line.find(' ') != std::string::npos))
        << Line;
}

}  // namespace
}  // namespace pelmar
