/*
 * Exercises the shared system-object model: TCustomSysObject's change and status notifications,
 * its binary record written by SaveToBuffer and read by LoadFromBuffer, TSysObjectList's sorted
 * storage, links, locking and list actions, and the service objects built on these. Small test
 * classes supply the per-class hooks the base calls: WriteProperties/ReadProperties for the
 * properties section, and WriteStatus/ReadStatus/ClearStatus for the status section. TRecorder
 * attaches handlers to objects and lists and logs each notification as a string in arrival order,
 * so a test can compare the exact sequence after calling Take. Objects are made only through the
 * Create factories. A list frees what it holds, so tests release their unique_ptr only after an
 * Add has succeeded.
 */
#include "Common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BaseProtocol.h"
#include "Exception.h"
#include "Hex.h"
#include "LogCapture.h"
#include "Records.h"
#include "Utilities.h"

namespace pelmar {
namespace {

using test::Bytes;
using test::ToHex;

// Maps a TObjectAction to the spelling of its enumerator, so recorded events read as text. Any
// value outside the listed cases gives "?".
const char* ActionName(TObjectAction Action) {
  switch (Action) {
    case oaBeforeChange:
      return "oaBeforeChange";
    case oaChanged:
      return "oaChanged";
    case oaDestroy:
      return "oaDestroy";
    case olaBeforeAdd:
      return "olaBeforeAdd";
    case olaAdded:
      return "olaAdded";
    case olaBeforeDelete:
      return "olaBeforeDelete";
    case olaDeleted:
      return "olaDeleted";
  }
  return "?";
}

// An object with one property (Value, Integer) and one status value (Level, Byte). Its reader
// can be made to fail after applying the value.
class TTestObject : public TCustomSysObject {
 public:
  // Takes the key that the TCustomSysObject factories pass in. The tests build every object
  // through those factories.
  explicit TTestObject(TCreateKey Key) : TCustomSysObject(Key) {}
  // This is the type name written into the record. Loading a record with another type name into a
  // known object of this class is refused (see BadActionsFailAndChangeNothing).
  static std::string ClassTypeName() { return "TestObject"; }
  std::string GetTypeName() const override { return ClassTypeName(); }
  bool IsConcreteClass() const override { return true; }

  std::int32_t Value() const { return FValue; }
  // An equal value returns before BeginChange, so an unchanged value sends nothing. Otherwise
  // BeginChange/EndChange bracket the store, which sends oaBeforeChange and, outside an update,
  // oaChanged.
  void SetValue(std::int32_t V) {
    if (V == FValue)
      return;
    BeginChange();
    FValue = V;
    EndChange();
  }
  std::uint8_t Level() const { return FLevel; }
  // Follows the same pattern as SetValue, but brackets the store with
  // BeginStatusChange/EndStatusChange, so listeners hear status notifications instead of property
  // ones.
  void SetLevel(std::uint8_t V) {
    if (V == FLevel)
      return;
    BeginStatusChange();
    FLevel = V;
    EndStatusChange();
  }

  // Counts its calls so tests can see when the base clears the status: once while Create builds
  // the object, and again when a loaded record has an empty status section, unless the object owns
  // its status.
  void ClearStatus() override {
    ++ClearStatusCalls;
    SetLevel(0);
  }
  // The status section is this single byte.
  void WriteStatus(TBufferProtocol& B) override { B.WriteByte(FLevel); }
  // Ignores the section length passed as the second argument and always reads one byte. The base's
  // length checks are therefore what catch a status section that is too short or too long.
  void ReadStatus(TBufferProtocol& B, std::int32_t) override { SetLevel(B.ReadByte()); }

  int ClearStatusCalls = 0;
  // When set, ReadProperties throws after the value has been applied. Tests use it to see whether
  // a load that fails part way is undone or kept.
  bool FailRead = false;

 protected:
  // The properties section is one 4-byte integer.
  void WriteProperties(TBufferProtocol& B) override { B.WriteInteger(FValue); }
  void ReadProperties(TBufferProtocol& B, std::int32_t) override {
    // Applies the value through SetValue, so a load raises the same change notifications as a
    // direct write.
    SetValue(B.ReadInteger());
    if (FailRead)
      throw Exception("read failed");
  }

 private:
  std::int32_t FValue = 0;
  std::uint8_t FLevel = 0;
};

// Adds nothing but its dynamic type and keeps TestObject as its type name, so its records match
// TTestObject's. Tests use it to tell the classes apart in Count, FindNext and a merge that
// replaces an object with one of another class.
class TTestDerived : public TTestObject {
 public:
  explicit TTestDerived(TCreateKey Key) : TTestObject(Key) {}
};

// A class with empty properties and status sections and no caption of its own.
class TEmptyObject : public TCustomSysObject {
 public:
  explicit TEmptyObject(TCreateKey Key) : TCustomSysObject(Key) {}
  // Gives no ClassTypeName and leaves WriteStatus to the base. Its records carry an empty status
  // section, which tests use to trigger ClearStatus on a loading object.
  std::string GetTypeName() const override { return "Empty"; }

 protected:
  // Both hooks do nothing, so each section is written with length zero, as the dump in
  // NewObjectHasTheDefaultsAndAnEmptyRecord shows.
  void WriteProperties(TBufferProtocol&) override {}
  void ReadProperties(TBufferProtocol&, std::int32_t) override {}
};
using test::BufferOf;
using test::HexOf;
using test::RecordOf;

// Writes Obj's full record into a new buffer and rewinds it, so the result can go straight to
// LoadFromBuffer or ObjectLoad.
std::unique_ptr<TBufferProtocol> RecordBuffer(TCustomSysObject& Obj) {
  auto B = std::make_unique<TBufferProtocol>(64);
  Obj.SaveToBuffer(*B);
  B->SetPosition(0);
  return B;
}

// Records the notifications of objects and of a list, in order. The handlers share the log, so
// that objects may outlive the recorder.
class TRecorder {
  // Held by shared_ptr and captured by every handler. A handler that fires after the recorder is
  // gone, such as oaDestroy from an object freed later, still writes to live storage.
  std::shared_ptr<std::vector<std::string>> FLog = std::make_shared<std::vector<std::string>>();

 public:
  // Binds to the vector FLog already owns. This works only because FLog is declared first;
  // swapping the two members would bind the reference before FLog is initialized.
  std::vector<std::string>& Events = *FLog;

