/*
 * Support routines of the diagnostics layer: little-endian 32-bit packing, UTF-8-aware truncation
 * and limiting, string splitting, change-tracking setters, and a mutex that reports waits and
 * holds to an optional handler, with a scoped guard for it. TIntegerList is an int32 list kept
 * either in insertion order or sorted, with binary search and a duplicate policy.
 * TIndexedObjectList adds a parallel vector of untyped pointers. It keeps that vector in step by
 * overriding every operation that inserts, removes or moves entries, including Exchange, the only
 * way the sort moves entries.
 */
#include "Utilities.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>
#include <string_view>
#include <utility>

#include "Version.h"

namespace pelmar {

namespace {

// Writes the bytes low first whatever the host byte order; -2 gives FE FF FF FF.
void PutInt32(std::uint8_t* P, std::int32_t Value) {
  const auto U = static_cast<std::uint32_t>(Value);
  P[0] = static_cast<std::uint8_t>(U);
  P[1] = static_cast<std::uint8_t>(U >> 8);
  P[2] = static_cast<std::uint8_t>(U >> 16);
  P[3] = static_cast<std::uint8_t>(U >> 24);
}

// Inverse of PutInt32: assembles the bytes low first and reinterprets the result as signed.
std::int32_t GetInt32(const std::uint8_t* P) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(P[0]) | static_cast<std::uint32_t>(P[1]) << 8 |
      static_cast<std::uint32_t>(P[2]) << 16 | static_cast<std::uint32_t>(P[3]) << 24);
}

// Makes the capacity of V exactly N (N >= size), shrinking if need be.
template <typename T>
void SetVectorCapacity(std::vector<T>& V, std::size_t N) {
  // reserve never shrinks, so a smaller capacity is reached by copying into a vector reserved for
  // N and swapping it in.
  if (N > V.capacity()) {
    V.reserve(N);
  } else if (N < V.capacity()) {
    std::vector<T> Copy;
    Copy.reserve(N);
    Copy.assign(V.begin(), V.end());
    V.swap(Copy);
  }
}

// Continuation bytes have the bit pattern 10xxxxxx, that is 0x80 to 0xBF.
bool IsUtf8Continuation(char C) {
  return (static_cast<std::uint8_t>(C) & 0xC0) == 0x80;
}

// Length of the UTF-8 sequence that Lead starts; 1 for anything that is not a lead byte.
std::size_t Utf8SequenceLength(char Lead) {
  const auto B = static_cast<std::uint8_t>(Lead);
  if (B >= 0xC0 && B <= 0xDF)
    return 2;
  if (B >= 0xE0 && B <= 0xEF)
    return 3;
  if (B >= 0xF0 && B <= 0xF7)
    return 4;
  return 1;
}

std::size_t DecimalLength(std::int32_t Value) {
  // The negation is done in unsigned arithmetic so the lowest int32 does not overflow; -2147483648
  // gives 10 digits plus the sign, 11.
  std::uint32_t Magnitude =
      Value < 0 ? 0u - static_cast<std::uint32_t>(Value) : static_cast<std::uint32_t>(Value);
  std::size_t Digits = 1;
  while (Magnitude >= 10) {
    Magnitude /= 10;
    ++Digits;
  }
  return Digits + (Value < 0 ? 1 : 0);
}

void AppendDecimal(std::string& Out, std::int32_t Value) {
  char Buffer[12];
  const auto [End, Error] = std::to_chars(Buffer, Buffer + sizeof Buffer, Value);
  (void)Error;  // 12 characters always hold a 32-bit value
  Out.append(Buffer, End);
}

}  // namespace

void GetFileVersion(std::uint16_t& Major, std::uint16_t& Minor, std::uint16_t& Release,
                    std::uint16_t& Build) {
  // "0 + X + 0" is still an expression when CMake leaves a version part empty.
  Major = static_cast<std::uint16_t>(0 + PELMAR_VERSION_MAJOR + 0);
  Minor = static_cast<std::uint16_t>(0 + PELMAR_VERSION_MINOR + 0);
  Release = static_cast<std::uint16_t>(0 + PELMAR_VERSION_RELEASE + 0);
  Build = static_cast<std::uint16_t>(0 + PELMAR_VERSION_BUILD + 0);
}

