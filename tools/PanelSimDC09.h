// The panel simulator's DC-09 messages: what a panel sends (ADM-CID reports, NULL polls, plain or
// AES-encrypted) and the reading of the receiver's answers (ACK, NAK, DUH). A message is
//
//   LF crc 0LLL "ID" seq [Rrcvr] Lpref #acct [data] [x-data] [_HH:MM:SS,MM-DD-YYYY] CR
//
// where crc is CRC-16/ARC in four hex digits and LLL the length in three; both cover the bytes
// from the ID's opening quote to the last byte before CR. Encrypted, the ID starts with "*", the
// data's "[" stays in clear, and the rest (a pad that fills whole 16-byte blocks, "|", the data,
// "]", the x-data, the timestamp) is AES-CBC with an all-zero initial vector, sent as hex digits.
//
// The simulator is a peer of the service's receiver: it shares none of its code, so that the two
// cannot agree on a mistake. Nothing here touches the OS; times are passed in. Never raises out
// of ReadAnswer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "SimulatorKey.h"

namespace pelmar::panelsim {

// An AES key: 16, 24 or 32 bytes.
using TKey = std::vector<std::uint8_t>;

// The key text of the command line, as the receiver simulator takes it.
using sim::ParseKeyText;

// CRC-16/ARC: polynomial 0x8005 reflected (0xA001), initial value 0, no final xor.
std::uint16_t Crc16(std::string_view Bytes);

// "_HH:MM:SS,MM-DD-YYYY" of a time in seconds since 1970, UTC.
std::string TimeText(std::int64_t UnixSeconds);
// The seconds of such a text; none when it is not one.
std::optional<std::int64_t> ReadTimeText(std::string_view Text);

// The four digits of a sequence number 0..9999.
std::string SequenceText(int Sequence);

// One message of a panel, field by field.
struct TOutgoing {
  std::string Id;                    // "ADM-CID" or "NULL", without the "*" of encryption
  int Sequence = 0;                  // 0..9999
  std::string Header;                // the fields between sequence and data, "R1L0#1234"
  std::string Data;                  // inside the first brackets
  std::string ExtraData;             // inside a second pair of brackets; none when empty
  std::optional<std::int64_t> Time;  // seconds since 1970, UTC; required when encrypted
};

// The bytes of M from LF to CR. With Key it goes encrypted, its pad drawn from Random (printable,
// none of "|[]"). Raises std::invalid_argument for an encrypted message without a time or a body
// longer than 0xFFF bytes, std::runtime_error when the cipher fails.
std::string FrameOf(const TOutgoing& M, const TKey* Key, std::minstd_rand& Random);

// A receiver's answer as read.
struct TAnswer {
  // Empty when the answer reads; otherwise one word: length, crc, format, encrypted (an
  // encrypted answer and no key), decrypt.
  std::string Problem;
  std::string Id;  // without the "*"
  bool Encrypted = false;
  std::string Sequence;  // the four digits, as far as the answer could be read
  std::string Header;    // the fields between sequence and data, as sent
  std::string Data;
  std::optional<std::int64_t> Time;  // seconds since 1970, UTC
};

// Reads one answer: Text is what lies between the LF and the CR, the CRC first. An encrypted
// answer is decrypted with Key and must carry a time.
TAnswer ReadAnswer(std::string_view Text, const TKey* Key);

// Cuts a byte stream into messages: each starts at an LF and ends at the CR where its length
// field says. Bytes before an LF, and an LF that starts no such message, are dropped; at most one
// message and one read are held.
class TFrameCutter {
 public:
  // Appends Bytes; each complete message (between LF and CR) goes to Frames.
  void Feed(std::string_view Bytes, std::vector<std::string>& Frames);
  void Clear() { FBuffer.clear(); }

 private:
  std::string FBuffer;
};

}  // namespace pelmar::panelsim
