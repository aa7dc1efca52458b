/*
 * Implements a scripted Core peer over loopback TCP. In manual mode a test calls Accept and then
 * reads through Take, which fills FIn with ReceiveSome under a deadline and raises on expiry or
 * close. ReadMessage parses the service's messages, while the Reply functions, Push and Send write
 * responses. Integers are little-endian, 4 or 8 bytes, and strings are a 32-bit length followed by
 * the bytes. In automatic mode Serve runs ServeLoop on a thread over the same listening socket,
 * with a TServeConn per connection; the thread shares only atomics with the test.
 */
#include "FakeCore.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "PelMarIndy.h"
#include "Utilities.h"
#include "uConnectionProtocol.h"

namespace pelmar::test {

namespace {

using TSteady = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, so poll never gets a negative timeout (which would
// mean waiting forever).
int MsLeft(TSteady::time_point Deadline) {
  auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TSteady::now());
  return Left.count() < 0 ? 0 : static_cast<int>(Left.count());
}

// One byte as a string. Strings here are built by appending: GCC 12 misjudges some
// concatenations at -O3 (-Wrestrict).
std::string Byte(int Value) {
  std::string R;
  R += static_cast<char>(Value);
  return R;
}

[[noreturn]] void Fail(const std::string& What) {
  throw std::runtime_error("FakeCore: " + What);
}

// Reads a little-endian 32-bit integer at At, e.g. bytes 05 00 00 00 give 5 and FF FF FF FF give
// -1. The caller must make sure four bytes exist there.
std::int32_t GetInt(const std::string& Bytes, std::size_t At) {
  std::uint32_t U = 0;
  for (int I = 3; I >= 0; --I)
    U = (U << 8) | static_cast<std::uint8_t>(Bytes[At + I]);
  return static_cast<std::int32_t>(U);
}

// A connection of the automatic mode, read from a byte string as bytes arrive.
class TServeConn {
 public:
  // Owns Fd and closes it on destruction, so every exit from the serving loop body releases the
  // socket.
  explicit TServeConn(int Fd) : FFd(Fd) {}
  ~TServeConn() { close(FFd); }

