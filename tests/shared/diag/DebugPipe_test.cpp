// ctest-label: os
#include "DebugPipe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "FakeClock.h"
#include "Process.h"

namespace pelmar {
namespace {

// A viewer: binds the pipe name and reads records without waiting.
class TTestViewer {
 public:
  explicit TTestViewer(const std::string& Name) {
    // A datagram socket bound under the pipe's address plays the viewer; SOCK_CLOEXEC keeps it out
    // of any child process.
    FFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un Addr{};
    socklen_t Length = DebugPipeAddress(Name, Addr);
    // A failed bind is reported with the name but does not stop the test; the viewer then simply
    // receives nothing.
    EXPECT_EQ(0, bind(FFd, reinterpret_cast<sockaddr*>(&Addr), Length)) << Name;
  }
  ~TTestViewer() { close(FFd); }

  // The next waiting datagram, if any.
  std::optional<std::vector<char>> Next() {
    // 65536 bytes is more than any record these tests send (24 header bytes plus at most 1000 text
    // bytes), so no datagram is cut short.
    std::vector<char> Buffer(65536);
    // With MSG_DONTWAIT, recv fails at once when nothing is queued, so an absent record reads as
    // nullopt instead of blocking the test.
    ssize_t N = recv(FFd, Buffer.data(), Buffer.size(), MSG_DONTWAIT);
    if (N < 0)
      return std::nullopt;
    // The buffer is shrunk to the datagram's real length so callers can compare sizes and slice
    // out the text after the 24-byte header.
    Buffer.resize(static_cast<size_t>(N));
    return Buffer;
  }

 private:
  int FFd = -1;
};

class DebugPipeTest : public ::testing::Test {
 protected:
  // A name of its own per test, so that test processes running side by side never meet.
  std::string Module = "DebugPipe_test." + std::to_string(GetCurrentProcessId()) + "." +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // The full pipe name is the prefix followed by Module; the viewer binds to it, and an enabled
  // pipe reports it from PipeName.
  std::string Name = DebugPipePrefix + Module;
  // Its second value is what each record carries as Header.Time, as RecordLayout checks.
  test::TFakeClock Clock{1, 46000.25};
  // Declared after Clock, so it is built while the fake clock already exists.
  TDebugPipe Pipe{Module};
};

// A newly built pipe is disabled: Send reaches no viewer and PipeName stays empty.
TEST_F(DebugPipeTest, DisabledPipeSendsNothing) {
  TTestViewer Viewer(Name);
  Pipe.Send("hello");
  EXPECT_FALSE(Viewer.Next());
  EXPECT_EQ("", Pipe.PipeName());
}

TEST_F(DebugPipeTest, RecordLayout) {
  TTestViewer Viewer(Name);
  Pipe.SetEnabled(true);
  EXPECT_EQ(Name, Pipe.PipeName());
  Pipe.Send("abc");
  auto Record = Viewer.Next();
  ASSERT_TRUE(Record);
  // 27 bytes: the 24-byte header followed by the 3 text bytes, with no terminator.
  ASSERT_EQ(27u, Record->size());
  TDebugRecordHeader Header;
  std::string Text;
  ASSERT_TRUE(DecodeDebugRecord(Record->data(), Record->size(), Header, Text));
  EXPECT_EQ(46000.25, Header.Time);
  EXPECT_EQ(GetCurrentProcessId(), Header.ProcessId);
  EXPECT_EQ(GetCurrentThreadId(), Header.ThreadId);
  EXPECT_EQ(3, Header.TextLength);
  EXPECT_EQ("abc", Text);
}

TEST_F(DebugPipeTest, RecordSizes) {
  TTestViewer Viewer(Name);
  Pipe.SetEnabled(true);
  // An empty text and a long one show that the size is always the header plus the text length.
  for (size_t Length : {0u, 1000u}) {
    Pipe.Send(std::string(Length, 'x'));
    auto Record = Viewer.Next();
    ASSERT_TRUE(Record) << Length;
    EXPECT_EQ(24 + Length, Record->size()) << "one message per record";
    // Nothing else is queued after it, so even the 1000-byte text was not split across datagrams.
    EXPECT_FALSE(Viewer.Next());
  }
}

// A record sent before any viewer has bound the name is gone; it is not held for a later viewer.
TEST_F(DebugPipeTest, RecordsAreDroppedWhileNobodyListens) {
  Pipe.SetEnabled(true);
  Pipe.Send("lost");
  TTestViewer Viewer(Name);
  Pipe.Send("seen");
  auto Record = Viewer.Next();
  ASSERT_TRUE(Record);
  EXPECT_EQ("seen", std::string(Record->begin() + 24, Record->end()));
}

// After the first viewer closes and a second binds the same name, the next record sent is lost and
// the ones after it arrive.
TEST_F(DebugPipeTest, ViewerRestartCostsOneRecord) {
  Pipe.SetEnabled(true);
  {
    TTestViewer First(Name);
    Pipe.Send("one");
    EXPECT_TRUE(First.Next());
  }
  TTestViewer Second(Name);
  Pipe.Send("two");  // still aimed at the viewer that went away
  Pipe.Send("three");
  auto Record = Second.Next();
  ASSERT_TRUE(Record);
  EXPECT_EQ("three", std::string(Record->begin() + 24, Record->end()));
  EXPECT_FALSE(Second.Next());
}

TEST_F(DebugPipeTest, DisableClosesAndEnableReopens) {
  TTestViewer Viewer(Name);
  Pipe.SetEnabled(true);
  // Enabling twice is harmless: "a" still arrives once.
  Pipe.SetEnabled(true);
  Pipe.Send("a");
  Pipe.SetEnabled(false);
  // Sent while disabled, so it never reaches the viewer, even after the pipe is enabled again.
  Pipe.Send("b");
  Pipe.SetEnabled(true);
  Pipe.Send("c");
  std::vector<std::string> Texts;
  while (auto R = Viewer.Next())
    Texts.emplace_back(R->begin() + 24, R->end());
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), Texts);
}

// The header claims 5 text bytes while only 4 follow, so decoding fails. A size of 10, shorter
// than the header itself, fails too.
TEST(DecodeDebugRecord, RejectsInconsistentLengths) {
  TDebugRecordHeader Header{};
  Header.TextLength = 5;
  std::vector<char> Bytes(sizeof Header + 4);
  std::memcpy(Bytes.data(), &Header, sizeof Header);
  std::string Text;
  EXPECT_FALSE(DecodeDebugRecord(Bytes.data(), Bytes.size(), Header, Text));
  EXPECT_FALSE(DecodeDebugRecord(Bytes.data(), 10, Header, Text));
}

}  // namespace
}  // namespace pelmar
