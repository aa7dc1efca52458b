// The AES key of a simulator (the receiver simulator's, the panel simulator's) as given on its
// command line, in the forms the service's settings take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmar::sim {

// Key text to key bytes: 16, 24 or 32 bytes as hex digits, either run together
// ("000102...0F") or in pairs with one character between them, the form of the service's
// setting ("01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10"). Raises std::invalid_argument.
std::vector<std::uint8_t> ParseKeyText(const std::string& Text);
// The key in the service's form, "01-02-...".
std::string KeyText(const std::vector<std::uint8_t>& Key);

}  // namespace pelmar::sim
