/*
 * Turns the receiver's byte stream into decoded messages: ProcessChar collects bytes until DC4,
 * drops stale, oversized or wrong-length buffers, and hands each 21-byte frame to ParseMessage,
 * which reads fixed 1-based fields. A decoded frame is kept as LastFrame before OnMessage runs, so
 * the handler and later acknowledgements see it.
 */
#include "cidProtocol.h"

#include <string_view>

#include "Debug.h"
#include "Exception.h"
#include "Utilities.h"

namespace pelmar {

namespace {

constexpr std::uint32_t StaleAfterMs = 1000;
constexpr size_t MaxFrameLength = 255;  // a longer buffer is discarded before the next byte

// Field of S at 1-based position From, Count bytes long.
std::string_view Field(const std::string& S, size_t From, size_t Count) {
  // Positions follow the frame layout, counted from 1: Field(S, 8, 4) returns S[7] to S[10], the
  // account digits.
  return std::string_view(S).substr(From - 1, Count);
}

}  // namespace

std::uint8_t QualifierFromChar(char C) {
  switch (C) {
    case 'E':
      return qfNewEvent;
    case 'R':
      return qfRestore;
    case 'S':
      return qfStatus;
    default:
      throw Exception(Format("Invalid event qualifier: %s", std::string(1, C)));
  }
}

bool TCentralStationProtocol::ParseMessage(const std::string& S, TciMessage& Msg) {
  Msg = TciMessage{};
  DebugLogFmt("Parsing msg: \"%s\"", S);
  // Guards the fixed indexes below, S[15] being the highest.
  if (S.size() < SurGardFrameLength)
    return false;
  if (S[0] == '5') {
    Msg.MessageType = static_cast<std::uint8_t>(DecToUInt(Field(S, 6, 2)));
    Msg.Account = HexToUInt(Field(S, 8, 4));
    // S[11] is position 12, the qualifier letter.
    Msg.Qualifier = QualifierFromChar(S[11]);
    Msg.Code = static_cast<std::uint16_t>(HexToUInt(Field(S, 13, 3)));
    Msg.Group = static_cast<std::uint16_t>(HexToUInt(Field(S, 16, 2)));
    Msg.Zone = HexToUInt(Field(S, 18, 3));
    return true;
  }
  if (S[0] == '1' && S[15] == '@') {
    Msg.MessageType = 0;
    Msg.LinkTest = true;
    Msg.Qualifier = qfStatus;
    return true;
  }
  return false;
}

TcspSurGardCID::TcspSurGardCID() {
  FAckString = std::string(1, ACK);
}

std::unique_ptr<TCentralStationProtocol> TcspSurGardCID::Create() {
  return std::make_unique<TcspSurGardCID>();
}

bool TcspSurGardCID::IsBufferStale() const {
  return TimeElapsed(FLastCharTick, StaleAfterMs);
}

std::string TcspSurGardCID::TakePartialFrame() {
  std::string Partial;
  Partial.swap(FFrame);
  return Partial;
}

void TcspSurGardCID::ProcessChar(char C) {
  std::uint32_t Now = GetTickCount();
  // Unsigned subtraction keeps the silence right across a tick wrap: with Now 5 and a last tick of
  // 0xFFFFFFF0 it gives 21 ms.
  if (FFrame.size() > MaxFrameLength || (!FFrame.empty() && Now - FLastCharTick > StaleAfterMs)) {
    FFrame.clear();
    DebugLog("Input buffer discarded");
  }
  FLastCharTick = Now;
  FFrame += C;
  if (C != DC4)
    return;

  // The frame is complete whatever follows: take it out of the buffer first.
  std::string Frame;
  // The buffer is emptied before parsing, so a throwing field or handler cannot leave the old
  // frame in it.
  Frame.swap(FFrame);
  if (Frame.size() != SurGardFrameLength) {
    DebugLog("Garbage ignored..");
    return;
  }
  DebugLog("Buffer at 21, looking for msg..");
  TciMessage Msg;
  try {
    if (!ParseMessage(Frame, Msg)) {
      DebugLog("..garbage, ignored");
      return;
    }
  } catch (...) {
    // A malformed field: the frame is dropped; nothing answers it.
    return;
  }
  // Set only for a decodable frame, and before OnMessage, whose handler may act on it.
  FLastFrame = Frame;
  try {
    if (FOnMessage)
      FOnMessage(Msg);
  } catch (...) {
    DebugLog("Message handler failed: " + DescribeCurrentException());
  }
}

}  // namespace pelmar
