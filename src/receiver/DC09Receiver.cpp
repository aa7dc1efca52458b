/*
 * Runs a DC-09 receiver on one TCP and one UDP socket sharing a port, driven by repeated
 * non-blocking Poll calls over an epoll set. Each complete message goes through Take, which
 * answers at once (DUH, NAK, or ACK for polls and repeats) or hands a report to the caller under a
 * token. Acknowledge then sends the ACK and records the account's sequence and data hash, so that
 * a report sent again is answered without being handed on twice. A token not acknowledged before
 * the next Poll is dropped and its message is left for the panel to send again. Per connection,
 * Unanswered, Held and WatchInput throttle reading while reports wait for their answers, and Sweep
 * closes silent connections and marks accounts absent.
 */
#include "DC09Receiver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Clock.h"
#include "Exception.h"
#include "Format.h"
#include "Process.h"
#include "SocketError.h"
#include "Utilities.h"

namespace pelmar {

namespace {

// The epoll data carries either one of these tags or a connection's Number, and Poll tells them
// apart by value.
constexpr std::uint64_t ListenerTag = 0;
constexpr std::uint64_t DatagramTag = 1;
// The eventfd that is readable while messages are held back for the next Poll.
constexpr std::uint64_t HeldTag = 2;
// Time-outs are looked at this often (ms).
constexpr std::uint32_t SweepInterval = 1000;
// A listener that cannot accept for want of descriptors rests this long (ms).
constexpr std::uint32_t AcceptPause = 1000;
// Problems are told at most this often (ms); those in between are counted.
constexpr std::uint32_t ProblemInterval = 10000;
// Descriptors the process asks for when a channel listens.
constexpr std::uint64_t WantedDescriptors = 65536;
// The send buffer of a panel connection.
constexpr std::size_t SendBufferBytes = 16384;
// The largest datagram read; a longer one is no message.
constexpr std::size_t DatagramBuffer = TDC09Stream::MaxMessage + 64;

// Accounts are compared upper-case, so "ab12" and "AB12" share a key, a presence and a stored
// history.
std::string Upper(std::string S) {
  for (char& C : S)
    C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return S;
}

// The errno of the last failing call, in the program's socket error wording.
std::string LastErrorText() {
  return WinSockErrorText(ErrnoToWinSock(errno));
}

// The numeric address of an IPv4 or IPv6 peer; "?" for any other family.
std::string AddressText(const sockaddr_storage& Address) {
  char Text[INET6_ADDRSTRLEN] = "?";
  if (Address.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(Address).sin_addr, Text, sizeof(Text));
  else if (Address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(Address).sin6_addr, Text,
              sizeof(Text));
  return Text;
}

// Marks the descriptor -1 after closing it, so Close and the destructors may run more than once.
void CloseDescriptor(int& Fd) {
  if (Fd >= 0)
    ::close(Fd);
  Fd = -1;
}

}  // namespace

struct TDC09Receiver::TConnection {
  int Fd = -1;
  // Key in FConnections, epoll data and a report's return path.
  std::uint64_t Number = 0;
  std::string Source;  // the peer's address
  sockaddr_storage Peer{};
  TDC09Stream Stream;
  // Answers the kernel has not taken yet; Send dooms the connection when this would pass
  // MaxOutput.
  std::string Output;
  // Tick counts Sweep measures FirstMessageTimeout and IdleTimeout from.
  std::uint32_t Opened = 0;
  std::uint32_t LastHeard = 0;
  bool Heard = false;  // a whole message came
  // Reports of this connection handed on and not yet answered; reading stops while it reaches
  // MaxUnanswered.
  std::size_t Unanswered = 0;
  std::uint32_t Watched = 0;      // the epoll events asked for
  bool Doomed = false;            // a write failed, or the peer takes no answers: close it
  bool PeerClosed = false;        // the peer sends no more; it still gets the answers it waits for
  std::vector<std::string> Held;  // messages read past MaxUnanswered, taken at the next Poll

