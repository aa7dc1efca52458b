// One simulated alarm panel: its account, its connection to the receiver (TCP, kept open and made
// again when it drops, or a UDP socket), and its messages. It sends its reports and polls one at a
// time and waits for each answer as a panel does:
//
// - Each message has up to 1 + Retries attempts of AckTimeout each. An attempt sends the message
//   once, when the connection is up (at its start, or as soon as the connection comes); an ACK of
//   its sequence number ends the message as acknowledged. An attempt that ends without one starts
//   the next, which sends the same message again (same sequence number, a new timestamp); after
//   the last the message has failed. An attempt in which no connection could be made counts too,
//   so that a run against a receiver that is away ends.
// - A NAK (the message's time was outside the receiver's window) sets the panel's clock from the
//   NAK's timestamp and starts the next attempt at once. A DUH fails the message. Anything else
//   (another sequence number, an answer that does not read, a plain answer to an encrypted
//   message, an answer while nothing waits) is logged as STRAY and ignored.
// - Sequence numbers count up per panel from FirstSequence, 9999 wrapping to 0001; a resend keeps
//   its message's number.
// - Report I (from 0) of a panel carries group 1 + (I div 999) mod 99 and zone 1 + I mod 999, in
//   decimal digits, so that each of the first 98901 reports of an account can be found again.
// - Reports (or, with Nulls, that many NULL polls) go out one after another, the next Interval
//   after the one before was acknowledged or failed. While the connection is up and nothing else
//   waits, a NULL poll goes out after NullInterval without a message (0: none) — between reports
//   and, with Stay, after the last.
//
// Log events (see SimulatorLog.h; <what> is "ADM-CID:QEEE:GG:ZZZ" or "NULL"):
//   SEND <acct> <seq> <what> attempt=1
//   RESEND <acct> <seq> <what> attempt=N reason=timeout|nak
//   ACK <acct> <seq> <what> attempts=N
//   NAK <acct> <seq> <what> attempt=N time=HH:MM:SS,MM-DD-YYYY offset=S
//   DUH <acct> <seq> <what> attempt=N
//   FAILED <acct> <seq> <what> attempts=N reason=timeout|no-connection|nak|duh
//   STRAY <acct> <seq>|- reason=WORD id=ID
//   CONNECTED <acct> - <local address>
//   DISCONNECTED <acct> - <why>
//
// Everything runs on the simulator's one thread. The owner waits on Socket() for Interest() and
// until WakeUp(), then calls OnReady and Advance.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "PanelSimDC09.h"
#include "SimulatorLog.h"

namespace pelmar::panelsim {

using sim::TEventLog;

// One event line of a panel: "<EVENT> <panel> <seq> <details>", "-" for a panel or a sequence
// number the event has none of.
void LogEvent(TEventLog& Log, const std::string& Name, const std::string& Panel,
              const std::string& Sequence, const std::string& Details);

using TSteady = std::chrono::steady_clock;

enum class TTransport { Tcp, Udp };

// What all panels of a run share.
struct TPanelOptions {
  TTransport Transport = TTransport::Tcp;
  sockaddr_storage Target{};
  socklen_t TargetLength = 0;
  std::optional<TKey> Key;
  std::string Event = "1130";  // qualifier and code of the reports
  int Count = 1;               // reports per panel
  int Nulls = 0;               // NULL polls per panel in place of reports
  std::chrono::milliseconds Interval{0};
  std::chrono::milliseconds NullInterval{0};
  std::chrono::milliseconds AckTimeout{5000};
  std::chrono::milliseconds Reconnect{1000};  // a TCP panel's pause before it connects again
  int Retries = 3;
  bool NoTime = false;
  bool Stay = false;
  std::int64_t SkewSeconds = 0;  // the panel clock's start, ahead of the machine's
  std::string ExtraData;         // an x-data field of the reports
  std::optional<std::string> Receiver;
  std::string Line = "0";
  int FirstSequence = 1;
};

// What happened to a panel's messages.
struct TCounts {
  int Acknowledged = 0;
  int Resent = 0;  // RESEND lines
  int Failed = 0;
  int ReportsAcknowledged = 0;
  int NullsAcknowledged = 0;
};

class TPanel {
 public:
  // Options and Log are not owned and outlive the panel. Source: the address to send from
  // (none: the system's choice). Seed: the pads of encrypted messages.
  TPanel(const TPanelOptions& Options, TEventLog& Log, std::string Account,
         std::optional<in_addr> Source, std::uint32_t Seed);
  ~TPanel();
  TPanel(const TPanel&) = delete;
  TPanel& operator=(const TPanel&) = delete;