  // Registers one change handler and one status handler. Change actions are logged as Tag:Action
  // and status actions as Tag:status:Action, so both kinds can share one sequence.
  void Watch(TCustomSysObject& Obj, const std::string& Tag = "obj") {
    Obj.AddChangeHandler([Log = FLog, Tag](TCustomSysObject&, TObjectAction A) {
      Log->push_back(Tag + ":" + ActionName(A));
    });
    Obj.AddStatusHandler([Log = FLog, Tag](TCustomSysObject&, TObjectAction A) {
      Log->push_back(Tag + ":status:" + ActionName(A));
    });
  }
  // Assigns the list's four callbacks, replacing anything set before. A later assignment to
  // OnChange in a test overrides this handler until Watch is called again. Object events carry the
  // object's ID, e.g. list:olaAdded:2.
  void Watch(TSysObjectList& List) {
    auto Action = [Log = FLog](TCustomSysObject& O, TObjectAction A) {
      Log->push_back("list:" + std::string(ActionName(A)) + ":" + std::to_string(O.ID()));
    };
    List.OnBeforeChange = Action;
    List.OnChange = Action;
    List.OnBeforeStatusChange = [Log = FLog](TCustomSysObject& O) {
      Log->push_back("list:beforestatus:" + std::to_string(O.ID()));
    };
    List.OnStatusChange = [Log = FLog](TCustomSysObject& O) {
      Log->push_back("list:status:" + std::to_string(O.ID()));
    };
  }
  // Returns everything logged so far and leaves the log empty, so each assertion sees only the
  // events since the previous Take.
  std::vector<std::string> Take() { return std::exchange(*FLog, {}); }
};

using TStrings = std::vector<std::string>;

// Ownership passes to the list only after Add returns. If Add throws (duplicate ID, refusing
// links, failing handler), the unique_ptr frees the object. The returned pointer belongs to the
// list.
template <class T>
T* AddNew(TSysObjectList& List, std::int32_t ID) {
  std::unique_ptr<T> Obj = TCustomSysObject::Create<T>();
  Obj->SetID(ID);
  List.Add(Obj.get());
  return Obj.release();
}

// ---------------------------------------------------------------------------------------------
// The object base

TEST(CustomSysObjectTest, NewObjectHasTheDefaultsAndAnEmptyRecord) {
  // TEmptyObject gives no caption, so the defaults below come from the base.
  auto Obj = TCustomSysObject::Create<TEmptyObject>();
  EXPECT_EQ("Empty", Obj->TypeName());
  EXPECT_TRUE(Obj->Enabled());
  EXPECT_EQ(1, Obj->AttrByte1());
  EXPECT_EQ(4, Obj->AttrByte2());
  EXPECT_EQ(4, Obj->AttrByte3());
  EXPECT_EQ(UnknownObjectCaption, Obj->Caption());
  EXPECT_EQ("Empty", Obj->KindText()) << "no caption of its own: the type name";
  EXPECT_TRUE(Obj->Description().IsEmpty());
  EXPECT_FALSE(Obj->Loaded());

  // Worked number: ID 258 is 0x0102, written little-endian as the first four bytes 02 01 00 00 of
  // the expected record.
  Obj->SetID(258);
  Obj->SetCaption("Ignored");
  EXPECT_EQ(UnknownObjectCaption, Obj->Caption()) << "the base caption setter does nothing";
  // ID, record length 67, name, type name "Empty", service 0, enabled, flag, empty variant,
  // attribute bytes 1 and 4, caption (35 bytes), properties length 0, status length 0.
  const std::string Want =
      "02 01 00 00  43 00 00 00  00 00 00 00  05 00 00 00 45 6D 70 74 79  00  01  00  00 00  01  "
      "04  23 00 00 00 D0 9D D0 B5 D0 B8 D0 B7 D0 B2 D0 B5 D1 81 D1 82 D0 BD D1 8B D0 B9 20 D0 "
      "BE D0 B1 D1 8A D0 B5 D0 BA D1 82  00 00 00 00  00 00 00 00";
  const std::string Got = RecordOf(*Obj);
  EXPECT_EQ(ToHex(Bytes(Want)), Got);
  // The dump is 75 bytes. The ID and the length field take 8 of them, which leaves 67 = 0x43.
  EXPECT_EQ(Bytes(Want).size() - 8, 0x43u) << "the record length counts the bytes after it";
}

TEST(CustomSysObjectTest, FactoriesSetTheirModeBeforeClearStatus) {
  // Create calls ClearStatus once while building the object, after its mode flags are set, which
  // is why the count is already 1.
  auto Plain = TCustomSysObject::Create<TTestObject>();
  EXPECT_EQ(1, Plain->ClearStatusCalls);
  EXPECT_FALSE(Plain->OwnStatus());
  EXPECT_FALSE(Plain->ReadOnly());
  EXPECT_FALSE(Plain->IsClone());
  EXPECT_TRUE(TCustomSysObject::CreateOwn<TTestObject>()->OwnStatus());
  EXPECT_TRUE(TCustomSysObject::CreateReadOnly<TTestObject>()->ReadOnly());

  Plain->SetID(9);
  Plain->SetName("source");
  Plain->SetValue(77);
  // A clone copies ID, name and properties from its source at creation.
  auto Clone = TCustomSysObject::CreateClone<TTestObject>(Plain.get());
  EXPECT_TRUE(Clone->IsClone());
  EXPECT_EQ(9, Clone->ID());
  EXPECT_EQ("source", Clone->Name());
  EXPECT_EQ(77, Clone->Value());
}

TEST(CustomSysObjectTest, UpdateBatchesChangesIntoOneNotification) {
  auto Obj = TCustomSysObject::Create<TTestObject>();
  TRecorder R;
  R.Watch(*Obj);

  // BeginUpdate only defers oaChanged. oaBeforeChange still goes out, at the first real change
  // inside the update rather than at BeginUpdate.
  Obj->BeginUpdate();
  Obj->SetName("a");
  EXPECT_EQ(TStrings{"obj:oaBeforeChange"}, R.Take()) << "sent at the first change";
  Obj->SetValue(5);
  Obj->SetEnabled(false);
  EXPECT_TRUE(R.Take().empty());
  // EndUpdate returns the number of changes the update collected: name, value and enabled make 3.
  // Only then is the single oaChanged sent.
  EXPECT_EQ(3, Obj->EndUpdate());
  EXPECT_EQ(TStrings{"obj:oaChanged"}, R.Take());

  Obj->BeginUpdate();
  Obj->SetName("b");
  // CancelUpdate closes the update without announcing it, so listeners got oaBeforeChange with no
  // matching oaChanged.
  Obj->CancelUpdate();
  EXPECT_EQ(TStrings{"obj:oaBeforeChange"}, R.Take()) << "no oaChanged after CancelUpdate";

  Obj->SetName("b");
  EXPECT_TRUE(R.Take().empty()) << "an unchanged value sends nothing";
  Obj->SetName("c");
  EXPECT_EQ((TStrings{"obj:oaBeforeChange", "obj:oaChanged"}), R.Take()) << "outside an update";

  // Nested updates: the inner EndUpdate returns the count so far (1) but announces nothing. Only
  // the outermost EndUpdate sends oaChanged.
  Obj->BeginUpdate();
  Obj->BeginUpdate();
  Obj->SetValue(6);
  EXPECT_EQ(1, Obj->EndUpdate());
  EXPECT_EQ(TStrings{"obj:oaBeforeChange"}, R.Take()) << "the inner EndUpdate announces nothing";
  EXPECT_EQ(1, Obj->EndUpdate());
  EXPECT_EQ(TStrings{"obj:oaChanged"}, R.Take());
  // An EndUpdate without a matching BeginUpdate is a bug check, not a silent no-op.
  EXPECT_THROW(Obj->EndUpdate(), EBugCheckError);
}

TEST(CustomSysObjectTest, StatusChangesBatchAndDeferToPropertyChanges) {
  TSysObjectList List;
  TRecorder R;
  R.Watch(List);
  TTestObject* Obj = AddNew<TTestObject>(List, 1);
  R.Watch(*Obj);
  R.Take();

  // Outside a status update, a status change runs the list's beforestatus, then the object's
  // status handler with oaChanged, then the list's status callback.
  Obj->SetLevel(1);
  EXPECT_EQ((TStrings{"list:beforestatus:1", "obj:status:oaChanged", "list:status:1"}), R.Take());

  // Inside a status update, beforestatus goes out at the first change. EndStatusUpdate returns 2
  // for the two levels set and sends the rest once.
  Obj->BeginStatusUpdate();
  Obj->SetLevel(2);
  Obj->SetLevel(3);
  EXPECT_EQ(TStrings{"list:beforestatus:1"}, R.Take());
  EXPECT_EQ(2, Obj->EndStatusUpdate());
  EXPECT_EQ((TStrings{"obj:status:oaChanged", "list:status:1"}), R.Take());

  // Inside a property update that already changed a property, the status change is announced
  // by the property change only.
  Obj->BeginUpdate();
  Obj->SetValue(10);
  Obj->BeginStatusUpdate();
  Obj->SetLevel(4);
  // EndStatusUpdate still counts the one status change, yet no status event appears below. Only
  // the property pair announces it, and the level is stored anyway.
  EXPECT_EQ(1, Obj->EndStatusUpdate());
  Obj->EndUpdate();
  EXPECT_EQ((TStrings{"obj:oaBeforeChange", "list:oaBeforeChange:1", "obj:oaChanged",
                      "list:oaChanged:1"}),
            R.Take());
  EXPECT_EQ(4, Obj->Level());
}

TEST(CustomSysObjectTest, HandlersRunLastRegisteredFirst) {
  auto Obj = TCustomSysObject::Create<TTestObject>();
  std::vector<std::string> Calls;
  // Registered first, so it runs last.
  Obj->AddChangeHandler([&](TCustomSysObject&, TObjectAction A) {
    if (A == oaChanged)
      Calls.push_back("A");
  });
  Obj->AddChangeHandler([&](TCustomSysObject&, TObjectAction A) {
    if (A == oaChanged)
      Calls.push_back("B");
  });
  // Each later handler runs before the ones added earlier, so B, the second registered, is called
  // first.
  Obj->SetValue(1);
  EXPECT_EQ((TStrings{"B", "A"}), Calls);
}

TEST(CustomSysObjectTest, HandlerFailurePropagatesWithTheValueStored) {
  auto Obj = TCustomSysObject::Create<TTestObject>();
  Obj->AddChangeHandler([](TCustomSysObject&, TObjectAction A) {
    if (A == oaChanged)
      throw Exception("handler");
  });
  // The value is stored before the handlers run. An exception thrown on oaChanged reaches the
  // caller of SetValue and leaves 3 in place.
  EXPECT_THROW(Obj->SetValue(3), Exception);
  EXPECT_EQ(3, Obj->Value());
}

TEST(CustomSysObjectTest, ReadOnlyObjectRefusesWritesUnlessLoadingOrCloned) {
  auto Source = TCustomSysObject::Create<TTestObject>();
  Source->SetName("loaded");
  Source->SetValue(8);
  // The record of a writable source, loaded below into the read-only object.
  auto Record = RecordBuffer(*Source);

  auto Obj = TCustomSysObject::CreateReadOnly<TTestObject>();
  try {
    // Refused with an EBugCheckError carrying a fixed message, before the name is stored.
    Obj->SetName("x");
    FAIL() << "a read-only object accepted a write";
  } catch (const EBugCheckError& E) {
    EXPECT_EQ("BUGCHECK: Object is readonly! Use clone for update!", E.Message());
  }
  EXPECT_EQ("", Obj->Name());

  // A read-only object may be written while Loading is set. Once LoadFromBuffer returns, writes
  // are refused again.
  Obj->LoadFromBuffer(*Record);
  EXPECT_EQ("loaded", Obj->Name()) << "loading may write";
  EXPECT_FALSE(Obj->Loading());
  EXPECT_THROW(Obj->SetValue(1), EBugCheckError) << "the load ended";

  // A clone of a read-only object is writable, which is the way to update one.
  auto Clone = TCustomSysObject::CreateClone<TTestObject>(Obj.get());
  Clone->SetValue(1);
  EXPECT_EQ(1, Clone->Value());
}

TEST(CustomSysObjectTest, LoadingTheSameRecordTwiceAnnouncesOnlyTheFirst) {
  auto Source = TCustomSysObject::Create<TTestObject>();
  Source->SetID(3);
  Source->SetName("three");
  Source->SetDescription(TVariant::Null());
  Source->SetValue(33);
  Source->SetLevel(2);

  TSysObjectList List;
  TRecorder R;
  R.Watch(List);
  // Has the same ID as Source, so the list callbacks name 3.
  TTestObject* Obj = AddNew<TTestObject>(List, 3);
  R.Watch(*Obj);
  R.Take();

  // The first load changes name, description, value and level in one update. Object and list get
  // one oaBeforeChange/oaChanged pair each, with no separate status notification.
  Obj->LoadFromBuffer(*RecordBuffer(*Source));
  EXPECT_EQ((TStrings{"obj:oaBeforeChange", "list:oaBeforeChange:3", "obj:oaChanged",
                      "list:oaChanged:3"}),
            R.Take())
      << "one notification pair for the whole load; the status change rides on it";
  // A loaded object writes back the very record it read.
  EXPECT_EQ(RecordOf(*Source), RecordOf(*Obj));
  EXPECT_TRUE(Obj->Loaded());
  EXPECT_FALSE(Obj->Loading());

  // An identical record changes no value, so no handler hears anything.
  Obj->LoadFromBuffer(*RecordBuffer(*Source));
  EXPECT_TRUE(R.Take().empty());

  // Only the status differs: a status notification alone.
  Source->SetLevel(5);
  Obj->LoadFromBuffer(*RecordBuffer(*Source));
  EXPECT_EQ((TStrings{"list:beforestatus:3", "obj:status:oaChanged", "list:status:3"}), R.Take());
}

TEST(CustomSysObjectTest, SectionsAreLeftAtTheOffsetTheirLengthGives) {
  // Value 7 followed by three bytes the reader does not know; the status byte 9 is still found.
  // A record with trailing bytes after the status section is read to its end.
  const std::string Common =
      "04 00 00 00  {LEN} 00 00 00  00 00 00 00  0A 00 00 00 54 65 73 74 4F 62 6A 65 63 74  00 01 "
      "00 01 00 01 04 00 00 00 00";
  // Replaces {LEN} with the given record length. S is taken by value, so each call edits its own
  // copy of Common.
  auto Fill = [](std::string S, const std::string& Len) {
    return S.replace(S.find("{LEN}"), 5, Len);
  };
  // Worked length: after the length field come 29 shared bytes, 4+7 for a properties section of
  // length 7 (the value and three unknown bytes), 4+1 for the status, and 2 trailing bytes: 47 =
  // 0x2F.
  const std::string Record =
      Fill(Common, "2F") + " 07 00 00 00 07 00 00 00 AA BB CC  01 00 00 00 09  EE EE";
  // An extra byte 55 after the record shows the reader stops at the record's end rather than
  // consuming the whole buffer.
  auto B = BufferOf(Record + " 55");
  auto Obj = TCustomSysObject::Create<TTestObject>();
  Obj->LoadFromBuffer(*B);
  EXPECT_EQ(7, Obj->Value());
  EXPECT_EQ(9, Obj->Level());
  EXPECT_EQ(B->Size() - 1, B->Position()) << "the position is after the record";
}

TEST(CustomSysObjectTest, EmptyStatusSectionClearsAndOwnStatusSkipsIt) {
  auto Source = TCustomSysObject::Create<TEmptyObject>();  // writes an empty status section
  Source->SetID(1);
  auto Obj = TCustomSysObject::Create<TTestObject>();
  Obj->SetLevel(6);
  // Loading a record with an empty status section calls ClearStatus exactly once, which resets the
  // level to 0.
  const int Before = Obj->ClearStatusCalls;
  Obj->LoadFromBuffer(*RecordBuffer(*Source));
  EXPECT_EQ(Before + 1, Obj->ClearStatusCalls);
  EXPECT_EQ(0, Obj->Level());

  auto WithStatus = TCustomSysObject::Create<TTestObject>();
  WithStatus->SetLevel(7);
  // CreateOwn makes an object that keeps its own status. A loaded status section is skipped, and
  // an empty one does not clear it.
  auto Own = TCustomSysObject::CreateOwn<TTestObject>();
  Own->SetLevel(3);
  const int OwnBefore = Own->ClearStatusCalls;
  Own->LoadFromBuffer(*RecordBuffer(*WithStatus));
  EXPECT_EQ(3, Own->Level()) << "the status section is skipped";
  Own->LoadFromBuffer(*RecordBuffer(*Source));
  EXPECT_EQ(OwnBefore, Own->ClearStatusCalls);
  EXPECT_EQ(3, Own->Level());
}

TEST(CustomSysObjectTest, FailedLoadOfALoadedObjectRestoresIt) {
  auto Source = TCustomSysObject::Create<TTestObject>();
  Source->SetID(4);
  Source->SetName("first");
  Source->SetValue(1);
  Source->SetLevel(1);
  auto Obj = TCustomSysObject::Create<TTestObject>();
  Obj->LoadFromBuffer(*RecordBuffer(*Source));
  // The full record after the first load. A failed second load must restore exactly this.
  const std::string Before = RecordOf(*Obj);

  Source->SetName("second");
  Source->SetValue(2);
  Source->SetLevel(2);
  TRecorder R;
  R.Watch(*Obj);
  // ReadProperties throws after the new name and value are already applied, so the restore has to
  // undo changes that really happened.
  Obj->FailRead = true;
  EXPECT_THROW(Obj->LoadFromBuffer(*RecordBuffer(*Source)), Exception);
  EXPECT_EQ(Before, RecordOf(*Obj));
  EXPECT_FALSE(Obj->Loading());
  EXPECT_FALSE(Obj->Restoring());

  Obj->FailRead = false;
  R.Take();
  // Exactly one pair on a later successful load shows the failed load left no update open.
  Obj->LoadFromBuffer(*RecordBuffer(*Source));
  EXPECT_EQ("second", Obj->Name());
  EXPECT_EQ((TStrings{"obj:oaBeforeChange", "obj:oaChanged"}), R.Take())
      << "the update level is balanced";
}

TEST(CustomSysObjectTest, FailedFirstLoadKeepsWhatWasReadAndClosesTheUpdate) {
  auto Source = TCustomSysObject::Create<TTestObject>();
  Source->SetName("partial");
  Source->SetValue(5);
  auto Obj = TCustomSysObject::Create<TTestObject>();
  Obj->FailRead = true;
  // An object never loaded has nothing to restore. What was read before the failure stays, and
  // Loaded stays false.
  EXPECT_THROW(Obj->LoadFromBuffer(*RecordBuffer(*Source)), Exception);
  EXPECT_EQ("partial", Obj->Name());
  EXPECT_FALSE(Obj->Loaded());
  EXPECT_FALSE(Obj->Loading());
  TRecorder R;
  R.Watch(*Obj);
  // A single SetValue sends both notifications, so the update the failed load opened has been
  // closed.
  Obj->SetValue(6);
  EXPECT_EQ((TStrings{"obj:oaBeforeChange", "obj:oaChanged"}), R.Take());
}

// Records cut or mislabelled by their sender. Each fails with its message, and an object that was
// loaded before keeps its state.
TEST(CustomSysObjectTest, MalformedRecordsFailAndLeaveALoadedObjectUnchanged) {
  // A valid record of a TTestObject (ID 4, value 7, level 9) has the record length 42:
  // 04 00 00 00 | 2A 00 00 00 | 00 00 00 00 | 0A 00 00 00 "TestObject" | 00 01 00 01 00 01 04 |
  // 00 00 00 00 | 04 00 00 00 07 00 00 00 | 01 00 00 00 09
  const std::string Head = "04 00 00 00 ";
  // The fields between the length and the properties section, 29 bytes in all. The second case's
  // "29 bytes available" is this count.
  const std::string Fields =
      " 00 00 00 00 0A 00 00 00 54 65 73 74 4F 62 6A 65 63 74 00 01 00 01 00 01 04 00 00 00 00 ";
  struct TCase {
    const char* Name;
    std::string Hex;
    const char* Message;
  };
  // Each case breaks one length. For example, the first says 43 while only 42 bytes follow it, and
  // the fourth says 41, which leaves 0 bytes for a status section whose length field says 1. The
  // checks compare every length with what remains before reading further.
  const TCase Cases[] = {
      {"record length past the buffer",
       Head + "2B 00 00 00" + Fields + "04 00 00 00 07 00 00 00 01 00 00 00 09",
       "Invalid object record length 43 (42 bytes available)"},
      {"negative record length", Head + "FF FF FF FF" + Fields,
       "Invalid object record length -1 (29 bytes available)"},
      {"record cut before its length", "04 00 00", "Attempt to read beyond end of buffer!"},
      {"record length shorter than its content",
       Head + "29 00 00 00" + Fields + "04 00 00 00 07 00 00 00 01 00 00 00 09",
       "Invalid status section length 1 (0 bytes available)"},
      {"negative properties length",
       Head + "2A 00 00 00" + Fields + "FC FF FF FF 07 00 00 00 01 00 00 00 09",
       "Invalid properties section length -4 (9 bytes available)"},
      {"properties length past the record",
       Head + "2A 00 00 00" + Fields + "0A 00 00 00 07 00 00 00 01 00 00 00 09",
       "Invalid properties section length 10 (9 bytes available)"},
      {"properties section shorter than its reader",
       Head + "2A 00 00 00" + Fields + "02 00 00 00 07 00 00 00 01 00 00 00 09",
       "Invalid properties section: 2 bytes read beyond its end"},
      {"status length past the record",
       Head + "2A 00 00 00" + Fields + "04 00 00 00 07 00 00 00 02 00 00 00 09",
       "Invalid status section length 2 (1 bytes available)"},
      {"negative status length",
       Head + "2A 00 00 00" + Fields + "04 00 00 00 07 00 00 00 FF FF FF FF 09",
       "Invalid status section length -1 (1 bytes available)"},
      {"record cut after its name length", Head + "2A 00 00 00 FF 00 00 00",
       "Invalid object record length 42 (4 bytes available)"},
  };
  // Each case starts from a fresh list and object, so a failure in one case cannot leak into the
  // next.
  for (const TCase& C : Cases) {
    TSysObjectList List;
    TRecorder R;
    R.Watch(List);
    TTestObject* Obj = AddNew<TTestObject>(List, 4);
    Obj->SetName("kept");
    Obj->SetDescription(TVariant::Null());  // an empty description reads back as null
    Obj->SetValue(3);
    Obj->SetLevel(2);
    // The record every case must leave unchanged, whatever stage it fails at.
    const std::string Before = RecordOf(*Obj);
    R.Take();
    auto B = BufferOf(C.Hex);
    try {
      Obj->LoadFromBuffer(*B);
      ADD_FAILURE() << C.Name << ": no error";
    } catch (const Exception& E) {
      EXPECT_EQ(C.Message, E.Message()) << C.Name;
    }
    EXPECT_EQ(Before, RecordOf(*Obj)) << C.Name;
    // oaBeforeChange may have been sent, but never oaChanged, so listeners never see a completed
    // change.
    for (const std::string& Event : R.Events)
      EXPECT_EQ(std::string::npos, Event.find("oaChanged")) << C.Name << ": " << Event;
    // The loading state is reset on every failure path.
    EXPECT_FALSE(Obj->Loading()) << C.Name;
  }
}

TEST(CustomSysObjectTest, AssignCopiesThroughTheRecord) {
  auto Source = TCustomSysObject::Create<TTestObject>();
  Source->SetID(12);
  Source->SetName("n");
  Source->SetAttrFlag(true);
  Source->SetDescription(TVariant(std::string("d")));
  Source->SetAttrByte1(9);
  Source->SetValue(44);
  Source->SetLevel(3);
  auto Target = TCustomSysObject::Create<TTestObject>();
  TRecorder R;
  R.Watch(*Target);
  // Assign goes through the record, so everything the record carries ends up equal, including
  // flag, description and attribute byte. Listeners get one notification pair.
  Target->Assign(*Source);
  EXPECT_EQ(RecordOf(*Source), RecordOf(*Target));
  EXPECT_EQ((TStrings{"obj:oaBeforeChange", "obj:oaChanged"}), R.Take());
}

TEST(CustomSysObjectTest, DestroyingAnObjectInAListNotifiesAndLeavesIt) {
  TSysObjectList List;
  TRecorder R;
  R.Watch(List);
  TTestObject* Obj = AddNew<TTestObject>(List, 8);
  AddNew<TTestObject>(List, 9);
  R.Watch(*Obj);
  R.Take();
  // Deleting directly runs the same sequence as List.Delete: before-delete for object then list,
  // deleted for both, and oaDestroy last. The list drops the item.
  delete Obj;
  EXPECT_EQ((TStrings{"obj:olaBeforeDelete", "list:olaBeforeDelete:8", "obj:olaDeleted",
                      "list:olaDeleted:8", "obj:oaDestroy"}),
            R.Take());
  ASSERT_EQ(1, List.Count());
  EXPECT_EQ(9, List.Items(0)->ID());
}

TEST(CustomSysObjectTest, HandlerFailureWhileDestroyingIsLoggedAndTheObjectStillLeaves) {
  test::TLogCapture Log;
  TSysObjectList List;
  TTestObject* Obj = AddNew<TTestObject>(List, 8);
  Obj->AddChangeHandler([](TCustomSysObject&, TObjectAction A) {
    if (A == olaBeforeDelete)
      throw Exception("no");
  });
  // The handler's exception is caught and logged with the object's ID and action. The object still
  // leaves the list and is freed.
  delete Obj;
  EXPECT_EQ(0, List.Count());
  EXPECT_TRUE(
      Log.Contains("Object 8: olaBeforeDelete handler failed while destroying: Exception: no"));
}

TEST(CustomSysObjectTest, CloneSharesTheListOfItsSourceButIsNotInIt) {
  TSysObjectList List;
  TRecorder R;
  R.Watch(List);
  TTestObject* Source = AddNew<TTestObject>(List, 5);
  auto Clone = TCustomSysObject::CreateClone<TTestObject>(Source);
  // The clone points at its source's list but is not one of its items.
  EXPECT_EQ(&List, Clone->OwnerList());
  R.Watch(*Clone, "clone");
  R.Take();

  // The list's beforestatus fires with the source's ID, but neither the object's status handler
  // nor list:status follows for a clone.
  Clone->SetLevel(4);
  EXPECT_EQ(TStrings{"list:beforestatus:5"}, R.Take()) << "no status notification for a clone";
  try {
    // A clone is refused by Add with a bug check, so the unique_ptr keeps owning it.
    List.Add(Clone.get());
    FAIL() << "a clone was added";
  } catch (const EBugCheckError& E) {
    EXPECT_EQ("BUGCHECK: Can not add clone to list!", E.Message());
  }
  // Freeing the clone gives the list olaBeforeDelete only. The clone's own handlers hear
  // olaDeleted and oaDestroy, and the source stays in the list.
  Clone.reset();
  EXPECT_EQ((TStrings{"clone:olaBeforeDelete", "list:olaBeforeDelete:5", "clone:olaDeleted",
                      "clone:oaDestroy"}),
            R.Take())
      << "the list does not hear that the original was deleted";
  ASSERT_EQ(1, List.Count());
  EXPECT_EQ(Source, List.Items(0));
}

// ---------------------------------------------------------------------------------------------
// The object list

TEST(SysObjectListTest, KeepsObjectsSortedByIdAndRefusesDuplicates) {
  TSysObjectList List;
  // Items are kept ordered by ID whatever the order of Add.
  for (std::int32_t ID : {7, 3, 5})
    AddNew<TTestObject>(List, ID);
  ASSERT_EQ(3, List.Count());
  EXPECT_EQ(3, List.Items(0)->ID());
  EXPECT_EQ(5, List.Items(1)->ID());
  EXPECT_EQ(7, List.Items(2)->ID());

  auto Dup = TCustomSysObject::Create<TTestObject>();
  Dup->SetID(5);
  // A duplicate ID throws EListError and leaves the object without an owner, so Dup's unique_ptr
  // still frees it.
  EXPECT_THROW(List.Add(Dup.get()), EListError);
  EXPECT_EQ(nullptr, Dup->OwnerList());
  EXPECT_EQ(3, List.Count());

  TCustomSysObject* Found = nullptr;
  EXPECT_TRUE(List.FindById(7, Found));
  EXPECT_EQ(List.Items(2), Found);
  // A miss returns false and sets Found to nullptr.
  EXPECT_FALSE(List.FindById(6, Found));
  EXPECT_EQ(nullptr, Found);
}

TEST(SysObjectListTest, AddAndDeleteNotifyObjectThenList) {
  TSysObjectList List;
  TRecorder R;
  R.Watch(List);
  auto Obj = TCustomSysObject::Create<TTestObject>();
  Obj->SetID(2);
  R.Watch(*Obj);
  // Add returns the new item's index, 0 in an empty list. Both the object and the list hear
  // before-add and added, object first.
  EXPECT_EQ(0, List.Add(Obj.get()));
  TTestObject* Held = Obj.release();
  EXPECT_EQ(
      (TStrings{"obj:olaBeforeAdd", "list:olaBeforeAdd:2", "obj:olaAdded", "list:olaAdded:2"}),
      R.Take());
  EXPECT_EQ(&List, Held->OwnerList());

  // Delete returns the index the object had and frees it, hence oaDestroy after the delete
  // notifications.
  EXPECT_EQ(0, List.Delete(Held));
  EXPECT_EQ((TStrings{"obj:olaBeforeDelete", "list:olaBeforeDelete:2", "obj:olaDeleted",
                      "list:olaDeleted:2", "obj:oaDestroy"}),
            R.Take());
  EXPECT_EQ(0, List.Count());
}

TEST(SysObjectListTest, FailingHandlersUndoAddAndDelete) {
  TSysObjectList List;
  bool FailAdded = true;
  bool FailDeleted = false;
  List.OnChange = [&](TCustomSysObject&, TObjectAction A) {
    if ((A == olaAdded && FailAdded) || (A == olaDeleted && FailDeleted))
      throw Exception("handler");
  };
  auto Obj = TCustomSysObject::Create<TTestObject>();
  Obj->SetID(3);
  // A throwing olaAdded undoes the add: the list stays empty and the object has no owner, so the
  // caller still owns it.
  EXPECT_THROW(List.Add(Obj.get()), Exception);
  EXPECT_EQ(0, List.Count());
  EXPECT_EQ(nullptr, Obj->OwnerList());

  FailAdded = false;
  List.Add(Obj.get());
  TTestObject* Held = Obj.release();
  FailDeleted = true;
  // A throwing olaDeleted puts the object back in its place without freeing it.
  EXPECT_THROW(List.Delete(Held), Exception);
  ASSERT_EQ(1, List.Count());
  EXPECT_EQ(Held, List.Items(0));
  EXPECT_EQ(&List, Held->OwnerList());
  FailDeleted = false;
  List.Delete(Held);
  EXPECT_EQ(0, List.Count());
}

// Links that log what they hear among the list's notifications, refuse the ID 9, and name the
// objects 2 and 3 as those that leave with object 1.
class TLoggingLinks : public TSysObjectLinks {
 public:
  // Keeps a reference to the log, which must outlive the links. The tests pass a recorder's Events
  // or a vector declared before the list.
  explicit TLoggingLinks(std::vector<std::string>& Log) : FLog(Log) {}
  // Throwing from Entered refuses the object: Add fails and the object stays with the caller.
  void Entered(TCustomSysObject& Obj) override {
    if (Obj.ID() == 9)
      throw Exception("refused");
    FLog.push_back("links:entered:" + std::to_string(Obj.ID()));
  }
  // Reached on every way out seen below: Delete, Remove, an undone Add, and Clear.
  void Leaving(TCustomSysObject& Obj) noexcept override {
    // A destroyed object reaches its list as its base class only.
    const bool Alive = dynamic_cast<TTestObject*>(&Obj) != nullptr;
    FLog.push_back("links:leaving:" + std::to_string(Obj.ID()) + (Alive ? "" : ":destroyed"));
  }
  // Only object 1, and only while it is in a list, has dependents: 3 then 2, the order in which
  // the list deletes them. IDs not found are left out.
  std::vector<TCustomSysObject*> Dependents(TCustomSysObject& Obj) override {
    std::vector<TCustomSysObject*> Result;
    TCustomSysObject* Found = nullptr;
    if (Obj.ID() == 1 && Obj.OwnerList() != nullptr)
      for (std::int32_t ID : {3, 2})
        if (Obj.OwnerList()->FindById(ID, Found))
          Result.push_back(Found);
    return Result;
  }

