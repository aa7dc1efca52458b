/*
 * Simulates one alarm panel against a receiver as a small state machine that the owner drives from
 * one thread: Advance connects, starts messages, resends and gives up on the clock, while OnReady
 * feeds socket readiness to the connect check, Flush and Read. Read cuts incoming bytes into
 * frames and hands each to OnFrame, which matches the answer against the single pending message
 * and ends it through Finish or Fail, or starts another attempt through NextAttempt. Interest,
 * WakeUp and Done tell the owner what to wait for next, so they must be read again after every
 * OnReady or Advance call.
 */
#include "PanelSimPanel.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pelmar::panelsim {

namespace {

// What a TCP receiver that stops reading may leave unsent before the panel gives the connection
// up: far more than the one message that is ever waiting, so only a receiver that no longer
// reads reaches it.
constexpr std::size_t MaxUnsent = 64 * 1024;

// Wall-clock seconds, not steady time, because the panel's timestamps are compared with the
// receiver's clock.
std::int64_t MachineSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An IPv6 address is written in brackets before its port; an address of any other family comes out
// as "?:0".
std::string AddressText(const sockaddr_storage& Address) {
  char Host[INET6_ADDRSTRLEN] = "?";
  std::uint16_t Port = 0;
  if (Address.ss_family == AF_INET) {
    const auto& A = reinterpret_cast<const sockaddr_in&>(Address);
    inet_ntop(AF_INET, &A.sin_addr, Host, sizeof Host);
    Port = ntohs(A.sin_port);
  } else if (Address.ss_family == AF_INET6) {
    const auto& A = reinterpret_cast<const sockaddr_in6&>(Address);
    inet_ntop(AF_INET6, &A.sin6_addr, Host, sizeof Host);
    return "[" + std::string(Host) + "]:" + std::to_string(ntohs(A.sin6_port));
  }
  return std::string(Host) + ":" + std::to_string(Port);
}

std::string TwoDigits(int Value) {
  char Text[8];
  // The modulo keeps the text at two digits even for a larger Value, so the fixed buffer always
  // holds it.
  std::snprintf(Text, sizeof Text, "%02d", Value % 100);
  return Text;
}

std::string ThreeDigits(int Value) {
  char Text[8];
  std::snprintf(Text, sizeof Text, "%03d", Value % 1000);
  return Text;
}

}  // namespace

void LogEvent(TEventLog& Log, const std::string& Name, const std::string& Panel,
              const std::string& Sequence, const std::string& Details) {
  // Details are left out together with their separating space when empty, so such a line ends
  // right after the sequence number.
  Log.Event(Name, Panel + " " + Sequence + (Details.empty() ? "" : " " + Details));
}

TPanel::TPanel(const TPanelOptions& Options, TEventLog& Log, std::string Account,
               std::optional<in_addr> Source, std::uint32_t Seed)
    : FOptions(Options),
      FLog(Log),
      FAccount(std::move(Account)),
      FSource(Source),
      FNextSequence(Options.FirstSequence),
      FClockOffset(Options.SkewSeconds),
      FRandom(Seed) {
  // Gives "R<receiver>L<line>#<account>", or "L<line>#<account>" without a receiver; OnFrame
  // compares each ACK's header with this exact text.
  if (FOptions.Receiver)
    FHeader = "R" + *FOptions.Receiver;
  FHeader += "L" + FOptions.Line + "#" + FAccount;
  // Setting all three times to now makes the first Advance connect at once and start the first
  // message at once, unless DelayFirstMessage pushes FNextMessageAt later.
  const auto Now = TSteady::now();
  FConnectAt = Now;
  FNextMessageAt = Now;
  FIdleSince = Now;
}

TPanel::~TPanel() {
  if (FSocket >= 0)
    close(FSocket);
}

std::uint32_t TPanel::Interest() const {
  if (FSocket < 0)
    return 0;
  // While a nonblocking connect is under way, only writability (or an error) tells its outcome, so
  // reading is not asked for.
  if (FLink == TLink::Connecting)
    return EPOLLOUT;
  std::uint32_t Events = EPOLLIN;
  if (FOptions.Transport == TTransport::Tcp)
    Events |= EPOLLRDHUP;
  if (!FOut.empty())
    Events |= EPOLLOUT;
  return Events;
}