  const std::string& Account() const { return FAccount; }
  // The first report (or --nulls poll) goes out Delay later than at once.
  void DelayFirstMessage(std::chrono::milliseconds Delay) { FNextMessageAt += Delay; }

  // The socket to wait on (-1: none) and what for (EPOLLIN, EPOLLOUT). SocketId changes with
  // every new socket, so that a waiter can tell a new one with an old descriptor number apart.
  int Socket() const { return FSocket; }
  std::uint64_t SocketId() const { return FSocketId; }
  std::uint32_t Interest() const;
  // When Advance wants to be called even if the socket shows nothing; max() for never.
  TSteady::time_point WakeUp() const;

  // Acts on what the wait reported for Socket() (epoll event bits).
  void OnReady(std::uint32_t Events);
  // Does whatever is due: connecting, sending, resending, giving up, the next message.
  void Advance();

  // Every message sent and finished, and nothing more to come (never with Stay).
  bool Done() const;
  const TCounts& Counts() const { return FCounts; }
  // Reports (or --nulls polls) neither acknowledged nor failed yet.
  int Unfinished() const;

 private:
  enum class TLink { Closed, Connecting, Up };
  enum class TKind { Report, Poll, IdlePoll };

  struct TPending {
    TKind Kind = TKind::Report;
    int Sequence = 0;
    std::string Data;
    std::string What;         // names the message in the log
    int Attempt = 1;          // the attempt under way, from 1
    bool Sent = false;        // sent in the attempt under way
    bool SentEver = false;    // sent in any attempt
    const char* Reason = "";  // why the attempt under way is a resend
    TSteady::time_point Deadline;
  };

  bool MoreToSend() const;
  void StartMessage(TKind Kind, TSteady::time_point Now);
  void NextAttempt(const char* Reason, TSteady::time_point Now);
  void Transmit();
  void Finish();
  void Fail(const char* Reason);
  // The panel's clock, in seconds since 1970 UTC.
  std::int64_t PanelTime() const;

  // Connects when it is time to, gives up a connection that takes too long.
  void KeepConnection();
  void Connect(TSteady::time_point Now);
  void Connected();
  void Disconnect(const std::string& Why);
  void Read();
  void Flush();
  void OnFrame(const std::string& Text);
  void Stray(const std::string& Sequence, const std::string& Why);

  const TPanelOptions& FOptions;
  TEventLog& FLog;
  std::string FAccount;
  std::optional<in_addr> FSource;
  std::string FHeader;  // "R..L..#acct", the answer's header must be the same

  int FSocket = -1;
  std::uint64_t FSocketId = 0;
  TLink FLink = TLink::Closed;
  TSteady::time_point FConnectAt;        // when Closed: the next try
  TSteady::time_point FConnectDeadline;  // when Connecting: the time to give up
  std::string FOut;                      // bytes the TCP socket has not taken yet
  TFrameCutter FCutter;

  int FReportsStarted = 0;
  int FPollsStarted = 0;
  int FNextSequence = 1;
  std::optional<TPending> FPending;
  TSteady::time_point FNextMessageAt;  // the next report or --nulls poll, no sooner
  TSteady::time_point FIdleSince;      // since when nothing was waiting
  std::int64_t FClockOffset = 0;       // the panel's clock minus the machine's, seconds
  TCounts FCounts;
  std::minstd_rand FRandom;
};

}  // namespace pelmar::panelsim