void SetThreadName(const std::string& Name) {
  // The kernel refuses names of 16 bytes or more (the limit includes the terminating zero).
  const std::string Short = Utf8Truncate(Name, 15);
  pthread_setname_np(pthread_self(), Short.c_str());
}

// Empty text gives no parts, and an empty separator gives the whole text as one part. Otherwise
// adjacent separators give empty parts: "a,,b" split by "," gives "a", "", "b". A trailing
// separator gives a trailing empty part.
std::vector<std::string> SplitString(const std::string& Separator, const std::string& Text) {
  std::vector<std::string> Parts;
  if (Text.empty())
    return Parts;
  if (Separator.empty()) {
    Parts.push_back(Text);
    return Parts;
  }
  std::size_t Start = 0;
  for (std::size_t Pos = Text.find(Separator); Pos != std::string::npos;
       Pos = Text.find(Separator, Start)) {
    Parts.push_back(Text.substr(Start, Pos - Start));
    Start = Pos + Separator.size();
  }
  Parts.push_back(Text.substr(Start));
  return Parts;
}

// Changed is only ever set, never cleared, so one flag can collect several calls. If either value
// is NaN nothing changes, so a NaN neither replaces a value nor is replaced.
void SetIfChanged(bool& Changed, double& Target, double NewValue) {
  if (std::isunordered(Target, NewValue))
    return;
  if (Target != NewValue) {
    Target = NewValue;
    Changed = true;
  }
}

void SetIfChanged(bool& Changed, std::uint8_t& Target, std::uint8_t NewValue) {
  if (Target != NewValue) {
    Target = NewValue;
    Changed = true;
  }
}

void SetIfChanged(bool& Changed, std::int32_t& Target, std::int32_t NewValue) {
  if (Target != NewValue) {
    Target = NewValue;
    Changed = true;
  }
}

// Folds case byte by byte with toupper, so the bytes of multibyte UTF-8 letters are compared as
// they stand.
bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](unsigned char X, unsigned char Y) {
           return std::toupper(X) == std::toupper(Y);
         });
}

std::string Utf8Truncate(const std::string& Text, std::size_t MaxBytes) {
  if (Text.size() <= MaxBytes)
    return Text;
  // The byte at MaxBytes is the first one left out. When it continues a character, that
  // character began at most three bytes earlier and is dropped whole. Malformed text is cut at
  // MaxBytes as it is.
  std::size_t Cut = MaxBytes;
  // Example: "aé" (é as two bytes) with MaxBytes 2. Byte 2 continues é, so Lead steps back to 1,
  // the lead byte. Its two-byte sequence ends past 2, so the cut is at 1, giving "a".
  if (IsUtf8Continuation(Text[MaxBytes])) {
    std::size_t Lead = MaxBytes;
    while (Lead > 0 && MaxBytes - Lead < 3 && IsUtf8Continuation(Text[Lead]))
      --Lead;
    // A lead byte whose sequence ends at or before MaxBytes means the continuation byte is stray;
    // the text is then cut at MaxBytes.
    if (!IsUtf8Continuation(Text[Lead]) && Lead + Utf8SequenceLength(Text[Lead]) > MaxBytes)
      Cut = Lead;
  }
  return Text.substr(0, Cut);
}

TVariant StrToVarLimited(const std::string& Text, int MaxLength) {
  // Empty text gives Null rather than an empty string.
  if (Text.empty())
    return TVariant::Null();
  // Database columns count characters, and the text is UTF-8: keep MaxLength characters, that
  // is everything before the lead byte of character MaxLength + 1.
  const std::size_t Limit = static_cast<std::size_t>(std::max(MaxLength, 0));
  std::size_t Characters = 0;
  for (std::size_t I = 0; I < Text.size(); ++I) {
    // The counter is compared before it is incremented, so the cut falls at the lead byte of
    // character Limit + 1. With MaxLength 2, "aéb" gives "aé". A negative MaxLength counts as 0,
    // so any non-empty text gives an empty string.
    if (!IsUtf8Continuation(Text[I]) && Characters++ == Limit)
      return TVariant(Text.substr(0, I));
  }
  return TVariant(Text);
}

