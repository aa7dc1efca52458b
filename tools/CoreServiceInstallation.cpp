/*
 * Reads an installation JSON file into an object list, builds new or changed objects from JSON for
 * operator commands, and turns objects into text and JSON. ParseLocated drives the JSON parser
 * through TCountingIterator and TLocatingSax, giving the document plus a map from paths like
 * "zones[2].number" to character offsets. TInstallationFile then walks the service object and the
 * channel, account, group and zone lists. Each object goes through its TKind's TField table
 * (ApplyFields), CheckRequired, CheckIdAndAccount and the TNumbersInUse index, and every
 * EFieldProblem becomes an EInstallationError whose line comes from that map. NewObject and
 * ChangedObject use the same field tables and CheckPlacement against the list already loaded.
 */
#include "CoreServiceInstallation.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>

#include "CIDCommon.h"
#include "Utilities.h"

namespace pelmar::coreservice {

namespace {

// ---------------------------------------------------------------------------------------------
// Parsing with locations

// Counts the characters the JSON parser has taken. The parser reads an iterator range one
// character at a time (looking at most one character past a number), so when the SAX handler
// hears of a key or a value, the count ends on that token's last character or the one after it,
// which is on the same line.
class TCountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TCountingIterator() = default;
  // At is the current character and Begin the start of the text. Taken points at the counter
  // shared with TLocatingSax, so copies of the iterator all write to the same count.
  TCountingIterator(const char* At, const char* Begin, std::size_t* Taken)
      : FAt(At), FBegin(Begin), FTaken(Taken) {}

  reference operator*() const { return *FAt; }
  // The count is written after every step, so it is the number of characters taken so far: after
  // stepping past the third character of the text, *FTaken is 3.
  TCountingIterator& operator++() {
    ++FAt;
    *FTaken = static_cast<std::size_t>(FAt - FBegin);
    return *this;
  }
  // The old copy shares FTaken, so the count still reflects the advance made through this object.
  TCountingIterator operator++(int) {
    TCountingIterator Old = *this;
    ++*this;
    return Old;
  }
  // Only the position is compared; the parser stops when First reaches Last, and both are built
  // over the same text in ParseLocated.
  bool operator==(const TCountingIterator& Other) const { return FAt == Other.FAt; }
  bool operator!=(const TCountingIterator& Other) const { return FAt != Other.FAt; }

 private:
  const char* FAt = nullptr;
  const char* FBegin = nullptr;
  std::size_t* FTaken = nullptr;
};

// Builds the document and notes where every member and array element is: the offset of the
// last character of its key, or of the opening brace of an array element. Paths read like
// "zones[2].number". A key that appears twice in one object stops the parse.
class TLocatingSax : public nlohmann::json_sax<TJson> {
 public:
  // Taken is read at each callback to learn how far the parser has got, so it must be the counter
  // the iterators write and must outlive this handler.
  explicit TLocatingSax(const std::size_t& Taken) : FTaken(Taken) {}

  TJson Root;
  // Filled by key() for members and by Put() for array elements; Fail in TInstallationFile looks
  // paths up here to find a line.
  std::map<std::string, std::size_t> Where;
  // The first problem: a syntax error or a repeated key.
  bool Failed = false;
  // Set only by parse_error. It tells ParseLocated to add a column and the "syntax error" prefix;
  // a repeated key gets only a line.
  bool Syntax = false;
  std::size_t ErrorOffset = 0;
  std::string ErrorText;

  // Every scalar goes through Place, which stores it at the root, in the open array or under the
  // last key. Returning true lets the parse go on.
  bool null() override { return Place(nullptr); }
  bool boolean(bool Value) override { return Place(Value); }
  bool number_integer(number_integer_t Value) override { return Place(Value); }
  bool number_unsigned(number_unsigned_t Value) override { return Place(Value); }
  bool number_float(number_float_t Value, const string_t&) override { return Place(Value); }
  bool string(string_t& Value) override { return Place(Value); }
  bool binary(binary_t& Value) override { return Place(TJson::binary(Value)); }

