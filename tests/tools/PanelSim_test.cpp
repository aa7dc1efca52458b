// ctest-label: os
//
// The panel simulator, run as the built program, against a DC-09 receiver of the test's own on
// the loopback interface. The receiver reads with the service's DC-09 reader (an independent check
// of what the simulator writes: the two share no code) and answers as each test tells it: ACK,
// NAK, DUH, a wrong answer, silence, a closed connection. Protocol time-outs are the tool's
// options, short where a test waits for one and long where one must not happen; every wait is
// bounded, and every child process is ended by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "DC09Protocol.h"
#include "ToolProcess.h"
#include "Wait.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using test::Patience;

// An answer time-out that no test run comes near: the messages of a test that uses it are
// answered at once, so any resend would be a fault.
const std::string NeverTimesOut = "30000";
// An answer time-out for tests that wait for one: long enough that an answer given at once is
// never late on a loaded machine.
const std::string ShortTimeout = "1000";

const std::string Key128 = "01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10";

TDC09Key KeyBytes(const std::string& Hex) {
  TDC09Key Key;
  for (std::size_t I = 0; I + 1 < Hex.size(); I += 2)
    Key.push_back(static_cast<std::uint8_t>(std::stoi(Hex.substr(I, 2), nullptr, 16)));
  return Key;
}

// The built tool as a child process.
class TSim : public test::TToolProcess {
 public:
  explicit TSim(const std::vector<std::string>& Args)
      : TToolProcess(test::BuiltToolPath("PanelSim"), Args) {}
};

// One line of the tool's log file: "<unix-ms> <EVENT> <panel> <seq> <details...>".
struct TLogLine {
  long long Ms = 0;
  std::string Event;
  std::string Panel;
  std::string Sequence;
  std::vector<std::string> Words;  // the details

  // The event with its key=value details: "RESEND attempt=2 reason=timeout". A NAK's time and
  // clock offset depend on the second the test ran in, and are left out.
  std::string Brief() const {
    std::string S = Event;
    for (const std::string& W : Words)
      if (W.find('=') != std::string::npos && W.rfind("time=", 0) != 0 &&
          W.rfind("offset=", 0) != 0)
        S += " " + W;
    return S;
  }
};

std::vector<TLogLine> ReadLog(const std::string& Path) {
  std::vector<TLogLine> Lines;
  std::ifstream In(Path);
  for (std::string Text; std::getline(In, Text);) {
    std::istringstream Words(Text);
    TLogLine L;
    Words >> L.Ms >> L.Event >> L.Panel >> L.Sequence;
    for (std::string W; Words >> W;)
      L.Words.push_back(W);
    Lines.push_back(L);
  }
  return Lines;
}

// The lines of Events (of Panel, when given), in order.
std::vector<TLogLine> Only(const std::vector<TLogLine>& Log, const std::set<std::string>& Events,
                           const std::string& Panel = "") {
  std::vector<TLogLine> Out;
  for (const TLogLine& L : Log)
    if (Events.count(L.Event) && (Panel.empty() || L.Panel == Panel))
      Out.push_back(L);
  return Out;
}

std::vector<std::string> Briefs(const std::vector<TLogLine>& Lines) {
  std::vector<std::string> Out;
  for (const TLogLine& L : Lines)
    Out.push_back(L.Brief());
  return Out;
}

const std::set<std::string> MessageEvents = {"SEND", "RESEND", "ACK",  "NAK",
                                             "DUH",  "FAILED", "STRAY"};

std::string LastLine(const std::vector<TLogLine>& Log) {
  return Log.empty() ? "" : Log.back().Brief();
}

std::string SequenceOf(std::size_t N) {
  std::string Text = std::to_string(N);
  return std::string(4 - std::min<std::size_t>(4, Text.size()), '0') + Text;
}

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// A DC-09 receiver on 127.0.0.1 with a port of the system's choosing, over TCP (a connection per
// panel) or UDP. It reads each message with the service's reader and answers what Policy says
// (by default an ACK, encrypted for an encrypted message). Polled on the test's thread.
class TTestReceiver {
 public:
  struct TReceived {
    std::string Text;  // between LF and CR
    TDC09Parsed Parsed;
    std::string Host;  // where it came from
    std::uint16_t Port = 0;
    int Connection = 0;  // the TCP connection's number from 1; 0 for UDP
    std::string Account() const { return Parsed.Message.Account.value_or(""); }
  };
  struct TReply {
    std::string Bytes;   // sent back; nothing when empty
    bool Close = false;  // then the TCP connection is closed
  };
  using TPolicy = std::function<TReply(const TReceived&)>;