 private:
  std::vector<std::string>& FLog;
};

TEST(SysObjectListTest, LinksFollowEveryEntryAndExitAndTakeTheDependentsAlong) {
  TRecorder R;
  // The links log into the recorder's log, so their lines interleave with the list's callbacks. R
  // is declared before List and so outlives it.
  TSysObjectList List(std::make_unique<TLoggingLinks>(R.Events));
  R.Watch(List);
  for (std::int32_t ID : {1, 2, 3, 4})
    AddNew<TTestObject>(List, ID);
  // For every add, Entered runs between olaBeforeAdd and olaAdded.
  EXPECT_EQ(
      (TStrings{"list:olaBeforeAdd:1", "links:entered:1", "list:olaAdded:1", "list:olaBeforeAdd:2",
                "links:entered:2", "list:olaAdded:2", "list:olaBeforeAdd:3", "links:entered:3",
                "list:olaAdded:3", "list:olaBeforeAdd:4", "links:entered:4", "list:olaAdded:4"}),
      R.Take());

  // Refused by the links: not added, and the caller keeps it.
  auto Refused = TCustomSysObject::Create<TTestObject>();
  Refused->SetID(9);
  // Entered throws for ID 9, so nothing is added and Refused still owns the object.
  EXPECT_THROW(List.Add(Refused.get()), Exception);
  EXPECT_EQ(nullptr, Refused->OwnerList());
  EXPECT_EQ(4, List.Count());
  R.Take();

  // A failing olaAdded handler unlinks what it undoes.
  List.OnChange = [&R](TCustomSysObject& O, TObjectAction A) {
    R.Events.push_back("list:" + std::string(ActionName(A)) + ":" + std::to_string(O.ID()));
    if (A == olaAdded)
      throw Exception("handler");
  };
  auto Undone = TCustomSysObject::Create<TTestObject>();
  Undone->SetID(5);
  EXPECT_THROW(List.Add(Undone.get()), Exception);
  EXPECT_EQ(
      (TStrings{"list:olaBeforeAdd:5", "links:entered:5", "list:olaAdded:5", "links:leaving:5"}),
      R.Take());
  // Restores the recorder's callbacks after the throwing handler.
  R.Watch(List);

  // Object 1 takes its dependents along, each deleted as the list deletes any object.
  List.Delete(List.Items(0));
  EXPECT_EQ((TStrings{"list:olaBeforeDelete:1", "links:leaving:1", "list:olaDeleted:1",
                      "list:olaBeforeDelete:3", "links:leaving:3", "list:olaDeleted:3",
                      "list:olaBeforeDelete:2", "links:leaving:2", "list:olaDeleted:2"}),
            R.Take());
  ASSERT_EQ(1, List.Count());

  TTestObject* Last = static_cast<TTestObject*>(List.Items(0));
  // Remove takes the object out without list notifications and without freeing it. Only the links
  // hear of it.
  EXPECT_EQ(0, List.Remove(Last));
  EXPECT_EQ((TStrings{"links:leaving:4"}), R.Take());
  List.Add(Last);
  R.Take();
  // Clear frees the object, so Leaving sees it only as its base class and logs it as destroyed.
  List.Clear();
  EXPECT_EQ((TStrings{"links:leaving:4:destroyed"}), R.Take());
}

TEST(SysObjectListTest, DeleteOfAnObjectInNoListFreesItAndRemoveDoesNot) {
  TSysObjectList List;
  TRecorder R;
  R.Watch(List);
  auto Loose = TCustomSysObject::Create<TTestObject>();
  Loose->SetID(1);
  R.Watch(*Loose);
  // For an object in no list, Delete returns -1 but still notifies and frees it, which is why
  // ownership is released into the call.
  EXPECT_EQ(-1, List.Delete(Loose.release()));
  EXPECT_EQ((TStrings{"obj:olaBeforeDelete", "list:olaBeforeDelete:1", "obj:olaDeleted",
                      "list:olaDeleted:1", "obj:oaDestroy"}),
            R.Take());

  TTestObject* Held = AddNew<TTestObject>(List, 4);
  R.Take();
  // Remove returns the index, sends nothing and leaves the object unowned. A second Remove returns
  // -1, and the caller must delete it.
  EXPECT_EQ(0, List.Remove(Held));
  EXPECT_TRUE(R.Take().empty());
  EXPECT_EQ(nullptr, Held->OwnerList());
  EXPECT_EQ(-1, List.Remove(Held));
  delete Held;
}

TEST(SysObjectListTest, ClearFreesEverythingWithoutListNotifications) {
  TSysObjectList List;
  TRecorder R;
  R.Watch(List);
  for (std::int32_t ID : {1, 2, 3})
    R.Watch(*AddNew<TTestObject>(List, ID), "obj" + std::to_string(ID));
  R.Take();
  List.Clear();
  EXPECT_EQ(0, List.Count());
  EXPECT_FALSE(List.Clearing());
  for (const std::string& Event : R.Events)
    EXPECT_EQ(0u, Event.find("obj")) << "list handler called: " << Event;
  EXPECT_EQ(9u, R.Events.size()) << "three notifications per object for its own handlers";
}

TEST(SysObjectListTest, LoadSuppressesNotificationsAndThenCallsOnLoaded) {
  TSysObjectList List;
  TRecorder R;
  R.Watch(List);
  std::vector<std::string> Steps;
  bool Fail = false;
  // Runs inside Load with Loading set. The adds and changes it makes reach no list callback.
  List.OnLoad = [&] {
    EXPECT_TRUE(List.Loading());
    TTestObject* Obj = AddNew<TTestObject>(List, 1);
    Obj->SetValue(3);
    Obj->SetLevel(2);
    Steps.push_back("load");
    if (Fail)
      throw Exception("load failed");
  };
  // Runs after Loading is cleared and only when OnLoad succeeded.
  List.OnLoaded = [&] {
    EXPECT_FALSE(List.Loading());
    Steps.push_back("loaded");
  };
  List.Load();
  EXPECT_EQ((TStrings{"load", "loaded"}), Steps);
  EXPECT_TRUE(R.Take().empty());

  List.Clear();
  Steps.clear();
  Fail = true;
  // A failing OnLoad propagates, skips OnLoaded and clears Loading.
  EXPECT_THROW(List.Load(), Exception);
  EXPECT_EQ(TStrings{"load"}, Steps);
  EXPECT_FALSE(List.Loading());
  bool Locked = false;
  // Tried from another thread, because from the calling thread try_lock would not show whether
  // Load released the lock on its failure path.
  std::thread Other([&] {
    Locked = List.CriticalSection().try_lock();
    if (Locked)
      List.CriticalSection().unlock();
  });
  Other.join();
  EXPECT_TRUE(Locked) << "the lock was left";
}

TEST(SysObjectListTest, CountFindAndFindNextByClass) {
  TSysObjectList List;
  AddNew<TTestObject>(List, 1);
  AddNew<TTestDerived>(List, 2);
  AddNew<TEmptyObject>(List, 3);
  AddNew<TTestDerived>(List, 4);

  // True counts the exact class only, false counts subclasses too: 1 exact TTestObject but 3 with
  // the two TTestDerived, and 4 of the base class.
  EXPECT_EQ(1, List.Count<TTestObject>(true));
  EXPECT_EQ(3, List.Count<TTestObject>(false));
  EXPECT_EQ(2, List.Count<TTestDerived>(true));
  EXPECT_EQ(4, List.Count<TCustomSysObject>(false));

  std::vector<std::int32_t> Seen;
  std::int32_t Index = 0;
  TTestDerived* Obj = nullptr;
  // Lock and Unlock bracket the whole walk, since Index carries the position between FindNext
  // calls.
  List.Lock();
  // FindNext resumes at Index and, on a match, leaves it past the match. At the end it returns
  // false, sets Obj to nullptr and leaves Index at the count (4).
  while (List.FindNext<TTestDerived>(Index, true, Obj))
    Seen.push_back(Obj->ID());
  List.Unlock();
  EXPECT_EQ((std::vector<std::int32_t>{2, 4}), Seen);
  EXPECT_EQ(nullptr, Obj);
  EXPECT_EQ(4, Index);

  TCustomSysObject* Found = List.Items(0);
  // Find returns the first item in ID order that the predicate accepts. On no match it leaves
  // Found as it was.
  EXPECT_TRUE(List.Find([](TCustomSysObject& O) { return O.ID() > 2; }, Found));
  EXPECT_EQ(3, Found->ID());
  EXPECT_FALSE(List.Find([](TCustomSysObject& O) { return O.ID() > 9; }, Found));
  EXPECT_EQ(3, Found->ID()) << "left unchanged";
}

TEST(SysObjectListTest, OperationsReportTheirLockNames) {
  std::vector<std::string> Names;
  TSysObjectList List;
  // Phase 1 is entering and phase 2 leaving a named lock section. Other phases are ignored here.
  List.CriticalSection().OnDebug = [&](int Phase, const std::string& Name, std::int32_t,
                                       std::uint32_t) {
    if (Phase == 1)
      Names.push_back("enter " + Name);
    else if (Phase == 2)
      Names.push_back("leave " + Name);
  };
  TTestObject* A = AddNew<TTestObject>(List, 1);
  EXPECT_EQ((TStrings{"enter TSysObjectList.Add", "leave TSysObjectList.Add"}),
            std::exchange(Names, {}));
  List.Count<TTestObject>(true);
  EXPECT_EQ((TStrings{"enter TSysObjectList.Count", "leave TSysObjectList.Count"}),
            std::exchange(Names, {}));
  TCustomSysObject* Found;
  List.FindById(1, Found);
  EXPECT_EQ((TStrings{"enter TSysObjectList.FindById", "leave TSysObjectList.FindById"}),
            std::exchange(Names, {}));
  List.Find([](TCustomSysObject&) { return false; }, Found);
  EXPECT_EQ((TStrings{"enter TSysObjectList.Find", "leave TSysObjectList.Find"}),
            std::exchange(Names, {}));
  List.Remove(A);
  EXPECT_EQ((TStrings{"enter TSysObjectList.Remove", "leave TSysObjectList.Remove"}),
            std::exchange(Names, {}));
  // Removing an absent object leaves the lock through a NotFound section.
  List.Remove(A);
  EXPECT_EQ((TStrings{"enter TSysObjectList.Remove", "leave TSysObjectList.Remove/NotFound"}),
            std::exchange(Names, {}));
  delete A;
  TTestObject* B = AddNew<TTestObject>(List, 2);
  Names.clear();
  // Delete leaves the lock to notify, takes it again to take the item out, and leaves it for the
  // second notification.
  List.Delete(B);
  EXPECT_EQ((TStrings{"enter TSysObjectList.Delete", "leave TSysObjectList.Delete/Notify",
                      "enter TSysObjectList.Delete/Delete", "leave TSysObjectList.Delete/Notify2"}),
            std::exchange(Names, {}));
  TTestObject* C = AddNew<TTestObject>(List, 3);
  TSysObjectList Other;
  auto Foreign = TCustomSysObject::Create<TTestObject>();
  Foreign->SetID(3);
  Other.Add(Foreign.get());
  Names.clear();
  // An object of another list with the same ID is not found: Delete returns -1 and never reaches
  // the notify sections.
  EXPECT_EQ(-1, List.Delete(Foreign.get()));
  EXPECT_EQ((TStrings{"enter TSysObjectList.Delete", "leave TSysObjectList.Delete/NotFound"}),
            std::exchange(Names, {}));
  Other.Remove(Foreign.get());
  // With OnChange throwing, Delete takes the lock once more in an Except section to undo the
  // deletion.
  List.OnChange = [](TCustomSysObject&, TObjectAction) { throw Exception("x"); };
  EXPECT_THROW(List.Delete(C), Exception);
  EXPECT_EQ((TStrings{"enter TSysObjectList.Delete", "leave TSysObjectList.Delete/Notify",
                      "enter TSysObjectList.Delete/Delete", "leave TSysObjectList.Delete/Notify2",
                      "enter TSysObjectList.Delete/Except", "leave TSysObjectList.Delete/Except"}),
            std::exchange(Names, {}));
  auto D = TCustomSysObject::Create<TTestObject>();
  D->SetID(4);
  // Add's olaAdded now throws, so the undo runs in an Add/Except section.
  EXPECT_THROW(List.Add(D.get()), Exception);
  EXPECT_EQ((TStrings{"enter TSysObjectList.Add", "leave TSysObjectList.Add",
                      "enter TSysObjectList.Add/Except", "leave TSysObjectList.Add/Except"}),
            std::exchange(Names, {}));
  List.OnChange = nullptr;
  TBufferProtocol Buffer(32);
  // Only object 3 is left in the list, so the buffer holds a count of 1 and its record.
  List.ObjectsSaveToBufferFilter(Buffer, [](TCustomSysObject&) { return true; });
  EXPECT_EQ((TStrings{"enter TSysObjectList.ObjectsSaveToBufferFilter",
                      "leave TSysObjectList.ObjectsSaveToBufferFilter"}),
            std::exchange(Names, {}));
  Buffer.SetPosition(0);
  List.OnCreateObject = nullptr;
  List.ObjectLoadMulti(Buffer, false);  // an add of a known object
  EXPECT_EQ((TStrings{"enter TSysObjectList.ObjectLoadMulti", "enter TSysObjectList.FindById",
                      "leave TSysObjectList.FindById", "leave TSysObjectList.ObjectLoadMulti"}),
            std::exchange(Names, {}));
  // Load takes the lock even with no OnLoad set.
  List.Load();
  EXPECT_EQ((TStrings{"enter TSysObjectList.Load", "leave TSysObjectList.Load"}),
            std::exchange(Names, {}));
  List.Clear();
  // Clear takes items out through Remove inside its own section.
  EXPECT_EQ((TStrings{"enter TSysObjectList.Clear", "enter TSysObjectList.Remove",
                      "leave TSysObjectList.Remove", "leave TSysObjectList.Clear"}),
            std::exchange(Names, {}));
}

TEST(SysObjectListTest, WritesListActionsAndCountedSequences) {
  TSysObjectList List;
  TBufferProtocol Empty(32);
  List.ObjectsSaveToBufferFilter(Empty, [](TCustomSysObject&) { return true; });
  // An empty list writes only a zero count.
  EXPECT_EQ("00 00 00 00", HexOf(Empty));

  TTestObject* A = AddNew<TTestObject>(List, 30);
  TTestObject* B = AddNew<TTestObject>(List, 10);
  AddNew<TTestObject>(List, 20);
  B->SetValue(1);
  A->SetValue(1);

  // The expected sequence is count 2, then for each selected object action byte 4 and its record,
  // in ID order (10 before 30) whatever the order of Add.
  TBufferProtocol Want(64);
  Want.WriteInteger(2);
  Want.WriteByte(4);
  B->SaveToBuffer(Want);
  Want.WriteByte(4);
  A->SaveToBuffer(Want);
  TBufferProtocol Got(64);
  List.ObjectsSaveToBufferFilter(
      Got, [](TCustomSysObject& O) { return static_cast<TTestObject&>(O).Value() == 1; });
  EXPECT_EQ(HexOf(Want), HexOf(Got));

  struct TCase {
    TObjectAction Action;
    std::string Want;
  } Cases[] = {
      {oaChanged, "01 " + RecordOf(*A)},
      {olaAdded, "04 " + RecordOf(*A)},
      {olaDeleted, "06 1E 00 00 00"},
      {oaDestroy, "02"},
  };
  for (const TCase& C : Cases) {
    TBufferProtocol Action(32);
    List.WriteListAction(*A, C.Action, Action);
    EXPECT_EQ(C.Want, HexOf(Action)) << ActionName(C.Action);
  }
}

// A list whose OnCreateObject makes TTestObjects, recording which objects it made and freed.
class ListActionTest : public ::testing::Test {
 protected:
  // OnCreateObject is the list's factory for records it does not hold: it builds the object, loads
  // the record into it and hands over ownership.
  ListActionTest() {
    R.Watch(List);
    List.OnCreateObject = [this](TBufferProtocol& Buffer) -> std::unique_ptr<TCustomSysObject> {
      // Returning nullptr declines the record.
      if (!Create)
        return nullptr;
      std::unique_ptr<TTestObject> Obj;
      // Chooses the class by the record's leading ID. LoadFromBuffer then reads the whole record,
      // so peeking must not move the position.
      if (Derived.contains(Buffer.PeekInteger()))
        Obj = OwnStatus ? TCustomSysObject::CreateOwn<TTestDerived>()
                        : TCustomSysObject::Create<TTestDerived>();
      else
        Obj = OwnStatus ? TCustomSysObject::CreateOwn<TTestObject>()
                        : TCustomSysObject::Create<TTestObject>();
      Obj->LoadFromBuffer(Buffer);
      // Overrides the loaded ID, so a created object can be made to collide with one already in
      // the list.
      if (ForceID != 0)
        Obj->SetID(ForceID);
      // Every object made logs its ID on oaDestroy, so a test can match Created against what was
      // freed.
      Obj->AddChangeHandler([this](TCustomSysObject& O, TObjectAction A) {
        if (A == oaDestroy)
          Destroyed.push_back(O.ID());
      });
      ++Created;
      return Obj;
    };
    // Appends :remote while the object's RemoteChange is set, showing which notifications came
    // from an applied action.
    List.OnChange = [this](TCustomSysObject& O, TObjectAction A) {
      R.Events.push_back("list:" + std::string(ActionName(A)) + ":" + std::to_string(O.ID()) +
                         (O.RemoteChange() ? ":remote" : ""));
    };
  }

