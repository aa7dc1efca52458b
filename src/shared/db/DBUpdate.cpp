/*
 * Implements the version check and the reading of the stored update-script list.
 * CompareWithDatabase has the subclass fill the current version, then orders the expected version
 * against it through CompareVersions; the date subclass takes its value from the OnCheckVersion
 * handler. ReadScripts walks the stored bytes through a bounds-checked reader and swaps the new
 * list in only after every script has been read.
 */
#include "DBUpdate.h"

#include <cmath>
#include <cstring>

#include "Exception.h"
#include "Format.h"

namespace pelmar {

namespace {

template <typename T>
int Compare(const T& A, const T& B) {
  // Needs only operator<, and equal values give 0, so dates, numbers and strings all fit.
  return A < B ? -1 : (B < A ? 1 : 0);
}

// Reads the stored script list with every length checked against the bytes that are there.
class TScriptReader {
 public:
  TScriptReader(const std::uint8_t* Data, std::size_t Size) : FData(Data), FSize(Size) {}

  std::int32_t ReadInteger() {
    std::int32_t Value;
    Read(&Value, sizeof Value);
    return Value;
  }
  double ReadDouble() {
    double Value;
    Read(&Value, sizeof Value);
    return Value;
  }
  std::string ReadText() {
    std::int32_t Length = ReadInteger();
    if (Length < 0)
      throw EStreamError(Format("Invalid update script list: negative text length %d", Length));
    // FPos never passes FSize, so FSize - FPos cannot wrap; a length of 10 with 6 bytes left
    // raises here.
    if (static_cast<std::size_t>(Length) > FSize - FPos)
      throw EStreamError(
          Format("Invalid update script list: text of %d bytes at offset %u "
                 "exceeds the data",
                 Length, static_cast<unsigned>(FPos)));
    std::string Text(reinterpret_cast<const char*>(FData + FPos), static_cast<std::size_t>(Length));
    FPos += static_cast<std::size_t>(Length);
    return Text;
  }
  TVersion ReadVersion(std::uint8_t Kind) {
    TVersion V;
    V.Text = ReadText();
    V.Number = ReadInteger();
    V.Date = ReadDouble();
    V.Kind = Kind;
    return V;
  }
  std::size_t Left() const { return FSize - FPos; }

 private:
  void Read(void* Target, std::size_t Count) {
    // The same remaining-bytes check as for texts; it raises before FPos moves.
    if (Count > FSize - FPos)
      throw EStreamError(Format("Invalid update script list: %u bytes missing at offset %u",
                                static_cast<unsigned>(Count - (FSize - FPos)),
                                static_cast<unsigned>(FPos)));
    std::memcpy(Target, FData + FPos, Count);
    FPos += Count;
  }

  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> Lines;
  std::size_t Start = 0;
  // Only CR LF ends a line, so a lone LF stays inside one. "a\r\n\r\nb" gives "a", "" and "b"; a
  // trailing CR LF adds no empty line, and empty text gives no lines.
  while (Start < Text.size()) {
    std::size_t End = Text.find("\r\n", Start);
    if (End == std::string::npos) {
      Lines.push_back(Text.substr(Start));
      break;
    }
    Lines.push_back(Text.substr(Start, End - Start));
    Start = End + 2;
  }
  return Lines;
}

}  // namespace

std::int8_t TCustomDBUpdate::CompareVersions(const TVersion& A, const TVersion& B) {
  if (A.Kind != B.Kind)
    throw Exception(Format("Cannot compare versions of kinds %u and %u", A.Kind, B.Kind));
  // Any kind other than date or number, vkText included, compares as text.
  switch (A.Kind) {
    // 45000.9 and 45000.1 both truncate to 45000 and compare equal; -0.5 and 0.3 both truncate to
    // zero, so they count as the same day too.
    case vkDate:
      // Whole days, truncated towards zero: the time of day does not count.
      return static_cast<std::int8_t>(Compare(std::trunc(A.Date), std::trunc(B.Date)));
    case vkNumber:
      return static_cast<std::int8_t>(Compare(A.Number, B.Number));
    default:
      return static_cast<std::int8_t>(Compare(A.Text, B.Text));
  }
}

std::int8_t TCustomDBUpdate::CompareWithDatabase() {
  GetCurrentVersion();
  // The expected version is A, so -1 means the database is newer than the service expects and 1
  // means it is older.
  return CompareVersions(FLastKnownVersion, FCurrentVersion);
}

void TCustomDBUpdate::ReadScripts(const std::uint8_t* Data, std::size_t Size) {
  TScriptReader Reader(Data, Size);
  std::int32_t Marker = Reader.ReadInteger();
  if (Marker != -1)
    throw EStreamError(Format("Invalid update script list: marker %d", Marker));
  // For example, 100 bytes left after the count allow at most 2 scripts; a larger count is
  // rejected before any script is read.
  std::int32_t Count = Reader.ReadInteger();
  // A script takes at least 3 texts, 2 numbers and 2 dates: 40 bytes.
  if (Count < 0 || static_cast<std::size_t>(Count) > Reader.Left() / 40)
    throw EStreamError(Format("Invalid update script list: count %d", Count));
  TUpdateScriptList Scripts;
  // Every version read takes the subclass's kind, so script versions compare with the expected
  // version without a kind mismatch.
  const std::uint8_t Kind = ScriptVersionKind();
  for (std::int32_t I = 0; I < Count; ++I) {
    TUpdateScript Script;
    Script.FromVersion = Reader.ReadVersion(Kind);
    Script.ToVersion = Reader.ReadVersion(Kind);
    Script.Script = SplitLines(Reader.ReadText());
    Scripts.push_back(std::move(Script));
  }
  // Assigned only after the loop, so a failure midway leaves the previous list in place.
  FUpdateScripts = std::move(Scripts);
}

void TDBUpdateDate::SetLastKnownDBVersion(TDateTime Value) {
  FLastKnownVersion.Date = Value;
  // Setting the kind keeps CompareVersions from raising when it meets the date-kind current
  // version.
  FLastKnownVersion.Kind = vkDate;
}

void TDBUpdateDate::GetCurrentVersion() {
  // Reset first, so a value from an earlier call cannot be taken for the new one.
  FCurrentVersion = TVersion{};
  FCurrentVersion.Kind = vkDate;
  if (!OnCheckVersion)
    throw Exception("OnGetVersion event not assigned!");
  OnCheckVersion(FCurrentVersion.Date);
  // Zero marks "not set", so a handler that reports day 0 itself is rejected as well.
  if (FCurrentVersion.Date == 0)
    throw Exception("CurrentVersion not assigned!");
}

}  // namespace pelmar