  explicit TTestReceiver(bool Udp = false, TDC09KeyOf Keys = {})
      : FUdp(Udp), FKeys(std::move(Keys)) {
    FSocket = socket(AF_INET, (Udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof A;
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        (!Udp && listen(FSocket, 64) != 0) ||
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&A), &Length) != 0)
      throw std::runtime_error("cannot set up the test receiver");
    FPort = ntohs(A.sin_port);
  }
  ~TTestReceiver() {
    for (const auto& C : FConnections)
      close(C->Fd);
    close(FSocket);
  }
  TTestReceiver(const TTestReceiver&) = delete;
  TTestReceiver& operator=(const TTestReceiver&) = delete;

  std::string Target() const { return "127.0.0.1:" + std::to_string(FPort); }

  // The ACK of R, encrypted with the account's key when R was; nothing for a message that did
  // not read.
  std::string Ack(const TReceived& R) const { return Answer("ACK", R); }
  std::string Duh(const TReceived& R) const { return Answer("DUH", R); }
  // A NAK with the receiver's clock OffsetSeconds off the machine's.
  static std::string Nak(std::int64_t OffsetSeconds = 0) {
    return DC09Nak(TDC09Time::FromUnixSeconds(Now() + OffsetSeconds));
  }

  // Accepts, reads and answers whatever came within TimeoutMs.
  void Poll(int TimeoutMs = 5) {
    std::vector<pollfd> Fds = {{FSocket, POLLIN, 0}};
    for (const auto& C : FConnections)
      Fds.push_back({C->Fd, POLLIN, 0});
    if (poll(Fds.data(), Fds.size(), TimeoutMs) <= 0)
      return;
    if (Fds[0].revents & POLLIN)
      FUdp ? ReadDatagrams() : Accept();
    for (std::size_t I = 1; I < Fds.size(); ++I)
      if (Fds[I].revents != 0)
        ReadConnection(*FConnections[I - 1]);
    std::erase_if(FConnections, [](const auto& C) {
      if (C->Closed)
        close(C->Fd);
      return C->Closed;
    });
  }

  // Polls until Condition holds; false when Patience ran out first.
  bool PollUntil(const std::function<bool()>& Condition) {
    return test::WaitUntil(Patience, [&] {
      Poll();
      return Condition();
    });
  }

  // Polls until the simulator has ended; its exit code, or -1.
  int PollUntilExit(TSim& Sim) {
    PollUntil([&] { return Sim.Exited(); });
    return Sim.WaitExit();
  }

  // The messages of Account, in the order they came.
  std::vector<TReceived> Of(const std::string& Account) const {
    std::vector<TReceived> Out;
    for (const TReceived& R : Received)
      if (R.Account() == Account)
        Out.push_back(R);
    return Out;
  }

  TPolicy Policy;
  std::vector<TReceived> Received;
  int Connections = 0;

 private:
  struct TConnection {
    int Fd = -1;
    int Number = 0;
    std::string Host;
    std::uint16_t Port = 0;
    TDC09Stream Stream;
    bool Closed = false;
  };

  std::string Answer(const std::string& Id, const TReceived& R) const {
    if (R.Parsed.Fault != TDC09Fault::None)
      return "";
    std::optional<TDC09Key> Key;
    if (FKeys && R.Parsed.Message.Encrypted)
      Key = FKeys(R.Account());
    return DC09Answer(Id, R.Parsed.Message, Key ? &*Key : nullptr,
                      TDC09Time::FromUnixSeconds(Now()));
  }

  static std::pair<std::string, std::uint16_t> HostOf(const sockaddr_in& A) {
    char Host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &A.sin_addr, Host, sizeof Host);
    return {Host, ntohs(A.sin_port)};
  }

  void Accept() {
    for (;;) {
      sockaddr_in Peer{};
      socklen_t Length = sizeof Peer;
      int Fd = accept4(FSocket, reinterpret_cast<sockaddr*>(&Peer), &Length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (Fd < 0)
        return;
      auto C = std::make_unique<TConnection>();
      C->Fd = Fd;
      C->Number = ++Connections;
      std::tie(C->Host, C->Port) = HostOf(Peer);
      FConnections.push_back(std::move(C));
    }
  }

  void ReadConnection(TConnection& C) {
    char Buffer[4096];
    for (;;) {
      ssize_t N = recv(C.Fd, Buffer, sizeof Buffer, 0);
      if (N < 0 && errno == EAGAIN)
        return;
      if (N <= 0) {
        C.Closed = true;
        return;
      }
      std::vector<std::string> Messages;
      C.Stream.Feed(std::string_view(Buffer, static_cast<std::size_t>(N)), Messages);
      for (const std::string& Text : Messages) {
        TReply Reply = Take(Text, C.Host, C.Port, C.Number);
        if (!Reply.Bytes.empty())
          send(C.Fd, Reply.Bytes.data(), Reply.Bytes.size(), MSG_NOSIGNAL);
        if (Reply.Close) {
          C.Closed = true;
          return;
        }
      }
    }
  }

  void ReadDatagrams() {
    char Buffer[4096];
    for (;;) {
      sockaddr_in Peer{};
      socklen_t Length = sizeof Peer;
      ssize_t N =
          recvfrom(FSocket, Buffer, sizeof Buffer, 0, reinterpret_cast<sockaddr*>(&Peer), &Length);
      if (N <= 0)
        return;
      auto [Host, Port] = HostOf(Peer);
      TDC09Stream Stream;
      std::vector<std::string> Messages;
      Stream.Feed(std::string_view(Buffer, static_cast<std::size_t>(N)), Messages);
      for (const std::string& Text : Messages) {
        TReply Reply = Take(Text, Host, Port, 0);
        if (!Reply.Bytes.empty())
          sendto(FSocket, Reply.Bytes.data(), Reply.Bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&Peer), Length);
      }
    }
  }

  TReply Take(const std::string& Text, const std::string& Host, std::uint16_t Port,
              int Connection) {
    Received.push_back({Text, ParseDC09(Text, FKeys), Host, Port, Connection});
    const TReceived& R = Received.back();
    return Policy ? Policy(R) : TReply{Ack(R)};
  }

  bool FUdp;
  TDC09KeyOf FKeys;
  int FSocket = -1;
  std::uint16_t FPort = 0;
  std::vector<std::unique_ptr<TConnection>> FConnections;
};

