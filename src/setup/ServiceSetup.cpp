/*
 * Implements TCustomSetup. The constructor builds a table of settings, each bound by pointer to a
 * public field and also added to the console menu, and sets each field to its default.
 * LoadSettings first renames values from an older store layout. It then validates every stored
 * table value and the two metrics values before assigning any field, so loading is all or nothing.
 * SaveSettings writes the table back, one registry subkey per category, and ShowSetup runs the
 * menu against the same root and path. ServiceSettings range-checks the integers and copies the
 * fields into the structure the service works with.
 */
#include "ServiceSetup.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace pelmar {

namespace {

// Length in characters of a UTF-8 text: its bytes that do not continue a character.
std::size_t CharacterCount(const std::string& Text) {
  // Counts the bytes whose top two bits are not 10, the UTF-8 continuation pattern; for example
  // "é" is 0xC3 0xA9, of which only 0xC3 counts, so its length is 1.
  return static_cast<std::size_t>(std::count_if(Text.begin(), Text.end(), [](char C) {
    return (static_cast<unsigned char>(C) & 0xC0) != 0x80;
  }));
}

// Case-insensitive, so both "Core service password" and "Password" match and their text is kept
// out of error messages.
bool IsSecret(const std::string& Caption) {
  std::string Lower = Caption;
  std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Lower.find("password") != std::string::npos;
}

// "KEY (FILE)" of the open key, for messages.
std::string Where(const TRegistry& Registry) {
  return Registry.CurrentPath() + " (" + Registry.ValuesFileName() + ")";
}

// The value as a message shows it: its type and data; a password's text is not shown.
std::string Describe(TRegistry& Registry, const std::string& Name, bool Secret) {
  // A secret string is described only by its length, e.g. "8 characters", never by its content.
  auto Text = [&](const std::string& S) {
    return Secret ? std::to_string(CharacterCount(S)) + " characters" : "\"" + S + "\"";
  };
  // rdUnknown falls through to the generic wording after the switch.
  switch (Registry.GetDataType(Name)) {
    case TRegDataType::rdString:
    case TRegDataType::rdExpandString:
      return "a string (" + Text(Registry.ReadString(Name)) + ")";
    case TRegDataType::rdInteger:
      return "a 32-bit number (" + std::to_string(Registry.ReadInteger(Name)) + ")";
    case TRegDataType::rdMultiSz: {
      std::string List;
      for (const std::string& S : Registry.ReadMultiSz(Name))
        List += (List.empty() ? "" : " ") + Text(S);
      return "a string list (" + List + ")";
    }
    case TRegDataType::rdUnknown:
      break;
  }
  return "a value of unknown type";
}

}  // namespace

TCustomSetup::TCustomSetup(bool General, bool Database, std::string Title)
    : FTitle(std::move(Title)), FMenu(std::make_unique<TConsoleMenu>()) {
  FMenu->SetTitle(FTitle);
  BuildMenu(General, Database);
}

TCustomSetup::~TCustomSetup() = default;

std::string TCustomSetup::RegistryRoot() const {
  return TRegistry::DefaultRoot();
}

void TCustomSetup::BuildMenu(bool General, bool Database) {
  if (General) {
    AddCategory("General");
    AddString(CoreAddress, "Core service address", "127.0.0.1", 32);
    AddInteger(CorePort, "Core service port", 4701, 1, 65535);
    AddString(CorePassword, "Core service password", "", 32);
  }
  if (Database) {
    AddCategory("Database");
    AddString(DBServer, "Server address", "127.0.0.1", 32);
    AddInteger(DBPort, "Port number", 3050, 1, 65535);
    AddString(DBName, "Database name", "pelmar_serv", 32);
    AddString(DBUser, "Username", "SYSDBA", 16);
    AddString(DBPassword, "Password", "quillstem", 16);
  }
  // The pointer is kept so that InstallClick and ShowSetup can change the button's caption later.
  FInstallButton =
      &FMenu->AddButton("Install service", [this](TConsoleMenu&) { return InstallClick(); });
  FMenu->AddDefaultsButton("Restore defaults");
  FMenu->AddSaveButton("Save and exit");
  FMenu->AddExitButton("Exit (ESC)");
}

// The state and caption flip whatever the outcome: the service manager is asked again only when
// the form is opened the next time.
bool TCustomSetup::InstallClick() {
  if (InstallAction)
    InstallAction(!FInstalled);
  FInstalled = !FInstalled;
  FInstallButton->SetCaption(FInstalled ? "Uninstall service" : "Install service");
  return false;
}

