/*
 * Tests for the shared utility routines: error classes, wrap-safe tick arithmetic, string
 * splitting, UTF-8-aware truncation, the integer lists and the traced reentrant lock. TIntegerList
 * is checked in sorted and unsorted use under each duplicate policy, along with its index errors
 * and its text, buffer and stream forms. TIndexedObjectList must keep each stored object paired
 * with its integer through every change. TDebugCriticalSection reports phase 0 before a wait, 1
 * once the lock is got and 2 on release, each with a waiting count and a tick. A recorder and a
 * stepping clock make those reports exact.
 */
#include "Utilities.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "FakeClock.h"
#include "Hex.h"
#include "Version.h"

namespace pelmar {
namespace {

using test::Bytes;
using test::TFakeClock;
using test::ToHex;

// The int32 extremes are used where a subtraction or a sign would overflow.
constexpr std::int32_t kMinInt = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();

// The message of the E that Fn raises, or a marker when it raises something else or nothing.
template <typename E, typename F>
std::string MessageOf(F&& Fn) {
  // E is caught first, so an E derived from std::exception still gives its own message. Any other
  // std::exception gives a marker with its what() text, and a normal return gives the no-exception
  // marker.
  try {
    Fn();
  } catch (const E& Error) {
    return Error.Message();
  } catch (const std::exception& Error) {
    return std::string("<other exception: ") + Error.what() + ">";
  }
  return "<no exception>";
}

// Copies the list through Get in index order, so tests compare plain vectors.
std::vector<std::int32_t> Values(const TIntegerList& List) {
  std::vector<std::int32_t> Result;
  for (std::int32_t I = 0; I < List.GetCount(); ++I)
    Result.push_back(List.Get(I));
  return Result;
}

// Each integer paired with its object, in index order, so a test sees whether objects moved with
// their integers.
std::vector<std::pair<std::int32_t, void*>> Pairs(const TIndexedObjectList& List) {
  std::vector<std::pair<std::int32_t, void*>> Result;
  for (std::int32_t I = 0; I < List.GetCount(); ++I)
    Result.emplace_back(List.Get(I), List.GetObject(I));
  return Result;
}

// Formats values as "[1,2,3]" for failure messages.
std::string Show(const std::vector<std::int32_t>& Values) {
  std::string Result = "[";
  for (std::size_t I = 0; I < Values.size(); ++I)
    Result += (I ? "," : "") + std::to_string(Values[I]);
  return Result + "]";
}

// ---------------------------------------------------------------------------------------------
// Error classes, tick helpers and small helpers

TEST(UtilitiesTest, BugCheckPrefixesAPlainMessageOnly) {
  // The plain constructor prefixes "BUGCHECK: ", while Fmt formats printf-style and adds no
  // prefix. ClassName still gives the derived name when the object is caught as Exception.
  EBugCheckError Plain("Attempt to add other account zone!");
  EXPECT_EQ("BUGCHECK: Attempt to add other account zone!", Plain.Message());
  EXPECT_STREQ("EBugCheckError", Plain.ClassName());

  EBugCheckError Formatted = EBugCheckError::Fmt("Zone %d of account %s", 17, "1234");
  EXPECT_EQ("Zone 17 of account 1234", Formatted.Message());

  try {
    throw EBugCheckError("x");
  } catch (const Exception& Error) {
    EXPECT_STREQ("EBugCheckError", Error.ClassName());
  }
}

// CompareInt yields -1, 0 or 1. Computing kMinInt - kMaxInt in int32 would overflow, so the
// expected -1 for that pair shows the result comes from comparing, not subtracting.
TEST(UtilitiesTest, CompareIntIsSignedAndDoesNotOverflow) {
  struct {
    std::int32_t A, B;
    int Want;
  } const Cases[] = {
      {1, 2, -1},
      {2, 1, 1},
      {5, 5, 0},
      {-1, 1, -1},
      {kMinInt, kMaxInt, -1},
      {kMaxInt, kMinInt, 1},
      {kMinInt, 1, -1},
      {kMaxInt, -1, 1},
      {kMinInt, kMinInt, 0},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(C.Want, CompareInt(C.A, C.B)) << C.A << " vs " << C.B;
}

// The clock reads 0x10 and the start is 0xFFFFFFF0. Unsigned wrap makes 0x10 - 0xFFFFFFF0 equal
// 0x20, so 32 ms have passed. That is more than 31, which counts as elapsed, but not more than 32.
TEST(UtilitiesTest, TickHelpersSurviveACounterWrap) {
  TFakeClock Clock(0x10);
  EXPECT_EQ(32u, TicksSince(0xFFFFFFF0u));
  EXPECT_TRUE(TimeElapsed(0xFFFFFFF0u, 31));
  EXPECT_FALSE(TimeElapsed(0xFFFFFFF0u, 32));  // strictly more than the interval
  EXPECT_EQ(0u, TicksSince(0x10));
  Clock.Advance(5);
  EXPECT_EQ(5u, TicksSince(0x10));
}

TEST(UtilitiesTest, FileVersionIsTheProjectVersion) {
  // Every part starts at 0xFFFF so a part GetFileVersion leaves untouched cannot pass.
  std::uint16_t Parts[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  GetFileVersion(Parts[0], Parts[1], Parts[2], Parts[3]);
  const std::vector<std::string> Text = SplitString(".", PELMAR_VERSION_TEXT);
  for (std::size_t I = 0; I < 4; ++I) {
    // Parts missing from the dotted version text are expected to be 0; a text with two parts, for
    // example, wants parts 2 and 3 zero.
    const std::uint16_t Want = I < Text.size() ? static_cast<std::uint16_t>(StrToInt(Text[I])) : 0;
    EXPECT_EQ(Want, Parts[I]) << "part " << I << " of " << PELMAR_VERSION_TEXT;
  }
}

// Names keep at most 15 bytes, the room a thread name has beside its terminator, and cut only
// between whole UTF-8 characters. "Core polling thread" becomes its first 15 bytes. Fourteen
// letters plus the 2-byte é would need 16 bytes, so é is dropped; thirteen letters plus é fit
// exactly.
TEST(UtilitiesTest, SetThreadNameKeepsWholeCharactersWithin15Bytes) {
  struct {
    std::string Name, Want;
  } const Cases[] = {
      {"Worker", "Worker"},
      {"Core polling thread", "Core polling th"},
      {"abcdefghijklmn\xC3\xA9x", "abcdefghijklmn"},  // é would straddle byte 15
      {"abcdefghijklm\xC3\xA9x", "abcdefghijklm\xC3\xA9"},
  };
  for (const auto& C : Cases) {
    std::string Got;
    // The name is set and read back inside a new thread so the test's own thread keeps its name.
    std::thread T([&] {
      SetThreadName(C.Name);
      char Buffer[64] = {};
      pthread_getname_np(pthread_self(), Buffer, sizeof Buffer);
      Got = Buffer;
    });
    T.join();
    EXPECT_EQ(C.Want, Got) << C.Name;
  }
}

// SplitString takes the separator first. An empty text gives no parts, an empty separator gives
// the whole text, and a separator at either end gives an empty part there. For "aaa" at "aa", the
// match at 0 is taken and scanning resumes at 2, leaving "a".
TEST(UtilitiesTest, SplitString) {
  struct {
    std::string Separator, Text;
    std::vector<std::string> Want;
  } const Cases[] = {
      {"ab", "xabyab", {"x", "y", ""}},
      {",", "a,,b", {"a", "", "b"}},
      {",", "", {}},
      {"", "abc", {"abc"}},
      {",", "abc", {"abc"}},
      {",", ",", {"", ""}},
      {",", ",a", {"", "a"}},
      {"abcd", "abc", {"abc"}},  // separator longer than the text
      {"aa", "aaa", {"", "a"}},  // scanning goes on after a separator, not inside it
      {"--", "1--2--3", {"1", "2", "3"}},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(C.Want, SplitString(C.Separator, C.Text))
        << "'" << C.Text << "' at '" << C.Separator << "'";
}

// 0.0 and -0.0 count as equal, so nothing changes. A NaN on either side counts as no change, and
// the target keeps its old value. The Changed flag is only ever set, never cleared.
TEST(UtilitiesTest, SetIfChangedSetsOnlyOnADifferenceAndNeverResets) {
  const double NaN = std::nan("");
  struct {
    double Target, NewValue;
    bool WantChanged;
  } const Doubles[] = {
      {1.5, 1.5, false}, {1.5, 2.5, true},  {0.0, -0.0, false},
      {NaN, 1.0, false}, {1.0, NaN, false}, {NaN, NaN, false},
  };
  for (const auto& C : Doubles) {
    double Target = C.Target;
    bool Changed = false;
    SetIfChanged(Changed, Target, C.NewValue);
    EXPECT_EQ(C.WantChanged, Changed) << C.Target << " -> " << C.NewValue;
    const double Want = C.WantChanged ? C.NewValue : C.Target;
    // NaN is unequal even to itself, so two NaNs are accepted through isnan.
    EXPECT_TRUE(Target == Want || (std::isnan(Target) && std::isnan(Want)))
        << C.Target << " -> " << C.NewValue << " gave " << Target;
  }

  bool Changed = true;
  std::int32_t I = 7;
  SetIfChanged(Changed, I, 7);
  EXPECT_TRUE(Changed);  // never reset
  Changed = false;
  SetIfChanged(Changed, I, -7);
  EXPECT_TRUE(Changed);
  EXPECT_EQ(-7, I);

  // A one-byte unsigned target works the same way, including its top value 255.
  std::uint8_t B = 200;
  Changed = false;
  SetIfChanged(Changed, B, 200);
  EXPECT_FALSE(Changed);
  SetIfChanged(Changed, B, 255);
  EXPECT_TRUE(Changed);
  EXPECT_EQ(255, B);
}

// An empty text gives Null, while a limit of zero or less gives an empty string. The limit counts
// characters: two letters of the Russian text keep 4 bytes, a 3-byte or 4-byte character counts as
// one, and continuation bytes with no lead byte stay attached to the character before them.
TEST(UtilitiesTest, StrToVarLimitedKeepsWholeUtf8Characters) {
  const std::string Russian = "\xD0\x9F\xD1\x80\xD0\xB8";  // "При", 2 bytes a letter
  struct {
    std::string Text;
    int MaxLength;
    TVariant Want;
  } const Cases[] = {
      {"", 200, TVariant::Null()},
      {"abc", 200, TVariant("abc")},
      {"abcdef", 3, TVariant("abc")},
      {"abc", 3, TVariant("abc")},
      {"abc", 0, TVariant("")},
      {"abc", -1, TVariant("")},
      {Russian, 2, TVariant(Russian.substr(0, 4))},  // characters, not bytes
      {Russian, 3, TVariant(Russian)},
      {"a\xE2\x82\xAC"
       "b",
       2, TVariant("a\xE2\x82\xAC")},  // 3-byte euro sign
      {"\xF0\x9F\x98\x80"
       "z",
       1, TVariant("\xF0\x9F\x98\x80")},                          // 4-byte character
      {"ab\x80\x80\x80\x80", 2, TVariant("ab\x80\x80\x80\x80")},  // stray continuation bytes
  };
  for (const auto& C : Cases) {
    const TVariant Got = StrToVarLimited(C.Text, C.MaxLength);
    // Both the expected and the actual text are shown in hex, since the cases hold multibyte and
    // invalid UTF-8.
    EXPECT_TRUE(C.Want == Got) << ToHex(C.Text) << " limit " << C.MaxLength << " gave "
                               << (Got.IsNull() ? "null" : ToHex(Got.AsString()));
  }
}

TEST(UtilitiesTest, SerialLineNames) {
  // Pins the entries of each serial-line name table and their order.
  EXPECT_EQ((std::vector<std::string>{"5", "6", "7", "8"}),
            std::vector<std::string>(DataBitsNames.begin(), DataBitsNames.end()));
  EXPECT_EQ((std::vector<std::string>{"N", "O", "E", "M", "S"}),
            std::vector<std::string>(ParityNames.begin(), ParityNames.end()));
  EXPECT_EQ((std::vector<std::string>{"1", "1.5", "2"}),
            std::vector<std::string>(StopBitsNames.begin(), StopBitsNames.end()));
}

// ---------------------------------------------------------------------------------------------
// TIntegerList

TEST(IntegerListTest, SortedAddFollowsTheDuplicatePolicy) {
  struct {
    const char* Name;
    TDuplicates Policy;
    std::vector<std::int32_t> Adds, WantIndexes, WantList;
  } const Cases[] = {
      {"ignore", dupIgnore, {5, 3, 5}, {0, 0, 1}, {3, 5}},
      {"accept", dupAccept, {5, 3, 5, 7, 5}, {0, 0, 1, 3, 1}, {3, 5, 5, 5, 7}},
      {"error, no duplicates", dupError, {9, -4, 0, 12}, {0, 0, 1, 3}, {-4, 0, 9, 12}},
      {"unsorted appends", dupIgnore, {5, 3, 5}, {0, 1, 2}, {5, 3, 5}},
  };
  for (const auto& C : Cases) {
    // Only the last case builds an unsorted list.
    TIntegerList List(std::string(C.Name) != "unsorted appends", C.Policy);
    std::vector<std::int32_t> Indexes;
    for (std::int32_t V : C.Adds)
      Indexes.push_back(List.Add(V));
    EXPECT_EQ(C.WantIndexes, Indexes) << C.Name;
    EXPECT_EQ(C.WantList, Values(List)) << C.Name;
  }
}

// The message gives the value as "$" and uppercase hex with a leading 0: 255 is "$0FF", and -1
// shows all 32 bits as "$0FFFFFFFF". The list is left as it was.
TEST(IntegerListTest, DuplicateErrorNamesTheValueAndLeavesTheList) {
  struct {
    std::int32_t Value;
    std::string Want;
  } const Cases[] = {
      {255, "List does not allow duplicates ($0FF)"},
      {5, "List does not allow duplicates ($05)"},
      {-1, "List does not allow duplicates ($0FFFFFFFF)"},
  };
  for (const auto& C : Cases) {
    TIntegerList List(true, dupError);
    List.Add(C.Value);
    List.Add(1000);
    const std::vector<std::int32_t> Before = Values(List);
    EXPECT_EQ(C.Want, MessageOf<EListError>([&] { List.Add(C.Value); })) << C.Value;
    EXPECT_EQ(Before, Values(List)) << C.Value;
  }
}

// Find returns the first of several equal values under dupAccept, for example 1 for 20 in
// [10,20,20,20,30]. On a miss it gives the insertion point: 0 before everything, 4 for 25, and 5,
// one past the end, for 35. Lists are filled unsorted and then switched, so duplicates exist under
// any policy.
TEST(IntegerListTest, FindPositions) {
  struct {
    TDuplicates Policy;
    std::vector<std::int32_t> List;
    std::int32_t Value;
    bool WantFound;
    std::int32_t WantIndex;
  } const Cases[] = {
      {dupAccept, {}, 1, false, 0},
      {dupAccept, {5, 5}, 5, true, 0},
      {dupAccept, {10, 20, 20, 20, 30}, 20, true, 1},
      {dupAccept, {20, 20, 20, 20, 20, 20, 20}, 20, true, 0},
      {dupAccept, {10, 20, 20, 20, 30}, 5, false, 0},
      {dupAccept, {10, 20, 20, 20, 30}, 25, false, 4},
      {dupAccept, {10, 20, 20, 20, 30}, 35, false, 5},
      {dupIgnore, {10, 20, 30}, 10, true, 0},
      {dupIgnore, {10, 20, 30}, 30, true, 2},
      {dupIgnore, {10, 20, 30}, 15, false, 1},
      {dupError, {kMinInt, 0, kMaxInt}, kMaxInt, true, 2},
      {dupError, {kMinInt, 0, kMaxInt}, kMinInt, true, 0},
      {dupError, {kMinInt, 0, kMaxInt}, -1, false, 1},
  };
  for (const auto& C : Cases) {
    TIntegerList List(false, C.Policy);
    for (std::int32_t V : C.List)
      List.Add(V);
    List.SetSorted(true);
    // -99 makes an Index that Find never set stand out.
    std::int32_t Index = -99;
    EXPECT_EQ(C.WantFound, List.Find(C.Value, Index)) << C.Value << " in " << Show(C.List);
    EXPECT_EQ(C.WantIndex, Index) << C.Value << " in " << Show(C.List);
  }
}

TEST(IntegerListTest, FindWithoutAcceptLandsOnSomeEqualValue) {
  // Duplicates can be present under dupIgnore when a list with them is switched to sorted.
  TIntegerList List;
  for (std::int32_t V : {4, 1, 4, 4, 9, 4, 1})
    List.Add(V);
  List.SetSorted(true);
  // Only that the index holds an equal value is checked; which of the four 4s it finds is not
  // pinned.
  for (std::int32_t V : {1, 4, 9}) {
    std::int32_t Index = -1;
    ASSERT_TRUE(List.Find(V, Index)) << V;
    EXPECT_EQ(V, List.Get(Index)) << V;
  }
}

TEST(IntegerListTest, FindOnAnUnsortedListFailsAnAssertion) {
  TIntegerList List;
  List.Add(1);
  std::int32_t Index;
  // Find on an unsorted list fails an assertion whose message names the source file and a line.
  const std::string Message = MessageOf<EAssertionFailed>([&] { List.Find(1, Index); });
  EXPECT_EQ(0u, Message.find("Find only works on sorted lists! (Utilities.cpp, line ")) << Message;
  EXPECT_EQ(')', Message.back()) << Message;
}

// Get, Put, Delete and Exchange need 0..Count-1, while Insert also allows Count. Move(0, 3)
// reports its bad target. First on an empty list reports 0 and Last reports -1, i.e. Count-1.
// Capacity cannot go below Count (1 < 2), and a negative count is refused.
TEST(IntegerListTest, IndexErrors) {
  TIntegerList List;
  List.Add(10);
  List.Add(20);
  TIntegerList Empty;
  struct {
    const char* Name;
    std::function<void()> Call;
    const char* Want;
  } const Cases[] = {
      {"Get(-1)", [&] { List.Get(-1); }, "List index out of bounds (-1)"},
      {"Get(2)", [&] { List.Get(2); }, "List index out of bounds (2)"},
      {"Put(2)", [&] { List.Put(2, 0); }, "List index out of bounds (2)"},
      {"Delete(5)", [&] { List.Delete(5); }, "List index out of bounds (5)"},
      {"Exchange(0, 2)", [&] { List.Exchange(0, 2); }, "List index out of bounds (2)"},
      {"Move(0, 3)", [&] { List.Move(0, 3); }, "List index out of bounds (3)"},
      {"Insert(3)", [&] { List.Insert(3, 0); }, "List index out of bounds (3)"},
      {"Insert(-1)", [&] { List.Insert(-1, 0); }, "List index out of bounds (-1)"},
      {"First on empty", [&] { Empty.First(); }, "List index out of bounds (0)"},
      {"Last on empty", [&] { Empty.Last(); }, "List index out of bounds (-1)"},
      {"SetCapacity(1)", [&] { List.SetCapacity(1); }, "List capacity out of bounds (1)"},
      {"SetCount(-1)", [&] { List.SetCount(-1); }, "List count out of bounds (-1)"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(C.Want, MessageOf<EListError>(C.Call)) << C.Name;
  // None of the failed calls changed the list.
  EXPECT_EQ((std::vector<std::int32_t>{10, 20}), Values(List));
}

// Positional edits would break the order, so a sorted list refuses Insert, Move and InsertObject
// outright.
TEST(IntegerListTest, SortedListsRefuseInsertAndMove) {
  TIntegerList List(true);
  List.Add(1);
  List.Add(2);
  EXPECT_EQ("Cannot insert element in sorted list.",
            MessageOf<EListError>([&] { List.Insert(0, 3); }));
  EXPECT_EQ("Cannot move elements in sorted list.",
            MessageOf<EListError>([&] { List.Move(0, 1); }));
  TIndexedObjectList Objects(true);
  EXPECT_EQ("Cannot insert element in sorted list.",
            MessageOf<EListError>([&] { Objects.InsertObject(0, 3, nullptr); }));
}

// Each case starts from [0,1,2,3,4]. Move takes the element out and puts it in at the target
// index. Remove and AddUnique return the index found or used, or -1 when Remove finds nothing.
// Growing the count fills with zeros.
TEST(IntegerListTest, EditingAnUnsortedList) {
  struct {
    const char* Name;
    std::function<void(TIntegerList&)> Edit;
    std::vector<std::int32_t> Want;
  } const Cases[] = {
      {"Move forward", [](TIntegerList& L) { L.Move(1, 3); }, {0, 2, 3, 1, 4}},
      {"Move back", [](TIntegerList& L) { L.Move(3, 0); }, {3, 0, 1, 2, 4}},
      {"Move to itself", [](TIntegerList& L) { L.Move(2, 2); }, {0, 1, 2, 3, 4}},
      {"Exchange", [](TIntegerList& L) { L.Exchange(0, 4); }, {4, 1, 2, 3, 0}},
      {"Insert at end", [](TIntegerList& L) { L.Insert(5, 9); }, {0, 1, 2, 3, 4, 9}},
      {"Insert at 1", [](TIntegerList& L) { L.Insert(1, 9); }, {0, 9, 1, 2, 3, 4}},
      {"Delete", [](TIntegerList& L) { L.Delete(0); }, {1, 2, 3, 4}},
      {"Put", [](TIntegerList& L) { L.Put(2, -2); }, {0, 1, -2, 3, 4}},
      {"Remove present", [](TIntegerList& L) { EXPECT_EQ(3, L.Remove(3)); }, {0, 1, 2, 4}},
      {"Remove absent", [](TIntegerList& L) { EXPECT_EQ(-1, L.Remove(7)); }, {0, 1, 2, 3, 4}},
      {"AddUnique present", [](TIntegerList& L) { EXPECT_EQ(2, L.AddUnique(2)); }, {0, 1, 2, 3, 4}},
      {"AddUnique absent",
       [](TIntegerList& L) { EXPECT_EQ(5, L.AddUnique(-1)); },
       {0, 1, 2, 3, 4, -1}},
      {"SetCount grows with zeros", [](TIntegerList& L) { L.SetCount(7); }, {0, 1, 2, 3, 4, 0, 0}},
      {"SetCount shrinks", [](TIntegerList& L) { L.SetCount(2); }, {0, 1}},
      {"Clear", [](TIntegerList& L) { L.Clear(); }, {}},
      {"Sort keeps the list unsorted",
       [](TIntegerList& L) {
         L.Put(0, 9);
         L.Sort();
         // Sort orders the values but leaves the list unsorted, so later Adds still append.
         EXPECT_FALSE(L.GetSorted());
       },
       {1, 2, 3, 4, 9}},
  };
  for (const auto& C : Cases) {
    TIntegerList List;
    for (std::int32_t V = 0; V < 5; ++V)
      List.Add(V);
    C.Edit(List);
    EXPECT_EQ(C.Want, Values(List)) << C.Name;
  }
}

TEST(IntegerListTest, IndexOfAndLookupsOnBothKinds) {
  TIntegerList Unsorted;
  TIntegerList Sorted(true);
  for (std::int32_t V : {30, 10, 20}) {
    Unsorted.Add(V);
    Sorted.Add(V);
  }
  EXPECT_EQ(0, Unsorted.IndexOf(30));
  EXPECT_EQ(-1, Unsorted.IndexOf(15));
  // IndexOf on the sorted list reports the sorted position: 30 ends up last, at index 2.
  EXPECT_EQ(2, Sorted.IndexOf(30));
  EXPECT_EQ(-1, Sorted.IndexOf(15));
  EXPECT_EQ(10, Sorted.First());
  EXPECT_EQ(30, Sorted.Last());
  EXPECT_EQ(1, Sorted.Remove(20));
  EXPECT_EQ((std::vector<std::int32_t>{10, 30}), Values(Sorted));
}

// Switching to sorted sorts at once, and Add then inserts in order. Switching back keeps the order
// and makes Add append again.
TEST(IntegerListTest, SwitchingToSortedSortsFirst) {
  TIntegerList List;
  for (std::int32_t V : {3, -1, 2})
    List.Add(V);
  List.SetSorted(true);
  EXPECT_TRUE(List.GetSorted());
  EXPECT_EQ((std::vector<std::int32_t>{-1, 2, 3}), Values(List));
  EXPECT_EQ(1, List.Add(0));
  List.SetSorted(false);
  List.Add(-5);
  EXPECT_EQ((std::vector<std::int32_t>{-1, 0, 2, 3, -5}), Values(List));
}

TEST(IntegerListTest, ConstructorSetsFlagsWithoutSorting) {
  // A constructor flag on an empty list needs no sorting. The duplicate policy can change
  // afterwards, and dupAccept then admits a second 1.
  TIntegerList List(true, dupError);
  EXPECT_TRUE(List.GetSorted());
  EXPECT_EQ(dupError, List.GetDuplicates());
  List.SetDuplicates(dupAccept);
  List.Add(1);
  List.Add(1);
  EXPECT_EQ(2, List.GetCount());
}

// Capacity may come out larger than asked, and it can be lowered to exactly the count without
// losing values.
TEST(IntegerListTest, CapacityNeverDropsBelowTheCount) {
  TIntegerList List;
  List.SetCapacity(100);
  EXPECT_GE(List.GetCapacity(), 100);
  for (std::int32_t V = 0; V < 10; ++V)
    List.Add(V);
  List.SetCapacity(10);
  EXPECT_GE(List.GetCapacity(), 10);
  EXPECT_EQ(10, List.GetCount());
  EXPECT_EQ(9, List.Last());
}

TEST(IntegerListTest, AssignAndAddIntegers) {
  TIntegerList Source;
  for (std::int32_t V : {5, 1, 5, 3})
    Source.Add(V);

  TIntegerList Sorted(true, dupIgnore);
  Sorted.Add(100);
  // Assign replaces the old contents (100 is gone) and the target's sorting and dupIgnore policy
  // apply: [5,1,5,3] becomes [1,3,5].
  Sorted.Assign(Source);
  EXPECT_EQ((std::vector<std::int32_t>{1, 3, 5}), Values(Sorted));

  Sorted.AddIntegers(Source);
  EXPECT_EQ((std::vector<std::int32_t>{1, 3, 5}), Values(Sorted));

  TIntegerList Copy;
  Copy.Assign(Source);
  // The count is taken before adding, so the list doubles once.
  Copy.AddIntegers(Copy);  // adds the contents once, not endlessly
  EXPECT_EQ((std::vector<std::int32_t>{5, 1, 5, 3, 5, 1, 5, 3}), Values(Copy));

  Source.Assign(Source);  // a list assigned to itself keeps its contents
  EXPECT_EQ((std::vector<std::int32_t>{5, 1, 5, 3}), Values(Source));
}

// The trailing delimiter appears only after a last value, so an empty list gives an empty string
// either way. GetText ends every line, the last included, with CR LF.
TEST(IntegerListTest, DelimitedTextAndText) {
  struct {
    std::vector<std::int32_t> List;
    std::string Delimiter;
    bool Trailing;
    std::string Want;
  } const Cases[] = {
      {{1, -20, 300}, ",", false, "1,-20,300"},
      {{1, -20, 300}, ",", true, "1,-20,300,"},
      {{}, ",", false, ""},
      {{}, ",", true, ""},
      {{0}, "; ", false, "0"},
      {{kMinInt, kMaxInt, 9, 10, -9, -10}, "; ", true, "-2147483648; 2147483647; 9; 10; -9; -10; "},
      {{7, 8}, "", false, "78"},
  };
  for (const auto& C : Cases) {
    TIntegerList List;
    for (std::int32_t V : C.List)
      List.Add(V);
    EXPECT_EQ(C.Want, List.GetDelimitedText(C.Delimiter, C.Trailing)) << Show(C.List);
  }

  TIntegerList List;
  for (std::int32_t V : {1, -2})
    List.Add(V);
  EXPECT_EQ("1\r\n-2\r\n", List.GetText());
}

// SetText clears the list first and accepts CR LF, LF or CR line ends and a final line end. "$FF"
// reads as hex 255. Each result is read back from GetText to prove the round trip.
TEST(IntegerListTest, SetText) {
  struct {
    std::string Text;
    std::vector<std::int32_t> Want;
  } const Cases[] = {
      {"1\r\n2\n3\r4", {1, 2, 3, 4}},
      {"1\r\n-2\r\n", {1, -2}},
      {"", {}},
      {"$FF\n", {255}},
  };
  for (const auto& C : Cases) {
    TIntegerList List;
    List.Add(99);  // cleared first
    List.SetText(C.Text);
    EXPECT_EQ(C.Want, Values(List)) << ToHex(C.Text);
    TIntegerList Again;
    Again.SetText(List.GetText());
    EXPECT_EQ(C.Want, Values(Again)) << "round trip of " << ToHex(C.Text);
  }

  // An empty line inside or at the end, a non-number, and a value beyond int32 all raise
  // EConvertError.
  for (const std::string Bad : {"1\r\n\r\n2", "x", "1\n\n", "99999999999"}) {
    TIntegerList List;
    EXPECT_THROW(List.SetText(Bad), EConvertError) << ToHex(Bad);
  }

  TIntegerList Sorted(true, dupIgnore);
  // Loaded values go through the sorted list's Add, so order and dupIgnore apply.
  Sorted.SetText("3\n1\n3\n2");
  EXPECT_EQ((std::vector<std::int32_t>{1, 2, 3}), Values(Sorted));
}

TEST(IntegerListTest, SaveToBufferAndLoadFromBuffer) {
  TIntegerList List;
  for (std::int32_t V : {1, -2, 0x01020304})
    List.Add(V);
  // 16 bytes: a 4-byte count and then 4 bytes per value.
  ASSERT_EQ(16u, List.BufferSize());
  std::vector<std::uint8_t> Buffer(List.BufferSize() + 2, 0xAA);
  EXPECT_EQ(Buffer.data() + 16, List.SaveToBuffer(Buffer.data()));
  // Count 3 and then each value low byte first: -2 is FE FF FF FF and 0x01020304 is 04 03 02 01.
  // The two AA bytes after them are untouched.
  EXPECT_EQ("03 00 00 00 01 00 00 00 FE FF FF FF 04 03 02 01 AA AA", ToHex(Buffer));

  // Reading stops after the counted values; a sorted list stays sorted and obeys its policy.
  TIntegerList Sorted(true, dupIgnore);
  Sorted.Add(1);
  // Loading appends to the existing 1; dupIgnore drops the loaded 1, giving three values. The
  // returned pointer stops after the counted values, before the AA padding.
  const std::uint8_t* After = Sorted.LoadFromBuffer(Buffer.data(), Buffer.data() + Buffer.size());
  EXPECT_EQ(Buffer.data() + 16, After);
  EXPECT_EQ((std::vector<std::int32_t>{-2, 1, 0x01020304}), Values(Sorted));

  TIntegerList Empty;
  const auto Zero = Bytes("00 00 00 00");
  EXPECT_EQ(Zero.data() + 4, Empty.LoadFromBuffer(Zero.data(), Zero.data() + Zero.size()));
  EXPECT_EQ(0, Empty.GetCount());
}

// A count that the bytes cannot hold is refused. Fewer than 4 bytes are named by their byte count;
// a count of 2 with fewer than 8 value bytes, or a huge or negative count, is named by the count.
// The list keeps its 7 every time, so nothing is added when the check fails.
TEST(IntegerListTest, LoadFromBufferRefusesCountsTheBytesDoNotHold) {
  struct {
    const char* Hex;
    const char* WantInMessage;
  } const Cases[] = {
      {"", "(0 bytes)"},
      {"02 00 00", "(3 bytes)"},
      {"02 00 00 00 01 00 00 00", "(2)"},
      {"02 00 00 00 01 00 00 00 02 00 00", "(2)"},
      {"FF FF FF 7F 01 00 00 00", "(2147483647)"},
      {"FF FF FF FF 01 00 00 00", "(-1)"},
      {"00 00 00 80", "(-2147483648)"},
  };
  for (const auto& C : Cases) {
    const std::vector<std::uint8_t> Data = Bytes(C.Hex);
    TIndexedObjectList List;
    List.Add(7);
    const std::string Message =
        MessageOf<EListError>([&] { List.LoadFromBuffer(Data.data(), Data.data() + Data.size()); });
    EXPECT_NE(std::string::npos, Message.find(C.WantInMessage)) << C.Hex << ": " << Message;
    EXPECT_EQ((std::vector<std::int32_t>{7}), Values(List)) << C.Hex;
  }
}

TEST(IntegerListTest, Streams) {
  TIntegerList List;
  for (std::int32_t V : {1, -2})
    List.Add(V);
  std::ostringstream Out;
  // The stream form has no count, only the values, 4 bytes each.
  List.SaveToStream(Out);
  EXPECT_EQ("01 00 00 00 FE FF FF FF", ToHex(Out.str()));

  // Loading reads whole values until the stream ends. An empty stream is a success, while a
  // partial last value makes it return false but keeps the values read before it.
  struct {
    const char* Hex;
    bool WantResult;
    std::vector<std::int32_t> WantList;
  } const Cases[] = {
      {"", true, {}},
      {"01 00 00 00 FE FF FF FF", true, {1, -2}},
      {"01 00 00 00 FE", false, {1}},
      {"01 00 00 00 FE FF FF", false, {1}},
      {"FE FF", false, {}},
  };
  for (const auto& C : Cases) {
    std::istringstream In(test::ByteString(C.Hex));
    TIntegerList Loaded;
    Loaded.Add(99);  // cleared first
    EXPECT_EQ(C.WantResult, Loaded.LoadFromStream(In)) << C.Hex;
    EXPECT_EQ(C.WantList, Values(Loaded)) << C.Hex;
  }
}

// Random lists, many duplicates among them, sorted by the list and by std::sort; each object
// points at the integer it was stored with, so it must follow that integer.
TEST(IntegerListTest, SortAgreesWithStdSortAndCarriesObjects) {
  // A fixed seed makes every run draw the same lists.
  std::mt19937 Random(20240611);
  struct {
    int Count;
    std::int32_t Range;  // values drawn from [-Range, Range]
  } const Shapes[] = {{0, 5},    {1, 5},      {2, 1},          {3, 1},  {17, 3},
                      {100, 10}, {1000, 100}, {1000, kMaxInt}, {513, 0}};
  for (const auto& Shape : Shapes) {
    std::uniform_int_distribution<std::int32_t> Draw(-Shape.Range, Shape.Range);
    std::vector<std::int32_t> Data(Shape.Count);
    for (auto& V : Data)
      V = Draw(Random);

    TIndexedObjectList List;
    // Each object is the address of its value in Data. Data is not resized afterwards, so those
    // addresses stay valid.
    for (auto& V : Data)
      List.AddObject(V, &V);
    List.Sort();

    std::vector<std::int32_t> Want = Data;
    std::sort(Want.begin(), Want.end());
    ASSERT_EQ(Want, Values(List)) << Shape.Count << " values in +-" << Shape.Range;

    std::vector<bool> Seen(Data.size());
    // Every entry's object must hold the entry's value, and every Data slot may be used once. This
    // proves the sort moved pairs together without losing or copying objects.
    for (std::int32_t I = 0; I < List.GetCount(); ++I) {
      const std::int32_t* Obj = List.GetObjectAs<std::int32_t>(I);
      ASSERT_EQ(List.Get(I), *Obj) << "entry " << I;
      // The slot is found from the object's distance from the start of Data.
      const std::size_t Slot = static_cast<std::size_t>(Obj - Data.data());
      ASSERT_FALSE(Seen[Slot]) << "object of entry " << I << " appears twice";
      Seen[Slot] = true;
    }

    // Already sorted and reversed input too.
    std::vector<std::int32_t> Reversed(Want.rbegin(), Want.rend());
    for (const auto* Input : {&Want, &Reversed}) {
      TIntegerList Plain;
      for (std::int32_t V : *Input)
        Plain.Add(V);
      Plain.Sort();
      EXPECT_EQ(Want, Values(Plain)) << Shape.Count << " values in +-" << Shape.Range;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TIndexedObjectList

struct TThing {
  int Id;
};

// In a sorted dupError list, 3 goes in before 7 and its object moves with it. FindObject sets
// Found to null on a miss.
TEST(IndexedObjectListTest, ObjectsStayWithTheirIntegers) {
  TThing A{1}, B{2};
  TIndexedObjectList List(true, dupError);
  EXPECT_EQ(0, List.AddObject(7, &A));
  EXPECT_EQ(0, List.AddObject(3, &B));
  EXPECT_EQ(&B, List.GetObjectAs<TThing>(0));
  EXPECT_EQ(&A, List.GetObjectAs<TThing>(1));

  void* Found = nullptr;
  EXPECT_TRUE(List.FindObject(7, Found));
  EXPECT_EQ(&A, Found);
  EXPECT_FALSE(List.FindObject(5, Found));
  EXPECT_EQ(nullptr, Found);

  TThing C{3};
  // The refused duplicate leaves both pairs as they were.
  EXPECT_THROW(List.AddObject(3, &C), EListError);
  EXPECT_EQ((std::vector<std::pair<std::int32_t, void*>>{{3, &B}, {7, &A}}), Pairs(List));

  List.Delete(0);
  EXPECT_EQ((std::vector<std::pair<std::int32_t, void*>>{{7, &A}}), Pairs(List));
}

TEST(IndexedObjectListTest, IgnoredDuplicateKeepsTheStoredObject) {
  TThing A{1}, B{2};
  TIndexedObjectList List(true, dupIgnore);
  List.AddObject(4, &A);
  // The ignored duplicate returns the index of the stored 4 and keeps A, not B.
  EXPECT_EQ(0, List.AddObject(4, &B));
  EXPECT_EQ((std::vector<std::pair<std::int32_t, void*>>{{4, &A}}), Pairs(List));
}

// Each case starts from four pairs. Everything that adds integers without objects pairs them with
// null. Put changes only the integer, and sorting moves the pairs.
TEST(IndexedObjectListTest, EveryChangeKeepsObjectsInStep) {
  TThing T0{0}, T1{1}, T2{2}, T3{3}, TX{9};
  using TPairs = std::vector<std::pair<std::int32_t, void*>>;
  struct {
    const char* Name;
    std::function<void(TIndexedObjectList&)> Edit;
    TPairs Want;
  } const Cases[] = {
      {"Exchange",
       [](TIndexedObjectList& L) { L.Exchange(0, 3); },
       {{3, &T3}, {1, &T1}, {2, &T2}, {0, &T0}}},
      {"Move forward",
       [](TIndexedObjectList& L) { L.Move(0, 2); },
       {{1, &T1}, {2, &T2}, {0, &T0}, {3, &T3}}},
      {"Move back",
       [](TIndexedObjectList& L) { L.Move(3, 1); },
       {{0, &T0}, {3, &T3}, {1, &T1}, {2, &T2}}},
      {"Delete", [](TIndexedObjectList& L) { L.Delete(1); }, {{0, &T0}, {2, &T2}, {3, &T3}}},
      {"Remove", [](TIndexedObjectList& L) { L.Remove(2); }, {{0, &T0}, {1, &T1}, {3, &T3}}},
      {"Insert",
       [](TIndexedObjectList& L) { L.Insert(1, 9); },
       {{0, &T0}, {9, nullptr}, {1, &T1}, {2, &T2}, {3, &T3}}},
      {"InsertObject",
       [&](TIndexedObjectList& L) { L.InsertObject(4, 9, &TX); },
       {{0, &T0}, {1, &T1}, {2, &T2}, {3, &T3}, {9, &TX}}},
      {"Add",
       [](TIndexedObjectList& L) { EXPECT_EQ(4, L.Add(9)); },
       {{0, &T0}, {1, &T1}, {2, &T2}, {3, &T3}, {9, nullptr}}},
      {"SetCount grows",
       [](TIndexedObjectList& L) { L.SetCount(5); },
       {{0, &T0}, {1, &T1}, {2, &T2}, {3, &T3}, {0, nullptr}}},
      {"SetCount shrinks", [](TIndexedObjectList& L) { L.SetCount(1); }, {{0, &T0}}},
      {"SetCapacity",
       [](TIndexedObjectList& L) { L.SetCapacity(50); },
       {{0, &T0}, {1, &T1}, {2, &T2}, {3, &T3}}},
      {"Clear", [](TIndexedObjectList& L) { L.Clear(); }, {}},
      {"Put keeps the object",
       [](TIndexedObjectList& L) { L.Put(0, 5); },
       {{5, &T0}, {1, &T1}, {2, &T2}, {3, &T3}}},
      {"SetSorted sorts pairs",
       [](TIndexedObjectList& L) {
         L.Put(0, 5);
         L.SetSorted(true);
       },
       {{1, &T1}, {2, &T2}, {3, &T3}, {5, &T0}}},
      {"SetText", [](TIndexedObjectList& L) { L.SetText("8\n6"); }, {{8, nullptr}, {6, nullptr}}},
      {"LoadFromBuffer appends",
       [](TIndexedObjectList& L) {
         const auto Data = Bytes("01 00 00 00 08 00 00 00");
         L.LoadFromBuffer(Data.data(), Data.data() + Data.size());
       },
       {{0, &T0}, {1, &T1}, {2, &T2}, {3, &T3}, {8, nullptr}}},
  };
  for (const auto& C : Cases) {
    TIndexedObjectList List;
    List.AddObject(0, &T0);
    List.AddObject(1, &T1);
    List.AddObject(2, &T2);
    List.AddObject(3, &T3);
    C.Edit(List);
    EXPECT_EQ(C.Want, Pairs(List)) << C.Name;
  }
}

// Assign copies integers only, with null objects, and the sorted target orders them. The object
// array holds exactly as many entries as the integers, so index 2 is out of range.
TEST(IndexedObjectListTest, AssignCopiesIntegersWithoutObjects) {
  TThing A{1};
  TIndexedObjectList Source;
  Source.AddObject(2, &A);
  Source.AddObject(1, &A);
  TIndexedObjectList Target(true);
  Target.Assign(Source);
  EXPECT_EQ((std::vector<std::pair<std::int32_t, void*>>{{1, nullptr}, {2, nullptr}}),
            Pairs(Target));
  EXPECT_EQ("List index out of bounds (2)", MessageOf<EListError>([&] { Target.GetObject(2); }));
}

// ---------------------------------------------------------------------------------------------
// TDebugCriticalSection

// A clock that moves 100 ms on every reading, so that each tick the lock takes is distinct and
// known from the order of the readings.
class TSteppingClock : public TFakeClock {
 public:
  TSteppingClock() : TFakeClock(0) {}
  // Every reading first moves the clock 100 ms, so the first reading returns 100 and each later
  // one is 100 more.
  std::uint32_t Ticks() override {
    Advance(100);
    return TFakeClock::Ticks();
  }
};

struct TDebugRecord {
  int Phase;
  std::string Name;
  std::int32_t Waiting;
  std::uint32_t Tick;
  // Defaulted comparison lets whole record vectors be compared with EXPECT_EQ.
  bool operator==(const TDebugRecord&) const = default;
};

// Prints a record readably when a comparison fails.
std::ostream& operator<<(std::ostream& Out, const TDebugRecord& R) {
  return Out << "{" << R.Phase << ", " << R.Name << ", " << R.Waiting << ", " << R.Tick << "}";
}

// Records every report; a test can have a promise fulfilled when a named thread is about to wait.
class TDebugRecorder {
 public:
  // Replaces the lock's handler. Reports can come from several threads, so the records are kept
  // under a mutex. A phase 0 report fulfils the promises registered for that name.
  explicit TDebugRecorder(TDebugCriticalSection& Lock) {
    Lock.OnDebug = [this](int Phase, const std::string& Name, std::int32_t Waiting,
                          std::uint32_t Tick) {
      std::lock_guard<std::mutex> Guard(FMutex);
      FRecords.push_back({Phase, Name, Waiting, Tick});
      if (Phase == 0) {
        for (auto& [WaiterName, Promise] : FAboutToWait)
          if (WaiterName == Name)
            Promise.set_value();
      }
    };
  }
  // Must be called before the named thread reaches phase 0, or its promise is never fulfilled.
  std::future<void> AboutToWait(const std::string& Name) {
    std::lock_guard<std::mutex> Guard(FMutex);
    FAboutToWait.emplace_back(Name, std::promise<void>());
    return FAboutToWait.back().second.get_future();
  }
  // Returns a copy taken under the mutex, so threads still reporting cannot change it while it is
  // read.
  std::vector<TDebugRecord> Records() {
    std::lock_guard<std::mutex> Guard(FMutex);
    return FRecords;
  }

 private:
  std::mutex FMutex;
  std::vector<TDebugRecord> FRecords;
  std::vector<std::pair<std::string, std::promise<void>>> FAboutToWait;
};

// The lock is reentrant, so a try on the holding thread would succeed. Only a try from another
// thread shows whether it is held, and a successful try is undone at once.
bool TryLockFromAnotherThread(TDebugCriticalSection& Lock) {
  bool Got = false;
  std::thread T([&] {
    Got = Lock.try_lock();
    if (Got)
      Lock.unlock();
  });
  T.join();
  return Got;
}

// Acquire and Enter, and Leave and Release, count re-entries on one thread. The lock frees only
// when every entry is matched, and lock_guard drives it through lock and unlock.
TEST(DebugCriticalSectionTest, WithoutHandlerItIsAPlainReentrantLock) {
  TDebugCriticalSection Lock;
  Lock.Acquire("outer");
  Lock.Enter();
  EXPECT_FALSE(TryLockFromAnotherThread(Lock));
  Lock.Leave();
  EXPECT_FALSE(TryLockFromAnotherThread(Lock));
  Lock.Release("outer");
  EXPECT_TRUE(TryLockFromAnotherThread(Lock));
  {
    std::lock_guard<TDebugCriticalSection> Guard(Lock);
    EXPECT_FALSE(TryLockFromAnotherThread(Lock));
  }
  EXPECT_TRUE(TryLockFromAnotherThread(Lock));
  EXPECT_EQ(0, Lock.Waiting());
}

// Phase 0 reports tick 0 and a waiting count that includes the caller. Phase 1 reports the tick
// read when the wait began. Phase 2 reports the tick of the most recent acquisition, so the outer
// release shows 400 from the inner acquire, not its own 200.
TEST(DebugCriticalSectionTest, ReportsPhasesWithNamesAndTicks) {
  TSteppingClock Clock;
  TDebugCriticalSection Lock;
  TDebugRecorder Recorder(Lock);
  Lock.Acquire("FreeQueries");  // wait begins at 100, lock got at 200
  Lock.Acquire("inner");        // re-entrant: 300, 400
  Lock.Release("inner");
  Lock.Release("FreeQueries");
  {
    std::lock_guard<TDebugCriticalSection> Guard(Lock);  // 500, 600
  }
  const std::vector<TDebugRecord> Want = {
      {0, "FreeQueries", 1, 0},
      {1, "FreeQueries", 0, 100},
      {0, "inner", 1, 0},
      {1, "inner", 0, 300},
      {2, "inner", 0, 400},
      {2, "FreeQueries", 0, 400},
      {0, "", 1, 0},
      {1, "", 0, 500},
      {2, "", 0, 600},
  };
  EXPECT_EQ(Want, Recorder.Records());
}

// Waiting on the future guarantees the waiter's phase 0 comes before the holder's release. That
// release then reports one thread waiting and the holder's acquisition tick 200.
TEST(DebugCriticalSectionTest, WaiterReportsWhenItsWaitBegan) {
  TSteppingClock Clock;
  TDebugCriticalSection Lock;
  TDebugRecorder Recorder(Lock);
  std::future<void> WaiterIsWaiting = Recorder.AboutToWait("Waiter");

  Lock.Acquire("Holder");  // 100, 200
  std::thread Waiter([&] {
    Lock.Acquire("Waiter");  // 300 after its phase 0, 400 once it has the lock
    Lock.Release("Waiter");
  });
  WaiterIsWaiting.wait();
  Lock.Release("Holder");
  Waiter.join();

  const std::vector<TDebugRecord> Want = {
      {0, "Holder", 1, 0},   {1, "Holder", 0, 100}, {0, "Waiter", 1, 0},
      {2, "Holder", 1, 200}, {1, "Waiter", 0, 300}, {2, "Waiter", 0, 400},
  };
  EXPECT_EQ(Want, Recorder.Records());
  EXPECT_EQ(0, Lock.Waiting());
}

// Each thread starts only after the one before it reports phase 0, which fixes the order of the
// phase 0 reports. Which waiter gets the lock first is not pinned, so only phases and counts are
// compared.
TEST(DebugCriticalSectionTest, WaitingCountsEveryThreadNotYetInside) {
  TFakeClock Clock;
  TDebugCriticalSection Lock;
  TDebugRecorder Recorder(Lock);
  std::future<void> FirstWaiting = Recorder.AboutToWait("first");
  std::future<void> SecondWaiting = Recorder.AboutToWait("second");

  Lock.Acquire("holder");
  std::thread First([&] {
    Lock.Acquire("first");
    Lock.Release("first");
  });
  FirstWaiting.wait();
  std::thread Second([&] {
    Lock.Acquire("second");
    Lock.Release("second");
  });
  SecondWaiting.wait();
  Lock.Release("holder");
  First.join();
  Second.join();

  // Each phase with the waiting count it reported, in the order they happened.
  std::vector<std::pair<int, std::int32_t>> Got;
  for (const auto& R : Recorder.Records())
    Got.emplace_back(R.Phase, R.Waiting);
  const std::vector<std::pair<int, std::int32_t>> Want = {
      {0, 1}, {1, 0},  // holder
      {0, 1}, {0, 2},  // first, second about to wait
      {2, 2},          // holder releases while both wait
      {1, 1}, {2, 1},  // whichever got it; the other still waits
      {1, 0}, {2, 0},
  };
  EXPECT_EQ(Want, Got);
}

// The handler fails after the lock was got. Acquire passes the exception on, the waiting count
// returns to 0, and another thread can take the lock.
TEST(DebugCriticalSectionTest, HandlerFailureLeavesTheLockFree) {
  TFakeClock Clock;
  TDebugCriticalSection Lock;
  Lock.OnDebug = [](int Phase, const std::string&, std::int32_t, std::uint32_t) {
    if (Phase == 1)
      throw EBugCheckError("handler failed");
  };
  EXPECT_THROW(Lock.Acquire("x"), EBugCheckError);
  EXPECT_EQ(0, Lock.Waiting());
  Lock.OnDebug = nullptr;
  EXPECT_TRUE(TryLockFromAnotherThread(Lock));
}

// ---------------------------------------------------------------------------------------------
// TCriticalSectionGuard

// Phase and name of every report, in order.
std::vector<std::pair<int, std::string>> PhasesAndNames(TDebugRecorder& Recorder) {
  std::vector<std::pair<int, std::string>> Result;
  for (const auto& R : Recorder.Records())
    Result.emplace_back(R.Phase, R.Name);
  return Result;
}

// The name is held by reference: a temporary would be gone before the release.
static_assert(
    std::is_constructible_v<TCriticalSectionGuard, TDebugCriticalSection&, const std::string&>);
static_assert(!std::is_constructible_v<TCriticalSectionGuard, TDebugCriticalSection&, std::string>);
static_assert(!std::is_constructible_v<TCriticalSectionGuard, TDebugCriticalSection&, const char*>);
// A guard cannot be copied, so only one object ever releases what it took.
static_assert(!std::is_copy_constructible_v<TCriticalSectionGuard>);

TEST(CriticalSectionGuardTest, HoldsForItsScopeUnderItsName) {
  TFakeClock Clock;
  TDebugCriticalSection Lock;
  TDebugRecorder Recorder(Lock);
  const std::string Name = "Scope";
  {
    // While the guard holds, the other thread's try fails and adds no report.
    TCriticalSectionGuard Guard(Lock, Name);
    EXPECT_FALSE(TryLockFromAnotherThread(Lock));
  }
  EXPECT_TRUE(TryLockFromAnotherThread(Lock));
  { TCriticalSectionGuard Unnamed(Lock); }
  // A failed try_lock reports nothing; a successful one and its unlock report phases 1 and 2.
  const std::vector<std::pair<int, std::string>> Want = {
      {0, "Scope"}, {1, "Scope"}, {2, "Scope"}, {1, ""}, {2, ""}, {0, ""}, {1, ""}, {2, ""},
  };
  EXPECT_EQ(Want, PhasesAndNames(Recorder));
}

// Leaving the scope by an exception still releases the lock and reports phase 2 under the guard's
// name.
TEST(CriticalSectionGuardTest, ReleasedWhenTheScopeIsLeftByAnException) {
  TFakeClock Clock;
  TDebugCriticalSection Lock;
  TDebugRecorder Recorder(Lock);
  const std::string Name = "Failing";
  EXPECT_THROW(
      {
        TCriticalSectionGuard Guard(Lock, Name);
        throw EBugCheckError("inside");
      },
      EBugCheckError);
  EXPECT_TRUE(TryLockFromAnotherThread(Lock));
  const std::vector<std::pair<int, std::string>> Want = {
      {0, "Failing"}, {1, "Failing"}, {2, "Failing"}, {1, ""}, {2, ""}};
  EXPECT_EQ(Want, PhasesAndNames(Recorder));
}

// The inner guard's end only drops one re-entry; the lock stays held until the outer guard ends.
TEST(CriticalSectionGuardTest, NestedGuardsOnOneThreadHoldUntilTheOuterEnds) {
  TDebugCriticalSection Lock;
  const std::string Outer = "outer";
  const std::string Inner = "inner";
  {
    TCriticalSectionGuard First(Lock, Outer);
    {
      TCriticalSectionGuard Second(Lock, Inner);
      EXPECT_FALSE(TryLockFromAnotherThread(Lock));
    }
    EXPECT_FALSE(TryLockFromAnotherThread(Lock)) << "the outer guard still holds it";
  }
  EXPECT_TRUE(TryLockFromAnotherThread(Lock));
}

// An early Release reports phase 2 under the name it is given. A second Release is a bug check,
// and the guard's destructor reports nothing more: the only later reports come from the two tries.
TEST(CriticalSectionGuardTest, EarlyReleaseIsTracedUnderItsOwnNameAndOnlyOnce) {
  TFakeClock Clock;
  TDebugCriticalSection Lock;
  TDebugRecorder Recorder(Lock);
  const std::string Name = "Region";
  {
    TCriticalSectionGuard Guard(Lock, Name);
    Guard.Release("Region/Early");
    EXPECT_TRUE(TryLockFromAnotherThread(Lock));
    EXPECT_EQ("BUGCHECK: TCriticalSectionGuard released twice",
              MessageOf<EBugCheckError>([&] { Guard.Release("again"); }));
  }
  EXPECT_TRUE(TryLockFromAnotherThread(Lock));
  const std::vector<std::pair<int, std::string>> Want = {
      {0, "Region"}, {1, "Region"}, {2, "Region/Early"}, {1, ""}, {2, ""}, {1, ""}, {2, ""}};
  EXPECT_EQ(Want, PhasesAndNames(Recorder));
}

// The handler throws when "x" is released. With nothing else in flight, the guard's destructor
// lets that error out. While EDisplayError is already unwinding, the trace error is dropped so the
// original exception reaches the caller. The lock is free after both.
TEST(CriticalSectionGuardTest, FailingReleaseTraceRaisesOnlyWhenNothingElseIsInFlight) {
  TFakeClock Clock;
  TDebugCriticalSection Lock;
  Lock.OnDebug = [](int Phase, const std::string& Name, std::int32_t, std::uint32_t) {
    if (Phase == 2 && Name == "x")
      throw EBugCheckError("trace failed");
  };
  const std::string Name = "x";
  EXPECT_EQ("BUGCHECK: trace failed",
            MessageOf<EBugCheckError>([&] { TCriticalSectionGuard Guard(Lock, Name); }));
  EXPECT_TRUE(TryLockFromAnotherThread(Lock));
  EXPECT_EQ("first", MessageOf<EDisplayError>([&] {
              TCriticalSectionGuard Guard(Lock, Name);
              throw EDisplayError("first");
            }));
  EXPECT_TRUE(TryLockFromAnotherThread(Lock));
  Lock.OnDebug = nullptr;
}

}  // namespace
}  // namespace pelmar
