/*
 * Serialises typed values in little-endian byte order on top of two primitives, ReadData and
 * WriteData, that a derived protocol supplies. TBufferProtocol is the in-memory protocol: a
 * malloc'd buffer that grows, with one position used for both reading and writing. Strings and
 * blocks carry a 32-bit length prefix. When CheckAvailable cannot confirm that many bytes, reads
 * grow memory in 64 KiB chunks as data arrives, so a large length from the peer does not cause one
 * huge allocation. Buffer methods allow the source and target to be the same buffer: addresses are
 * worked out again after growth and copies use memmove.
 */
#include "BaseProtocol.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>

#include "Exception.h"

namespace pelmar {

namespace {

// Largest piece read at a time when the protocol cannot tell how many bytes will arrive.
constexpr std::int32_t MaxReadChunk = 64 * 1024;

// Sizes and positions are int32, so no buffer may exceed 2147483647 bytes; a write past that
// raises EOutOfMemory.
constexpr std::int64_t MaxBufferSize = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void RaiseReadBeyondEnd() {
  throw Exception("Attempt to read beyond end of buffer!");
}

[[noreturn]] void RaiseOutOfMemory() {
  throw EOutOfMemory("Out of memory");
}

template <typename T>
void PutLittleEndian(T Value, std::uint8_t* Out) {
  // Shifting the unsigned counterpart encodes negative values as their two's-complement bytes; for
  // example an int32 of -2 gives FE FF FF FF.
  auto U = static_cast<std::make_unsigned_t<T>>(Value);
  for (size_t I = 0; I < sizeof(T); ++I)
    Out[I] = static_cast<std::uint8_t>(U >> (8 * I));
}

template <typename T>
T GetLittleEndian(const std::uint8_t* In) {
  std::make_unsigned_t<T> U = 0;
  for (size_t I = 0; I < sizeof(T); ++I)
    U = static_cast<decltype(U)>(U | (static_cast<decltype(U)>(In[I]) << (8 * I)));
  return static_cast<T>(U);
}

struct TFreeDeleter {
  void operator()(std::uint8_t* P) const { std::free(P); }
};
using TMallocBytes = std::unique_ptr<std::uint8_t, TFreeDeleter>;

// Grows Block to NewSize bytes, keeping its content; raises EOutOfMemory leaving it as it was.
void GrowBlock(TMallocBytes& Block, std::int32_t NewSize) {
  // realloc of a null pointer allocates, so the first chunk needs no special case; on failure the
  // old memory stays owned by Block.
  void* P = std::realloc(Block.get(), static_cast<std::size_t>(NewSize));
  if (P == nullptr)
    RaiseOutOfMemory();
  (void)Block.release();
  Block.reset(static_cast<std::uint8_t*>(P));
}

bool PointsInto(const void* P, const std::uint8_t* Block, std::uint32_t Count) {
  std::less_equal<const void*> LessEqual;
  std::less<const void*> Less;
  // Checks the half-open range [Block, Block+Count); std::less gives a total order even for
  // pointers into unrelated memory.
  return Block != nullptr && LessEqual(Block, P) && Less(P, Block + Count);
}

[[noreturn]] void RaiseUnsupportedVariant(const char* Operation, std::uint16_t Tag) {
  throw Exception(std::string(Operation) +
                  ": Unsupported variant type: " + VarTypeName(static_cast<TVarType>(Tag)));
}

}  // namespace

// ---- TBaseProtocol ---------------------------------------------------------------------------

bool TBaseProtocol::CheckAvailable(std::int32_t) {
  // By default the count cannot be confirmed, so ReadString and the block readers take their
  // chunked paths.
  return false;
}

namespace {

// One little-endian value of type T through the protocol's primitives.
template <typename T>
T ReadValue(TBaseProtocol& P) {
  std::uint8_t B[sizeof(T)];
  P.ReadData(sizeof B, B);
  return GetLittleEndian<T>(B);
}

template <typename T>
void WriteValue(TBaseProtocol& P, T Value) {
  std::uint8_t B[sizeof(T)];
  PutLittleEndian(Value, B);
  P.WriteData(sizeof B, B);
}

}  // namespace

std::int32_t TBaseProtocol::ReadInteger() {
  return ReadValue<std::int32_t>(*this);
}
void TBaseProtocol::WriteInteger(std::int32_t Value) {
  WriteValue(*this, Value);
}
std::int64_t TBaseProtocol::ReadInt64() {
  return ReadValue<std::int64_t>(*this);
}
void TBaseProtocol::WriteInt64(std::int64_t Value) {
  WriteValue(*this, Value);
}
std::uint8_t TBaseProtocol::ReadByte() {
  return ReadValue<std::uint8_t>(*this);
}
void TBaseProtocol::WriteByte(std::uint8_t Value) {
  WriteValue(*this, Value);
}
std::uint16_t TBaseProtocol::ReadWord() {
  return ReadValue<std::uint16_t>(*this);
}
void TBaseProtocol::WriteWord(std::uint16_t Value) {
  WriteValue(*this, Value);
}

bool TBaseProtocol::ReadBoolean() {
  // Only the byte 1 is true; 2 or 255 read as false.
  return ReadByte() == 1;
}

void TBaseProtocol::WriteBoolean(bool Value) {
  WriteByte(Value ? 1 : 0);
}

TDateTime TBaseProtocol::ReadDateTime() {
  return ReadDouble();
}

void TBaseProtocol::WriteDateTime(TDateTime Value) {
  WriteDouble(Value);
}

double TBaseProtocol::ReadDouble() {
  // The eight bytes carry the double's exact bit pattern, so the value round-trips unchanged
  // through WriteDouble.
  return std::bit_cast<double>(static_cast<std::uint64_t>(ReadInt64()));
}

void TBaseProtocol::WriteDouble(double Value) {
  WriteInt64(static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(Value)));
}

