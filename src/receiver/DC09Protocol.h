// The SIA DC-09 transport of alarm panels that report over IP: one message is
//
//   LF crc 0LLL "ID" seq [Rrcvr] Lpref [#acct] [data] [x-data]... [_HH:MM:SS,MM-DD-YYYY] CR
//
// crc is CRC-16/ARC as four hex digits, LLL the length (three hex digits); both cover the bytes
// from the ID's opening quote to the last byte before CR. An ID with a leading "*" marks an
// encrypted message: the "[" of the data stays in clear, and what follows it (a pad of 1-16
// bytes, "|", the data, "]", the x-data, the timestamp) is AES-CBC with an all-zero initial
// vector, sent as hex. The panel's ADM-CID messages carry a Contact ID report in their data,
// "#acct|QEEE GG ZZZ"; NULL is a supervision poll; the receiver answers ACK, NAK (with its own
// time, never encrypted) or DUH.
//
// This unit reads and writes single messages and cuts a byte stream into them; it keeps no
// state beyond a stream's partial message and never raises out of its readers. Where real panels
// differ harmlessly it is tolerant: a CRC sent as two raw bytes, lower-case hex, a bare "L",
// receiver and line numbers of several digits, a NUL or LF after the CR, bytes before the LF.
// Strict where it matters: the CRC, the length, the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cidProtocol.h"

namespace pelmar {

// A DC-09 timestamp, UTC.
struct TDC09Time {
  int Year = 1970, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;

  bool operator==(const TDC09Time&) const = default;
  // Seconds since 1970-01-01 00:00:00 UTC, and back.
  std::int64_t UnixSeconds() const;
  static TDC09Time FromUnixSeconds(std::int64_t Seconds);
  // "_HH:MM:SS,MM-DD-YYYY".
  std::string Text() const;
};

// One message, field by field, as it was sent (or is to be sent).
struct TDC09Message {
  std::string Id;                       // "ADM-CID", "NULL", "SIA-DCS", "ACK", "NAK", "DUH" ...
  bool Encrypted = false;               // "*" before the ID
  std::string Sequence = "0000";        // four decimal digits, 0000-9999
  std::optional<std::string> Receiver;  // the R field's hex digits, when sent
  std::string Line;                     // the L field's hex digits; empty for a bare "L"
  std::optional<std::string> Account;   // the # field's characters, when sent
  std::optional<std::string> AccountPrefix;  // an "A" field's hex digits, as a NAK carries
  std::string Data;                          // inside the first brackets
  std::vector<std::string> ExtraData;        // inside each further bracketed field
  std::optional<TDC09Time> Time;             // when sent

  bool operator==(const TDC09Message&) const = default;
};

// How far a DC-09 panel's clock may be from the receiver's: a message stamped more than Behind
// seconds before the receiver's time, or more than Ahead seconds after it, is refused (NAK), unless
// the window is not Checked. Stored as the text "behind/ahead" ("40/20", the default) or "off".
struct TTimeWindow {
  bool Checked = true;
  int Behind = 40;
  int Ahead = 20;