  // Closing the descriptor also takes it out of the epoll set.
  ~TConnection() { CloseDescriptor(Fd); }
};

// Only stores the limits; nothing listens until Open.
TDC09Receiver::TDC09Receiver(TDC09Limits Limits) : FLimits(Limits) {}

// Closes every socket and connection the receiver still holds.
TDC09Receiver::~TDC09Receiver() {
  Close();
}

// "5000" gives every address; "host:5000" and "[::1]:5000" name one. The port has 1 to 5 digits,
// so stoul cannot overflow, and 0 asks the system for a port.
void TDC09Receiver::ParseAddress(const std::string& Address, std::string& Host,
                                 std::uint16_t& Port) {
  std::string HostPart;
  std::string PortPart = Address;
  if (!Address.empty() && Address.front() == '[') {
    const std::size_t Close = Address.find("]:");
    if (Close == std::string::npos)
      throw Exception("Invalid listening address \"" + Address +
                      "\": \"port\", \":port\" or \"address:port\"");
    HostPart = Address.substr(1, Close - 1);
    PortPart = Address.substr(Close + 2);
  } else if (const std::size_t Colon = Address.rfind(':'); Colon != std::string::npos) {
    HostPart = Address.substr(0, Colon);
    PortPart = Address.substr(Colon + 1);
    if (HostPart.find(':') != std::string::npos)
      throw Exception("Invalid listening address \"" + Address +
                      "\": an IPv6 address goes in brackets, \"[address]:port\"");
  }
  if (PortPart.empty() || PortPart.size() > 5 ||
      !std::all_of(PortPart.begin(), PortPart.end(), [](char C) { return C >= '0' && C <= '9'; }) ||
      std::stoul(PortPart) > 65535)
    throw Exception("Invalid listening address \"" + Address +
                    "\": \"port\", \":port\" or \"address:port\", the port from 0 to 65535");
  Host = HostPart;
  Port = static_cast<std::uint16_t>(std::stoul(PortPart));
}

void TDC09Receiver::Open(const std::string& Address) {
  // Reopening first releases the old sockets and connections.
  Close();
  std::string Host;
  std::uint16_t Port = 0;
  ParseAddress(Address, Host, Port);
  RaiseOpenFileLimit(WantedDescriptors);
  // Closes what was opened so far, so a failed Open leaves the receiver closed.
  auto Fail = [&Address, this](const std::string& Reason) {
    Close();
    throw Exception("Cannot listen on \"" + Address + "\": " + Reason);
  };

  sockaddr_storage Bound{};
  socklen_t BoundLength = 0;
  // No host: the IPv6 wildcard when an IPv6 socket can be made, which the probe tells; otherwise
  // the IPv4 wildcard.
  if (Host.empty()) {
    // Every address: IPv6 with IPv4 mapped into it, or IPv4 alone on a system without IPv6.
    auto& V6 = reinterpret_cast<sockaddr_in6&>(Bound);
    V6.sin6_family = AF_INET6;
    V6.sin6_addr = in6addr_any;
    BoundLength = sizeof(V6);
    const int Probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Probe < 0) {
      Bound = {};
      auto& V4 = reinterpret_cast<sockaddr_in&>(Bound);
      V4.sin_family = AF_INET;
      V4.sin_addr.s_addr = htonl(INADDR_ANY);
      BoundLength = sizeof(V4);
    } else {
      ::close(Probe);
    }
  } else {
    addrinfo Hints{};
    Hints.ai_flags = AI_PASSIVE;
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* Found = nullptr;
    // Only the first address found is bound.
    const int Error = ::getaddrinfo(Host.c_str(), nullptr, &Hints, &Found);
    if (Error != 0 || Found == nullptr) {
      const std::string Reason = WinSockErrorText(AddrInfoErrorToWinSock(Error, errno));
      if (Found != nullptr)
        ::freeaddrinfo(Found);
      Fail(Reason);
    }
    std::memcpy(&Bound, Found->ai_addr, Found->ai_addrlen);
    BoundLength = Found->ai_addrlen;
    ::freeaddrinfo(Found);
  }
  auto SetPort = [&Bound](std::uint16_t Value) {
    if (Bound.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6&>(Bound).sin6_port = htons(Value);
    else
      reinterpret_cast<sockaddr_in&>(Bound).sin_port = htons(Value);
  };
  // Every socket is non-blocking and close-on-exec; SO_REUSEADDR lets a restarted receiver bind
  // while old connections of the port linger. V6ONLY is cleared only for the wildcard, so IPv4
  // peers reach the IPv6 socket.
  auto MakeSocket = [&](int Type) {
    const int Fd = ::socket(Bound.ss_family, Type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Fd < 0)
      Fail(LastErrorText());
    const int On = 1;
    const int Off = 0;
    ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof(On));
    if (Bound.ss_family == AF_INET6 && Host.empty())
      ::setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &Off, sizeof(Off));
    return Fd;
  };

  SetPort(Port);
  FListener = MakeSocket(SOCK_STREAM);
  if (::bind(FListener, reinterpret_cast<sockaddr*>(&Bound), BoundLength) != 0 ||
      ::listen(FListener, SOMAXCONN) != 0)
    Fail(LastErrorText());
  // With port 0 the kernel picked one, and FPort learns it here.
  sockaddr_storage Actual{};
  socklen_t ActualLength = sizeof(Actual);
  ::getsockname(FListener, reinterpret_cast<sockaddr*>(&Actual), &ActualLength);
  FPort =
      ntohs(Actual.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(Actual).sin6_port
                                         : reinterpret_cast<const sockaddr_in&>(Actual).sin_port);
  // UDP on the port TCP got.
  SetPort(FPort);
  FDatagram = MakeSocket(SOCK_DGRAM);
  if (::bind(FDatagram, reinterpret_cast<sockaddr*>(&Bound), BoundLength) != 0)
    Fail(LastErrorText());

  // The set is level-triggered: a descriptor stays ready until it is read or written.
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0)
    Fail(LastErrorText());
  epoll_event Event{};
  Event.events = EPOLLIN;
  Event.data.u64 = ListenerTag;
  ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FListener, &Event);
  Event.data.u64 = DatagramTag;
  ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FDatagram, &Event);
  // Non-blocking, so that Poll's read of an unsignalled counter does not wait.
  FHeld = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FHeld < 0)
    Fail(LastErrorText());
  Event.data.u64 = HeldTag;
  ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FHeld, &Event);
  FListenerPaused = false;
  FLastSweep = GetTickCount();
}