std::string TBaseProtocol::ReadString() {
  std::int32_t N = ReadInteger();
  // A zero or negative length gives an empty string and reads nothing more.
  if (N <= 0)
    return {};
  std::string Result;
  if (CheckAvailable(N)) {
    Result.resize(static_cast<size_t>(N));
    ReadData(N, Result.data());
    return Result;
  }
  // Take memory only as the bytes arrive.
  for (std::int32_t Done = 0; Done < N;) {
    // For example, N = 150000 reads 65536, 65536 and then 18928 bytes.
    std::int32_t Chunk = std::min(N - Done, MaxReadChunk);
    Result.resize(static_cast<size_t>(Done) + static_cast<size_t>(Chunk));
    ReadData(Chunk, Result.data() + Done);
    Done += Chunk;
  }
  return Result;
}

void TBaseProtocol::WriteString(const std::string& Value) {
  // The length must fit the int32 prefix written before the bytes.
  if (Value.size() > static_cast<size_t>(MaxBufferSize))
    throw Exception("WriteString: string too long (" + std::to_string(Value.size()) + " bytes)");
  auto N = static_cast<std::int32_t>(Value.size());
  WriteInteger(N);
  WriteData(N, Value.data());
}

void TBaseProtocol::ReadVariant(TVariant& Value) {
  std::uint16_t Tag = ReadWord();
  // The tag decides the width of the value, matching WriteVariant: SmallInt and ShortInt travel as
  // 32-bit integers, and Single and Currency as doubles.
  switch (static_cast<TVarType>(Tag)) {
    case TVarType::Empty:
    case TVarType::Null:
      Value = TVariant::Null();
      return;
    case TVarType::SmallInt:
    case TVarType::Integer:
    case TVarType::ShortInt:
      Value = TVariant(ReadInteger());
      return;
    case TVarType::Single:
    case TVarType::Double:
    case TVarType::Currency:
      Value = TVariant(ReadDouble());
      return;
    case TVarType::Date:
      Value = TVariant::DateTime(ReadDateTime());
      return;
    case TVarType::OleStr:
    case TVarType::String:
      Value = TVariant(ReadString());
      return;
    case TVarType::Boolean:
      Value = TVariant(ReadBoolean());
      return;
    case TVarType::Byte:
      Value = TVariant(ReadByte());
      return;
    case TVarType::Word:
    case TVarType::LongWord:
      Value = TVariant(ReadWord());
      return;
    case TVarType::Int64:
      Value = TVariant(ReadInt64());
      return;
    case TVarType::Dispatch:
    case TVarType::Error:
    case TVarType::Variant:
    case TVarType::Unknown:
    case TVarType::StrArg:
    case TVarType::Any:
      break;
  }
  // Tags the switch does not list, including numbers outside the enum, also end here.
  RaiseUnsupportedVariant("ReadVariant", Tag);
}

