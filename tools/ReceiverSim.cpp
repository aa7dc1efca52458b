// Receiver simulator: plays an alarm receiver towards the ContactID service. It sends Sur-Gard
// reports and link tests over TCP (the service's TCP channel connects to it, optionally with
// AES-CFB-128) or over a pseudo-terminal that the service opens as its serial port, waits for
// each acknowledgement, resends as a receiver does, and logs per frame what was acknowledged,
// resent or failed. End-to-end tests compare that log with the database.
//
//   ReceiverSim (--tcp PORT [--bind ADDR] [--key KEY] | --serial)
//               [--script FILE] [--report ACCOUNT:QCODE:GROUP:ZONE]...
//               [--count N [--account ACCOUNT] [--event QCODE]]
//               [--ack-timeout MS] [--retries N] [--linktest-interval MS] [--interval MS]
//               [--stay]
//               [--log FILE] [--quiet] [--receiver NN] [--line N]
//               [--garbage N] [--cut] [--no-read]
//
// The first line printed is "ReceiverSim: listening on ADDR:PORT" or "ReceiverSim: serial
// device /dev/pts/N". SIGUSR1 breaks the TCP connection as a failing line would (the frame that
// was waiting goes again on the next one). Exit code 0 when every frame was acknowledged, 1 when
// one failed or was left unfinished by a stop, 2 for bad arguments, a bad script or a link that
// cannot be set up.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ReceiverSimLink.h"
#include "ReceiverSimScript.h"
#include "ReceiverSimSender.h"
#include "SimulatorLog.h"
#include "SimulatorProcess.h"

using namespace pelmar::receiversim;