// ---------------------------------------------------------------------------------------------
// TDebugCriticalSection

void TDebugCriticalSection::Acquire(const std::string& Name) {
  // Without a handler this is a plain lock. With one, the handler gets 0 and the waiter count
  // including this caller before blocking. Once the lock is held it gets 1, the waiters left and
  // the wait's start tick.
  if (!OnDebug) {
    FMutex.lock();
    return;
  }
  std::uint32_t WaitStart;
  try {
    OnDebug(0, Name, FWaiting.fetch_add(1) + 1, 0);
    // Taken after the handler returns, so the handler's own time is not counted as waiting.
    WaitStart = GetTickCount();
  } catch (...) {
    FWaiting.fetch_sub(1);
    throw;
  }
  FMutex.lock();
  // Written only while the mutex is held; Release reports it as the start of the hold.
  FAcquiredAt = GetTickCount();
  const std::int32_t Waiting = FWaiting.fetch_sub(1) - 1;
  try {
    OnDebug(1, Name, Waiting, WaitStart);
  } catch (...) {
    // A failed Acquire must not leave the lock held: the caller will not release it.
    FMutex.unlock();
    throw;
  }
}

// The handler gets 2 before the unlock. The mutex is unlocked even when the handler raises, and
// the exception then goes on to the caller.
void TDebugCriticalSection::Release(const std::string& Name) {
  if (OnDebug) {
    try {
      OnDebug(2, Name, FWaiting.load(), FAcquiredAt);
    } catch (...) {
      FMutex.unlock();
      throw;
    }
  }
  FMutex.unlock();
}

