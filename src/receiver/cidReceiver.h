// A receiver: one channel coupled with one receiver-protocol object, driven by polling. Each Poll
// reads what the channel has, feeds it byte by byte to the protocol, sends the protocol's
// acknowledgement when one is owed and recomputes whether the receiver has spoken within its
// time-out. Decoded Contact ID reports (not link tests) leave through OnMessage, on the polling
// thread.
#pragma once

#include <cstdint>
#include <memory>

#include "CustomChannel.h"
#include "cidProtocol.h"

namespace pelmar {

class TReceiver {
 public:
  // Channel is not owned and must outlive every Poll; the protocol object is created here and
  // owned.
  TReceiver(TCentralStationProtocolClass ProtocolClass, TCustomChannel& Channel);
  TReceiver(const TReceiver&) = delete;
  TReceiver& operator=(const TReceiver&) = delete;

  // One polling step: decodes what an acknowledgement left waiting (below), reads at most 100
  // bytes and decodes them, acknowledges once if owed and AckEvents is set, then Online :=
  // silence shorter than Timeout. On a failure the channel is purged (if still open) and the
  // exception propagates; Online then keeps its value. An acknowledgement the last message's
  // handler held stays held.
  //
  // Before the acknowledgement of a report is written, what waits on the link is read: a
  // receiver sends its next frame only after that acknowledgement, so every copy of the report's
  // frame found there is a resend of it and is dropped. When anything else waits (the receiver
  // gave up and went on, or line noise), no acknowledgement is written: it could be taken for a
  // frame not yet stored, and a report answered twice costs a duplicate row at most. What was
  // read and not dropped is decoded at the next Poll.
  void Poll();
  // Ends the hold of the acknowledgement the last message's handler held, if it still is: with
  // Acknowledge it is written (when AckEvents is set), otherwise dropped, and the receiver sends
  // the frame again. Raises, having purged the channel, as Poll.
  void ReleaseHeldAck(bool Acknowledge);
  bool AckHeld() const { return FProtocol->AckHeld(); }

  TCustomChannel& Channel() const { return FChannel; }
  TCentralStationProtocol& Protocol() const { return *FProtocol; }
  std::uint16_t Timeout() const { return FTimeout; }
  void SetTimeout(std::uint16_t Value) { FTimeout = Value; }
  bool AckEvents() const { return FAckEvents; }
  void SetAckEvents(bool Value) { FAckEvents = Value; }
  std::uint32_t LastMessageTick() const { return FLastMessageTick; }
  void SetLastMessageTick(std::uint32_t Value) { FLastMessageTick = Value; }
  // True iff a message (a link test too) was decoded since the receiver was made or since
  // ConnectionStarted.
  bool Heard() const { return FHeard; }
  // The bytes read since the receiver was made or since ConnectionStarted.
  std::uint64_t BytesRead() const { return FBytesRead; }
  // The channel made a new connection: nothing is heard on it yet, and the receiver's time-out
  // runs from now.
  void ConnectionStarted();
  bool Online() const { return FOnline; }
  void SetOnMessage(TciMessageEvent Value) { FOnMessage = std::move(Value); }

 private:
  void HandleMessage(TciMessage& Msg);
  void WriteAck();
  // The acknowledgement of the last report, with its resends folded into it.
  void AcknowledgeReport();
  // Reads what waits on the link (a few KiB at most) after the protocol's partial frame.
  std::string ReadWaiting();
  // After a failed read or write: the channel's buffers are dropped (which may close it).
  void PurgeAfterFailure() noexcept;

  TCustomChannel& FChannel;
  TciMessageEvent FOnMessage;
  std::uint16_t FTimeout = 0;
  bool FOnline = false;
  bool FAckEvents = false;
  bool FHeard = false;
  bool FLastWasReport = false;  // the last message decoded was a report, not a link test
  std::uint64_t FBytesRead = 0;
  std::string FHeld;  // read while an acknowledgement was written; decoded at the next Poll
  std::unique_ptr<TCentralStationProtocol> FProtocol;
  std::uint32_t FLastMessageTick;
};

}  // namespace pelmar