class PanelSimTest : public ::testing::Test {
 protected:
  test::TTempDir Dir;
  const std::string LogFile = Dir.File("panels.log");
};

// Without a timestamp a message is fully determined by the options: the frames are compared
// byte for byte with CRCs worked out independently (the first is a published example).
TEST_F(PanelSimTest, FramesHaveTheLayoutAndCrc) {
  struct {
    std::vector<std::string> Args;
    std::vector<std::string> Want;  // what lies between LF and CR, in the order sent
  } Cases[] = {
      {{"--nulls", "1", "--account", "8312", "--seq", "0"}, {"FE2E0013\"NULL\"0000L0#8312[]"}},
      {{}, {"BEEA0027\"ADM-CID\"0001L0#1234[#1234|1130 01 001]"}},
      {{"--receiver", "12", "--line", "3", "--account", "0ABC", "--event", "3602", "--xdata",
        "S13"},
       {"B4ED002F\"ADM-CID\"0001R12L3#0ABC[#0ABC|3602 01 001][S13]"}},
      {{"--seq", "9999", "--count", "2"},
       {"76CE0027\"ADM-CID\"9999L0#1234[#1234|1130 01 001]",
        "4EEA0027\"ADM-CID\"0001L0#1234[#1234|1130 01 002]"}},
      {{"--nulls", "1", "--seq", "42", "--receiver", "0", "--panels", "2", "--account", "FFFF"},
       {"C49D0016\"NULL\"0042R0L0#10000[]", "F0C40015\"NULL\"0042R0L0#FFFF[]"}},
  };
  for (const auto& C : Cases) {
    std::string Context;
    for (const std::string& A : C.Args)
      Context += A + " ";
    TTestReceiver Receiver;
    std::vector<std::string> Args = {"--tcp", Receiver.Target(), "--no-time", "--ack-timeout",
                                     NeverTimesOut};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    TSim Sim(Args);
    EXPECT_EQ(0, Receiver.PollUntilExit(Sim)) << Context << "\n" << Sim.Output();

    std::vector<std::string> Got;
    for (const auto& R : Receiver.Received) {
      Got.push_back(R.Text);
      EXPECT_EQ(TDC09Fault::None, R.Parsed.Fault) << R.Text << ": " << R.Parsed.Reason;
      EXPECT_FALSE(R.Parsed.Message.Time.has_value()) << R.Text;
    }
    // Two panels send at the same time: their order is not fixed; each has its own sequence.
    if (Receiver.Connections > 1)
      std::sort(Got.begin(), Got.end());
    EXPECT_EQ(C.Want, Got) << Context;
  }
}

// Reports carry the Contact ID the options name, timestamps are UTC on the panel's clock: the
// machine's, --skew seconds ahead.
TEST_F(PanelSimTest, ReportsCarryTheirEventAndTheTimeOfThePanelClock) {
  struct {
    const char* Skew;
    std::int64_t WantAhead;
  } Cases[] = {{"0", 0}, {"3600", 3600}, {"-400000000", -400000000}};
  for (const auto& C : Cases) {
    TTestReceiver Receiver;
    const std::int64_t Before = Now();
    TSim Sim({"--tcp", Receiver.Target(), "--skew", C.Skew, "--event", "3401", "--account", "4321",
              "--ack-timeout", NeverTimesOut});
    EXPECT_EQ(0, Receiver.PollUntilExit(Sim)) << C.Skew << "\n" << Sim.Output();
    const std::int64_t After = Now();

    ASSERT_EQ(1u, Receiver.Received.size()) << C.Skew;
    const TDC09Message& M = Receiver.Received[0].Parsed.Message;
    EXPECT_EQ("ADM-CID", M.Id);
    EXPECT_EQ("4321", M.Account.value_or(""));
    ASSERT_TRUE(M.Time.has_value()) << Receiver.Received[0].Text;
    EXPECT_GE(M.Time->UnixSeconds(), Before + C.WantAhead) << Receiver.Received[0].Text;
    EXPECT_LE(M.Time->UnixSeconds(), After + C.WantAhead) << Receiver.Received[0].Text;
    TDC09Report Report = ParseAdmCid(M);
    EXPECT_EQ(0x4321u, Report.Msg.Account);
    EXPECT_EQ(qfRestore, Report.Msg.Qualifier);
    EXPECT_EQ(0x401, Report.Msg.Code);
    EXPECT_EQ(1, Report.Msg.Group);
    EXPECT_EQ(1u, Report.Msg.Zone);
  }
}

