// Feeds arbitrary bytes, cut into pieces the input chooses, to the DC-09 stream framer, and every
// message it cuts to the reader, with keys for some accounts so that the decryption is driven
// too. The framer must never hold more than one message's bytes; the reader must never raise;
// a plain message it reads must be written back by the writer as a message that reads the same;
// the Contact ID readers may refuse data only with their Exception; an answer can always be
// written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "DC09Protocol.h"
#include "Exception.h"

namespace {

const pelmar::TDC09Key Key128{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                              0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
const pelmar::TDC09Key Key256(32, 0x5A);

// Accounts starting with 5 have the 128-bit key, with 6 the 256-bit one, with 7 a key that
// cannot be used; the others none.
std::optional<pelmar::TDC09Key> KeyOf(const std::string& Account) {
  if (Account.empty())
    return std::nullopt;
  switch (Account[0]) {
    case '5':
      return Key128;
    case '6':
      return Key256;
    case '7':
      return pelmar::TDC09Key{};
    default:
      return std::nullopt;
  }
}

void Check(const std::string& Text) {
  const pelmar::TDC09Parsed Parsed = pelmar::ParseDC09(Text, KeyOf);
  if (Parsed.Fault != pelmar::TDC09Fault::None)
    return;
  const pelmar::TDC09Message& Msg = Parsed.Message;
  if (!Msg.Encrypted) {
    // Written back, it reads the same.
    const std::string Built = pelmar::BuildDC09(Msg);
    const std::string_view Inner(Built.data() + 1, Built.size() - 2);
    const pelmar::TDC09Parsed Again = pelmar::ParseDC09(Inner, KeyOf);
    if (Again.Fault != pelmar::TDC09Fault::None || !(Again.Message == Msg))
      std::abort();
  }
  try {
    if (Msg.Id == "ADM-CID")
      (void)pelmar::ParseAdmCid(Msg);
    else if (Msg.Id == "SIA-DCS")
      (void)pelmar::SiaDcsAsContactId(Msg);
  } catch (const pelmar::Exception&) {
    // Data that is no Contact ID report: the receiver answers DUH.
  }
  const std::optional<pelmar::TDC09Key> Key =
      Msg.Encrypted ? KeyOf(Msg.Account.value_or("")) : std::nullopt;
  (void)pelmar::DC09Answer("ACK", Msg, Key ? &*Key : nullptr,
                           pelmar::TDC09Time::FromUnixSeconds(1700000000));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size == 0)
    return 0;
  // The first byte seeds the cuts: pieces of 1 to 64 bytes.
  std::uint32_t Cut = Data[0] * 2654435761u + 1;
  const std::string_view Bytes(reinterpret_cast<const char*>(Data + 1), Size - 1);
  pelmar::TDC09Stream Stream;
  std::vector<std::string> Messages;
  for (std::size_t At = 0; At < Bytes.size();) {
    Cut = Cut * 1103515245u + 12345u;
    const std::size_t Piece = std::min<std::size_t>(1 + (Cut >> 16) % 64, Bytes.size() - At);
    Messages.clear();
    Stream.Feed(Bytes.substr(At, Piece), Messages);
    At += Piece;
    if (Stream.Pending() > pelmar::TDC09Stream::MaxMessage)
      std::abort();
    for (const std::string& Message : Messages)
      Check(Message);
  }
  // A datagram: the whole input at once.
  Messages.clear();
  pelmar::TDC09Stream Datagram;
  Datagram.Feed(Bytes, Messages);
  for (const std::string& Message : Messages)
    Check(Message);
  return 0;
}