void TDC09Receiver::Close() {
  // The connections' destructors close their descriptors; FPresences, FCounts and FChanges are
  // kept.
  FConnections.clear();
  FPerSource.clear();
  FPending.clear();
  CloseDescriptor(FListener);
  CloseDescriptor(FDatagram);
  CloseDescriptor(FHeld);
  CloseDescriptor(FEpoll);
}

// First releases what the previous Poll left unacknowledged, then handles up to 256 ready
// descriptors without waiting, then sweeps time-outs.
void TDC09Receiver::Poll(std::vector<TReceivedReport>& Reports) {
  if (FEpoll < 0)
    return;
  // What the last Poll handed on and nobody acknowledged was not stored: its panel sends it
  // again, and its connection may be read on.
  std::vector<std::uint64_t> Waited;
  // Each dropped token owes its connection one answer less, which may let held messages be read.
  for (const auto& [Token, Pending] : FPending)
    if (auto It = FConnections.find(Pending.Path.Connection); It != FConnections.end()) {
      --It->second->Unanswered;
      Waited.push_back(It->first);
    }
  FPending.clear();
  std::uint64_t Signalled = 0;
  (void)!::read(FHeld, &Signalled, sizeof(Signalled));
  for (std::uint64_t Number : Waited)
    if (auto It = FConnections.find(Number); It != FConnections.end()) {
      TConnection& C = *It->second;
      // Messages held back wait in no socket: they are taken here.
      if (!C.Held.empty())
        ReadConnection(C, Reports);
      // Lets the connection be read again now that fewer answers wait, or dooms a closed peer that
      // is owed nothing.
      WatchInput(C);
      if (C.Doomed)
        CloseConnection(Number);
    }

  epoll_event Events[256];
  // Timeout 0: returns at once, with at most 256 events.
  const int Count = ::epoll_wait(FEpoll, Events, 256, 0);
  if (Count < 0 && errno != EINTR)
    throw Exception("The panel channel cannot wait for input: " + LastErrorText());
  for (int I = 0; I < Count; ++I) {
    const std::uint64_t Tag = Events[I].data.u64;
    if (Tag == ListenerTag) {
      Accept();
      continue;
    }
    if (Tag == DatagramTag) {
      ReadDatagrams(Reports);
      continue;
    }
    if (Tag == HeldTag)
      continue;
    // Looked up by number, since an earlier event of this round may have closed the connection.
    auto It = FConnections.find(Tag);
    if (It == FConnections.end())
      continue;
    TConnection& C = *It->second;
    if ((Events[I].events & EPOLLOUT) != 0)
      Flush(C);
    if ((Events[I].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0 && !C.Doomed)
      ReadConnection(C, Reports);
    if (C.Doomed)
      CloseConnection(Tag);
  }
  Sweep();
}

void TDC09Receiver::Accept() {
  // At most AcceptsPerPoll connections per Poll; an empty backlog ends the loop through the return
  // below.
  for (std::size_t N = 0; N < FLimits.AcceptsPerPoll; ++N) {
    sockaddr_storage Peer{};
    socklen_t PeerLength = sizeof(Peer);
    const int Fd = ::accept4(FListener, reinterpret_cast<sockaddr*>(&Peer), &PeerLength,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (Fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection waits in the backlog; the listener rests so that it is not asked again
        // and again in vain.
        Problem(TProblem::Capacity, "New panel connections wait: " + LastErrorText());
        ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, FListener, nullptr);
        FListenerPaused = true;
        FListenerPausedAt = GetTickCount();
      }
      return;
    }
    const std::string Source = AddressText(Peer);
    // Creates a zero count for a new address; a refusal erases it again.
    std::size_t& FromSource = FPerSource[Source];
    if (FConnections.size() >= FLimits.MaxConnections || FromSource >= FLimits.MaxPerSource) {
      ::close(Fd);
      ++FCounts.Refused;
      if (FromSource == 0)
        FPerSource.erase(Source);
      Problem(TProblem::Capacity,
              Format("A panel connection from %s was refused: %d connections open, %d of them "
                     "from that address (at most %d and %d)",
                     Source, static_cast<std::int64_t>(FConnections.size()),
                     static_cast<std::int64_t>(FromSource),
                     static_cast<std::int64_t>(FLimits.MaxConnections),
                     static_cast<std::int64_t>(FLimits.MaxPerSource)));
      continue;
    }
    ++FromSource;
    // Answers are a few dozen bytes: a small fixed send buffer bounds what the kernel keeps for
    // a peer that reads none of them, before MaxOutput closes it.
    const int SendBuffer = static_cast<int>(SendBufferBytes);
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &SendBuffer, sizeof(SendBuffer));
    auto C = std::make_unique<TConnection>();
    C->Fd = Fd;
    C->Number = FNextConnection++;
    C->Source = Source;
    C->Peer = Peer;
    C->Opened = GetTickCount();
    epoll_event Event{};
    // EPOLLRDHUP tells a peer's closed sending side apart from data to read.
    Event.events = EPOLLIN | EPOLLRDHUP;
    Event.data.u64 = C->Number;
    C->Watched = Event.events;
    ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, Fd, &Event);
    FConnections.emplace(C->Number, std::move(C));
  }
}