TEST_F(PanelSimTest, EncryptedMessagesReadWithTheirKeyOnly) {
  struct {
    const char* KeyText;  // as given to the tool
    std::string KeyHex;   // the same key, packed
    std::vector<std::string> Args;
    const char* WantId;
    const char* WantData;
  } Cases[] = {
      {"01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10",
       "0102030405060708090A0B0C0D0E0F10",
       {"--xdata", "S13"},
       "ADM-CID",
       "#1234|1130 01 001"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617",
       "000102030405060708090A0B0C0D0E0F1011121314151617",
       {"--event", "6602", "--receiver", "5"},
       "ADM-CID",
       "#1234|6602 01 001"},
      {"A0:A1:A2:A3:A4:A5:A6:A7:A8:A9:AA:AB:AC:AD:AE:AF:B0:B1:B2:B3:B4:B5:B6:B7:B8:B9:BA:BB:BC:BD:"
       "BE:BF",
       "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF",
       {},
       "ADM-CID",
       "#1234|1130 01 001"},
      {"01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10",
       "0102030405060708090A0B0C0D0E0F10",
       {"--nulls", "1"},
       "NULL",
       ""},
  };
  for (const auto& C : Cases) {
    const TDC09Key Key = KeyBytes(C.KeyHex);
    TTestReceiver Receiver(false, [&](const std::string&) { return std::optional(Key); });
    std::vector<std::string> Args = {"--tcp",         Receiver.Target(), "--key", C.KeyText,
                                     "--ack-timeout", NeverTimesOut,     "--log", LogFile};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    TSim Sim(Args);
    EXPECT_EQ(0, Receiver.PollUntilExit(Sim)) << C.KeyText << "\n" << Sim.Output();
    EXPECT_EQ((std::vector<std::string>{"SEND attempt=1", "ACK attempts=1"}),
              Briefs(Only(ReadLog(LogFile), MessageEvents)))
        << C.KeyText;

    ASSERT_EQ(1u, Receiver.Received.size()) << C.KeyText;
    const auto& R = Receiver.Received[0];
    // In clear up to the data's "[", then nothing but the hex of whole blocks.
    const std::string Clear = std::string("\"*") + C.WantId + "\"0001";
    EXPECT_EQ(Clear, R.Text.substr(8, Clear.size())) << R.Text;
    const std::string Cipher = R.Text.substr(R.Text.find('[') + 1);
    EXPECT_EQ(0u, Cipher.size() % 32) << R.Text;
    EXPECT_EQ(std::string::npos, Cipher.find_first_not_of("0123456789ABCDEF")) << R.Text;

    ASSERT_EQ(TDC09Fault::None, R.Parsed.Fault) << R.Text << ": " << R.Parsed.Reason;
    const TDC09Message& M = R.Parsed.Message;
    EXPECT_TRUE(M.Encrypted);
    EXPECT_EQ(C.WantId, M.Id);
    EXPECT_EQ(C.WantData, M.Data);
    EXPECT_TRUE(M.Time.has_value());
    const bool WithXData = !C.Args.empty() && C.Args[0] == "--xdata";
    EXPECT_EQ(WithXData ? std::vector<std::string>{"S13"} : std::vector<std::string>{},
              M.ExtraData);

    // Another key of the same length gives no readable text.
    TDC09Key Wrong = Key;
    Wrong[0] ^= 0x01;
    TDC09Parsed Other = ParseDC09(R.Text, [&](const std::string&) { return std::optional(Wrong); });
    EXPECT_EQ(TDC09Fault::Decrypt, Other.Fault) << C.KeyText;
  }
}

// A plain ACK does not acknowledge an encrypted message: the panel waits on and sends again.
TEST_F(PanelSimTest, PlainAckIsNoAnswerToAnEncryptedMessage) {
  const TDC09Key Key = KeyBytes("0102030405060708090A0B0C0D0E0F10");
  TTestReceiver Receiver(false, [&](const std::string&) { return std::optional(Key); });
  Receiver.Policy = [&](const TTestReceiver::TReceived& R) {
    if (Receiver.Received.size() > 1)
      return TTestReceiver::TReply{Receiver.Ack(R)};
    TDC09Message Plain = R.Parsed.Message;
    Plain.Encrypted = false;
    return TTestReceiver::TReply{DC09Answer("ACK", Plain, nullptr, TDC09Time())};
  };
  TSim Sim({"--tcp", Receiver.Target(), "--key", Key128, "--ack-timeout", ShortTimeout, "--log",
            LogFile});
  EXPECT_EQ(0, Receiver.PollUntilExit(Sim)) << Sim.Output();
  EXPECT_EQ((std::vector<std::string>{"SEND attempt=1", "STRAY reason=plain id=ACK",
                                      "RESEND attempt=2 reason=timeout", "ACK attempts=2"}),
            Briefs(Only(ReadLog(LogFile), MessageEvents)));
}

