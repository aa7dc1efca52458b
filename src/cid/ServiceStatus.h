// What the running service tells about itself (PelCIDSvc /STATUS and the metrics): whether it
// records, its database and Core connections, and per channel its state, its reports, their
// acknowledgements and how long those took.
//
// The work thread keeps the channels' counters (TChannelCounters, in each channel object) and
// publishes a snapshot of them after a work cycle, at most a few times a second; the database and
// Core hooks set their flags as they happen. A reader on another thread takes the last snapshot
// and the flags under a lock that is held only to copy a pointer and a few numbers: asking never
// holds up recording, and a work thread that is stuck shows as such (the snapshot's age).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelmar {

// Report-to-acknowledgement times of one channel: since the start in the buckets of the metrics,
// and over the last five minutes in fine buckets, for the median and the 99th percentile.
class TLatencyStats {
 public:
  // The upper bounds of the metrics' buckets, in seconds (+Inf follows).
  static constexpr std::array<double, 13> Bounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                 1,     2.5,  5,     10,   30,  60};
  static constexpr int Minutes = 5;

  // One acknowledgement Ms after its report was read; Tick is now (process clock).
  void Add(std::uint32_t Ms, std::uint32_t Tick);
  // The Quantile (0.5, 0.99) of the last Minutes minutes at Tick, in ms (the upper bound of its
  // fine bucket: within 20 %); -1 without any.
  double Quantile(double Q, std::uint32_t Tick) const;
  // Cumulative counts per bound of Bounds, then +Inf; the sum of the times in seconds.
  const std::array<std::uint64_t, Bounds.size() + 1>& Buckets() const { return FBuckets; }
  double SumSeconds() const { return FSumSeconds; }
  std::uint64_t Count() const { return FBuckets.back(); }

 private:
  // Fine buckets: bucket i holds times up to 1.2^i ms; the last holds the rest.
  static constexpr int FineBuckets = 64;
  struct TMinute {
    std::uint32_t Number = 0;  // minute of the process clock (ticks / 60000), + 1; 0 unused
    std::array<std::uint32_t, FineBuckets> Counts{};
  };
  std::array<std::uint64_t, Bounds.size() + 1> FBuckets{};
  double FSumSeconds = 0;
  std::array<TMinute, Minutes> FMinutes{};
};

// What a channel object counts on the work thread.
struct TChannelCounters {
  std::uint64_t Reports = 0;       // handed on to be recorded (copies included)
  std::uint64_t Acknowledged = 0;  // answered once stored
  std::int64_t LastReportUnixMs = 0;
  TLatencyStats Latency;
};

// One channel as a snapshot shows it.
struct TChannelStatus {
  std::int32_t ID = 0;
  std::string Name;
  std::uint8_t Kind = 0;  // ComType: 0 serial, 1 TCP, 2 DC-09
  bool Enabled = false;
  std::uint8_t State = 0;
  std::string StateText;
  TChannelCounters Counters;
  double P50Ms = -1;
  double P99Ms = -1;
  std::size_t PanelsPresent = 0;  // a DC-09 channel's
  std::size_t PanelsLost = 0;
};

// What the work thread published last.
struct TStatusSnapshot {
  std::int64_t MadeUnixMs = 0;
  std::uint32_t MadeTick = 0;
  std::vector<TChannelStatus> Channels;
  std::size_t LeftOut = 0;  // objects left out of the list
};

// A connection's state and since when (Unix ms; 0: since the start).
struct TLinkState {
  bool Up = false;
  std::int64_t SinceUnixMs = 0;
  std::string Detail;  // why it is down, when known
};

// Everything a reader needs, copied at one moment.
struct TStatusView {
  std::int64_t StartedUnixMs = 0;
  std::int64_t NowUnixMs = 0;
  std::uint32_t NowTick = 0;
  std::uint32_t Pid = 0;
  std::string Version;
  TLinkState Database;
  TLinkState Core;
  std::shared_ptr<const TStatusSnapshot> Snapshot;  // null before the first
};

// The verdict of a view, as the exit code of /STATUS.
enum TStatusCode {
  stRecording = 0,      // database connected, every enabled channel online, Core logged in
  stDegraded = 1,       // recording, but: a channel not online, none enabled, the Core service
                        // away, or objects left out
  stNotRunning = 3,     // no service answers
  stUnknown = 4,        // the answer did not come, or asking is not allowed
  stNotRecording = 150  // running, but it cannot record: the database is not connected, no
                        // object list has come yet (no work cycle ran), or the work thread is
                        // stuck
};

// The work thread has not published for this long (ms): it counts as stuck.
inline constexpr std::uint32_t StuckAfterMs = 15000;

// The code of View and the reasons for it (empty for stRecording).
TStatusCode StatusCodeOf(const TStatusView& View, std::vector<std::string>& Reasons);

// The view as an operator reads it, as JSON, and in the Prometheus text format.
std::string StatusText(const TStatusView& View);
std::string StatusJson(const TStatusView& View);
std::string StatusMetrics(const TStatusView& View);

// The service's side: the flags and the last snapshot, any thread.
class TStatusBoard {
 public:
  TStatusBoard();

  void SetDatabase(bool Up, const std::string& Detail = "");
  void SetCore(bool Up, const std::string& Detail = "");
  void Publish(std::shared_ptr<const TStatusSnapshot> Snapshot);
  TStatusView View() const;

 private:
  mutable std::mutex FLock;
  std::int64_t FStartedUnixMs;
  TLinkState FDatabase;                              // guarded by FLock
  TLinkState FCore;                                  // guarded by FLock
  std::shared_ptr<const TStatusSnapshot> FSnapshot;  // guarded by FLock
};

// Milliseconds since 1970 by the system's real-time clock.
std::int64_t UnixNowMs();

}  // namespace pelmar
