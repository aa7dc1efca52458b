// The encryption keys of the receiver channels. They are secrets, so they live in the settings
// store beside the passwords, where neither the Core service nor the database sees them: the key
// of the channel object with ID N is the value "Encryption key" of the key "<settings>\Channels\N"
// (the TCP channel's key text: 16, 24 or 32 bytes as hex pairs). The store's files that hold one
// are mode 0600.
//
// The service reads all keys when it starts and again when its parameters change (SIGHUP under
// systemd); the channels take a changed key at their next connection. No message here or in the
// channels ever contains a key's text.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Registry.h"

namespace pelmar {

// A channel's key as read from the store. Error, when not empty, says why the stored key cannot
// be used (a file that cannot be read, a value that is not a string); Text is then empty.
struct TChannelKey {
  std::string Text;
  std::string Error;
};

class TChannelKeys {
 public:
  static constexpr const char* ValueName = "Encryption key";

  // The channel ID Text names: decimal digits of a number from 1 to 2147483647 without leading
  // zeros; 0 for any other text.
  static std::int32_t ChannelIDOf(const std::string& Text);
  // "<SettingsPath>\Channels\<ChannelID>".
  static std::string KeyPath(const std::string& SettingsPath, std::int32_t ChannelID);

  // Replaces the keys held with those under SettingsPath\Channels of Registry's root and counts a
  // new generation. A subkey whose name is not a channel ID is skipped; one whose values cannot be
  // read gets a key with Error. When the Channels key exists but cannot be listed, every channel
  // gets that error, so that no channel that should encrypt connects in clear.
  void Load(TRegistry& Registry, const std::string& SettingsPath);
  // The key of ChannelID, or nullptr when it has none.
  const TChannelKey* Find(std::int32_t ChannelID) const;
  // The number of channels with a key (or a key's error).
  int Count() const { return static_cast<int>(FKeys.size()); }
  // Why the Channels key could not be listed at the last Load; "" when it could.
  const std::string& LoadError() const { return FLoadError; }
  // Changes with every Load; a channel compares it to know when to look its key up again.
  std::uint32_t Generation() const { return FGeneration; }

  // Stores Text as the key of ChannelID. Raises Exception with the TCP channel's message when Text
  // is not a key of 16, 24 or 32 bytes ("Invalid encryption key! ..." / "Invalid key length!
  // ..."), ERegistryException when the store cannot be written.
  static void Store(TRegistry& Registry, const std::string& SettingsPath, std::int32_t ChannelID,
                    const std::string& Text);
  // Removes the key of ChannelID; false when it had none.
  static bool Remove(TRegistry& Registry, const std::string& SettingsPath, std::int32_t ChannelID);

 private:
  std::map<std::int32_t, TChannelKey> FKeys;
  std::string FLoadError;    // the Channels key exists but could not be listed
  TChannelKey FLoadFailure;  // what Find answers for every channel then
  std::uint32_t FGeneration = 0;
};

}  // namespace pelmar