// Takes held messages first, then reads until ReadPerPoll bytes, a hold, a doom or the peer's end.
void TDC09Receiver::ReadConnection(TConnection& C, std::vector<TReceivedReport>& Reports) {
  TReturnPath Path;
  Path.Connection = C.Number;
  // Takes the messages of FMessages (or of Held) while the connection may have more reports
  // waiting for their answers; holds the rest.
  auto TakeAll = [&](std::vector<std::string>& Messages) {
    std::size_t I = 0;
    // Stops at MaxUnanswered: what is left waits in Held rather than being handed on.
    for (; I < Messages.size() && !C.Doomed && C.Unanswered < FLimits.MaxUnanswered; ++I)
      Take(Messages[I], Path, C.Source, Reports);
    if (!C.Doomed && I < Messages.size()) {
      C.Held.insert(C.Held.end(), std::make_move_iterator(Messages.begin() + I),
                    std::make_move_iterator(Messages.end()));
      // The wait handle turns readable, so that the next Poll comes at once.
      const std::uint64_t One = 1;
      (void)!::write(FHeld, &One, sizeof(One));
    }
  };
  if (!C.Held.empty()) {
    std::vector<std::string> Held;
    Held.swap(C.Held);
    TakeAll(Held);
  }
  char Buffer[4096];
  std::size_t Taken = 0;
  // Nothing more is read while messages are held, so further bytes wait in the socket.
  while (Taken < FLimits.ReadPerPoll && C.Held.empty() && !C.Doomed && !C.PeerClosed) {
    const ssize_t Read = ::recv(C.Fd, Buffer, sizeof(Buffer), MSG_DONTWAIT);
    if (Read == 0) {
      C.PeerClosed = true;
      break;
    }
    if (Read < 0) {
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        C.Doomed = true;
      break;
    }
    Taken += static_cast<std::size_t>(Read);
    // FMessages is reused between reads and datagrams to keep its capacity.
    FMessages.clear();
    C.Stream.Feed(std::string_view(Buffer, static_cast<std::size_t>(Read)), FMessages);
    if (!FMessages.empty()) {
      C.Heard = true;
      // Only whole messages count as heard, so bytes that never form a frame do not keep the
      // connection open.
      C.LastHeard = GetTickCount();
    }
    TakeAll(FMessages);
  }
  WatchInput(C);
}

