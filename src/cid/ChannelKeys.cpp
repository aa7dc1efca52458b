#include "ChannelKeys.h"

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

std::string ChannelsPath(const std::string& SettingsPath) {
  return SettingsPath + "\\Channels";
}

// The stored key of one channel, nothing when its key holds none; a failure becomes the key's
// Error.
std::optional<TChannelKey> ReadKey(TRegistry& Registry, const std::string& Path,
                                   std::int32_t ChannelID) {
  auto Failed = [ChannelID](const std::string& Why) {
    return TChannelKey{"",
                       Format("Encryption key of channel %d cannot be read: %s", ChannelID, Why)};
  };
  if (!Registry.OpenKeyReadOnly(Path))
    return Failed(SysErrorMessage(Registry.LastError()));
  std::optional<TChannelKey> Key;
  try {
    if (Registry.ValueExists(TChannelKeys::ValueName))
      Key = TChannelKey{Registry.ReadString(TChannelKeys::ValueName), ""};
  } catch (const std::exception& E) {
    Key = Failed(ExceptionMessage(E));
  }
  Registry.CloseKey();
  return Key;
}

// A key a channel can encrypt with: read, and of a valid text. The answer is all that is wanted
// of the check's message here.
bool Usable(const TChannelKey& Key) {
  if (!Key.Error.empty())
    return false;
  try {
    TTCPChannel::CheckKey(Key.Text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::int32_t TChannelKeys::ChannelIDOf(const std::string& Name) {
  if (Name.empty() || Name.size() > 10 || Name[0] == '0')
    return 0;
  std::int64_t Value = 0;
  for (char C : Name) {
    if (C < '0' || C > '9')
      return 0;
    Value = Value * 10 + (C - '0');
  }
  return Value <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(Value) : 0;
}

std::string TChannelKeys::KeyPath(const std::string& SettingsPath, std::int32_t ChannelID) {
  return ChannelsPath(SettingsPath) + "\\" + std::to_string(ChannelID);
}

void TChannelKeys::Load(TRegistry& Registry, const std::string& SettingsPath) {
  std::map<std::int32_t, TChannelKey> Keys;
  std::vector<std::string> Problems;
  bool ReadFailed = false;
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
      std::optional<TChannelKey> Key = ReadKey(Registry, Path + "\\" + Name, ID);
      if (!Key)
        continue;
      if (!Key->Error.empty()) {
        Problems.push_back(Key->Error);
        ReadFailed = true;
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
  if (!Listed) {
    Keys = FKeys;
    ReadFailed = true;
  }
  if (Keys != FKeys) {
    FKeys = std::move(Keys);
    ++FGeneration;
  }
  FProblems = std::move(Problems);
  FReadFailed = ReadFailed;
}

const TChannelKey* TChannelKeys::Find(std::int32_t ChannelID) const {
  auto It = FKeys.find(ChannelID);
  return It == FKeys.end() ? nullptr : &It->second;
}

void TChannelKeys::Store(TRegistry& Registry, const std::string& SettingsPath,
                         std::int32_t ChannelID, const std::string& Text) {
  TTCPChannel::CheckKey(Text);
  const std::string Path = KeyPath(SettingsPath, ChannelID);
  if (!Registry.OpenKey(Path, true))
    throw ERegistryException(
        Format("Cannot create the key %s in %s: %s", Path, Registry.RootDirectory(),
               SysErrorMessage(Registry.LastError())),
        Registry.LastError());
  Registry.WriteString(ValueName, Text);
  Registry.CloseKey();
}

bool TChannelKeys::Remove(TRegistry& Registry, const std::string& SettingsPath,
                          std::int32_t ChannelID) {
  const std::string Path = KeyPath(SettingsPath, ChannelID);
  if (!Registry.OpenKey(Path, false)) {
    if (Registry.LastError() == ENOENT)
      return false;
    throw ERegistryException(
        Format("Cannot open the key %s in %s: %s", Path, Registry.RootDirectory(),
               SysErrorMessage(Registry.LastError())),
        Registry.LastError());
  }
  const bool Removed = Registry.DeleteValue(ValueName);
  Registry.CloseKey();
  return Removed;
}

}  // namespace pelmar