void TBaseProtocol::WriteVariant(const TVariant& Value) {
  auto Tag = static_cast<std::uint16_t>(Value.VarType());
  WriteWord(Tag);
  switch (Value.VarType()) {
    case TVarType::Empty:
    case TVarType::Null:
      return;
    case TVarType::SmallInt:
    case TVarType::Integer:
    case TVarType::ShortInt:
      WriteInteger(Value.AsInteger());
      return;
    case TVarType::Single:
    case TVarType::Double:
    case TVarType::Currency:
      WriteDouble(Value.AsDouble());
      return;
    case TVarType::Date:
      // A date goes out as the same eight bytes as a double, which ReadDateTime reads back.
      WriteDateTime(Value.AsDouble());
      return;
    case TVarType::OleStr:
    case TVarType::String:
      WriteString(Value.AsString());
      return;
    case TVarType::Boolean:
      WriteBoolean(Value.AsBoolean());
      return;
    case TVarType::Byte:
      WriteByte(static_cast<std::uint8_t>(Value.AsInt64()));
      return;
    case TVarType::Word:
    case TVarType::LongWord:
      WriteWord(static_cast<std::uint16_t>(Value.AsInt64()));
      return;
    case TVarType::Int64:
      WriteInt64(Value.AsInt64());
      return;
    case TVarType::Dispatch:
    case TVarType::Error:
    case TVarType::Variant:
    case TVarType::Unknown:
    case TVarType::StrArg:
    case TVarType::Any:
      break;
  }
  RaiseUnsupportedVariant("WriteVariant", Tag);
}

void TBaseProtocol::ReadBlock(TBufferProtocol& Target) {
  std::int32_t N = ReadInteger();
  if (N < 0)
    throw Exception("ReadBlock: negative block size " + std::to_string(N));
  // A reference to the record, not to its data pointer, so it still sees Data after ReserveExact
  // reallocates.
  TBufferRec& Rec = *Target.FBuffer;
  if (CheckAvailable(N)) {
    Target.ReserveExact(static_cast<std::uint32_t>(N));
    // When Target is this buffer the source bytes lie in the same memory; ReadData copies with
    // memmove.
    ReadData(N, Rec.Data);
  } else {
    // Gather into fresh memory so that Target stays intact if the peer stops short.
    TMallocBytes Block;
    for (std::int32_t Done = 0; Done < N;) {
      std::int32_t Chunk = std::min(N - Done, MaxReadChunk);
      GrowBlock(Block, Done + Chunk);
      ReadData(Chunk, Block.get() + Done);
      Done += Chunk;
    }
    // When the buffer is too small, the gathered block replaces its memory with capacity exactly
    // N; otherwise the block is copied in and the larger capacity is kept.
    if (Rec.Capacity < static_cast<std::uint32_t>(N)) {
      std::free(Rec.Data);
      Rec.Data = Block.release();
      Rec.Capacity = static_cast<std::uint32_t>(N);
    } else if (N > 0) {
      std::memcpy(Rec.Data, Block.get(), static_cast<size_t>(N));
    }
  }
  Rec.Size = N;
  // Target now holds only the block, so its position is clipped to the new end.
  if (Target.FPosition > N)
    Target.FPosition = N;
}

void TBaseProtocol::AppendBlock(TBufferProtocol& Target) {
  std::int32_t N = ReadInteger();
  if (N < 0)
    throw Exception("AppendBlock: negative block size " + std::to_string(N));
  if (N == 0)
    return;
  // Checked before Target grows: when Target is this buffer, the growth must not count as
  // available input.
  bool Known = CheckAvailable(N);
  std::int32_t Old = Target.Size();
  // Summed in 64 bits; for example Old = 2147483000 plus N = 1000 exceeds the limit and raises
  // before Target grows.
  if (std::int64_t{Old} + N > MaxBufferSize)
    RaiseOutOfMemory();
  if (Known) {
    Target.SetSize(Old + N);
    try {
      ReadData(N, Target.Data() + Old);
    } catch (...) {
      // On any failure Target is cut back to Old bytes, so a partial append leaves nothing behind.
      Target.SetSize(Old);
      throw;
    }
    return;
  }
  try {
    for (std::int32_t Done = 0; Done < N;) {
      std::int32_t Chunk = std::min(N - Done, MaxReadChunk);
      // Grows one chunk at a time, so memory follows the data actually received.
      Target.SetSize(Old + Done + Chunk);
      ReadData(Chunk, Target.Data() + Old + Done);
      Done += Chunk;
    }
  } catch (...) {
    Target.SetSize(Old);
    throw;
  }
}

