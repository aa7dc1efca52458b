// ctest-label: e2e
//
// The built PelCIDSvc with a receiver that sends 10 MiB of line noise on one channel, a receiver
// simulator's steady stream of reports on another, and the development Core service. The noise
// is random bytes with frame ends among them, a long run without any, and bursts that each end
// before a report. The service stays up, its memory does not grow with the noise, the steady
// channel is recorded and acknowledged all the while, and a report after the noise is recorded
// and acknowledged as the Sur-Gard protocol has it: at once when the noise ended with a frame's
// end, after the receiver's resend when the noise ran into it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "LoopbackPeer.h"
#include "ServiceE2E.h"
#include "SurGardFrames.h"
#include "Wait.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MiB = 1024 * 1024;

// Under a sanitizer the service keeps freed memory for a while (AddressSanitizer's quarantine)
// and shadows what it touches: its peak then says nothing of what the noise cost it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
constexpr char DC4 = 0x14;
constexpr char ACK = 0x06;

// Count random bytes from Seed, with frame ends (DC4) among them when Ends is set. Never "1" or
// "5", which begin a message: no run of the noise can be taken for a report or a link test, so
// every acknowledgement answers a frame of the test's.
std::string LineNoise(std::size_t Count, unsigned Seed, bool Ends) {
  std::mt19937 Random(Seed);
  std::string S;
  S.reserve(Count);
  while (S.size() < Count) {
    const char C = static_cast<char>(Random() & 0xFF);
    if (C != '1' && C != '5' && (Ends || C != DC4))
      S += C;
  }
  return S;
}

// Sends all of Bytes within Limit of real time, as fast as the other side reads.
bool SendAll(int Fd, std::string_view Bytes, std::chrono::seconds Limit) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Bytes.empty()) {
    if (std::chrono::steady_clock::now() > Deadline)
      return false;
    pollfd P{Fd, POLLOUT, 0};
    if (poll(&P, 1, 100) <= 0)
      continue;
    const ssize_t N = send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (N < 0 && errno != EAGAIN && errno != EINTR)
      return false;
    if (N > 0)
      Bytes.remove_prefix(static_cast<std::size_t>(N));
  }
  return true;
}

// A field of /proc/PID/status in kB: "VmHWM" (peak resident) or "VmPeak" (peak virtual).
std::int64_t MemoryKb(pid_t Pid, const std::string& Field) {
  const std::string Status = test::ReadFile("/proc/" + std::to_string(Pid) + "/status");
  const std::size_t At = Status.find(Field + ":");
  return At == std::string::npos ? -1 : std::stoll(Status.substr(At + Field.size() + 1));
}

// The report of the noisy receiver with zone Zone (3 hex digits): a burglary of account 1234.
std::string Report(int Zone) {
  char Digits[8];
  std::snprintf(Digits, sizeof Digits, "%03X", Zone);
  return test::ReportFrame("1234", 'E', "130", "01", Digits);
}

class HostileReceiverTest : public test::TServiceE2ETest {
 protected:
  // The rows of the noisy receiver's reports (account 1234) by zone.
  std::map<int, int> NoisyRows() {
    std::map<int, int> Rows;
    for (const auto& Row : Select("SELECT ZONE_IDX FROM CID_EVENTS WHERE ACCOUNT_IDX = 4660"))
      ++Rows[Row[0].AsInteger()];
    return Rows;
  }

  // Sends Bytes, which end with the report of Zone, and waits until that report is recorded and
  // an acknowledgement has come. An acknowledgement is owed only for a report: every one that
  // comes is for one of the test's.
  bool Delivered(const std::string& Bytes, int Zone) {
    if (!SendAll(Noisy.Fd(), Bytes, 120s))
      return false;
    std::size_t Acks = 0;
    return WaitUntil([&] {
      for (char C : Noisy.Receive(64, 0))
        Acks += C == ACK;
      return Acks > 0 && NoisyRows()[Zone] > 0;
    });
  }

  std::size_t SteadyAcks() { return ReceiverFrames("steady", "ACK").size(); }

  test::TLoopbackPeer Noisy;
};

