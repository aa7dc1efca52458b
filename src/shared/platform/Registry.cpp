/*
 * Stores settings as a tree of keys on disk: each key is a directory under a root, and its values
 * live in a values.conf file of lines such as "Port = dword 8080". TRegistryFile parses that text
 * with TLineParser into values while keeping every line, comments included, so Set and Remove
 * rewrite only the affected line. TRegistry resolves a backslash-separated key to a directory,
 * matching names regardless of letter case, and remembers one open key. It reloads the file on
 * every read and changes it through Modify, which locks the key directory and swaps in a rewritten
 * file by rename.
 */
#include "Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace pelmar {

namespace {

// ValidKeyName refuses this name and any name that starts with it plus '.', so the temporary files
// of ReplaceValuesFile and the trash directories of DeleteKey never count as keys.
const char* const ValuesFile = "values.conf";
// Far beyond any settings file; a larger one is refused before it is read.
constexpr std::size_t MaxFileSize = 4 * 1024 * 1024;
// How much of an offending line a message shows.
constexpr std::size_t MaxShownLine = 200;

// ASCII only, so name matching does not depend on the locale; bytes of UTF-8 text pass unchanged.
char LowerAscii(char C) {
  return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C;
}

std::string Lower(const std::string& S) {
  std::string Result = S;
  for (char& C : Result)
    C = LowerAscii(C);
  return Result;
}

// Value and key names are compared this way everywhere: "Port" and "PORT" are the same name.
bool SameName(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return LowerAscii(X) == LowerAscii(Y);
         });
}

// Bytes from 0x80 up are not control characters here, so UTF-8 text passes.
bool IsControl(char C) {
  auto U = static_cast<unsigned char>(C);
  return U < 0x20 || U == 0x7F;
}

bool IsBlank(char C) {
  return C == ' ' || C == '\t';
}

// Two capital hex digits, e.g. 27 gives "1B".
std::string Hex2(unsigned char U) {
  const char* Digits = "0123456789ABCDEF";
  return {Digits[U >> 4], Digits[U & 15]};
}

// Line for a message: control characters as \xHH, cut when very long.
std::string Shown(const std::string& Line) {
  std::string Result;
  // At most 200 characters are kept; tabs stay as they are, and ESC is shown as \x1B.
  for (std::size_t I = 0; I < Line.size() && I < MaxShownLine; ++I) {
    if (IsControl(Line[I]) && Line[I] != '\t')
      Result += "\\x" + Hex2(static_cast<unsigned char>(Line[I]));
    else
      Result += Line[I];
  }
  if (Line.size() > MaxShownLine)
    Result += "...";
  return Result;
}

// Writes the escapes that QuotedText reads back, so a value formatted by FormatValue parses to the
// same text.
std::string Quote(const std::string& S) {
  std::string Result = "\"";
  for (char C : S) {
    switch (C) {
      case '\\':
        Result += "\\\\";
        break;
      case '"':
        Result += "\\\"";
        break;
      case '\n':
        Result += "\\n";
        break;
      case '\r':
        Result += "\\r";
        break;
      case '\t':
        Result += "\\t";
        break;
      default:
        if (IsControl(C))
          Result += "\\x" + Hex2(static_cast<unsigned char>(C));
        else
          Result += C;
    }
  }
  return Result + "\"";
}

// A name is quoted whenever the unquoted form would not read back the same. Empty names and
// leading or trailing blanks would be lost, and a leading '#' or ';' would make a comment. An '='
// would end the name, and a '"' is refused unquoted. Backslashes and control characters are
// written as escapes.
bool NameNeedsQuotes(const std::string& Name) {
  if (Name.empty() || IsBlank(Name.front()) || IsBlank(Name.back()) || Name.front() == '#' ||
      Name.front() == ';')
    return true;
  return std::any_of(Name.begin(), Name.end(),
                     [](char C) { return C == '=' || C == '"' || C == '\\' || IsControl(C); });
}

// The word written after '='; rdUnknown gives "unknown", which TLineParser refuses as a type.
const char* TypeWord(TRegDataType Type) {
  switch (Type) {
    case TRegDataType::rdString:
      return "string";
    case TRegDataType::rdExpandString:
      return "expand";
    case TRegDataType::rdInteger:
      return "dword";
    case TRegDataType::rdMultiSz:
      return "multi";
    case TRegDataType::rdUnknown:
      break;
  }
  return "unknown";
}

// A reason why a line is not well-formed; Parse adds the file, line number and text.
struct TLineError {
  std::string Reason;
};

// Reads one value line.
class TLineParser {
 public:
  // Holds a reference to Line, so the parser must not outlive it; Parse uses it only as a
  // temporary.
  explicit TLineParser(const std::string& Line) : FLine(Line) {}