void TBaseProtocol::WriteBlock(const TBufferProtocol& Source, bool WithLength) {
  // Taken before the prefix is written, so when Source is this buffer the prefix's own four bytes
  // are not counted.
  std::int32_t N = Source.Size();
  if (WithLength)
    WriteInteger(N);
  // Taken after the length: writing it may have moved Source's memory if Source is this buffer.
  WriteData(N, Source.Data());
}

// ---- TBufferProtocol -------------------------------------------------------------------------

TBufferProtocol::TBufferProtocol(std::uint16_t BlockSize)
    : FBuffer(std::make_unique<TBufferRec>()), FBlockSize(BlockSize == 0 ? 1 : BlockSize) {}

TBufferProtocol::~TBufferProtocol() {
  // The buffer owns Data, which comes from malloc and realloc.
  std::free(FBuffer->Data);
}

void TBufferProtocol::Reallocate(std::uint32_t NewCapacity) {
  // On failure the old memory and capacity stay as they were, because the record is updated only
  // after success.
  void* P = std::realloc(FBuffer->Data, NewCapacity);
  if (P == nullptr)
    RaiseOutOfMemory();
  FBuffer->Data = static_cast<std::uint8_t*>(P);
  FBuffer->Capacity = NewCapacity;
}

void TBufferProtocol::ReserveExact(std::uint32_t NewCapacity) {
  // Exact capacity with no rounding to blocks, unlike SetSize.
  if (FBuffer->Capacity < NewCapacity)
    Reallocate(NewCapacity);
}

std::int32_t TBufferProtocol::Size() const {
  return FBuffer->Size;
}

void TBufferProtocol::SetSize(std::int32_t NewSize) {
  TBufferRec& Rec = *FBuffer;
  if (NewSize == Rec.Size)
    return;
  // Negativity is checked after the equality test, so SetSize(Size()) never throws.
  if (NewSize < 0)
    throw Exception("Attempt to set negative size!");
  if (Rec.Capacity < static_cast<std::uint32_t>(NewSize)) {
    // Rounds up to whole blocks in 64 bits; for example NewSize 1000 with BlockSize 256 gives 4
    // blocks, a capacity of 1024.
    std::uint64_t Blocks = (static_cast<std::uint64_t>(NewSize) + FBlockSize - 1) / FBlockSize;
    Reallocate(static_cast<std::uint32_t>(Blocks * FBlockSize));
  }
  // Bytes that appear here could otherwise carry stale heap content to a peer.
  if (NewSize > Rec.Size)
    std::memset(Rec.Data + Rec.Size, 0, static_cast<size_t>(NewSize - Rec.Size));
  Rec.Size = NewSize;
  // Shrinking clips the position so it never lies past the end.
  if (FPosition > NewSize)
    FPosition = NewSize;
}

void TBufferProtocol::SetPosition(std::int32_t NewPosition) {
  if (NewPosition == FPosition)
    return;
  if (NewPosition < 0)
    throw Exception("Attempt to set negative position!");
  if (NewPosition > Size())
    throw Exception("Attempt to move beyond end of buffer!");
  FPosition = NewPosition;
}

bool TBufferProtocol::CheckAvailable(std::int32_t Count) {
  // Throws instead of returning false, so for a buffer the readers always take the
  // single-allocation path, or fail before allocating; the 64-bit difference avoids overflow.
  if (std::int64_t{Size()} - FPosition < Count)
    RaiseReadBeyondEnd();
  return true;
}

