// Panel simulator: plays alarm panels towards a DC-09 receiver (the service's DC-09 channel). Each
// panel has its own account and its own connection (TCP, kept open) or UDP socket, sends ADM-CID
// reports and NULL polls, plain or AES-encrypted, waits for each answer and resends as a panel
// does, and logs per message what was acknowledged, resent or failed. End-to-end tests and load
// runs compare that log with the database.
//
//   PanelSim (--tcp HOST:PORT | --udp HOST:PORT) [--panels N] [--account HEX] [--sources N]
//            [--key KEY] [--count N] [--event QEEE] [--interval MS] [--null-interval MS]
//            [--nulls N] [--no-time] [--skew SECONDS] [--xdata TEXT] [--ack-timeout MS]
//            [--retries N] [--reconnect MS] [--spread MS] [--seq N] [--receiver HEX]
//            [--line HEX] [--stay] [--log FILE] [--quiet]
//
// Exit code 0 when every message was acknowledged, 1 when one failed or was left unfinished by a
// stop, 2 for bad arguments.
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "PanelSimDC09.h"
#include "PanelSimLoop.h"
#include "PanelSimPanel.h"
#include "SimulatorLog.h"
#include "SimulatorProcess.h"

using namespace pelmar::panelsim;

namespace {

// Reads the command line into options shared by all panels, resolves the receiver, derives one
// account per panel and makes sure the process may open a descriptor for each, all before any
// socket exists. main then installs the stop handlers, opens the event log, states the plan,
// builds one TPanel per account with its own seed, source address and start delay, and hands them
// all to a TLoop that runs until done or stopped. Any argument problem found before the log opens
// ends with exit code 2 through Usage. StopRequested is the only state shared with the signal
// handler: OnStopSignal sets it and the loop receives it in Run.
volatile std::sig_atomic_t StopRequested = 0;

// Does nothing but store the flag, which is all a signal handler may do here; the loop is handed
// the flag and the wait mask to notice it.
void OnStopSignal(int) {
  StopRequested = 1;
}

const char* const UsageText =
    "usage: PanelSim (--tcp HOST:PORT | --udp HOST:PORT) [--panels N] [--account HEX]\n"
    "                [--sources N] [--key KEY] [--count N] [--event QEEE] [--interval MS]\n"
    "                [--null-interval MS] [--nulls N] [--no-time] [--skew SECONDS]\n"
    "                [--xdata TEXT] [--ack-timeout MS] [--retries N] [--reconnect MS]\n"
    "                [--spread MS] [--seq N] [--receiver HEX] [--line HEX] [--stay]\n"
    "                [--log FILE] [--quiet]\n"
    "\n"
    "  --tcp HOST:PORT      the receiver, over TCP: one connection per panel, kept open\n"
    "  --udp HOST:PORT      the receiver, over UDP: one socket per panel\n"
    "  --panels N           N panels (default 1)\n"
    "  --account HEX        the first panel's account, 3-16 hex digits (default 1234); panel i\n"
    "                       has account + i, in as many digits or more\n"
    "  --sources N          send from 127.0.0.1 .. 127.0.0.N, panel i from 127.0.0.(1 + i mod N)\n"
    "                       (a loopback receiver only)\n"
    "  --key KEY            AES-CBC with a 16, 24 or 32-byte key: 01-02-...-10 or 0102...10\n"
    "  --count N            ADM-CID reports per panel (default 1); report I has group\n"
    "                       1 + (I div 999) mod 99 and zone 1 + I mod 999\n"
    "  --event QEEE         qualifier (1 new, 3 restore, 6 status) and event code (default 1130)\n"
    "  --interval MS        a panel's next report this long after the previous one was\n"
    "                       acknowledged or failed (default 0)\n"
    "  --null-interval MS   a NULL poll after this long without a message (default 0: none)\n"
    "  --nulls N            N NULL polls per panel and no reports\n"
    "  --no-time            messages without a timestamp (plain only)\n"
    "  --skew SECONDS       the panels' clocks are this far ahead (negative: behind)\n"
    "  --xdata TEXT         an extra [TEXT] field in the reports\n"
    "  --ack-timeout MS     wait this long for an answer (default 5000)\n"
    "  --retries N          send an unanswered message N more times, then fail it (default 3)\n"
    "  --reconnect MS       pause before a TCP panel connects again (default 1000)\n"
    "  --spread MS          the panels' first messages spread evenly over MS: panel i's\n"
    "                       after i * MS / N (default 0: all at once)\n"
    "  --seq N              the first sequence number, 0-9999 (default 1); 9999 wraps to 0001\n"
    "  --receiver HEX       an R field (default none); --line HEX the L field (default 0)\n"
    "  --stay               go on after the last message until SIGINT or SIGTERM\n"
    "  --log FILE           one line per event: <unix-ms> <EVENT> <account> <seq> ...\n"
    "  --quiet              print no event lines, only the summary\n";

// Prints the problem and the usage to stderr and gives the exit code 2, so callers can write
// return Usage(...).
int Usage(const std::string& Problem) {
  std::fprintf(stderr, "PanelSim: %s\n%s", Problem.c_str(), UsageText);
  return 2;
}

// Accepts only a whole decimal number within Min..Max: *End == '\0' refuses trailing text such as
// "10ms", errno catches ERANGE overflow, and empty text is refused on its own. strtoll still lets
// leading spaces and a sign through, so " -5" reads as -5. Out is written even when the answer is
// false.
bool Number(const std::string& Text, long long Min, long long Max, long long& Out) {
  char* End = nullptr;
  errno = 0;
  Out = std::strtoll(Text.c_str(), &End, 10);
  return !Text.empty() && *End == '\0' && errno == 0 && Out >= Min && Out <= Max;
}

// The cast to unsigned char keeps isxdigit defined for bytes above 0x7F; both letter cases pass.
bool HexDigits(const std::string& Text, std::size_t Min, std::size_t Max) {
  if (Text.size() < Min || Text.size() > Max)
    return false;
  for (char C : Text)
    if (!std::isxdigit(static_cast<unsigned char>(C)))
      return false;
  return true;
}

// The parsed command line: Panel is copied into every TPanel, the other fields only steer how main
// builds, places and logs the panels.
struct TArguments {
  TPanelOptions Panel;
  std::string Target;  // as given
  long long Panels = 1;
  std::string Account = "1234";
  // 0 means no source address is bound; the parser allows only 1..254.
  long long Sources = 0;
  long long SpreadMs = 0;
  std::string Key;
  // Set by an explicit --count, because the default of Count cannot tell whether the user gave
  // one; --nulls is refused only alongside an explicit count.
  bool CountGiven = false;
  std::string LogFile;
  bool Quiet = false;
};

// Resolves HOST:PORT into Options.Target, IPv4 preferred. Answers "" or the problem.
std::string ResolveTarget(const std::string& Option, const std::string& Value,
                          TPanelOptions& Options) {
  // The last colon splits, so an IPv6 host keeps its colons: "[::1]:5000" gives host "[::1]" and
  // port "5000". A colon in front means no host.
  const std::size_t Colon = Value.rfind(':');
  if (Colon == std::string::npos || Colon == 0)
    return Option + " wants HOST:PORT, not \"" + Value + "\"";
  std::string Host = Value.substr(0, Colon);
  const std::string Port = Value.substr(Colon + 1);
  // Strips the brackets of "[::1]" so getaddrinfo gets "::1"; a bare "[]" is left as it is and
  // fails to resolve.
  if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']')
    Host = Host.substr(1, Host.size() - 2);
  long long N = 0;
  if (!Number(Port, 1, 65535, N))
    return Option + ": port \"" + Port + "\" is not a number from 1 to 65535";
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  // The socket type follows the transport, which ParseArguments sets before calling this, so the
  // entries found fit the protocol in use.
  Hints.ai_socktype = Options.Transport == TTransport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
  // The port is already checked as a number, so no service name lookup is wanted.
  Hints.ai_flags = AI_NUMERICSERV;
  addrinfo* Found = nullptr;
  if (int Error = getaddrinfo(Host.c_str(), Port.c_str(), &Hints, &Found); Error != 0)
    return Option + ": cannot resolve \"" + Host + "\": " + gai_strerror(Error);
  // The first IPv4 entry wins; without one, the first entry of any family is used.
  const addrinfo* Pick = Found;
  for (const addrinfo* A = Found; A != nullptr; A = A->ai_next)
    if (A->ai_family == AF_INET) {
      Pick = A;
      break;
    }
  // Target is a sockaddr_storage, large enough for any family; the list is freed only after the
  // copy.
  std::memcpy(&Options.Target, Pick->ai_addr, Pick->ai_addrlen);
  Options.TargetLength = Pick->ai_addrlen;
  freeaddrinfo(Found);
  return "";
}