namespace {

// Set by the SIGINT and SIGTERM handler and handed to the sender's run loop, which acts on it;
// volatile sig_atomic_t makes the write from a signal handler well defined.
volatile std::sig_atomic_t StopRequested = 0;
// Set by the SIGUSR1 handler and handed to the run loop, where it breaks the TCP connection as a
// failing line would.
volatile std::sig_atomic_t DropRequested = 0;

// Only stores the flag; everything else happens in the run loop, outside the handler.
void OnStopSignal(int) {
  StopRequested = 1;
}

void OnDropSignal(int) {
  DropRequested = 1;
}

// Printed to stdout for a help request, with exit code 0, and to stderr after a problem, with exit
// code 2.
const char* const UsageText =
    "usage: ReceiverSim (--tcp PORT [--bind ADDR] [--key KEY] | --serial)\n"
    "                   [--script FILE] [--report ACCOUNT:QCODE:GROUP:ZONE]...\n"
    "                   [--count N [--account ACCOUNT] [--event QCODE]]\n"
    "                   [--ack-timeout MS] [--retries N] [--linktest-interval MS]\n"
    "                   [--interval MS] [--stay]\n"
    "                   [--log FILE] [--quiet] [--receiver NN] [--line N]\n"
    "                   [--garbage N] [--cut] [--no-read]\n"
    "\n"
    "  --tcp PORT             listen for the service's TCP channel (0: a free port)\n"
    "  --bind ADDR            IPv4 address to listen on (default 127.0.0.1)\n"
    "  --key KEY              AES-CFB-128 with a 16, 24 or 32-byte key: 01-02-...-10 or 0102...10\n"
    "  --serial               a pseudo-terminal for the service's serial channel\n"
    "  --script FILE          steps from FILE (report, linktest, raw, noise, garbage, cut, wait,\n"
    "                         repeat; see tools/demo-reports.txt)\n"
    "  --report A:QCCC:GG:ZZZ one report, as in 1234:E130:01:015\n"
    "  --count N              N reports, each with its own group and zone (01/001, 01/002, ...)\n"
    "  --account ACCOUNT      account of the --count reports (default 1234)\n"
    "  --event QCODE          qualifier and code of the --count reports (default E130)\n"
    "  --ack-timeout MS       wait this long for an acknowledgement (default 4000)\n"
    "  --retries N            resend an unacknowledged frame N times, then fail it (default 3)\n"
    "  --linktest-interval MS link test after this long without traffic (default 30000, 0 off)\n"
    "  --interval MS          a frame goes out at most every MS, counted from the first sending\n"
    "                         of the one before: a steady rate whatever the answers take\n"
    "  --stay                 go on after the last frame (link tests) until SIGINT or SIGTERM;\n"
    "                         implied when no frame is given\n"
    "  --log FILE             one line per event: <unix-ms> <EVENT> <seq> <frame> ...\n"
    "  --quiet                print no event lines, only the summary\n"
    "  --receiver NN --line N receiver and line number in the frames (default 01 and 1)\n"
    "  --garbage N            N random bytes of line noise before each frame\n"
    "  --cut                  break the connection in the middle of the first frame, once\n"
    "  --no-read              never read what the service sends (acknowledgements are lost)\n"
    "\n"
    "SIGUSR1 breaks the TCP connection; the frame that was waiting goes again on the next one.\n";

// Prints the problem, then the usage, on stderr and answers 2, the exit code for bad arguments, so
// callers can return it directly.
int Usage(const std::string& Problem) {
  std::fprintf(stderr, "ReceiverSim: %s\n%s", Problem.c_str(), UsageText);
  return 2;
}

// True only when the whole of Text is a decimal number from 0 to Max: "12x" stops at 'x', "-1" is
// below 0, "" is rejected even though strtol gives 0, and a number too large for long comes back
// as LONG_MAX, which is above every Max used here.
bool Number(const std::string& Text, long Max, long& Out) {
  char* End = nullptr;
  Out = std::strtol(Text.c_str(), &End, 10);
  return !Text.empty() && *End == '\0' && Out >= 0 && Out <= Max;
}

// Where the frames come from, in the order of the arguments.
struct TSource {
  // FromScript: Value is the script's path. FromReport: Value is the A:QCCC:GG:ZZZ text.
  // Generated: Count is the number of reports and Value keeps its text.
  enum TKind { FromScript, FromReport, Generated } Kind;
  std::string Value;
  long Count = 0;
};

// Filled by ParseArguments, with the defaults the usage names. Sender goes to TSender as it is,
// except that main turns on Stay when there is no frame.
struct TOptions {
  bool Tcp = false;
  bool Serial = false;
  std::uint16_t Port = 0;
  std::string Bind = "127.0.0.1";
  std::string Key;
  std::vector<TSource> Sources;
  std::string Account = "1234";
  std::string Event = "E130";
  std::string LogFile;
  bool Quiet = false;
  bool Cut = false;
  bool NoRead = false;
  TSenderOptions Sender;
};

// Parses the arguments into Options; answers "" or the problem.
std::string ParseArguments(int argc, char** argv, TOptions& Options) {
  // Each option is either a flag or takes the next argument as its value. A later value replaces
  // an earlier one, but --script, --report and --count are added to Sources in argument order.
  for (int I = 1; I < argc; ++I) {
    std::string Arg = argv[I];
    bool Flag = Arg == "--serial" || Arg == "--stay" || Arg == "--quiet" || Arg == "--cut" ||
                Arg == "--no-read";
    // For example, a trailing "--tcp" answers "--tcp wants a value", and a trailing "x" answers
    // "unexpected argument x".
    if (!Flag && I + 1 >= argc)
      return Arg.rfind("--", 0) == 0 ? Arg + " wants a value" : "unexpected argument " + Arg;
    std::string Value = Flag ? std::string() : argv[++I];
    long N = 0;
    if (Arg == "--tcp") {
      if (!Number(Value, 65535, N))
        return "--tcp wants a port number from 0 to 65535";
      // Port 0 is accepted: Listen then takes a free port, and OpenLink prints the one it got.
      Options.Tcp = true;
      Options.Port = static_cast<std::uint16_t>(N);
    } else if (Arg == "--bind") {
      Options.Bind = Value;
    } else if (Arg == "--key") {
      Options.Key = Value;
    } else if (Arg == "--serial") {
      Options.Serial = true;
    } else if (Arg == "--script") {
      Options.Sources.push_back({TSource::FromScript, Value});
    } else if (Arg == "--report") {
      Options.Sources.push_back({TSource::FromReport, Value});
    } else if (Arg == "--count") {
      if (!Number(Value, 1000000, N))
        return "--count wants a number up to 1000000";
      Options.Sources.push_back({TSource::Generated, Value, N});
    } else if (Arg == "--account") {
      Options.Account = Value;
    } else if (Arg == "--event") {
      Options.Event = Value;
    } else if (Arg == "--ack-timeout") {
      // Number allows 0, so 0 is turned away here to keep the time-out between 1 and 3600000 ms.
      if (!Number(Value, 3600000, N) || N == 0)
        return "--ack-timeout wants milliseconds from 1 to 3600000";
      Options.Sender.AckTimeoutMs = static_cast<std::uint32_t>(N);
    } else if (Arg == "--retries") {
      if (!Number(Value, 1000, N))
        return "--retries wants a number from 0 to 1000";
      Options.Sender.Retries = static_cast<int>(N);
    } else if (Arg == "--linktest-interval") {
      if (!Number(Value, 86400000, N))
        return "--linktest-interval wants milliseconds (0: no link tests)";
      Options.Sender.LinkTestIntervalMs = static_cast<std::uint32_t>(N);
    } else if (Arg == "--interval") {
      if (!Number(Value, 86400000, N))
        return "--interval wants milliseconds (0: none)";
      Options.Sender.IntervalMs = static_cast<std::uint32_t>(N);
    } else if (Arg == "--stay") {
      Options.Sender.Stay = true;
    } else if (Arg == "--log") {
      Options.LogFile = Value;
    } else if (Arg == "--quiet") {
      Options.Quiet = true;
    } else if (Arg == "--receiver") {
      if (!Number(Value, 99, N))
        return "--receiver wants a number from 0 to 99";
      Options.Sender.Origin.Receiver = static_cast<int>(N);
    } else if (Arg == "--line") {
      if (!Number(Value, 9, N))
        return "--line wants a number from 0 to 9";
      Options.Sender.Origin.Line = static_cast<int>(N);
    } else if (Arg == "--garbage") {
      if (!Number(Value, 65536, N))
        return "--garbage wants a number of bytes up to 65536";
      Options.Sender.GarbageBytes = static_cast<int>(N);
    } else if (Arg == "--cut") {
      Options.Cut = true;
    } else if (Arg == "--no-read") {
      Options.NoRead = true;
    } else {
      return "unexpected argument " + Arg;
    }
  }
  // Catches both cases at once: neither --tcp nor --serial given, or both given.
  if (Options.Tcp == Options.Serial)
    return "give either --tcp PORT or --serial";
  if (Options.Serial && !Options.Key.empty())
    return "--key is for --tcp: the service's serial channel is not encrypted";
  return "";
}

// The steps of all sources, in order. Raises std::invalid_argument.
std::vector<TStep> BuildSteps(const TOptions& Options) {
  // One Origin serves every source, and parsing is finished before this runs. So --receiver and
  // --line apply to every frame wherever they stand on the command line.
  const TOrigin& Origin = Options.Sender.Origin;
  std::vector<TStep> Steps;
  // The Cut step goes ahead of every source so that the break hits the first frame, and only once.
  if (Options.Cut) {
    Steps.emplace_back();
    Steps.back().Kind = TStep::Cut;
  }
  // Sources expand in argument order: "--report R --count 2" gives R, then the reports for 01/001
  // and 01/002.
  for (const TSource& Source : Options.Sources) {
    std::vector<TStep> More;
    if (Source.Kind == TSource::FromScript) {
      std::ifstream In(Source.Value);
      // An unreadable script raises std::invalid_argument, which main turns into exit code 2
      // before any link is opened.
      if (!In)
        throw std::invalid_argument("cannot read the script " + Source.Value);
      More = ParseScript(In, Source.Value, Origin);
    } else if (Source.Kind == TSource::FromReport) {
      More.emplace_back();
      More.back().Frame = ReportFrameOf(Source.Value, Origin);
    } else {
      More =
          GeneratedReports(static_cast<int>(Source.Count), Options.Account, Options.Event, Origin);
    }
    // The steps are moved rather than copied, which matters for a --count of up to 1000000.
    Steps.insert(Steps.end(), std::make_move_iterator(More.begin()),
                 std::make_move_iterator(More.end()));
  }
  return Steps;
}

// The frames to send: reports and raw frames, and link tests.
std::pair<int, int> CountFrames(const std::vector<TStep>& Steps) {
  // Value-initialised to {0, 0}. Only Send steps are counted: link tests go to second, reports and
  // raw frames to first. For a script with two reports, a wait and a linktest, the answer is {2,
  // 1}.
  std::pair<int, int> N;
  for (const TStep& S : Steps)
    if (S.Kind == TStep::Send)
      ++(S.Frame.Kind == TFrameKind::LinkTest ? N.second : N.first);
  return N;
}

std::string CountsText(const TCounts& C) {
  return std::to_string(C.Acknowledged) + " acknowledged, " + std::to_string(C.Resent) +
         " resent, " + std::to_string(C.Failed) + " failed";
}

// Opens the link the options ask for and says where the service finds it. Raises
// std::exception.
std::unique_ptr<TLink> OpenLink(const TOptions& Options, const std::vector<std::uint8_t>& Key,
                                TEventLog& Log) {
  // The acknowledgement time-out also serves as the wait for the initial vector, so the WAITING
  // hint comes after that long without one. Port() gives the port actually bound, which is what
  // --tcp 0 needs.
  if (Options.Tcp) {
    auto Tcp = std::make_unique<TTcpLink>(Log, Key,
                                          std::chrono::milliseconds(Options.Sender.AckTimeoutMs));
    Tcp->Listen(Options.Bind, Options.Port);
    std::string Address = Options.Bind + ":" + std::to_string(Tcp->Port());
    Log.Say("listening on " + Address);
    // The LISTEN event puts the address in the log file as well, where a test can read it.
    Log.Event("LISTEN", Address);
    Log.Say("the service's TCP channel address is " + Address);
    if (!Key.empty())
      Log.Say("AES-" + std::to_string(Key.size() * 8) + " CFB; the channel's encryption key is " +
              KeyText(Key));
    return Tcp;
  }
  // Serial: the device name is only known once the pseudo-terminal exists, so it is printed after
  // Open.
  auto Pty = std::make_unique<TPtyLink>(Log);
  Pty->Open();
  Log.Say("serial device " + Pty->DeviceName());
  Log.Event("SERIAL", Pty->DeviceName());
  Log.Say("run the service with PELMAR_SERIAL_DEVICE=" + Pty->DeviceName() +
          " (every port number then names this device) and a channel address such as "
          "1/9600-8-N-1");
  return Pty;
}

void SayPlan(TEventLog& Log, int Frames, int LinkTests, const TSenderOptions& S) {
  Log.Say(std::to_string(Frames) + " frames, " + std::to_string(LinkTests) +
          " link tests; acknowledgement time-out " + std::to_string(S.AckTimeoutMs) + " ms, " +
          std::to_string(S.Retries) + " retries, link test " +
          (S.LinkTestIntervalMs == 0 ? std::string("off")
                                     : "every " + std::to_string(S.LinkTestIntervalMs) + " ms"));
}

// Logs the summary line and says the counts. True when every frame and link test was
// acknowledged and none was left unfinished.
bool ReportSummary(TEventLog& Log, const TSummary& Summary) {
  // One SUMMARY event with key=value fields for the tests that compare the log with the database.
  // The spoken lines follow it.
  Log.Event("SUMMARY",
            "acknowledged=" + std::to_string(Summary.Frames.Acknowledged) +
                " resent=" + std::to_string(Summary.Frames.Resent) +
                " failed=" + std::to_string(Summary.Frames.Failed) +
                " unfinished=" + std::to_string(Summary.Unfinished) +
                " linktests-acknowledged=" + std::to_string(Summary.LinkTests.Acknowledged) +
                " linktests-resent=" + std::to_string(Summary.LinkTests.Resent) +
                " linktests-failed=" + std::to_string(Summary.LinkTests.Failed));
  Log.Say(CountsText(Summary.Frames));
  const TCounts& L = Summary.LinkTests;
  // The link-test line is said only when at least one link test ended in some way.
  if (L.Acknowledged + L.Resent + L.Failed > 0)
    Log.Say("link tests: " + CountsText(L));
  if (Summary.Unfinished > 0)
    Log.Say(std::to_string(Summary.Unfinished) + " frames not finished");
  // Resending alone does not count against success. A failed frame, a failed link test or an
  // unfinished frame does.
  return Summary.Frames.Failed == 0 && L.Failed == 0 && Summary.Unfinished == 0;
}

}  // namespace