// Reads up to DatagramsPerPoll datagrams; each answer goes back by sendto to the address it came
// from.
void TDC09Receiver::ReadDatagrams(std::vector<TReceivedReport>& Reports) {
  std::string Buffer(DatagramBuffer, '\0');
  for (std::size_t N = 0; N < FLimits.DatagramsPerPoll; ++N) {
    TReturnPath Path;
    Path.PeerLength = sizeof(Path.Peer);
    // MSG_TRUNC makes recvfrom return the datagram's full length even when the buffer is shorter,
    // which the check below uses.
    const ssize_t Read =
        ::recvfrom(FDatagram, Buffer.data(), Buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&Path.Peer), &Path.PeerLength);
    if (Read < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    // A datagram longer than any message is none.
    if (static_cast<std::size_t>(Read) > Buffer.size()) {
      ++FCounts.Unanswered;
      continue;
    }
    // Each datagram stands alone: what it does not complete is dropped with it.
    TDC09Stream Stream;
    FMessages.clear();
    Stream.Feed(std::string_view(Buffer.data(), static_cast<std::size_t>(Read)), FMessages);
    const std::string Source = AddressText(Path.Peer);
    for (const std::string& Message : FMessages)
      Take(Message, Path, Source, Reports);
  }
}

// The order decides the answer: no answer for a CRC or length fault, DUH for the other faults, a
// key bypass or an unknown ID, NAK for a time outside the window, ACK at once for a poll or a
// repeat; only a new report is handed on with a token.
void TDC09Receiver::Take(const std::string& Text, const TReturnPath& Path,
                         const std::string& Source, std::vector<TReceivedReport>& Reports) {
  const TDC09Parsed Parsed = ParseDC09(Text, FKeyOf);
  const TDC09Message& Msg = Parsed.Message;
  const std::string Account = Upper(Msg.Account.value_or(""));
  const TDC09Time Now = TDC09Time::FromUnixSeconds(UtcNow());
  // A DUH always goes in clear, without a time.
  auto Refuse = [&](const std::string& Why, TProblem Kind = TProblem::Refused) {
    ++FCounts.Duhs;
    Send(Path, DC09Answer("DUH", Msg, nullptr, Now));
    Problem(Kind, Format("A message from %s, account \"%s\", was refused (DUH): %s", Source,
                         Account, Why));
  };

  switch (Parsed.Fault) {
    case TDC09Fault::None:
      break;
    case TDC09Fault::Crc:
    case TDC09Fault::Length:
      // Not answered: the panel sends it again, as it would after a loss on the line.
      ++FCounts.Unanswered;
      Problem(TProblem::Unanswered,
              Format("A message from %s was not answered: %s", Source, Parsed.Reason));
      return;
    default:
      Refuse(Parsed.Reason);
      return;
  }

  // Keys are looked up by the upper-case account.
  std::optional<TDC09Key> Key = FKeyOf ? FKeyOf(Account) : std::nullopt;
  if (!Msg.Encrypted && Key) {
    // A key cannot be bypassed by sending in clear.
    Refuse("the account has a key, and the message came in clear", TProblem::KeyBypassed);
    return;
  }
  // Answers are encrypted only when the message was and the account has a key.
  const TDC09Key* AnswerKey = Msg.Encrypted && Key ? &*Key : nullptr;

  // A NAK still counts as hearing the account, as the panel is reachable.
  if (Msg.Time && !FWindow.Allows(Msg.Time->UnixSeconds(), UtcNow())) {
    ++FCounts.Naks;
    Heard(Account);
    Send(Path, DC09Nak(Now));
    Problem(TProblem::Nak,
            Format("A message from %s, account \"%s\", was refused (NAK): its time %s is "
                   "outside the window of %s s",
                   Source, Account, Msg.Time->Text(), FWindow.Text()));
    return;
  }

  if (Msg.Id == "NULL") {
    ++FCounts.Polls;
    Heard(Account);
    Send(Path, DC09Answer("ACK", Msg, AnswerKey, Now));
    return;
  }

  TReceivedReport Report;
  if (Msg.Id == "ADM-CID") {
    try {
      const TDC09Report Cid = ParseAdmCid(Msg);
      Report.Msg = Cid.Msg;
      if (!Cid.AccountFits)
        Report.Note = Format(
            "The report of account \"%s\" (not a hexadecimal number below "
            "80000000) is recorded as an unknown account's, account number -1",
            Cid.Account);
    } catch (const std::exception& E) {
      Refuse(E.what());
      return;
    }
  } else if (Msg.Id == "SIA-DCS") {
    if (std::optional<TDC09Report> Cid = SiaDcsAsContactId(Msg)) {
      Report.Msg = Cid->Msg;
    } else {
      // Events without a Contact ID equivalent are handed on as a note only.
      bool Fits = false;
      Report.Msg.Account = DC09AccountNumber(Account, Fits);
      Report.NoteOnly = true;
      Report.Note = Format("SIA-DCS event of account \"%s\": %s", Account, Msg.Data);
    }
  } else {
    Refuse("the channel does not take messages \"" + Msg.Id + "\"");
    return;
  }

  Heard(Account);
  // Repeats are told by sequence and data hash together, so a new report reusing a sequence is not
  // taken for an old one.
  const std::size_t Hash = std::hash<std::string>{}(Msg.Data);
  // History is only written by Acknowledge, so a report handed on but not yet acknowledged is not
  // a repeat.
  if (IsStored(Account, Msg.Sequence, Hash)) {
    // Stored already; the panel did not get the answer.
    ++FCounts.Repeats;
    Send(Path, DC09Answer("ACK", Msg, AnswerKey, Now));
    return;
  }
  ++FCounts.Reports;
  // The token keys FPending until Acknowledge or the next Poll removes it.
  const std::uint64_t Token = FNextToken++;
  TPending& Pending = FPending[Token];
  Pending.Path = Path;
  Pending.Message = Msg;
  Pending.Account = Account;
  Pending.DataHash = Hash;
  // Datagram reports find no connection here and add to no count.
  if (auto It = FConnections.find(Path.Connection); It != FConnections.end())
    ++It->second->Unanswered;
  Report.Token = Token;
  Report.Identity = Account + "/" + Msg.Sequence;
  Reports.push_back(std::move(Report));
}