// Parses the arguments into Args; answers "" or the problem, naming the bad value.
std::string ParseArguments(int argc, char** argv, TArguments& Args) {
  TPanelOptions& P = Args.Panel;
  bool Tcp = false, Udp = false;
  // Every option but the three flags takes the next argument as its value; an option given twice
  // keeps its last value.
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    const bool Flag = Arg == "--no-time" || Arg == "--stay" || Arg == "--quiet";
    // A value option as the last argument says it wants a value; a last word not starting with
    // "--" is called unexpected.
    if (!Flag && I + 1 >= argc)
      return Arg.rfind("--", 0) == 0 ? Arg + " wants a value" : "unexpected argument " + Arg;
    const std::string Value = Flag ? std::string() : argv[++I];
    long long N = 0;
    // Both options set their own flag, so giving both (or neither) is caught after the loop by Tcp
    // == Udp; Transport must be set before ResolveTarget, which picks the socket type from it.
    if (Arg == "--tcp" || Arg == "--udp") {
      (Arg == "--tcp" ? Tcp : Udp) = true;
      P.Transport = Arg == "--tcp" ? TTransport::Tcp : TTransport::Udp;
      Args.Target = Value;
      if (std::string Problem = ResolveTarget(Arg, Value, P); !Problem.empty())
        return Problem;
    } else if (Arg == "--panels") {
      if (!Number(Value, 1, 100000, N))
        return "--panels \"" + Value + "\" is not a number from 1 to 100000";
      Args.Panels = N;
    } else if (Arg == "--account") {
      if (!HexDigits(Value, 3, 16))
        return "--account \"" + Value + "\" is not 3 to 16 hex digits";
      Args.Account = Value;
    } else if (Arg == "--sources") {
      if (!Number(Value, 1, 254, N))
        return "--sources \"" + Value + "\" is not a number from 1 to 254";
      Args.Sources = N;
    } else if (Arg == "--spread") {
      if (!Number(Value, 0, 86400000, N))
        return "--spread \"" + Value + "\" is not milliseconds from 0 to 86400000";
      Args.SpreadMs = N;
    } else if (Arg == "--key") {
      Args.Key = Value;
    } else if (Arg == "--count") {
      if (!Number(Value, 0, 1000000, N))
        return "--count \"" + Value + "\" is not a number from 0 to 1000000";
      P.Count = static_cast<int>(N);
      Args.CountGiven = true;
    } else if (Arg == "--event") {
      // The qualifier must be 1, 3 or 6 and the rest three hex digits: "1130" passes, "2130" and
      // "113" fail.
      if (Value.size() != 4 || std::string("136").find(Value[0]) == std::string::npos ||
          !HexDigits(Value.substr(1), 3, 3))
        return "--event \"" + Value +
               "\" is not QEEE: qualifier 1, 3 or 6 and a three-digit event code";
      P.Event = Value;
    } else if (Arg == "--interval" || Arg == "--null-interval") {
      if (!Number(Value, 0, 86400000, N))
        return Arg + " \"" + Value + "\" is not milliseconds from 0 to 86400000";
      (Arg == "--interval" ? P.Interval : P.NullInterval) = std::chrono::milliseconds(N);
    } else if (Arg == "--nulls") {
      if (!Number(Value, 1, 1000000, N))
        return "--nulls \"" + Value + "\" is not a number from 1 to 1000000";
      P.Nulls = static_cast<int>(N);
    } else if (Arg == "--no-time") {
      P.NoTime = true;
    } else if (Arg == "--skew") {
      // 3153600000 seconds is 100 years of 365 days.
      if (!Number(Value, -3153600000LL, 3153600000LL, N))
        return "--skew \"" + Value + "\" is not a number of seconds (within 100 years)";
      P.SkewSeconds = N;
    } else if (Arg == "--xdata") {
      // Brackets are refused because the text sits inside [ ] in the frame; only printable ASCII
      // 0x20..0x7E passes.
      bool Readable = !Value.empty() && Value.size() <= 200;
      for (char C : Value)
        Readable = Readable && C >= 0x20 && C < 0x7F && C != '[' && C != ']';
      if (!Readable)
        return "--xdata \"" + Value + "\" is not 1 to 200 printable characters without [ or ]";
      P.ExtraData = Value;
    } else if (Arg == "--ack-timeout") {
      if (!Number(Value, 1, 3600000, N))
        return "--ack-timeout \"" + Value + "\" is not milliseconds from 1 to 3600000";
      P.AckTimeout = std::chrono::milliseconds(N);
    } else if (Arg == "--retries") {
      if (!Number(Value, 0, 1000, N))
        return "--retries \"" + Value + "\" is not a number from 0 to 1000";
      P.Retries = static_cast<int>(N);
    } else if (Arg == "--reconnect") {
      if (!Number(Value, 1, 3600000, N))
        return "--reconnect \"" + Value + "\" is not milliseconds from 1 to 3600000";
      P.Reconnect = std::chrono::milliseconds(N);
    } else if (Arg == "--seq") {
      if (!Number(Value, 0, 9999, N))
        return "--seq \"" + Value + "\" is not a number from 0 to 9999";
      P.FirstSequence = static_cast<int>(N);
    } else if (Arg == "--receiver") {
      if (!HexDigits(Value, 1, 6))
        return "--receiver \"" + Value + "\" is not 1 to 6 hex digits";
      P.Receiver = Value;
    } else if (Arg == "--line") {
      if (!HexDigits(Value, 1, 6))
        return "--line \"" + Value + "\" is not 1 to 6 hex digits";
      P.Line = Value;
    } else if (Arg == "--stay") {
      P.Stay = true;
    } else if (Arg == "--log") {
      Args.LogFile = Value;
    } else if (Arg == "--quiet") {
      Args.Quiet = true;
    } else {
      return "unexpected argument " + Arg;
    }
  }
  if (Tcp == Udp)
    return "give either --tcp HOST:PORT or --udp HOST:PORT";
  // --nulls replaces the reports, so Count is set to 0 only after refusing an explicit --count.
  if (P.Nulls > 0 && Args.CountGiven)
    return "--nulls sends NULL polls and no reports: it does not go with --count";
  if (P.Nulls > 0)
    P.Count = 0;
  // FrameOf raises for an encrypted message without a time, so the combination is refused here
  // instead.
  if (P.NoTime && !Args.Key.empty())
    return "--no-time is for plain messages: an encrypted message always carries its time";
  // Source addresses 127.0.0.x only reach a loopback receiver; the cast is read only after the
  // family test shows Target holds an IPv4 address, and 127 is its top byte.
  if (Args.Sources > 0) {
    const auto& Target = reinterpret_cast<const sockaddr_in&>(P.Target);
    if (P.Target.ss_family != AF_INET || (ntohl(Target.sin_addr.s_addr) >> 24) != 127)
      return "--sources needs a receiver on a 127.x.x.x address, not " + Args.Target;
  }
  // The key is read after the loop, so a bad key text from ParseKeyText turns into a --key message
  // and exit code 2.
  if (!Args.Key.empty()) {
    try {
      P.Key = ParseKeyText(Args.Key);
    } catch (const std::invalid_argument& E) {
      return std::string("--key: ") + E.what();
    }
  }
  return "";
}