  bool operator==(const TTimeWindow&) const = default;
  // Raises Exception naming the text for one that is neither "off" nor "<seconds>/<seconds>".
  static TTimeWindow Parse(const std::string& Text);
  std::string Text() const;
  // A message stamped at Stamped (Unix seconds) is inside the window at the receiver's Now.
  bool Allows(std::int64_t Stamped, std::int64_t Now) const {
    return !Checked || (Stamped >= Now - Behind && Stamped <= Now + Ahead);
  }
};

// What went wrong with a message: it decides the answer.
enum class TDC09Fault {
  None,
  Crc,      // the CRC does not match the body: no answer at all
  Length,   // the length field does not match the body: no answer at all
  Format,   // CRC and length hold, the fields cannot be read: DUH
  NoKey,    // encrypted, and the account has no key: DUH
  Decrypt,  // the key gives no readable text (another key, a broken cipher text): DUH
};

struct TDC09Parsed {
  TDC09Fault Fault = TDC09Fault::None;
  std::string Reason;    // what was wrong, for the log; without the message's content
  TDC09Message Message;  // as far as it could be read (for a DUH: sequence, line, account)
};

// An AES key: 16, 24 or 32 bytes.
using TDC09Key = std::vector<std::uint8_t>;
// The key of an account (the header's # field; empty when the message has none), if it has one.
using TDC09KeyOf = std::function<std::optional<TDC09Key>(const std::string& Account)>;

// CRC-16/ARC: polynomial 0x8005 reflected, initial value 0, no final xor.
std::uint16_t DC09Crc(std::string_view Bytes);

// Reads one message: Text is what lies between the LF and the CR, the CRC first (four hex
// digits of either case, or two raw bytes, high byte first). An encrypted message is decrypted
// with KeyOf's key of its account; its pad is never taken as text: it ends at the first "|"
// after which the text reads (and is no further "|"). Never raises.
TDC09Parsed ParseDC09(std::string_view Text, const TDC09KeyOf& KeyOf);

// The frame of Msg: LF, CRC (four upper-case hex digits), length, body, CR. With Key the message
// goes encrypted ("*" before the ID, and the part after the data's "[" as described above, with
// Msg.Time, which must be set); Pad is the pad then (1-16 bytes; empty: enough random printable
// bytes, none of "|[]", to fill whole blocks). Raises Exception for a key of another length, an
// encrypted message without a time, or a pad of another length.
std::string BuildDC09(const TDC09Message& Msg, const TDC09Key* Key = nullptr,
                      std::string_view Pad = {});

// The receiver's answer ID ("ACK", "DUH") to Msg: its sequence, receiver, line and account
// echoed, data "[]". An answer to an encrypted message goes encrypted with Key and carries the
// time Now; a plain one carries none.
std::string DC09Answer(const std::string& Id, const TDC09Message& Msg, const TDC09Key* Key,
                       const TDC09Time& Now);
// The NAK for a message whose time is outside the window: never encrypted, with the receiver's
// time, so that the panel can set its clock.
std::string DC09Nak(const TDC09Time& Now);

// The Contact ID report of an ADM-CID message: its data "#acct|QEEE GG ZZZ" (the "#acct|" part
// may be left out, the account is then the header's). Qualifier 1, 3 or 6, code, group and zone
// as the Sur-Gard receiver reads them (hex digits); MessageType 18. Raises Exception naming what
// is wrong.
struct TDC09Report {
  TciMessage Msg;
  std::string Account;  // the account as sent
  // The account is a number the installation's account numbers can be compared with:
  // hexadecimal, and below 2^31. Otherwise Msg.Account is 0xFFFFFFFF.
  bool AccountFits = false;
};
TDC09Report ParseAdmCid(const TDC09Message& Msg);
// An account's number as TDC09Report has it: Fits when Account is hexadecimal and below 2^31,
// the number then; 0xFFFFFFFF otherwise.
std::uint32_t DC09AccountNumber(const std::string& Account, bool& Fits);

// The Contact ID equivalent of a SIA-DCS event, for the codes that have an unambiguous one
// (automatic test RP: 602; burglary BA/BR, fire FA/FR, panic PA/PR, tamper TA/TR: 130, 110, 120,
// 137 new/restore; opening OP and closing CL: 401 new/restore), the area ("ri") as the group and
// the number after the code as the zone. Empty for any other event.
std::optional<TDC09Report> SiaDcsAsContactId(const TDC09Message& Msg);

// Cuts a byte stream (a TCP connection) into messages. What comes before an LF is skipped, a NUL
// or LF after the CR too; a message ends where its length field says, so a CRC sent as raw bytes
// that happen to be LF or CR does not cut it. An LF that starts no readable message, or a message
// without a CR where its length says, is dropped and the stream goes on at the next LF: at most
// MaxMessage bytes are ever held.
class TDC09Stream {
 public:
  // LF, CRC, length field, a body of at most 0xFFF bytes, CR.
  static constexpr std::size_t MaxMessage = 1 + 4 + 4 + 0xFFF + 1;

  // Appends Bytes; each complete message (between LF and CR, CRC first) goes to Messages.
  void Feed(std::string_view Bytes, std::vector<std::string>& Messages);
  // Bytes held for a message not complete yet.
  std::size_t Pending() const { return FBuffer.size(); }
  // Messages dropped because their length field could not be read.
  std::size_t Dropped() const { return FDropped; }

 private:
  std::string FBuffer;
  std::size_t FDropped = 0;
};

}  // namespace pelmar
