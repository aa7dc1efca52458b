/*
 * Converts an AES key between its command-line text and its bytes. ParseKeyText accepts hex run
 * together or hex pairs split by one character. KeyText writes the dash-separated form, which
 * ParseKeyText reads back.
 */
#include "SimulatorKey.h"

#include <stdexcept>

namespace pelmar::sim {

namespace {

int HexValue(char C) {
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  if (C >= 'a' && C <= 'f')
    return C - 'a' + 10;
  return -1;
}

}  // namespace

std::vector<std::uint8_t> ParseKeyText(const std::string& Text) {
  const std::invalid_argument NotHex("key \"" + Text + "\" must be hex bytes, as in 01-02-...-10");
  // Text counts as packed only if its length is even and every character is hex.
  bool Packed = !Text.empty() && Text.size() % 2 == 0;
  for (char C : Text)
    Packed = Packed && HexValue(C) >= 0;
  const std::size_t Step = Packed ? 2 : 3;
  // The separated form needs 3n - 1 characters for n bytes, so 16 bytes take 47.
  if (!Packed && Text.size() % 3 != 2)
    throw NotHex;
  std::vector<std::uint8_t> Key;
  for (std::size_t I = 0; I < Text.size(); I += Step) {
    const int High = HexValue(Text[I]);
    const int Low = HexValue(Text[I + 1]);
    // Any non-hex character may separate the pairs; a hex digit there would hide a wrong grouping.
    const bool SeparatorIsDigit = Step == 3 && I + 2 < Text.size() && HexValue(Text[I + 2]) >= 0;
    if (High < 0 || Low < 0 || SeparatorIsDigit)
      throw NotHex;
    Key.push_back(static_cast<std::uint8_t>(High * 16 + Low));
  }
  // The size is checked after parsing, so text that is not hex raises NotHex first.
  if (Key.size() != 16 && Key.size() != 24 && Key.size() != 32)
    throw std::invalid_argument("key of " + std::to_string(Key.size()) +
                                " bytes: AES takes 16, 24 or 32");
  return Key;
}

std::string KeyText(const std::vector<std::uint8_t>& Key) {
  static const char* const Digits = "0123456789ABCDEF";
  std::string Text;
  for (std::uint8_t B : Key) {
    if (!Text.empty())
      Text += '-';
    Text += Digits[B >> 4];
    Text += Digits[B & 0xF];
  }
  return Text;
}

}  // namespace pelmar::sim
