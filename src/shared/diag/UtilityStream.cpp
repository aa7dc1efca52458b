/*
 * A growable in-memory byte stream held in one malloc'd block. SetCapacity is the only place the
 * block is reallocated or freed; Write, SetSize and Clear go through it. Seek accepts any
 * position, even a negative one or one past the end. Read and Write then return 0 at a negative
 * position, and Write zero-fills the gap past the end. All size checks stay below MaxStreamSize,
 * so the rounding cannot overflow.
 */
#include "UtilityStream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "Exception.h"

namespace pelmar {

namespace {

// Largest size or capacity a stream may reach; keeps the rounding to MemoryDelta from overflowing.
constexpr std::int64_t MaxStreamSize =
    std::numeric_limits<std::int64_t>::max() - TPelmarMemoryStream::MemoryDelta;

[[noreturn]] void RaiseOutOfMemory() {
  throw EStreamError("Out of memory while expanding memory stream");
}

// std::less gives a total order even for pointers outside the block. A null block gives false.
bool PointsInto(const void* P, const std::uint8_t* Block, std::int64_t Count) {
  std::less_equal<const void*> LessEqual;
  std::less<const void*> Less;
  return Block != nullptr && LessEqual(Block, P) && Less(P, Block + Count);
}

}  // namespace

TPelmarMemoryStream::~TPelmarMemoryStream() {
  std::free(FMemory);
}

void TPelmarMemoryStream::SetCapacity(std::int64_t NewCapacity) {
  if (NewCapacity > MaxStreamSize)
    RaiseOutOfMemory();
  // A request equal to the current size is kept exact, so SetSize can trim to the byte. Others
  // round up with a mask: with a MemoryDelta of 8192, 10000 becomes 16384.
  if (NewCapacity > 0 && NewCapacity != FSize)
    NewCapacity = (NewCapacity + (MemoryDelta - 1)) & ~(MemoryDelta - 1);
  if (NewCapacity == FCapacity)
    return;
  if (NewCapacity == 0) {
    std::free(FMemory);
    FMemory = nullptr;
    FCapacity = 0;
    return;
  }
  if (static_cast<std::uint64_t>(NewCapacity) > std::numeric_limits<std::size_t>::max())
    RaiseOutOfMemory();
  // realloc keeps the old block when it fails, so the stream is unchanged when this raises.
  void* P = std::realloc(FMemory, static_cast<std::size_t>(NewCapacity));
  if (P == nullptr)
    RaiseOutOfMemory();
  FMemory = static_cast<std::uint8_t*>(P);
  FCapacity = NewCapacity;
}

std::int32_t TPelmarMemoryStream::Read(void* Buffer, std::int32_t Count) {
  // A negative position, or one at or past the end, reads nothing. N never exceeds Count, so it
  // fits in 32 bits.
  if (FPosition < 0 || Count <= 0 || FPosition >= FSize)
    return 0;
  std::int64_t Available = FSize - FPosition;
  std::int32_t N = Available < Count ? static_cast<std::int32_t>(Available) : Count;
  std::memmove(Buffer, FMemory + FPosition, static_cast<std::size_t>(N));
  FPosition += N;
  return N;
}

std::int32_t TPelmarMemoryStream::Write(const void* Buffer, std::int32_t Count) {
  if (FPosition < 0 || Count <= 0)
    return 0;
  // Written as a subtraction so that FPosition + Count cannot overflow.
  if (FPosition > MaxStreamSize - Count)
    RaiseOutOfMemory();
  std::int64_t End = FPosition + Count;
  if (End > FSize) {
    if (End > FCapacity) {
      // The source may lie in our own block, which the reallocation moves.
      std::int64_t Offset = -1;
      if (PointsInto(Buffer, FMemory, FCapacity))
        Offset = static_cast<const std::uint8_t*>(Buffer) - FMemory;
      SetCapacity(End);
      if (Offset >= 0)
        Buffer = FMemory + Offset;
    }
    // Bytes between the old end and a position seeked past it are zeroed rather than left as
    // leftover block content.
    if (FPosition > FSize)
      std::memset(FMemory + FSize, 0, static_cast<std::size_t>(FPosition - FSize));
    FSize = End;
  }
  std::memmove(FMemory + FPosition, Buffer, static_cast<std::size_t>(Count));
  FPosition = End;
  return Count;
}

std::int64_t TPelmarMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
  std::int64_t Base = 0;
  switch (Origin) {
    case TSeekOrigin::soBeginning:
      Base = 0;
      break;
    case TSeekOrigin::soCurrent:
      Base = FPosition;
      break;
    case TSeekOrigin::soEnd:
      Base = FSize;
      break;
  }
  std::int64_t NewPosition;
  // Base plus Offset can overflow for extreme offsets; that case raises instead.
  if (__builtin_add_overflow(Base, Offset, &NewPosition))
    throw EStreamError("Stream position out of range");
  FPosition = NewPosition;
  return FPosition;
}

void TPelmarMemoryStream::SetSize(std::int64_t NewSize) {
  if (NewSize < 0)
    throw EStreamError("Attempt to set negative size!");
  SetCapacity(NewSize);
  if (NewSize > FSize)
    std::memset(FMemory + FSize, 0, static_cast<std::size_t>(NewSize - FSize));
  FSize = NewSize;
  // The position is clamped so that a shrunken stream never reads beyond its new size.
  if (FPosition > NewSize)
    FPosition = NewSize;
}

void TPelmarMemoryStream::Clear() {
  FSize = 0;
  FPosition = 0;
  SetCapacity(0);
}

}  // namespace pelmar