TSteady::time_point TPanel::WakeUp() const {
  auto At = TSteady::time_point::max();
  if (FLink == TLink::Closed)
    At = FConnectAt;
  else if (FLink == TLink::Connecting)
    At = FConnectDeadline;
  // With a message pending, only the connection and the attempt's deadline matter; a new message
  // or idle poll cannot start until it ends.
  if (FPending)
    return std::min(At, FPending->Deadline);
  if (MoreToSend())
    At = std::min(At, FNextMessageAt);
  // An idle poll is timed from FIdleSince, which Connected and Finish reset, so it comes
  // NullInterval after the last message or connection.
  if (FOptions.NullInterval.count() > 0 && (MoreToSend() || FOptions.Stay) && FLink == TLink::Up)
    At = std::min(At, FIdleSince + FOptions.NullInterval);
  return At;
}

bool TPanel::Done() const {
  return !FOptions.Stay && !FPending && !MoreToSend();
}

int TPanel::Unfinished() const {
  int Waiting = FPending && FPending->Kind != TKind::IdlePoll ? 1 : 0;
  // Example: Count 5, Nulls 0, three reports started and the third still pending gives 5 - 3 + 0 -
  // 0 + 1 = 3. An idle poll is never counted.
  return FOptions.Count - FReportsStarted + FOptions.Nulls - FPollsStarted + Waiting;
}

bool TPanel::MoreToSend() const {
  return FReportsStarted < FOptions.Count || FPollsStarted < FOptions.Nulls;
}

void TPanel::KeepConnection() {
  const auto Now = TSteady::now();
  // A connect that has not finished within AckTimeout is abandoned, and Disconnect schedules the
  // next try after Reconnect.
  if (FLink == TLink::Closed && Now >= FConnectAt)
    Connect(Now);
  else if (FLink == TLink::Connecting && Now >= FConnectDeadline)
    Disconnect("no connection within " + std::to_string(FOptions.AckTimeout.count()) + " ms");
}

void TPanel::Advance() {
  KeepConnection();
  // The loop lets one call do several things in a row, for example fail a timed-out message and
  // start the next one whose time has already come.
  for (;;) {
    const auto Now = TSteady::now();
    if (FPending) {
      TPending& P = *FPending;
      if (Now >= P.Deadline) {
        // Attempt runs from 1, so with Retries 3 the fourth attempt's timeout fails the message. A
        // message never sent because no connection came fails as "no-connection".
        if (P.Attempt > FOptions.Retries) {
          Fail(P.Sent ? "timeout" : "no-connection");
          continue;
        }
        NextAttempt("timeout", Now);
      }
      // Each attempt sends at most once; a message whose attempt began while disconnected goes out
      // as soon as the link is up within the same attempt.
      if (!P.Sent && FLink == TLink::Up)
        Transmit();
      return;
    }
    if (MoreToSend() && Now >= FNextMessageAt) {
      StartMessage(FReportsStarted < FOptions.Count ? TKind::Report : TKind::Poll, Now);
      continue;
    }
    if (FOptions.NullInterval.count() > 0 && (MoreToSend() || FOptions.Stay) &&
        FLink == TLink::Up && Now >= FIdleSince + FOptions.NullInterval) {
      StartMessage(TKind::IdlePoll, Now);
      continue;
    }
    return;
  }
}