void TCustomSetup::ShowSetup() {
  TTerminalDevice Terminal;
  TConsole Console(Terminal);
  ShowSetup(Console);
}

void TCustomSetup::ShowSetup(TConsole& Console) {
  // With no InstalledQuery bound, the service counts as not installed.
  FInstalled = InstalledQuery ? InstalledQuery() : false;
  FInstallButton->SetCaption(FInstalled ? "Uninstall service" : "Install service");
  // The menu works on the same root and path that LoadSettings and SaveSettings use, so the form
  // edits the stored values themselves.
  FMenu->UseRegistry(RegistryRoot(), RegistryPath());
  FMenu->Execute(Console);
}

void TCustomSetup::AddCategory(const std::string& Name) {
  FCategories.push_back(Name);
  FMenu->AddCategory(Name);
}

void TCustomSetup::AddString(std::string& Field, const std::string& Caption,
                             const std::string& Default, int MaxLength) {
  TSettingItem Item;
  // An item added before any category gets an empty category.
  Item.Category = FCategories.empty() ? std::string() : FCategories.back();
  Item.Caption = Caption;
  Item.Kind = TSettingKind::skString;
  Item.MaxLength = MaxLength;
  Item.DefaultString = Default;
  Item.StringField = &Field;
  FItems.push_back(std::move(Item));
  // Setting the default here means a value missing from the store leaves the default in place
  // after LoadSettings.
  Field = Default;
  // Menu entries need a category; without one the item lives only in the table.
  if (FMenu->FirstCategory() != nullptr) {
    // A password is shown as asterisks, as the store keeps it from other users.
    LastCategory()
        .AddString(Field, Caption, Default, MaxLength)
        .SetSecret(TRegistryFile::IsSecretText(Caption));
  }
}

void TCustomSetup::AddInteger(std::int32_t& Field, const std::string& Caption, std::int32_t Default,
                              std::int32_t MinValue, std::int32_t MaxValue) {
  TSettingItem Item;
  Item.Category = FCategories.empty() ? std::string() : FCategories.back();
  Item.Caption = Caption;
  Item.Kind = TSettingKind::skInteger;
  Item.MinValue = MinValue;
  Item.MaxValue = MaxValue;
  Item.DefaultInteger = Default;
  Item.IntegerField = &Field;
  FItems.push_back(std::move(Item));
  Field = Default;
  if (FMenu->FirstCategory() != nullptr)
    LastCategory().AddInteger(Field, Caption, Default, MinValue, MaxValue);
}

// Walks the menu's category chain to its end; it dereferences FirstCategory without a check, so
// callers test it for null first.
TCMenuCategory& TCustomSetup::LastCategory() {
  TCMenuCategory* Category = FMenu->FirstCategory();
  while (Category->NextCategory() != nullptr)
    Category = Category->NextCategory();
  return *Category;
}

void TCustomSetup::RenameValue(TRegistry& Registry, const std::string& Old,
                               const std::string& New) {
  // Returning early when Old is missing or New already exists means a value under the new name is
  // never overwritten and a repeated run changes nothing.
  if (!Registry.ValueExists(Old) || Registry.ValueExists(New))
    return;
  // New is written before Old is deleted: a crash in between leaves both, which the next load
  // treats like any key that has both names, instead of losing the data.
  switch (Registry.GetDataType(Old)) {
    case TRegDataType::rdString:
    case TRegDataType::rdExpandString: {
      // The type is asked again so that an expand-string keeps its type under the new name.
      bool Expand = Registry.GetDataType(Old) == TRegDataType::rdExpandString;
      std::string Data = Registry.ReadString(Old);
      // An empty string is neither copied nor deleted: it stays under its old name.
      if (Data.empty())
        return;
      if (Expand)
        Registry.WriteExpandString(New, Data);
      else
        Registry.WriteString(New, Data);
      break;
    }
    case TRegDataType::rdInteger:
      Registry.WriteInteger(New, Registry.ReadInteger(Old));
      break;
    case TRegDataType::rdMultiSz: {
      std::vector<std::string> Data = Registry.ReadMultiSz(Old);
      // An empty list is likewise left under its old name.
      if (Data.empty())
        return;
      Registry.WriteMultiSz(New, Data);
      break;
    }
    case TRegDataType::rdUnknown:
      return;
  }
  // Reached only after New has been written, so the data exists under at least one name at every
  // moment.
  Registry.DeleteValue(Old);
}