// Returns false for a token already acknowledged or dropped by a later Poll.
bool TDC09Receiver::Acknowledge(std::uint64_t Token) {
  auto It = FPending.find(Token);
  if (It == FPending.end())
    return false;
  const TPending Pending = std::move(It->second);
  FPending.erase(It);
  // History is kept only for accounts Heard took in, so none for an empty account or past
  // MaxAccounts.
  if (auto P = FPresences.find(Pending.Account); P != FPresences.end()) {
    TPresence& Presence = P->second;
    const auto Entry = std::make_pair(Pending.Message.Sequence, Pending.DataHash);
    // A ring of StoredPerAccount entries: filled first, then NextStored overwrites the oldest.
    // With a limit of 0 nothing is recorded.
    if (Presence.Stored.size() < FLimits.StoredPerAccount) {
      Presence.Stored.push_back(Entry);
    } else if (!Presence.Stored.empty()) {
      Presence.Stored[Presence.NextStored] = Entry;
      Presence.NextStored = (Presence.NextStored + 1) % Presence.Stored.size();
    }
  }
  // The key is asked for again, so an answer goes in clear if the account's key is gone by now.
  const std::optional<TDC09Key> Key =
      Pending.Message.Encrypted && FKeyOf ? FKeyOf(Pending.Account) : std::nullopt;
  Send(Pending.Path, DC09Answer("ACK", Pending.Message, Key ? &*Key : nullptr,
                                TDC09Time::FromUnixSeconds(UtcNow())));
  // One answer less owed: reading may resume, or a closed peer now owed nothing is closed.
  if (auto C = FConnections.find(Pending.Path.Connection); C != FConnections.end()) {
    --C->second->Unanswered;
    WatchInput(*C->second);
    if (C->second->Doomed)
      CloseConnection(C->first);
  }
  return true;
}