  // A writable object whose record supplies the bytes for an action. Used as a temporary, it is
  // freed at the end of the statement.
  std::unique_ptr<TTestObject> Record(std::int32_t ID, std::int32_t Value) {
    auto Obj = TCustomSysObject::Create<TTestObject>();
    Obj->SetID(ID);
    Obj->SetValue(Value);
    return Obj;
  }
  // One list action for an object of the given ID and value.
  std::unique_ptr<TBufferProtocol> Action(TObjectAction A, std::int32_t ID,
                                          std::int32_t Value = 0) {
    auto B = std::make_unique<TBufferProtocol>(64);
    // WriteListAction uses only the object passed in; the list's contents do not matter here.
    List.WriteListAction(*Record(ID, Value), A, *B);
    B->SetPosition(0);
    return B;
  }
  // The objects OnCreateObject makes of records of the given IDs and values, in that order.
  std::vector<std::unique_ptr<TCustomSysObject>> Made(
      std::vector<std::pair<std::int32_t, std::int32_t>> Objects) {
    std::vector<std::unique_ptr<TCustomSysObject>> Result;
    for (auto [ID, Value] : Objects) {
      TBufferProtocol B(64);
      Record(ID, Value)->SaveToBuffer(B);
      B.SetPosition(0);
      Result.push_back(List.OnCreateObject(B));
    }
    return Result;
  }
  // Returns -1 when the ID is not in the list.
  std::int32_t ValueOf(std::int32_t ID) {
    TCustomSysObject* Obj = nullptr;
    return List.FindById(ID, Obj) ? static_cast<TTestObject*>(Obj)->Value() : -1;
  }