void TPanel::StartMessage(TKind Kind, TSteady::time_point Now) {
  TPending P;
  P.Kind = Kind;
  P.Sequence = FNextSequence;
  // Sequence numbers run 1 to 9999; 9999 is followed by 1, never 0.
  FNextSequence = FNextSequence >= 9999 ? 1 : FNextSequence + 1;
  if (Kind == TKind::Report) {
    const int I = FReportsStarted++;
    // Example: I = 0 gives group 01 zone 001, I = 998 gives 01 999, and I = 999 gives 02 001.
    const std::string Group = TwoDigits(1 + I / 999 % 99);
    const std::string Zone = ThreeDigits(1 + I % 999);
    P.Data = "#" + FAccount + "|" + FOptions.Event + " " + Group + " " + Zone;
    P.What = "ADM-CID:" + FOptions.Event + ":" + Group + ":" + Zone;
  } else {
    // Only polls that stand in for reports count toward Nulls; idle polls are sent without being
    // counted.
    if (Kind == TKind::Poll)
      ++FPollsStarted;
    P.What = "NULL";
  }
  P.Deadline = Now + FOptions.AckTimeout;
  FPending = std::move(P);
}

void TPanel::NextAttempt(const char* Reason, TSteady::time_point Now) {
  TPending& P = *FPending;
  ++P.Attempt;
  // Clearing Sent lets Advance transmit again in the new attempt, with a fresh timestamp built in
  // Transmit.
  P.Sent = false;
  P.Reason = Reason;
  P.Deadline = Now + FOptions.AckTimeout;
}

std::int64_t TPanel::PanelTime() const {
  return MachineSeconds() + FClockOffset;
}

void TPanel::Transmit() {
  TPending& P = *FPending;
  TOutgoing M;
  M.Id = P.Kind == TKind::Report ? "ADM-CID" : "NULL";
  M.Sequence = P.Sequence;
  M.Header = FHeader;
  M.Data = P.Data;
  if (P.Kind == TKind::Report)
    M.ExtraData = FOptions.ExtraData;
  if (!FOptions.NoTime)
    M.Time = PanelTime();
  // The frame is built again for every attempt, so a resend carries the current panel time and a
  // new pad from FRandom.
  const std::string Frame = FrameOf(M, FOptions.Key ? &*FOptions.Key : nullptr, FRandom);
  P.Sent = true;
  P.SentEver = true;
  const std::string Subject = P.What + " attempt=" + std::to_string(P.Attempt);
  if (P.Attempt == 1) {
    LogEvent(FLog, "SEND", FAccount, SequenceText(P.Sequence), Subject);
  } else {
    LogEvent(FLog, "RESEND", FAccount, SequenceText(P.Sequence),
             Subject + " reason=" + std::string(P.Reason));
    ++FCounts.Resent;
  }
  // TCP output goes through FOut so a short write keeps the rest for later EPOLLOUT; Interest asks
  // for EPOLLOUT only while FOut holds bytes.
  if (FOptions.Transport == TTransport::Tcp) {
    FOut += Frame;
    Flush();
    return;
  }
  // A refusal reported for an earlier datagram fails this send once; it is not this one's fate.
  for (int Try = 0; Try < 2; ++Try) {
    // Any other failure is ignored; with no answer, the attempt simply runs out at its deadline.
    if (send(FSocket, Frame.data(), Frame.size(), MSG_NOSIGNAL) >= 0 || errno != ECONNREFUSED)
      return;
  }
}

void TPanel::Finish() {
  // Timed from after the message's last log line, so that the log never shows a pause shorter
  // than the one asked for.
  const auto Now = TSteady::now();
  // An idle poll leaves FNextMessageAt alone, so idle polls never delay the report schedule.
  if (FPending->Kind != TKind::IdlePoll)
    FNextMessageAt = Now + FOptions.Interval;
  FPending.reset();
  FIdleSince = Now;
}

void TPanel::Fail(const char* Reason) {
  const TPending& P = *FPending;
  LogEvent(FLog, "FAILED", FAccount, SequenceText(P.Sequence),
           P.What + " attempts=" + std::to_string(P.Attempt) + " reason=" + Reason);
  ++FCounts.Failed;
  Finish();
}

