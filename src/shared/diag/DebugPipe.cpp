/*
 * Implements the sending side of the debug pipe. SetEnabled takes the module name and process id.
 * Send connects a datagram socket at the first record and sends one header-plus-text datagram
 * without blocking. A failed send closes the socket, so the next record connects again.
 * DebugAddress-building and record decoding are the parts a listener shares with this sender.
 */
#include "DebugPipe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "Process.h"

namespace pelmar {

TDebugPipe::~TDebugPipe() {
  SetEnabled(false);
}

bool TDebugPipe::Enabled() const {
  return FEnabled;
}

void TDebugPipe::SetEnabled(bool Value) {
  std::lock_guard<std::mutex> Guard(FLock);
  if (Value == FEnabled)
    return;
  if (Value) {
    FPipeHandle = -1;
    // A name given to the constructor wins over the executable's file name, so tests and the
    // viewer can pick their own channel.
    FModuleName =
        FFixedModuleName.empty() ? ExtractFileName(GetModuleFileName()) : FFixedModuleName;
    FProcessId = GetCurrentProcessId();
  } else {
    ClosePipe();
  }
  FEnabled = Value;
}

std::string TDebugPipe::PipeName() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FEnabled ? DebugPipePrefix + FModuleName : std::string();
}

void TDebugPipe::ClosePipe() {
  if (FPipeHandle >= 0)
    close(FPipeHandle);
  FPipeHandle = -1;
}

void TDebugPipe::Send(const std::string& Msg) {
  // The relaxed read only skips the lock on the disabled path. The flag is tested again under the
  // lock, because SetEnabled(false) may have closed the socket in between.
  if (!FEnabled.load(std::memory_order_relaxed))
    return;
  std::lock_guard<std::mutex> Guard(FLock);
  if (!FEnabled)
    return;
  // The socket is connected lazily, at the first record after enabling or after a failed send, so
  // a viewer started later is found then.
  if (FPipeHandle < 0) {
    int Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Fd < 0)
      return;
    sockaddr_un Addr{};
    socklen_t AddrLength = DebugPipeAddress(DebugPipePrefix + FModuleName, Addr);
    if (connect(Fd, reinterpret_cast<sockaddr*>(&Addr), AddrLength) != 0) {
      close(Fd);  // nobody listens: the record is dropped
      return;
    }
    FPipeHandle = Fd;
  }
  TDebugRecordHeader Header{};
  Header.Time = Now();
  Header.ProcessId = FProcessId;
  Header.ThreadId = GetCurrentThreadId();
  Header.TextLength = static_cast<std::int32_t>(Msg.size());
  std::vector<char> Record(sizeof Header + Msg.size());
  std::memcpy(Record.data(), &Header, sizeof Header);
  if (!Msg.empty())
    std::memcpy(Record.data() + sizeof Header, Msg.data(), Msg.size());
  // Never wait for a slow viewer: a full queue loses the record like a vanished one.
  if (send(FPipeHandle, Record.data(), Record.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
    ClosePipe();
}

unsigned DebugPipeAddress(const std::string& Name, sockaddr_un& Addr) {
  Addr = sockaddr_un{};
  Addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading zero byte, then the name without terminator.
  size_t Length = std::min(Name.size(), sizeof Addr.sun_path - 1);
  std::memcpy(Addr.sun_path + 1, Name.data(), Length);
  // The length covers the family field, the leading zero byte and the name, with no terminator.
  // For a 10-byte name it is the path's offset plus 11.
  return static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + 1 + Length);
}

bool DecodeDebugRecord(const void* Data, size_t Size, TDebugRecordHeader& Header,
                       std::string& Text) {
  if (Size < sizeof Header)
    return false;
  std::memcpy(&Header, Data, sizeof Header);
  // A negative length is rejected, and so is any size other than exactly header plus text. With
  // TextLength 5, a 29-byte datagram passes and a 30-byte one does not.
  if (Header.TextLength < 0 || static_cast<size_t>(Header.TextLength) != Size - sizeof Header)
    return false;
  Text.assign(static_cast<const char*>(Data) + sizeof Header,
              static_cast<size_t>(Header.TextLength));
  return true;
}

TDebugPipe& DebugPipeInstance() {
  // Made at the first log line and destroyed at exit, when the threads that log have ended.
  static TDebugPipe Instance;
  return Instance;
}

}  // namespace pelmar