// The accounts of the panels: the first plus the panel's number, in as many hex digits as the
// first has, or more. Answers "" or the problem.
std::string Accounts(const TArguments& Args, std::vector<std::string>& Out) {
  // The account is already checked as 3..16 hex digits, so it fits 64 bits. The last account First
  // + Count - 1 must fit too: FFFFFFFFFFFFFFFF with 2 panels is refused.
  const unsigned long long First = std::strtoull(Args.Account.c_str(), nullptr, 16);
  const auto Count = static_cast<unsigned long long>(Args.Panels);
  if (First > ~0ULL - (Count - 1))
    return "--account " + Args.Account + " with " + std::to_string(Count) +
           " panels needs more than 16 hex digits";
  for (unsigned long long I = 0; I < Count; ++I) {
    char Text[32];
    // %0*llX pads to the first account's width in upper case: "0FFF" with 2 panels gives 0FFF and
    // 1000, "FFF" gives FFF and 1000, and "abc" comes out as ABC.
    std::snprintf(Text, sizeof Text, "%0*llX", static_cast<int>(Args.Account.size()), First + I);
    Out.emplace_back(Text);
  }
  return "";
}

// Room for a socket per panel, the log and the standard streams. Answers "" or the problem.
std::string EnoughDescriptors(long long Panels) {
  rlimit Limit{};
  getrlimit(RLIMIT_NOFILE, &Limit);
  // 32 descriptors are kept spare beyond one per panel: 5000 panels need 5032.
  const rlim_t Need = static_cast<rlim_t>(Panels) + 32;
  // The soft limit is raised only as far as the hard limit allows, then read again to see what
  // took effect.
  if (Limit.rlim_cur < Need && Limit.rlim_max >= Need) {
    Limit.rlim_cur = Need;
    setrlimit(RLIMIT_NOFILE, &Limit);
    getrlimit(RLIMIT_NOFILE, &Limit);
  }
  if (Limit.rlim_cur < Need)
    return "--panels " + std::to_string(Panels) + " needs " + std::to_string(Need) +
           " file descriptors; the limit is " + std::to_string(Limit.rlim_cur) + " (ulimit -n)";
  return "";
}

