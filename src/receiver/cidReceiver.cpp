#include "cidReceiver.h"

#include <algorithm>
#include <string_view>

#include "Debug.h"
#include "Utilities.h"

namespace pelmar {

namespace {

constexpr int PollReadSize = 100;
// The most read from the link before a report's acknowledgement: a receiver that sends this
// much while it waits is not waiting.
constexpr std::size_t MaxWaitingRead = 4096;

}  // namespace

TReceiver::TReceiver(TCentralStationProtocolClass ProtocolClass, TCustomChannel& Channel)
    : FChannel(Channel), FProtocol(ProtocolClass()), FLastMessageTick(GetTickCount()) {
  FProtocol->SetOnMessage([this](const TciMessage& Msg) { HandleMessage(Msg); });
}

void TReceiver::ConnectionStarted() {
  FHeard = false;
  FBytesRead = 0;
  FLastMessageTick = GetTickCount();
  FAwaited = 0;
  FHeld.clear();
}

void TReceiver::HandleMessage(const TciMessage& Msg) {
  FLastMessageTick = GetTickCount();
  FHeard = true;
  ++FFrames;
  // Whatever came last is what the receiver waits to have answered.
  FAwaited = Msg.LinkTest ? 0 : FFrames;
  FLinkTestOwed = Msg.LinkTest;
  // Link tests only prove that the receiver is there. A report goes on whatever its type
  // digits say: one of type "00" is no link test, and a receiver would send it for ever.
  if (!Msg.LinkTest && FOut != nullptr) {
    TReceivedReport Report;
    Report.Msg = Msg;
    Report.Token = FFrames;
    FOut->push_back(std::move(Report));
  }
}

void TReceiver::Poll(std::vector<TReceivedReport>& Reports) {
  struct TOut {
    TReceiver& Self;
    ~TOut() { Self.FOut = nullptr; }
  } Out{*this};
  FOut = &Reports;
  FLinkTestOwed = false;
  try {
    std::string Held;
    Held.swap(FHeld);
    for (char C : Held)
      FProtocol->ProcessChar(C);
    char Buffer[PollReadSize];
    int N = FChannel.Read(Buffer, PollReadSize);
    FBytesRead += static_cast<std::uint64_t>(std::max(N, 0));
    for (int I = 0; I < N; ++I)
      FProtocol->ProcessChar(Buffer[I]);
    // A link test is answered at once; one answer for the poll, as the receiver waits for one.
    if (FAckEvents && FLinkTestOwed) {
      FLinkTestOwed = false;
      WriteAck();
    }
    FOnline = TicksSince(FLastMessageTick) < FTimeout;
  } catch (...) {
    PurgeAfterFailure();
    throw;
  }
}

std::string TReceiver::ReadWaiting() {
  std::string Waiting = FProtocol->TakePartialFrame();
  char Buffer[PollReadSize];
  while (Waiting.size() < MaxWaitingRead) {
    const int N = FChannel.Read(Buffer, PollReadSize);
    if (N <= 0)
      break;
    FBytesRead += static_cast<std::uint64_t>(N);
    Waiting.append(Buffer, static_cast<std::size_t>(N));
  }
  return Waiting;
}

void TReceiver::Acknowledge(std::uint64_t Token) {
  if (!FAckEvents)
    return;
  if (Token == 0 || Token != FAwaited) {
    DebugLog("Acknowledgement not sent: the receiver no longer waits for that frame");
    return;
  }
  try {
    const std::string& Frame = FProtocol->LastFrame();
    std::string Waiting = ReadWaiting();
    std::size_t Copies = 0;
    std::string_view Rest(Waiting);
    while (!Frame.empty() && Rest.starts_with(Frame)) {
      Rest.remove_prefix(Frame.size());
      ++Copies;
    }
    if (Copies > 0)
      DebugLogFmt("%d resent copies of the report folded into its acknowledgement",
                  static_cast<std::int64_t>(Copies));
    // A copy still arriving is the report too; anything else shows a receiver that no longer
    // waits for this acknowledgement.
    const bool Waits = Rest.empty() || std::string_view(Frame).starts_with(Rest);
    FHeld.assign(Rest);
    FAwaited = 0;
    if (!Waits) {
      DebugLog("Acknowledgement not sent: other data waits on the link");
      return;
    }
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
