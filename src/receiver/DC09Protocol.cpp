/*
 * Reads and writes single SIA DC-09 frames and cuts a byte stream into them. ParseDC09 checks the
 * CRC and length, then ReadHeader walks the quoted ID, the sequence and the R, L, # and A fields,
 * and ReadTail reads the bracketed data, the x-data and the timestamp. An encrypted body is first
 * turned from hex into bytes, decrypted by AesCbc and stripped of its pad before ReadTail sees it.
 * BuildDC09 lays out the same fields the other way, and DC09Answer and DC09Nak fill a TDC09Message
 * for it. ParseAdmCid and SiaDcsAsContactId turn a read message's data into a Contact ID report,
 * and TDC09Stream keeps the partial frame between Feed calls.
 */
#include "DC09Protocol.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <random>

#include "Exception.h"
#include "Format.h"

namespace pelmar {

namespace {

// The cast to unsigned char keeps bytes above 0x7F from reaching isxdigit as negative values.
bool IsHex(char C) {
  return std::isxdigit(static_cast<unsigned char>(C)) != 0;
}

// True for an empty view as well; callers that need at least one digit check the size first.
bool AllHex(std::string_view S) {
  return std::all_of(S.begin(), S.end(), IsHex);
}

// Also true for an empty view; ReadTime and the callers below fix the size before asking.
bool AllDigits(std::string_view S) {
  return std::all_of(S.begin(), S.end(),
                     [](char C) { return std::isdigit(static_cast<unsigned char>(C)) != 0; });
}

// Reads hex digits of either case, e.g. "1f" gives 31. It does not check them: callers run AllHex
// or AllDigits first, since another character gives a meaningless value, and more than eight
// digits wrap.
std::uint32_t HexValue(std::string_view S) {
  std::uint32_t V = 0;
  for (char C : S)
    V = V * 16 +
        static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(C))
                                       ? C - '0'
                                       : std::toupper(static_cast<unsigned char>(C)) - 'A' + 10);
  return V;
}

// The decimal counterpart, for text that AllDigits has passed: "0923" gives 923.
int DecimalValue(std::string_view S) {
  int V = 0;
  for (char C : S)
    V = V * 10 + (C - '0');
  return V;
}

// Writes Value as exactly Digits upper-case hex digits, filled from the right with zeros:
// Hex(0x1F, 3) gives "01F". Digits that do not fit are dropped, so callers keep Value in range.
std::string Hex(std::uint32_t Value, int Digits) {
  static const char* const Symbols = "0123456789ABCDEF";
  std::string S(static_cast<std::size_t>(Digits), '0');
  for (int I = Digits - 1; I >= 0; --I, Value >>= 4)
    S[static_cast<std::size_t>(I)] = Symbols[Value & 0xF];
  return S;
}

// Printable ASCII from space to tilde; an empty view passes.
bool Printable(std::string_view S) {
  return std::all_of(S.begin(), S.end(), [](char C) { return C >= 0x20 && C < 0x7F; });
}