// How a panel takes each kind of answer. One run, one panel per case: the receiver answers each
// account's attempts as its case says.
TEST_F(PanelSimTest, AnswersDecideBetweenAcknowledgedResentAndFailed) {
  enum TDo { Ack, Silent, Nak, Duh, OtherSequence, BadCrc, OtherAccount, Close };
  struct {
    const char* Name;
    std::vector<TDo> Answers;  // to each attempt in turn
    std::vector<std::string> Want;
  } Cases[] = {
      {"acknowledged at once", {Ack}, {"SEND attempt=1", "ACK attempts=1"}},
      {"silence, then acknowledged",
       {Silent, Ack},
       {"SEND attempt=1", "RESEND attempt=2 reason=timeout", "ACK attempts=2"}},
      {"silence until the retries are used up",
       {Silent, Silent, Silent},
       {"SEND attempt=1", "RESEND attempt=2 reason=timeout", "RESEND attempt=3 reason=timeout",
        "FAILED attempts=3 reason=timeout"}},
      {"DUH fails at once",
       {Duh},
       {"SEND attempt=1", "DUH attempt=1", "FAILED attempts=1 reason=duh"}},
      {"NAK, then acknowledged",
       {Nak, Ack},
       {"SEND attempt=1", "NAK attempt=1", "RESEND attempt=2 reason=nak", "ACK attempts=2"}},
      {"NAK every time",
       {Nak, Nak, Nak},
       {"SEND attempt=1", "NAK attempt=1", "RESEND attempt=2 reason=nak", "NAK attempt=2",
        "RESEND attempt=3 reason=nak", "NAK attempt=3", "FAILED attempts=3 reason=nak"}},
      {"an ACK of another sequence number is no answer",
       {OtherSequence, Ack},
       {"SEND attempt=1", "STRAY reason=sequence id=ACK", "RESEND attempt=2 reason=timeout",
        "ACK attempts=2"}},
      {"an answer with a bad CRC is no answer",
       {BadCrc, Ack},
       {"SEND attempt=1", "STRAY reason=crc", "RESEND attempt=2 reason=timeout", "ACK attempts=2"}},
      {"an ACK of another account is no answer",
       {OtherAccount, Ack},
       {"SEND attempt=1", "STRAY reason=header id=ACK", "RESEND attempt=2 reason=timeout",
        "ACK attempts=2"}},
      {"a closed connection, then acknowledged on the next",
       {Close, Ack},
       {"SEND attempt=1", "RESEND attempt=2 reason=timeout", "ACK attempts=2"}},
  };
  const int Panels = static_cast<int>(std::size(Cases));
  auto AccountOf = [](int Case) { return std::to_string(2000 + Case); };
  std::map<std::string, int> CaseOf;
  for (int I = 0; I < Panels; ++I)
    CaseOf[AccountOf(I)] = I;

  TTestReceiver Receiver;
  Receiver.Policy = [&](const TTestReceiver::TReceived& R) -> TTestReceiver::TReply {
    const auto Case = CaseOf.find(R.Account());
    if (Case == CaseOf.end())
      return {};
    const auto& Answers = Cases[Case->second].Answers;
    const std::size_t Attempt = Receiver.Of(R.Account()).size();
    switch (Attempt <= Answers.size() ? Answers[Attempt - 1] : Silent) {
      case Ack:
        return {Receiver.Ack(R)};
      case Silent:
        return {};
      case Nak:
        return {TTestReceiver::Nak()};
      case Duh:
        return {Receiver.Duh(R)};
      case OtherSequence: {
        TDC09Message M = R.Parsed.Message;
        M.Sequence = "0002";
        return {DC09Answer("ACK", M, nullptr, TDC09Time())};
      }
      case BadCrc: {
        std::string Frame = Receiver.Ack(R);
        Frame[1] = Frame[1] == '0' ? '1' : '0';
        return {Frame};
      }
      case OtherAccount: {
        TDC09Message M = R.Parsed.Message;
        M.Account = "9999";
        return {DC09Answer("ACK", M, nullptr, TDC09Time())};
      }
      case Close:
        return {"", true};
    }
    return {};
  };
  TSim Sim({"--tcp", Receiver.Target(), "--panels", std::to_string(Panels), "--account", "2000",
            "--ack-timeout", ShortTimeout, "--retries", "2", "--reconnect", "50", "--log",
            LogFile});
  EXPECT_EQ(1, Receiver.PollUntilExit(Sim)) << Sim.Output();

  const std::vector<TLogLine> Log = ReadLog(LogFile);
  for (int I = 0; I < Panels; ++I) {
    const auto& C = Cases[I];
    const std::string Account = AccountOf(I);
    EXPECT_EQ(C.Want, Briefs(Only(Log, MessageEvents, Account))) << C.Name;
    // Every attempt is the same message: the same sequence number, on the panel's connection.
    const auto Got = Receiver.Of(Account);
    EXPECT_EQ(std::min(C.Answers.size(), std::size_t{3}), Got.size()) << C.Name;
    for (const auto& R : Got) {
      EXPECT_EQ("0001", R.Parsed.Message.Sequence) << C.Name;
      EXPECT_EQ("ADM-CID", R.Parsed.Message.Id) << C.Name;
    }
    const std::size_t WantConnections = C.Answers[0] == Close ? 2 : 1;
    EXPECT_EQ(WantConnections, Only(Log, {"CONNECTED"}, Account).size()) << C.Name;
  }
  EXPECT_EQ(
      "SUMMARY acknowledged=7 resent=10 failed=3 unfinished=0 reports-acknowledged=7 "
      "nulls-acknowledged=0",
      LastLine(Log));
  EXPECT_TRUE(Sim.HasLine("PanelSim: 7 acknowledged, 10 resent, 3 failed")) << Sim.Output();
}