TEST_F(HostileReceiverTest, LineNoiseCostsNeitherMemoryNorReports) {
  test::TLoopbackListener Listener;
  std::string Steady;
  for (int I = 0; I < 4000; ++I) {
    char Line[64];
    std::snprintf(Line, sizeof Line, "report 5678 E 602 %02X %03X\nwait 20\n", 1 + I / 4095,
                  1 + I % 4095);
    Steady += Line;
  }
  StartReceiver("steady", {"--tcp", "0", "--script", Dir.File("steady.txt", Steady)});
  const std::uint16_t SteadyPort = Receiver("steady").Port("ReceiverSim: listening on ");
  StartCore(R"({ "service": { "name": "ContactID" }, "channels": [
      { "id": 101, "name": "Noisy", "enabled": true, "comType": "tcp",
        "comAddress": ")" +
            Listener.Address() + R"(", "ackEvents": true, "receiverTimeout": 600 },
      { "id": 102, "name": "Steady", "enabled": true, "comType": "tcp",
        "comAddress": "127.0.0.1:)" +
            std::to_string(SteadyPort) + R"(", "ackEvents": true, "receiverTimeout": 600 } ],
    "accounts": [ { "id": 200, "name": "Shop", "enabled": true, "number": "1234" },
                  { "id": 300, "name": "Depot", "enabled": true, "number": "5678" } ] })");
  ASSERT_FALSE(HasFatalFailure());
  WriteProgramSettings();
  test::TToolProcess& Service = StartProgram();
  ASSERT_NE("", Service.WaitLine("is now online!")) << testing::PrintToString(Service.Lines());
  Noisy = Listener.Accept(static_cast<int>(test::Patience.count() * 1000));
  ASSERT_TRUE(Noisy.Valid());
  ASSERT_TRUE(Delivered(Report(0x001), 0x001));
  ASSERT_TRUE(WaitUntil([&] { return SteadyAcks() >= 5; }));
  const pid_t Pid = Service.Pid();
  const std::int64_t Resident = MemoryKb(Pid, "VmHWM");
  const std::int64_t Virtual = MemoryKb(Pid, "VmPeak");
  const std::size_t SteadyBefore = SteadyAcks();
  const auto Start = std::chrono::steady_clock::now();

  // 4 MiB of noise with frame ends, then a report after a frame's end: taken at once.
  ASSERT_TRUE(Delivered(LineNoise(4 * MiB, 1, true) + DC4 + Report(0x002), 0x002));
  // A run of 4 MiB without a frame's end, which the report then follows directly: the run's
  // tail and the report make one frame of the wrong length, and the report is taken when the
  // receiver sends it again.
  ASSERT_TRUE(Delivered(LineNoise(4 * MiB + 100, 2, false) + Report(0x003) + Report(0x003), 0x003));
  // Bursts of noise, each ending with a frame's end before a report.
  for (int I = 0; I < 64; ++I)
    ASSERT_TRUE(Delivered(LineNoise(32 * 1024, 10 + I, true) + DC4 + Report(0x100 + I), 0x100 + I))
        << "burst " << I;
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();

  // The steady receiver was read on meanwhile, none of its reports given up.
  const std::size_t SteadyDuring = SteadyAcks() - SteadyBefore;
  EXPECT_LT(10u, SteadyDuring);
  EXPECT_EQ(0u, ReceiverFrames("steady", "FAILED").size());
  const std::int64_t ResidentGrowth = MemoryKb(Pid, "VmHWM") - Resident;
  const std::int64_t VirtualGrowth = MemoryKb(Pid, "VmPeak") - Virtual;
  std::printf(
      "10 MiB of noise in %.1f s; steady reports acknowledged meanwhile: %zu; peak "
      "resident +%lld kB, peak virtual +%lld kB\n",
      Seconds, SteadyDuring, static_cast<long long>(ResidentGrowth),
      static_cast<long long>(VirtualGrowth));
  if (!Sanitized) {
    EXPECT_LT(ResidentGrowth, 4 * 1024) << "kB more resident memory at the peak";
    EXPECT_LT(VirtualGrowth, 64 * 1024) << "kB more virtual memory at the peak";
  }

  // Every report of the noisy receiver is recorded once. The one that ran into the noise is
  // recorded from the copy sent again, and from the first as well only if the service read that
  // more than a second after the noise (a pause ends a frame).
  std::map<int, int> Rows = NoisyRows();
  for (int Zone : {0x001, 0x002})
    EXPECT_EQ(1, Rows[Zone]) << Zone;
  EXPECT_LE(1, Rows[0x003]);
  EXPECT_GE(2, Rows[0x003]);
  for (int I = 0; I < 64; ++I)
    EXPECT_EQ(1, Rows[0x100 + I]) << I;
  // Every acknowledged report of the steady receiver is recorded (read in this order: a report
  // is acknowledged once its row is committed).
  const std::vector<std::string> SteadyAcked = ReceiverFrames("steady", "ACK");
  std::map<int, int> SteadyRows;
  for (const auto& Row :
       Select("SELECT GROUP_IDX * 4096 + ZONE_IDX FROM CID_EVENTS WHERE ACCOUNT_IDX = 22136"))
    ++SteadyRows[Row[0].AsInteger()];
  for (const std::string& Frame : SteadyAcked)
    EXPECT_LT(0, SteadyRows[std::stoi(Frame.substr(10, 2), nullptr, 16) * 4096 +
                            std::stoi(Frame.substr(13, 3), nullptr, 16)])
        << Frame;
  // Still up.
  EXPECT_TRUE(Delivered(Report(0x005), 0x005));
}

}  // namespace
}  // namespace pelmar
