// The encryption keys of the receiver channels. They are secrets, so they live in the settings
// store beside the passwords, where neither the Core service nor the database sees them: the key
// of the channel object with ID N is the value "Encryption key" of the key "<settings>\Channels\N"
// (the TCP channel's key text: 16, 24 or 32 bytes as hex pairs). An IP panel channel (DC-09) may
// also have a key per account, overriding the channel's: the value "Encryption key" of
// "<settings>\Channels\N\Accounts\<account>", and the window of the panels' clocks it accepts,
// the value "Time window" of the channel's key. The store's files that hold a key are mode 0600.
//
// The service reads all keys when it starts and again when its parameters change (SIGHUP under
// systemd); the channels take a changed key at their next connection. No message here or in the
// channels ever contains a key's text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "DC09Protocol.h"
#include "Registry.h"

namespace pelmar {

// A channel's key as read from the store. Error, when not empty, says why the stored key cannot
// be used (a file that cannot be read, a value that is not a string); Text is then empty.
struct TChannelKey {
  std::string Text;
  std::string Error;

  bool operator==(const TChannelKey&) const = default;
};

class TChannelKeys {
 public:
  static constexpr const char* ValueName = "Encryption key";
  static constexpr const char* WindowValueName = "Time window";

  // The channel ID Text names: decimal digits of a number from 1 to 2147483647 without leading
  // zeros; 0 for any other text.
  static std::int32_t ChannelIDOf(const std::string& Text);
  // "<SettingsPath>\Channels\<ChannelID>", and "...\Accounts\<Account>" for an account.
  static std::string KeyPath(const std::string& SettingsPath, std::int32_t ChannelID,
                             const std::string& Account = "");
  // An account as a key's name: 1 to 16 letters and digits, upper-cased (panels write their
  // hex digits in either case); empty for any other text.
  static std::string AccountName(const std::string& Account);

  // Reads the keys under SettingsPath\Channels of Registry's root again. What cannot be read
  // does not take a working key away: a channel whose key cannot be read keeps the usable key it
  // had (without one it gets a key with Error), and when the Channels key cannot be listed every
  // key stays as it was. A subkey whose name is not a channel ID is left out. Problems() says all
  // of it, without any key's text.
  void Load(TRegistry& Registry, const std::string& SettingsPath);
  // The key of ChannelID, or nullptr when it has none.
  const TChannelKey* Find(std::int32_t ChannelID) const;
  // The key of an account of ChannelID (AccountName's rules), or nullptr when it has none.
  const TChannelKey* FindAccount(std::int32_t ChannelID, const std::string& Account) const;
  // The time window of ChannelID: the stored one, or the default.
  TTimeWindow Window(std::int32_t ChannelID) const;
  // The number of channels with a key (or a key's error).
  int Count() const { return static_cast<int>(FKeys.size()); }
  // The number of IP panel accounts with a key of their own.
  int AccountCount() const { return static_cast<int>(FAccountKeys.size()); }
  // What the last Load found wrong: read failures and subkeys that name no channel.
  const std::vector<std::string>& Problems() const { return FProblems; }
  // The last Load could not read something: worth another Load later.
  bool ReadFailed() const { return FReadFailed; }
  // Changes when a Load changed a key; a channel compares it to know when to look its key up
  // again.
  std::uint32_t Generation() const { return FGeneration; }

  // Stores Text as the key of ChannelID, or of its Account when one is given. Raises Exception
  // with the TCP channel's message when Text is not a key of 16, 24 or 32 bytes ("Invalid
  // encryption key! ..." / "Invalid key length! ..."), or naming an Account that is no account
  // name; ERegistryException when the store cannot be written.
  static void Store(TRegistry& Registry, const std::string& SettingsPath, std::int32_t ChannelID,
                    const std::string& Text, const std::string& Account = "");
  // Removes the key of ChannelID (or of its Account); false when it had none. Raises
  // ERegistryException when the store cannot be read or written.
  static bool Remove(TRegistry& Registry, const std::string& SettingsPath, std::int32_t ChannelID,
                     const std::string& Account = "");

 private:
  // The account keys and the time window of one channel's key at ChannelPath, into the maps of a
  // Load; an account key that cannot be read keeps the usable one it had.
  void ReadChannelExtras(TRegistry& Registry, const std::string& ChannelPath, std::int32_t ID,
                         std::map<std::pair<std::int32_t, std::string>, TChannelKey>& AccountKeys,
                         std::map<std::int32_t, TTimeWindow>& Windows,
                         std::vector<std::string>& Problems, bool& ReadFailed);

  std::map<std::int32_t, TChannelKey> FKeys;
  std::map<std::pair<std::int32_t, std::string>, TChannelKey> FAccountKeys;
  std::map<std::int32_t, TTimeWindow> FWindows;
  std::vector<std::string> FProblems;
  bool FReadFailed = false;
  std::uint32_t FGeneration = 0;
};

}  // namespace pelmar