  // Reads name, '=', type word and data. Example: "Port = dword 0x1F" gives Name "Port",
  // rdInteger, Number 31.
  TRegValue Value() {
    TRegValue Result;
    SkipBlanks();
    if (Peek() == '"') {
      Result.Name = QuotedText();
      SkipBlanks();
      if (Peek() != '=')
        throw TLineError{"'=' expected after the value name"};
    } else {
      // An unquoted name is everything before the first '=', less trailing blanks; leading blanks
      // were skipped above.
      std::size_t Equals = FLine.find('=', FPos);
      if (Equals == std::string::npos)
        throw TLineError{"'=' expected after the value name"};
      std::size_t End = Equals;
      while (End > FPos && IsBlank(FLine[End - 1]))
        --End;
      Result.Name = FLine.substr(FPos, End - FPos);
      if (Result.Name.empty())
        throw TLineError{"value name expected before '='"};
      if (Result.Name.find('"') != std::string::npos)
        throw TLineError{"a name with '\"' must be quoted as a whole"};
      // Both branches leave FPos on the '=' so that the step below passes it.
      FPos = Equals;
    }
    ++FPos;  // '='
    SkipBlanks();
    std::size_t Start = FPos;
    // The type word is letters only and is matched in any case, so "DWORD" is accepted.
    while (FPos < FLine.size() && ((FLine[FPos] >= 'a' && FLine[FPos] <= 'z') ||
                                   (FLine[FPos] >= 'A' && FLine[FPos] <= 'Z')))
      ++FPos;
    std::string Type = Lower(FLine.substr(Start, FPos - Start));
    if (Type.empty())
      throw TLineError{"type expected after '=' (string, expand, dword or multi)"};
    if (Type == "string" || Type == "expand") {
      Result.DataType = Type == "string" ? TRegDataType::rdString : TRegDataType::rdExpandString;
      SkipBlanks();
      if (Peek() != '"')
        throw TLineError{"quoted text expected after \"" + Type + "\""};
      Result.Text = QuotedText();
    } else if (Type == "dword") {
      Result.DataType = TRegDataType::rdInteger;
      SkipBlanks();
      Start = FPos;
      // The number ends at the first blank; Number checks its form and range.
      while (FPos < FLine.size() && !IsBlank(FLine[FPos]))
        ++FPos;
      Result.Number = Number(FLine.substr(Start, FPos - Start));
    } else if (Type == "multi") {
      Result.DataType = TRegDataType::rdMultiSz;
      // Zero or more quoted strings; "multi" alone gives an empty list.
      for (SkipBlanks(); FPos < FLine.size(); SkipBlanks()) {
        if (Peek() != '"')
          throw TLineError{"quoted text expected in the list, not \"" + FLine.substr(FPos) + "\""};
        Result.List.push_back(QuotedText());
      }
    } else {
      throw TLineError{"unknown type \"" + FLine.substr(Start, FPos - Start) +
                       "\" (string, expand, dword or multi expected)"};
    }
    // Nothing may follow the data, not even a comment.
    SkipBlanks();
    if (FPos < FLine.size())
      throw TLineError{"unexpected text after the value: \"" + FLine.substr(FPos) + "\""};
    return Result;
  }

 private:
  // Answers '\0' at the end of the line, which QuotedText reads as a missing closing quote.
  char Peek() const { return FPos < FLine.size() ? FLine[FPos] : '\0'; }

  void SkipBlanks() {
    while (FPos < FLine.size() && IsBlank(FLine[FPos]))
      ++FPos;
  }

  // Either letter case is accepted; -1 for anything that is not a hex digit.
  static int HexDigit(char C) {
    if (C >= '0' && C <= '9')
      return C - '0';
    C = LowerAscii(C);
    if (C >= 'a' && C <= 'f')
      return C - 'a' + 10;
    return -1;
  }

  // FPos is at the opening quote.
  std::string QuotedText() {
    std::string Result;
    // Steps past the opening quote; on return, FPos is just after the closing quote.
    ++FPos;
    for (;;) {
      if (FPos >= FLine.size())
        throw TLineError{"quoted text without its closing '\"'"};
      char C = FLine[FPos++];
      if (C == '"')
        return Result;
      if (C != '\\') {
        Result += C;
        continue;
      }
      // A backslash at the end of the line makes E '\0', which is reported as unclosed text.
      char E = Peek();
      ++FPos;
      switch (E) {
        case '\\':
        case '"':
          Result += E;
          break;
        case 'n':
          Result += '\n';
          break;
        case 'r':
          Result += '\r';
          break;
        case 't':
          Result += '\t';
          break;
        case 'x': {
          // Exactly two digits are read, so "\x09" gives a tab, and "\x9" followed by a non-hex
          // character raises.
          int High = FPos < FLine.size() ? HexDigit(FLine[FPos]) : -1;
          int Low = FPos + 1 < FLine.size() ? HexDigit(FLine[FPos + 1]) : -1;
          if (High < 0 || Low < 0)
            throw TLineError{"\\x must be followed by two hexadecimal digits"};
          Result += static_cast<char>(High * 16 + Low);
          FPos += 2;
          break;
        }
        case '\0':
          throw TLineError{"quoted text without its closing '\"'"};
        default:
          throw TLineError{std::string("unknown escape \"\\") + E + "\""};
      }
    }
  }

