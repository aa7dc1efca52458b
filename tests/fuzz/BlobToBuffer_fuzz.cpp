// The database layer's way from a blob column to a buffer, without a server: a field holding the
// input's bytes (or, as a column of another type would, a number, a date, a Boolean or NULL) is
// copied into a buffer that may already hold bytes, and read as the service reads LAST_STATUS:
// a status section of exactly the object's size is applied, anything else is left alone.
//
// Input: byte 0 picks the field's value (below), byte 1 the buffer's content before the copy
// and where the copy starts; the rest are the value's bytes.
//
// The copy must land at the buffer's position and leave it rewound; a value that is no text may
// raise EDatabaseError and nothing else. A status that is applied must write back the same
// bytes, and a buffer must come back unchanged from its way into a blob parameter and out of a
// blob field.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BaseProtocol.h"
#include "CIDServer.h"
#include "DBUtils.h"
#include "FbDatabase.h"
#include "FuzzCheck.h"

namespace {

using pelmar::fuzz::Require;

using namespace pelmar;

// Firebird's type code of a blob column (SQL_BLOB).
constexpr unsigned SqlBlob = 520;

template <class T>
T Load(const std::string& Bytes) {
  T Value{};
  std::memcpy(&Value, Bytes.data(), std::min(sizeof Value, Bytes.size()));
  return Value;
}

TVariant ValueOf(std::uint8_t Kind, const std::string& Bytes) {
  switch (Kind % 10) {
    case 4:
      return TVariant::Null();
    case 5:
      return TVariant(Load<std::int32_t>(Bytes));
    case 6:
      return TVariant(Load<std::int64_t>(Bytes));
    case 7:
      return TVariant(Load<double>(Bytes));
    case 8:
      return TVariant::DateTime(Load<double>(Bytes));
    case 9:
      return TVariant(!Bytes.empty() && Bytes[0] != 0);
    default:
      return TVariant(Bytes);
  }
}

std::string Content(const TBufferProtocol& B) {
  return B.Size() > 0 ? std::string(reinterpret_cast<const char*>(B.Data()),
                                    static_cast<std::size_t>(B.Size()))
                      : std::string();
}

// What the loader does with LAST_STATUS for an object whose status section has StatusSize bytes.
template <class T>
void CheckStatus(const TField& Field, std::int32_t StatusSize) {
  auto Obj = TCustomSysObject::CreateOwn<T>();
  TBufferProtocol Buffer(32);
  BlobToBuffer(Buffer, Field);
  if (Buffer.Size() != StatusSize)
    return;
  Obj->ReadStatus(Buffer, StatusSize);
  Require(Buffer.Position() == StatusSize, "a status section is read whole");
  TBufferProtocol Written(32);
  Obj->WriteStatus(Written);
  Require(Content(Written) == Field.AsBlob(), "an applied status writes back the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 2)
    return 0;
  const std::string Bytes(reinterpret_cast<const char*>(Data + 2), Size - 2);
  TField Field("LAST_STATUS", SqlBlob);
  Field.SetValue(ValueOf(Data[0], Bytes));

  // A buffer that already holds bytes, positioned inside them or at their end.
  const std::int32_t Held = Data[1] % 48;
  const std::int32_t At = Held * (Data[1] / 48) / 5;
  TBufferProtocol Buffer(32);
  const std::string Before(static_cast<std::size_t>(Held), '\xA5');
  Buffer.WriteData(Held, Before.data());
  Buffer.SetPosition(At);

  std::string Blob;
  try {
    Blob = Field.AsBlob();
  } catch (const EDatabaseError&) {
    // A value that does not convert to bytes fails the copy in the same way.
    try {
      BlobToBuffer(Buffer, Field);
      Require(false, "a value that does not convert raises");
    } catch (const EDatabaseError&) {
    }
    return 0;
  }
  BlobToBuffer(Buffer, Field);
  const auto Count = static_cast<std::int32_t>(Blob.size());
  Require(Buffer.Position() == 0, "the buffer is rewound");
  Require(Buffer.Size() == std::max(Held, At + Count), "the copy lands at the position");
  const std::string After = Content(Buffer);
  Require(
      After.compare(0, static_cast<std::size_t>(At), Before, 0, static_cast<std::size_t>(At)) == 0,
      "bytes before the position are kept");
  Require(After.compare(static_cast<std::size_t>(At), Blob.size(), Blob) == 0,
          "the blob's bytes are copied");

  CheckStatus<TServerAccount>(Field, 1);
  CheckStatus<TServerGroup>(Field, 2);
  CheckStatus<TServerZone>(Field, 2);

  // A buffer into a blob parameter and back out of a field of the same value.
  TBufferProtocol Out(32);
  Out.WriteData(Count, Blob.data());
  TParam Param("STATUS");
  BufferToBlob(Out, Param);
  Require(Out.Position() == Out.Size(), "the whole buffer goes into the parameter");
  TField Back("LAST_STATUS", SqlBlob);
  Back.SetValue(Param.Value());
  TBufferProtocol In(32);
  BlobToBuffer(In, Back);
  Require(Content(In) == Blob, "a buffer comes back from a blob");
  return 0;
}