void TCustomSetup::RenameFormerValues(TRegistry& Registry, const std::string& Path) {
  // Without a settings key there is nothing to rename and no Version is written.
  if (!Registry.OpenKey(Path, false))
    return;
  // "Version" marks a store already converted, so the renaming runs only once per store.
  if (!Registry.ValueExists("Version")) {
    // A store the program may only read (a read-only file system, files of another owner) keeps
    // its layout: the values are loaded all the same, without the renaming.
    try {
      // Closed first because the renames open the General and Database subkeys in its place.
      Registry.CloseKey();
      if (Registry.OpenKey(Path + "\\General", false)) {
        RenameValue(Registry, "Core service server", "Core service address");
        Registry.CloseKey();
      }
      if (Registry.OpenKey(Path + "\\Database", false)) {
        RenameValue(Registry, "Server", "Server address");
        RenameValue(Registry, "Port", "Port number");
        RenameValue(Registry, "Alias", "Database name");
        Registry.CloseKey();
      }
      // Version is written last, so a store interrupted earlier is renamed again on the next load,
      // which RenameValue's early returns make harmless.
      if (Registry.OpenKey(Path, false))
        Registry.WriteInteger("Version", 1);
    } catch (const ERegistryException& E) {
      // Only permission and read-only file system errors are swallowed; any other registry error
      // reaches LoadSettings' caller.
      if (E.ErrorCode() != EACCES && E.ErrorCode() != EPERM && E.ErrorCode() != EROFS)
        throw;
    }
  }
  Registry.CloseKey();
}

void TCustomSetup::LoadSettings() {
  const std::string Path = RegistryPath();
  TRegistry Registry(RegistryRoot());
  RenameFormerValues(Registry, Path);

  // Every value is checked before any field changes, so a bad one leaves the defaults whole.
  struct TLoaded {
    const TSettingItem* Item;
    std::string Text;
    std::int32_t Number;
  };
  // Holds checked data plus pointers into FItems, which stays unchanged during the load, so the
  // pointers stay valid.
  std::vector<TLoaded> Loaded;
  for (const TSettingItem& Item : FItems) {
    // A missing category subkey skips the item and keeps its default.
    if (!Registry.OpenKeyReadOnly(Path + "\\" + Item.Category))
      continue;
    const std::string& Name = Item.Caption;
    TRegDataType Type = Registry.GetDataType(Name);
    // rdUnknown is handled like a missing value: the default stays.
    if (Type == TRegDataType::rdUnknown)
      continue;
    // The name decides whether the value's text may appear in the exception message.
    bool Secret = IsSecret(Name);
    if (Item.Kind == TSettingKind::skString) {
      if (Type != TRegDataType::rdString && Type != TRegDataType::rdExpandString)
        throw ERegistryException("Invalid data type for \"" + Name + "\" in " + Where(Registry) +
                                 ": " + Describe(Registry, Name, Secret) +
                                 " where a string is expected");
      // The length limits are the setup form's, for typing; a longer value written by hand (a
      // database file's path, say) is taken as it is.
      std::string Text = Registry.ReadString(Name);
      Loaded.push_back({&Item, std::move(Text), 0});
    } else {
      if (Type != TRegDataType::rdInteger)
        throw ERegistryException("Invalid data type for \"" + Name + "\" in " + Where(Registry) +
                                 ": " + Describe(Registry, Name, Secret) +
                                 " where a 32-bit number is expected");
      std::int32_t Number = Registry.ReadInteger(Name);
      // For example, a stored Port number of 70000 against 1 to 65535 raises "... 70000 is outside
      // 1 to 65535", and no field changes.
      if (Number < Item.MinValue || Number > Item.MaxValue)
        throw ERegistryException("Invalid value for \"" + Name + "\" in " + Where(Registry) + ": " +
                                 std::to_string(Number) + " is outside " +
                                 std::to_string(Item.MinValue) + " to " +
                                 std::to_string(Item.MaxValue));
      Loaded.push_back({&Item, {}, Number});
    }
  }
  // The metrics file for node-exporter: set by hand in the store, not in the setup form.
  std::string Metrics;
  // The metrics values are not in the table, so they are checked here with the same all-or-nothing
  // rule; when absent, the interval stays 15 and the file empty.
  std::int32_t Interval = DefaultMetricsInterval;
  if (Registry.OpenKeyReadOnly(Path + "\\General")) {
    const TRegDataType FileType = Registry.GetDataType(MetricsFileName);
    if (FileType != TRegDataType::rdUnknown) {
      if (FileType != TRegDataType::rdString && FileType != TRegDataType::rdExpandString)
        throw ERegistryException(
            "Invalid data type for \"" + std::string(MetricsFileName) + "\" in " + Where(Registry) +
            ": " + Describe(Registry, MetricsFileName, false) + " where a string is expected");
      Metrics = Registry.ReadString(MetricsFileName);
    }
    const TRegDataType IntervalType = Registry.GetDataType(MetricsIntervalName);
    if (IntervalType != TRegDataType::rdUnknown) {
      if (IntervalType != TRegDataType::rdInteger)
        throw ERegistryException("Invalid data type for \"" + std::string(MetricsIntervalName) +
                                 "\" in " + Where(Registry) + ": " +
                                 Describe(Registry, MetricsIntervalName, false) +
                                 " where a 32-bit number is expected");
      Interval = Registry.ReadInteger(MetricsIntervalName);
      // For example, 0 or 7200 raises; any value from 1 to 3600 is taken.
      if (Interval < 1 || Interval > 3600)
        throw ERegistryException("Invalid value for \"" + std::string(MetricsIntervalName) +
                                 "\" in " + Where(Registry) + ": " + std::to_string(Interval) +
                                 " is outside 1 to 3600");
    }
  }
  // Reached only when every value passed, so the fields change together or not at all.
  for (TLoaded& L : Loaded) {
    if (L.Item->Kind == TSettingKind::skString)
      *L.Item->StringField = std::move(L.Text);
    else
      *L.Item->IntegerField = L.Number;
  }
  MetricsFile = std::move(Metrics);
  MetricsInterval = Interval;
}