  // Containers are placed like scalars and then pushed on FStack, so the values that follow land
  // inside them until the matching end callback pops them.
  bool start_object(std::size_t) override { return Open(TJson::object()); }
  bool start_array(std::size_t) override { return Open(TJson::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  // Duplicates are found by asking the container built so far, since every earlier member was
  // already stored there. Returning false makes sax_parse stop at once. For a fresh key,
  // operator[] creates the member as null, and the value that follows overwrites it through
  // FKeyTarget.
  bool key(string_t& Key) override {
    TLevel& Top = FStack.back();
    FKeyPath = Top.Path.empty() ? Key : Top.Path + "." + Key;
    if (Top.Container->contains(Key)) {
      Failed = true;
      ErrorOffset = Last();
      ErrorText = FKeyPath + ": the field is given twice";
      return false;
    }
    // The key's offset is noted before its value is read, so even a member whose value is a large
    // object points at the line of its key.
    Where[FKeyPath] = Last();
    FKeyTarget = &(*Top.Container)[Key];
    return true;
  }

  // Position is the count where the lexer stopped; one is taken off to point at the character it
  // choked on, and zero is kept at zero so the offset cannot wrap around.
  bool parse_error(std::size_t Position, const std::string&,
                   const nlohmann::detail::exception& E) override {
    Failed = true;
    Syntax = true;
    ErrorOffset = Position > 0 ? Position - 1 : 0;
    // nlohmann's text begins with its own position ("... parse error at line 2, column 5: ");
    // the caller names the position itself.
    std::string Text = E.what();
    // When "column " is missing, the search for ": " starts at the beginning. When no ": " is
    // found at all, the whole text is kept.
    std::size_t Column = Text.find("column ");
    std::size_t Colon = Text.find(": ", Column == std::string::npos ? 0 : Column);
    ErrorText = Colon == std::string::npos ? Text : Text.substr(Colon + 2);
    return false;
  }

 private:
  struct TLevel {
    TJson* Container;
    std::string Path;
  };

  // FTaken counts characters taken, so the last one taken sits at offset FTaken - 1; before any
  // character is taken this gives 0.
  std::size_t Last() const { return FTaken > 0 ? FTaken - 1 : 0; }

  // Puts Value where the parser is: the root, the next element of an array, or the member whose
  // key was just read. Pointers into the document stay valid because a container grows only
  // while none of its elements is open.
  TJson* Put(TJson Value, std::string& Path) {
    // An empty stack means nothing is open yet, so this value is the whole document.
    if (FStack.empty()) {
      Root = std::move(Value);
      Path.clear();
      return &Root;
    }
    TLevel& Top = FStack.back();
    if (Top.Container->is_array()) {
      // The index is the size before the push, so the first element of "zones" gets the path
      // "zones[0]" and the third "zones[2]".
      Path = Top.Path + "[" + std::to_string(Top.Container->size()) + "]";
      Where[Path] = Last();
      Top.Container->push_back(std::move(Value));
      return &Top.Container->back();
    }
    // Inside an object the member already exists (key() made it), so the value replaces the null
    // there and keeps the path key() built.
    Path = FKeyPath;
    *FKeyTarget = std::move(Value);
    return FKeyTarget;
  }
  // Scalars need neither the path nor the pointer Put returns.
  bool Place(TJson Value) {
    std::string Path;
    Put(std::move(Value), Path);
    return true;
  }
  // The container's path is kept with it on the stack, so keys and elements read inside it are
  // prefixed with it.
  bool Open(TJson Empty) {
    std::string Path;
    TJson* Container = Put(std::move(Empty), Path);
    FStack.push_back({Container, Path});
    return true;
  }
  // The parser calls the end callbacks in balance with the start callbacks, so the level popped is
  // always the one being closed.
  bool Close() {
    FStack.pop_back();
    return true;
  }

  const std::size_t& FTaken;
  std::vector<TLevel> FStack;
  // Points into the document at the member made by the last key. It is used by the next Put and
  // goes stale once that member's container grows.
  TJson* FKeyTarget = nullptr;
  std::string FKeyPath;
};

struct TParsed {
  TJson Root;
  std::map<std::string, std::size_t> Where;
};

// The offset is clamped to the text, and lines count from 1. For "{\n  \"a\"" and offset 5 there
// is one newline before it, so the line is 2.
std::size_t LineOf(const std::string& Text, std::size_t Offset) {
  Offset = std::min(Offset, Text.size());
  return 1 + static_cast<std::size_t>(std::count(Text.begin(), Text.begin() + Offset, '\n'));
}

// The column is 1-based. For "ab\ncd" and offset 4 ('d'), the newline at 2 is found and the column
// is 4 - 2 = 2. On the first line, where no newline comes before, offset 3 gives column 4.
std::size_t ColumnOf(const std::string& Text, std::size_t Offset) {
  Offset = std::min(Offset, Text.size());
  // The search starts one character back so that a newline at the offset itself belongs to the
  // line it ends, not the next. Offset 0 is handled apart so that Offset - 1 never wraps.
  std::size_t LineStart = Text.rfind('\n', Offset == 0 ? 0 : Offset - 1);
  if (Offset == 0 || LineStart == std::string::npos)
    return Offset + 1;
  return Offset - LineStart;
}

// Raises EInstallationError "file:line: message" for a repeated key and "file:line:column: syntax
// error: ..." for text that is not JSON.
TParsed ParseLocated(const std::string& Text, const std::string& FileName) {
  std::size_t Taken = 0;
  TLocatingSax Sax(Taken);
  TCountingIterator First(Text.data(), Text.data(), &Taken);
  TCountingIterator Last(Text.data() + Text.size(), Text.data(), &Taken);
  // The return value of sax_parse is not needed: every way the handler stops the parse sets
  // Failed.
  TJson::sax_parse(First, Last, &Sax);
  if (Sax.Failed) {
    std::string Where = FileName + ":" + std::to_string(LineOf(Text, Sax.ErrorOffset));
    std::string What = Sax.ErrorText;
    if (Sax.Syntax) {
      Where += ":" + std::to_string(ColumnOf(Text, Sax.ErrorOffset));
      // The prefix is added only when the library's text does not already begin with it, so the
      // message never says "syntax error" twice.
      if (What.rfind("syntax error", 0) != 0)
        What = "syntax error: " + What;
    }
    throw EInstallationError(Where + ": " + What);
  }
  return {std::move(Sax.Root), std::move(Sax.Where)};
}

// ---------------------------------------------------------------------------------------------
// Values

// A value that does not fit its field. Field is empty while the converter that raised it does
// not know the field's name.
class EFieldProblem : public Exception {
 public:
  // Field is filled in by ApplyFields or given by the checks that know which field broke a rule.
  EFieldProblem(std::string Field, std::string Message)
      : Exception(std::move(Message)), FField(std::move(Field)) {}
  const char* ClassName() const override { return "EFieldProblem"; }
  const std::string& Field() const { return FField; }
  void SetField(std::string Value) { FField = std::move(Value); }

 private:
  std::string FField;
};

// Converters call this without the field's name; ApplyFields catches the exception and sets the
// name before passing it on.
[[noreturn]] void Problem(std::string Message) {
  throw EFieldProblem("", std::move(Message));
}

// Describes a wrong value for messages. Integers are tested before other numbers, so 3 is "the
// integer 3" and 2.5 is "the number 2.5"; texts keep their quotes through dump().
std::string KindOf(const TJson& V) {
  if (V.is_number_integer())
    return "the integer " + V.dump();
  if (V.is_number())
    return "the number " + V.dump();
  if (V.is_string())
    return "the text " + V.dump();
  if (V.is_boolean())
    return V.dump();
  if (V.is_null())
    return "null";
  return V.is_array() ? "a list" : "an object";
}

// A float such as 1.0 is not an integer here and is turned away with the first message. A value of
// the wrong size gets the second: 300 for a byte says "must be from 0 to 255, not 300".
std::int64_t IntegerIn(const TJson& V, std::int64_t Min, std::int64_t Max) {
  std::string Range = std::to_string(Min) + " to " + std::to_string(Max);
  if (!V.is_number_integer())
    Problem("must be an integer from " + Range + ", not " + KindOf(V));
  // A non-negative number in the file is read as unsigned: it is checked against both ends too.
  bool Fits = V.is_number_unsigned()
                  ? V.get<std::uint64_t>() <= static_cast<std::uint64_t>(Max) &&
                        (Min <= 0 || V.get<std::uint64_t>() >= static_cast<std::uint64_t>(Min))
                  : V.get<std::int64_t>() >= Min && V.get<std::int64_t>() <= Max;
  if (!Fits)
    Problem("must be from " + Range + ", not " + V.dump());
  return V.get<std::int64_t>();
}

// Returns a reference into V, so it is valid only as long as the JSON value is.
const std::string& Text(const TJson& V) {
  if (!V.is_string())
    Problem("must be a text, not " + KindOf(V));
  return V.get_ref<const std::string&>();
}

bool Boolean(const TJson& V) {
  if (!V.is_boolean())
    Problem("must be true or false, not " + KindOf(V));
  return V.get<bool>();
}

TVariant TextOrNull(const TJson& V) {
  if (V.is_null())
    return TVariant::Null();
  if (!V.is_string())
    Problem("must be a text or null, not " + KindOf(V));
  return TVariant(V.get<std::string>());
}

// Testing the integer form first lets the message speak of an object ID. IntegerIn then limits it
// to 1 through INT32_MAX.
TVariant IdOrNull(const TJson& V) {
  if (V.is_null())
    return TVariant::Null();
  if (!V.is_number_integer())
    Problem("must be an object ID or null, not " + KindOf(V));
  return TVariant(static_cast<std::int32_t>(IntegerIn(V, 1, INT32_MAX)));
}

// Contact ID numbers are the hexadecimal digits the panel reports: account "1234" is 0x1234.
std::uint16_t HexNumber(const TJson& V, std::size_t Digits, std::uint16_t Min, std::uint16_t Max,
                        const char* What, const char* Example) {
  std::string Form = "must be 1 to " + std::to_string(Digits) +
                     " hexadecimal digits as the panel reports the " + What + " (e.g. \"" +
                     Example + "\")";
  if (!V.is_string())
    Problem(Form + ", not " + KindOf(V));
  const std::string& S = V.get_ref<const std::string&>();
  // Empty texts, texts longer than Digits and any non-hex character are refused before stoul runs.
  // With at most four digits, stoul cannot overflow. The & 0xFF keeps the argument of isxdigit in
  // the unsigned char range for negative chars.
  if (S.empty() || S.size() > Digits ||
      !std::all_of(S.begin(), S.end(), [](char C) { return std::isxdigit(C & 0xFF) != 0; }))
    Problem(Form + ", not " + V.dump());
  unsigned long N = std::stoul(S, nullptr, 16);
  // The range is printed padded to the field's width, so the message uses the same form the panel
  // reports. A group given as "00" is refused this way, since group numbers start at 1.
  if (N < Min || N > Max) {
    char Range[64];
    std::snprintf(Range, sizeof Range, "%0*X to %0*X", static_cast<int>(Digits), Min,
                  static_cast<int>(Digits), Max);
    Problem(std::string(What) + " numbers run from " + Range + ", not " + V.dump());
  }
  return static_cast<std::uint16_t>(N);
}

// Uppercase and zero-padded to Digits: 3 with 3 digits is "003", 0xAB with 2 is "AB". Values wider
// than Digits keep all their digits.
std::string HexDigits(unsigned Value, int Digits) {
  char Buf[16];
  std::snprintf(Buf, sizeof Buf, "%0*X", Digits, Value);
  return Buf;
}

// Reads N decimal digits at At into Out.
bool DigitsAt(const std::string& S, std::size_t At, std::size_t N, int& Out) {
  // The bounds are checked first, so S is never read past its end. On failure Out may hold a
  // partial value, which callers ignore.
  if (At + N > S.size())
    return false;
  Out = 0;
  for (std::size_t I = At; I < At + N; ++I) {
    if (!std::isdigit(S[I] & 0xFF))
      return false;
    Out = Out * 10 + (S[I] - '0');
  }
  return true;
}

// "hh:mm" or "hh:mm:ss" at At, up to the end of S, as seconds of the day; -1 when malformed.
int TimeOfDay(const std::string& S, std::size_t At) {
  // The length is checked before S[At + 2] is read. With At = 0, "07:30" gives 27000 and
  // "07:30:15" gives 27015.
  int H = 0, M = 0, Sec = 0;
  if (!DigitsAt(S, At, 2, H) || S.size() < At + 5 || S[At + 2] != ':' || !DigitsAt(S, At + 3, 2, M))
    return -1;
  // The time must run exactly to the end of S, 5 or 8 characters after At, so "07:30x" and
  // "07:30:1" are refused.
  if (S.size() != At + 5 &&
      (S.size() != At + 8 || S[At + 5] != ':' || !DigitsAt(S, At + 6, 2, Sec)))
    return -1;
  // Hours run 0 to 23, so "24:00" is refused.
  if (H > 23 || M > 59 || Sec > 59)
    return -1;
  return (H * 60 + M) * 60 + Sec;
}

TVariant TimeOrNull(const TJson& V) {
  if (V.is_null())
    return TVariant::Null();
  const char* Form = "must be a time of day \"hh:mm\" or \"hh:mm:ss\", or null";
  if (!V.is_string())
    Problem(std::string(Form) + ", not " + KindOf(V));
  int Seconds = TimeOfDay(V.get<std::string>(), 0);
  if (Seconds < 0)
    Problem(std::string(Form) + ", not " + V.dump());
  // Stored as a fraction of a day: "07:30" is 27000 / 86400 = 0.3125. TimeText turns it back into
  // "07:30".
  return TVariant::DateTime(Seconds / 86400.0);
}

bool LeapYear(int Y) {
  return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
}

// "YYYY-MM-DD", optionally followed by " hh:mm[:ss]"; null is 0 (no date).
TDateTime DateTimeOrNull(const TJson& V) {
  if (V.is_null())
    return 0;
  const char* Form = "must be a date \"YYYY-MM-DD\" or \"YYYY-MM-DD hh:mm[:ss]\", or null";
  if (!V.is_string())
    Problem(std::string(Form) + ", not " + KindOf(V));
  const std::string& S = V.get_ref<const std::string&>();
  int Y = 0, Mo = 0, D = 0;
  // S.size() >= 10 is tested before S[4] and S[7] are read. Years start at 1900.
  bool Ok = DigitsAt(S, 0, 4, Y) && S.size() >= 10 && S[4] == '-' && DigitsAt(S, 5, 2, Mo) &&
            S[7] == '-' && DigitsAt(S, 8, 2, D) && Y >= 1900 && Mo >= 1 && Mo <= 12 && D >= 1;
  if (Ok) {
    static const int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gains a day only in leap years: "2024-02-29" is accepted, "2023-02-29" and
    // "1900-02-29" are not.
    Ok = D <= Days[Mo - 1] + (Mo == 2 && LeapYear(Y) ? 1 : 0);
  }
  int Seconds = 0;
  // The time may follow a blank or a 'T' and must fill the rest of the text. "2024-05-01 " with
  // nothing after the blank fails in TimeOfDay.
  if (Ok && S.size() > 10) {
    Ok = (S[10] == ' ' || S[10] == 'T');
    Seconds = Ok ? TimeOfDay(S, 11) : -1;
    Ok = Seconds >= 0;
  }
  if (!Ok)
    Problem(std::string(Form) + ", not " + V.dump());
  // The date value plus the time as a fraction of a day: "2024-05-01 07:30" adds 0.3125 to the
  // day.
  return EncodeDate(Y, Mo, D) + Seconds / 86400.0;
}

// Only the fraction of the value is used. It is rounded to whole seconds, and the % 86400 turns a
// value that rounds up to a full day into "00:00". Seconds are shown only when they are not zero:
// 0.3125 gives "07:30".
std::string TimeText(double Value) {
  double Fraction = Value - std::floor(Value);
  auto Seconds = static_cast<long>(std::llround(Fraction * 86400.0)) % 86400;
  char Buf[16];
  if (Seconds % 60 == 0)
    std::snprintf(Buf, sizeof Buf, "%02ld:%02ld", Seconds / 3600, Seconds / 60 % 60);
  else
    std::snprintf(Buf, sizeof Buf, "%02ld:%02ld:%02ld", Seconds / 3600, Seconds / 60 % 60,
                  Seconds % 60);
  return Buf;
}

// Midnight is written as the date alone, other times to the second; milliseconds are dropped. Both
// forms are ones DateTimeOrNull reads back.
TJson DateTimeJson(TDateTime Value) {
  if (Value == 0)
    return nullptr;
  int Y, Mo, D, H, Mi, S, Ms;
  DecodeDateTime(Value, Y, Mo, D, H, Mi, S, Ms);
  char Buf[32];
  if (H == 0 && Mi == 0 && S == 0)
    std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02d", Y, Mo, D);
  else
    std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02d %02d:%02d:%02d", Y, Mo, D, H, Mi, S);
  return Buf;
}

// Date variants hold a time of day here (as TimeOrNull makes them), so they are written as
// "hh:mm". Types not listed are written as integers.
TJson VariantJson(const TVariant& V) {
  switch (V.VarType()) {
    case TVarType::Empty:
    case TVarType::Null:
      return nullptr;
    case TVarType::Boolean:
      return V.AsBoolean();
    case TVarType::Date:
      return TimeText(V.AsDouble());
    case TVarType::Single:
    case TVarType::Double:
    case TVarType::Currency:
      return V.AsDouble();
    case TVarType::String:
    case TVarType::OleStr:
      return V.AsString();
    default:
      return V.AsInt64();
  }
}

// "01 02 AB" (blanks optional) into bytes.
std::string BytesFromHex(const TJson& V) {
  // Blanks may stand anywhere, so "0102 AB" and "01 02 AB" give the same three bytes, and "1 2"
  // gives the single byte 0x12. An odd count of digits is refused, and an empty text gives no
  // bytes.
  const char* Form = "must be hexadecimal bytes such as \"01 02 AB\"";
  if (!V.is_string())
    Problem(std::string(Form) + ", not " + KindOf(V));
  std::string Digits;
  for (char C : V.get<std::string>()) {
    if (C == ' ')
      continue;
    if (!std::isxdigit(C & 0xFF))
      Problem(std::string(Form) + ", not " + V.dump());
    Digits += C;
  }
  if (Digits.size() % 2 != 0)
    Problem(std::string(Form) + ", not " + V.dump());
  std::string Bytes;
  for (std::size_t I = 0; I < Digits.size(); I += 2)
    Bytes += static_cast<char>(std::stoul(Digits.substr(I, 2), nullptr, 16));
  return Bytes;
}

// ---------------------------------------------------------------------------------------------
// Fields

// How a field's value is written on a command line: as a text (quotes optional), or as a JSON
// literal (a number, true, false, null).
enum class TForm { Text, Literal };

// Apply converts a JSON value and stores it, raising EFieldProblem when it does not fit. Get gives
// the value in the form the file uses. Form and Nullable are used only by FieldValueFromText to
// decide how a command-line word is read.
struct TField {
  const char* Name;
  TForm Form;
  bool Nullable;
  void (*Apply)(TCustomSysObject& Obj, const TJson& Value);
  TJson (*Get)(TCustomSysObject& Obj);
};

// Unchecked cast: it holds only because every field table is used solely with objects of its own
// kind.
template <class T>
T& As(TCustomSysObject& Obj) {
  return static_cast<T&>(Obj);
}

// The service object's ID must equal ServiceNumber, since the loader and the service find it by
// that number. Other objects may take any ID from 1 up.
const TField IdField{"id", TForm::Literal, false,
                     [](TCustomSysObject& O, const TJson& V) {
                       auto ID = static_cast<std::int32_t>(IntegerIn(V, 1, INT32_MAX));
                       if (dynamic_cast<TSysService*>(&O) != nullptr && ID != ServiceNumber)
                         Problem("the service object's ID is the service number " +
                                 std::to_string(ServiceNumber) + ", not " + V.dump());
                       O.SetID(ID);
                     },
                     [](TCustomSysObject& O) -> TJson { return O.ID(); }};

const TField NameField{"name", TForm::Text, false,
                       [](TCustomSysObject& O, const TJson& V) { O.SetName(Text(V)); },
                       [](TCustomSysObject& O) -> TJson { return O.Name(); }};

const TField EnabledField{"enabled", TForm::Literal, false,
                          [](TCustomSysObject& O, const TJson& V) { O.SetEnabled(Boolean(V)); },
                          [](TCustomSysObject& O) -> TJson { return O.Enabled(); }};

const TField DescriptionField{
    "description", TForm::Text, true,
    [](TCustomSysObject& O, const TJson& V) { O.SetDescription(TextOrNull(V)); },
    [](TCustomSysObject& O) { return VariantJson(O.Description()); }};

// WithCommonFields puts these after each kind's own fields.
const TField AttrFields[] = {
    {"attrFlag", TForm::Literal, false,
     [](TCustomSysObject& O, const TJson& V) { O.SetAttrFlag(Boolean(V)); },
     [](TCustomSysObject& O) -> TJson { return O.AttrFlag(); }},
    {"attrByte1", TForm::Literal, false,
     [](TCustomSysObject& O, const TJson& V) {
       O.SetAttrByte1(static_cast<std::uint8_t>(IntegerIn(V, 0, 255)));
     },
     [](TCustomSysObject& O) -> TJson { return O.AttrByte1(); }},
    {"attrByte2", TForm::Literal, false,
     [](TCustomSysObject& O, const TJson& V) {
       O.SetAttrByte2(static_cast<std::uint8_t>(IntegerIn(V, 0, 255)));
     },
     [](TCustomSysObject& O) -> TJson { return O.AttrByte2(); }},
};

// Shared by the account, group and zone tables. The value is an object ID or null; no check is
// made that the ID exists.
const TField LinkField{
    "link", TForm::Literal, true,
    [](TCustomSysObject& O, const TJson& V) { As<TCIDObject>(O).SetLinkObject(IdOrNull(V)); },
    [](TCustomSysObject& O) { return VariantJson(As<TCIDObject>(O).LinkObject()); }};

// This field belongs only to the group and zone tables, so any object that is not a zone is
// treated as a group. Whether the ID names an account is checked later, by CheckIdAndAccount.
const TField AccountRefField{"account", TForm::Literal, false,
                             [](TCustomSysObject& O, const TJson& V) {
                               auto ID = static_cast<std::int32_t>(IntegerIn(V, 1, INT32_MAX));
                               if (auto* Z = dynamic_cast<TCIDZone*>(&O))
                                 Z->SetAccountID(ID);
                               else
                                 As<TCIDGroup>(O).SetAccountID(ID);
                             },
                             [](TCustomSysObject& O) -> TJson {
                               if (auto* Z = dynamic_cast<TCIDZone*>(&O))
                                 return Z->AccountID();
                               return As<TCIDGroup>(O).AccountID();
                             }};

const std::vector<TField> ServiceFields = {
    {"versionMajor", TForm::Literal, false,
     [](TCustomSysObject& O, const TJson& V) {
       As<TSysService>(O).SetVersionMajor(static_cast<std::uint16_t>(IntegerIn(V, 0, 65535)));
     },
     [](TCustomSysObject& O) -> TJson { return As<TSysService>(O).VersionMajor(); }},
    {"versionMinor", TForm::Literal, false,
     [](TCustomSysObject& O, const TJson& V) {
       As<TSysService>(O).SetVersionMinor(static_cast<std::uint16_t>(IntegerIn(V, 0, 65535)));
     },
     [](TCustomSysObject& O) -> TJson { return As<TSysService>(O).VersionMinor(); }},
    {"buildDate", TForm::Text, true,
     [](TCustomSysObject& O, const TJson& V) {
       As<TSysService>(O).SetBuildDate(DateTimeOrNull(V));
     },
     [](TCustomSysObject& O) { return DateTimeJson(As<TSysService>(O).BuildDate()); }},
    {"infoText", TForm::Text, false,
     [](TCustomSysObject& O, const TJson& V) { As<TSysService>(O).SetInfoText(Text(V)); },
     [](TCustomSysObject& O) -> TJson { return As<TSysService>(O).InfoText(); }},
    {"infoDate", TForm::Text, true,
     [](TCustomSysObject& O, const TJson& V) { As<TSysService>(O).SetInfoDate(DateTimeOrNull(V)); },
     [](TCustomSysObject& O) { return DateTimeJson(As<TSysService>(O).InfoDate()); }},
    {"config", TForm::Text, false,
     [](TCustomSysObject& O, const TJson& V) {
       // The buffer is emptied first, so the new bytes replace the old configuration instead of
       // being added to it.
       std::string Bytes = BytesFromHex(V);
       TBufferProtocol& Config = As<TSysService>(O).Config();
       Config.SetSize(0);
       Config.WriteData(static_cast<std::int32_t>(Bytes.size()), Bytes.data());
     },
     [](TCustomSysObject& O) -> TJson {
       TBufferProtocol& Config = As<TSysService>(O).Config();
       // Written as spaced hex bytes, the form BytesFromHex reads.
       return HexText(Config.Data(), static_cast<std::size_t>(Config.Size()));
     }},
};

const std::vector<TField> ChannelFields = {
    {"comType", TForm::Text, false,
     [](TCustomSysObject& O, const TJson& V) {
       // Comparing the JSON value with a string never matches a non-string, so a number such as 1
       // falls through to the error, which names what was given.
       if (V == "serial")
         As<TCIDChannel>(O).SetComType(0);
       else if (V == "tcp")
         As<TCIDChannel>(O).SetComType(1);
       else if (V == "dc09")
         As<TCIDChannel>(O).SetComType(2);
       else
         Problem("must be \"serial\", \"tcp\" or \"dc09\", not " + KindOf(V));
     },
     [](TCustomSysObject& O) -> TJson {
       std::uint8_t T = As<TCIDChannel>(O).ComType();
       // Type numbers other than 0, 1 and 2 are shown as numbers, which the setter above does not
       // accept back.
       return T == 0 ? TJson("serial") : T == 1 ? TJson("tcp") : T == 2 ? TJson("dc09") : TJson(T);
     }},
    {"comAddress", TForm::Text, false,
     [](TCustomSysObject& O, const TJson& V) { As<TCIDChannel>(O).SetComAddress(Text(V)); },
     [](TCustomSysObject& O) -> TJson { return As<TCIDChannel>(O).ComAddress(); }},
    {"ackEvents", TForm::Literal, false,
     [](TCustomSysObject& O, const TJson& V) { As<TCIDChannel>(O).SetAckEvents(Boolean(V)); },
     [](TCustomSysObject& O) -> TJson { return As<TCIDChannel>(O).AckEvents(); }},
    {"receiverTimeout", TForm::Literal, false,
     [](TCustomSysObject& O, const TJson& V) {
       // 1 through 32767 fits the int16 the setter takes.
       As<TCIDChannel>(O).SetReceiverTimeout(static_cast<std::int16_t>(IntegerIn(V, 1, 32767)));
     },
     [](TCustomSysObject& O) -> TJson { return As<TCIDChannel>(O).ReceiverTimeout(); }},
    // No link: a channel's record does not carry one, so the service would never see it.
};

const std::vector<TField> AccountFields = {
    {"number", TForm::Text, false,
     [](TCustomSysObject& O, const TJson& V) {
       // Any four hex digits: "0000" to "FFFF".
       As<TCIDAccount>(O).SetAccountIdx(HexNumber(V, 4, 0, 0xFFFF, "account", "1234"));
     },
     [](TCustomSysObject& O) -> TJson { return HexDigits(As<TCIDAccount>(O).AccountIdx(), 4); }},
    {"testReport", TForm::Text, true,
     [](TCustomSysObject& O, const TJson& V) { As<TCIDAccount>(O).SetTestReport(TimeOrNull(V)); },
     [](TCustomSysObject& O) { return VariantJson(As<TCIDAccount>(O).TestReport()); }},
    {"maintenance", TForm::Literal, false,
     [](TCustomSysObject& O, const TJson& V) { As<TCIDAccount>(O).SetMaintenance(Boolean(V)); },
     [](TCustomSysObject& O) -> TJson { return As<TCIDAccount>(O).Maintenance(); }},
    LinkField,
};

const std::vector<TField> GroupFields = {
    AccountRefField,
    {"number", TForm::Text, false,
     [](TCustomSysObject& O, const TJson& V) {
       // Group numbers start at 1 and are two hex digits, up to TCIDGroup::MaxGroupIdx.
       As<TCIDGroup>(O).SetGroupIdx(HexNumber(V, 2, 1, TCIDGroup::MaxGroupIdx, "group", "01"));
     },
     [](TCustomSysObject& O) -> TJson { return HexDigits(As<TCIDGroup>(O).GroupIdx(), 2); }},
    LinkField,
};

const std::vector<TField> ZoneFields = {
    AccountRefField,
    {"number", TForm::Text, false,
     [](TCustomSysObject& O, const TJson& V) {
       // Zone numbers start at 1 and are three hex digits, up to TCIDZone::MaxZoneIdx.
       As<TCIDZone>(O).SetZoneIdx(HexNumber(V, 3, 1, TCIDZone::MaxZoneIdx, "zone", "003"));
     },
     [](TCustomSysObject& O) -> TJson { return HexDigits(As<TCIDZone>(O).ZoneIdx(), 3); }},
    {"zoneType", TForm::Literal, false,
     [](TCustomSysObject& O, const TJson& V) {
       // Any int32 is accepted; the value is not checked against a list of zone types.
       As<TCIDZone>(O).SetZoneType(static_cast<std::int32_t>(IntegerIn(V, INT32_MIN, INT32_MAX)));
     },
     [](TCustomSysObject& O) -> TJson { return As<TCIDZone>(O).ZoneType(); }},
    LinkField,
};

using TMake = std::unique_ptr<TCustomSysObject> (*)(bool Clone, TCustomSysObject* Source);

// Clone asks for a copy of Source; ChangedObject passes the object to change, and NewObject passes
// nullptr.
template <class T>
std::unique_ptr<TCustomSysObject> Make(bool Clone, TCustomSysObject* Source) {
  if (Clone)
    return TCustomSysObject::CreateClone<T>(Source);
  return TCustomSysObject::Create<T>();
}

// A kind of object the installation holds, with its fields in the order the file shows them.
struct TKind {
  std::string TypeName;  // "Zone"
  std::string ListName;  // "zones"
  std::vector<std::string> Required;
  std::vector<TField> Fields;
  TMake MakeObject;
};

// Order: id, name, enabled, description, the kind's own fields, then the attribute fields.
// FieldNames lists them in this order in messages.
std::vector<TField> WithCommonFields(const std::vector<TField>& Own) {
  std::vector<TField> All = {IdField, NameField, EnabledField, DescriptionField};
  All.insert(All.end(), Own.begin(), Own.end());
  All.insert(All.end(), std::begin(AttrFields), std::end(AttrFields));
  return All;
}

// The service is a single object under "service", not a list. Nothing is required, because
// LoadInto gives it an ID, service ID and name before the file's fields are applied.
const TKind& ServiceKind() {
  static const TKind K{TSysService::ClassTypeName(),
                       "service",
                       {},
                       WithCommonFields(ServiceFields),
                       Make<TDefaultSysService>};
  return K;
}

// The kinds of Contact ID objects, in the order the file is read (accounts before the groups
// and zones that name them).
const std::vector<TKind>& CIDKinds() {
  // The order matters: a group or zone is checked against the objects already added, so its
  // account must be loaded before it.
  static const std::vector<TKind> Kinds = {
      {TCIDChannel::ClassTypeName(),
       "channels",
       {"id"},
       WithCommonFields(ChannelFields),
       Make<TCIDChannel>},
      {TCIDAccount::ClassTypeName(),
       "accounts",
       {"id", "number"},
       WithCommonFields(AccountFields),
       Make<TCIDAccount>},
      {TCIDGroup::ClassTypeName(),
       "groups",
       {"id", "account", "number"},
       WithCommonFields(GroupFields),
       Make<TCIDGroup>},
      {TCIDZone::ClassTypeName(),
       "zones",
       {"id", "account", "number"},
       WithCommonFields(ZoneFields),
       Make<TCIDZone>},
  };
  return Kinds;
}

// Matches type names exactly; NewObject compares the "type" it is given without regard to case.
const TKind* KindOfType(const std::string& TypeName) {
  if (TypeName == ServiceKind().TypeName)
    return &ServiceKind();
  for (const TKind& K : CIDKinds())
    if (K.TypeName == TypeName)
      return &K;
  return nullptr;
}

const TField* FindField(const TKind& Kind, const std::string& Name) {
  for (const TField& F : Kind.Fields)
    if (Name == F.Name)
      return &F;
  return nullptr;
}

std::string FieldNames(const TKind& Kind) {
  std::string Names;
  for (const TField& F : Kind.Fields)
    Names += (Names.empty() ? "" : ", ") + std::string(F.Name);
  return Names;
}

std::string Lower(std::string S) {
  for (char& C : S)
    C = static_cast<char>(std::tolower(C & 0xFF));
  return S;
}

// Applies every member of Fields but Skip to Obj. Raises EFieldProblem naming the field.
void ApplyFields(const TKind& Kind, TCustomSysObject& Obj, const TJson& Fields,
                 const char* Skip = nullptr) {
  // Skip lets NewObject pass over "type", which selects the kind and is not a field.
  for (const auto& [Name, Value] : Fields.items()) {
    if (Skip != nullptr && Name == Skip)
      continue;
    const TField* F = FindField(Kind, Name);
    if (F == nullptr)
      throw EFieldProblem(Name, "unknown field; the fields of " + Lower(Kind.TypeName) +
                                    " objects are " + FieldNames(Kind));
    // A converter's EFieldProblem is given the field's name and the same exception is rethrown.
    // Any other Exception comes from the object's setter and is rewrapped with the name.
    try {
      F->Apply(Obj, Value);
    } catch (EFieldProblem& E) {
      E.SetField(Name);
      throw;
    } catch (const Exception& E) {
      // A limit of the object's own setter.
      throw EFieldProblem(Name, E.Message());
    }
  }
}

// Only presence is checked here; the values were already checked by ApplyFields.
void CheckRequired(const TKind& Kind, const TJson& Fields) {
  for (const std::string& Name : Kind.Required)
    if (!Fields.contains(Name))
      throw EFieldProblem("", "missing field \"" + Name + "\"");
}

// The numbers that must be unique, each with the first object that has it: account numbers in
// the installation, group and zone numbers within their account. Loading a file checks every
// object against this index instead of against the whole list, which would cost a station's
// installation of 100 000 objects minutes.
class TNumbersInUse {
 public:
  // The loader starts empty and adds each object after it has passed its checks, so every object
  // is compared only with those before it.
  TNumbersInUse() = default;
  // The numbers of the objects of List, in list order, leaving out the object with the ID Except.
  TNumbersInUse(const TSysObjectList& List, std::int32_t Except) {
    for (std::int32_t I = 0; I < List.Count(); ++I)
      if (List.Items(I)->ID() != Except)
        Add(*List.Items(I));
  }

  // Raises EFieldProblem when an object of the index has the number of Obj.
  void Check(TCustomSysObject& Obj) const {
    // Groups and zones are keyed by account ID and number, so group 01 may exist once in each
    // account. The message names the first object that holds the number.
    if (auto* G = dynamic_cast<TCIDGroup*>(&Obj)) {
      if (auto It = FGroups.find({G->AccountID(), G->GroupIdx()}); It != FGroups.end())
        throw EFieldProblem("number", "group " + HexDigits(G->GroupIdx(), 2) + " of account " +
                                          std::to_string(G->AccountID()) + " is already " +
                                          Describe(*It->second));
    } else if (auto* Z = dynamic_cast<TCIDZone*>(&Obj)) {
      if (auto It = FZones.find({Z->AccountID(), Z->ZoneIdx()}); It != FZones.end())
        throw EFieldProblem("number", "zone " + HexDigits(Z->ZoneIdx(), 3) + " of account " +
                                          std::to_string(Z->AccountID()) + " is already " +
                                          Describe(*It->second));
    } else if (auto* A = dynamic_cast<TCIDAccount*>(&Obj)) {
      if (auto It = FAccounts.find(A->AccountIdx()); It != FAccounts.end())
        throw EFieldProblem("number", "account number " + HexDigits(A->AccountIdx(), 4) +
                                          " is already " + Describe(*It->second));
    }
  }

  // Adds the number of Obj unless an object has it already.
  void Add(TCustomSysObject& Obj) {
    // emplace leaves an existing entry alone, so the index keeps the first object with each
    // number.
    if (auto* G = dynamic_cast<TCIDGroup*>(&Obj))
      FGroups.emplace(std::pair{G->AccountID(), G->GroupIdx()}, G);
    else if (auto* Z = dynamic_cast<TCIDZone*>(&Obj))
      FZones.emplace(std::pair{Z->AccountID(), Z->ZoneIdx()}, Z);
    else if (auto* A = dynamic_cast<TCIDAccount*>(&Obj))
      FAccounts.emplace(A->AccountIdx(), A);
  }

 private:
  using TMemberKey = std::pair<std::int32_t, std::uint16_t>;  // the account's ID, the number
  // Pointers into the objects of the list; the index must not outlive them.
  std::map<std::uint16_t, TCustomSysObject*> FAccounts;
  std::map<TMemberKey, TCustomSysObject*> FGroups;
  std::map<TMemberKey, TCustomSysObject*> FZones;
};

// Raises EFieldProblem when Obj cannot join List: its ID is taken (unless it replaces the object
// of that ID) or its account is missing. The numbers are Numbers' affair.
void CheckIdAndAccount(const TSysObjectList& List, TCustomSysObject& Obj, bool Replaces) {
  // Replaces skips the ID test, because a changed object keeps the ID of the one it replaces.
  TCustomSysObject* Other = nullptr;
  if (!Replaces && List.FindById(Obj.ID(), Other))
    throw EFieldProblem("id", "ID " + std::to_string(Obj.ID()) + " is already " + Describe(*Other));

  auto* Group = dynamic_cast<TCIDGroup*>(&Obj);
  auto* Zone = dynamic_cast<TCIDZone*>(&Obj);
  // A group or zone must name an object that exists and is an account; "account": 7 where 7 is a
  // zone is refused with that zone's description.
  if (Group != nullptr || Zone != nullptr) {
    std::int32_t AccountID = Group != nullptr ? Group->AccountID() : Zone->AccountID();
    if (!List.FindById(AccountID, Other))
      throw EFieldProblem("account", "no account has the ID " + std::to_string(AccountID));
    if (dynamic_cast<TCIDAccount*>(Other) == nullptr)
      throw EFieldProblem("account", Describe(*Other) + " is not an account");
  }
}

// Raises EFieldProblem when Obj does not fit List: its ID is taken (unless it replaces the
// object of that ID), its account is missing, or its number is already used where numbers must
// be unique (account numbers in the installation, group and zone numbers in their account).
void CheckPlacement(const TSysObjectList& List, TCustomSysObject& Obj, bool Replaces) {
  // Builds a fresh index from the whole list and leaves out Obj's ID; this is done for one object
  // per command, whereas the loader keeps its index.
  CheckIdAndAccount(List, Obj, Replaces);
  TNumbersInUse(List, Obj.ID()).Check(Obj);
}

// Joins field and message, e.g. "number: group 01 of account 10 is already ..."; a problem with no
// field gives the message alone.
std::string ProblemText(const EFieldProblem& E) {
  return E.Field().empty() ? E.Message() : E.Field() + ": " + E.Message();
}

// The text of an installation file, parsed, being read into an object list. Every error is
// raised as EInstallationError "file:line: path: message", the line being that of the path or
// of the nearest enclosing member or element the parser saw.
class TInstallationFile {
 public:
  // Raises EInstallationError for text that is not JSON. Text and FileName must outlive the
  // object.
  TInstallationFile(const std::string& Text, const std::string& FileName)
      : FText(Text), FFileName(FileName), FDoc(ParseLocated(Text, FileName)) {}

  // Adds the service object and the file's channels, accounts, groups and zones to Objects, in
  // that order, until the first error.
  void LoadInto(TSysObjectList& Objects) const {
    // The root must be an object; an array or a number is reported with the file name and no line.
    const TJson& Root = FDoc.Root;
    if (!Root.is_object())
      Fail("", "the installation must be a JSON object, not " + KindOf(Root));
    // Unknown root members are refused before any object is built.
    CheckListNames();

    TNumbersInUse Numbers;
    // The service gets its defaults first: ID and service ID ServiceNumber, name "ContactID".
    // Fields given under "service" then override them. When the file has no "service", an empty
    // object keeps the defaults.
    auto Service = ServiceKind().MakeObject(false, nullptr);
    Service->SetID(ServiceNumber);
    Service->SetServiceID(ServiceNumber);
    Service->SetName("ContactID");
    Add(Objects, Numbers, ServiceKind(), Root.value("service", TJson::object()), "service",
        std::move(Service));

    // Lists are read in the order CIDKinds gives, not the order of the file; a list that is absent
    // is skipped.
    for (const TKind& Kind : CIDKinds()) {
      if (!Root.contains(Kind.ListName))
        continue;
      const TJson& List = Root[Kind.ListName];
      if (!List.is_array())
        Fail(Kind.ListName, "must be a list of objects, not " + KindOf(List));
      // Each element gets a path such as "zones[2]", which Fail uses to find its line.
      for (std::size_t I = 0; I < List.size(); ++I)
        Add(Objects, Numbers, Kind, List[I], Kind.ListName + "[" + std::to_string(I) + "]",
            Kind.MakeObject(false, nullptr));
    }
  }

 private:
  // Walks up the path until it finds a place the parser noted: "zones[2].number" is tried, then
  // "zones[2]", then "zones". When nothing matches, the message carries the file name without a
  // line.
  [[noreturn]] void Fail(const std::string& Path, const std::string& Message) const {
    std::string Where = FFileName;
    for (std::string P = Path; !P.empty();) {
      auto It = FDoc.Where.find(P);
      if (It != FDoc.Where.end()) {
        Where += ":" + std::to_string(LineOf(FText, It->second));
        break;
      }
      // Cutting at the last '.' or '[' drops one step: "zones[2].number" becomes "zones[2]", and
      // "zones[2]" becomes "zones".
      std::size_t Cut = P.find_last_of(".[");
      P = Cut == std::string::npos ? std::string() : P.substr(0, Cut);
    }
    throw EInstallationError(Where + ": " + (Path.empty() ? "" : Path + ": ") + Message);
  }

  // Raises for a member of the root that names no list of objects.
  void CheckListNames() const {
    // "service" is a member of the root like the list names, so it is allowed here too.
    for (const auto& [Name, Value] : FDoc.Root.items()) {
      bool Known = Name == ServiceKind().ListName;
      for (const TKind& K : CIDKinds())
        Known = Known || Name == K.ListName;
      if (!Known)
        Fail(Name, "unknown field; an installation has service, channels, accounts, groups, zones");
    }
  }

  // Gives Obj the fields of Given, checks it against Objects and the Numbers they use, and adds
  // it to both.
  void Add(TSysObjectList& Objects, TNumbersInUse& Numbers, const TKind& Kind, const TJson& Given,
           const std::string& Path, std::unique_ptr<TCustomSysObject> Obj) const {
    // An element that is not an object is reported at its own path, e.g. "zones[2]: must be an
    // object, not the integer 5".
    if (!Given.is_object())
      Fail(Path, "must be an object, not " + KindOf(Given));
    // The order fixes which problem is reported first: a bad value, then a missing field, then the
    // ID or account, then a number in use.
    try {
      ApplyFields(Kind, *Obj, Given);
      CheckRequired(Kind, Given);
      CheckIdAndAccount(Objects, *Obj, false);
      Numbers.Check(*Obj);
    } catch (const EFieldProblem& E) {
      // A problem with a field name is placed at "zones[2].number"; one without, such as a missing
      // field, at the element itself.
      Fail(E.Field().empty() ? Path : Path + "." + E.Field(), E.Message());
    }
    // The object reaches the index and the list only after every check has passed.
    Numbers.Add(*Obj);
    Objects.Add(Obj.get());
    // The list now holds the object, so the unique_ptr gives it up to keep it from being deleted
    // here.
    Obj.release();
  }

  const std::string& FText;
  const std::string& FFileName;
  TParsed FDoc;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TInstallation

TInstallation::TInstallation() {
  // Records read from a buffer into the list are turned into objects of their own kind by
  // CreateFromRecord.
  FObjects.OnCreateObject = [](TBufferProtocol& Buffer) { return CreateFromRecord(Buffer); };
}

// Gives nullptr when no object has the ID.
TCustomSysObject* TInstallation::Find(std::int32_t ID) const {
  TCustomSysObject* Obj = nullptr;
  FObjects.FindById(ID, Obj);
  return Obj;
}

// Binary mode keeps the bytes as they are, so offsets, lines and columns count the file's own
// characters. errno is read right after the open fails.
void TInstallation::LoadFromFile(const std::string& FileName) {
  std::ifstream In(FileName, std::ios::binary);
  if (!In)
    throw EInstallationError(FileName + ": cannot read the file: " + SysErrorMessage(errno));
  std::ostringstream Text;
  Text << In.rdbuf();
  LoadFromText(Text.str(), FileName);
}

// The list is cleared first. When the file has an error, the list keeps the objects added before
// it, since LoadInto stops at the first error.
void TInstallation::LoadFromText(const std::string& Text, const std::string& FileName) {
  FObjects.Clear();
  TInstallationFile(Text, FileName).LoadInto(FObjects);
}

// Builds a detached channel, account, group or zone from JSON and checks it against the
// installation; the list is not changed, and the caller decides what to do with the object.
std::unique_ptr<TCustomSysObject> TInstallation::NewObject(const TJson& Given) const {
  if (!Given.is_object())
    throw EInstallationError("the object must be a JSON object, not " + KindOf(Given));
  const TKind* Kind = nullptr;
  std::string Types;
  // Every kind's name is collected for the message, and "type" is compared without regard to case.
  // The service kind is not offered, so a new object is never a service.
  for (const TKind& K : CIDKinds()) {
    Types += (Types.empty() ? "" : ", ") + K.TypeName;
    if (Given.contains("type") && Given["type"].is_string() &&
        Lower(Given["type"].get<std::string>()) == Lower(K.TypeName))
      Kind = &K;
  }
  if (Kind == nullptr)
    throw EInstallationError("type: must be one of " + Types +
                             (Given.contains("type") ? ", not " + KindOf(Given["type"]) : ""));
  // Raises EInstallationError "field: message" with no file or line, for commands.
  std::unique_ptr<TCustomSysObject> Obj = Kind->MakeObject(true, nullptr);
  try {
    ApplyFields(*Kind, *Obj, Given, "type");
    CheckRequired(*Kind, Given);
    CheckPlacement(FObjects, *Obj, false);
  } catch (const EFieldProblem& E) {
    throw EInstallationError(ProblemText(E));
  }
  return Obj;
}

// Copies the object, applies only the given fields, and checks the copy as a replacement of the
// original, whose ID it keeps. The installation itself is left as it was.
std::unique_ptr<TCustomSysObject> TInstallation::ChangedObject(std::int32_t ID,
                                                               const TJson& Fields) const {
  TCustomSysObject* Source = Find(ID);
  if (Source == nullptr)
    throw EInstallationError("no object has the ID " + std::to_string(ID));
  const TKind* Kind = KindOfType(Source->TypeName());
  if (Kind == nullptr)
    throw EInstallationError(Describe(*Source) + " is of a type this tool does not change");
  // Refused up front, since CheckPlacement skips the ID test for replacements and the copy must
  // keep the original's ID.
  if (Fields.contains("id"))
    throw EInstallationError("id: the ID of an object cannot be changed");
  std::unique_ptr<TCustomSysObject> Obj = Kind->MakeObject(true, Source);
  try {
    ApplyFields(*Kind, *Obj, Fields);
    CheckPlacement(FObjects, *Obj, true);
  } catch (const EFieldProblem& E) {
    throw EInstallationError(ProblemText(E));
  }
  return Obj;
}

// Turns an operator's word into the JSON value its field's converter reads.
TJson TInstallation::FieldValueFromText(const TCustomSysObject& Obj, const std::string& Field,
                                        const std::string& Text) const {
  const TKind* Kind = KindOfType(Obj.TypeName());
  const TField* F = Kind != nullptr ? FindField(*Kind, Field) : nullptr;
  if (F == nullptr)
    throw EInstallationError(Field + ": unknown field" +
                             (Kind != nullptr ? "; the fields of " + Lower(Kind->TypeName) +
                                                    " objects are " + FieldNames(*Kind)
                                              : ""));
  // Literal fields are read as JSON: 12 becomes a number. A text field is taken word for word,
  // except null on a nullable field or a word starting with a quote: Kitchen and "Kitchen" both
  // give the text Kitchen, while null for name stays the text "null".
  if (F->Form == TForm::Literal || (F->Nullable && Text == "null") ||
      (!Text.empty() && Text[0] == '"')) {
    // A word that is not JSON, such as abc for zoneType, is passed on as text, and IntegerIn then
    // says "must be an integer ..., not the text \"abc\"".
    if (!TJson::accept(Text))
      return Text;  // the field's converter names what it wants instead
    return TJson::parse(Text);
  }
  return Text;
}

// The record is read once as a general object only to learn its type name. The buffer is then set
// back to where the record starts and read again into an object of that kind. Types with no kind
// stay general objects.
std::unique_ptr<TCustomSysObject> TInstallation::CreateFromRecord(TBufferProtocol& Buffer) {
  auto Probe = TCustomSysObject::Create<TGeneralSysObject>();
  const std::int32_t At = Buffer.Position();
  Probe->LoadFromBuffer(Buffer);
  Buffer.SetPosition(At);
  const TKind* Kind = KindOfType(Probe->TypeName());
  std::unique_ptr<TCustomSysObject> Obj = Kind != nullptr
                                              ? Kind->MakeObject(false, nullptr)
                                              : TCustomSysObject::Create<TGeneralSysObject>();
  Obj->LoadFromBuffer(Buffer);
  return Obj;
}

// ---------------------------------------------------------------------------------------------
// Text

std::string HexText(const std::uint8_t* Data, std::size_t Count) {
  std::string S;
  for (std::size_t I = 0; I < Count; ++I)
    S += (I == 0 ? "" : " ") + HexDigits(Data[I], 2);
  return S;
}

namespace {

// "1 group", "3 groups", "0 zones".
std::string Counted(std::int32_t N, const char* Thing) {
  return std::to_string(N) + " " + Thing + (N == 1 ? "" : "s");
}

}  // namespace

// The ID, the name in quotes, then the type name in brackets. Messages throughout this file use it
// to name an object.
std::string Describe(const TCustomSysObject& Obj) {
  return std::to_string(Obj.ID()) + " \"" + Obj.Name() + "\" (" + Obj.TypeName() + ")";
}

// Starts with enabled or disabled and adds what the object's kind has. Objects of other kinds show
// only that and any link.
std::string PropertiesText(TCustomSysObject& Obj) {
  std::string S = Obj.Enabled() ? "enabled" : "disabled";
  if (auto* Svc = dynamic_cast<TSysService*>(&Obj)) {
    S += ", version " + std::to_string(Svc->VersionMajor()) + "." +
         std::to_string(Svc->VersionMinor());
    TJson Built = DateTimeJson(Svc->BuildDate());
    if (!Built.is_null())
      S += ", built " + Built.get<std::string>();
    S += ", configuration " + std::to_string(Svc->Config().Size()) + " bytes";
  } else if (auto* C = dynamic_cast<TCIDChannel*>(&Obj)) {
    // Type 1 is shown as tcp and 0 as serial; any other type is shown with its number.
    S += std::string(C->ComType() == 1   ? ", tcp "
                     : C->ComType() == 0 ? ", serial "
                                         : ", type ") +
         (C->ComType() > 1 ? std::to_string(C->ComType()) + " " : "") + C->ComAddress();
    S += C->AckEvents() ? ", acknowledges" : ", no acknowledgements";
    S += ", receiver timeout " + std::to_string(C->ReceiverTimeout()) + " s";
  } else if (auto* A = dynamic_cast<TCIDAccount*>(&Obj)) {
    S += ", number " + HexDigits(A->AccountIdx(), 4);
    S += A->TestReport().IsNull() ? ", no test report"
                                  : ", test report " + TimeText(A->TestReport().AsDouble());
    if (A->Maintenance())
      S += ", maintenance";
    S += ", " + Counted(A->GroupCount(), "group") + ", " + Counted(A->ZoneCount(), "zone");
  } else if (auto* G = dynamic_cast<TCIDGroup*>(&Obj)) {
    S += ", account " + std::to_string(G->AccountID()) + ", number " + HexDigits(G->GroupIdx(), 2);
  } else if (auto* Z = dynamic_cast<TCIDZone*>(&Obj)) {
    S += ", account " + std::to_string(Z->AccountID()) + ", number " + HexDigits(Z->ZoneIdx(), 3) +
         ", type " + std::to_string(Z->ZoneType());
  }
  // Accounts, groups and zones that carry a link show the linked ID as text.
  if (auto* Cid = dynamic_cast<TCIDObject*>(&Obj); Cid != nullptr && !Cid->LinkObject().IsNull())
    S += ", linked to " + Cid->LinkObject().AsString();
  return S;
}

std::string StatusText(TCustomSysObject& Obj) {
  char Bits[48];
  if (auto* Svc = dynamic_cast<TSysService*>(&Obj)) {
    // Codes not in this table are shown as a number only.
    static const std::map<int, const char*> Codes = {
        {1, "offline"}, {2, "online"}, {3, "error"}, {5, "fault"}};
    auto Code = Codes.find(Svc->StatusCode());
    std::string S = Svc->Online() ? "online" : "offline";
    S += ", code " + std::to_string(Svc->StatusCode());
    if (Code != Codes.end())
      S += std::string(" (") + Code->second + ")";
    S += ", \"" + Svc->StatusText() + "\"";
    if (!Svc->StatusDetail().empty())
      S += ", detail \"" + Svc->StatusDetail() + "\"";
    return S;
  }
  if (auto* C = dynamic_cast<TCIDChannel*>(&Obj)) {
    static const char* const States[] = {"disabled",         "not connected",
                                         "connecting",       "waiting for the receiver",
                                         "receiver timeout", "receiver online"};
    std::string S = "state " + std::to_string(C->State());
    // States 0 to 5 are named; others appear as the number alone.
    if (C->State() < std::size(States))
      S += std::string(" (") + States[C->State()] + ")";
    if (!C->StateText().empty())
      S += ", \"" + C->StateText() + "\"";
    return S;
  }
  if (auto* A = dynamic_cast<TCIDAccount*>(&Obj)) {
    std::snprintf(Bits, sizeof Bits, " (state 0x%02X)", A->State());
    // Only bit 0 is read, for an overdue test report; the whole state is shown in hex.
    return std::string(A->State() & 1 ? "test report overdue" : "normal") + Bits;
  }
  if (auto* G = dynamic_cast<TCIDGroup*>(&Obj)) {
    std::uint8_t St = G->State();
    // Bit 0 is armed and bit 4 "disarmed since armed"; bits 3, 1 and 2 add alarm, trouble and
    // test. State 0x09 gives "armed, alarm (state 0x09, flags 0x..)".
    std::string S = St & 1 ? "armed" : St & 16 ? "disarmed since armed" : "disarmed";
    if (St & 8)
      S += ", alarm";
    if (St & 2)
      S += ", trouble";
    if (St & 4)
      S += ", test";
    std::snprintf(Bits, sizeof Bits, " (state 0x%02X, flags 0x%02X)", St, G->Flags());
    return S + Bits;
  }
  if (auto* Z = dynamic_cast<TCIDZone*>(&Obj)) {
    std::snprintf(Bits, sizeof Bits, " (state 0x%04X)", Z->State());
    // Only bit 0 is read, for alarm; the whole state is shown as four hex digits.
    return std::string(Z->State() & 1 ? "alarm" : "normal") + Bits;
  }
  // Objects of types this tool does not know show their raw status bytes.
  if (auto* G = dynamic_cast<TGeneralSysObject*>(&Obj)) {
    const TBufferProtocol& Data = G->StatusData();
    return Data.Size() == 0
               ? "no status"
               : "status " + HexText(Data.Data(), static_cast<std::size_t>(Data.Size()));
  }
  return "no status";
}

// Writes "type" and every field of the object's kind through its Get, with the field names that
// NewObject and ChangedObject read. Types with no kind get only id, name, enabled and description.
TJson ToJson(TCustomSysObject& Obj) {
  TJson J = TJson::object();
  J["type"] = Obj.TypeName();
  const TKind* Kind = KindOfType(Obj.TypeName());
  if (Kind == nullptr) {
    for (const TField* F : {&IdField, &NameField, &EnabledField, &DescriptionField})
      J[F->Name] = F->Get(Obj);
    return J;
  }
  for (const TField& F : Kind->Fields)
    J[F.Name] = F.Get(Obj);
  return J;
}

}  // namespace pelmar::coreservice
