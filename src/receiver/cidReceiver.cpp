#include "cidReceiver.h"

#include <algorithm>

#include "Debug.h"
#include "Utilities.h"

namespace pelmar {

namespace {

constexpr int PollReadSize = 100;

}  // namespace

TReceiver::TReceiver(TCentralStationProtocolClass ProtocolClass, TCustomChannel& Channel)
    : FChannel(Channel), FProtocol(ProtocolClass()), FLastMessageTick(GetTickCount()) {
  FProtocol->SetOnMessage([this](TciMessage& Msg) { HandleMessage(Msg); });
}

void TReceiver::ConnectionStarted() {
  FHeard = false;
  FBytesRead = 0;
  FLastMessageTick = GetTickCount();
}

void TReceiver::HandleMessage(TciMessage& Msg) {
  FLastMessageTick = GetTickCount();
  FHeard = true;
  // Link tests only prove that the receiver is there. A report goes on whatever its type
  // digits say: one of type "00" is no link test, and a receiver would send it for ever.
  if (!Msg.LinkTest && FOnMessage)
    FOnMessage(Msg);
}

void TReceiver::Poll() {
  try {
    char Buffer[PollReadSize];
    int N = FChannel.Read(Buffer, PollReadSize);
    FBytesRead += static_cast<std::uint64_t>(std::max(N, 0));
    for (int I = 0; I < N; ++I)
      FProtocol->ProcessChar(Buffer[I]);
    if (FAckEvents && FProtocol->AckPending()) {
      // One acknowledgement per poll, owed or not after a failed write.
      FProtocol->SetAckPending(false);
      WriteAck();
    }
    FOnline = TicksSince(FLastMessageTick) < FTimeout;
  } catch (...) {
    PurgeAfterFailure();
    throw;
  }
}

void TReceiver::ReleaseHeldAck(bool Acknowledge) {
  if (!FProtocol->AckHeld())
    return;
  FProtocol->SetAckHeld(false);
  if (!Acknowledge || !FAckEvents)
    return;
  try {
    WriteAck();
  } catch (...) {
    PurgeAfterFailure();
    throw;
  }
}

void TReceiver::WriteAck() {
  FChannel.WriteString(FProtocol->AckString());
  DebugLog("Ack sent");
}

void TReceiver::PurgeAfterFailure() noexcept {
  try {
    FChannel.Purge(true, true);
  } catch (const std::exception& E) {
    // The purge closed the channel; the first failure is the one the caller must see.
    DebugLogFmt("Purge after failed poll: %s", E.what());
  }
}

}  // namespace pelmar