void TCustomSetup::SaveSettings() {
  const std::string Path = RegistryPath();
  TRegistry Registry(RegistryRoot());
  // The keys come from FCategories, so an item whose category is not in that list is never
  // written.
  for (const std::string& Category : FCategories) {
    const std::string Key = Path + "\\" + Category;
    if (!Registry.OpenKey(Key, true)) {
      // Read at once, so the message and the exception's code show why the key could not be
      // created.
      int Err = Registry.LastError();
      throw ERegistryException("Cannot create the key " + Key + " in " + Registry.RootDirectory() +
                                   ": " + SysErrorMessage(Err),
                               Err);
    }
    for (const TSettingItem& Item : FItems) {
      if (Item.Category != Category)
        continue;
      if (Item.Kind == TSettingKind::skString)
        Registry.WriteString(Item.Caption, *Item.StringField);
      else
        Registry.WriteInteger(Item.Caption, *Item.IntegerField);
    }
    Registry.CloseKey();
  }
}

TServiceSettings TCustomSetup::ServiceSettings() const {
  // Checked before the narrowing casts below; for example a CorePort of 70000 would otherwise
  // become 4464 as a 16-bit port.
  for (const TSettingItem& Item : FItems)
    if (Item.Kind == TSettingKind::skInteger &&
        (*Item.IntegerField < Item.MinValue || *Item.IntegerField > Item.MaxValue))
      throw ERegistryException(
          "Invalid value for \"" + Item.Caption + "\": " + std::to_string(*Item.IntegerField) +
          " is outside " + std::to_string(Item.MinValue) + " to " + std::to_string(Item.MaxValue));
  TServiceSettings Result;
  Result.CoreAddress = CoreAddress;
  Result.CorePort = static_cast<std::uint16_t>(CorePort);
  Result.CorePassword = CorePassword;
  Result.DBServer = DBServer;
  Result.DBPort = static_cast<std::uint16_t>(DBPort);
  Result.DBName = DBName;
  Result.DBUser = DBUser;
  Result.DBPassword = DBPassword;
  Result.MetricsFile = MetricsFile;
  // LoadSettings keeps MetricsInterval between 1 and 3600, and its default is 15, so the unsigned
  // cast keeps the value.
  Result.MetricsInterval = static_cast<std::uint32_t>(MetricsInterval);
  Result.SettingsRoot = RegistryRoot();
  Result.SettingsPath = RegistryPath();
  return Result;
}

}  // namespace pelmar