  // A "0x" number takes up to 0xFFFFFFFF and is stored bit for bit, so "0xFFFFFFFF" gives -1. A
  // decimal number runs from -2147483648 to 4294967295, and values above the int32 range wrap the
  // same way: "3000000000" gives -1294967296. A bare "0x" is read as decimal and is invalid.
  static std::int32_t Number(const std::string& Token) {
    auto Invalid = [&] { return TLineError{"invalid number \"" + Token + "\""}; };
    auto OutOfRange = [&] {
      return TLineError{"number \"" + Token + "\" out of the range of a 32-bit number"};
    };
    if (Token.size() > 2 && Token[0] == '0' && LowerAscii(Token[1]) == 'x') {
      std::uint64_t Value = 0;
      for (std::size_t I = 2; I < Token.size(); ++I) {
        int D = HexDigit(Token[I]);
        if (D < 0)
          throw Invalid();
        Value = Value * 16 + static_cast<std::uint64_t>(D);
        // Checked after each digit, so Value stays far inside 64 bits however long the token is.
        if (Value > 0xFFFFFFFFu)
          throw OutOfRange();
      }
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(Value));
    }
    bool Negative = !Token.empty() && Token[0] == '-';
    std::size_t First = Negative ? 1 : 0;
    // An empty token means the number is missing; a lone "-" is invalid.
    if (Token.size() == First)
      throw Token.empty() ? TLineError{"number expected after \"dword\""} : Invalid();
    std::uint64_t Value = 0;
    for (std::size_t I = First; I < Token.size(); ++I) {
      if (Token[I] < '0' || Token[I] > '9')
        throw Invalid();
      Value = Value * 10 + static_cast<std::uint64_t>(Token[I] - '0');
      // A negative number may reach 2147483648 in magnitude, one more than the positive int32
      // limit.
      if (Value > (Negative ? 0x80000000u : 0xFFFFFFFFu))
        throw OutOfRange();
    }
    if (Negative)
      return static_cast<std::int32_t>(-static_cast<std::int64_t>(Value));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(Value));
  }

  const std::string& FLine;
  std::size_t FPos = 0;
};

// Refuses empty names, "." and "..", names with '/' or NUL, and the values file name with anything
// that starts with it plus '.', in any case; "Values.Conf.deleted.ab12Cd" is refused too.
bool ValidKeyName(const std::string& Name) {
  if (Name.empty() || Name == "." || Name == ".." || Name.find('/') != std::string::npos ||
      Name.find('\0') != std::string::npos)
    return false;
  std::string L = Lower(Name);
  std::string Reserved = ValuesFile;
  return L != Reserved && L.compare(0, Reserved.size() + 1, Reserved + ".") != 0;
}