// A panel whose time is outside the receiver's window gets a NAK with the receiver's time, sets
// its clock from it and sends the message again, with the same sequence number, in the window.
TEST_F(PanelSimTest, NakSetsThePanelClockFromTheReceiversTime) {
  struct {
    const char* Skew;                // the panel's clock, ahead of the machine's
    std::int64_t ReceiverAhead;      // the receiver's clock, ahead of the machine's
    std::vector<std::string> Extra;  // further options
  } Cases[] = {
      {"3600", 0, {}},
      {"-600", 0, {"--nulls", "1"}},
      {"0", -5000, {}},
      {"86400", 0, {"--key", Key128}},
  };
  const TDC09Key Key = KeyBytes("0102030405060708090A0B0C0D0E0F10");
  for (const auto& C : Cases) {
    TTestReceiver Receiver(false, [&](const std::string&) { return std::optional(Key); });
    // The window: 40 s behind to 20 s ahead of the receiver's clock.
    auto InWindow = [&](const TTestReceiver::TReceived& R) {
      const auto& Time = R.Parsed.Message.Time;
      const std::int64_t Off = Time ? Time->UnixSeconds() - (Now() + C.ReceiverAhead) : 1000;
      return Off >= -40 && Off <= 20;
    };
    Receiver.Policy = [&](const TTestReceiver::TReceived& R) {
      return TTestReceiver::TReply{InWindow(R) ? Receiver.Ack(R)
                                               : TTestReceiver::Nak(C.ReceiverAhead)};
    };
    std::vector<std::string> Args = {"--tcp",         Receiver.Target(), "--skew", C.Skew,
                                     "--ack-timeout", NeverTimesOut,     "--log",  LogFile};
    Args.insert(Args.end(), C.Extra.begin(), C.Extra.end());
    TSim Sim(Args);
    EXPECT_EQ(0, Receiver.PollUntilExit(Sim)) << C.Skew << "\n" << Sim.Output();

    ASSERT_EQ(2u, Receiver.Received.size()) << C.Skew;
    EXPECT_FALSE(InWindow(Receiver.Received[0])) << C.Skew;
    EXPECT_TRUE(InWindow(Receiver.Received[1])) << Receiver.Received[1].Text;
    EXPECT_EQ(Receiver.Received[0].Parsed.Message.Sequence,
              Receiver.Received[1].Parsed.Message.Sequence);
    const std::vector<TLogLine> Log = ReadLog(LogFile);
    const auto Lines = Only(Log, MessageEvents);
    ASSERT_EQ(4u, Lines.size()) << C.Skew;
    EXPECT_EQ("SEND", Lines[0].Event);
    EXPECT_EQ("NAK", Lines[1].Event);
    EXPECT_EQ("RESEND attempt=2 reason=nak", Lines[2].Brief());
    EXPECT_EQ("ACK attempts=2", Lines[3].Brief());
    // The clock's new offset is the receiver's (give or take the second it ticked over in).
    const std::string Offset = Lines[1].Words.back();
    ASSERT_EQ(0u, Offset.rfind("offset=", 0)) << Offset;
    EXPECT_NEAR(static_cast<double>(C.ReceiverAhead), std::stod(Offset.substr(7)), 1.0);
  }
}

// Panel i has account + i and a connection of its own from 127.0.0.(1 + i mod sources).
TEST_F(PanelSimTest, PanelsHaveTheirOwnAccountConnectionAndSourceAddress) {
  TTestReceiver Receiver;
  TSim Sim({"--tcp", Receiver.Target(), "--panels", "5", "--sources", "3", "--account", "0FFE",
            "--count", "2", "--ack-timeout", NeverTimesOut, "--log", LogFile});
  EXPECT_EQ(0, Receiver.PollUntilExit(Sim)) << Sim.Output();

  const char* Accounts[] = {"0FFE", "0FFF", "1000", "1001", "1002"};
  std::set<int> Connections;
  for (int I = 0; I < 5; ++I) {
    const auto Got = Receiver.Of(Accounts[I]);
    ASSERT_EQ(2u, Got.size()) << Accounts[I];
    const std::string WantHost = "127.0.0." + std::to_string(1 + I % 3);
    for (std::size_t K = 0; K < Got.size(); ++K) {
      EXPECT_EQ(WantHost, Got[K].Host) << Accounts[I];
      EXPECT_EQ(Got[0].Connection, Got[K].Connection) << Accounts[I];
      EXPECT_EQ("000" + std::to_string(K + 1), Got[K].Parsed.Message.Sequence) << Accounts[I];
      const TDC09Report Report = ParseAdmCid(Got[K].Parsed.Message);
      EXPECT_EQ(Accounts[I], Report.Account);
      EXPECT_EQ(K + 1, Report.Msg.Zone) << Accounts[I];
    }
    Connections.insert(Got[0].Connection);
    const auto Connected = Only(ReadLog(LogFile), {"CONNECTED"}, Accounts[I]);
    ASSERT_EQ(1u, Connected.size()) << Accounts[I];
    EXPECT_EQ(0u, Connected[0].Words[0].rfind(WantHost + ":", 0)) << Connected[0].Words[0];
  }
  EXPECT_EQ(5u, Connections.size());
  EXPECT_EQ(5, Receiver.Connections);
  EXPECT_TRUE(Sim.HasLine("PanelSim: 10 acknowledged, 0 resent, 0 failed")) << Sim.Output();
}