// The key's length alone chooses the AES variant; any other length gives null, which AesCbc turns
// into an Exception.
const EVP_CIPHER* CipherFor(std::size_t KeyBytes) {
  switch (KeyBytes) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// AES-CBC with an all-zero initial vector and no padding of its own: In is a whole number of
// blocks. Raises Exception when the cipher cannot run.
std::string AesCbc(const TDC09Key& Key, std::string_view In, bool Encrypt) {
  const EVP_CIPHER* Cipher = CipherFor(Key.size());
  if (Cipher == nullptr)
    throw Exception(Format("Invalid key length %d: 16, 24 or 32 bytes", Key.size()));
  // The context is freed on every path out, the throws included.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> Context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  const unsigned char IV[16] = {};
  // The output is sized one block above the input, as EVP may write that much; with padding off
  // and whole blocks, the resize below trims it to exactly what was written.
  std::string Out(In.size() + 16, '\0');
  int Length = 0;
  int Final = 0;
  // Any step that fails, the context allocation included, raises the same Exception, so the
  // callers see one kind of failure.
  if (!Context ||
      EVP_CipherInit_ex(Context.get(), Cipher, nullptr, Key.data(), IV, Encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(Context.get(), 0) != 1 ||
      EVP_CipherUpdate(Context.get(), reinterpret_cast<unsigned char*>(Out.data()), &Length,
                       reinterpret_cast<const unsigned char*>(In.data()),
                       static_cast<int>(In.size())) != 1 ||
      EVP_CipherFinal_ex(Context.get(), reinterpret_cast<unsigned char*>(Out.data()) + Length,
                         &Final) != 1)
    throw Exception("The AES cipher failed");
  Out.resize(static_cast<std::size_t>(Length + Final));
  return Out;
}

// "_HH:MM:SS,MM-DD-YYYY" at the start of S.
std::optional<TDC09Time> ReadTime(std::string_view S) {
  // The separators sit at fixed positions 0, 3, 6, 9, 12 and 15 of the 20 characters; whatever
  // follows them is left to the caller.
  if (S.size() < 20 || S[0] != '_' || S[3] != ':' || S[6] != ':' || S[9] != ',' || S[12] != '-' ||
      S[15] != '-')
    return std::nullopt;
  // A field with any non-digit gives -1, which the range check below refuses.
  auto Digits = [&](std::size_t At, std::size_t Count) {
    const std::string_view D = S.substr(At, Count);
    return AllDigits(D) ? DecimalValue(D) : -1;
  };
  TDC09Time T;
  T.Hour = Digits(1, 2);
  T.Minute = Digits(4, 2);
  T.Second = Digits(7, 2);
  T.Month = Digits(10, 2);
  T.Day = Digits(13, 2);
  T.Year = Digits(16, 4);
  // Plain ranges only: Second may be 60, and Day is checked against 1 to 31 without regard to the
  // month.
  if (T.Hour < 0 || T.Hour > 23 || T.Minute < 0 || T.Minute > 59 || T.Second < 0 || T.Second > 60 ||
      T.Month < 1 || T.Month > 12 || T.Day < 1 || T.Day > 31 || T.Year < 0)
    return std::nullopt;
  return T;
}

// The fields from the data's "[" to the end of the body, of a message in clear (or decrypted):
// the data, the x-data fields, the timestamp. False when they do not read.
bool ReadTail(std::string_view Tail, TDC09Message& Msg, std::string& Reason) {
  // The data field is required even when empty: "[]" gives empty Data.
  if (Tail.empty() || Tail[0] != '[') {
    Reason = "no data field";
    return false;
  }
  bool First = true;
  // Each "[...]" in turn: as Close is the first "]", Inside holds no "]", and a "[" inside is
  // refused, so brackets never nest. "[a][b]" then the timestamp gives Data "a", ExtraData {"b"}
  // and Time.
  while (!Tail.empty() && Tail[0] == '[') {
    const std::size_t Close = Tail.find(']');
    if (Close == std::string_view::npos) {
      Reason = "a bracket is not closed";
      return false;
    }
    const std::string_view Inside = Tail.substr(1, Close - 1);
    if (Inside.find('[') != std::string_view::npos || !Printable(Inside)) {
      Reason = "unreadable characters in a bracketed field";
      return false;
    }
    if (First)
      Msg.Data = std::string(Inside);
    else
      Msg.ExtraData.emplace_back(Inside);
    First = false;
    Tail.remove_prefix(Close + 1);
  }
  // After the brackets there is nothing or exactly the 20-character timestamp; on failure Time is
  // reset so that a refused text leaves no half-read stamp in Msg.
  if (Tail.empty())
    return true;
  Msg.Time = ReadTime(Tail);
  if (!Msg.Time || Tail.size() != 20) {
    Msg.Time.reset();
    Reason = "unreadable text after the data";
    return false;
  }
  return true;
}

// The quoted ID, the sequence and the header fields up to the data's "[", which Rest is left at.
bool ReadHeader(std::string_view& Rest, TDC09Message& Msg, std::string& Reason) {
  // The quote must close within 32 bytes, so the ID, with any "*", has 1 to 31 characters; Quote
  // == 1 is the empty ID "".
  if (Rest.empty() || Rest[0] != '"') {
    Reason = "no quoted ID";
    return false;
  }
  const std::size_t Quote = Rest.find('"', 1);
  if (Quote == std::string_view::npos || Quote == 1 || Quote > 32) {
    Reason = "no quoted ID";
    return false;
  }
  std::string_view Id = Rest.substr(1, Quote - 1);
  // "*" marks an encrypted message and is not part of the ID; "*" alone leaves an empty ID,
  // refused below.
  if (Id[0] == '*') {
    Msg.Encrypted = true;
    Id.remove_prefix(1);
  }
  if (Id.empty() || !Printable(Id)) {
    Reason = "an unreadable ID";
    return false;
  }
  Msg.Id = std::string(Id);
  Rest.remove_prefix(Quote + 1);
  // Four decimal digits, kept as text so that leading zeros survive when the answer echoes them.
  if (Rest.size() < 4 || !AllDigits(Rest.substr(0, 4))) {
    Reason = "no sequence number";
    return false;
  }
  Msg.Sequence = std::string(Rest.substr(0, 4));
  Rest.remove_prefix(4);
  // R, L, # and A fields, each once, up to the data.
  std::string Seen;
  while (!Rest.empty() && Rest[0] != '[') {
    const char Tag = Rest[0];
    // A tag read before, or a letter outside "RL#A", ends the header with a Format fault.
    if (Seen.find(Tag) != std::string::npos ||
        std::string_view("RL#A").find(Tag) == std::string::npos) {
      Reason = "an unknown header field";
      return false;
    }
    Seen += Tag;
    std::size_t End = 1;
    // An account runs to "[" or to the first space or control byte; the other fields take hex
    // digits only, so a bare "L" gives an empty value.
    if (Tag == '#') {
      while (End < Rest.size() && Rest[End] != '[' && Rest[End] > 0x20 && Rest[End] < 0x7F)
        ++End;
    } else {
      while (End < Rest.size() && IsHex(Rest[End]))
        ++End;
    }
    const std::string Value(Rest.substr(1, End - 1));
    Rest.remove_prefix(End);
    if (Tag == 'R') {
      // The R field needs 1 to 6 hex digits.
      if (Value.empty() || Value.size() > 6) {
        Reason = "a receiver number of more than 6 digits";
        return false;
      }
      Msg.Receiver = Value;
    } else if (Tag == 'L') {
      std::string Line = Value;
      // "L0A0[" of a NAK: an A field right before the data ends the line number, whose hex
      // digits would take it in.
      const std::size_t A = Line.find_last_of("Aa");
      // In "L0A0[" the hex digits give Value "0A0": A is 1, so AccountPrefix becomes "0" and Line
      // "0". The split is made only when the data follows at once and neither a # nor an A field
      // has been read.
      if (!Rest.empty() && Rest[0] == '[' && A != std::string::npos && A + 1 < Line.size() &&
          Seen.find('#') == std::string::npos && Seen.find('A') == std::string::npos) {
        Msg.AccountPrefix = Line.substr(A + 1);
        Seen += 'A';
        Line.resize(A);
      }
      // An empty Line (a bare "L") is accepted; only length is limited.
      if (Line.size() > 6) {
        Reason = "a line number of more than 6 digits";
        return false;
      }
      Msg.Line = Line;
    } else if (Tag == '#') {
      // An account needs 1 to 16 characters.
      if (Value.empty() || Value.size() > 16) {
        Reason = "an account of more than 16 characters";
        return false;
      }
      Msg.Account = Value;
    } else {
      // Only "A" can reach this branch; its value may be empty.
      Msg.AccountPrefix = Value;
    }
  }
  // The loop stops at "[" or at the end of the body; stopping at the end means there is no data
  // field.
  if (Rest.empty()) {
    Reason = "no data field";
    return false;
  }
  return true;
}

// Reads the hex digits of Text into bytes; false for an odd count or another character.
bool FromHex(std::string_view Text, std::string& Bytes) {
  // Two hex digits per byte: "0aFF" gives 0x0A, 0xFF. An empty text gives no bytes and passes;
  // ParseDC09 refuses that itself.
  if (Text.size() % 2 != 0 || !AllHex(Text))
    return false;
  Bytes.resize(Text.size() / 2);
  for (std::size_t I = 0; I < Bytes.size(); ++I)
    Bytes[I] = static_cast<char>(HexValue(Text.substr(2 * I, 2)));
  return true;
}

// Two upper-case hex digits per byte, the inverse of FromHex.
std::string ToHex(std::string_view Bytes) {
  std::string Out;
  Out.reserve(Bytes.size() * 2);
  for (char C : Bytes)
    Out += Hex(static_cast<unsigned char>(C), 2);
  return Out;
}

// The pad of an encrypted text's Size bytes: printable, none of "|[]".
std::string RandomPad(std::size_t Size) {
  // One generator per thread, seeded once at its first use, so builds on several threads share no
  // generator state.
  static thread_local std::mt19937 Random{std::random_device{}()};
  // Letters and digits only, which keeps "|", "[" and "]" out of a generated pad.
  static const std::string_view Symbols =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<std::size_t> Pick(0, Symbols.size() - 1);
  std::string Pad(Size, '0');
  for (char& C : Pad)
    C = Symbols[Pick(Random)];
  return Pad;
}

}  // namespace

// Counts days in 400-year eras of 146097 days each. For 1970-01-01: Y 1969, Era 4, YearOfEra 369,
// DayOfYear 306, DayOfEra 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t TDC09Time::UnixSeconds() const {
  // Days from the civil date (proleptic Gregorian), as in Howard Hinnant's algorithm.
  const int Y = Year - (Month <= 2 ? 1 : 0);
  // Floors toward minus infinity, so a negative year falls into the era below it.
  const int Era = (Y >= 0 ? Y : Y - 399) / 400;
  const int YearOfEra = Y - Era * 400;
  const int DayOfYear = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
  const int DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  const std::int64_t Days = static_cast<std::int64_t>(Era) * 146097 + DayOfEra - 719468;
  return Days * 86400 + Hour * 3600 + Minute * 60 + Second;
}