// The lower-case name matches the standard try_lock interface. A success is reported as 1 with an
// empty name and the hold's start as the wait's start, that is, no wait. The waiter count is
// untouched because nobody waited.
bool TDebugCriticalSection::try_lock() {
  if (!FMutex.try_lock())
    return false;
  if (OnDebug) {
    FAcquiredAt = GetTickCount();
    try {
      OnDebug(1, "", FWaiting.load(), FAcquiredAt);
    } catch (...) {
      FMutex.unlock();
      throw;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// TCriticalSectionGuard

TCriticalSectionGuard::~TCriticalSectionGuard() noexcept(false) {
  if (!FHeld)
    return;
  // During unwinding a second exception leaving the destructor would end the program. So the
  // release's own exception is swallowed there, and raised otherwise (the destructor is
  // noexcept(false)).
  if (std::uncaught_exceptions() > FUncaught) {
    try {
      FSection.Release(FName);
    } catch (...) {
      // Unwinding already: the exception in flight is the one the caller must see.
    }
    return;
  }
  FSection.Release(FName);
}

void TCriticalSectionGuard::Release(const std::string& Name) {
  // After an explicit Release the destructor does nothing.
  if (!FHeld)
    throw EBugCheckError("TCriticalSectionGuard released twice");
  FHeld = false;  // Release frees the section even when its trace handler raises
  FSection.Release(Name);
}

// ---------------------------------------------------------------------------------------------
// TIntegerList

TIntegerList::TIntegerList(bool Sorted, TDuplicates Duplicates)
    : FDuplicates(Duplicates), FSorted(Sorted) {}

// Capacity is a size_t, so it is clamped to the int32 range.
std::int32_t TIntegerList::GetCapacity() const {
  return static_cast<std::int32_t>(
      std::min<std::size_t>(FList.capacity(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t TIntegerList::GetCount() const {
  return static_cast<std::int32_t>(FList.size());
}

void TIntegerList::CheckIndex(std::int32_t Index) const {
  if (Index < 0 || Index >= GetCount())
    throw EListError(Format("List index out of bounds (%d)", Index));
}

std::int32_t TIntegerList::Get(std::int32_t Index) const {
  CheckIndex(Index);
  return FList[Index];
}

// Every value is followed by CR LF, the last one too: {1, -2} gives "1\r\n-2\r\n".
std::string TIntegerList::GetText() const {
  return GetDelimitedText("\r\n", true);
}

void TIntegerList::InsertItem(std::int32_t Index, std::int32_t Value) {
  // Index may equal Count, which appends.
  if (Index < 0 || Index > GetCount())
    throw EListError(Format("List index out of bounds (%d)", Index));
  FList.insert(FList.begin() + Index, Value);
}

TDuplicates TIntegerList::GetDuplicates() const {
  return FDuplicates;
}

bool TIntegerList::GetSorted() const {
  return FSorted;
}

void TIntegerList::SetCapacity(std::int32_t N) {
  // With 3 entries, SetCapacity(2) raises EListError.
  if (N < GetCount())
    throw EListError(Format("List capacity out of bounds (%d)", N));
  SetVectorCapacity(FList, static_cast<std::size_t>(N));
}

void TIntegerList::SetCount(std::int32_t N) {
  if (N < 0)
    throw EListError(Format("List count out of bounds (%d)", N));
  // New entries are zero; a smaller N drops entries from the end.
  FList.resize(static_cast<std::size_t>(N), 0);
}

void TIntegerList::SetDuplicates(TDuplicates Value) {
  FDuplicates = Value;
}

void TIntegerList::Put(std::int32_t Index, std::int32_t Value) {
  CheckIndex(Index);
  FList[Index] = Value;
}

void TIntegerList::SetSorted(bool Value) {
  if (Value == FSorted)
    return;
  // Sorts while FSorted is still false, because Sort does nothing on a list already marked sorted.
  if (Value)
    Sort();
  FSorted = Value;
}

// Replaces the contents with one number per line, accepting CR, LF or CR LF endings; a final line
// end adds nothing. An empty line between two line ends is passed to StrToInt as empty text. Each
// number goes through Add, so a sorted list orders them and applies its duplicate policy.
void TIntegerList::SetText(const std::string& Text) {
  Clear();
  const std::string_view View(Text);
  std::size_t P = 0;
  while (P < View.size()) {
    const std::size_t Start = P;
    while (P < View.size() && View[P] != '\r' && View[P] != '\n')
      ++P;
    Add(StrToInt(View.substr(Start, P - Start)));
    if (P < View.size() && View[P] == '\r')
      ++P;
    if (P < View.size() && View[P] == '\n')
      ++P;
  }
}

// Answers where Value goes and whether to insert it. In an unsorted list it always goes at the
// end. In a sorted list it goes where Find points, which under dupAccept is before the first equal
// value. Under dupIgnore an existing value answers false with Index at that entry, so Add returns
// its index.
bool TIntegerList::AddPosition(std::int32_t Value, std::int32_t& Index) const {
  if (!FSorted) {
    Index = GetCount();
    return true;
  }
  if (Find(Value, Index)) {
    switch (FDuplicates) {
      case dupIgnore:
        return false;
      case dupError:
        // 32-bit hexadecimal, as the value is stored (-1 gives $0FFFFFFFF).
        throw EListError(
            Format("List does not allow duplicates ($0%x)", static_cast<std::uint32_t>(Value)));
      case dupAccept:
        break;
    }
  }
  return true;
}

std::int32_t TIntegerList::Add(std::int32_t Value) {
  std::int32_t Index;
  if (AddPosition(Value, Index))
    InsertItem(Index, Value);
  return Index;
}

void TIntegerList::AddIntegers(const TIntegerList& Other) {
  const std::int32_t OtherCount = Other.GetCount();
  // Summed in 64 bits; capacity is reserved in advance only when the total fits an int32.
  const std::int64_t Total = std::int64_t{GetCount()} + OtherCount;
  if (Total > GetCapacity() && Total <= std::numeric_limits<std::int32_t>::max())
    SetCapacity(static_cast<std::int32_t>(Total));
  // OtherCount is taken first so that adding a list to itself doubles it once.
  for (std::int32_t I = 0; I < OtherCount; ++I)
    Add(Other.Get(I));
}

void TIntegerList::Assign(const TIntegerList& Other) {
  // Clearing a list assigned to itself would lose its contents.
  if (&Other == this)
    return;
  Clear();
  AddIntegers(Other);
}

void TIntegerList::Clear() {
  FList.clear();
  // shrink_to_fit asks the vector to release its storage as well.
  FList.shrink_to_fit();
}

void TIntegerList::Delete(std::int32_t Index) {
  CheckIndex(Index);
  FList.erase(FList.begin() + Index);
}

// Four bytes of count, then four per value: 3 values take 16 bytes.
std::size_t TIntegerList::BufferSize() const {
  return 4 + 4 * FList.size();
}

// REQUIRES: P has BufferSize bytes of room. Answers the position past the last byte written, so
// lists can be packed one after another.
std::uint8_t* TIntegerList::SaveToBuffer(std::uint8_t* P) const {
  PutInt32(P, GetCount());
  P += 4;
  for (std::int32_t Value : FList) {
    PutInt32(P, Value);
    P += 4;
  }
  return P;
}

// An existing value answers its index without any add, whatever the duplicate policy.
std::int32_t TIntegerList::AddUnique(std::int32_t Value) {
  const std::int32_t Index = IndexOf(Value);
  return Index >= 0 ? Index : Add(Value);
}

void TIntegerList::Exchange(std::int32_t I, std::int32_t J) {
  CheckIndex(I);
  CheckIndex(J);
  std::swap(FList[I], FList[J]);
}

// Answers whether Value is present, and in Index its position or the position that keeps the
// order. With {1, 3, 5} and 4: L moves to 2, H drops to 1, and Index is 2.
bool TIntegerList::Find(std::int32_t Value, std::int32_t& Index) const {
  if (!FSorted)
    throw EAssertionFailed(
        Format("Find only works on sorted lists! (%s, line %d)", "Utilities.cpp", __LINE__));
  std::int32_t L = 0;
  std::int32_t H = GetCount() - 1;
  bool Result = false;
  while (L <= H) {
    // Written as L + (H - L) / 2 so that L + H cannot overflow.
    const std::int32_t I = L + (H - L) / 2;
    const int C = CompareInt(FList[I], Value);
    if (C < 0) {
      L = I + 1;
    } else {
      H = I - 1;
      if (C == 0) {
        Result = true;
        // Under dupAccept the search goes on to the left for the first equal value.
        if (FDuplicates != dupAccept)
          L = I;
      }
    }
  }
  Index = L;
  return Result;
}

std::int32_t TIntegerList::First() const {
  return Get(0);
}

void TIntegerList::Insert(std::int32_t Index, std::int32_t Value) {
  if (FSorted)
    throw EListError("Cannot insert element in sorted list.");
  InsertItem(Index, Value);
}

std::int32_t TIntegerList::Last() const {
  return Get(GetCount() - 1);
}

// Reads 4-byte little-endian values, with no leading count, until the stream ends. Answers true
// only when it ends on a value boundary and false when 1 to 3 bytes are left over; the values read
// so far stay in the list. Values go through Add, so a sorted list orders them and applies its
// duplicate policy.
bool TIntegerList::LoadFromStream(std::istream& Stream) {
  Clear();
  std::uint8_t Bytes[4];
  for (;;) {
    Stream.read(reinterpret_cast<char*>(Bytes), sizeof Bytes);
    const std::streamsize Got = Stream.gcount();
    if (Got != sizeof Bytes)
      return Got == 0;
    Add(GetInt32(Bytes));
  }
}

void TIntegerList::Move(std::int32_t From, std::int32_t To) {
  if (FSorted)
    throw EListError("Cannot move elements in sorted list.");
  CheckIndex(From);
  CheckIndex(To);
  // The rotations shift the entries in between by one place: moving index 0 to 2 in {a, b, c}
  // gives {b, c, a}.
  if (From < To)
    std::rotate(FList.begin() + From, FList.begin() + From + 1, FList.begin() + To + 1);
  else if (From > To)
    std::rotate(FList.begin() + To, FList.begin() + From, FList.begin() + From + 1);
}

// Removes only the entry IndexOf finds and answers its former index, or -1 when Value is absent.
std::int32_t TIntegerList::Remove(std::int32_t Value) {
  const std::int32_t Index = IndexOf(Value);
  if (Index >= 0)
    Delete(Index);
  return Index;
}

// Appends to the current contents. The count is checked against the bytes given before any value
// is read: with 12 bytes, a count of 2 fits (8 of 8 bytes) and a count of 3 raises.
const std::uint8_t* TIntegerList::LoadFromBuffer(const std::uint8_t* P, const std::uint8_t* End) {
  const std::ptrdiff_t Available = End - P;
  if (Available < 4)
    throw EListError(Format("Integer list buffer too short for its count (%d bytes)",
                            static_cast<std::int64_t>(Available)));
  const std::int32_t N = GetInt32(P);
  P += 4;
  if (N < 0)
    throw EListError(Format("Integer list count out of bounds (%d)", N));
  // Multiplied in 64 bits so a large count cannot wrap to a small product.
  if (std::int64_t{N} * 4 > Available - 4)
    throw EListError(Format("Integer list count (%d) exceeds the %d bytes given", N,
                            static_cast<std::int64_t>(Available - 4)));
  const std::int64_t Total = std::int64_t{GetCount()} + N;
  if (Total > GetCapacity() && Total <= std::numeric_limits<std::int32_t>::max())
    SetCapacity(static_cast<std::int32_t>(Total));
  for (std::int32_t I = 0; I < N; ++I) {
    Add(GetInt32(P));
    P += 4;
  }
  return P;
}

// Writes the values only, with no count, in the format LoadFromStream reads.
void TIntegerList::SaveToStream(std::ostream& Stream) const {
  std::uint8_t Bytes[4];
  for (std::int32_t Value : FList) {
    PutInt32(Bytes, Value);
    Stream.write(reinterpret_cast<const char*>(Bytes), sizeof Bytes);
  }
}

// Sorted lists use the binary search; unsorted ones scan from the front, so the first match wins.
std::int32_t TIntegerList::IndexOf(std::int32_t Value) const {
  if (FSorted) {
    std::int32_t Index;
    return Find(Value, Index) ? Index : -1;
  }
  const auto It = std::find(FList.begin(), FList.end(), Value);
  return It == FList.end() ? -1 : static_cast<std::int32_t>(It - FList.begin());
}

void TIntegerList::Sort() {
  if (!FSorted && GetCount() > 1)
    QuickSort(0, GetCount() - 1);
}

void TIntegerList::QuickSort(std::int32_t L, std::int32_t R) {
  // Entries move only through Exchange, so that a derived list can carry its own data along.
  // The pivot is compared by position, and that position follows the pivot when it is
  // exchanged away.
  std::int32_t I;
  do {
    I = L;
    std::int32_t J = R;
    std::int32_t Pivot = L + (R - L) / 2;
    do {
      while (CompareInt(FList[I], FList[Pivot]) < 0)
        ++I;
      while (CompareInt(FList[J], FList[Pivot]) > 0)
        --J;
      if (I <= J) {
        if (I != J)
          Exchange(I, J);
        if (Pivot == I)
          Pivot = J;
        else if (Pivot == J)
          Pivot = I;
        ++I;
        --J;
      }
    } while (I <= J);
    // Recurses on the left part and loops on the right one, so only the left parts deepen the
    // recursion.
    if (L < J)
      QuickSort(L, J);
    L = I;
  } while (I < R);
}

std::string TIntegerList::GetDelimitedText(const std::string& Delimiter,
                                           bool TrailingDelimiter) const {
  std::string Result;
  if (FList.empty())
    return Result;
  // The exact length is reserved first: {12, -3} with ", " and no trailing delimiter needs 2 + 2 +
  // 2 = 6 characters.
  std::size_t Size = Delimiter.size() * (FList.size() - (TrailingDelimiter ? 0 : 1));
  for (std::int32_t Value : FList)
    Size += DecimalLength(Value);
  Result.reserve(Size);
  for (std::size_t I = 0; I < FList.size(); ++I) {
    AppendDecimal(Result, FList[I]);
    if (TrailingDelimiter || I + 1 < FList.size())
      Result += Delimiter;
  }
  return Result;
}

// ---------------------------------------------------------------------------------------------
// TIndexedObjectList

TIndexedObjectList::TIndexedObjectList(bool Sorted, TDuplicates Duplicates)
    : TIntegerList(Sorted, Duplicates) {}

// The value goes in first, which checks Index, then the pointer. If the pointer insert throws, the
// value is taken out again, so both vectors keep the same length.
void TIndexedObjectList::InsertBoth(std::int32_t Index, std::int32_t Value, void* Obj) {
  TIntegerList::InsertItem(Index, Value);  // checks Index
  try {
    FObjects.insert(FObjects.begin() + Index, Obj);
  } catch (...) {
    // Calls the base Delete, because FObjects has no entry at Index to erase.
    TIntegerList::Delete(Index);
    throw;
  }
}

void TIndexedObjectList::InsertItem(std::int32_t Index, std::int32_t Value) {
  InsertBoth(Index, Value, nullptr);
}

void TIndexedObjectList::SetCapacity(std::int32_t N) {
  TIntegerList::SetCapacity(N);
  // The base call refuses N below the count before either vector changes.
  SetVectorCapacity(FObjects, static_cast<std::size_t>(N));
}

void TIndexedObjectList::SetCount(std::int32_t N) {
  TIntegerList::SetCount(N);
  // New entries get the value 0 and a null pointer.
  FObjects.resize(static_cast<std::size_t>(N), nullptr);
}

std::int32_t TIndexedObjectList::Add(std::int32_t Value) {
  return AddObject(Value, nullptr);
}

void TIndexedObjectList::Clear() {
  TIntegerList::Clear();
  FObjects.clear();
  FObjects.shrink_to_fit();
}

void TIndexedObjectList::Delete(std::int32_t Index) {
  TIntegerList::Delete(Index);
  // The base Delete checks Index before either vector changes.
  FObjects.erase(FObjects.begin() + Index);
}

void TIndexedObjectList::Exchange(std::int32_t I, std::int32_t J) {
  TIntegerList::Exchange(I, J);
  // QuickSort moves entries only through Exchange, so sorting carries each pointer along with its
  // value.
  std::swap(FObjects[I], FObjects[J]);
}

void TIndexedObjectList::Move(std::int32_t From, std::int32_t To) {
  TIntegerList::Move(From, To);  // checks order and indexes before anything moves
  if (From < To)
    std::rotate(FObjects.begin() + From, FObjects.begin() + From + 1, FObjects.begin() + To + 1);
  else if (From > To)
    std::rotate(FObjects.begin() + To, FObjects.begin() + From, FObjects.begin() + From + 1);
}

// Follows the same position rules as Add. A value rejected under dupIgnore leaves Obj unstored and
// answers the index of the existing entry.
std::int32_t TIndexedObjectList::AddObject(std::int32_t Value, void* Obj) {
  std::int32_t Index;
  if (AddPosition(Value, Index))
    InsertBoth(Index, Value, Obj);
  return Index;
}

void TIndexedObjectList::InsertObject(std::int32_t Index, std::int32_t Value, void* Obj) {
  if (GetSorted())
    throw EListError("Cannot insert element in sorted list.");
  InsertBoth(Index, Value, Obj);
}

// Needs a sorted list, since Find raises otherwise. Obj is null when Value is absent, so only the
// answer tells that case from a stored null pointer.
bool TIndexedObjectList::FindObject(std::int32_t Value, void*& Obj) const {
  std::int32_t Index;
  const bool Found = Find(Value, Index);
  Obj = Found ? FObjects[Index] : nullptr;
  return Found;
}

void* TIndexedObjectList::GetObject(std::int32_t Index) const {
  // The check uses the value list, which has the same length as FObjects.
  CheckIndex(Index);
  return FObjects[Index];
}

}  // namespace pelmar
