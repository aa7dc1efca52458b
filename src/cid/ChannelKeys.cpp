/*
 * Reads channel and account encryption keys and per-channel time windows from a settings store,
 * and writes or deletes single keys there. Load lists the Channels subkeys and turns each name
 * into a channel ID. ReadChannelExtras then fills that channel's account keys and window, and
 * ReadKey reads the channel's own key. Everything goes into local maps that replace the members as
 * a whole, and the generation advances only when something differs. Store and Remove are static
 * and act on one path built by KeyPath, so they leave a loaded instance untouched until the next
 * Load.
 */
#include "ChannelKeys.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include "Exception.h"
#include "TCPChannel.h"
#include "Utilities.h"

namespace pelmar {

namespace {

// Every path in this file is backslash-separated and starts here, so KeyPath and Load always agree
// on where keys live.
std::string ChannelsPath(const std::string& SettingsPath) {
  return SettingsPath + "\\Channels";
}

// The stored key of one channel (or account), nothing when its key holds none; a failure becomes
// the key's Error.
std::optional<TChannelKey> ReadKey(TRegistry& Registry, const std::string& Path,
                                   std::int32_t ChannelID, const std::string& Account = "") {
  // Builds a key with empty Text and an error that names the channel, or the account and channel.
  // This lets callers tell a read failure (a key with Error) from an absent value (nullopt).
  auto Failed = [ChannelID, &Account](const std::string& Why) {
    const std::string Whose = Account.empty()
                                  ? Format("channel %d", ChannelID)
                                  : Format("account %s of channel %d", Account, ChannelID);
    return TChannelKey{"", Format("Encryption key of %s cannot be read: %s", Whose, Why)};
  };
  // Any open failure counts as a read failure rather than as no key, including a key that vanished
  // after being listed.
  if (!Registry.OpenKeyReadOnly(Path))
    return Failed(SysErrorMessage(Registry.LastError()));
  std::optional<TChannelKey> Key;
  try {
    // An existing key without the value leaves Key empty, so the channel or account simply has no
    // key of its own.
    if (Registry.ValueExists(TChannelKeys::ValueName))
      Key = TChannelKey{Registry.ReadString(TChannelKeys::ValueName), ""};
  } catch (const std::exception& E) {
    Key = Failed(ExceptionMessage(E));
  }
  // Reached on both the success and the exception path, because the catch above swallows the
  // error.
  Registry.CloseKey();
  return Key;
}

// A key a channel can encrypt with: read, and of a valid text. The answer is all that is wanted
// of the check's message here.
bool Usable(const TChannelKey& Key) {
  if (!Key.Error.empty())
    return false;
  try {
    // Only whether CheckKey raises matters. Its message is dropped, so a stored key with bad text
    // is never chosen as a fallback.
    TTCPChannel::CheckKey(Key.Text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::int32_t TChannelKeys::ChannelIDOf(const std::string& Name) {
  // Ten digits is the most an int32 can have. A leading zero is refused so that "07" cannot name
  // the same channel as "7", and "0" yields 0.
  if (Name.empty() || Name.size() > 10 || Name[0] == '0')
    return 0;
  std::int64_t Value = 0;
  for (char C : Name) {
    if (C < '0' || C > '9')
      return 0;
    // Accumulated in 64 bits: ten digits reach at most 9999999999, which fits, so the check below
    // sees the true value. For example, "2147483648" gives 2147483648 and returns 0.
    Value = Value * 10 + (C - '0');
  }
  return Value <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(Value) : 0;
}

std::string TChannelKeys::KeyPath(const std::string& SettingsPath, std::int32_t ChannelID,
                                  const std::string& Account) {
  const std::string Channel = ChannelsPath(SettingsPath) + "\\" + std::to_string(ChannelID);
  // The account goes through AccountName, so "ab12" and "AB12" share one path. Store and Remove
  // reject invalid accounts before calling, since an invalid one would give an empty last part.
  return Account.empty() ? Channel : Channel + "\\Accounts\\" + AccountName(Account);
}

std::string TChannelKeys::AccountName(const std::string& Account) {
  if (Account.empty() || Account.size() > 16)
    return {};
  std::string Name;
  for (char C : Account) {
    // The cast to unsigned char is needed because isalnum and toupper are undefined for negative
    // values. One byte that is not a letter or digit, such as a hyphen, rejects the whole name.
    if (!std::isalnum(static_cast<unsigned char>(C)))
      return {};
    Name += static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  }
  return Name;
}

void TChannelKeys::ReadChannelExtras(
    TRegistry& Registry, const std::string& ChannelPath, std::int32_t ID,
    std::map<std::pair<std::int32_t, std::string>, TChannelKey>& AccountKeys,
    std::map<std::int32_t, TTimeWindow>& Windows, std::vector<std::string>& Problems,
    bool& ReadFailed) {
  // The time window: a text that is no window leaves the default, and says so. A file that
  // cannot be read is reported with the channel's key.
  std::optional<std::string> Window;
  // If the channel's key cannot be opened, the window is silently skipped; ReadKey reopens the
  // same key afterwards and reports the failure there.
  if (Registry.OpenKeyReadOnly(ChannelPath)) {
    try {
      if (Registry.ValueExists(WindowValueName))
        Window = Registry.ReadString(WindowValueName);
    } catch (const std::exception&) {
      // A window value that cannot be read is treated as absent, with no problem reported.
      Window.reset();
    }
    Registry.CloseKey();
  }
  if (Window) {
    try {
      // Only a stored, parseable window enters the map; Window() gives a default-constructed
      // TTimeWindow for every other channel.
      Windows[ID] = TTimeWindow::Parse(*Window);
    } catch (const std::exception& E) {
      Problems.push_back(
          Format("Channel %d: %s; the default window 40/20 is used", ID, ExceptionMessage(E)));
    }
  }
  const std::string AccountsPath = ChannelPath + "\\Accounts";
  // A missing or unopenable Accounts subkey means no account keys, and no problem is recorded.
  if (!Registry.OpenKeyReadOnly(AccountsPath))
    return;
  std::vector<std::string> Names;
  try {
    Names = Registry.GetKeyNames();
  } catch (const std::exception& E) {
    Problems.push_back(
        Format("Account keys of channel %d cannot be read: %s", ID, ExceptionMessage(E)));
    // Names stays empty, so no account key of this channel is read, and ReadFailed asks for
    // another Load.
    ReadFailed = true;
  }
  Registry.CloseKey();
  for (const std::string& Name : Names) {
    // The subkey name is normalized, so a subkey named "ab12" is found by FindAccount under
    // "AB12".
    const std::string Account = AccountName(Name);
    if (Account.empty()) {
      Problems.push_back("The settings key " + AccountsPath + "\\" + Name +
                         " names no account (1 to 16 letters and digits); it is not used");
      continue;
    }
    std::optional<TChannelKey> Key = ReadKey(Registry, AccountsPath + "\\" + Name, ID, Account);
    if (!Key)
      continue;
    if (!Key->Error.empty()) {
      Problems.push_back(Key->Error);
      ReadFailed = true;
      // Falls back to this account's key from the previous Load when that key could encrypt.
      // Otherwise the entry with Error is stored, so FindAccount still shows the failure.
      auto Old = FAccountKeys.find({ID, Account});
      if (Old != FAccountKeys.end() && Usable(Old->second))
        Key = Old->second;
    }
    AccountKeys[{ID, Account}] = std::move(*Key);
  }
}

// Everything is built in locals first, so a Load that cannot list the Channels key can leave the
// members whole.
void TChannelKeys::Load(TRegistry& Registry, const std::string& SettingsPath) {
  std::map<std::int32_t, TChannelKey> Keys;
  std::map<std::pair<std::int32_t, std::string>, TChannelKey> AccountKeys;
  std::map<std::int32_t, TTimeWindow> Windows;
  std::vector<std::string> Problems;
  bool ReadFailed = false;
  // False means the set of channels itself is unknown, as opposed to single keys failing to read.
  bool Listed = true;
  const std::string Path = ChannelsPath(SettingsPath);
  if (Registry.OpenKeyReadOnly(Path)) {
    std::vector<std::string> Names;
    try {
      Names = Registry.GetKeyNames();
    } catch (const std::exception& E) {
      Problems.push_back("Encryption keys cannot be read: " + ExceptionMessage(E));
      Listed = false;
    }
    Registry.CloseKey();
    for (const std::string& Name : Names) {
      const std::int32_t ID = ChannelIDOf(Name);
      if (ID == 0) {
        Problems.push_back("The settings key " + Path + "\\" + Name +
                           " names no channel (a number from 1 to 2147483647); it is not used");
        continue;
      }
      // Account keys and the window are read even for a channel whose own key is missing or
      // unreadable.
      ReadChannelExtras(Registry, Path + "\\" + Name, ID, AccountKeys, Windows, Problems,
                        ReadFailed);
      std::optional<TChannelKey> Key = ReadKey(Registry, Path + "\\" + Name, ID);
      if (!Key)
        continue;
      if (!Key->Error.empty()) {
        Problems.push_back(Key->Error);
        ReadFailed = true;
        // The same fallback as for account keys: the previous usable key wins over an error entry.
        auto Old = FKeys.find(ID);
        if (Old != FKeys.end() && Usable(Old->second))
          Key = Old->second;
      }
      Keys[ID] = std::move(*Key);
    }
  } else if (Registry.LastError() != ENOENT) {
    Problems.push_back("Encryption keys cannot be read from " + Registry.RootDirectory() + ": " +
                       SysErrorMessage(Registry.LastError()));
    Listed = false;
  }
  // Copying the current maps back makes the comparison below find no change, so the generation
  // stays.
  if (!Listed) {
    Keys = FKeys;
    AccountKeys = FAccountKeys;
    Windows = FWindows;
    ReadFailed = true;
  }
  // The comparison uses TChannelKey's defaulted ==. A reload with identical keys therefore does
  // not make channels look their keys up again, while a changed error text does.
  if (Keys != FKeys || AccountKeys != FAccountKeys || Windows != FWindows) {
    FKeys = std::move(Keys);
    FAccountKeys = std::move(AccountKeys);
    FWindows = std::move(Windows);
    ++FGeneration;
  }
  // Problems and ReadFailed are replaced on every Load, even when no key changed.
  FProblems = std::move(Problems);
  FReadFailed = ReadFailed;
}

const TChannelKey* TChannelKeys::Find(std::int32_t ChannelID) const {
  auto It = FKeys.find(ChannelID);
  return It == FKeys.end() ? nullptr : &It->second;
}

const TChannelKey* TChannelKeys::FindAccount(std::int32_t ChannelID,
                                             const std::string& Account) const {
  // The account is normalized the same way Load normalizes it, so case does not matter. An invalid
  // account becomes an empty name, which no loaded entry has.
  auto It = FAccountKeys.find({ChannelID, AccountName(Account)});
  return It == FAccountKeys.end() ? nullptr : &It->second;
}

TTimeWindow TChannelKeys::Window(std::int32_t ChannelID) const {
  auto It = FWindows.find(ChannelID);
  return It == FWindows.end() ? TTimeWindow{} : It->second;
}

void TChannelKeys::Store(TRegistry& Registry, const std::string& SettingsPath,
                         std::int32_t ChannelID, const std::string& Text,
                         const std::string& Account) {
  // Validated before the store is opened, so a bad key never creates the channel's key path.
  TTCPChannel::CheckKey(Text);
  if (!Account.empty() && AccountName(Account).empty())
    throw Exception("\"" + Account + "\" is no account: 1 to 16 letters and digits");
  const std::string Path = KeyPath(SettingsPath, ChannelID, Account);
  // The key is opened with true here and with false in Remove, which treats ENOENT as having no
  // key.
  if (!Registry.OpenKey(Path, true))
    throw ERegistryException(
        Format("Cannot create the key %s in %s: %s", Path, Registry.RootDirectory(),
               SysErrorMessage(Registry.LastError())),
        Registry.LastError());
  Registry.WriteString(ValueName, Text);
  Registry.CloseKey();
}

bool TChannelKeys::Remove(TRegistry& Registry, const std::string& SettingsPath,
                          std::int32_t ChannelID, const std::string& Account) {
  // An invalid account cannot have a stored key, so it is answered as "no key" rather than raised.
  if (!Account.empty() && AccountName(Account).empty())
    return false;
  const std::string Path = KeyPath(SettingsPath, ChannelID, Account);
  if (!Registry.OpenKey(Path, false)) {
    if (Registry.LastError() == ENOENT)
      return false;
    throw ERegistryException(
        Format("Cannot open the key %s in %s: %s", Path, Registry.RootDirectory(),
               SysErrorMessage(Registry.LastError())),
        Registry.LastError());
  }
  // The answer comes from DeleteValue: a key path that exists without the value gives false. Only
  // the value goes; the key with its window and accounts stays.
  const bool Removed = Registry.DeleteValue(ValueName);
  Registry.CloseKey();
  return Removed;
}

}  // namespace pelmar