// Runs in this order: help, arguments, steps and key, frame counts, signals, log and link, the
// sender's run, then the summary. It exits 2 before the run on any setup problem, and 0 or 1 after
// it.
int main(int argc, char** argv) {
  if (pelmar::sim::WantsHelp(argc, argv)) {
    std::fputs(UsageText, stdout);
    return 0;
  }
  TOptions Options;
  if (std::string Problem = ParseArguments(argc, argv, Options); !Problem.empty())
    return Usage(Problem);

  std::vector<TStep> Steps;
  std::vector<std::uint8_t> Key;
  // Steps are built before the key is parsed, so a bad script is reported first.
  try {
    Steps = BuildSteps(Options);
    if (!Options.Key.empty())
      Key = ParseKeyText(Options.Key);
  } catch (const std::invalid_argument& E) {
    std::fprintf(stderr, "ReceiverSim: %s\n", E.what());
    return 2;
  }
  auto [Frames, LinkTests] = CountFrames(Steps);
  // With no frame and no link test there is nothing to finish, so the simulator stays, with link
  // tests, until SIGINT or SIGTERM.
  if (Frames + LinkTests == 0)
    Options.Sender.Stay = true;

  // The handlers only set the flags above, and the returned mask goes unchanged to Run.
  const sigset_t WaitMask = pelmar::sim::TakeSignalsWhileWaiting(
      {{SIGINT, OnStopSignal}, {SIGTERM, OnStopSignal}, {SIGUSR1, OnDropSignal}});
  TEventLog Log("ReceiverSim");
  Log.SetEcho(!Options.Quiet);
  std::unique_ptr<TLink> Link;
  try {
    // The log file is opened before the link, so that the LISTEN or SERIAL event is written to it.
    if (!Options.LogFile.empty())
      Log.OpenFile(Options.LogFile);
    Link = OpenLink(Options, Key, Log);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "ReceiverSim: %s\n", E.what());
    return 2;
  }
  // Set before Run, so that --no-read holds from the first byte the service sends.
  Link->SetNoRead(Options.NoRead);
  SayPlan(Log, Frames, LinkTests, Options.Sender);

  // Steps is moved into the sender and is not used here again.
  TSender Sender(*Link, Log, std::move(Steps), Options.Sender);
  bool Broken = false;
  // An exception from Run still leads to the summary below, so the log gets a SUMMARY line with
  // the counts so far, and the exit code becomes 1.
  try {
    Sender.Run(WaitMask, StopRequested, DropRequested);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "ReceiverSim: %s\n", E.what());
    Broken = true;
  }
  bool Acknowledged = ReportSummary(Log, Sender.Summary());
  // 0 only when Run ended without an exception and every frame and link test was acknowledged.
  return !Broken && Acknowledged ? 0 : 1;
}