TDC09Time TDC09Time::FromUnixSeconds(std::int64_t Seconds) {
  // Division truncates toward zero, so a negative remainder moves into the previous day: -1 gives
  // Days -1 and Rest 86399, that is 23:59:59 on 1969-12-31.
  std::int64_t Days = Seconds / 86400;
  std::int64_t Rest = Seconds % 86400;
  if (Rest < 0) {
    Rest += 86400;
    --Days;
  }
  // The inverse of UnixSeconds: shift to the March-based epoch, split into eras, find the year of
  // the era, then the day and month within it.
  const std::int64_t Z = Days + 719468;
  const std::int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const std::int64_t DayOfEra = Z - Era * 146097;
  const std::int64_t YearOfEra =
      (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  const std::int64_t DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  const std::int64_t MP = (5 * DayOfYear + 2) / 153;
  TDC09Time T;
  T.Day = static_cast<int>(DayOfYear - (153 * MP + 2) / 5 + 1);
  // MP counts months from March, so 10 and 11 are January and February, which belong to the next
  // civil year, as the line below adds.
  T.Month = static_cast<int>(MP < 10 ? MP + 3 : MP - 9);
  T.Year = static_cast<int>(YearOfEra + Era * 400 + (T.Month <= 2 ? 1 : 0));
  T.Hour = static_cast<int>(Rest / 3600);
  T.Minute = static_cast<int>(Rest % 3600 / 60);
  T.Second = static_cast<int>(Rest % 60);
  return T;
}

std::string TDC09Time::Text() const {
  // Fixed widths: the result is the 20 characters ReadTime expects while every field is within its
  // range.
  return Format("_%02d:%02d:%02d,%02d-%02d-%04d", Hour, Minute, Second, Month, Day, Year);
}

// "off" turns checking off; "40/20" gives Behind 40 and Ahead 20. Each part has 1 to 5 digits, so
// stoi cannot overflow, and a text without "/" hands an empty part to Seconds, which throws.
TTimeWindow TTimeWindow::Parse(const std::string& Text) {
  if (Text == "off")
    return TTimeWindow{false, 0, 0};
  TTimeWindow W;
  const std::size_t Slash = Text.find('/');
  auto Seconds = [&Text](const std::string& Part) {
    if (Part.empty() || Part.size() > 5 ||
        !std::all_of(Part.begin(), Part.end(), [](char C) { return C >= '0' && C <= '9'; }))
      throw Exception("Invalid time window \"" + Text +
                      "\": \"off\" or the seconds behind and ahead, as \"40/20\"");
    return std::stoi(Part);
  };
  W.Behind = Seconds(Slash == std::string::npos ? "" : Text.substr(0, Slash));
  // Slash is npos only when the line above has already thrown, so Slash + 1 is taken just past a
  // real slash.
  W.Ahead = Seconds(Text.substr(Slash + 1));
  return W;
}

std::string TTimeWindow::Text() const {
  // Writes what Parse reads back: "off" or "behind/ahead".
  return Checked ? std::to_string(Behind) + "/" + std::to_string(Ahead) : "off";
}

// Bitwise, low bit first: each byte is xored into the low byte, then eight shifts right, xoring
// 0xA001 whenever the bit shifted out was 1. An empty input gives 0.
std::uint16_t DC09Crc(std::string_view Bytes) {
  std::uint16_t Crc = 0;
  for (char C : Bytes) {
    Crc ^= static_cast<unsigned char>(C);
    for (int Bit = 0; Bit < 8; ++Bit)
      Crc = (Crc & 1) != 0 ? static_cast<std::uint16_t>((Crc >> 1) ^ 0xA001)
                           : static_cast<std::uint16_t>(Crc >> 1);
  }
  return Crc;
}

TDC09Parsed ParseDC09(std::string_view Text, const TDC09KeyOf& KeyOf) {
  TDC09Parsed Result;
  // Records the fault and its reason and returns a copy of Result; Message keeps what was read up
  // to the failure, so a DUH can echo it.
  auto Fail = [&Result](TDC09Fault Fault, std::string Reason) {
    Result.Fault = Fault;
    Result.Reason = std::move(Reason);
    return Result;
  };
  // True where "0" and three hex digits stand at At.
  auto LengthAt = [&Text](std::size_t At) {
    return Text.size() >= At + 4 && Text[At] == '0' && AllHex(Text.substr(At + 1, 3));
  };
  // The CRC as four hex digits, or as two raw bytes, high first; the length field after it.
  std::uint16_t Crc = 0;
  std::size_t LengthField = 0;
  // The hex form is tried first: "ABCD0014" gives CRC 0xABCD and the length field at 4; otherwise
  // the first two bytes are the CRC, high byte first, and the length field starts at 2.
  if (Text.size() >= 8 && AllHex(Text.substr(0, 4)) && LengthAt(4)) {
    Crc = static_cast<std::uint16_t>(HexValue(Text.substr(0, 4)));
    LengthField = 4;
  } else if (LengthAt(2)) {
    Crc = static_cast<std::uint16_t>((static_cast<unsigned char>(Text[0]) << 8) |
                                     static_cast<unsigned char>(Text[1]));
    LengthField = 2;
  } else {
    return Fail(TDC09Fault::Length, "no CRC and length fields");
  }
  // The length counts the body bytes after the length field: "0014" means 20, and any other count
  // is a Length fault, which the receiver leaves unanswered.
  const std::uint32_t Length = HexValue(Text.substr(LengthField + 1, 3));
  const std::string_view Body = Text.substr(LengthField + 4);
  if (Body.size() != Length)
    return Fail(TDC09Fault::Length,
                Format("the length field says %u bytes, the message has %u", Length, Body.size()));
  // The CRC covers the body only, from the ID's quote to the last byte before CR.
  if (DC09Crc(Body) != Crc)
    return Fail(TDC09Fault::Crc, "the CRC does not match");

  TDC09Message& Msg = Result.Message;
  std::string_view Rest = Body;
  std::string Reason;
  if (!ReadHeader(Rest, Msg, Reason))
    return Fail(TDC09Fault::Format, Reason);
  if (!Msg.Encrypted) {
    // In clear the tail is read straight from Rest, which ReadHeader left at the data's "[".
    if (!ReadTail(Rest, Msg, Reason))
      return Fail(TDC09Fault::Format, Reason);
    return Result;
  }

  // Encrypted: "[" in clear, then the cipher text as hex.
  std::optional<TDC09Key> Key;
  if (KeyOf)
    Key = KeyOf(Msg.Account.value_or(""));
  if (!Key)
    return Fail(TDC09Fault::NoKey, "an encrypted message of an account without a key");
  std::string Cipher;
  // Rest.substr(1) skips the "[" sent in clear; the rest must decode to at least one whole 16-byte
  // block.
  if (!FromHex(Rest.substr(1), Cipher) || Cipher.empty() || Cipher.size() % 16 != 0)
    return Fail(TDC09Fault::Decrypt, "the cipher text is not whole blocks of hex digits");
  std::string Plain;
  try {
    Plain = AesCbc(*Key, Cipher, false);
  } catch (const std::exception& E) {
    return Fail(TDC09Fault::Decrypt, E.what());
  }
  // The pad ends at the first "|" after which the text reads (and is no "|" itself): the pad's
  // own bytes may be anything, a "|" among them too.
  for (std::size_t Pad = 1; Pad <= 16 && Pad + 1 < Plain.size(); ++Pad) {
    if (Plain[Pad] != '|' || Plain[Pad + 1] == '|')
      continue;
    TDC09Message Decrypted = Msg;
    std::string Unused;
    if (ReadTail("[" + Plain.substr(Pad + 1), Decrypted, Unused)) {
      Msg = std::move(Decrypted);
      return Result;
    }
  }
  return Fail(TDC09Fault::Decrypt, "the key does not give a readable text");
}

// Writes the fields in the order ReadHeader and ReadTail read them, then frames the body.
std::string BuildDC09(const TDC09Message& Msg, const TDC09Key* Key, std::string_view Pad) {
  std::string Body = "\"";
  if (Key != nullptr)
    Body += '*';
  Body += Msg.Id + "\"" + Msg.Sequence;
  if (Msg.Receiver)
    Body += "R" + *Msg.Receiver;
  // The L field is always written, bare when Line is empty.
  Body += "L" + Msg.Line;
  if (Msg.Account)
    Body += "#" + *Msg.Account;
  if (Msg.AccountPrefix)
    Body += "A" + *Msg.AccountPrefix;
  // Tail is everything after the data's "[": in clear it follows "[" directly, and it is the part
  // that gets encrypted.
  std::string Tail = Msg.Data + "]";
  for (const std::string& Extra : Msg.ExtraData)
    Tail += "[" + Extra + "]";
  if (Key == nullptr) {
    Body += "[" + Tail;
    if (Msg.Time)
      Body += Msg.Time->Text();
  } else {
    if (!Msg.Time)
      throw Exception("An encrypted DC-09 message needs a time");
    Tail += Msg.Time->Text();
    // The pad fills the text up to whole blocks: 1 to 16 bytes.
    const std::size_t PadSize = 16 - (Tail.size() + 1) % 16;
    if (!Pad.empty() && Pad.size() != PadSize)
      throw Exception(
          Format("A pad of %u bytes does not fill the blocks (%u needed)", Pad.size(), PadSize));
    // A given pad is used as it is, with no check of its characters.
    const std::string Plain = (Pad.empty() ? RandomPad(PadSize) : std::string(Pad)) + "|" + Tail;
    Body += "[" + ToHex(AesCbc(*Key, Plain, true));
  }
  // The length field has three hex digits, so the body can hold at most 0xFFF bytes.
  if (Body.size() > 0xFFF)
    throw Exception(Format("A DC-09 message of %u bytes is too long", Body.size()));
  // The CRC in four upper-case hex digits, then "0" and the three-digit length, all of it computed
  // over the body only.
  return "\n" + Hex(DC09Crc(Body), 4) + "0" + Hex(static_cast<std::uint32_t>(Body.size()), 3) +
         Body + "\r";
}

// Data and ExtraData stay empty, so the answer carries "[]", and AccountPrefix is not echoed. It
// is encrypted only when Msg was and a key is given; only then does it carry Now.
std::string DC09Answer(const std::string& Id, const TDC09Message& Msg, const TDC09Key* Key,
                       const TDC09Time& Now) {
  TDC09Message Answer;
  Answer.Id = Id;
  Answer.Sequence = Msg.Sequence;
  Answer.Receiver = Msg.Receiver;
  Answer.Line = Msg.Line;
  Answer.Account = Msg.Account;
  const bool Encrypted = Msg.Encrypted && Key != nullptr;
  if (Encrypted)
    Answer.Time = Now;
  return BuildDC09(Answer, Encrypted ? Key : nullptr);
}

// With the default sequence the body is "\"NAK\"0000R0L0A0[]" and the time, the "L0A0[" that
// ReadHeader splits when it reads one.
std::string DC09Nak(const TDC09Time& Now) {
  TDC09Message Nak;
  Nak.Id = "NAK";
  Nak.Receiver = "0";
  Nak.Line = "0";
  Nak.AccountPrefix = "0";
  Nak.Time = Now;
  return BuildDC09(Nak);
}

// "1234" fits and gives 0x1234; "80000000", nine digits, an empty account or any non-hex character
// does not, and gives 0xFFFFFFFF.
std::uint32_t DC09AccountNumber(const std::string& Account, bool& Fits) {
  Fits =
      !Account.empty() && Account.size() <= 8 && AllHex(Account) && HexValue(Account) < 0x80000000u;
  return Fits ? HexValue(Account) : 0xFFFFFFFFu;
}

namespace {

// "#acct|" at the start of Data, or the header's account.
std::string_view SplitAccount(const TDC09Message& Msg, std::string& Account) {
  std::string_view Data = Msg.Data;
  Account = Msg.Account.value_or("");
  if (!Data.empty() && Data[0] == '#') {
    const std::size_t Bar = Data.find('|');
    if (Bar == std::string_view::npos)
      throw Exception("The account of the data has no \"|\" after it");
    Account = std::string(Data.substr(1, Bar - 1));
    Data.remove_prefix(Bar + 1);
  }
  return Data;
}

}  // namespace

// "1130 01 005" gives qualifier qfNewEvent, code 0x130, group 0x01 and zone 0x005.
TDC09Report ParseAdmCid(const TDC09Message& Msg) {
  TDC09Report Report;
  std::string_view Data = SplitAccount(Msg, Report.Account);
  // "QEEE GG ZZZ"
  if (Data.size() != 11 || Data[4] != ' ' || Data[7] != ' ' || !AllHex(Data.substr(1, 3)) ||
      !AllHex(Data.substr(5, 2)) || !AllHex(Data.substr(8, 3)))
    throw Exception("The Contact ID data is not \"QEEE GG ZZZ\"");
  TciMessage& M = Report.Msg;
  // The qualifier digit is the one character the format check above leaves unchecked; only 1, 3
  // and 6 are taken.
  switch (Data[0]) {
    case '1':
      M.Qualifier = qfNewEvent;
      break;
    case '3':
      M.Qualifier = qfRestore;
      break;
    case '6':
      M.Qualifier = qfStatus;
      break;
    default:
      throw Exception(Format("Invalid event qualifier: %s", std::string(1, Data[0])));
  }
  // Every report made here has MessageType 18.
  M.MessageType = 18;
  M.Code = static_cast<std::uint16_t>(HexValue(Data.substr(1, 3)));
  M.Group = static_cast<std::uint16_t>(HexValue(Data.substr(5, 2)));
  M.Zone = HexValue(Data.substr(8, 3));
  M.Account = DC09AccountNumber(Report.Account, Report.AccountFits);
  return Report;
}

// "Nri1/BA3" gives qfNewEvent, code 0x130, group 1 and zone 3; "NBA" gives group 0 and zone 0.
std::optional<TDC09Report> SiaDcsAsContactId(const TDC09Message& Msg) {
  struct TEquivalent {
    const char* Code;
    std::uint16_t ContactId;
    std::uint8_t Qualifier;
  };
  // Two-letter SIA code to Contact ID code and qualifier; a code missing here yields no report.
  static constexpr std::array<TEquivalent, 11> Equivalents{{
      {"RP", 0x602, qfNewEvent},
      {"BA", 0x130, qfNewEvent},
      {"BR", 0x130, qfRestore},
      {"FA", 0x110, qfNewEvent},
      {"FR", 0x110, qfRestore},
      {"PA", 0x120, qfNewEvent},
      {"PR", 0x120, qfRestore},
      {"TA", 0x137, qfNewEvent},
      {"TR", 0x137, qfRestore},
      {"OP", 0x401, qfNewEvent},
      {"CL", 0x401, qfRestore},
  }};
  TDC09Report Report;
  std::string_view Data;
  try {
    // A "#acct" without "|" gives no report instead of the Exception ParseAdmCid raises.
    Data = SplitAccount(Msg, Report.Account);
  } catch (const Exception&) {
    return std::nullopt;
  }
  // "N" then "ri<area>" (optional), "/" and one event: two letters and its number.
  if (Data.empty() || Data[0] != 'N')
    return std::nullopt;
  Data.remove_prefix(1);
  std::string_view Area = "0";
  // With "ri" the area runs to the "/"; without it the code follows "N" at once and the area is
  // "0".
  if (Data.substr(0, 2) == "ri") {
    const std::size_t Slash = Data.find('/');
    if (Slash == std::string_view::npos)
      return std::nullopt;
    Area = Data.substr(2, Slash - 2);
    Data.remove_prefix(Slash + 1);
  }
  if (Data.size() < 2 || Area.empty() || Area.size() > 2 || !AllDigits(Area))
    return std::nullopt;
  const std::string_view Code = Data.substr(0, 2);
  const std::string_view Number = Data.substr(2);
  // The number read digit for digit, as a Contact ID zone's three digits are.
  const std::string_view Zone = Number.empty() ? std::string_view("0") : Number;
  if (!AllDigits(Zone) || Zone.size() > 4 || HexValue(Zone) > 0xFFF)
    return std::nullopt;
  // A linear search of the table; the first equal code decides.
  for (const TEquivalent& E : Equivalents) {
    if (Code != E.Code)
      continue;
    TciMessage& M = Report.Msg;
    M.MessageType = 18;
    M.Qualifier = E.Qualifier;
    M.Code = E.ContactId;
    // The one or two area digits are read as hex too, like the zone.
    M.Group = static_cast<std::uint16_t>(HexValue(Area));
    M.Zone = HexValue(Zone);
    M.Account = DC09AccountNumber(Report.Account, Report.AccountFits);
    return Report;
  }
  return std::nullopt;
}

// Appends Bytes, then repeatedly finds the next LF, decides from its first nine bytes where the
// frame ends, and emits it or drops that LF; it returns when the buffer holds no LF or too little
// of the frame.
void TDC09Stream::Feed(std::string_view Bytes, std::vector<std::string>& Messages) {
  FBuffer.append(Bytes);
  for (;;) {
    const std::size_t Start = FBuffer.find('\n');
    if (Start == std::string::npos) {
      // Without an LF nothing held can begin a frame, so all of it goes.
      FBuffer.clear();
      return;
    }
    // Bytes before the LF are discarded.
    FBuffer.erase(0, Start);
    const std::string_view View(FBuffer);
    // LF, the CRC (four hex digits, or two raw bytes), the length field: nine bytes tell.
    if (View.size() < 9)
      return;
    auto LengthAt = [&View](std::size_t At) {
      return View[At] == '0' && AllHex(View.substr(At + 1, 3));
    };
    // The hex CRC is tried first, as in ParseDC09; LengthField counts from the LF.
    std::size_t LengthField = 0;
    if (AllHex(View.substr(1, 4)) && LengthAt(5))
      LengthField = 5;
    else if (LengthAt(3))
      LengthField = 3;
    // The CR lies where the length says.
    const std::size_t End =
        LengthField == 0 ? 0 : LengthField + 4 + HexValue(View.substr(LengthField + 1, 3));
    // The frame is not complete yet; at most MaxMessage bytes wait, as End is at most 5 + 4 +
    // 0xFFF.
    if (LengthField != 0 && View.size() <= End)
      return;
    if (LengthField == 0 || View[End] != '\r') {
      // No message starts at this LF, or its length is wrong: the next LF may start one.
      ++FDropped;
      FBuffer.erase(0, 1);
      continue;
    }
    // Bytes 1 to End - 1: CRC, length field and body, without LF and CR, as ParseDC09 takes them.
    Messages.emplace_back(View.substr(1, End - 1));
    // A NUL or LF after the CR belongs to nothing; the next LF starts the next message.
    FBuffer.erase(0, End + 1);
  }
}

}  // namespace pelmar