// Datagram answers go by sendto, connection answers are queued in Output and flushed at once.
void TDC09Receiver::Send(const TReturnPath& Path, const std::string& Frame) {
  if (Path.Connection == 0) {
    // A lost answer is a lost datagram: the panel sends again.
    ::sendto(FDatagram, Frame.data(), Frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&Path.Peer), Path.PeerLength);
    return;
  }
  auto It = FConnections.find(Path.Connection);
  if (It == FConnections.end())
    return;
  TConnection& C = *It->second;
  // A peer that takes no answers is closed rather than buffered without limit.
  if (C.Output.size() + Frame.size() > FLimits.MaxOutput) {
    C.Doomed = true;
    return;
  }
  C.Output += Frame;
  Flush(C);
}

// Sends until Output is empty or the socket would block; a partial send removes just the bytes
// taken.
void TDC09Receiver::Flush(TConnection& C) {
  while (!C.Output.empty() && !C.Doomed) {
    const ssize_t Sent =
        ::send(C.Fd, C.Output.data(), C.Output.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (Sent < 0) {
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        C.Doomed = true;
      break;
    }
    C.Output.erase(0, static_cast<std::size_t>(Sent));
  }
  WatchInput(C);
}

// Recomputes the epoll interest from the connection's state, and dooms a peer that has closed and
// is owed nothing.
void TDC09Receiver::WatchInput(TConnection& C) {
  if (C.PeerClosed && C.Unanswered == 0 && C.Output.empty() && C.Held.empty())
    C.Doomed = true;
  std::uint32_t Wanted = 0;
  if (!C.PeerClosed)
    Wanted |= EPOLLRDHUP;
  // Input is not watched while messages are held; Poll reads them back itself.
  if (!C.PeerClosed && C.Held.empty())
    Wanted |= EPOLLIN;
  if (!C.Output.empty())
    Wanted |= EPOLLOUT;
  // A doomed connection is not changed, as its caller closes it next.
  if (Wanted == C.Watched || C.Doomed)
    return;
  epoll_event Event{};
  Event.events = Wanted;
  Event.data.u64 = C.Number;
  ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, C.Fd, &Event);
  C.Watched = Wanted;
}

// Erasing the entry destroys the TConnection, so callers must not use a reference to it
// afterwards.
void TDC09Receiver::CloseConnection(std::uint64_t Number) {
  auto It = FConnections.find(Number);
  if (It == FConnections.end())
    return;
  auto Source = FPerSource.find(It->second->Source);
  if (Source != FPerSource.end() && --Source->second == 0)
    FPerSource.erase(Source);
  // Closing the descriptor takes it out of the epoll set.
  FConnections.erase(It);
}

