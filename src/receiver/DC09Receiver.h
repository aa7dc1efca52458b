// The receiver end of alarm panels that report over IP with the SIA DC-09 transport: one TCP
// listener and one UDP socket on the same port, any number of panel connections, all of it on the
// polling thread through one epoll descriptor, without a thread per connection.
//
// Each message is answered as the transport wants it:
//   - a Contact ID report (ADM-CID, or a SIA-DCS event with a Contact ID equivalent) and a SIA-DCS
//     event without one are handed on by Poll and answered ACK only through Acknowledge, once
//     they are stored; a report never acknowledged gets no answer, and the panel sends it again;
//   - a NULL poll is answered ACK at once;
//   - a message stamped outside the time window gets a NAK with the receiver's time;
//   - one that cannot be read, of an ID the channel does not take, encrypted for an account
//     without a key, or in clear from an account that has a key, gets a DUH;
//   - a CRC or length error gets nothing at all.
// An answer to an encrypted message goes encrypted. A report repeated with the sequence number
// and data of one already stored is answered again at once and not handed on twice.
//
// Every account heard (any message answered ACK or NAK) has a presence: present from its first
// message until it is silent for the time-out, then lost until it is heard again. Each change is
// told once through TakePresenceChanges.
//
// Limits keep a hostile or broken peer from taking memory or the thread: see TDC09Limits.
//
// Polling thread only. The UTC time the window is checked against comes from SetUtcNow (the
// system's real-time clock by default); the time-outs run on the process clock (Clock.h).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "DC09Protocol.h"
#include "cidProtocol.h"

namespace pelmar {

struct TDC09Limits {
  // Connections open at once, and from one source address. A station's panels mostly connect per
  // message and close again, so a few thousand open at once is already a very large station;
  // many panels of a mobile carrier can share one address, hence the generous share per source.
  std::size_t MaxConnections = 8192;
  std::size_t MaxPerSource = 1024;
  // A connection closes when it sends no whole message within FirstMessage ms of its opening,
  // or nothing for Idle ms after that. A panel sends at once after it connects; one that keeps
  // its connection open polls far more often than every 10 minutes.
  std::uint32_t FirstMessageTimeout = 30000;
  std::uint32_t IdleTimeout = 600000;
  // Reports of one connection handed on by one Poll: the rest of what it sent waits for the next
  // (the panel waits for its answers anyway), so that one connection cannot fill a batch.
  std::size_t MaxUnanswered = 16;
  // Answers a connection has not taken yet: a peer that reads none of them is closed.
  std::size_t MaxOutput = 16384;
  // The work of one Poll: bytes read from one connection, datagrams read, connections accepted.
  std::size_t ReadPerPoll = 16384;
  std::size_t DatagramsPerPoll = 256;
  std::size_t AcceptsPerPoll = 256;
  // Accounts with a presence; past it, new accounts are answered but not supervised.
  std::size_t MaxAccounts = 100000;
  // Stored reports remembered per account, for repeats.
  std::size_t StoredPerAccount = 8;
};

// A change of one account's presence.
struct TPanelPresence {
  std::string Account;  // as the panel sends it, upper-cased
  bool Present = false;
};

// How many messages of each outcome; for the channel's state and for inspection.
struct TDC09Counts {
  std::uint64_t Reports = 0;     // handed on
  std::uint64_t Polls = 0;       // NULL answered
  std::uint64_t Repeats = 0;     // answered again without being handed on
  std::uint64_t Naks = 0;        // outside the time window
  std::uint64_t Duhs = 0;        // refused
  std::uint64_t Unanswered = 0;  // CRC or length errors
  std::uint64_t Refused = 0;     // connections closed at once for a cap
  std::uint64_t TimedOut = 0;    // connections closed for silence
};

// The key of an account: nothing when it has none; an empty key when it has one that cannot be
// used (its messages are then refused, never taken in clear).
using TDC09AccountKey = std::function<std::optional<TDC09Key>(const std::string& Account)>;
// A message refused or a connection closed for a cap, told for the log (Text names the
// source and the reason, never a key or a message's content). Each kind of problem is told at
// most once every 10 s, with the number of the same kind held back since.
using TDC09ProblemEvent = std::function<void(const std::string& Text)>;

class TDC09Receiver {
 public:
  explicit TDC09Receiver(TDC09Limits Limits = {});
  ~TDC09Receiver();
  TDC09Receiver(const TDC09Receiver&) = delete;
  TDC09Receiver& operator=(const TDC09Receiver&) = delete;

  // Reads "port", ":port" or "address:port" ("[v6-address]:port" too) into Host (empty: every
  // address) and Port. Raises Exception naming Address when it is none of these.
  static void ParseAddress(const std::string& Address, std::string& Host, std::uint16_t& Port);

  // Listens on Address (ParseAddress's forms; port 0 takes a free one, the same for TCP and UDP).
  // Raises Exception "Cannot listen on <address>: <reason>" when either socket cannot be bound.
  void Open(const std::string& Address);
  // Closes the sockets and every connection; presences and stored reports are kept.
  void Close();
  bool IsOpen() const { return FEpoll >= 0; }
  // The port listened on.
  std::uint16_t Port() const { return FPort; }
  // A descriptor that becomes readable when there is something to do; -1 when closed.
  int WaitHandle() const { return FEpoll; }