// stat follows links, so a link to a directory counts as a directory.
bool IsDirectory(const std::string& Path) {
  struct stat St;
  return stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

// Closes a descriptor when it goes out of scope.
class TFd {
 public:
  explicit TFd(int Fd) : FFd(Fd) {}
  ~TFd() {
    if (FFd >= 0)
      close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  // Closes now; the errno of a failed close, else 0.
  int Close() {
    int Result = close(FFd) == 0 ? 0 : errno;
    FFd = -1;
    return Result;
  }

 private:
  int FFd;
};

// A new key directory belongs to the owner of the directory it was made in, so that a key root
// makes in the service user's store stays the service user's. Not allowed: the maker owns it.
void TakeOwnerOf(const std::string& Parent, const std::string& Path) {
  struct stat Owner;
  // Nothing to hand over when the parent cannot be read or already belongs to the effective user
  // and group.
  if (stat(Parent.c_str(), &Owner) != 0 || (Owner.st_uid == geteuid() && Owner.st_gid == getegid()))
    return;
  // Only the directory just made: the parent's owner may have put a link or a directory of its
  // own in its place meanwhile, and root must never give those away.
  TFd Dir(open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat Made;
  // fstat checks the object actually opened, not whatever the path names by now.
  if (Dir.Get() < 0 || fstat(Dir.Get(), &Made) != 0 || Made.st_uid != geteuid())
    return;
  if (fchown(Dir.Get(), Owner.st_uid, Owner.st_gid) != 0) {
  }
}

// Syncing the directory makes a new or renamed entry survive a crash; when the directory cannot be
// opened, this step is skipped.
void SyncDirectory(const std::string& Path) {
  TFd Dir(open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Dir.Get() >= 0)
    fsync(Dir.Get());
}

// The subkey directory of Directory that is called Name: the exact spelling first, else the
// first in sorted order that differs only in letter case. "" when there is none; errno tells
// why when the directory could not be read.
std::string FindSubkey(const std::string& Directory, const std::string& Name) {
  DIR* D = opendir(Directory.c_str());
  if (D == nullptr)
    return {};
  std::vector<std::string> Matches;
  // Entries that are not valid key names (".", "..", the values file) or are not directories are
  // skipped.
  while (dirent* E = readdir(D)) {
    std::string Entry = E->d_name;
    if (!ValidKeyName(Entry) || !SameName(Entry, Name))
      continue;
    if (!IsDirectory(Directory + "/" + Entry))
      continue;
    if (Entry == Name) {
      closedir(D);
      return Entry;
    }
    Matches.push_back(Entry);
  }
  closedir(D);
  // Byte order puts capitals first, so among "conf", "Conf" and "CONF" the answer is "CONF".
  std::sort(Matches.begin(), Matches.end());
  // Set last so that Resolve can tell "no such subkey" from a failed opendir, whose errno is left
  // as it was.
  errno = ENOENT;
  return Matches.empty() ? std::string() : Matches.front();
}

}  // namespace

// --- TRegistryFile

TRegistryFile TRegistryFile::Parse(const std::string& Text, const std::string& FileName) {
  // The same limit that Load applies, so text from any source is bounded.
  if (Text.size() > MaxFileSize)
    throw ERegistryException(FileName + ": larger than " + std::to_string(MaxFileSize) + " bytes");
  TRegistryFile Result;
  std::map<std::string, int> Seen;  // lower-case name -> line number
  std::size_t Start = 0;
  int LineNumber = 0;
  // A final newline adds no empty line, because Start then equals the size: "a\n" is one line.
  while (Start < Text.size()) {
    std::size_t End = Text.find('\n', Start);
    if (End == std::string::npos)
      End = Text.size();
    std::string Line = Text.substr(Start, End - Start);
    Start = End + 1;
    ++LineNumber;
    // CRLF input is accepted, but Format writes LF only.
    if (!Line.empty() && Line.back() == '\r')
      Line.pop_back();
    try {
      // Applies to comment lines too, so one stray control byte anywhere refuses the whole file.
      for (char C : Line)
        if (IsControl(C) && C != '\t')
          throw TLineError{"control character 0x" + Hex2(static_cast<unsigned char>(C))};
      std::size_t First = Line.find_first_not_of(" \t");
      // Blank and comment lines are kept with Value -1, so Format writes them back unchanged.
      if (First == std::string::npos || Line[First] == '#' || Line[First] == ';') {
        Result.FLines.push_back({Line, -1});
        continue;
      }
      TRegValue Value = TLineParser(Line).Value();
      auto [It, New] = Seen.emplace(Lower(Value.Name), LineNumber);
      if (!New)
        throw TLineError{"value \"" + Value.Name + "\" already given on line " +
                         std::to_string(It->second)};
      // Each value has exactly one line whose Value is its index in FValues; Set and Remove keep
      // that pairing.
      Result.FLines.push_back({Line, static_cast<int>(Result.FValues.size())});
      Result.FValues.push_back(std::move(Value));
    } catch (const TLineError& E) {
      // The message goes to logs: of a line that may hold a secret nothing is repeated, not
      // even the reason, which quotes the line's words.
      const std::string Where = FileName + ":" + std::to_string(LineNumber) + ": ";
      if (IsSecretText(Line))
        throw ERegistryException(Where + "malformed line (not shown: it may hold a secret)");
      throw ERegistryException(Where + E.Reason + ": " + Shown(Line));
    }
  }
  return Result;
}

// Every line gets a '\n', so a file that had no final newline gains one when it is rewritten.
std::string TRegistryFile::Format() const {
  std::string Result;
  for (const TLine& Line : FLines)
    Result += Line.Text + "\n";
  return Result;
}

// Numbers are always written in decimal: a value read as "dword 0x1F" and set again is written
// "dword 31".
std::string TRegistryFile::FormatValue(const TRegValue& Value) {
  std::string Result = NameNeedsQuotes(Value.Name) ? Quote(Value.Name) : Value.Name;
  Result += " = ";
  Result += TypeWord(Value.DataType);
  switch (Value.DataType) {
    case TRegDataType::rdString:
    case TRegDataType::rdExpandString:
      Result += " " + Quote(Value.Text);
      break;
    case TRegDataType::rdInteger:
      Result += " " + std::to_string(Value.Number);
      break;
    case TRegDataType::rdMultiSz:
      for (const std::string& S : Value.List)
        Result += " " + Quote(S);
      break;
    case TRegDataType::rdUnknown:
      break;
  }
  return Result;
}

// Answers the first match; Parse keeps names unique, and Set never adds a second spelling.
const TRegValue* TRegistryFile::Find(const std::string& Name) const {
  for (const TRegValue& V : FValues)
    if (SameName(V.Name, Name))
      return &V;
  return nullptr;
}

// A match keeps its stored spelling: setting "PORT" where "Port" exists writes "Port = ...". Only
// that line is rewritten, in place, and a new value is appended as the last line.
void TRegistryFile::Set(const TRegValue& Value) {
  for (std::size_t I = 0; I < FValues.size(); ++I) {
    if (!SameName(FValues[I].Name, Value.Name))
      continue;
    TRegValue Stored = Value;
    Stored.Name = FValues[I].Name;
    for (TLine& Line : FLines)
      if (Line.Value == static_cast<int>(I))
        Line.Text = FormatValue(Stored);
    FValues[I] = std::move(Stored);
    return;
  }
  FLines.push_back({FormatValue(Value), static_cast<int>(FValues.size())});
  FValues.push_back(Value);
}

// Later values move down one place in FValues, so every line index above the removed one is
// lowered to keep the pairing.
bool TRegistryFile::Remove(const std::string& Name) {
  for (std::size_t I = 0; I < FValues.size(); ++I) {
    if (!SameName(FValues[I].Name, Name))
      continue;
    int Index = static_cast<int>(I);
    std::erase_if(FLines, [Index](const TLine& L) { return L.Value == Index; });
    for (TLine& Line : FLines)
      if (Line.Value > Index)
        --Line.Value;
    FValues.erase(FValues.begin() + Index);
    return true;
  }
  return false;
}

std::vector<std::string> TRegistryFile::Names() const {
  std::vector<std::string> Result;
  for (const TRegValue& V : FValues)
    Result.push_back(V.Name);
  return Result;
}

// Matches anywhere in the text and in any case, e.g. "DbPassword" or "Disk Encryption Key".
bool TRegistryFile::IsSecretText(const std::string& Text) {
  const std::string L = Lower(Text);
  return L.find("password") != std::string::npos || L.find("encryption key") != std::string::npos;
}

// Judged by value names only; ReplaceValuesFile then writes the file with mode 0600.
bool TRegistryFile::HoldsSecret() const {
  return std::any_of(FValues.begin(), FValues.end(),
                     [](const TRegValue& V) { return IsSecretText(V.Name); });
}

// --- TRegistry

TRegistry::TRegistry() : FRoot(DefaultRoot()) {}

TRegistry::TRegistry(std::string RootDirectory) : FRoot(std::move(RootDirectory)) {}

// An unset or empty variable gives the built-in directory.
std::string TRegistry::DefaultRoot() {
  const char* Dir = std::getenv("PELMAR_SETTINGS_DIR");
  return Dir != nullptr && *Dir != '\0' ? Dir : "/etc/pelmar";
}

// Empty parts are dropped, so "\A\\B\" resolves like "A\B", and "" or "\" is the root with an
// empty Path. All names are checked before the disk is touched, so an invalid one creates nothing.
bool TRegistry::Resolve(const std::string& Key, bool CanCreate, std::string& Directory,
                        std::string& Path) {
  auto Fail = [this](int Err) {
    FLastError = Err;
    errno = Err;
    return false;
  };
  std::vector<std::string> Names;
  for (std::size_t Start = 0; Start <= Key.size();) {
    // find answers npos for the last part, which min turns into the end of Key.
    std::size_t End = std::min(Key.find('\\', Start), Key.size());
    if (End > Start)
      Names.push_back(Key.substr(Start, End - Start));
    Start = End + 1;
  }
  for (const std::string& Name : Names)
    if (!ValidKeyName(Name))
      return Fail(EINVAL);

  if (FRoot.empty())
    return Fail(ENOENT);
  struct stat St;
  // A missing root is created, with any missing parents, only when CanCreate is set.
  if (stat(FRoot.c_str(), &St) != 0) {
    if (errno != ENOENT || !CanCreate)
      return Fail(errno);
    std::error_code Error;
    std::filesystem::create_directories(FRoot, Error);
    if (Error)
      return Fail(Error.value());
  } else if (!S_ISDIR(St.st_mode)) {
    return Fail(ENOTDIR);
  }

  Directory = FRoot;
  Path.clear();
  for (const std::string& Name : Names) {
    // An empty Found with ENOENT means there is no such subkey; any other errno means Directory
    // could not be read.
    errno = 0;
    std::string Found = FindSubkey(Directory, Name);
    if (Found.empty()) {
      if (errno != ENOENT || !CanCreate)
        return Fail(errno != 0 ? errno : ENOENT);
      // The new directory is handed to the parent's owner, and the parent is synced so the entry
      // survives a crash.
      if (mkdir((Directory + "/" + Name).c_str(), 0755) == 0) {
        TakeOwnerOf(Directory, Directory + "/" + Name);
        SyncDirectory(Directory);
        Found = Name;
      } else if (errno == EEXIST && IsDirectory(Directory + "/" + Name)) {
        Found = Name;  // made by someone else just now
      } else {
        return Fail(errno);
      }
    }
    Directory += "/" + Found;
    // Path uses the spellings on disk: Key "app\LOG" over a directory "Log" gives "app\Log".
    Path += (Path.empty() ? "" : "\\") + Found;
  }
  return true;
}

// A failed open leaves the key that was open before as it was; only FLastError changes.
bool TRegistry::Open(const std::string& Key, bool CanCreate, bool ReadOnly) {
  std::string Directory, Path;
  if (!Resolve(Key, CanCreate, Directory, Path))
    return false;
  FOpen = true;
  FReadOnly = ReadOnly;
  FDirectory = std::move(Directory);
  FPath = std::move(Path);
  return true;
}

bool TRegistry::OpenKey(const std::string& Key, bool CanCreate) {
  return Open(Key, CanCreate, false);
}

bool TRegistry::OpenKeyReadOnly(const std::string& Key) {
  return Open(Key, false, true);
}

void TRegistry::CloseKey() {
  FOpen = false;
  FReadOnly = false;
  FDirectory.clear();
  FPath.clear();
}

// Never creates anything; an invalid name also answers false, with EINVAL.
bool TRegistry::KeyExists(const std::string& Key) {
  std::string Directory, Path;
  return Resolve(Key, false, Directory, Path);
}

// The root itself cannot be deleted.
bool TRegistry::DeleteKey(const std::string& Key) {
  std::string Directory, Path;
  if (!Resolve(Key, false, Directory, Path))
    return false;
  if (Path.empty()) {
    FLastError = errno = EINVAL;
    return false;
  }
  // Renamed out of sight first, so that a crash while removing the tree never leaves half a key
  // behind; a reserved name is never taken for a key.
  std::string Parent = Directory.substr(0, Directory.rfind('/'));
  // The trash lies in the same parent, so the rename stays on one filesystem. Its name starts with
  // the values file name, so lookups and GetKeyNames never see it.
  std::string Trash = Parent + "/" + ValuesFile + ".deleted.XXXXXX";
  // rename may replace an empty directory, which mkdtemp just made. On failure that empty
  // directory is removed, and errno is restored, because rmdir may change it.
  if (mkdtemp(Trash.data()) == nullptr || rename(Directory.c_str(), Trash.c_str()) != 0) {
    FLastError = errno;
    rmdir(Trash.c_str());
    errno = FLastError;
    return false;
  }
  SyncDirectory(Parent);
  std::error_code Ignored;
  // Errors are ignored; whatever stays behind keeps its hidden name.
  std::filesystem::remove_all(Trash, Ignored);
  // The open key is closed when it was the deleted key or lay inside it.
  if (FOpen && (FDirectory == Directory || FDirectory.starts_with(Directory + "/")))
    CloseKey();
  return true;
}

std::string TRegistry::CurrentPath() const {
  return FPath;
}

// Empty when no key is open.
std::string TRegistry::ValuesFileName() const {
  return FOpen ? FDirectory + "/" + ValuesFile : std::string();
}

// For example "app\Log (/etc/pelmar/app/Log/values.conf)", or "\" for the root.
std::string TRegistry::Where() const {
  return (FPath.empty() ? std::string("\\") : FPath) + " (" + ValuesFileName() + ")";
}

// A missing values file means a key with no values. Other open failures, a directory or a
// non-regular file raise with the system's error number.
TRegistryFile TRegistry::Load() const {
  std::string FileName = ValuesFileName();
  TFd Fd(open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (Fd.Get() < 0) {
    if (errno == ENOENT)
      return {};
    int OpenErr = errno;
    throw ERegistryException("Cannot read " + FileName + ": " + SysErrorMessage(OpenErr), OpenErr);
  }
  struct stat St {};
  int Err = fstat(Fd.Get(), &St) != 0 ? errno
            : S_ISDIR(St.st_mode)     ? EISDIR
            : !S_ISREG(St.st_mode)    ? EINVAL
                                      : 0;
  if (Err != 0)
    throw ERegistryException("Cannot read " + FileName + ": " + SysErrorMessage(Err), Err);
  // The size is checked before reading and again while reading, since the file can grow in
  // between.
  if (static_cast<std::uint64_t>(St.st_size) > MaxFileSize)
    throw ERegistryException(FileName + ": larger than " + std::to_string(MaxFileSize) + " bytes");
  std::string Text;
  char Buffer[16384];
  for (;;) {
    ssize_t N = read(Fd.Get(), Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0) {
      Err = errno;
      throw ERegistryException("Cannot read " + FileName + ": " + SysErrorMessage(Err), Err);
    }
    if (N == 0)
      break;
    if (Text.size() + static_cast<std::size_t>(N) > MaxFileSize)
      throw ERegistryException(FileName + ": larger than " + std::to_string(MaxFileSize) +
                               " bytes");
    Text.append(Buffer, static_cast<std::size_t>(N));
  }
  return TRegistryFile::Parse(Text, FileName);
}

// Every read loads and parses the file anew, so changes made by other processes are seen, and a
// malformed file raises here.
bool TRegistry::ValueExists(const std::string& Name) {
  return FOpen && Load().Find(Name) != nullptr;
}

TRegDataType TRegistry::GetDataType(const std::string& Name) {
  if (!FOpen)
    return TRegDataType::rdUnknown;
  TRegistryFile File = Load();
  const TRegValue* Value = File.Find(Name);
  return Value != nullptr ? Value->DataType : TRegDataType::rdUnknown;
}

std::vector<std::string> TRegistry::GetValueNames() {
  return FOpen ? Load().Names() : std::vector<std::string>();
}

std::vector<std::string> TRegistry::GetKeyNames() {
  std::vector<std::string> Result;
  if (!FOpen)
    return Result;
  DIR* D = opendir(FDirectory.c_str());
  if (D == nullptr)
    RaiseFailure("Failed to list the subkeys", errno, FDirectory);
  while (dirent* E = readdir(D)) {
    std::string Entry = E->d_name;
    if (ValidKeyName(Entry) && IsDirectory(FDirectory + "/" + Entry))
      Result.push_back(Entry);
  }
  closedir(D);
  // Sorted regardless of case, with byte order breaking ties: "b", "A", "a" gives "A", "a", "b".
  std::sort(Result.begin(), Result.end(), [](const std::string& A, const std::string& B) {
    std::string LA = Lower(A), LB = Lower(B);
    return LA != LB ? LA < LB : A < B;
  });
  return Result;
}

// The reference points into File and is valid only while File lives.
const TRegValue& TRegistry::Get(const TRegistryFile& File, const std::string& Name) const {
  const TRegValue* Value = File.Find(Name);
  if (Value == nullptr)
    throw ERegistryException("Failed to get data for \"" + Name + "\" in " + Where());
  return *Value;
}

// An expand string is answered exactly as stored; nothing is expanded.
std::string TRegistry::ReadString(const std::string& Name) {
  if (!FOpen)
    throw ERegistryException("Failed to get data for \"" + Name + "\": no key is open");
  TRegistryFile File = Load();
  const TRegValue& Value = Get(File, Name);
  if (Value.DataType != TRegDataType::rdString && Value.DataType != TRegDataType::rdExpandString)
    throw ERegistryException("Invalid data type for \"" + Name + "\" in " + Where());
  return Value.Text;
}

std::int32_t TRegistry::ReadInteger(const std::string& Name) {
  if (!FOpen)
    throw ERegistryException("Failed to get data for \"" + Name + "\": no key is open");
  TRegistryFile File = Load();
  const TRegValue& Value = Get(File, Name);
  if (Value.DataType != TRegDataType::rdInteger)
    throw ERegistryException("Invalid data type for \"" + Name + "\" in " + Where());
  return Value.Number;
}

// Only a list value is accepted; a string is not turned into a one-item list.
std::vector<std::string> TRegistry::ReadMultiSz(const std::string& Name) {
  if (!FOpen)
    throw ERegistryException("Unable read MULTI_SZ value \"" + Name + "\": no key is open");
  TRegistryFile File = Load();
  const TRegValue* Value = File.Find(Name);
  if (Value == nullptr)
    throw ERegistryException("Unable read MULTI_SZ value \"" + Name + "\" in " + Where());
  if (Value->DataType != TRegDataType::rdMultiSz)
    throw ERegistryException("String list expected for \"" + Name + "\" in " + Where());
  return Value->List;
}

// Reads like "Failed to delete \"X\" in app (…/values.conf): lock of …: " followed by the system
// text.
void TRegistry::RaiseFailure(const std::string& Start, int Err, const std::string& What) const {
  throw ERegistryException(Start + " in " + Where() + ": " + What + ": " + SysErrorMessage(Err),
                           Err);
}

// The order is: check the key is open and writable, lock its directory, load under the lock,
// change, write, then sync the directory. The flock is released when Dir closes on return or
// throw. It is advisory, so it only excludes other writers that lock the same directory.
template <typename F>
bool TRegistry::Modify(const std::string& Name, const char* Failure, F&& Change) {
  std::string Start = std::string(Failure) + " \"" + Name + "\"";
  if (!FOpen)
    throw ERegistryException(Start + ": no key is open");
  if (FReadOnly)
    throw ERegistryException(Start + " in " + Where() + ": the key is open read-only");

  TFd Dir(open(FDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Dir.Get() < 0)
    RaiseFailure(Start, errno, FDirectory);
  // Two writers of the key must not both read the old file and lose one's change.
  while (flock(Dir.Get(), LOCK_EX) != 0)
    if (errno != EINTR)
      RaiseFailure(Start, errno, "lock of " + FDirectory);

  TRegistryFile File = Load();
  // A change that reports nothing done writes nothing, e.g. DeleteValue of a name that is absent.
  if (!Change(File))
    return false;
  // Called after the lock is taken, so no other writer that locks the directory can replace the
  // file between Load and the rename.
  ReplaceValuesFile(File.Format(), File.HoldsSecret(), Start);
  if (fsync(Dir.Get()) != 0)
    RaiseFailure(Start, errno, "cannot flush " + FDirectory);
  return true;
}

void TRegistry::ReplaceValuesFile(const std::string& Text, bool HoldsSecret,
                                  const std::string& Start) {
  const std::string FileName = ValuesFileName();
  struct stat Old {};
  bool Exists = stat(FileName.c_str(), &Old) == 0;
  // A secret forces 0600; otherwise an existing file keeps its permission bits, and a new file
  // gets 0644.
  mode_t Mode = HoldsSecret ? 0600 : Exists ? (Old.st_mode & 07777) : 0644;
  // mkostemp creates the file 0600, so a secret is never readable by others on the way.
  std::string Temp = FileName + ".XXXXXX";
  TFd Fd(mkostemp(Temp.data(), O_CLOEXEC));
  if (Fd.Get() < 0)
    RaiseFailure(Start, errno, "cannot create a file in " + FDirectory);
  // RaiseFailure always throws, so Undo never returns, and the temporary file is gone before the
  // exception leaves.
  auto Undo = [&](int Err) {
    unlink(Temp.c_str());
    RaiseFailure(Start, Err, "cannot write " + FileName);
  };
  // The mode is set before any data is written, so the text is never readable under a wider mode.
  if (fchmod(Fd.Get(), Mode) != 0)
    Undo(errno);
  // Keep the owner an administrator gave the file, and give a new file the owner of its key's
  // directory (root storing a value for the service user); where that is not allowed the writer
  // owns it.
  struct stat Owner = Old;
  if (!Exists && stat(FDirectory.c_str(), &Owner) != 0) {
    Owner.st_uid = geteuid();
    Owner.st_gid = getegid();
  }
  if (Owner.st_uid != geteuid() || Owner.st_gid != getegid()) {
    if (fchown(Fd.Get(), Owner.st_uid, Owner.st_gid) != 0) {
    }
  }
  // write may take only part of the text, so it is called again from where the last call stopped.
  for (std::size_t Done = 0; Done < Text.size();) {
    ssize_t N = write(Fd.Get(), Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0)
      Undo(errno);
    Done += static_cast<std::size_t>(N);
  }
  // Flushed before the rename, so the new name never points at data not yet on disk.
  if (fsync(Fd.Get()) != 0)
    Undo(errno);
  // Closed explicitly so that an error from close is still reported and the temporary file
  // removed.
  if (int Err = Fd.Close(); Err != 0)
    Undo(Err);
  // rename replaces the old file in one step, so a reader sees either the whole old text or the
  // whole new one.
  if (rename(Temp.c_str(), FileName.c_str()) != 0)
    Undo(errno);
}

// False when no key is open or the name is absent; a read-only key or a failed write raises.
bool TRegistry::DeleteValue(const std::string& Name) {
  if (!FOpen)
    return false;
  return Modify(Name, "Failed to delete", [&](TRegistryFile& File) { return File.Remove(Name); });
}

// Creates the value or replaces it, whatever type it had; an existing value keeps its stored name
// spelling.
void TRegistry::WriteString(const std::string& Name, const std::string& Value) {
  TRegValue V{Name, TRegDataType::rdString, Value, 0, {}};
  Modify(Name, "Failed to set data for", [&](TRegistryFile& File) {
    File.Set(V);
    return true;
  });
}

void TRegistry::WriteExpandString(const std::string& Name, const std::string& Value) {
  TRegValue V{Name, TRegDataType::rdExpandString, Value, 0, {}};
  Modify(Name, "Failed to set data for", [&](TRegistryFile& File) {
    File.Set(V);
    return true;
  });
}

// Stored as a signed decimal, so -1 is written "dword -1".
void TRegistry::WriteInteger(const std::string& Name, std::int32_t Value) {
  TRegValue V{Name, TRegDataType::rdInteger, {}, Value, {}};
  Modify(Name, "Failed to set data for", [&](TRegistryFile& File) {
    File.Set(V);
    return true;
  });
}

// Each string is quoted on one line; an empty list writes "multi" alone.
void TRegistry::WriteMultiSz(const std::string& Name, const std::vector<std::string>& Value) {
  TRegValue V{Name, TRegDataType::rdMultiSz, {}, 0, Value};
  Modify(Name, "Unable to write MULTI_SZ value", [&](TRegistryFile& File) {
    File.Set(V);
    return true;
  });
}

}  // namespace pelmar