// An empty account is not tracked, and new accounts stop being added at MaxAccounts. A first-seen
// account raises FPresentCount without a change; only a return after having been marked absent
// records one.
void TDC09Receiver::Heard(const std::string& Account) {
  if (Account.empty())
    return;
  auto It = FPresences.find(Account);
  if (It == FPresences.end()) {
    if (FPresences.size() >= FLimits.MaxAccounts)
      return;
    It = FPresences.emplace(Account, TPresence{}).first;
    ++FPresentCount;
  } else if (!It->second.Present) {
    It->second.Present = true;
    ++FPresentCount;
    FChanges.push_back(TPanelPresence{Account, true});
  }
  It->second.LastHeard = GetTickCount();
}

// A linear search of the account's ring of sequence and data hash pairs.
bool TDC09Receiver::IsStored(const std::string& Account, const std::string& Sequence,
                             std::size_t Hash) const {
  auto It = FPresences.find(Account);
  if (It == FPresences.end())
    return false;
  const auto& Stored = It->second.Stored;
  return std::find(Stored.begin(), Stored.end(), std::make_pair(Sequence, Hash)) != Stored.end();
}

void TDC09Receiver::Sweep() {
  const std::uint32_t Now = GetTickCount();
  // Runs at most once per SweepInterval, however often Poll is called.
  if (!TimeElapsed(FLastSweep, SweepInterval))
    return;
  FLastSweep = Now;
  // A listener paused by Accept is watched again after AcceptPause.
  if (FListenerPaused && TimeElapsed(FListenerPausedAt, AcceptPause)) {
    epoll_event Event{};
    Event.events = EPOLLIN;
    Event.data.u64 = ListenerTag;
    ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FListener, &Event);
    FListenerPaused = false;
  }
  std::vector<std::uint64_t> Silent;
  // Numbers are collected first, as CloseConnection erases from the map being walked; a connection
  // still owed answers is not closed.
  for (const auto& [Number, C] : FConnections) {
    const bool Over = C->Heard ? TimeElapsed(C->LastHeard, FLimits.IdleTimeout)
                               : TimeElapsed(C->Opened, FLimits.FirstMessageTimeout);
    if (Over && C->Unanswered == 0)
      Silent.push_back(Number);
  }
  for (std::uint64_t Number : Silent) {
    ++FCounts.TimedOut;
    CloseConnection(Number);
  }
  // FTimeout 0 turns presence time-outs off.
  if (FTimeout == 0)
    return;
  for (auto& [Account, Presence] : FPresences)
    if (Presence.Present && TimeElapsed(Presence.LastHeard, FTimeout)) {
      Presence.Present = false;
      --FPresentCount;
      FChanges.push_back(TPanelPresence{Account, false});
    }
}

// Returns the changes since the last call and leaves none held.
std::vector<TPanelPresence> TDC09Receiver::TakePresenceChanges() {
  std::vector<TPanelPresence> Changes;
  Changes.swap(FChanges);
  return Changes;
}

// Tells one problem per kind per ProblemInterval and counts the rest: problems at 0, 2 and 5
// seconds and one at 12 tell the first, then the fourth with "(and 2 more ...)".
void TDC09Receiver::Problem(TProblem Kind, const std::string& Text) {
  if (!FOnProblem)
    return;
  TProblemPace& Pace = FProblems[static_cast<int>(Kind)];
  const std::uint32_t Now = GetTickCount();
  if (Pace.Told && !TimeElapsed(Pace.Tick, ProblemInterval)) {
    ++Pace.Held;
    return;
  }
  std::string Told = Text;
  if (Pace.Held > 0)
    Told += Format(" (and %d more of the kind since the last one told)",
                   static_cast<std::int64_t>(Pace.Held));
  Pace.Told = true;
  Pace.Tick = Now;
  Pace.Held = 0;
  FOnProblem(Told);
}

// FUtcNow replaces the system clock when set.
std::int64_t TDC09Receiver::UtcNow() const {
  if (FUtcNow)
    return FUtcNow();
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace pelmar