void TBufferProtocol::WriteData(std::int32_t Count, const void* Buffer) {
  if (Count == 0)
    return;
  if (Count < 0)
    throw Exception("WriteData: negative count " + std::to_string(Count));
  std::int64_t End = std::int64_t{FPosition} + Count;
  if (End > MaxBufferSize)
    RaiseOutOfMemory();
  if (End > Size()) {
    // The source may lie in this buffer's memory, which growing can move.
    std::int64_t Offset = -1;
    // Capacity, not Size, bounds the test, because the source may lie in spare capacity beyond the
    // current size.
    if (PointsInto(Buffer, FBuffer->Data, FBuffer->Capacity))
      Offset = static_cast<const std::uint8_t*>(Buffer) - FBuffer->Data;
    SetSize(static_cast<std::int32_t>(End));
    if (Offset >= 0)
      Buffer = FBuffer->Data + Offset;
  }
  // memmove, because the source and destination may overlap within this buffer.
  std::memmove(FBuffer->Data + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = static_cast<std::int32_t>(End);
}

void TBufferProtocol::ReadData(std::int32_t Count, void* Buffer) {
  if (Count < 0)
    throw Exception("ReadData: negative count " + std::to_string(Count));
  if (std::int64_t{Size()} < std::int64_t{FPosition} + Count)
    RaiseReadBeyondEnd();
  // A zero count passes the bound check even at the end and then moves nothing.
  if (Count == 0)
    return;
  std::memmove(Buffer, FBuffer->Data + FPosition, static_cast<size_t>(Count));
  FPosition += Count;
}

void TBufferProtocol::ReadStream(TStream& Stream, bool WithLength) {
  // Without a length, everything from the position to the end is copied.
  std::int32_t N = WithLength ? ReadInteger() : Size() - FPosition;
  if (N <= 0)
    return;
  if (std::int64_t{Size()} < std::int64_t{FPosition} + N)
    RaiseReadBeyondEnd();
  const std::uint8_t* From = FBuffer->Data + FPosition;
  std::int32_t Written = 0;
  while (Written < N) {
    std::int32_t W = Stream.Write(From + Written, N - Written);
    // A stream that accepts no bytes stops the loop; the position then stays unchanged and the
    // exception below is raised.
    if (W <= 0)
      break;
    Written += W;
  }
  if (Written < N)
    throw Exception("Stream wrote less than requested!");
  FPosition += N;
}

void TBufferProtocol::WriteStream(TStream& Stream, bool WithLength) {
  std::int64_t StreamSize = Stream.Size();
  if (StreamSize > MaxBufferSize)
    throw Exception("Stream too big!");
  auto N = static_cast<std::int32_t>(StreamSize);
  // The whole stream is copied from its start, whatever its position was.
  Stream.SetPosition(0);
  if (WithLength)
    WriteInteger(N);
  // An empty stream still gets its length prefix of 0 when WithLength is set.
  if (N <= 0)
    return;
  std::int32_t OldSize = Size();
  std::int64_t End = std::int64_t{FPosition} + N;
  if (End > MaxBufferSize)
    RaiseOutOfMemory();
  if (End > OldSize)
    SetSize(static_cast<std::int32_t>(End));
  // The address is taken after SetSize, because growing may move the memory.
  std::uint8_t* To = FBuffer->Data + FPosition;
  std::int32_t Got = 0;
  while (Got < N) {
    std::int32_t R = Stream.Read(To + Got, N - Got);
    if (R <= 0)
      break;
    Got += R;
  }
  if (Got < N) {
    // Undoes the growth before raising.
    SetSize(OldSize);
    throw Exception("Stream returned less than requested!");
  }
  FPosition = static_cast<std::int32_t>(End);
}

std::int32_t TBufferProtocol::PeekInteger() {
  std::int32_t Value = ReadInteger();
  // Steps back over the four bytes just read; ReadInteger throws before moving if fewer than four
  // remain.
  FPosition -= 4;
  return Value;
}

void TBufferProtocol::WriteIntegerAt(std::int32_t Value, std::int32_t At) {
  std::int32_t Old = FPosition;
  // SetPosition keeps At between 0 and Size(); writing at Size()-2 would grow the buffer by 2
  // bytes.
  SetPosition(At);
  try {
    WriteInteger(Value);
  } catch (...) {
    // The position is restored on both paths, so the caller's place is unaffected.
    FPosition = Old;
    throw;
  }
  FPosition = Old;
}

bool TBufferProtocol::Differs(const TBufferProtocol& Other) const {
  if (Size() != Other.Size())
    return true;
  // Empty buffers compare equal without calling memcmp, whose pointers could be null.
  return Size() > 0 && std::memcmp(Data(), Other.Data(), static_cast<size_t>(Size())) != 0;
}

}  // namespace pelmar
