/*
 * Builds and reads DC-09 frames from bytes alone. FrameOf joins the body fields, encrypts the tail
 * with AesCbc behind a random pad when a key is given, then puts the CRC and length in front.
 * ReadAnswer checks length and CRC first, then reads the quoted ID, the four sequence digits and
 * the header up to "[", and either reads the clear tail or hex-decodes, decrypts and searches for
 * the pad's bar. TFrameCutter keeps partial input between Feed calls and hands out exactly the
 * head-plus-body text that ReadAnswer takes.
 */
#include "PanelSimDC09.h"

#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace pelmar::panelsim {

namespace {

// Block is the AES block size; MaxBody is the largest length three hex digits can state.
constexpr std::size_t Block = 16;
constexpr std::size_t MaxBody = 0xFFF;

int HexDigit(char C) {
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  if (C >= 'a' && C <= 'f')
    return C - 'a' + 10;
  return -1;
}

// The value of Text, all hex digits; none when another character is among them.
std::optional<std::uint32_t> HexNumber(std::string_view Text) {
  // Callers pass 2 to 4 digits, which always fit 32 bits.
  std::uint32_t Value = 0;
  for (char C : Text) {
    int D = HexDigit(C);
    if (D < 0)
      return std::nullopt;
    Value = Value * 16 + static_cast<std::uint32_t>(D);
  }
  return Value;
}

// Fills Width upper-case digits from the right and drops higher ones: HexText(0x1ABC, 3) gives
// "ABC", so callers keep values within the width.
std::string HexText(std::uint32_t Value, int Width) {
  std::string Text(static_cast<std::size_t>(Width), '0');
  for (int I = Width - 1; I >= 0; --I, Value >>= 4)
    Text[static_cast<std::size_t>(I)] = "0123456789ABCDEF"[Value & 0xF];
  return Text;
}

bool Digits(std::string_view Text) {
  for (char C : Text)
    if (C < '0' || C > '9')
      return false;
  return !Text.empty();
}

// No overflow check; callers pass at most four digits that Digits has checked.
int DecimalOf(std::string_view Text) {
  int Value = 0;
  for (char C : Text)
    Value = Value * 10 + (C - '0');
  return Value;
}

std::string HexOfBytes(std::string_view Bytes) {
  std::string Text;
  Text.reserve(Bytes.size() * 2);
  for (char C : Bytes)
    Text += HexText(static_cast<unsigned char>(C), 2);
  return Text;
}

// AES-CBC over whole blocks, initial vector all zero, no padding added or removed.
std::string AesCbc(const TKey& Key, std::string_view In, bool Encrypt) {
  const EVP_CIPHER* Cipher = Key.size() == 16   ? EVP_aes_128_cbc()
                             : Key.size() == 24 ? EVP_aes_192_cbc()
                             : Key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> Context(EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free);
  const unsigned char Zero[Block] = {};
  // Out gets one spare block because EVP may write that much; it is cut to the bytes written. With
  // padding off, input that is not whole blocks makes the final step fail and throw.
  std::string Out(In.size() + Block, '\0');
  auto* OutBytes = reinterpret_cast<unsigned char*>(Out.data());
  int Done = 0;
  int Last = 0;
  if (Cipher == nullptr || !Context ||
      EVP_CipherInit_ex(Context.get(), Cipher, nullptr, Key.data(), Zero, Encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(Context.get(), 0) != 1 ||
      EVP_CipherUpdate(Context.get(), OutBytes, &Done,
                       reinterpret_cast<const unsigned char*>(In.data()),
                       static_cast<int>(In.size())) != 1 ||
      EVP_CipherFinal_ex(Context.get(), OutBytes + Done, &Last) != 1)
    throw std::runtime_error("the AES cipher failed");
  Out.resize(static_cast<std::size_t>(Done + Last));
  return Out;
}

// Letters and digits only, so the pad can hold none of "|", "[" or "]".
std::string Pad(std::size_t Size, std::minstd_rand& Random) {
  static constexpr std::string_view Symbols =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> Pick(0, Symbols.size() - 1);
  std::string Text(Size, ' ');
  for (char& C : Text)
    C = Symbols[Pick(Random)];
  return Text;
}

// What follows the data's "[": the data up to "]", further bracketed fields, an optional
// timestamp, nothing after it. False when it does not read so.
bool ReadTail(std::string_view Tail, TAnswer& A) {
  // Further bracketed fields are skipped, not stored. Anything left after them must be exactly one
  // timestamp, so stray text makes the answer unreadable.
  std::size_t Close = Tail.find(']');
  if (Close == std::string_view::npos)
    return false;
  A.Data = std::string(Tail.substr(0, Close));
  Tail.remove_prefix(Close + 1);
  while (!Tail.empty() && Tail[0] == '[') {
    Close = Tail.find(']');
    if (Close == std::string_view::npos)
      return false;
    Tail.remove_prefix(Close + 1);
  }
  if (Tail.empty())
    return true;
  A.Time = ReadTimeText(Tail);
  return A.Time.has_value();
}

// Takes A by value, so the fields read so far stay in the answer beside the problem word.
TAnswer Problem(TAnswer A, const char* Word) {
  A.Problem = Word;
  return A;
}

}  // namespace

std::uint16_t Crc16(std::string_view Bytes) {
  std::uint16_t Crc = 0;
  for (char C : Bytes) {
    Crc = static_cast<std::uint16_t>(Crc ^ static_cast<unsigned char>(C));
    for (int Bit = 0; Bit < 8; ++Bit)
      Crc = static_cast<std::uint16_t>((Crc & 1) ? (Crc >> 1) ^ 0xA001 : Crc >> 1);
  }
  return Crc;
}

// Month comes before day, as the frame's timestamp puts it; %04d gives four digits for any year up
// to 9999.
std::string TimeText(std::int64_t UnixSeconds) {
  const std::time_t Seconds = static_cast<std::time_t>(UnixSeconds);
  std::tm T{};
  gmtime_r(&Seconds, &T);
  char Text[80];
  std::snprintf(Text, sizeof Text, "_%02d:%02d:%02d,%02d-%02d-%04d", T.tm_hour, T.tm_min, T.tm_sec,
                T.tm_mon + 1, T.tm_mday, T.tm_year + 1900);
  return Text;
}

std::optional<std::int64_t> ReadTimeText(std::string_view Text) {
  // _HH:MM:SS,MM-DD-YYYY
  if (Text.size() != 20 || Text[0] != '_' || Text[3] != ':' || Text[6] != ':' || Text[9] != ',' ||
      Text[12] != '-' || Text[15] != '-')
    return std::nullopt;
  const std::string_view Fields[] = {Text.substr(1, 2),  Text.substr(4, 2),  Text.substr(7, 2),
                                     Text.substr(10, 2), Text.substr(13, 2), Text.substr(16, 4)};
  for (std::string_view F : Fields)
    if (!Digits(F))
      return std::nullopt;
  std::tm T{};
  T.tm_hour = DecimalOf(Fields[0]);
  T.tm_min = DecimalOf(Fields[1]);
  T.tm_sec = DecimalOf(Fields[2]);
  T.tm_mon = DecimalOf(Fields[3]) - 1;
  T.tm_mday = DecimalOf(Fields[4]);
  T.tm_year = DecimalOf(Fields[5]) - 1900;
  // Seconds may reach 60 for a leap second; day 31 passes in any month, and timegm carries it
  // over, so 02-31 becomes a day in March.
  if (T.tm_hour > 23 || T.tm_min > 59 || T.tm_sec > 60 || T.tm_mon < 0 || T.tm_mon > 11 ||
      T.tm_mday < 1 || T.tm_mday > 31)
    return std::nullopt;
  return static_cast<std::int64_t>(timegm(&T));
}

// Taking the remainder keeps four digits: 10000 gives "0000", 12345 gives "2345".
std::string SequenceText(int Sequence) {
  char Text[8];
  std::snprintf(Text, sizeof Text, "%04d", Sequence % 10000);
  return Text;
}

std::string FrameOf(const TOutgoing& M, const TKey* Key, std::minstd_rand& Random) {
  std::string Body = "\"" + std::string(Key != nullptr ? "*" : "") + M.Id + "\"" +
                     SequenceText(M.Sequence) + M.Header + "[";
  std::string Tail = M.Data + "]";
  if (!M.ExtraData.empty())
    Tail += "[" + M.ExtraData + "]";
  if (M.Time)
    Tail += TimeText(*M.Time);
  if (Key == nullptr) {
    Body += Tail;
  } else {
    if (!M.Time)
      throw std::invalid_argument("an encrypted message needs a time");
    // The pad, 1 to 16 bytes, makes pad + "|" + tail whole blocks.
    const std::size_t PadSize = Block - (Tail.size() + 1) % Block;
    // Only pad, bar and tail are encrypted; the "[" already in Body stays clear.
    Body += HexOfBytes(AesCbc(*Key, Pad(PadSize, Random) + "|" + Tail, true));
  }
  // Checked after encryption, because the hex form doubles the encrypted size.
  if (Body.size() > MaxBody)
    throw std::invalid_argument("a message of " + std::to_string(Body.size()) +
                                " bytes is longer than 0xFFF");
  return "\n" + HexText(Crc16(Body), 4) + "0" +
         HexText(static_cast<std::uint32_t>(Body.size()), 3) + Body + "\r";
}

TAnswer ReadAnswer(std::string_view Text, const TKey* Key) {
  TAnswer A;
  // Eight head characters are needed, and the stated length must match the rest exactly, so a
  // short or overlong answer is a length problem before the CRC is checked.
  const auto Crc = Text.size() >= 8 ? HexNumber(Text.substr(0, 4)) : std::nullopt;
  const auto Length =
      Text.size() >= 8 && Text[4] == '0' ? HexNumber(Text.substr(5, 3)) : std::nullopt;
  if (!Crc || !Length || Text.size() - 8 != *Length)
    return Problem(A, "length");
  const std::string_view Body = Text.substr(8);
  if (Crc16(Body) != *Crc)
    return Problem(A, "crc");

  if (Body.empty() || Body[0] != '"')
    return Problem(A, "format");
  const std::size_t Quote = Body.find('"', 1);
  if (Quote == std::string_view::npos)
    return Problem(A, "format");
  std::string_view Id = Body.substr(1, Quote - 1);
  A.Encrypted = !Id.empty() && Id[0] == '*';
  if (A.Encrypted)
    Id.remove_prefix(1);
  A.Id = std::string(Id);
  std::string_view Rest = Body.substr(Quote + 1);
  if (Rest.size() < 4 || !Digits(Rest.substr(0, 4)))
    return Problem(A, "format");
  A.Sequence = std::string(Rest.substr(0, 4));
  Rest.remove_prefix(4);
  // The header is everything up to the first "["; in an encrypted answer that "[" is the one left
  // in clear.
  const std::size_t Open = Rest.find('[');
  if (Open == std::string_view::npos)
    return Problem(A, "format");
  A.Header = std::string(Rest.substr(0, Open));
  Rest.remove_prefix(Open + 1);

  if (!A.Encrypted)
    return ReadTail(Rest, A) ? A : Problem(A, "format");
  if (Key == nullptr)
    return Problem(A, "encrypted");
  std::string Cipher;
  // An odd count of hex digits leaves one unread, and the check after the loop refuses it.
  for (std::size_t I = 0; I + 1 < Rest.size(); I += 2) {
    const auto Byte = HexNumber(Rest.substr(I, 2));
    if (!Byte)
      return Problem(A, "decrypt");
    Cipher += static_cast<char>(*Byte);
  }
  if (Cipher.empty() || Rest.size() % 2 != 0 || Cipher.size() % Block != 0)
    return Problem(A, "decrypt");
  std::string Plain;
  try {
    Plain = AesCbc(*Key, Cipher, false);
  } catch (const std::runtime_error&) {
    return Problem(A, "decrypt");
  }
  // The pad ends at a "|" within its 16 bytes after which the text reads, with its time.
  for (std::size_t Bar = 1; Bar <= Block && Bar < Plain.size(); ++Bar) {
    if (Plain[Bar] != '|')
      continue;
    TAnswer Decrypted = A;
    if (ReadTail(std::string_view(Plain).substr(Bar + 1), Decrypted) && Decrypted.Time)
      return Decrypted;
  }
  return Problem(A, "decrypt");
}

// Scanning starts at From, just past the last frame taken or the last LF refused.
void TFrameCutter::Feed(std::string_view Bytes, std::vector<std::string>& Frames) {
  FBuffer.append(Bytes);
  std::size_t From = 0;
  for (;;) {
    const std::size_t Lf = FBuffer.find('\n', From);
    // With no LF left, the whole buffer goes, including bytes already cut into Frames.
    if (Lf == std::string::npos) {
      FBuffer.clear();
      return;
    }
    // LF, four CRC digits, "0" and three length digits tell where the CR must be.
    if (FBuffer.size() - Lf < 9) {
      FBuffer.erase(0, Lf);
      return;
    }
    const std::string_view Head = std::string_view(FBuffer).substr(Lf + 1, 8);
    const auto Length = Head[4] == '0' ? HexNumber(Head.substr(5, 3)) : std::nullopt;
    // A head that is not four hex digits, "0" and three hex digits means this LF starts no frame;
    // the search goes on from the next byte.
    if (!HexNumber(Head.substr(0, 4)) || !Length) {
      From = Lf + 1;
      continue;
    }
    // The CR sits after the LF, the 8 head bytes and the body: a length of 0x010 puts it 25 bytes
    // past the LF.
    const std::size_t Cr = Lf + 9 + *Length;
    // The body is not all here yet, so the buffer keeps everything from this LF.
    if (FBuffer.size() <= Cr) {
      FBuffer.erase(0, Lf);
      return;
    }
    // Another byte where the CR should be marks a false start; the LF is skipped, not the stated
    // length.
    if (FBuffer[Cr] != '\r') {
      From = Lf + 1;
      continue;
    }
    // The frame is the head and body without LF and CR, as ReadAnswer expects.
    Frames.push_back(FBuffer.substr(Lf + 1, Cr - Lf - 1));
    From = Cr + 1;
  }
}

}  // namespace pelmar::panelsim