  // One step: accepts, reads, answers what needs no storage, closes silent connections and
  // updates presences. Appends the reports to be stored to Reports, each with a Token for
  // Acknowledge, its Identity (account and sequence) and, for an event without a Contact ID
  // equivalent, its Note. A report handed on by an earlier Poll and not acknowledged by now was
  // not stored: it is forgotten, unanswered. Raises only when the sockets themselves fail.
  void Poll(std::vector<TReceivedReport>& Reports);
  // Answers the report of Token with ACK, to the connection or address it came from, and
  // remembers it as stored. Nothing for a Token not handed on by the last Poll (false).
  bool Acknowledge(std::uint64_t Token);

  void SetKeyOf(TDC09AccountKey Value) { FKeyOf = std::move(Value); }
  void SetWindow(const TTimeWindow& Value) { FWindow = Value; }
  const TTimeWindow& Window() const { return FWindow; }
  // An account's presence is lost after Ms of silence (0: never).
  void SetTimeout(std::uint32_t Ms) { FTimeout = Ms; }
  void SetUtcNow(std::function<std::int64_t()> Value) { FUtcNow = std::move(Value); }
  void SetOnProblem(TDC09ProblemEvent Value) { FOnProblem = std::move(Value); }

  // The presence changes since the last call, in the order they happened.
  std::vector<TPanelPresence> TakePresenceChanges();
  std::size_t PresentCount() const { return FPresentCount; }
  std::size_t LostCount() const { return FPresences.size() - FPresentCount; }
  std::size_t ConnectionCount() const { return FConnections.size(); }
  const TDC09Counts& Counts() const { return FCounts; }

 private:
  struct TConnection;
  // Where an answer goes: a connection (by its number), or a UDP peer.
  struct TReturnPath {
    std::uint64_t Connection = 0;  // 0: UDP
    sockaddr_storage Peer{};
    socklen_t PeerLength = 0;
  };
  struct TPending {
    TReturnPath Path;
    TDC09Message Message;  // for the answer: sequence, receiver, line, account, encryption
    std::string Account;   // upper-cased
    std::string Sequence;
    std::size_t DataHash = 0;
  };
  struct TPresence {
    std::uint32_t LastHeard = 0;
    bool Present = true;
    std::vector<std::pair<std::string, std::size_t>> Stored;  // sequence, data hash
    std::size_t NextStored = 0;
  };

  void Accept();
  void ReadConnection(TConnection& C, std::vector<TReceivedReport>& Reports);
  void ReadDatagrams(std::vector<TReceivedReport>& Reports);
  void Flush(TConnection& C);
  void CloseConnection(std::uint64_t Number);
  // One message between LF and CR, from Path; appends a report to Reports or answers at once.
  void Take(const std::string& Text, const TReturnPath& Path, const std::string& Source,
            std::vector<TReceivedReport>& Reports);
  void Send(const TReturnPath& Path, const std::string& Frame);
  void Heard(const std::string& Account);
  bool IsStored(const std::string& Account, const std::string& Sequence, std::size_t Hash) const;
  void Sweep();
  // Asks epoll for what C waits for now; marks C to be closed once a peer that has closed its
  // side has all its answers.
  void WatchInput(TConnection& C);
  enum class TProblem { Capacity, Unanswered, Refused, KeyBypassed, Nak, Count };
  void Problem(TProblem Kind, const std::string& Text);
  std::int64_t UtcNow() const;

  TDC09Limits FLimits;
  int FEpoll = -1;
  int FListener = -1;
  int FDatagram = -1;
  int FHeld = -1;  // readable while messages wait in Held for the next Poll
  std::uint16_t FPort = 0;
  bool FListenerPaused = false;  // out of descriptors: accepting rests a while
  std::uint32_t FListenerPausedAt = 0;
  // 0, 1 and 2 are the listener, the datagram socket and the held messages' eventfd.
  std::uint64_t FNextConnection = 3;
  std::unordered_map<std::uint64_t, std::unique_ptr<TConnection>> FConnections;
  std::unordered_map<std::string, std::size_t> FPerSource;
  std::map<std::uint64_t, TPending> FPending;
  std::uint64_t FNextToken = 1;
  std::unordered_map<std::string, TPresence> FPresences;
  std::size_t FPresentCount = 0;
  std::vector<TPanelPresence> FChanges;
  std::uint32_t FLastSweep = 0;
  std::uint32_t FTimeout = 0;
  TTimeWindow FWindow;
  TDC09AccountKey FKeyOf;
  std::function<std::int64_t()> FUtcNow;
  TDC09ProblemEvent FOnProblem;
  struct TProblemPace {
    bool Told = false;
    std::uint32_t Tick = 0;
    std::size_t Held = 0;  // problems of the kind not told since the last one told
  };
  TProblemPace FProblems[static_cast<int>(TProblem::Count)];
  TDC09Counts FCounts;
  std::vector<std::string> FMessages;  // reused
};

}  // namespace pelmar