// Over UDP each panel has a socket of its own; a lost datagram is sent again after the time-out.
TEST_F(PanelSimTest, UdpPanelsSendAgainWhatGotNoAnswer) {
  const TDC09Key Key = KeyBytes("0102030405060708090A0B0C0D0E0F10");
  for (bool Encrypted : {false, true}) {
    TTestReceiver Receiver(true, [&](const std::string&) { return std::optional(Key); });
    Receiver.Policy = [&](const TTestReceiver::TReceived& R) {
      // The first datagram of account 1234 is lost.
      const bool Lost = R.Account() == "1234" && Receiver.Of("1234").size() == 1;
      return TTestReceiver::TReply{Lost ? "" : Receiver.Ack(R)};
    };
    std::vector<std::string> Args = {"--udp", Receiver.Target(), "--panels",   "2",     "--count",
                                     "2",     "--ack-timeout",   ShortTimeout, "--log", LogFile};
    if (Encrypted) {
      Args.push_back("--key");
      Args.push_back(Key128);
    }
    TSim Sim(Args);
    EXPECT_EQ(0, Receiver.PollUntilExit(Sim)) << Encrypted << "\n" << Sim.Output();

    const std::vector<TLogLine> Log = ReadLog(LogFile);
    EXPECT_EQ((std::vector<std::string>{"SEND attempt=1", "RESEND attempt=2 reason=timeout",
                                        "ACK attempts=2", "SEND attempt=1", "ACK attempts=1"}),
              Briefs(Only(Log, MessageEvents, "1234")))
        << Encrypted;
    EXPECT_EQ((std::vector<std::string>{"SEND attempt=1", "ACK attempts=1", "SEND attempt=1",
                                        "ACK attempts=1"}),
              Briefs(Only(Log, MessageEvents, "1235")))
        << Encrypted;
    std::set<std::uint16_t> Ports;
    for (const auto& R : Receiver.Received) {
      EXPECT_EQ(TDC09Fault::None, R.Parsed.Fault) << R.Text;
      EXPECT_EQ(Encrypted, R.Parsed.Message.Encrypted) << R.Text;
      Ports.insert(R.Port);
    }
    EXPECT_EQ(5u, Receiver.Received.size()) << Encrypted;
    EXPECT_EQ(2u, Ports.size()) << Encrypted;
  }
}

// The next report goes out --interval after the previous one was acknowledged; the numbering
// gives each report its own group and zone.
TEST_F(PanelSimTest, ReportsFollowEachOtherAtTheIntervalEachWithItsOwnZone) {
  {
    TTestReceiver Receiver;
    TSim Sim({"--tcp", Receiver.Target(), "--count", "3", "--interval", "150", "--ack-timeout",
              NeverTimesOut, "--log", LogFile});
    EXPECT_EQ(0, Receiver.PollUntilExit(Sim)) << Sim.Output();
    const std::vector<TLogLine> Log = ReadLog(LogFile);
    const auto Sends = Only(Log, {"SEND"});
    const auto Acks = Only(Log, {"ACK"});
    ASSERT_EQ(3u, Sends.size());
    ASSERT_EQ(3u, Acks.size());
    for (std::size_t I = 1; I < Sends.size(); ++I)
      EXPECT_GE(Sends[I].Ms - Acks[I - 1].Ms, 149) << I;
  }
  TTestReceiver Receiver;
  const int Count = 1000;
  TSim Sim({"--tcp", Receiver.Target(), "--count", std::to_string(Count), "--quiet",
            "--ack-timeout", NeverTimesOut, "--log", LogFile});
  EXPECT_EQ(0, Receiver.PollUntilExit(Sim)) << Sim.Output();
  ASSERT_EQ(static_cast<std::size_t>(Count), Receiver.Received.size());
  std::set<std::pair<int, std::uint32_t>> Distinct;
  for (const auto& R : Receiver.Received) {
    const TDC09Report Report = ParseAdmCid(R.Parsed.Message);
    Distinct.insert({Report.Msg.Group, Report.Msg.Zone});
  }
  EXPECT_EQ(static_cast<std::size_t>(Count), Distinct.size());
  EXPECT_EQ("#1234|1130 01 999", Receiver.Received[998].Parsed.Message.Data);
  EXPECT_EQ("#1234|1130 02 001", Receiver.Received[999].Parsed.Message.Data);
  EXPECT_EQ("1000", Receiver.Received[999].Parsed.Message.Sequence);
  EXPECT_FALSE(Sim.HasLine(" SEND ")) << "--quiet prints no event lines";
  EXPECT_TRUE(Sim.HasLine("PanelSim: 1000 acknowledged, 0 resent, 0 failed")) << Sim.Output();
}

// --nulls: supervision polls and nothing else, one after another at the interval.
TEST_F(PanelSimTest, NullsSendsOnlyNullPolls) {
  TTestReceiver Receiver;
  TSim Sim({"--tcp", Receiver.Target(), "--nulls", "3", "--interval", "100", "--panels", "2",
            "--ack-timeout", NeverTimesOut, "--log", LogFile});
  EXPECT_EQ(0, Receiver.PollUntilExit(Sim)) << Sim.Output();
  ASSERT_EQ(6u, Receiver.Received.size());
  for (const auto& R : Receiver.Received) {
    EXPECT_EQ("NULL", R.Parsed.Message.Id) << R.Text;
    EXPECT_EQ("", R.Parsed.Message.Data) << R.Text;
  }
  const std::vector<TLogLine> Log = ReadLog(LogFile);
  const auto Sends = Only(Log, {"SEND"}, "1234");
  ASSERT_EQ(3u, Sends.size());
  EXPECT_EQ("NULL", Sends[2].Words[0]);
  EXPECT_GE(Sends[2].Ms - Sends[0].Ms, 199);
  EXPECT_EQ(
      "SUMMARY acknowledged=6 resent=0 failed=0 unfinished=0 reports-acknowledged=0 "
      "nulls-acknowledged=6",
      LastLine(Log));
}

