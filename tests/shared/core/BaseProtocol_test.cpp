/*
 * Unit tests for the byte protocol: TBufferProtocol, an in-memory byte buffer with a size, a
 * position and capacity grown in blocks, and the typed encodings that TBaseProtocol lays on top of
 * ReadData and WriteData. Values are written, compared as hex and read back. Each test also checks
 * the size and position a call leaves behind, above all after a failed read. The helpers Load,
 * Content and ErrorOf put hex into a buffer, show its content as hex and catch a pelmar::Exception
 * message. TShortStream and TPeerProtocol model a stream that transfers too little and a
 * socket-like peer that runs dry. The only state shared between tests is GLargestNew, which the
 * replaced operator new raises and a test resets right before the call it measures.
 */
#include "BaseProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "Exception.h"
#include "Hex.h"
#include "UtilityStream.h"

// The largest single operator-new request since the probe was reset, so that tests can see that
// a false length from a peer did not make the reader take memory for it.
namespace {
// Only ever raised by operator new below; a test stores 0 just before the call it measures.
// Relaxed order is used because only the value is read afterwards, and it publishes no other
// memory.
std::atomic<std::size_t> GLargestNew{0};
}

// Not inlined, so that the compiler does not pair malloc and free across the replacement.
__attribute__((noinline)) void* operator new(std::size_t Size) {
  // compare_exchange_weak reloads Prev when it fails, so the loop ends once the stored value is at
  // least Size or Size has been stored. The weak form may fail spuriously, hence the loop.
  // Example: stored 100, a request for 300 stores 300, and a later request for 50 leaves it at
  // 300.
  std::size_t Prev = GLargestNew.load(std::memory_order_relaxed);
  while (Size > Prev && !GLargestNew.compare_exchange_weak(Prev, Size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would look like a failure here, so a zero-byte request asks
  // for one byte.
  if (void* P = std::malloc(Size == 0 ? 1 : Size))
    return P;
  // Throwing bad_alloc on failure keeps the contract of operator new, so callers never receive
  // null.
  throw std::bad_alloc();
}
// Memory from the replaced new comes from malloc, so every replaced delete must hand it to free.
__attribute__((noinline)) void operator delete(void* P) noexcept {
  std::free(P);
}
// The sized form is replaced as well, so memory goes back to free whichever form of delete the
// compiler picks.
__attribute__((noinline)) void operator delete(void* P, std::size_t) noexcept {
  std::free(P);
}

namespace pelmar {
namespace {

using pelmar::test::Bytes;
using pelmar::test::ToHex;

// The peer tests pick their lengths around this value. For example, 2 * OneChunk + 123 spans three
// chunks with a partial last one, and the largest allocation they allow is one chunk plus 64
// bytes.
constexpr std::size_t OneChunk = 64 * 1024;

// Replaces the content of B by the bytes and rewinds it.
void Load(TBufferProtocol& B, std::string_view Hex) {
  auto Data = Bytes(Hex);
  // Setting the size to 0 first drops old content that the new bytes would not cover. Otherwise a
  // 2-byte load over a 4-byte buffer would keep the old last two bytes.
  B.SetSize(0);
  B.WriteData(static_cast<std::int32_t>(Data.size()), Data.data());
  // Rewinding makes the next read start at the first loaded byte; after WriteData the position
  // sits at the end.
  B.SetPosition(0);
}

std::string Content(const TBufferProtocol& B) {
  // Shows the whole content, whatever the position, in the spaced hex form the expectations use,
  // e.g. "01 AA BB 04".
  return ToHex(B.Data(), B.Size());
}

// The message of the pelmar::Exception that Fn raises, or "(no error)".
std::string ErrorOf(const std::function<void()>& Fn) {
  // Only pelmar::Exception is caught; any other exception leaves ErrorOf and fails the test.
  try {
    Fn();
  } catch (const Exception& E) {
    return E.Message();
  }
  // This fixed text lets one string comparison tell "no throw" apart from any error message.
  return "(no error)";
}

// One message is shared by every read that would run past Size, whichever typed reader hits it.
const std::string ReadBeyondEnd = "Attempt to read beyond end of buffer!";

// A stream that declares a size and transfers at most Limit bytes in all, then nothing: a stream
// that delivers or accepts less than it should.
class TShortStream : public TStream {
 public:
  // DeclaredSize is only what Size() reports. Limit is one budget for Read and Write together, so
  // a size of 5 with a limit of 3 models a stream that delivers less than it claims.
  TShortStream(std::int64_t DeclaredSize, std::int32_t Limit)
      : FDeclaredSize(DeclaredSize), FLimit(Limit) {}
  std::int32_t Read(void* Buffer, std::int32_t Count) override {
    // Reads fill their bytes with 0xEE. Once FLimit reaches 0 every call returns 0; for example, a
    // limit of 2 with a request of 3 returns 2 and then 0.
    std::int32_t N = std::min(Count, FLimit);
    std::memset(Buffer, 0xEE, static_cast<size_t>(N));
    FLimit -= N;
    return N;
  }
  std::int32_t Write(const void*, std::int32_t Count) override {
    std::int32_t N = std::min(Count, FLimit);
    FLimit -= N;
    // Counts the bytes accepted, so a test can see how much reached the stream before the protocol
    // gave up (2 in ReadStream).
    FWritten += N;
    return N;
  }
  // Seek reports the requested offset as reached and Position is fixed at 0, so rewinding or
  // seeking never fails here. SetSize is ignored.
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin) override { return Offset; }
  std::int64_t Size() const override { return FDeclaredSize; }
  void SetSize(std::int64_t) override {}
  std::int64_t Position() const override { return 0; }
  std::int32_t Written() const { return FWritten; }

 private:
  std::int64_t FDeclaredSize;
  std::int32_t FLimit;
  std::int32_t FWritten = 0;
};

// A protocol over bytes that arrive from a peer, as a socket delivers them: it cannot tell in
// advance how many will come, and runs dry after the last one.
class TPeerProtocol : public TBaseProtocol {
 public:
  // The whole input is known up front, but the protocol only sees it through ReadData, as from a
  // socket.
  explicit TPeerProtocol(std::vector<std::uint8_t> Input) : FInput(std::move(Input)) {}
  // Written bytes are kept but never checked; only reading matters for these tests.
  void WriteData(std::int32_t Count, const void* Buffer) override {
    auto* P = static_cast<const std::uint8_t*>(Buffer);
    FOutput.insert(FOutput.end(), P, P + Count);
  }
  void ReadData(std::int32_t Count, void* Buffer) override {
    // FRead never exceeds the input size, so the subtraction cannot wrap. A request larger than
    // what remains throws "Connection closed" and consumes nothing, like a socket closed in
    // mid-message.
    if (FInput.size() - FRead < static_cast<size_t>(Count))
      throw Exception("Connection closed");
    std::memcpy(Buffer, FInput.data() + FRead, static_cast<size_t>(Count));
    FRead += static_cast<size_t>(Count);
  }
  // FAIL() records a fatal failure and returns, so a string or block read that went through the
  // stream methods would show up as a test failure.
  void ReadStream(TStream&, bool) override { FAIL() << "not used"; }
  void WriteStream(TStream&, bool) override { FAIL() << "not used"; }

 private:
  std::vector<std::uint8_t> FInput;
  // Index of the next unread byte in FInput.
  size_t FRead = 0;
  std::vector<std::uint8_t> FOutput;
};

// An Integer length followed by Count bytes 0, 1, 2, ...
std::vector<std::uint8_t> LengthAndBytes(std::int32_t Length, size_t Count) {
  // Count may differ from Length, which lets a test build a peer that announces more than it
  // sends.
  std::vector<std::uint8_t> V;
  for (int I = 0; I < 4; ++I)
    V.push_back(static_cast<std::uint8_t>(Length >> (8 * I)));
  for (size_t I = 0; I < Count; ++I)
    V.push_back(static_cast<std::uint8_t>(I));
  return V;
}

// ---- Storage, size and position ----------------------------------------------------------------

TEST(BufferProtocol, NewBufferIsEmptyAndUnallocated) {
  // Construction allocates nothing: capacity 0 and a null Data() until the first write. The
  // argument is the block size.
  TBufferProtocol B(32);
  EXPECT_EQ(0, B.Size());
  EXPECT_EQ(0, B.Position());
  EXPECT_EQ(0u, B.Capacity());
  EXPECT_EQ(nullptr, B.Data());
  EXPECT_EQ(32, B.BlockSize());
}

// Capacity is the needed size rounded up to a whole number of blocks. For example, 4 then 29 bytes
// in blocks of 32 need 33 bytes and get 64; 200 bytes in blocks of 64 get 256. A block size of 0
// allocates exactly the size.
TEST(BufferProtocol, CapacityGrowsToWholeBlocks) {
  struct {
    std::uint16_t BlockSize;
    std::vector<std::int32_t> Writes;  // byte counts written one after another
    std::int32_t WantSize;
    std::uint32_t WantCapacity;
  } Cases[] = {
      {32, {4}, 4, 32},      {32, {4, 29}, 33, 64},  // 64, not 66 or 128
      {32, {32}, 32, 32},    {64, {64}, 64, 64},    {64, {1, 64}, 65, 128},
      {64, {200}, 200, 256}, {0, {5}, 5, 5},  // a block size of 0 allocates byte by byte
  };
  for (const auto& C : Cases) {
    TBufferProtocol B(C.BlockSize);
    // Each write starts at the position the previous one left at the end, so the writes append and
    // Size and Position stay equal.
    for (std::int32_t N : C.Writes) {
      std::vector<std::uint8_t> Data(static_cast<size_t>(N), 0x5A);
      B.WriteData(N, Data.data());
    }
    EXPECT_EQ(C.WantSize, B.Size()) << "block " << C.BlockSize << ", size " << C.WantSize;
    EXPECT_EQ(C.WantSize, B.Position()) << "block " << C.BlockSize << ", size " << C.WantSize;
    EXPECT_EQ(C.WantCapacity, B.Capacity()) << "block " << C.BlockSize << ", size " << C.WantSize;
  }
}

TEST(BufferProtocol, WriteOverwritesInsideAndExtendsPastEnd) {
  TBufferProtocol B(32);
  Load(B, "01 02 03 04");
  B.SetPosition(1);
  // At position 1 the word overwrites bytes 1 and 2, low byte first. The next word at position 3
  // overwrites byte 3 and appends one byte, so the size becomes 5.
  B.WriteWord(0xBBAA);
  EXPECT_EQ("01 AA BB 04", Content(B));
  EXPECT_EQ(3, B.Position());
  B.WriteWord(0xDDCC);
  EXPECT_EQ("01 AA BB CC DD", Content(B));
  EXPECT_EQ(5, B.Position());
}

TEST(BufferProtocol, SetSize) {
  TBufferProtocol B(32);
  B.WriteInteger(0x01020304);
  // Shrinking the size pulls a position beyond the new end back to the end.
  B.SetSize(2);  // position 4 follows the end back
  EXPECT_EQ(2, B.Size());
  EXPECT_EQ(2, B.Position());
  EXPECT_EQ(32u, B.Capacity());  // memory is kept

  // A refused size leaves both the size and the content as they were.
  EXPECT_EQ("Attempt to set negative size!", ErrorOf([&] { B.SetSize(-1); }));
  EXPECT_EQ(2, B.Size());

  // Growing again must not bring back what lay beyond the old end.
  B.SetSize(4);
  // The content before was 04 03 02 01; after shrinking to 2 and growing to 4, the bytes beyond
  // the old end read as zeros.
  EXPECT_EQ("04 03 00 00", Content(B));
  EXPECT_EQ(2, B.Position());
}

TEST(BufferProtocol, SetPosition) {
  TBufferProtocol B(32);
  Load(B, "01 02 03 04");
  // Valid positions run from 0 to Size inclusive; a refused position leaves the old one in place.
  B.SetPosition(4);  // the end is a valid position
  EXPECT_EQ(4, B.Position());
  EXPECT_EQ("Attempt to move beyond end of buffer!", ErrorOf([&] { B.SetPosition(5); }));
  EXPECT_EQ("Attempt to set negative position!", ErrorOf([&] { B.SetPosition(-1); }));
  EXPECT_EQ(4, B.Position());
}

TEST(BufferProtocol, NegativeCountsAreRefused) {
  TBufferProtocol B(32);
  Load(B, "01 02 03 04");
  B.SetPosition(2);
  std::uint8_t Scratch[4] = {};
  // The error text names the negative count, and neither call moves the position or changes
  // content.
  EXPECT_EQ("ReadData: negative count -1", ErrorOf([&] { B.ReadData(-1, Scratch); }));
  EXPECT_EQ("WriteData: negative count -2", ErrorOf([&] { B.WriteData(-2, Scratch); }));
  EXPECT_EQ(2, B.Position());
  EXPECT_EQ("01 02 03 04", Content(B));
}

// ---- Typed values
// --------------------------------------------------------------------------------

TEST(BaseProtocol, TypedValueEncodings) {
  // Integers are little-endian and fixed-width; a Boolean is one byte. DateTime is encoded like a
  // double: 2.5 is 0x4004000000000000, stored low byte first. A string is a 4-byte length followed
  // by its raw bytes, with no terminator and no recoding of UTF-8.
  struct {
    const char* Name;
    std::function<void(TBaseProtocol&)> Write;
    const char* Want;
  } Cases[] = {
      {"Integer -2", [](TBaseProtocol& P) { P.WriteInteger(-2); }, "FE FF FF FF"},
      {"Integer 0x01020304", [](TBaseProtocol& P) { P.WriteInteger(0x01020304); }, "04 03 02 01"},
      {"Int64", [](TBaseProtocol& P) { P.WriteInt64(0x0102030405060708); },
       "08 07 06 05 04 03 02 01"},
      {"Int64 -1", [](TBaseProtocol& P) { P.WriteInt64(-1); }, "FF FF FF FF FF FF FF FF"},
      {"Byte", [](TBaseProtocol& P) { P.WriteByte(0xAB); }, "AB"},
      {"Word", [](TBaseProtocol& P) { P.WriteWord(0x1234); }, "34 12"},
      {"True", [](TBaseProtocol& P) { P.WriteBoolean(true); }, "01"},
      {"False", [](TBaseProtocol& P) { P.WriteBoolean(false); }, "00"},
      {"Double 1.0", [](TBaseProtocol& P) { P.WriteDouble(1.0); }, "00 00 00 00 00 00 F0 3F"},
      {"DateTime 2.5", [](TBaseProtocol& P) { P.WriteDateTime(2.5); }, "00 00 00 00 00 00 04 40"},
      {"String abc", [](TBaseProtocol& P) { P.WriteString("abc"); }, "03 00 00 00 61 62 63"},
      {"String empty", [](TBaseProtocol& P) { P.WriteString(""); }, "00 00 00 00"},
      {"String UTF-8", [](TBaseProtocol& P) { P.WriteString("\xC3\xA4"); }, "02 00 00 00 C3 A4"},
  };
  for (const auto& C : Cases) {
    TBufferProtocol B(32);
    C.Write(B);
    EXPECT_EQ(C.Want, Content(B)) << C.Name;
    // Each write leaves the position just past what it wrote.
    EXPECT_EQ(B.Size(), B.Position()) << C.Name;
  }
}

TEST(BaseProtocol, TypedValuesRoundTrip) {
  // The doubles are compared through bit_cast below, so -0.0 against 0.0 and NaN, which is never
  // equal to itself, are checked bit for bit.
  const double Doubles[] = {0.0,
                            -0.0,
                            1.0 / 3,
                            -1e308,
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  // The NUL-bearing string is built with an explicit length so that its zero bytes are kept; a
  // length prefix has to carry them.
  const std::string Strings[] = {"", "a", std::string("\0x\0", 3), "\xC3\xA4\xE2\x82\xAC",
                                 std::string(1000, 'z')};
  TBufferProtocol B(64);
  for (std::int32_t V :
       {0, -1, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()})
    B.WriteInteger(V);
  for (std::int64_t V : {std::int64_t{0}, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()})
    B.WriteInt64(V);
  for (int V : {0, 0x7F, 0xFF})
    B.WriteByte(static_cast<std::uint8_t>(V));
  for (int V : {0, 0x8000, 0xFFFF})
    B.WriteWord(static_cast<std::uint16_t>(V));
  B.WriteBoolean(true);
  B.WriteBoolean(false);
  for (double V : Doubles)
    B.WriteDouble(V);
  B.WriteDateTime(45000.75);
  for (const auto& S : Strings)
    B.WriteString(S);

  // All values sit back to back in one buffer, so each reader must consume exactly what its writer
  // produced, or every later value would be misaligned.
  B.SetPosition(0);
  for (std::int32_t V :
       {0, -1, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()})
    EXPECT_EQ(V, B.ReadInteger());
  for (std::int64_t V : {std::int64_t{0}, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()})
    EXPECT_EQ(V, B.ReadInt64());
  for (int V : {0, 0x7F, 0xFF})
    EXPECT_EQ(V, B.ReadByte());
  for (int V : {0, 0x8000, 0xFFFF})
    EXPECT_EQ(V, B.ReadWord());
  EXPECT_TRUE(B.ReadBoolean());
  EXPECT_FALSE(B.ReadBoolean());
  for (double V : Doubles)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(V), std::bit_cast<std::uint64_t>(B.ReadDouble())) << V;
  EXPECT_EQ(45000.75, B.ReadDateTime());
  for (const auto& S : Strings)
    EXPECT_EQ(S, B.ReadString());
  EXPECT_EQ(B.Size(), B.Position());
}

// Only byte 01 decodes as true; 02 and FF decode as false.
TEST(BaseProtocol, OnlyOneMeansTrue) {
  struct {
    const char* Byte;
    bool Want;
  } Cases[] = {{"00", false}, {"01", true}, {"02", false}, {"FF", false}};
  for (const auto& C : Cases) {
    TBufferProtocol B(32);
    Load(B, C.Byte);
    EXPECT_EQ(C.Want, B.ReadBoolean()) << C.Byte;
  }
}

// Each input is one byte short of a complete value, e.g. three bytes of a 4-byte Integer, or one
// byte of a 2-byte variant tag. Every read must fail before consuming anything.
TEST(BaseProtocol, ShortReadsConsumeNothing) {
  struct {
    const char* Name;
    const char* Input;
    std::function<void(TBaseProtocol&)> Read;
  } Cases[] = {
      {"Integer", "01 02 03", [](TBaseProtocol& P) { P.ReadInteger(); }},
      {"Int64", "01 02 03 04 05 06 07", [](TBaseProtocol& P) { P.ReadInt64(); }},
      {"Byte", "", [](TBaseProtocol& P) { P.ReadByte(); }},
      {"Word", "01", [](TBaseProtocol& P) { P.ReadWord(); }},
      {"Boolean", "", [](TBaseProtocol& P) { P.ReadBoolean(); }},
      {"Double", "01 02 03 04 05 06 07", [](TBaseProtocol& P) { P.ReadDouble(); }},
      {"DateTime", "01 02 03 04 05 06 07", [](TBaseProtocol& P) { P.ReadDateTime(); }},
      {"String length", "01 00 00", [](TBaseProtocol& P) { P.ReadString(); }},
      {"Variant tag", "03",
       [](TBaseProtocol& P) {
         TVariant V;
         P.ReadVariant(V);
       }},
  };
  for (const auto& C : Cases) {
    TBufferProtocol B(32);
    Load(B, C.Input);
    EXPECT_EQ(ReadBeyondEnd, ErrorOf([&] { C.Read(B); })) << C.Name;
    EXPECT_EQ(0, B.Position()) << C.Name;
    EXPECT_EQ(static_cast<std::int32_t>(Bytes(C.Input).size()), B.Size()) << C.Name;
  }
}

// ---- Strings from a peer
// -------------------------------------------------------------------------

TEST(BaseProtocol, StringLengthsUpToZeroReadAsEmpty) {
  struct {
    const char* Input;
    const char* Name;
  } Cases[] = {{"00 00 00 00 61", "0"}, {"FB FF FF FF 61", "-5"}, {"00 00 00 80 61", "min"}};
  for (const auto& C : Cases) {
    TBufferProtocol B(32);
    Load(B, C.Input);
    EXPECT_EQ("", B.ReadString()) << C.Name;
    EXPECT_EQ(4, B.Position()) << C.Name;  // only the length is consumed
  }
}

TEST(BaseProtocol, FalseStringLengthFailsWithoutTakingMemory) {
  TBufferProtocol B(32);
  // The announced length is checked against the 6 bytes present before any memory is taken for it.
  // That is why GLargestNew stays below 1024.
  Load(B, "FF FF FF 7F 61 62 63 64 65 66");  // 2^31 - 1 announced, 6 present
  GLargestNew = 0;
  EXPECT_EQ(ReadBeyondEnd, ErrorOf([&] { B.ReadString(); }));
  EXPECT_LT(GLargestNew.load(), 1024u);
  // Unlike the short reads above, here the length was complete, so it stays consumed.
  EXPECT_EQ(4, B.Position());  // the length stays consumed, the text does not
  EXPECT_EQ(10, B.Size());

  // Three bytes announced, two present.
  Load(B, "03 00 00 00 61 62");  // one byte short
  EXPECT_EQ(ReadBeyondEnd, ErrorOf([&] { B.ReadString(); }));
  EXPECT_EQ(4, B.Position());

  // Still usable.
  B.SetPosition(0);
  B.WriteString("ab");
  B.SetPosition(0);
  EXPECT_EQ("ab", B.ReadString());
}

TEST(BaseProtocol, PeerStringsAreGatheredAsTheyArrive) {
  // Across several chunks, and with the last chunk partial.
  const size_t Length = 2 * OneChunk + 123;
  TPeerProtocol Peer(LengthAndBytes(static_cast<std::int32_t>(Length), Length));
  std::string S = Peer.ReadString();
  ASSERT_EQ(Length, S.size());
  // Every 997th byte is checked against the LengthAndBytes pattern; because 997 is prime, the
  // samples fall on many different byte values.
  for (size_t I = 0; I < Length; I += 997)
    ASSERT_EQ(static_cast<char>(static_cast<std::uint8_t>(I)), S[I]) << I;

  // A peer that announces 2 GiB and sends 10 bytes costs at most one chunk.
  TPeerProtocol Liar(LengthAndBytes(std::numeric_limits<std::int32_t>::max(), 10));
  GLargestNew = 0;
  EXPECT_EQ("Connection closed", ErrorOf([&] { Liar.ReadString(); }));
  EXPECT_LE(GLargestNew.load(), OneChunk + 64);
}

// ---- Variants
// ------------------------------------------------------------------------------------

TEST(BaseProtocol, VariantKinds) {
  // A variant is a 2-byte little-endian tag followed by its payload. SmallInt and ShortInt are
  // written with a 4-byte payload and read back as Integer. Single and Currency are written as
  // 8-byte doubles and read back as doubles. OleStr is read back as a string, and the tag 00 01
  // (256) is a string. An empty variant is written with tag 0 and read back as Null. A longword is
  // written with only 2 bytes and read back as a word: 70000 is 0x11170, which leaves 0x1170 =
  // 4464.
  struct {
    const char* Name;
    TVariant Written;
    const char* WantBytes;
    TVariant WantRead;
  } Cases[] = {
      {"empty", TVariant(), "00 00", TVariant::Null()},
      {"null", TVariant::Null(), "01 00", TVariant::Null()},
      {"smallint", TVariant::OfInteger(TVarType::SmallInt, -2), "02 00 FE FF FF FF",
       TVariant(std::int32_t{-2})},
      {"integer", TVariant(std::int32_t{5}), "03 00 05 00 00 00", TVariant(std::int32_t{5})},
      {"shortint", TVariant::OfInteger(TVarType::ShortInt, -1), "10 00 FF FF FF FF",
       TVariant(std::int32_t{-1})},
      {"single", TVariant::OfFloat(TVarType::Single, 1.5), "04 00 00 00 00 00 00 00 F8 3F",
       TVariant(1.5)},
      {"double", TVariant(1.0), "05 00 00 00 00 00 00 00 F0 3F", TVariant(1.0)},
      {"currency", TVariant::OfFloat(TVarType::Currency, 2.5), "06 00 00 00 00 00 00 00 04 40",
       TVariant(2.5)},
      {"date", TVariant::DateTime(2.5), "07 00 00 00 00 00 00 00 04 40", TVariant::DateTime(2.5)},
      {"olestr", TVariant::OfString(TVarType::OleStr, "ab"), "08 00 02 00 00 00 61 62",
       TVariant("ab")},
      {"string", TVariant("ab"), "00 01 02 00 00 00 61 62", TVariant("ab")},
      {"empty string", TVariant(""), "00 01 00 00 00 00", TVariant("")},
      {"true", TVariant(true), "0B 00 01", TVariant(true)},
      {"false", TVariant(false), "0B 00 00", TVariant(false)},
      {"byte", TVariant(std::uint8_t{200}), "11 00 C8", TVariant(std::uint8_t{200})},
      {"word", TVariant(std::uint16_t{0x1234}), "12 00 34 12", TVariant(std::uint16_t{0x1234})},
      {"longword", TVariant(std::uint32_t{70000}), "13 00 70 11",
       TVariant(std::uint16_t{4464})},  // the upper 16 bits are lost
      {"int64", TVariant(std::int64_t{-2}), "14 00 FE FF FF FF FF FF FF FF",
       TVariant(std::int64_t{-2})},
  };
  for (const auto& C : Cases) {
    TBufferProtocol B(32);
    B.WriteVariant(C.Written);
    EXPECT_EQ(C.WantBytes, Content(B)) << C.Name;
    B.SetPosition(0);
    // Starting from a string shows that ReadVariant replaces both the type and the value.
    TVariant Got = TVariant("stale");
    B.ReadVariant(Got);
    // The type is checked on its own as well as through ==, so a variant of the wrong kind is
    // reported directly.
    EXPECT_EQ(C.WantRead.VarType(), Got.VarType()) << C.Name;
    EXPECT_TRUE(C.WantRead == Got) << C.Name << ": " << Got.AsString();
    EXPECT_EQ(B.Size(), B.Position()) << C.Name;
  }
}

// For these tags ReadVariant consumes the tag, throws and leaves the variant alone, while
// WriteVariant writes the tag and then throws. The message names some tags by name, 72 as "$0048",
// and the rest in decimal.
TEST(BaseProtocol, RefusedVariantKinds) {
  struct {
    std::uint16_t Tag;
    const char* Name;
  } Cases[] = {
      {9, "Dispatch"}, {10, "Error"}, {12, "Variant"}, {13, "Unknown"}, {72, "$0048"},
      {257, "Any"},    {14, "14"},    {15, "15"},      {21, "21"},      {0xFFFF, "65535"},
  };
  for (const auto& C : Cases) {
    TBufferProtocol B(32);
    B.WriteWord(C.Tag);
    // Four payload bytes follow the tag, so the failure comes from the tag itself and not from
    // running out of input.
    B.WriteInteger(0);
    B.SetPosition(0);
    TVariant Value(std::int32_t{7});
    EXPECT_EQ(std::string("ReadVariant: Unsupported variant type: ") + C.Name,
              ErrorOf([&] { B.ReadVariant(Value); }))
        << C.Tag;
    EXPECT_EQ(2, B.Position()) << C.Tag;  // the tag is consumed
    EXPECT_TRUE(Value == TVariant(std::int32_t{7})) << C.Tag;

    TBufferProtocol W(32);
    EXPECT_EQ(std::string("WriteVariant: Unsupported variant type: ") + C.Name,
              ErrorOf([&] { W.WriteVariant(TVariant::OfKind(static_cast<TVarType>(C.Tag))); }))
        << C.Tag;
    const std::uint8_t Tag[2] = {static_cast<std::uint8_t>(C.Tag),
                                 static_cast<std::uint8_t>(C.Tag >> 8)};
    // The failed write leaves exactly the two tag bytes, low byte first.
    EXPECT_EQ(ToHex(Tag, 2), Content(W)) << C.Tag;  // the tag is written
  }
}

TEST(BaseProtocol, ShortVariantPayloadLeavesValue) {
  TBufferProtocol B(32);
  // Tag 03 (Integer) is followed by only 2 of its 4 payload bytes.
  Load(B, "03 00 05 00");
  TVariant Value("kept");
  EXPECT_EQ(ReadBeyondEnd, ErrorOf([&] { B.ReadVariant(Value); }));
  EXPECT_TRUE(Value == TVariant("kept"));
  // The tag stays consumed and the payload does not, and the old value survives.
  EXPECT_EQ(2, B.Position());
}

// ---- Blocks
// --------------------------------------------------------------------------------------

TEST(BaseProtocol, WriteBlockTakesWholeSourceWhateverItsPosition) {
  TBufferProtocol Source(32);
  Load(Source, "61 62 63");
  Source.SetPosition(2);
  TBufferProtocol B(32);
  // The whole source is copied whatever its position (2 here). true puts a 4-byte length first,
  // false copies the raw bytes only, and the source position is left as it was.
  B.WriteBlock(Source, true);
  B.WriteBlock(Source, false);
  EXPECT_EQ("03 00 00 00 61 62 63 61 62 63", Content(B));
  EXPECT_EQ(2, Source.Position());

  TBufferProtocol Empty(32);
  TBufferProtocol E(32);
  // An empty source gives just the length 0 with true, and nothing with false.
  E.WriteBlock(Empty, true);
  E.WriteBlock(Empty, false);
  EXPECT_EQ("00 00 00 00", Content(E));
}

TEST(BaseProtocol, ReadBlockReplacesContent) {
  TBufferProtocol Target(32);
  Load(Target, "01 02 03 04 05 06");
  Target.SetPosition(1);
  TBufferProtocol B(32);
  Load(B, "03 00 00 00 61 62 63 FF");
  // Reads the count 3 and three bytes, then replaces the target's content. The target keeps its
  // position (1) and its 32-byte capacity, since 3 bytes fit, and the trailing FF is left unread
  // in B.
  B.ReadBlock(Target);
  EXPECT_EQ("61 62 63", Content(Target));
  EXPECT_EQ(1, Target.Position());  // untouched
  EXPECT_EQ(32u, Target.Capacity());
  EXPECT_EQ(7, B.Position());

  // A target positioned beyond the new end ends up at its end.
  Target.SetPosition(3);
  Load(B, "01 00 00 00 7A");
  B.ReadBlock(Target);
  EXPECT_EQ("7A", Content(Target));
  EXPECT_EQ(1, Target.Position());

  // A smaller target is reallocated to exactly the block, whatever its block size.
  TBufferProtocol Small(32);
  // 0x28 is 40. An empty target with blocks of 32 gets a capacity of exactly 40, not 64.
  Load(B, "28 00 00 00 " + ToHex(std::string(40, 'q')));
  B.ReadBlock(Small);
  EXPECT_EQ(40, Small.Size());
  EXPECT_EQ(40u, Small.Capacity());
  EXPECT_EQ(0, Small.Position());

  Load(B, "00 00 00 00");
  B.ReadBlock(Small);
  EXPECT_EQ(0, Small.Size());
}

TEST(BaseProtocol, AppendBlock) {
  TBufferProtocol Target(32);
  Load(Target, "01 02");
  Target.SetPosition(1);
  TBufferProtocol B(32);
  Load(B, "02 00 00 00 61 62 00 00 00 00");
  // The two bytes are added after the target's end, and the target keeps its position 1.
  B.AppendBlock(Target);
  EXPECT_EQ("01 02 61 62", Content(Target));
  EXPECT_EQ(1, Target.Position());
  // The second count is 0, which still consumes its 4 bytes: B ends at 10.
  B.AppendBlock(Target);  // a count of 0 changes nothing
  EXPECT_EQ("01 02 61 62", Content(Target));
  EXPECT_EQ(10, B.Position());
}

// A negative count is named in the error. A count larger than what remains gives ReadBeyondEnd
// before anything is allocated. Either way the target keeps its content, position and capacity,
// and B has consumed only the 4-byte count.
TEST(BaseProtocol, BadBlockCountsLeaveTargetIntact) {
  struct {
    const char* Name;
    const char* Input;
    std::function<void(TBaseProtocol&, TBufferProtocol&)> Read;
    std::string WantError;
  } Cases[] = {
      {"ReadBlock negative", "FB FF FF FF 61",
       [](TBaseProtocol& P, TBufferProtocol& T) { P.ReadBlock(T); },
       "ReadBlock: negative block size -5"},
      {"AppendBlock negative", "FB FF FF FF 61",
       [](TBaseProtocol& P, TBufferProtocol& T) { P.AppendBlock(T); },
       "AppendBlock: negative block size -5"},
      {"ReadBlock beyond end", "FF FF FF 7F 61 62 63 64 65 66",
       [](TBaseProtocol& P, TBufferProtocol& T) { P.ReadBlock(T); }, ReadBeyondEnd},
      {"AppendBlock beyond end", "FF FF FF 7F 61 62 63 64 65 66",
       [](TBaseProtocol& P, TBufferProtocol& T) { P.AppendBlock(T); }, ReadBeyondEnd},
      {"ReadBlock one short", "03 00 00 00 61 62",
       [](TBaseProtocol& P, TBufferProtocol& T) { P.ReadBlock(T); }, ReadBeyondEnd},
  };
  for (const auto& C : Cases) {
    TBufferProtocol Target(32);
    Load(Target, "01 02 03");
    Target.SetPosition(2);
    TBufferProtocol B(32);
    Load(B, C.Input);
    EXPECT_EQ(C.WantError, ErrorOf([&] { C.Read(B, Target); })) << C.Name;
    EXPECT_EQ("01 02 03", Content(Target)) << C.Name;
    EXPECT_EQ(2, Target.Position()) << C.Name;
    EXPECT_EQ(32u, Target.Capacity()) << C.Name;  // nothing was allocated for the count
    EXPECT_EQ(4, B.Position()) << C.Name;         // only the count is consumed

    // Both stay usable.
    B.SetPosition(B.Size());
    B.WriteInteger(1);
    B.WriteByte(0x7A);
    B.SetPosition(B.Size() - 5);
    B.AppendBlock(Target);
    EXPECT_EQ("01 02 03 7A", Content(Target)) << C.Name;
  }
}

TEST(BaseProtocol, BlocksFromAPeer) {
  // 65541 bytes: one chunk plus 5, so a peer block also arrives in two pieces.
  const size_t Length = OneChunk + 5;
  TBufferProtocol Target(32);
  Load(Target, "01 02 03");
  Target.SetPosition(3);

  TPeerProtocol Peer(LengthAndBytes(static_cast<std::int32_t>(Length), Length));
  Peer.ReadBlock(Target);
  ASSERT_EQ(static_cast<std::int32_t>(Length), Target.Size());
  // The capacity is exactly the block length, and the target keeps its position 3.
  EXPECT_EQ(static_cast<std::uint32_t>(Length), Target.Capacity());
  EXPECT_EQ(3, Target.Position());
  EXPECT_EQ(0xFF, Target.Data()[0xFF]);
  // The last index is 65540 (0x10004), whose pattern byte is 04.
  EXPECT_EQ(0x04, Target.Data()[Length - 1]);

  TPeerProtocol More(LengthAndBytes(static_cast<std::int32_t>(Length), Length));
  More.AppendBlock(Target);
  ASSERT_EQ(static_cast<std::int32_t>(2 * Length), Target.Size());
  EXPECT_EQ(0x04, Target.Data()[2 * Length - 1]);

  // A peer that stops short leaves the target as it was.
  Load(Target, "01 02 03");
  TPeerProtocol Short(LengthAndBytes(static_cast<std::int32_t>(Length), Length - 1));
  EXPECT_EQ("Connection closed", ErrorOf([&] { Short.ReadBlock(Target); }));
  EXPECT_EQ("01 02 03", Content(Target));
  TPeerProtocol ShortAppend(LengthAndBytes(static_cast<std::int32_t>(Length), Length - 1));
  EXPECT_EQ("Connection closed", ErrorOf([&] { ShortAppend.AppendBlock(Target); }));
  EXPECT_EQ("01 02 03", Content(Target));

  // A negative count is refused before any payload is asked for.
  TPeerProtocol Negative(LengthAndBytes(-1, 0));
  EXPECT_EQ("ReadBlock: negative block size -1", ErrorOf([&] { Negative.ReadBlock(Target); }));
}

TEST(BaseProtocol, BlockOperationsOnTheBufferItself) {
  // With every growth reallocating, using the buffer as its own source or target checks that old
  // storage is not read after it moves.
  TBufferProtocol B(1);  // block size 1: every growth reallocates
  Load(B, "02 00 00 00 61 62 63");
  // Reads count 2 and 61 62, then replaces the content with them. Position 6 lies beyond the new
  // end and is pulled back to 2.
  B.ReadBlock(B);
  EXPECT_EQ("61 62", Content(B));
  EXPECT_EQ(2, B.Position());

  Load(B, "02 00 00 00 61 62");
  // Reads 61 62 at bytes 4 and 5, appends them at the end and stays at position 6, just past what
  // it read.
  B.AppendBlock(B);
  EXPECT_EQ("02 00 00 00 61 62 61 62", Content(B));
  EXPECT_EQ(6, B.Position());

  // The appended bytes are not input: a count reaching into them is refused.
  Load(B, "04 00 00 00 61 62");
  // Only 2 bytes follow the count, so a count of 4 is refused rather than reaching into the bytes
  // being appended; the size stays 6.
  EXPECT_EQ(ReadBeyondEnd, ErrorOf([&] { B.AppendBlock(B); }));
  EXPECT_EQ(6, B.Size());

  Load(B, "61 62 63");
  B.SetPosition(3);
  // At the end of the buffer, WriteBlock copies the content as it stood before the call: first
  // length 3 and 61 62 63, then the whole 10 bytes.
  B.WriteBlock(B, true);
  EXPECT_EQ("61 62 63 03 00 00 00 61 62 63", Content(B));
  B.WriteBlock(B, false);
  EXPECT_EQ("61 62 63 03 00 00 00 61 62 63 61 62 63 03 00 00 00 61 62 63", Content(B));
}

// ---- Buffer helpers
// ------------------------------------------------------------------------------

TEST(BufferProtocol, PeekIntegerDoesNotMove) {
  TBufferProtocol B(32);
  Load(B, "00 2A 00 00 00");
  B.SetPosition(1);
  // Reads 2A 00 00 00 at position 1 without moving. At the end the peek fails and the position
  // stays at 5.
  EXPECT_EQ(42, B.PeekInteger());
  EXPECT_EQ(1, B.Position());
  EXPECT_EQ(42, B.ReadInteger());
  EXPECT_EQ(ReadBeyondEnd, ErrorOf([&] { B.PeekInteger(); }));
  EXPECT_EQ(5, B.Position());
}

// WriteIntegerAt writes at At and puts the position back to where it was (12), also when it fails.
// At 10 it overwrites 0B 0C and appends two bytes; at 12 (the end) it appends. 13 and -1 get the
// SetPosition errors.
TEST(BufferProtocol, WriteIntegerAt) {
  struct {
    std::int32_t At;
    const char* Want;  // content afterwards, or the error
  } Cases[] = {
      {0, "07 00 00 00 05 06 07 08 09 0A 0B 0C"},
      {8, "01 02 03 04 05 06 07 08 07 00 00 00"},
      {10, "01 02 03 04 05 06 07 08 09 0A 07 00 00 00"},  // grows
      {12, "01 02 03 04 05 06 07 08 09 0A 0B 0C 07 00 00 00"},
      {13, "Attempt to move beyond end of buffer!"},
      {-1, "Attempt to set negative position!"},
  };
  for (const auto& C : Cases) {
    TBufferProtocol B(32);
    Load(B, "01 02 03 04 05 06 07 08 09 0A 0B 0C");
    B.SetPosition(12);
    std::string Error = ErrorOf([&] { B.WriteIntegerAt(7, C.At); });
    EXPECT_EQ(C.Want, Error == "(no error)" ? Content(B) : Error) << C.At;
    EXPECT_EQ(12, B.Position()) << C.At;
  }
}

TEST(BufferProtocol, Differs) {
  struct {
    const char* A;
    const char* B;
    bool Want;
  } Cases[] = {
      {"", "", false},          {"61 62", "61 62", false}, {"61 62", "61 62 63", true},
      {"61 62", "61 63", true}, {"", "00", true},
  };
  for (const auto& C : Cases) {
    // Only size and bytes count: different block sizes and positions still compare equal, and the
    // result is the same either way round.
    TBufferProtocol A(32), B(64);
    Load(A, C.A);
    Load(B, C.B);
    B.SetPosition(B.Size());  // positions are ignored
    EXPECT_EQ(C.Want, A.Differs(B)) << C.A << " / " << C.B;
    EXPECT_EQ(C.Want, B.Differs(A)) << C.A << " / " << C.B;
  }
}

// ---- Streams
// -------------------------------------------------------------------------------------

TEST(BufferProtocol, ReadStream) {
  TBufferProtocol B(32);
  Load(B, "03 00 00 00 61 62 63 64 65");
  TPelmarMemoryStream S;
  S.Write("x", 1);
  // With true it reads the count 3 and three bytes; with false it reads the rest up to the end.
  // The bytes go into the stream after its existing "x".
  B.ReadStream(S, true);
  EXPECT_EQ(7, B.Position());
  B.ReadStream(S, false);  // the rest
  EXPECT_EQ(9, B.Position());
  EXPECT_EQ("78 61 62 63 64 65", ToHex(S.Memory(), static_cast<size_t>(S.Size())));

  // Lengths up to 0 and an exhausted buffer leave the stream alone.
  B.ReadStream(S, false);
  // Once the buffer is exhausted, and for lengths 0 or -1, nothing is read into the stream. Each
  // length still consumes its 4 bytes, so the position is 8.
  Load(B, "00 00 00 00 FF FF FF FF");
  B.ReadStream(S, true);
  B.ReadStream(S, true);
  EXPECT_EQ(8, B.Position());
  EXPECT_EQ(6, S.Size());

  Load(B, "05 00 00 00 61 62");
  // 5 announced and 2 present: the count is consumed, but the payload and the stream are left
  // alone.
  EXPECT_EQ(ReadBeyondEnd, ErrorOf([&] { B.ReadStream(S, true); }));
  EXPECT_EQ(4, B.Position());
  EXPECT_EQ(6, S.Size());

  TShortStream Short(0, 2);
  Load(B, "03 00 00 00 61 62 63");
  // The stream accepts only 2 of the 3 bytes; the payload stays unconsumed in B.
  EXPECT_EQ("Stream wrote less than requested!", ErrorOf([&] { B.ReadStream(Short, true); }));
  EXPECT_EQ(4, B.Position());
  EXPECT_EQ(2, Short.Written());
}

TEST(BufferProtocol, WriteStream) {
  TPelmarMemoryStream S;
  // The stream's position is at the end after this write, yet WriteStream copies all of it from
  // the start.
  S.Write("abc", 3);  // the stream is rewound before copying
  TBufferProtocol B(32);
  B.WriteStream(S, true);
  B.WriteStream(S, false);
  EXPECT_EQ("03 00 00 00 61 62 63 61 62 63", Content(B));
  EXPECT_EQ(10, B.Position());

  // Inside the content it overwrites.
  B.SetPosition(1);
  // Writing at position 1 overwrites bytes 1 to 3 rather than inserting.
  B.WriteStream(S, false);
  EXPECT_EQ("03 61 62 63 61 62 63 61 62 63", Content(B));
  EXPECT_EQ(4, B.Position());

  TPelmarMemoryStream Empty;
  TBufferProtocol E(32);
  // An empty stream gives just the length 0 with true, and nothing with false.
  E.WriteStream(Empty, true);
  E.WriteStream(Empty, false);
  EXPECT_EQ("00 00 00 00", Content(E));
}

TEST(BufferProtocol, WriteStreamFailures) {
  TBufferProtocol B(32);
  Load(B, "01 02");
  B.SetPosition(2);
  TShortStream Huge(std::int64_t{1} << 31, 0);
  // 2^31 bytes do not fit an Integer length, so the stream is refused before anything is written.
  EXPECT_EQ("Stream too big!", ErrorOf([&] { B.WriteStream(Huge, true); }));
  EXPECT_EQ("01 02", Content(B));

  TShortStream Short(5, 3);
  // The stream claims 5 bytes but returns 3. The length is already in the buffer, none of the
  // payload is written, and the position follows the length.
  EXPECT_EQ("Stream returned less than requested!", ErrorOf([&] { B.WriteStream(Short, true); }));
  EXPECT_EQ("01 02 05 00 00 00", Content(B));  // the length was written before the failure
  EXPECT_EQ(6, B.Position());
}

}  // namespace
}  // namespace pelmar