std::string Plural(long long N, const std::string& One, const std::string& Many) {
  return std::to_string(N) + " " + (N == 1 ? One : Many);
}

// Writes one START event with key=value fields, then two readable lines; Accounts is never empty
// because --panels is at least 1, so front() and back() exist.
void SayPlan(TEventLog& Log, const TArguments& Args, const std::vector<std::string>& Accounts) {
  const TPanelOptions& P = Args.Panel;
  const std::string Transport = P.Transport == TTransport::Tcp ? "tcp" : "udp";
  const std::string Encryption =
      P.Key ? "aes-" + std::to_string(P.Key->size() * 8) : std::string("none");
  LogEvent(Log, "START", "-", "-",
           Transport + "=" + Args.Target + " panels=" + std::to_string(Args.Panels) +
               " accounts=" + Accounts.front() + ".." + Accounts.back() +
               " sources=" + std::to_string(Args.Sources) + " encryption=" + Encryption);
  std::string Text = Plural(Args.Panels, "panel", "panels") + " (accounts " + Accounts.front() +
                     " to " + Accounts.back() + ") to " + Transport + " " + Args.Target;
  if (Args.Sources > 0)
    Text += " from 127.0.0.1 to 127.0.0." + std::to_string(Args.Sources);
  Log.Say(Text);
  Text = P.Nulls > 0 ? Plural(P.Nulls, "NULL poll", "NULL polls")
                     : Plural(P.Count, "report", "reports") + " of event " + P.Event;
  Text += " each, " + (P.Key ? "AES-" + std::to_string(P.Key->size() * 8) : "plain") +
          "; answer time-out " + std::to_string(P.AckTimeout.count()) + " ms, " +
          Plural(P.Retries, "retry", "retries");
  if (P.NullInterval.count() > 0)
    Text += ", a NULL poll after " + std::to_string(P.NullInterval.count()) + " ms idle";
  Log.Say(Text);
}