// With --stay a panel goes on after its reports, polling while idle, until it is stopped; a stop
// while a report still waits for its answer counts it as unfinished.
TEST_F(PanelSimTest, StayPollsWhileIdleUntilStopped) {
  {
    TTestReceiver Receiver;
    TSim Sim({"--tcp", Receiver.Target(), "--stay", "--null-interval", "100", "--ack-timeout",
              NeverTimesOut, "--log", LogFile});
    ASSERT_TRUE(Receiver.PollUntil([&] { return Receiver.Received.size() >= 4; })) << Sim.Output();
    Sim.Signal(SIGTERM);
    EXPECT_EQ(0, Receiver.PollUntilExit(Sim)) << Sim.Output();
    EXPECT_EQ("ADM-CID", Receiver.Received[0].Parsed.Message.Id);
    for (std::size_t I = 1; I < Receiver.Received.size(); ++I) {
      EXPECT_EQ("NULL", Receiver.Received[I].Parsed.Message.Id);
      EXPECT_EQ(SequenceOf(I + 1), Receiver.Received[I].Parsed.Message.Sequence);
    }
    const std::vector<TLogLine> Log = ReadLog(LogFile);
    const auto Sends = Only(Log, {"SEND"});
    const auto Acks = Only(Log, {"ACK"});
    ASSERT_GE(Sends.size(), 3u);
    for (std::size_t I = 1; I < std::min(Sends.size(), Acks.size() + 1); ++I)
      EXPECT_GE(Sends[I].Ms - Acks[I - 1].Ms, 99) << I;
    ASSERT_FALSE(Log.empty());
    EXPECT_EQ("SUMMARY", Log.back().Event);
    EXPECT_NE(std::string::npos, Log.back().Brief().find(" failed=0 unfinished=0 "));
  }
  TTestReceiver Receiver;
  Receiver.Policy = [](const TTestReceiver::TReceived&) { return TTestReceiver::TReply{}; };
  TSim Sim({"--tcp", Receiver.Target(), "--count", "3", "--ack-timeout", NeverTimesOut, "--log",
            LogFile});
  ASSERT_TRUE(Receiver.PollUntil([&] { return Receiver.Received.size() == 1; })) << Sim.Output();
  Sim.Signal(SIGINT);
  EXPECT_EQ(1, Receiver.PollUntilExit(Sim)) << Sim.Output();
  EXPECT_EQ(
      "SUMMARY acknowledged=0 resent=0 failed=0 unfinished=3 reports-acknowledged=0 "
      "nulls-acknowledged=0",
      LastLine(ReadLog(LogFile)));
}

TEST_F(PanelSimTest, BadArgumentsAreRefusedNamingTheValue) {
  const std::string T = "127.0.0.1:9";
  struct {
    std::vector<std::string> Args;
    std::string Want;  // part of the message on standard error
  } Cases[] = {
      {{}, "give either --tcp HOST:PORT or --udp HOST:PORT"},
      {{"--tcp", T, "--udp", T}, "give either --tcp HOST:PORT or --udp HOST:PORT"},
      {{"--tcp"}, "--tcp wants a value"},
      {{"--tcp", "127.0.0.1"}, "--tcp wants HOST:PORT, not \"127.0.0.1\""},
      {{"--udp", "127.0.0.1:70000"}, "--udp: port \"70000\" is not a number from 1 to 65535"},
      {{"--tcp", T, "--frobnicate", "1"}, "unexpected argument --frobnicate"},
      {{"--tcp", T, "--panels", "0"}, "--panels \"0\" is not a number from 1 to 100000"},
      {{"--tcp", T, "--account", "12G4"}, "--account \"12G4\" is not 3 to 16 hex digits"},
      {{"--tcp", T, "--account", "12"}, "--account \"12\" is not 3 to 16 hex digits"},
      {{"--tcp", T, "--account", "FFFFFFFFFFFFFFFF", "--panels", "2"}, "more than 16 hex digits"},
      {{"--tcp", T, "--event", "9130"}, "--event \"9130\" is not QEEE"},
      {{"--tcp", T, "--event", "113"}, "--event \"113\" is not QEEE"},
      {{"--tcp", T, "--key", "01-02-03"}, "key of 3 bytes: AES takes 16, 24 or 32"},
      {{"--tcp", T, "--key", "01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-1G"},
       "\"01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-1G\" must be hex bytes"},
      {{"--tcp", T, "--key", Key128, "--no-time"}, "--no-time is for plain messages"},
      {{"--tcp", T, "--nulls", "2", "--count", "1"}, "does not go with --count"},
      {{"--tcp", "10.1.2.3:5000", "--sources", "2"},
       "--sources needs a receiver on a 127.x.x.x address, not 10.1.2.3:5000"},
      {{"--tcp", T, "--sources", "255"}, "--sources \"255\" is not a number from 1 to 254"},
      {{"--tcp", T, "--skew", "soon"}, "--skew \"soon\" is not a number of seconds"},
      {{"--tcp", T, "--xdata", "a]b"}, "--xdata \"a]b\" is not"},
      {{"--tcp", T, "--ack-timeout", "0"}, "--ack-timeout \"0\" is not milliseconds"},
      {{"--tcp", T, "--spread", "-1"}, "--spread \"-1\" is not milliseconds from 0 to 86400000"},
      {{"--tcp", T, "--seq", "10000"}, "--seq \"10000\" is not a number from 0 to 9999"},
      {{"--tcp", T, "--line", "L1"}, "--line \"L1\" is not 1 to 6 hex digits"},
  };
  for (const auto& C : Cases) {
    TSim Sim(C.Args);
    EXPECT_EQ(2, Sim.WaitExit()) << C.Want;
    EXPECT_NE(std::string::npos, Sim.Errors().find(C.Want)) << C.Want << "\n" << Sim.Errors();
    EXPECT_FALSE(Sim.HasLine("START")) << C.Want;
  }
}

}  // namespace
}  // namespace pelmar