void TPanel::Connect(TSteady::time_point Now) {
  const bool Tcp = FOptions.Transport == TTransport::Tcp;
  const int Fd = socket(FOptions.Target.ss_family,
                        (Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    // The link stays Closed with no socket, and KeepConnection tries again after Reconnect.
    LogEvent(FLog, "DISCONNECTED", FAccount, "-", std::string("socket: ") + std::strerror(errno));
    FConnectAt = Now + FOptions.Reconnect;
    return;
  }
  FSocket = Fd;
  // A new id per socket lets the loop tell this socket from an older one that had the same
  // descriptor number, and register it again.
  ++FSocketId;
  if (FSource) {
    // The port is chosen at connect, for the pair of addresses: thousands of panels can share a
    // source address.
    int One = 1;
    if (Tcp)
      setsockopt(Fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &One, sizeof One);
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    Local.sin_addr = *FSource;
    // A failed bind closes the socket through Disconnect, which also schedules the next try.
    if (bind(Fd, reinterpret_cast<const sockaddr*>(&Local), sizeof Local) != 0) {
      Disconnect(std::string("bind: ") + std::strerror(errno));
      return;
    }
  }
  if (Tcp) {
    int One = 1;
    // Each frame is sent as one small write, and disabling Nagle keeps it from waiting for an
    // earlier frame's acknowledgement.
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  }
  if (connect(Fd, reinterpret_cast<const sockaddr*>(&FOptions.Target), FOptions.TargetLength) ==
      0) {
    Connected();
  } else if (errno == EINPROGRESS) {
    FLink = TLink::Connecting;
    // AckTimeout also bounds how long a connect may take.
    FConnectDeadline = Now + FOptions.AckTimeout;
  } else {
    Disconnect(std::string("connect: ") + std::strerror(errno));
  }
}

void TPanel::Connected() {
  FLink = TLink::Up;
  FIdleSince = TSteady::now();
  sockaddr_storage Local{};
  socklen_t Length = sizeof Local;
  // The local address is only logged; if getsockname fails, the zeroed storage is logged as "?:0".
  getsockname(FSocket, reinterpret_cast<sockaddr*>(&Local), &Length);
  LogEvent(FLog, "CONNECTED", FAccount, "-", AddressText(Local));
}

void TPanel::Disconnect(const std::string& Why) {
  if (FSocket >= 0)
    close(FSocket);
  FSocket = -1;
  FLink = TLink::Closed;
  // Dropping unsent bytes and any partial frame keeps the old connection's data out of the next
  // one. A pending message keeps Sent, so it is resent only when its attempt's deadline starts the
  // next attempt.
  FOut.clear();
  FCutter.Clear();
  FConnectAt = TSteady::now() + FOptions.Reconnect;
  LogEvent(FLog, "DISCONNECTED", FAccount, "-", Why);
}

void TPanel::OnReady(std::uint32_t Events) {
  if (FLink == TLink::Connecting) {
    if ((Events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0)
      return;
    int Error = 0;
    socklen_t Length = sizeof Error;
    // The connect's outcome is read from SO_ERROR, since readiness alone does not say whether it
    // succeeded.
    getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &Error, &Length);
    if (Error != 0)
      Disconnect(std::string("connect: ") + std::strerror(Error));
    else
      Connected();
    return;
  }
  if (FLink != TLink::Up)
    return;
  if (Events & EPOLLOUT)
    Flush();
  // Flush may have disconnected, so the link is checked again before reading from a closed socket.
  if (FLink == TLink::Up && (Events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
    Read();
}

void TPanel::Read() {
  const bool Tcp = FOptions.Transport == TTransport::Tcp;
  char Buffer[4096];
  std::vector<std::string> Frames;
  // Reads until the socket would block, as one readiness report may cover several frames or
  // datagrams.
  for (;;) {
    const ssize_t N = recv(FSocket, Buffer, sizeof Buffer, 0);
    if (N > 0) {
      Frames.clear();
      // A datagram holds whole messages; nothing of one is kept for the next.
      if (!Tcp)
        FCutter.Clear();
      FCutter.Feed(std::string_view(Buffer, static_cast<std::size_t>(N)), Frames);
      if (!Tcp)
        FCutter.Clear();
      for (const std::string& Frame : Frames)
        OnFrame(Frame);
      continue;
    }
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return;
    // UDP: an error is a refusal reported for an earlier datagram, taken by this read; an empty
    // datagram is nothing. Neither ends anything: the attempt runs out as with no answer.
    if (!Tcp)
      continue;
    // recv returning 0 on TCP means the receiver closed its side.
    Disconnect(N == 0 ? "closed by the receiver" : std::strerror(errno));
    return;
  }
}

void TPanel::Flush() {
  while (!FOut.empty()) {
    const ssize_t N = send(FSocket, FOut.data(), FOut.size(), MSG_NOSIGNAL);
    if (N > 0) {
      FOut.erase(0, static_cast<std::size_t>(N));
      continue;
    }
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Only after the socket stops taking bytes is the backlog measured against MaxUnsent; below
      // that, the next EPOLLOUT continues the flush.
      if (FOut.size() > MaxUnsent)
        Disconnect("the receiver does not read");
      return;
    }
    Disconnect(std::strerror(errno));
    return;
  }
}

void TPanel::OnFrame(const std::string& Text) {
  const TAnswer A = ReadAnswer(Text, FOptions.Key ? &*FOptions.Key : nullptr);
  const std::string Sequence = A.Sequence.empty() ? "-" : A.Sequence;
  if (!A.Problem.empty()) {
    Stray(Sequence, "reason=" + A.Problem);
    return;
  }
  const std::string Id = " id=" + std::string(A.Encrypted ? "*" : "") + A.Id;
  // An answer is accepted only while a message waits that went out at least once, even if the
  // current attempt has not sent it yet.
  if (!FPending || !FPending->SentEver) {
    Stray(Sequence, "reason=unexpected" + Id);
    return;
  }
  TPending& P = *FPending;
  const std::string Subject = P.What + " attempt=" + std::to_string(P.Attempt);
  // A NAK is taken before the sequence check, so it applies to the pending message whatever
  // sequence number it carries.
  if (A.Id == "NAK") {
    // Never encrypted, and its time is the point of it.
    if (A.Encrypted || !A.Time) {
      Stray(Sequence, "reason=format" + Id);
      return;
    }
    // Example: a NAK time 100 s ahead of this machine gives offset 100, and every later PanelTime
    // runs 100 s ahead.
    FClockOffset = *A.Time - MachineSeconds();
    LogEvent(FLog, "NAK", FAccount, SequenceText(P.Sequence),
             Subject + " time=" + TimeText(*A.Time).substr(1) +
                 " offset=" + std::to_string(FClockOffset));
    if (P.Attempt > FOptions.Retries)
      Fail("nak");
    else
      NextAttempt("nak", TSteady::now());
    return;
  }
  if (A.Sequence != SequenceText(P.Sequence)) {
    Stray(Sequence, "reason=sequence" + Id);
    return;
  }
  if (A.Id == "DUH") {
    LogEvent(FLog, "DUH", FAccount, SequenceText(P.Sequence), Subject);
    Fail("duh");
    return;
  }
  if (A.Id != "ACK") {
    Stray(Sequence, "reason=id" + Id);
    return;
  }
  // The header must equal the one this panel sent, so an ACK meant for another account or line is
  // a stray.
  if (A.Header != FHeader) {
    Stray(Sequence, "reason=header" + Id);
    return;
  }
  // With a key set, a plain ACK is not accepted for an encrypted message.
  if (FOptions.Key && !A.Encrypted) {
    Stray(Sequence, "reason=plain" + Id);
    return;
  }
  LogEvent(FLog, "ACK", FAccount, SequenceText(P.Sequence),
           P.What + " attempts=" + std::to_string(P.Attempt));
  ++FCounts.Acknowledged;
  if (P.Kind == TKind::Report)
    ++FCounts.ReportsAcknowledged;
  else
    ++FCounts.NullsAcknowledged;
  Finish();
}

void TPanel::Stray(const std::string& Sequence, const std::string& Why) {
  LogEvent(FLog, "STRAY", FAccount, Sequence, Why);
}

}  // namespace pelmar::panelsim