  // False when the peer closed or Stop was set.
  bool Need(std::size_t Count, const std::atomic<bool>& Stop) {
    // Bytes before FAt are already consumed; the loop runs until Count unconsumed bytes are
    // buffered.
    while (FIn.size() - FAt < Count) {
      if (Stop.load())
        return false;
      pollfd P{FFd, POLLIN, 0};
      // The 50 ms poll slices let Stop be checked regularly while the peer is idle.
      if (poll(&P, 1, 50) <= 0)
        continue;
      char Buf[65536];
      ssize_t N = recv(FFd, Buf, sizeof Buf, 0);
      if (N <= 0)
        return false;
      // Consumed bytes are discarded only when new data arrives, which keeps FAt within FIn.
      FIn.erase(0, FAt);
      FAt = 0;
      FIn.append(Buf, static_cast<std::size_t>(N));
    }
    return true;
  }
  std::string Take(std::size_t Count) {
    std::string R = FIn.substr(FAt, Count);
    FAt += Count;
    return R;
  }
  // A String; false when it did not arrive.
  bool TakeString(std::string& Out, const std::atomic<bool>& Stop) {
    if (!Need(4, Stop))
      return false;
    std::int32_t N = GetInt(FIn, FAt);
    FAt += 4;
    // A zero or negative length gives true and leaves Out untouched, so a fresh string stays
    // empty.
    if (N <= 0)
      return true;
    if (!Need(static_cast<std::size_t>(N), Stop))
      return false;
    Out = Take(static_cast<std::size_t>(N));
    return true;
  }
  void Send(const std::string& Bytes) {
    std::size_t Done = 0;
    while (Done < Bytes.size()) {
      ssize_t N = send(FFd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
      // A failed send stops silently instead of raising, unlike TFakeCore::Send; the loop ends at
      // its next failed read.
      if (N <= 0)
        return;
      Done += static_cast<std::size_t>(N);
    }
  }

 private:
  int FFd;
  std::string FIn;
  std::size_t FAt = 0;
};

}  // namespace

// Little-endian: Int(258) gives 02 01 00 00, and negatives go through their two's-complement
// unsigned form, so Int(-1) gives FF FF FF FF.
std::string TFakeCore::Int(std::int32_t Value) {
  auto U = static_cast<std::uint32_t>(Value);
  std::string R(4, '\0');
  for (int I = 0; I < 4; ++I)
    R[I] = static_cast<char>((U >> (8 * I)) & 0xFF);
  return R;
}

std::string TFakeCore::Int64(std::int64_t Value) {
  auto U = static_cast<std::uint64_t>(Value);
  std::string R(8, '\0');
  for (int I = 0; I < 8; ++I)
    R[I] = static_cast<char>((U >> (8 * I)) & 0xFF);
  return R;
}

std::string TFakeCore::Str(const std::string& Value) {
  // E.g. Str("ab") gives 02 00 00 00 followed by 'a' and 'b'.
  return Int(static_cast<std::int32_t>(Value.size())) + Value;
}

TFakeCore::TFakeCore() {
  FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListen < 0)
    Fail("socket");
  int One = 1;
  setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  A.sin_port = 0;
  if (bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
    Fail("bind");
  if (listen(FListen, 16) != 0)
    Fail("listen");
  socklen_t Len = sizeof A;
  getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &Len);
  FPort = ntohs(A.sin_port);
}

TFakeCore::~TFakeCore() {
  StopServing();
  if (FConn >= 0)
    close(FConn);
  close(FListen);
}

// Per-connection state is reset before waiting, so unread bytes and the closed flags of the
// previous connection never leak into the new one. Raises if no client connects within WaitMs.
void TFakeCore::Accept(int WaitMs) {
  if (FConn >= 0)
    close(FConn);
  FConn = -1;
  FIn.clear();
  FPeerClosed = false;
  FReset = false;
  pollfd P{FListen, POLLIN, 0};
  if (poll(&P, 1, WaitMs) <= 0)
    Fail("no connection came");
  FConn = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
  if (FConn < 0)
    Fail("accept");
  int One = 1;
  // Disables Nagle's algorithm, so small replies go out at once rather than being held back to
  // coalesce.
  setsockopt(FConn, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  ++FAccepted;
}

TCoreLogin TFakeCore::AcceptAndLogin(const std::string& Config) {
  Accept();
  TCoreLogin Login = ReadLogin();
  AcceptLogin(Config);
  return Login;
}

bool TFakeCore::ReceiveSome(int WaitMs) {
  if (FConn < 0)
    Fail("no connection");
  if (FPeerClosed)
    return false;
  pollfd P{FConn, POLLIN, 0};
  if (poll(&P, 1, WaitMs) <= 0)
    return false;
  char Buf[65536];
  ssize_t N = recv(FConn, Buf, sizeof Buf, 0);
  // recv gives 0 on an orderly close and -1 on an error, and only ECONNRESET counts as a reset.
  // Either outcome marks the peer closed, so later calls return false at once.
  if (N <= 0) {
    FReset = N < 0 && errno == ECONNRESET;
    FPeerClosed = true;
    return false;
  }
  FIn.append(Buf, static_cast<std::size_t>(N));
  // FReceived is locked because Received is const and may be read from another thread, while FIn
  // is not locked.
  std::lock_guard<std::mutex> Guard(FLock);
  FReceived.append(Buf, static_cast<std::size_t>(N));
  return true;
}

std::string TFakeCore::Take(std::size_t Count, int WaitMs) {
  auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
  while (FIn.size() < Count) {
    if (FPeerClosed)
      Fail("the service closed the connection");
    // Raises when the deadline passes with nothing received. If the peer closed during this
    // ReceiveSome call, the next iteration raises with the close message instead.
    if (!ReceiveSome(MsLeft(Deadline)) && !FPeerClosed && MsLeft(Deadline) == 0)
      Fail("nothing came from the service");
  }
  std::string R = FIn.substr(0, Count);
  FIn.erase(0, Count);
  return R;
}

TCoreLogin TFakeCore::ReadLogin() {
  TCoreLogin L;
  // Log-in layout: one service id byte, then the version and the password as length-prefixed
  // strings.
  L.ServiceID = static_cast<std::uint8_t>(Take(1, DefaultWait)[0]);
  L.Version = Take(static_cast<std::size_t>(GetInt(Take(4, DefaultWait), 0)), DefaultWait);
  L.Password = Take(static_cast<std::size_t>(GetInt(Take(4, DefaultWait), 0)), DefaultWait);
  return L;
}

void TFakeCore::AcceptLogin(const std::string& Config) {
  std::string Answer = Byte(1);
  Answer += Str(Config);
  Send(Answer);
}

void TFakeCore::RefuseLogin(const std::string& Reason) {
  std::string Answer = Byte(0);
  Answer += Str(Reason);
  Send(Answer);
}

TCoreMessage TFakeCore::ReadMessage(int WaitMs) {
  TCoreMessage M;
  std::string Len = Take(4, WaitMs);
  std::int32_t N = GetInt(Len, 0);
  // Bounding the lengths turns a desynchronised stream into a clear failure instead of a huge
  // allocation or an endless wait.
  if (N < 0 || N > 1000000)
    Fail("bad name length");
  M.Name = Take(static_cast<std::size_t>(N), WaitMs);
  std::string Kind = Take(1, WaitMs);
  // Raw rebuilds the exact bytes received: name length, name, kind, the optional id, parameter
  // length and parameters.
  M.Raw = Len + M.Name + Kind;
  // A kind byte of 1 marks an event; any other value is a command, which carries a one-byte id.
  M.IsEvent = Kind[0] == 1;
  if (!M.IsEvent) {
    std::string Id = Take(1, WaitMs);
    M.Id = static_cast<std::uint8_t>(Id[0]);
    M.Raw += Id;
  }
  std::string PLen = Take(4, WaitMs);
  std::int32_t P = GetInt(PLen, 0);
  if (P < 0 || P > 100000000)
    Fail("bad parameter length");
  M.Params = Take(static_cast<std::size_t>(P), WaitMs);
  M.Raw += PLen + M.Params;
  return M;
}

TCoreMessage TFakeCore::ReadCommand(const std::string& Name, int WaitMs) {
  TCoreMessage M = ReadMessage(WaitMs);
  if (M.IsEvent || M.Name != Name)
    Fail("expected the command \"" + Name + "\", got " + (M.IsEvent ? "the event \"" : "\"") +
         M.Name + "\"");
  return M;
}

TCoreMessage TFakeCore::ReadEvent(const std::string& Name, int WaitMs) {
  TCoreMessage M = ReadMessage(WaitMs);
  if (!M.IsEvent || M.Name != Name)
    Fail("expected the event \"" + Name + "\", got " + (M.IsEvent ? "the event \"" : "\"") +
         M.Name + "\"");
  return M;
}

void TFakeCore::ReplyDone(std::uint8_t Id) {
  Send(std::string{static_cast<char>(Id), '\0'});
}

void TFakeCore::ReplyData(std::uint8_t Id, const std::string& Data) {
  Send(std::string{static_cast<char>(Id), '\x01'} + Str(Data));
}

void TFakeCore::ReplyError(std::uint8_t Id, const std::string& Text) {
  Send(std::string{static_cast<char>(Id), '\x03'} + Str(Text));
}

void TFakeCore::Send(const std::string& Bytes) {
  if (FConn < 0)
    Fail("no connection");
  std::size_t Done = 0;
  while (Done < Bytes.size()) {
    ssize_t N = send(FConn, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
    if (N <= 0)
      Fail(std::string("send: ") + std::strerror(errno));
    Done += static_cast<std::size_t>(N);
  }
}

std::string TFakeCore::PushedCommand(std::uint8_t Source, std::int64_t User,
                                     const std::string& Name, const std::string& Params) {
  // A pushed command is 01, the source byte, an 8-byte user, then name and params as strings; an
  // event below starts with 00 and carries no user.
  return std::string{'\x01', static_cast<char>(Source)} + Int64(User) + Str(Name) + Str(Params);
}

std::string TFakeCore::PushedEvent(std::uint8_t Source, const std::string& Name,
                                   const std::string& Params) {
  return std::string{'\0', static_cast<char>(Source)} + Str(Name) + Str(Params);
}

void TFakeCore::Push(const std::vector<std::string>& Messages) {
  // The block is 00 02 and the message count; each message must already be fully encoded by
  // PushedCommand or PushedEvent.
  std::string Block{'\0', '\x02'};
  Block += Int(static_cast<std::int32_t>(Messages.size()));
  for (const std::string& M : Messages)
    Block += M;
  Send(Block);
}

void TFakeCore::SendCoreQuit(const std::string& Reason, bool Flag) {
  // CoreQuit's parameter bytes are the reason as a string followed by a one-byte flag.
  Push({PushedEvent(0, "CoreQuit", Str(Reason) + Byte(Flag ? 1 : 0))});
}

void TFakeCore::Drop(bool Reset) {
  if (FConn < 0)
    return;
  if (Reset) {
    // Lingering on with a zero timeout makes close send a reset instead of an orderly FIN.
    linger L{1, 0};
    setsockopt(FConn, SOL_SOCKET, SO_LINGER, &L, sizeof L);
  }
  close(FConn);
  FConn = -1;
}

bool TFakeCore::DataPending(int WaitMs) {
  if (!FIn.empty())
    return true;
  // The result is ignored; only whether FIn gained bytes matters.
  ReceiveSome(WaitMs);
  return !FIn.empty();
}

bool TFakeCore::WaitClosed(int WaitMs) {
  auto Deadline = TSteady::now() + std::chrono::milliseconds(WaitMs);
  while (!FPeerClosed) {
    if (MsLeft(Deadline) == 0)
      return false;
    // Waits in slices of at most 50 ms; bytes read meanwhile accumulate in FIn for a later
    // ReadMessage.
    ReceiveSome(std::min(MsLeft(Deadline), 50));
  }
  return true;
}

std::string TFakeCore::Received() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FReceived;
}

void TFakeCore::Serve(TAnswer Answer) {
  // A previous serving thread is stopped and joined first, so at most one thread runs. StopServing
  // leaves the stop flag set, so it must be cleared before the new thread starts.
  StopServing();
  FStopServing.store(false);
  FServer = std::thread([this, Answer = std::move(Answer)] { ServeLoop(Answer); });
}

void TFakeCore::StopServing() {
  // FDropServed is also set because the message loop polls only that flag; FStopServing alone is
  // seen during the log-in or at the next accept.
  FStopServing.store(true);
  FDropServed.store(true);
  if (FServer.joinable())
    FServer.join();
}

void TFakeCore::DropServed() {
  FDropServed.store(true);
}

void TFakeCore::ServeLoop(TAnswer Answer) {
  while (!FStopServing.load()) {
    pollfd P{FListen, POLLIN, 0};
    if (poll(&P, 1, 50) <= 0)
      continue;
    int Fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0)
      continue;
    // A drop asked for before this connection came is for the one before it.
    FDropServed.store(FStopServing.load());
    int One = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    TServeConn C(Fd);
    std::string Version, Password;
    // Log-in: the service id byte is skipped, version and password are read and ignored, and every
    // log-in gets True with an empty configuration (Int 0).
    if (!C.Need(1, FStopServing))
      continue;
    C.Take(1);
    if (!C.TakeString(Version, FStopServing) || !C.TakeString(Password, FStopServing))
      continue;
    std::string Accepted = Byte(1);
    Accepted += Int(0);
    C.Send(Accepted);
    for (;;) {
      TCoreMessage M;
      // Reads here stop on FDropServed, so DropServed ends only this connection, and the outer
      // loop returns to accepting.
      if (!C.TakeString(M.Name, FDropServed) || !C.Need(1, FDropServed))
        break;
      M.IsEvent = C.Take(1)[0] == 1;
      if (!M.IsEvent) {
        if (!C.Need(1, FDropServed))
          break;
        M.Id = static_cast<std::uint8_t>(C.Take(1)[0]);
      }
      if (!C.TakeString(M.Params, FDropServed))
        break;
      if (M.IsEvent) {
        // Events get no reply; they are only counted.
        FEventsServed.fetch_add(1);
        continue;
      }
      std::string A = Answer ? Answer(M) : std::string();
      // An empty answer becomes status 0, the plain done reply, so a null Answer function
      // acknowledges every command.
      if (A.empty())
        A = Byte(0);
      std::string Reply = Byte(M.Id);
      Reply += A;
      C.Send(Reply);
    }
  }
}

bool CoreLogin(TPelMarTCPClient& Client, std::uint8_t ServiceID, const std::string& Password) {
  TConnectionProtocol P(Client);
  P.WriteByte(ServiceID);
  P.WriteString("1.9");
  P.WriteString(Password);
  if (!P.ReadBoolean()) {
    std::string Reason = P.ReadString();
    // The substring may appear anywhere in the reason, not only at its start.
    if (Reason.find("NonFatal:") != std::string::npos)
      throw ENonFatalError(Reason);
    throw Exception(Reason);
  }
  TBufferProtocol Config(64);
  // The configuration block is read and discarded, so the stream is positioned past the whole
  // answer.
  P.ReadBlock(Config);
  return true;
}

}  // namespace pelmar::test
