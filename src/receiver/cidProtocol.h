// The Sur-Gard receiver protocol: every message is a run of bytes ended by DC4 (0x14); a complete
// frame is exactly 21 bytes. A frame starting with "5" carries a Contact ID report, one with "1"
// and "@" at position 16 is a link test. The computer answers with the single byte ACK (0x06).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pelmar {

// The event qualifier of a report: 'E', 'R' or 'S' in the frame.
enum TQualifier : std::uint8_t {
  qfNewEvent = 1,
  qfRestore = 3,
  qfStatus = 6,  // a status report, and the link test
};

// One decoded receiver message: a Contact ID report or a link test. A value: what the receiver
// must be answered is decided by whoever stores the report, not here.
struct TciMessage {
  std::uint32_t Account = 0;     // account number (hex digits 8-11); 0 for a link test
  std::uint8_t MessageType = 0;  // decimal digits 6-7 (18 for Contact ID); 0 for a link test
  std::uint8_t Qualifier = 0;    // a TQualifier
  std::uint16_t Code = 0;        // event code digits read as hex: Contact ID 130 is 0x130 = 304
  std::uint16_t Group = 0;       // group (partition) as hex; 0 means none
  std::uint32_t Zone = 0;        // zone or user number as hex; 0 means none
  bool LinkTest = false;         // a link test ("1" frame), not a report

  bool operator==(const TciMessage&) const = default;
};

// Receives each decoded message. Runs on the polling thread.
using TciMessageEvent = std::function<void(const TciMessage& Msg)>;

// A report a receiver decoded, with what identifies its answer to the receiver that decoded it
// (for a Sur-Gard link: the number of its frame on the link).
struct TReceivedReport {
  TciMessage Msg;
  std::uint64_t Token = 0;
  // What tells two reads of one report from two reports of the same content: an IP panel's
  // account and sequence number. Empty for a Sur-Gard receiver, whose resends carry nothing else.
  std::string Identity;
  // A text to record in the installation's event log with the report (what the report's own
  // record cannot say), or, when NoteOnly, instead of it: an event without a Contact ID
  // equivalent. Empty for most reports.
  std::string Note;
  bool NoteOnly = false;
};

inline constexpr char DC4 = 0x14;
inline constexpr char ACK = 0x06;
inline constexpr size_t SurGardFrameLength = 21;

// Receiver-protocol base: framing and decoding only, with the OnMessage event and the bytes of one
// acknowledgement; when to answer is its receiver's affair. Used by one TReceiver on one thread.
class TCentralStationProtocol {
 public:
  TCentralStationProtocol() = default;
  virtual ~TCentralStationProtocol() = default;
  TCentralStationProtocol(const TCentralStationProtocol&) = delete;
  TCentralStationProtocol& operator=(const TCentralStationProtocol&) = delete;

  // Consumes one received byte; calls OnMessage for each complete, decodable message.
  virtual void ProcessChar(char C) = 0;

  // Decodes one complete 21-byte frame into Msg (cleared first). True for a report or a link
  // test, False for any other first byte. A malformed number raises EConvertError, a bad
  // qualifier Exception "Invalid event qualifier: %s". REQUIRES: S holds 21 bytes.
  bool ParseMessage(const std::string& S, TciMessage& Msg);

  const TciMessageEvent& OnMessage() const { return FOnMessage; }
  void SetOnMessage(TciMessageEvent Value) { FOnMessage = std::move(Value); }
  // The bytes of one acknowledgement; empty in the base class.
  const std::string& AckString() const { return FAckString; }
  // The complete frame of the last message decoded, as received.
  const std::string& LastFrame() const { return FLastFrame; }
  // Hands out the bytes of a frame still being collected, which the protocol forgets.
  virtual std::string TakePartialFrame() { return {}; }

 protected:
  TciMessageEvent FOnMessage;
  std::string FAckString;
  std::string FLastFrame;
};

// Creates a protocol object; stands for the class reference a receiver is created with.
using TCentralStationProtocolClass = std::unique_ptr<TCentralStationProtocol> (*)();

// The Sur-Gard variant: collects bytes into frames. A frame is dropped when it is not 21 bytes
// at its DC4, when more than 1000 ms of silence came before a byte, or when it outgrows 256
// bytes. Never raises out of ProcessChar: a failing OnMessage is logged, and the message is
// lost.
class TcspSurGardCID : public TCentralStationProtocol {
 public:
  TcspSurGardCID();
  static std::unique_ptr<TCentralStationProtocol> Create();

  void ProcessChar(char C) override;
  // True when more than 1000 ms have passed since the last byte.
  bool IsBufferStale() const;

  const std::string& Frame() const { return FFrame; }
  std::string TakePartialFrame() override;

 private:
  std::string FFrame;  // bytes of the frame being collected, at most 256
  std::uint32_t FLastCharTick = 0;
};

// "E" -> 1, "R" -> 3, "S" -> 6 (upper case only); anything else raises Exception
// "Invalid event qualifier: %s" with the character.
std::uint8_t QualifierFromChar(char C);

}  // namespace pelmar
