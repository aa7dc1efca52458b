/*
 * Implements the TCP client of PelMarIndy.h and the wording of its socket errors. Connect tries
 * each resolved address with one shared connect time-out. Reads drain the non-blocking socket into
 * FInput through Receive, and ReadBytes and the stream readers then take bytes from FInputStart
 * on. Writes go straight to Send, or into FOutput while the output buffer is open. Every wait goes
 * through WaitSocket, which applies the time-out, the interrupt flag and the translation of errno
 * into WinSock numbers.
 */
#include "PelMarIndy.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "Format.h"
#include "SocketError.h"
#include "SocketUtils.h"
#include "Utilities.h"

namespace pelmar {

namespace {

// Longest single wait on the socket, so that time-outs follow the process clock.
constexpr int WaitSlice = 50;
// Bytes taken from the socket per receive call, and at most per Receive.
constexpr std::size_t ReceiveChunk = 64 * 1024;
// Receive stops taking more once this many bytes have arrived in one call, so a fast sender cannot
// keep it looping; the last chunk may carry the total past it.
constexpr std::size_t MaxReceive = 1024 * 1024;
// Piece size for stream transfers; at 64 KiB it fits the int32 counts of TStream.
constexpr std::size_t StreamChunk = 64 * 1024;

// The search resumes after the inserted text, so a replacement is never scanned again.
void ReplaceAll(std::string& Text, const std::string& From, const std::string& To) {
  for (std::size_t At = Text.find(From); At != std::string::npos;
       At = Text.find(From, At + To.size()))
    Text.replace(At, From.size(), To);
}

}  // namespace

// ---- TPelMarStack -----------------------------------------------------------------------------

std::string TPelMarStack::RewordMessage(std::string Message) {
  // For code 10061 the built text "Socket Error # 10061\r\n<text>" loses a final full stop of the
  // text, then CR LF becomes " - " and "# 10061" becomes "#10061".
  if (!Message.empty() && Message.back() == '.')
    Message.pop_back();
  ReplaceAll(Message, "\r\n", " - ");
  ReplaceAll(Message, "# ", "#");
  // Index 7 is the "E" of "Error" in "Socket Error", giving "Socket error"; shorter messages are
  // left alone.
  if (Message.size() > 7 && Message[7] == 'E')
    Message[7] = 'e';
  return Message;
}

std::string TPelMarStack::SocketErrorMessage(int Code) {
  return RewordMessage(Format("Socket Error # %d\r\n%s", Code, WinSockErrorText(Code)));
}

void TPelMarStack::RaiseSocketError(int Code) {
  throw EPelMarSocketError(SocketErrorMessage(Code), Code);
}

void TPelMarStack::RaiseErrno(int Err) {
  RaiseSocketError(ErrnoToWinSock(Err));
}

// ---- TPelMarTCPClient -------------------------------------------------------------------------

TPelMarTCPClient::TPelMarTCPClient() = default;

// Closes with a reset, so unsent data is dropped and destruction never waits on an orderly close.
TPelMarTCPClient::~TPelMarTCPClient() {
  CloseSocket(true);
}

void TPelMarTCPClient::Connect(const std::string& Host, std::uint16_t Port) {
  FHost = Host;
  FPort = Port;
  Connect();
}

void TPelMarTCPClient::Connect() {
  // Refusing here keeps an open descriptor from being overwritten and leaked by ConnectTo.
  if (Opened())
    throw EPelMarTCPError("Already connected.");
  // Earlier connection state is dropped before resolving, so even a failed attempt leaves empty
  // buffers and no seen close.
  FHasIOHandler = true;
  FPeerClosed = false;
  ClearInputBuffer();
  FOutput.clear();
  FWriteBufferOpen = false;

  TAddressList Addresses;
  if (Addresses.Resolve(FHost, std::to_string(FPort), AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP) != 0)
    TPelMarStack::RaiseSocketError(Addresses.WinSockError());

  // One connect time-out for all the host's addresses together.
  std::uint32_t Start = GetTickCount();
  // Raised only when the resolver succeeds with no address; otherwise the last address's failure
  // is raised.
  int LastError = ECONNREFUSED;
  for (const addrinfo* A = Addresses.First(); A != nullptr; A = A->ai_next) {
    // A time-out or interrupt thrown here ends the loop, so later addresses are not tried; a plain
    // refusal moves on.
    LastError = ConnectTo(*A, Start);
    if (LastError == 0) {
      // Commands and replies are small; waiting to fill segments would only add latency.
      int One = 1;
      setsockopt(FSocket.load(), IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
      return;
    }
  }
  TPelMarStack::RaiseErrno(LastError);
}

int TPelMarTCPClient::ConnectTo(const addrinfo& Address, std::uint32_t Start) {
  // Non-blocking, so connect returns at once and the wait below can apply the time-out and
  // Interrupt.
  int Fd = socket(Address.ai_family, Address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  Address.ai_protocol);
  if (Fd < 0)
    return errno;
  // Stored before connect so that every failure path can close it through CloseSocket.
  FSocket.store(Fd);
  if (connect(Fd, Address.ai_addr, Address.ai_addrlen) == 0)
    return 0;
  if (errno != EINPROGRESS) {
    // errno is saved before CloseSocket, whose close could change it.
    int Error = errno;
    CloseSocket(false);
    return Error;
  }
  bool Ready;
  try {
    Ready = WaitSocket(POLLOUT, Start, FConnectTimeout);
  } catch (...) {
    CloseSocket(true);
    throw;
  }
  if (!Ready) {
    CloseSocket(true);
    throw EPelMarConnectTimeout("Connect timed out.");
  }
  // The wait only says the connect ended; the socket's pending error tells whether it succeeded.
  int Error = ConnectResult(Fd);
  if (Error != 0)
    CloseSocket(false);
  return Error;
}

void TPelMarTCPClient::CloseSocket(bool Reset) {
  // The exchange hands the descriptor to one caller only, so a second call finds -1 and closes
  // nothing twice.
  int Fd = FSocket.exchange(-1);
  if (Fd < 0)
    return;
  if (Reset) {
    // A zero linger makes close reset the connection and discard unsent data.
    linger L{1, 0};
    setsockopt(Fd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
  }
  close(Fd);
}

void TPelMarTCPClient::Disconnect(bool NotifyPeer) {
  CloseSocket(!NotifyPeer);
  ClearInputBuffer();
  FOutput.clear();
  FWriteBufferOpen = false;
  FPeerClosed = false;
}

bool TPelMarTCPClient::WaitSocket(short Events, std::uint32_t Start, std::uint32_t Timeout) {
  TSocketDeadline Deadline;
  // A default deadline never expires; AfterTimeout makes a 1000 ms time-out expire only once 1001
  // ms have passed since Start.
  if (Timeout != InfiniteTimeout)
    Deadline = TSocketDeadline(Start, Timeout, TTimeoutRounding::AfterTimeout);
  switch (WaitForSocket(FSocket.load(), Events, Deadline, WaitSlice, &FInterrupted)) {
    case TSocketWait::Ready:
      return true;
    case TSocketWait::Expired:
      return false;
    case TSocketWait::Interrupted:
      throw EPelMarInterrupted("Operation interrupted.");
    case TSocketWait::Failed:
      break;
  }
  TPelMarStack::RaiseErrno(errno);
}

std::size_t TPelMarTCPClient::Receive() {
  std::size_t Total = 0;
  // Drains without blocking until EAGAIN, the peer's end of stream, or MaxReceive bytes.
  while (Total < MaxReceive && !FPeerClosed) {
    std::size_t Old = FInput.size();
    // Grown by a whole chunk for recv to fill, then cut back to what arrived.
    FInput.resize(Old + ReceiveChunk);
    ssize_t N = recv(FSocket.load(), FInput.data() + Old, ReceiveChunk, MSG_DONTWAIT);
    if (N > 0) {
      FInput.resize(Old + static_cast<std::size_t>(N));
      Total += static_cast<std::size_t>(N);
      continue;
    }
    int Err = errno;
    FInput.resize(Old);
    // recv returning 0 is the peer's orderly close; bytes received before it stay buffered.
    if (N == 0) {
      FPeerClosed = true;
      break;
    }
    if (Err == EINTR)
      continue;
    if (Err == EAGAIN || Err == EWOULDBLOCK)
      break;
    TPelMarStack::RaiseErrno(Err);
  }
  return Total;
}

void TPelMarTCPClient::ClearInputBuffer() {
  FInput.clear();
  FInputStart = 0;
}

void TPelMarTCPClient::Consume(void* Buffer, std::size_t Count) {
  if (Count > 0)
    std::memcpy(Buffer, FInput.data() + FInputStart, Count);
  FInputStart += Count;
  // A fully consumed buffer is emptied; otherwise the consumed prefix is erased only when it
  // exceeds 64 KiB and half the vector, e.g. 120 KiB consumed of 200 KiB leaves 80 KiB.
  if (FInputStart == FInput.size()) {
    ClearInputBuffer();
  } else if (FInputStart > ReceiveChunk && FInputStart > FInput.size() / 2) {
    FInput.erase(FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(FInputStart));
    FInputStart = 0;
  }
}

void TPelMarTCPClient::CheckReadable() {
  // Called only when the buffer cannot satisfy a read, so bytes that came before the close are
  // handed out first.
  if (FPeerClosed) {
    CloseSocket(false);
    throw EPelMarClosedGracefully("Connection Closed Gracefully.");
  }
  if (!Opened())
    throw EPelMarNotConnected("Not Connected.");
}

void TPelMarTCPClient::ReadBytes(void* Buffer, std::size_t Count) {
  // The read time-out counts idle time since the last arrival, not the length of the whole read.
  std::uint32_t LastArrival = GetTickCount();
  while (InputBufferSize() < Count) {
    CheckReadable();
    if (!WaitSocket(POLLIN, LastArrival, FReadTimeout.load()))
      throw EPelMarReadTimeout("Read timed out.");
    if (Receive() > 0)
      LastArrival = GetTickCount();
  }
  Consume(Buffer, Count);
}

std::vector<std::uint8_t> TPelMarTCPClient::ReadBytes(std::size_t Count) {
  std::vector<std::uint8_t> Result(Count);
  ReadBytes(Result.data(), Count);
  return Result;
}

void TPelMarTCPClient::Send(const std::uint8_t* Data, std::size_t Count) {
  std::uint32_t LastProgress = GetTickCount();
  while (Count > 0) {
    if (!Opened())
      throw EPelMarNotConnected("Not Connected.");
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a signal.
    ssize_t N = send(FSocket.load(), Data, Count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (N > 0) {
      Data += N;
      Count -= static_cast<std::size_t>(N);
      LastProgress = GetTickCount();
      continue;
    }
    int Err = errno;
    if (Err == EINTR)
      continue;
    if (Err != EAGAIN && Err != EWOULDBLOCK)
      TPelMarStack::RaiseErrno(Err);
    // A blocked send waits for room up to the read time-out since the last progress; expiry raises
    // ETIMEDOUT, worded as 10060.
    if (!WaitSocket(POLLOUT, LastProgress, FReadTimeout.load()))
      TPelMarStack::RaiseErrno(ETIMEDOUT);
  }
}

void TPelMarTCPClient::Write(const void* Data, std::size_t Count) {
  if (!Opened())
    throw EPelMarNotConnected("Not Connected.");
  auto* Bytes = static_cast<const std::uint8_t*>(Data);
  if (FWriteBufferOpen) {
    FOutput.insert(FOutput.end(), Bytes, Bytes + Count);
    return;
  }
  Send(Bytes, Count);
}

void TPelMarTCPClient::WriteStreamBytes(TStream& Stream, std::int64_t Size) {
  // One piece, min(Size, 64 KiB); empty for Size <= 0, when the loop does not run.
  std::vector<std::uint8_t> Chunk(static_cast<std::size_t>(
      std::min<std::int64_t>(std::max<std::int64_t>(Size, 0), StreamChunk)));
  while (Size > 0) {
    auto Want = static_cast<std::int32_t>(std::min<std::int64_t>(Size, StreamChunk));
    std::int32_t Got = Stream.Read(Chunk.data(), Want);
    if (Got != Want)
      throw EStreamError("Stream read error");
    Write(Chunk.data(), static_cast<std::size_t>(Got));
    Size -= Got;
  }
}

void TPelMarTCPClient::ReadStreamBytes(TStream& Stream, std::int64_t Count) {
  std::vector<std::uint8_t> Chunk;
  while (Count > 0) {
    // Each piece is read in full before the stream gets it, so the stream grows only as bytes
    // arrive.
    auto Want = static_cast<std::int32_t>(std::min<std::int64_t>(Count, StreamChunk));
    Chunk.resize(static_cast<std::size_t>(Want));
    ReadBytes(Chunk.data(), Chunk.size());
    if (Stream.Write(Chunk.data(), Want) != Want)
      throw EStreamError("Stream write error");
    Count -= Want;
  }
}

void TPelMarTCPClient::ReadStreamUntilClose(TStream& Stream) {
  std::uint32_t LastArrival = GetTickCount();
  for (;;) {
    std::size_t N = InputBufferSize();
    if (N > 0) {
      auto Count = static_cast<std::int32_t>(std::min<std::size_t>(N, StreamChunk));
      // Writes straight from the input buffer before Consume advances past the same bytes, since
      // Consume may erase or clear the vector.
      if (Stream.Write(FInput.data() + FInputStart, Count) != Count)
        throw EStreamError("Stream write error");
      std::vector<std::uint8_t> Skip(static_cast<std::size_t>(Count));
      Consume(Skip.data(), Skip.size());
      continue;
    }
    // Reached only with an empty buffer, so every byte before the close reaches the stream.
    if (FPeerClosed) {
      CloseSocket(false);
      return;
    }
    if (!Opened())
      throw EPelMarNotConnected("Not Connected.");
    if (!WaitSocket(POLLIN, LastArrival, FReadTimeout.load()))
      throw EPelMarReadTimeout("Read timed out.");
    if (Receive() > 0)
      LastArrival = GetTickCount();
  }
}

bool TPelMarTCPClient::CheckForDataOnSource(std::uint32_t Timeout) {
  if (!Opened() || FPeerClosed)
    return false;
  // Timeout 0 skips the poll and only takes what the socket already holds.
  if (Timeout > 0) {
    if (FInterrupted.load())
      throw EPelMarInterrupted("Operation interrupted.");
    pollfd P{FSocket.load(), POLLIN, 0};
    // Not sliced: Interrupt is looked at once before it, and the wait runs on real time, capped at
    // INT_MAX ms.
    int Rc = poll(&P, 1,
                  static_cast<int>(std::min<std::uint32_t>(
                      Timeout, static_cast<std::uint32_t>(std::numeric_limits<int>::max()))));
    if (Rc < 0 && errno != EINTR)
      TPelMarStack::RaiseErrno(errno);
    if (Rc <= 0)
      return false;
  }
  // A readable socket that yields 0 bytes is the peer's close, noted by Receive, and gives false.
  return Receive() > 0;
}

void TPelMarTCPClient::CheckForDisconnect(bool RaiseError, bool IgnoreBuffer) {
  if (Opened() && !FPeerClosed) {
    try {
      Receive();
    } catch (const EPelMarSocketError&) {
      CloseSocket(true);
      if (RaiseError)
        throw;
      return;
    }
  }
  if (!FPeerClosed)
    return;
  // Bytes still buffered keep the connection open so they can be read first.
  if (!IgnoreBuffer && !InputBufferIsEmpty())
    return;
  CloseSocket(false);
  if (RaiseError)
    throw EPelMarClosedGracefully("Connection Closed Gracefully.");
}

void TPelMarTCPClient::OpenWriteBuffer() {
  FOutput.clear();
  FWriteBufferOpen = true;
}

void TPelMarTCPClient::CloseWriteBuffer() {
  if (!FWriteBufferOpen)
    return;
  std::vector<std::uint8_t> Pending;
  // The flag is cleared before sending, so a failed Send leaves the output buffer closed and its
  // bytes dropped.
  Pending.swap(FOutput);
  FWriteBufferOpen = false;
  Send(Pending.data(), Pending.size());
}

void TPelMarTCPClient::ClearWriteBuffer() {
  FOutput.clear();
  FWriteBufferOpen = false;
}

}  // namespace pelmar