  TRecorder R;
  bool Create = true;
  bool OwnStatus = false;
  std::set<std::int32_t> Derived;  // IDs made as TTestDerived
  std::int32_t ForceID = 0;
  int Created = 0;
  std::vector<std::int32_t> Destroyed;
  TSysObjectList List;  // last: its objects report to the members above while it is freed
};

TEST_F(ListActionTest, AddChangeAndDeleteFromTheCoreService) {
  auto Add = Action(olaAdded, 5, 50);
  // An add returns nullptr, consumes the whole action, and its olaAdded reaches the list marked
  // remote.
  EXPECT_EQ(nullptr, List.ObjectLoad(*Add));
  EXPECT_EQ(Add->Size(), Add->Position());
  EXPECT_EQ(50, ValueOf(5));
  EXPECT_EQ((TStrings{"list:olaBeforeAdd:5", "list:olaAdded:5:remote"}), R.Take());
  // RemoteChange is set only while the action's notifications run.
  EXPECT_FALSE(List.Items(0)->RemoteChange());

  auto Change = Action(oaChanged, 5, 51);
  // A change returns the object it updated in place.
  EXPECT_EQ(List.Items(0), List.ObjectLoad(*Change));
  EXPECT_EQ(51, ValueOf(5));
  EXPECT_EQ((TStrings{"list:oaBeforeChange:5", "list:oaChanged:5:remote"}), R.Take());

  auto AddKnown = Action(olaAdded, 5, 52);
  EXPECT_EQ(List.Items(0), List.ObjectLoad(*AddKnown)) << "an add of a known object updates it";
  EXPECT_EQ(52, ValueOf(5));
  // Only the first add ran the factory. The second updated the existing object.
  EXPECT_EQ(1, Created);
  R.Take();

  auto Delete = Action(olaDeleted, 5);
  // A delete returns nullptr and frees the object, which fires its oaDestroy handler.
  EXPECT_EQ(nullptr, List.ObjectLoad(*Delete));
  EXPECT_EQ(0, List.Count());
  EXPECT_EQ((TStrings{"list:olaBeforeDelete:5", "list:olaDeleted:5:remote"}), R.Take());
  EXPECT_EQ(std::vector<std::int32_t>{5}, Destroyed);
}

TEST_F(ListActionTest, ActionsForUnknownObjectsConsumeTheirBytes) {
  struct TCase {
    const char* Name;
    TObjectAction Action;
    bool Create;
  } Cases[] = {
      {"change of an unknown object", oaChanged, true},
      {"delete of an unknown object", olaDeleted, true},
      {"add that the creator declines", olaAdded, false},
  };
  for (const TCase& C : Cases) {
    Create = C.Create;
    auto B = Action(C.Action, 9, 1);
    // Appends a marker after the action and rewinds. Reading it back proves every byte of the
    // action was consumed, although nothing was applied.
    B->SetPosition(B->Size());
    B->WriteInteger(0x55AA);  // what follows the action
    B->SetPosition(0);
    EXPECT_EQ(nullptr, List.ObjectLoad(*B)) << C.Name;
    EXPECT_EQ(0x55AA, B->ReadInteger()) << C.Name;
    EXPECT_EQ(0, List.Count()) << C.Name;
  }
  EXPECT_TRUE(R.Take().empty());
}

TEST_F(ListActionTest, ObjectLoadMultiAppliesACountedSequence) {
  // Object 99 is present before the sequence arrives.
  List.ObjectLoad(*Action(olaAdded, 99, 1));
  auto B = std::make_unique<TBufferProtocol>(64);
  B->WriteInteger(3);
  for (std::int32_t ID : {3, 1, 2}) {
    B->WriteByte(olaAdded);
    Record(ID, ID * 10)->SaveToBuffer(*B);
  }
  B->SetPosition(0);
  R.Take();
  // True clears the list first, without list notifications, then applies the sequence in order.
  // Its adds are not marked remote.
  List.ObjectLoadMulti(*B, true);
  ASSERT_EQ(3, List.Count());
  EXPECT_EQ(10, ValueOf(1));
  EXPECT_EQ(30, ValueOf(3));
  EXPECT_EQ(-1, ValueOf(99)) << "cleared first";
  EXPECT_EQ((TStrings{"list:olaBeforeAdd:3", "list:olaAdded:3", "list:olaBeforeAdd:1",
                      "list:olaAdded:1", "list:olaBeforeAdd:2", "list:olaAdded:2"}),
            R.Take())
      << "not remote";
}

// A later list merged into the one the service has: what did not change stays the very object,
// with its status; a changed object is loaded in place and keeps the status it produces itself;
// another class replaces; what is gone leaves, what is new comes; the list's handlers hear
// nothing of it.
TEST_F(ListActionTest, MergedListKeepsWhatDidNotChange) {
  // Created objects own their status, so the levels set below survive a reload.
  OwnStatus = true;
  // Builds a counted sequence of add actions, the same format as ObjectsSaveToBufferFilter writes.
  auto Sequence = [this](std::vector<std::pair<std::int32_t, std::int32_t>> Objects) {
    auto B = std::make_unique<TBufferProtocol>(64);
    B->WriteInteger(static_cast<std::int32_t>(Objects.size()));
    for (auto [ID, Value] : Objects) {
      B->WriteByte(olaAdded);
      Record(ID, Value)->SaveToBuffer(*B);
    }
    B->SetPosition(0);
    return B;
  };
  List.ObjectLoadMulti(*Sequence({{1, 10}, {2, 20}, {3, 30}, {4, 40}}), true);
  std::map<std::int32_t, TTestObject*> Before;
  for (std::int32_t I = 0; I < List.Count(); ++I) {
    auto* Obj = static_cast<TTestObject*>(List.Items(I));
    Obj->SetLevel(static_cast<std::uint8_t>(Obj->ID() + 100));  // the status it produced
    Before[Obj->ID()] = Obj;
  }
  R.Take();

  // Object 3 comes back as TTestDerived, another class, so it replaces the old object and starts
  // at level 0.
  Derived = {3};
  // In the new set, 4 is absent and leaves, 5 is new, 1 is unchanged and 2 changed its value.
  List.MergeObjects(Made({{5, 50}, {1, 10}, {2, 21}, {3, 30}}), nullptr);
  EXPECT_TRUE(R.Take().empty());

  // Object 2 is the very object of before, loaded in place: new value 21 and its own level 102.
  struct {
    std::int32_t ID;
    bool Same;  // the very object of before
    std::int32_t Value;
    int Level;
    bool IsDerived;
  } Want[] = {
      {1, true, 10, 101, false},
      {2, true, 21, 102, false},
      {3, false, 30, 0, true},
      {5, false, 50, 0, false},
  };
  ASSERT_EQ(4, List.Count());
  for (const auto& W : Want) {
    TCustomSysObject* Found = nullptr;
    ASSERT_TRUE(List.FindById(W.ID, Found)) << W.ID;
    auto* Obj = static_cast<TTestObject*>(Found);
    EXPECT_EQ(W.Same, Before.contains(W.ID) && Before[W.ID] == Obj) << W.ID;
    EXPECT_EQ(W.Value, Obj->Value()) << W.ID;
    EXPECT_EQ(W.Level, Obj->Level()) << W.ID;
    EXPECT_EQ(W.IsDerived, dynamic_cast<TTestDerived*>(Obj) != nullptr) << W.ID;
  }
  TCustomSysObject* Gone = nullptr;
  EXPECT_FALSE(List.FindById(4, Gone));
}

// A merge takes the lock in turns, each of MergeTurn objects at most, and an object the list's
// links refuse costs that object only: it is reported and freed, everything else is merged.
TEST(SysObjectListTest, MergeTakesTheLockInTurnsAndLeavesOutWhatTheLinksRefuse) {
  std::vector<std::string> Log;
  TSysObjectList List(std::make_unique<TLoggingLinks>(Log));
  for (std::int32_t ID : {1, 2})
    AddNew<TTestObject>(List, ID);
  std::vector<std::unique_ptr<TCustomSysObject>> Made;
  // Two full turns plus one object, so the last turn holds a single object. The IDs run from 2 to
  // Count + 1.
  const auto Count = static_cast<std::int32_t>(TSysObjectList::MergeTurn * 2 + 1);
  for (std::int32_t ID = 2; ID < 2 + Count; ++ID) {
    Made.push_back(TCustomSysObject::Create<TTestObject>());
    Made.back()->SetID(ID);
  }
  int Turns = 0;
  List.CriticalSection().OnDebug = [&](int Phase, const std::string& Name, std::int32_t,
                                       std::uint32_t) {
    // Counts how often the merge enters its lock section.
    Turns += Phase == 1 && Name == "TSysObjectList.MergeObjects";
  };
  std::vector<std::string> Refused;
  // The callback gets the refused object and the exception. The links refuse ID 9 in Entered.
  List.MergeObjects(std::move(Made), [&](TCustomSysObject& Obj, const std::exception& E) {
    Refused.push_back(std::to_string(Obj.ID()) + ": " + E.what());
  });
  EXPECT_EQ((std::vector<std::string>{"9: refused"}), Refused);
  // Every made object but 9 is in the list. Object 1 was not in the new set and left; object 2 was
  // and stayed.
  EXPECT_EQ(Count - 1, List.Count());
  TCustomSysObject* Found = nullptr;
  EXPECT_FALSE(List.FindById(1, Found));
  EXPECT_FALSE(List.FindById(9, Found));
  // One turn finds what leaves, one takes it out, three merge the 1001 made objects.
  EXPECT_EQ(5, Turns);
}

// Bad input from the Core service: each action fails with its error, changes nothing, leaks
// nothing, and a following valid action still applies.
TEST_F(ListActionTest, BadActionsFailAndChangeNothing) {
  List.ObjectLoad(*Action(olaAdded, 5, 50));
  List.ObjectLoad(*Action(olaAdded, 6, 60));
  auto Valid = RecordOf(*Record(7, 70));
  auto Known = RecordOf(*Record(5, 55));
  auto OtherType = TCustomSysObject::Create<TEmptyObject>();
  OtherType->SetID(5);
  const std::string KnownAsOtherType = RecordOf(*OtherType);
  struct TCase {
    const char* Name;
    std::string Hex;
    std::string Message;
    std::int32_t ForceID;
  } Cases[] = {
      {"action byte 0", "00 " + Valid, "Invalid list action", 0},
      {"action byte 2", "02 " + Valid, "Invalid list action", 0},
      {"action byte 3", "03 " + Valid, "Invalid list action", 0},
      {"action byte 5", "05 " + Valid, "Invalid list action", 0},
      {"action byte 255", "FF " + Valid, "Invalid list action", 0},
      {"empty action", "", "Attempt to read beyond end of buffer!", 0},
      {"add cut short", "04 " + Valid.substr(0, 60), "Invalid object record length", 0},
      {"change of a known object cut short", "01 " + Known.substr(0, Known.size() - 3),
       "Invalid object record length", 0},
      {"change of an unknown object past the buffer", "01 09 00 00 00 FF 00 00 00",
       "Attempt to move beyond end of buffer!", 0},
      // Found by the fuzzer: the skipped length was added to the position before it was
      // checked, and overflowed.
      {"change of an unknown object with the largest length", "01 09 00 00 00 FF FF FF 7F",
       "Attempt to move beyond end of buffer!", 0},
      {"change of an unknown object with a negative length", "01 09 00 00 00 F0 FF FF FF",
       "Invalid object record length -16", 0},
      {"delete cut short", "06 05 00", "Attempt to read beyond end of buffer!", 0},
      // Found by the fuzzer: a group took a zone's record and then wrote zone records that no
      // zone could read.
      {"change of a known object by a record of another type", "01 " + KnownAsOtherType,
       "Object 5 is of type TestObject, the record is of type Empty", 0},
      {"add of a known object by a record of another type", "04 " + KnownAsOtherType,
       "Object 5 is of type TestObject, the record is of type Empty", 0},
      {"created object with a duplicate ID", "04 " + Valid, "List does not allow duplicates ($06)",
       6},
  };
  // Each case reads against the same two objects, so a case that changed them would make later
  // checks fail too.
  for (const TCase& C : Cases) {
    ForceID = C.ForceID;
    const int CreatedBefore = Created;
    const size_t DestroyedBefore = Destroyed.size();
    R.Take();
    // Each case gets its own buffer built from its hex.
    auto B = BufferOf(C.Hex);
    try {
      List.ObjectLoad(*B);
      ADD_FAILURE() << C.Name << ": no error";
    } catch (const Exception& E) {
      // Matches the message by prefix, because some messages go on with details.
      EXPECT_EQ(0u, E.Message().find(C.Message)) << C.Name << ": " << E.Message();
    }
    EXPECT_EQ(2, List.Count()) << C.Name;
    EXPECT_EQ(50, ValueOf(5)) << C.Name;
    EXPECT_EQ(60, ValueOf(6)) << C.Name;
    // Objects the factory made and the list did not keep must all be freed, as counted by their
    // oaDestroy handlers.
    EXPECT_EQ(Created - CreatedBefore, static_cast<int>(Destroyed.size() - DestroyedBefore))
        << C.Name << ": every object made was freed";
    // No case may announce an add.
    for (const std::string& Event : R.Events)
      EXPECT_EQ(std::string::npos, Event.find("Added")) << C.Name << ": " << Event;
  }
  // Reset so the final valid add keeps its own ID.
  ForceID = 0;
  List.ObjectLoad(*Action(olaAdded, 7, 70));
  EXPECT_EQ(70, ValueOf(7)) << "a valid action still applies";
}

TEST_F(ListActionTest, InvalidActionNamesWhereItFailed) {
  auto B = BufferOf("02");
  try {
    List.ObjectLoad(*B);
    FAIL();
  } catch (const EAssertionFailed& E) {
    // An invalid action is raised as an assertion failure whose message names the source file
    // where it was raised.
    EXPECT_EQ(0u, E.Message().find("Invalid list action (Common.cpp, line ")) << E.Message();
  }
}

// ---------------------------------------------------------------------------------------------
// General objects and the service object

// PelCID, service 5, version 1.2 built 45000.5, info "ok", configuration AA BB, online.
const std::string ServiceRecord =
    "05 00 00 00  69 00 00 00"
    "  06 00 00 00 50 65 6C 43 49 44"                    // name
    "  07 00 00 00 53 65 72 76 69 63 65"                 // type name
    "  05  01  00  01 00  01  04"                        // service, enabled, flag, null, bytes
    "  0C 00 00 00 D0 A3 D1 81 D0 BB D1 83 D0 B3 D0 B0"  // caption
    "  20 00 00 00  01 00  02 00  00 00 00 00 10 F9 E5 40  02 00 00 00 6F 6B"
    "  00 00 00 00 00 00 00 00  02 00 00 00 AA BB"  // properties
    "  15 00 00 00  01  02  0B 00 00 00 D0 B2 20 D1 81 D0 B5 D1 82 D0 B8  00 00 00 00";  // status

TEST(SysServiceTest, ServiceRecordBothWays) {
  // CreateOwn makes the service online by its own status, which the record's status section
  // carries.
  auto Service = TCustomSysObject::CreateOwn<TDefaultSysService>();
  Service->SetID(5);
  Service->SetName("PelCID");
  Service->SetServiceID(5);
  Service->SetDescription(TVariant::Null());
  Service->SetVersionMajor(1);
  Service->SetVersionMinor(2);
  Service->SetBuildDate(45000.5);
  Service->SetInfoText("ok");
  Service->Config().WriteByte(0xAA);
  Service->Config().WriteByte(0xBB);
  EXPECT_EQ(ToHex(Bytes(ServiceRecord)), RecordOf(*Service));
  // Writing the record left the default service's configuration block in place.
  EXPECT_EQ(2, Service->Config().Size()) << "the default service keeps its configuration";

  auto Read = TCustomSysObject::Create<TDefaultSysService>();
  // A service made by Create starts offline until a record says otherwise.
  EXPECT_FALSE(Read->Online());
  Read->LoadFromBuffer(*BufferOf(ServiceRecord));
  EXPECT_EQ(5, Read->ID());
  EXPECT_EQ("PelCID", Read->Name());
  EXPECT_EQ("Service", Read->TypeName());
  EXPECT_EQ(5, Read->ServiceID());
  EXPECT_EQ(1, Read->VersionMajor());
  EXPECT_EQ(2, Read->VersionMinor());
  EXPECT_EQ(45000.5, Read->BuildDate());
  EXPECT_EQ("ok", Read->InfoText());
  EXPECT_EQ(0.0, Read->InfoDate());
  EXPECT_EQ("AA BB", HexOf(Read->Config()));
  // Online, status code and text all come from the loaded status section.
  EXPECT_TRUE(Read->Online());
  EXPECT_EQ(scOnline, Read->StatusCode());
  EXPECT_EQ("в сети", Read->StatusText());
  EXPECT_EQ("", Read->StatusDetail());
  // The loaded service writes back the very bytes it read.
  EXPECT_EQ(ToHex(Bytes(ServiceRecord)), RecordOf(*Read));
}

TEST(SysServiceTest, GeneralObjectCarriesAnyRecordByteForByte) {
  auto General = TCustomSysObject::Create<TGeneralSysObject>();
  // Before loading, the general object reports its own type name; afterwards it reports the
  // record's.
  EXPECT_EQ("SysObject", General->TypeName());
  General->LoadFromBuffer(*BufferOf(ServiceRecord));
  EXPECT_EQ("Service", General->TypeName());
  EXPECT_EQ("Услуга", General->Caption()) << "the caption comes from the record";
  // Properties and status are kept as raw blocks of 0x20 and 0x15 bytes, the lengths given in the
  // record's section headers.
  EXPECT_EQ(0x20, General->Data().Size());
  EXPECT_EQ(0x15, General->StatusData().Size());
  EXPECT_EQ(ToHex(Bytes(ServiceRecord)), RecordOf(*General));

  TRecorder R;
  R.Watch(*General);
  // The same record again changes no block, so nothing is announced.
  General->LoadFromBuffer(*BufferOf(ServiceRecord));
  EXPECT_TRUE(R.Take().empty());
  // ClearStatus empties the status block and sends one status oaChanged.
  General->ClearStatus();
  EXPECT_EQ(0, General->StatusData().Size());
  EXPECT_EQ(TStrings{"obj:status:oaChanged"}, R.Take());
}

TEST(SysServiceTest, StatusDefaultsAndSetters) {
  auto Own = TCustomSysObject::CreateOwn<TSysService>();
  EXPECT_EQ("Услуга", Own->Caption());
  EXPECT_TRUE(Own->Online());
  EXPECT_EQ(scOnline, Own->StatusCode());
  EXPECT_EQ("в сети", Own->StatusText());
  // An own service counts as online from creation.
  EXPECT_TRUE(Own->IsOnline());

  auto Other = TCustomSysObject::Create<TSysService>();
  EXPECT_FALSE(Other->Online());
  EXPECT_EQ(scOffline, Other->StatusCode());
  EXPECT_EQ("не в сети", Other->StatusText());
  EXPECT_TRUE(Other->IsOnline()) << "an object without ID counts as online";
  Other->SetID(3);
  EXPECT_FALSE(Other->IsOnline());

  TRecorder R;
  R.Watch(*Own);
  Own->SetStatusDetail("detail");
  R.Take();
  // SetOnline(false) sets code and text and clears the detail in a single status change.
  Own->SetOnline(false);
  EXPECT_EQ(scOffline, Own->StatusCode());
  EXPECT_EQ("не в сети", Own->StatusText());
  EXPECT_EQ("", Own->StatusDetail());
  EXPECT_EQ(TStrings{"obj:status:oaChanged"}, R.Take());

  // Equal values send nothing.
  Own->SetStatus("не в сети", 1, "");
  EXPECT_TRUE(R.Take().empty()) << "the values already stored";
  Own->SetStatus("повреждение", 3, "no channel");
  EXPECT_EQ(TStrings{"obj:status:oaChanged"}, R.Take()) << "three values, one notification";
  EXPECT_EQ(3, Own->StatusCode());

  // Info text and date are status values, so each change sends a status notification of its own.
  Own->SetInfoText("info");
  Own->SetInfoDate(1.0);
  EXPECT_EQ((TStrings{"obj:status:oaChanged", "obj:status:oaChanged"}), R.Take());
  Own->SetBuildDate(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(R.Take().empty()) << "a NaN compares as equal";
  // The version is a property, so it sends the change pair, not a status notification.
  Own->SetVersionMajor(3);
  EXPECT_EQ((TStrings{"obj:oaBeforeChange", "obj:oaChanged"}), R.Take());
}

// A service that keeps its configuration block when written and counts ConfigChanged calls.
class TCountingService : public TDefaultSysService {
 public:
  explicit TCountingService(TCreateKey Key) : TDefaultSysService(Key) {}
  int ConfigChanges = 0;

 protected:
  // Called by the base when a loaded configuration block is non-empty and differs from the held
  // one.
  void ConfigChanged() override { ++ConfigChanges; }
};

TEST(SysServiceTest, ConfigurationBlockChanges) {
  // Builds a TDefaultSysService record whose configuration block holds the given bytes. An empty
  // hex leaves the block empty.
  auto WithConfig = [](const std::string& ConfigHex) {
    auto Source = TCustomSysObject::Create<TDefaultSysService>();
    const auto Data = test::Bytes(ConfigHex);
    if (!Data.empty())
      Source->Config().WriteData(static_cast<std::int32_t>(Data.size()), Data.data());
    return RecordBuffer(*Source);
  };
  auto Service = TCustomSysObject::Create<TCountingService>();
  TRecorder R;
  R.Watch(*Service);
  Service->LoadFromBuffer(*WithConfig("01 02"));
  // The first load brings a new non-empty block, so ConfigChanged runs once.
  EXPECT_EQ(1, Service->ConfigChanges);
  EXPECT_EQ("01 02", HexOf(Service->Config()));
  R.Take();

  Service->LoadFromBuffer(*WithConfig("01 02"));
  EXPECT_EQ(1, Service->ConfigChanges) << "an equal block";
  EXPECT_TRUE(R.Take().empty()) << "an equal block changes nothing";

  // An empty block replaces the old one and counts as a change for listeners, but ConfigChanged is
  // not called.
  Service->LoadFromBuffer(*WithConfig(""));
  EXPECT_EQ(0, Service->Config().Size());
  EXPECT_EQ(1, Service->ConfigChanges) << "an empty block replaces without ConfigChanged";
  EXPECT_EQ((TStrings{"obj:oaBeforeChange", "obj:oaChanged"}), R.Take());

  Service->LoadFromBuffer(*WithConfig("03"));
  EXPECT_EQ(2, Service->ConfigChanges);

  // A plain service empties its block whenever it is written, unless BuildConfig fills it.
  auto Plain = TCustomSysObject::Create<TSysService>();
  Plain->Config().WriteByte(0x07);
  auto Written = RecordBuffer(*Plain);
  // Writing the plain service's record emptied its own block.
  EXPECT_EQ(0, Plain->Config().Size());
  auto General = TCustomSysObject::Create<TGeneralSysObject>();
  General->LoadFromBuffer(*Written);
  const TBufferProtocol& Properties = General->Data();
  ASSERT_GE(Properties.Size(), 4);
  // The last four bytes of the properties section are the configuration block's length, written as
  // zero.
  EXPECT_EQ("00 00 00 00", ToHex(Properties.Data() + Properties.Size() - 4, 4));
}

}  // namespace
}  // namespace pelmar
