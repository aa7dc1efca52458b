// ctest-label: e2e
//
// The built PelCIDSvc with a DC-09 channel, the private Firebird server, the development Core
// service and panel simulators on loopback: reports over TCP and UDP, plain and encrypted,
// recorded and acknowledged; a panel whose clock is off NAKed until it sets it; presences from
// NULL polls and silence; a plain message from an account that has a key refused; and kill -9
// during a stream, after which every report a panel saw acknowledged is in the database.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ChannelKeys.h"
#include "Registry.h"
#include "ServiceE2E.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

const std::string Key = "01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10";
constexpr std::int32_t ChannelID = 103;

// A loopback port that is free for TCP and UDP at the moment of asking.
std::uint16_t FreePort() {
  for (int Try = 0; Try < 20; ++Try) {
    const int Tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int Udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(A);
    std::uint16_t Port = 0;
    if (::bind(Tcp, reinterpret_cast<sockaddr*>(&A), sizeof(A)) == 0 &&
        ::getsockname(Tcp, reinterpret_cast<sockaddr*>(&A), &Length) == 0 &&
        ::bind(Udp, reinterpret_cast<sockaddr*>(&A), sizeof(A)) == 0)
      Port = ntohs(A.sin_port);
    ::close(Tcp);
    ::close(Udp);
    if (Port != 0)
      return Port;
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

// A report as a panel simulator's log names it and as the database keeps it: account number,
// group and zone (the simulator's decimal digits, which the service reads as hexadecimal).
using TReportKey = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

// The reports a simulator's log shows acknowledged ("<ms> ACK <acct> <seq> ADM-CID:1130:GG:ZZZ").
std::vector<TReportKey> AcknowledgedReports(const std::string& LogFile) {
  std::vector<TReportKey> Keys;
  std::ifstream In(LogFile);
  for (std::string Line; std::getline(In, Line);) {
    std::istringstream Words(Line);
    std::string Time, Event, Account, Sequence, Message;
    if (!(Words >> Time >> Event >> Account >> Sequence >> Message) || Event != "ACK" ||
        Message.rfind("ADM-CID:", 0) != 0)
      continue;
    Keys.emplace_back(std::stoi(Account, nullptr, 16),
                      std::stoi(Message.substr(13, 2), nullptr, 16),
                      std::stoi(Message.substr(16, 3), nullptr, 16));
  }
  return Keys;
}

class PanelChannelTest : public test::TServiceE2ETest {
 protected:
  // The Core service with one DC-09 channel (ReceiverTimeout seconds), accounts 1234 (ID 200)
  // and 5678 (ID 300, with a key of its own) of the installation; the program's settings.
  void StartPeers(int ReceiverTimeout = 60) {
    Port = FreePort();
    ASSERT_NE(0, Port);
    StartCore(R"({ "service": { "name": "ContactID" },
      "channels": [ { "id": 103, "name": "IP panels", "enabled": true, "comType": "dc09",
                      "comAddress": "127.0.0.1:)" +
              std::to_string(Port) + R"(", "receiverTimeout": )" + std::to_string(ReceiverTimeout) +
              R"( } ],
      "accounts": [ { "id": 200, "name": "Shop", "enabled": true, "number": "1234" },
                    { "id": 300, "name": "Bank", "enabled": true, "number": "5678" } ],
      "groups": [ { "id": 210, "name": "Floor", "account": 200, "number": "01" } ] })");
    ASSERT_FALSE(HasFatalFailure());
    WriteProgramSettings();
    TRegistry Store(ProgramSettingsDir());
    TChannelKeys::Store(Store, "Software\\PelMar\\ContactID", ChannelID, Key, "5678");
  }

  // Starts the program and waits until its channel takes connections.
  void StartListening() {
    StartProgram();
    ASSERT_NE("", Program().WaitLine("1 IP panel account key(s)"))
        << testing::PrintToString(Program().Lines());
    ASSERT_TRUE(WaitUntil([this] { return Accepts(); }))
        << testing::PrintToString(Program().Lines());
  }
  bool Accepts() const {
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(Port);
    const bool Connected = ::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) == 0;
    ::close(Fd);
    return Connected;
  }

  // A panel simulator towards the channel, its log in the test's directory as Name.log.
  test::TToolProcess& Panel(const std::string& Name, const std::string& Transport,
                            std::vector<std::string> Args) {
    Args.insert(Args.begin(), {"--" + Transport, "127.0.0.1:" + std::to_string(Port), "--quiet",
                               "--log", PanelLog(Name)});
    auto& Made = Panels[Name];
    Made = std::make_unique<test::TToolProcess>(test::BuiltToolPath("PanelSim"), Args);
    return *Made;
  }
  std::string PanelLog(const std::string& Name) const { return Dir.File(Name + ".log"); }
  std::vector<std::string> PanelLines(const std::string& Name, const std::string& Event) {
    std::vector<std::string> Lines;
    std::ifstream In(PanelLog(Name));
    for (std::string Line; std::getline(In, Line);)
      if (Line.find(" " + Event + " ") != std::string::npos)
        Lines.push_back(Line);
    return Lines;
  }

  // The rows of CID_EVENTS: account number, event code, account ID (-1 for none).
  std::multiset<std::tuple<std::int32_t, std::int32_t, std::int32_t>> Recorded() {
    std::multiset<std::tuple<std::int32_t, std::int32_t, std::int32_t>> Rows;
    for (auto& Row : Select("SELECT ACCOUNT_IDX, EVENT_CODE, ACCOUNT_ID FROM CID_EVENTS"))
      Rows.emplace(Row[0].AsInteger(), Row[1].AsInteger(),
                   Row[2].IsNull() ? -1 : Row[2].AsInteger());
    return Rows;
  }

  std::uint16_t Port = 0;
  std::map<std::string, std::unique_ptr<test::TToolProcess>> Panels;
};

// Plain and encrypted panels over TCP and UDP: every report recorded once and acknowledged.
TEST_F(PanelChannelTest, PlainAndEncryptedReportsOverTcpAndUdp) {
  StartPeers();
  ASSERT_FALSE(HasFatalFailure());
  StartListening();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> Three = {"--count", "3", "--ack-timeout", "5000"};
  auto With = [&](std::vector<std::string> Args) {
    Args.insert(Args.end(), Three.begin(), Three.end());
    return Args;
  };
  auto& PlainTcp = Panel("plain-tcp", "tcp", With({"--account", "1234"}));
  auto& PlainUdp = Panel("plain-udp", "udp", With({"--account", "1234", "--seq", "100"}));
  auto& KeyedTcp = Panel("keyed-tcp", "tcp", With({"--account", "5678", "--key", Key}));
  auto& KeyedUdp =
      Panel("keyed-udp", "udp", With({"--account", "5678", "--key", Key, "--seq", "100"}));
  for (auto* Sim : {&PlainTcp, &PlainUdp, &KeyedTcp, &KeyedUdp})
    EXPECT_EQ(0, Sim->WaitExit()) << testing::PrintToString(Sim->Lines());
  const auto Rows = Recorded();
  EXPECT_EQ(6u, Rows.count({0x1234, 1304, 200}));
  EXPECT_EQ(6u, Rows.count({0x5678, 1304, 300}));
  EXPECT_EQ(12u, Rows.size());
  for (const char* Name : {"plain-tcp", "plain-udp", "keyed-tcp", "keyed-udp"})
    EXPECT_TRUE(PanelLines(Name, "RESEND").empty()) << Name << " had to send again";
}

// A panel whose clock is two minutes ahead is NAKed with the receiver's time, sets its clock by
// it and is then acknowledged; a plain message from the account that has a key is refused with
// a DUH and logged, and nothing of it is recorded.
TEST_F(PanelChannelTest, SkewedClockNakedAndPlainMessageOfAKeyedAccountRefused) {
  StartPeers();
  ASSERT_FALSE(HasFatalFailure());
  StartListening();
  ASSERT_FALSE(HasFatalFailure());
  auto& Skewed = Panel("skewed", "tcp", {"--account", "1234", "--skew", "120"});
  EXPECT_EQ(0, Skewed.WaitExit()) << testing::PrintToString(Skewed.Lines());
  EXPECT_EQ(1u, PanelLines("skewed", "NAK").size());
  EXPECT_EQ(1u, PanelLines("skewed", "ACK").size());
  auto& Plain = Panel("plain", "tcp", {"--account", "5678", "--retries", "0"});
  EXPECT_EQ(1, Plain.WaitExit());
  EXPECT_EQ(1u, PanelLines("plain", "DUH").size());
  EXPECT_EQ(1u, Recorded().size()) << "the skewed panel's report only";
  const auto Log = WaitRows(
      "SELECT PARAM1, PARAM2 FROM SYS_EVENT_LOG WHERE EVENT_CODE = 11 AND OBJECT_ID = 103 AND "
      "PARAM2 CONTAINING 'has a key'");
  ASSERT_FALSE(Log.empty());
  EXPECT_EQ("IP panel message refused", Log[0][0].AsString());
}

// With a ReceiverTimeout of 1 s: a panel that polls keeps its presence, a silent one is lost
// (event 9301 with its account's object) and present again (9300) when it reports.
TEST_F(PanelChannelTest, PollsKeepAPanelPresentAndSilenceLosesIt) {
  StartPeers(1);
  ASSERT_FALSE(HasFatalFailure());
  StartListening();
  ASSERT_FALSE(HasFatalFailure());
  auto& Polling =
      Panel("polling", "tcp", {"--account", "1234", "--nulls", "100", "--interval", "200"});
  auto& Silent = Panel("silent", "udp", {"--account", "5678", "--key", Key});
  EXPECT_EQ(0, Silent.WaitExit());
  const auto Lost = WaitRows("SELECT OBJECT_ID, PARAM1 FROM SYS_EVENT_LOG WHERE EVENT_CODE = 9301");
  ASSERT_EQ(1u, Lost.size());
  EXPECT_EQ(300, Lost[0][0].AsInteger());
  EXPECT_EQ("5678", Lost[0][1].AsString());
  auto& Back = Panel("back", "udp", {"--account", "5678", "--key", Key, "--seq", "50"});
  EXPECT_EQ(0, Back.WaitExit());
  const auto Online = WaitRows("SELECT OBJECT_ID FROM SYS_EVENT_LOG WHERE EVENT_CODE = 9300");
  ASSERT_EQ(1u, Online.size());
  EXPECT_EQ(300, Online[0][0].AsInteger());
  EXPECT_TRUE(
      Select("SELECT 1 FROM SYS_EVENT_LOG WHERE EVENT_CODE = 9301 AND OBJECT_ID = 200").empty())
      << "the polling panel was never lost";
  Polling.Stop();
}

// Twenty panels stream reports while the program is killed with SIGKILL at random moments and
// started again: every report a panel saw acknowledged is in CID_EVENTS afterwards (one stored
// but not yet acknowledged when the program died is sent again and may be stored twice).
TEST_F(PanelChannelTest, KilledDuringAStreamLosesNoAcknowledgedReport) {
  StartPeers();
  ASSERT_FALSE(HasFatalFailure());
  auto& Stream = Panel("stream", "tcp",
                       {"--panels", "20", "--account", "1000", "--count", "40", "--ack-timeout",
                        "1000", "--retries", "1000", "--reconnect", "200"});
  std::mt19937 Random(std::random_device{}());
  auto Acked = [&] { return PanelLines("stream", "ACK").size(); };
  for (int Round = 0; Round < 5; ++Round) {
    StartListening();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t Target = Acked() + 1 + Random() % 60;
    WaitUntil([&] { return Acked() >= std::min<std::size_t>(Target, 800); });
    kill(Program().Pid(), SIGKILL);
    EXPECT_EQ(128 + SIGKILL, Program().WaitExit());
  }
  StartListening();
  ASSERT_FALSE(HasFatalFailure());
  // The rest of the stream may take a while on a loaded machine: the wait fails only when no
  // acknowledgement came for a whole Patience.
  for (std::size_t Seen = Acked(); Seen < 800;) {
    if (!WaitUntil([&] { return Acked() > Seen; }))
      break;
    Seen = Acked();
  }
  EXPECT_EQ(0, Stream.WaitExit()) << testing::PrintToString(Stream.Lines());

  std::map<TReportKey, int> Rows;
  for (auto& Row : Select("SELECT ACCOUNT_IDX, GROUP_IDX, ZONE_IDX FROM CID_EVENTS"))
    ++Rows[{Row[0].AsInteger(), Row[1].AsInteger(), Row[2].AsInteger()}];
  const auto Keys = AcknowledgedReports(PanelLog("stream"));
  EXPECT_EQ(800u, Keys.size());
  int Missing = 0;
  for (const TReportKey& K : Keys)
    if (Rows.count(K) == 0)
      ++Missing;
  EXPECT_EQ(0, Missing) << "acknowledged but not recorded";
}

}  // namespace
}  // namespace pelmar
