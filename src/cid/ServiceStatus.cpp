/*
 * Turns a TStatusView into the service's verdict and into three renderings of it, and keeps the
 * board that produces such views. StatusCodeOf decides the code and the reasons. StatusText,
 * StatusJson and StatusMetrics each call it first and then format the same view as operator text,
 * indented JSON or Prometheus text. TLatencyStats accumulates acknowledgement times two ways: into
 * cumulative metric buckets since the start, and into five rotating per-minute slots of fine
 * buckets that Quantile reads for p50 and p99. TStatusBoard holds the link flags and the last
 * published snapshot under one mutex, and View copies them out together with clock readings so
 * that all formatting runs without the lock.
 */
#include "ServiceStatus.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "Clock.h"
#include "Format.h"
#include "Process.h"
#include "Version.h"

namespace pelmar {

namespace {

// The fine bucket of Ms: the first i with Ms <= 1.2^i.
int FineBucket(std::uint32_t Ms) {
  // Times of 0 and 1 ms both go to bucket 0, which also keeps log away from 0.
  if (Ms <= 1)
    return 0;
  // Rounding up puts Ms at or below its bucket's bound. Example: Ms = 1000 gives
  // log(1000)/log(1.2) ≈ 37.9, so bucket 38, whose bound 1.2^38 ≈ 1020 ms lies within 20 % of the
  // time.
  const int I = static_cast<int>(std::ceil(std::log(static_cast<double>(Ms)) / std::log(1.2)));
  // Bucket 63 (bound about 97 s) also takes every longer time.
  return std::min(I, 63);
}

// Kind 2 is the value the formatters test to decide whether panel counts are shown.
const char* KindName(std::uint8_t Kind) {
  switch (Kind) {
    case 0:
      return "serial";
    case 1:
      return "tcp";
    case 2:
      return "dc09";
    default:
      return "unknown";
  }
}

// "2026-12-13 17:05:09 UTC".
std::string TimeText(std::int64_t UnixMs) {
  // Zero or less stands for "never", e.g. a channel without a report yet, and prints as a dash.
  if (UnixMs <= 0)
    return "-";
  const std::time_t Seconds = static_cast<std::time_t>(UnixMs / 1000);
  std::tm Utc{};
  // gmtime_r fills the caller's own tm, so readers on several threads do not share static storage.
  gmtime_r(&Seconds, &Utc);
  char Text[32];
  std::strftime(Text, sizeof(Text), "%Y-%m-%d %H:%M:%S UTC", &Utc);
  return Text;
}

// "3 h 12 min", "41 s".
std::string AgeText(std::int64_t Ms) {
  // Negative ages are clamped to zero. Example: 11,520,000 ms is 11,520 s, which is past 7200, so
  // it prints 11520/3600 = 3 h and 720 s = 12 min.
  const std::int64_t S = std::max<std::int64_t>(Ms, 0) / 1000;
  if (S < 120)
    return Format("%d s", S);
  if (S < 7200)
    return Format("%d min", S / 60);
  if (S < 172800)
    return Format("%d h %d min", S / 3600, S % 3600 / 60);
  return Format("%d d %d h", S / 86400, S % 86400 / 3600);
}

std::string MsText(double Ms) {
  // A negative value means no data, as in Quantile's -1. Otherwise the value is rounded to whole
  // ms, so 12.6 prints "13 ms".
  return Ms < 0 ? "-" : Format("%d ms", static_cast<std::int64_t>(std::llround(Ms)));
}

const char* CodeName(TStatusCode Code) {
  switch (Code) {
    case stRecording:
      return "recording";
    case stDegraded:
      return "degraded";
    case stNotRecording:
      return "not recording";
    case stNotRunning:
      return "not running";
    default:
      return "unknown";
  }
}

// A label value of the text format: backslash, double quote and line feed escaped.
std::string Label(const std::string& Value) {
  // Example: the name a"b becomes a\"b, and a line feed becomes the two characters \n.
  std::string Out;
  for (char C : Value) {
    if (C == '\\' || C == '"')
      Out += '\\';
    if (C == '\n') {
      Out += "\\n";
      continue;
    }
    Out += C;
  }
  return Out;
}

// A number of the text format.
std::string Number(double Value) {
  // Infinities get the text format's own spellings.
  if (std::isinf(Value))
    return Value > 0 ? "+Inf" : "-Inf";
  // Whole values below 1e15 print without a fraction, e.g. 150 → "150" and 60 → "60". Other values
  // use six significant digits, e.g. 0.005 → "0.005".
  if (Value == std::floor(Value) && std::fabs(Value) < 1e15)
    return Format("%d", static_cast<std::int64_t>(Value));
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%.6g", Value);
  return Text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TLatencyStats

void TLatencyStats::Add(std::uint32_t Ms, std::uint32_t Tick) {
  // The buckets are cumulative: a time counts in every bucket whose bound it does not exceed.
  // Example: 300 ms = 0.3 s adds one to the bounds 0.5 through 60, but not to 0.005–0.25.
  const double Seconds = Ms / 1000.0;
  FSumSeconds += Seconds;
  for (std::size_t I = 0; I < Bounds.size(); ++I)
    if (Seconds <= Bounds[I])
      ++FBuckets[I];
  // The +Inf bucket is counted for every time, so it doubles as the total that Count returns.
  ++FBuckets.back();
  // The +1 keeps minute numbers above 0, since 0 marks an unused slot.
  const std::uint32_t Minute = Tick / 60000 + 1;
  TMinute& Slot = FMinutes[Minute % Minutes];
  // Minutes five apart share a slot. Finding an older minute there means its counts have aged out,
  // so they are cleared before reuse.
  if (Slot.Number != Minute) {
    Slot.Number = Minute;
    Slot.Counts.fill(0);
  }
  ++Slot.Counts[static_cast<std::size_t>(FineBucket(Ms))];
}

double TLatencyStats::Quantile(double Q, std::uint32_t Tick) const {
  // The minute is numbered exactly as in Add, so a slot's Number compares directly.
  const std::uint32_t Minute = Tick / 60000 + 1;
  std::array<std::uint64_t, FineBuckets> Counts{};
  std::uint64_t Total = 0;
  for (const TMinute& Slot : FMinutes) {
    // The minutes of the last five (a slot from an earlier round is older).
    if (Slot.Number == 0 || Minute - Slot.Number >= static_cast<std::uint32_t>(Minutes))
      continue;
    for (int I = 0; I < FineBuckets; ++I)
      Counts[static_cast<std::size_t>(I)] += Slot.Counts[static_cast<std::size_t>(I)];
  }
  for (std::uint64_t C : Counts)
    Total += C;
  if (Total == 0)
    return -1;
  const auto Rank = static_cast<std::uint64_t>(std::ceil(Q * static_cast<double>(Total)));
  std::uint64_t Seen = 0;
  for (int I = 0; I < FineBuckets; ++I) {
    Seen += Counts[static_cast<std::size_t>(I)];
    // The floor of 1 makes Q = 0 return the first non-empty bucket rather than bucket 0.
    if (Seen >= std::max<std::uint64_t>(Rank, 1))
      return std::pow(1.2, I);
  }
  // This is reached only when the rank exceeds the total, e.g. for Q above 1; the largest bound is
  // then returned.
  return std::pow(1.2, FineBuckets - 1);
}

// ---------------------------------------------------------------------------------------------
// The verdict

TStatusCode StatusCodeOf(const TStatusView& View, std::vector<std::string>& Reasons) {
  // Reasons is cleared first, so a reused vector carries nothing over from an earlier call.
  Reasons.clear();
  const TStatusSnapshot* S = View.Snapshot.get();
  // Without the database the work cycle does not run: its age says nothing more.
  if (!View.Database.Up) {
    Reasons.push_back("the database is not connected" +
                      (View.Database.Detail.empty() ? "" : ": " + View.Database.Detail));
    return stNotRecording;
  }
  // A view taken before the first Publish has no snapshot.
  if (S == nullptr) {
    Reasons.push_back("the object list has not come from the Core service yet");
    return stNotRecording;
  }
  // The subtraction is unsigned 32-bit, so the age stays right across a wrap of the tick counter.
  const std::uint32_t Age = View.NowTick - S->MadeTick;
  // Example: a snapshot 20,000 ms old exceeds 15000 and gives "not recording … for 20 s".
  if (Age > StuckAfterMs) {
    Reasons.push_back(Format("the work thread has not completed a cycle for %s", AgeText(Age)));
    return stNotRecording;
  }
  // From here on every problem is added and checking goes on, so one answer lists all offline
  // channels, the Core service and left-out objects together. Any reason at all makes the code
  // degraded.
  std::size_t Enabled = 0;
  for (const TChannelStatus& C : S->Channels) {
    if (!C.Enabled)
      continue;
    ++Enabled;
    // State 5 is online, per the states listed in the metrics' help text.
    if (C.State != 5)
      Reasons.push_back(Format("channel %d \"%s\" is not online (state %d%s)", C.ID, C.Name,
                               static_cast<int>(C.State),
                               C.StateText.empty() ? "" : ": " + C.StateText));
  }
  if (Enabled == 0)
    Reasons.push_back("no channel is enabled");
  if (!View.Core.Up)
    Reasons.push_back("the Core service is away" +
                      (View.Core.Detail.empty() ? "" : " (" + View.Core.Detail + ")"));
  if (S->LeftOut > 0)
    Reasons.push_back(Format("%d objects are left out of the object list (see the journal)",
                             static_cast<std::int64_t>(S->LeftOut)));
  return Reasons.empty() ? stRecording : stDegraded;
}

// ---------------------------------------------------------------------------------------------
// Text

std::string StatusText(const TStatusView& View) {
  std::vector<std::string> Reasons;
  const TStatusCode Code = StatusCodeOf(View, Reasons);
  std::string T = Format("PelCIDSvc %s, pid %d: %s\n", View.Version, static_cast<int>(View.Pid),
                         CodeName(Code));
  for (const std::string& R : Reasons)
    T += "  - " + R + "\n";
  T += Format("running since %s (%s)\n", TimeText(View.StartedUnixMs),
              AgeText(View.NowUnixMs - View.StartedUnixMs));
  auto Link = [&View](const char* Name, const TLinkState& L, const char* UpWord,
                      const char* DownWord) {
    // A SinceUnixMs of 0 means no Set call has happened yet, so the service's start time is shown
    // instead.
    const std::int64_t Since = L.SinceUnixMs ? L.SinceUnixMs : View.StartedUnixMs;
    std::string Line = Format("%-9s %s since %s (%s)", Name, L.Up ? UpWord : DownWord,
                              TimeText(Since), AgeText(View.NowUnixMs - Since));
    if (!L.Up && !L.Detail.empty())
      Line += ": " + L.Detail;
    return Line + "\n";
  };
  T += Link("database", View.Database, "connected", "not connected");
  T += Link("Core", View.Core, "logged in", "away");
  const TStatusSnapshot* S = View.Snapshot.get();
  // Without a snapshot the channel part is left out, but the link lines are still shown.
  if (S == nullptr)
    return T + "no work cycle completed yet\n";
  T += Format("last work cycle %s ago\n",
              AgeText(static_cast<std::int64_t>(View.NowTick - S->MadeTick)));
  if (S->LeftOut > 0)
    T += Format("objects left out: %d\n", static_cast<std::int64_t>(S->LeftOut));
  T += Format("channels: %d\n", static_cast<std::int64_t>(S->Channels.size()));
  for (const TChannelStatus& C : S->Channels) {
    T += Format("  %d \"%s\" (%s)%s: state %d%s\n", C.ID, C.Name, KindName(C.Kind),
                C.Enabled ? "" : ", disabled", static_cast<int>(C.State),
                C.StateText.empty() ? "" : " (" + C.StateText + ")");
    T += Format(
        "      reports %d, acknowledged %d, last report %s; report to ACK (5 min) p50 %s, "
        "p99 %s\n",
        static_cast<std::int64_t>(C.Counters.Reports),
        static_cast<std::int64_t>(C.Counters.Acknowledged), TimeText(C.Counters.LastReportUnixMs),
        MsText(C.P50Ms), MsText(C.P99Ms));
    // Panel counts are shown only for DC-09 channels (kind 2).
    if (C.Kind == 2)
      T += Format("      panels present %d, lost %d\n", static_cast<std::int64_t>(C.PanelsPresent),
                  static_cast<std::int64_t>(C.PanelsLost));
  }
  return T;
}

// ---------------------------------------------------------------------------------------------
// JSON

std::string StatusJson(const TStatusView& View) {
  using nlohmann::json;
  std::vector<std::string> Reasons;
  const TStatusCode Code = StatusCodeOf(View, Reasons);
  // since_unix_ms is written raw, so 0 stays 0 here, unlike in the text, which substitutes the
  // start time.
  auto Link = [](const TLinkState& L) {
    json J{{"up", L.Up}, {"since_unix_ms", L.SinceUnixMs}};
    if (!L.Detail.empty())
      J["detail"] = L.Detail;
    return J;
  };
  json J{{"code", static_cast<int>(Code)},
         {"state", CodeName(Code)},
         {"reasons", Reasons},
         {"version", View.Version},
         {"pid", View.Pid},
         {"started_unix_ms", View.StartedUnixMs},
         {"now_unix_ms", View.NowUnixMs},
         {"database", Link(View.Database)},
         {"core", Link(View.Core)}};
  const TStatusSnapshot* S = View.Snapshot.get();
  // Without a snapshot the keys cycle_age_ms, objects_left_out and channels are absent, not null.
  if (S != nullptr) {
    J["cycle_age_ms"] = View.NowTick - S->MadeTick;
    J["objects_left_out"] = S->LeftOut;
    json Channels = json::array();
    for (const TChannelStatus& C : S->Channels) {
      json Ch{{"id", C.ID},
              {"name", C.Name},
              {"kind", KindName(C.Kind)},
              {"enabled", C.Enabled},
              {"state", C.State},
              {"state_text", C.StateText},
              {"reports", C.Counters.Reports},
              {"acknowledged", C.Counters.Acknowledged},
              {"last_report_unix_ms", C.Counters.LastReportUnixMs},
              {"ack_p50_ms", C.P50Ms < 0 ? json(nullptr) : json(C.P50Ms)},
              {"ack_p99_ms", C.P99Ms < 0 ? json(nullptr) : json(C.P99Ms)}};
      if (C.Kind == 2) {
        Ch["panels_present"] = C.PanelsPresent;
        Ch["panels_lost"] = C.PanelsLost;
      }
      Channels.push_back(std::move(Ch));
    }
    J["channels"] = std::move(Channels);
  }
  // Texts the service did not write itself (names, state texts) may hold anything: invalid
  // UTF-8 is replaced rather than refused.
  return J.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// ---------------------------------------------------------------------------------------------
// Prometheus text format

std::string StatusMetrics(const TStatusView& View) {
  std::vector<std::string> Reasons;
  const TStatusCode Code = StatusCodeOf(View, Reasons);
  std::string T;
  // Each metric gets its HELP and TYPE lines before any of its samples.
  auto Head = [&T](const char* Name, const char* Type, const char* Help) {
    T += Format("# HELP %s %s\n# TYPE %s %s\n", Name, Help, Name, Type);
  };
  auto Sample = [&T](const std::string& Name, const std::string& Labels, double Value) {
    T += Name + (Labels.empty() ? "" : "{" + Labels + "}") + " " + Number(Value) + "\n";
  };
  Head("pelcid_status_code", "gauge",
       "The exit code of PelCIDSvc /STATUS: 0 recording, 1 degraded, 150 not recording.");
  // The numeric code is written as the value, e.g. 150 for not recording.
  Sample("pelcid_status_code", "", Code);
  Head("pelcid_recording", "gauge", "1 while the service can record reports.");
  // Degraded still counts as recording, so only not recording and the outside codes give 0.
  Sample("pelcid_recording", "", Code == stRecording || Code == stDegraded ? 1 : 0);
  Head("pelcid_start_time_seconds", "gauge", "When the service started, Unix time.");
  Sample("pelcid_start_time_seconds", "", View.StartedUnixMs / 1000.0);
  Head("pelcid_database_connected", "gauge", "1 while the database is connected.");
  Sample("pelcid_database_connected", "", View.Database.Up ? 1 : 0);
  Head("pelcid_core_connected", "gauge", "1 while the service is logged in to the Core service.");
  Sample("pelcid_core_connected", "", View.Core.Up ? 1 : 0);
  const TStatusSnapshot* S = View.Snapshot.get();
  // Before the first snapshot only the five service-level metrics are written.
  if (S == nullptr)
    return T;
  Head("pelcid_work_cycle_age_seconds", "gauge", "Time since the last completed work cycle.");
  // The unsigned tick difference is converted to seconds, so 2500 ms gives 2.5.
  Sample("pelcid_work_cycle_age_seconds", "", (View.NowTick - S->MadeTick) / 1000.0);
  Head("pelcid_objects_left_out", "gauge", "Objects left out of the object list.");
  Sample("pelcid_objects_left_out", "", static_cast<double>(S->LeftOut));

  auto ChannelLabels = [](const TChannelStatus& C) {
    // Only the name passes through Label; the ID is a number and the kind is one of fixed words.
    return Format("channel=\"%d\",name=\"%s\",kind=\"%s\"", C.ID, Label(C.Name), KindName(C.Kind));
  };
  // One HELP/TYPE head is written, then one sample per channel, which keeps all samples of a
  // metric together. PanelsOnly limits the samples to DC-09 channels.
  auto Each = [&](const char* Name, const char* Type, const char* Help, auto Value,
                  bool PanelsOnly = false) {
    Head(Name, Type, Help);
    for (const TChannelStatus& C : S->Channels)
      if (!PanelsOnly || C.Kind == 2)
        Sample(Name, ChannelLabels(C), Value(C));
  };
  Each("pelcid_channel_enabled", "gauge", "1 for an enabled channel.",
       [](const TChannelStatus& C) { return C.Enabled ? 1.0 : 0.0; });
  Each("pelcid_channel_state", "gauge",
       "The channel's state: 0 disabled, 1 not connected, 2 connecting, 3 waiting for the "
       "receiver, 4 receiver silent, 5 online.",
       [](const TChannelStatus& C) { return static_cast<double>(C.State); });
  Each("pelcid_channel_reports_total", "counter", "Reports read from the channel.",
       [](const TChannelStatus& C) { return static_cast<double>(C.Counters.Reports); });
  Each("pelcid_channel_acknowledged_total", "counter",
       "Reports of the channel acknowledged once stored.",
       [](const TChannelStatus& C) { return static_cast<double>(C.Counters.Acknowledged); });
  Each("pelcid_channel_last_report_timestamp_seconds", "gauge",
       "When the channel's last report was read, Unix time; 0 before the first.",
       [](const TChannelStatus& C) { return C.Counters.LastReportUnixMs / 1000.0; });
  Each(
      "pelcid_channel_panels_present", "gauge", "IP panels of the channel that are present.",
      [](const TChannelStatus& C) { return static_cast<double>(C.PanelsPresent); }, true);
  Each(
      "pelcid_channel_panels_lost", "gauge", "IP panels of the channel that are lost.",
      [](const TChannelStatus& C) { return static_cast<double>(C.PanelsLost); }, true);

  const char* Histogram = "pelcid_report_ack_seconds";
  Head(Histogram, "histogram", "Time from reading a report to acknowledging it once stored.");
  for (const TChannelStatus& C : S->Channels) {
    const TLatencyStats& L = C.Counters.Latency;
    const std::string Labels = ChannelLabels(C);
    // Buckets() already holds cumulative counts, so they are written as they stand. Its last entry
    // (+Inf) is not reached by this loop; it is written below from Count(), which is the same
    // value.
    for (std::size_t I = 0; I < TLatencyStats::Bounds.size(); ++I)
      Sample(std::string(Histogram) + "_bucket",
             Labels + ",le=\"" + Number(TLatencyStats::Bounds[I]) + "\"",
             static_cast<double>(L.Buckets()[I]));
    Sample(std::string(Histogram) + "_bucket", Labels + ",le=\"+Inf\"",
           static_cast<double>(L.Count()));
    Sample(std::string(Histogram) + "_sum", Labels, L.SumSeconds());
    Sample(std::string(Histogram) + "_count", Labels, static_cast<double>(L.Count()));
  }
  return T;
}

// ---------------------------------------------------------------------------------------------
// TStatusBoard

std::int64_t UnixNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The start time is taken once, at construction, and is read later without the lock.
TStatusBoard::TStatusBoard() : FStartedUnixMs(UnixNowMs()) {}

void TStatusBoard::SetDatabase(bool Up, const std::string& Detail) {
  std::lock_guard<std::mutex> Guard(FLock);
  // Since changes only on a change of state or on the first call, so repeated reports of the same
  // state keep the original time.
  if (FDatabase.Up != Up || FDatabase.SinceUnixMs == 0)
    FDatabase.SinceUnixMs = UnixNowMs();
  FDatabase.Up = Up;
  // The detail is kept only while down, so a stale reason disappears once the link is up.
  FDatabase.Detail = Up ? "" : Detail;
}

void TStatusBoard::SetCore(bool Up, const std::string& Detail) {
  std::lock_guard<std::mutex> Guard(FLock);
  if (FCore.Up != Up || FCore.SinceUnixMs == 0)
    FCore.SinceUnixMs = UnixNowMs();
  FCore.Up = Up;
  FCore.Detail = Up ? "" : Detail;
}

void TStatusBoard::Publish(std::shared_ptr<const TStatusSnapshot> Snapshot) {
  std::lock_guard<std::mutex> Guard(FLock);
  // Only the pointer is swapped under the lock. A reader still holding the previous snapshot keeps
  // it alive through its own shared_ptr.
  FSnapshot = std::move(Snapshot);
}

TStatusView TStatusBoard::View() const {
  TStatusView V;
  {
    // Only the flags and the pointer are copied under the lock, so a slow reader formatting
    // afterwards does not hold up Publish.
    std::lock_guard<std::mutex> Guard(FLock);
    V.Database = FDatabase;
    V.Core = FCore;
    V.Snapshot = FSnapshot;
  }
  V.StartedUnixMs = FStartedUnixMs;
  V.NowUnixMs = UnixNowMs();
  // NowTick is what StatusCodeOf and the formatters subtract a snapshot's MadeTick from.
  V.NowTick = GetTickCount();
  V.Pid = GetCurrentProcessId();
  V.Version = PELMAR_VERSION_TEXT;
  return V;
}

}  // namespace pelmar
