// A Sur-Gard receiver: one channel coupled with one receiver-protocol object, driven by polling.
// Each Poll reads what the channel has, decodes it, answers link tests at once and hands out the
// reports it decoded; a report is answered later, by Acknowledge, once its reader has stored it.
// The receiver also tells whether it has spoken within its time-out. All of it runs on the
// polling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

  // One polling step: decodes what an acknowledgement left unread (below), reads at most 100
  // bytes and decodes them, appends each report to Reports (its Token the number of its frame
  // on this receiver), answers the link tests (one acknowledgement when the last message of the
  // step was a link test and AckEvents is set), then Online := silence shorter than Timeout. On
  // a failure the channel is purged (if still open) and the exception propagates; the reports
  // decoded before it are in Reports, and Online keeps its value.
  void Poll(std::vector<TReceivedReport>& Reports);

  // Answers the report of frame Token when AckEvents is set, if the receiver still waits for
  // it: it was the last message decoded on the current connection. A receiver sends its next
  // frame only after that answer, so what waits on the link now is read first: every copy of
  // the report's frame there is a resend of it and goes with this answer. When anything else
  // waits (the receiver gave up and went on, or line noise), nothing is written, since the
  // answer could be taken for a frame not yet stored; a report answered twice costs a
  // duplicate row at most. What was read and is no copy is decoded at the next Poll. Raises,
  // having purged the channel, as Poll.
  void Acknowledge(std::uint64_t Token);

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
  // The channel made a new connection: nothing is heard on it yet, the receiver's time-out runs
  // from now, and no report of an earlier connection is answered on it.
  void ConnectionStarted();
  bool Online() const { return FOnline; }

 private:
  void HandleMessage(const TciMessage& Msg);
  void WriteAck();
  // Reads what waits on the link (a few KiB at most) after the protocol's partial frame.
  std::string ReadWaiting();
  // After a failed read or write: the channel's buffers are dropped (which may close it).
  void PurgeAfterFailure() noexcept;

  TCustomChannel& FChannel;
  std::uint16_t FTimeout = 0;
  bool FOnline = false;
  bool FAckEvents = false;
  bool FHeard = false;
  std::uint64_t FBytesRead = 0;
  std::unique_ptr<TCentralStationProtocol> FProtocol;
  std::uint32_t FLastMessageTick;
  std::uint64_t FFrames = 0;   // messages decoded so far; a report's Token is its number
  std::uint64_t FAwaited = 0;  // the report frame the receiver waits to have answered; 0: none
  bool FLinkTestOwed = false;  // the last message of this poll was a link test
  std::vector<TReceivedReport>* FOut = nullptr;  // the current Poll's reports
  std::string FHeld;  // read before an acknowledgement, not a copy: decoded at the next Poll
};

}  // namespace pelmar
