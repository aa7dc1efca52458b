// "PelCIDSvc /SETKEY <channel ID> [<account>]": stores the encryption key of a TCP or IP panel
// channel object in the settings store, or of one account of an IP panel channel, or removes it.
// The key is read from standard input, never from the command line, where every user's ps would
// show it; an empty line removes the key.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "ServiceSetup.h"

namespace pelmar {

// Reads the key's line, given the channel's ID; nothing when the input ended without one.
using TKeyReader = std::function<std::optional<std::string>(std::int32_t ChannelID)>;

// Stores the line ReadKey gives (trailing blanks and CR dropped) as the key of the channel object
// ChannelID (the argument's text), or of its Account when one is given, under Setup's settings,
// or removes the key for an empty line. Says the outcome on Out (success) or Err (failure),
// never with the key's text. Answers the exit code: 0 done, 1 no line read (the input ended:
// nothing is removed), or the key or the store refused it, 2 not root (Admin false), ChannelID
// not an object ID or Account no account (nothing read then).
int RunSetKey(const TCustomSetup& Setup, const std::string& ChannelID, bool Admin,
              const TKeyReader& ReadKey, std::ostream& Out, std::ostream& Err,
              const std::string& Account = "");

// The key's line from standard input; on a terminal with a prompt on standard error and the
// typed text not echoed.
std::optional<std::string> ReadKeyFromInput(std::int32_t ChannelID);
// Puts the terminal's echo back if ReadKeyFromInput turned it off: for the signal routing, so
// that a signal ending the program meanwhile leaves a usable terminal. Any thread.
void RestoreKeyPromptTerminal();

}  // namespace pelmar