// Logs the summary and says the counts; true when every message was acknowledged and nothing was
// left unfinished.
bool ReportSummary(TEventLog& Log, const TLoop& Loop) {
  // Sums every panel's counts; Unfinished counts the messages still pending when the loop ended,
  // for instance after a stop signal.
  TCounts All;
  int Unfinished = 0;
  for (const auto& Panel : Loop.Panels()) {
    const TCounts& C = Panel->Counts();
    All.Acknowledged += C.Acknowledged;
    All.Resent += C.Resent;
    All.Failed += C.Failed;
    All.ReportsAcknowledged += C.ReportsAcknowledged;
    All.NullsAcknowledged += C.NullsAcknowledged;
    Unfinished += Panel->Unfinished();
  }
  LogEvent(Log, "SUMMARY", "-", "-",
           "acknowledged=" + std::to_string(All.Acknowledged) +
               " resent=" + std::to_string(All.Resent) + " failed=" + std::to_string(All.Failed) +
               " unfinished=" + std::to_string(Unfinished) +
               " reports-acknowledged=" + std::to_string(All.ReportsAcknowledged) +
               " nulls-acknowledged=" + std::to_string(All.NullsAcknowledged));
  if (Unfinished > 0)
    Log.Say(Plural(Unfinished, "message", "messages") + " not finished");
  Log.Say(std::to_string(All.Acknowledged) + " acknowledged, " + std::to_string(All.Resent) +
          " resent, " + std::to_string(All.Failed) + " failed");
  // Resends do not count against the result: only a failed or unfinished message makes it false.
  return All.Failed == 0 && Unfinished == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is checked before parsing, so it works without --tcp or --udp.
  if (pelmar::sim::WantsHelp(argc, argv)) {
    std::fputs(UsageText, stdout);
    return 0;
  }
  TArguments Args;
  std::vector<std::string> AccountList;
  if (std::string Problem = ParseArguments(argc, argv, Args); !Problem.empty())
    return Usage(Problem);
  if (std::string Problem = Accounts(Args, AccountList); !Problem.empty())
    return Usage(Problem);
  if (std::string Problem = EnoughDescriptors(Args.Panels); !Problem.empty())
    return Usage(Problem);

  // Installs OnStopSignal for SIGINT and SIGTERM through the shared simulator helper and keeps the
  // mask it returns for the loop's waits.
  const sigset_t WaitMask =
      pelmar::sim::TakeSignalsWhileWaiting({{SIGINT, OnStopSignal}, {SIGTERM, OnStopSignal}});
  TEventLog Log("PanelSim");
  Log.SetEcho(!Args.Quiet);
  // A log file that cannot be opened ends the run with exit code 2, as bad arguments do.
  try {
    if (!Args.LogFile.empty())
      Log.OpenFile(Args.LogFile);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "PanelSim: %s\n", E.what());
    return 2;
  }
  SayPlan(Log, Args, AccountList);

  std::vector<std::unique_ptr<TPanel>> Panels;
  // One generator seeded from random_device gives each panel its own seed, so two runs draw
  // different values.
  std::mt19937 Seeds(std::random_device{}());
  for (std::size_t I = 0; I < AccountList.size(); ++I) {
    std::optional<in_addr> Source;
    if (Args.Sources > 0) {
      in_addr A{};
      A.s_addr = htonl((127u << 24) |
                       static_cast<std::uint32_t>(1 + I % static_cast<std::size_t>(Args.Sources)));
      Source = A;
    }
    Panels.push_back(std::make_unique<TPanel>(Args.Panel, Log, AccountList[I], Source, Seeds()));
    if (Args.SpreadMs > 0)
      Panels.back()->DelayFirstMessage(std::chrono::milliseconds(
          Args.SpreadMs * static_cast<long long>(I) / static_cast<long long>(AccountList.size())));
  }
  bool Broken = false;
  std::unique_ptr<TLoop> Loop;
  try {
    // The panels move into the loop. A throw from the constructor leaves Loop empty, and the run
    // then ends with exit code 1 and no summary.
    Loop = std::make_unique<TLoop>(std::move(Panels));
    Loop->Run(WaitMask, StopRequested);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "PanelSim: %s\n", E.what());
    Broken = true;
  }
  if (!Loop)
    return 1;
  const bool Acknowledged = ReportSummary(Log, *Loop);
  // Exit code 0 needs both a loop that did not throw and every message acknowledged.
  return !Broken && Acknowledged ? 0 : 1;
}
