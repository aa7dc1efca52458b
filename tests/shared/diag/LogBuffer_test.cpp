/*
 * Tests for TLogBuffer, which queues records from any thread and writes them in batches on the
 * thread that serves the event queue. The fixture wires every handler to a recorder. OnWrite keeps
 * each record's first value and the tick offset of the write, and throws when that value equals
 * FailOn. OnStartWrite counts batches and returns a THold that keeps Held above zero while the
 * batch lasts. OnFinishWrite and OnWriteError count and collect. Time moves only through the fake
 * clock, and nothing is served until Process or Advance runs the queue, so each test decides
 * exactly when timers fire and messages are handled.
 */
#include "LogBuffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "Utilities.h"

namespace pelmar {
namespace {

using test::TFakeClock;

class LogBufferTest : public ::testing::Test {
 protected:
  LogBufferTest() {
    // Only the first value of a record is kept. Ticks are measured from Start, so a write at fake
    // time 1000 ms after the fixture began is stored as 1000.
    Buffer.OnWrite = [this](const TLogBufferRecord& R) {
      if (FailOn == R.Values.at(0).AsString())
        throw EDatabaseLikeError("write failed");
      Written.push_back(R.Values.at(0).AsString());
      WriteTicks.push_back(GetTickCount() - Start);
    };
    // Each batch bumps Batches and hands the buffer a THold; tests read Held to see whether that
    // hold is still alive.
    Buffer.OnStartWrite = [this](TLogBuffer&) {
      ++Batches;
      return std::make_unique<THold>(Held);
    };
    Buffer.OnFinishWrite = [this](TLogBuffer&) { ++Finished; };
    Buffer.OnWriteError = [this](const std::string& Msg) { Errors.push_back(Msg); };
  }
  // Serving the queue here keeps messages posted by this test's buffer from reaching the next
  // test. Swallowing exceptions matters because a throw out of a destructor would end the whole
  // run.
  ~LogBufferTest() override {
    try {
      Process();
    } catch (const std::exception&) {
      // The test has failed already.
    }
  }

  // Its class name appears in the error report that OnWriteError receives, as the failed-record
  // test checks.
  PELMAR_EXCEPTION_CLASS(EDatabaseLikeError, Exception);

  // What the owner holds for a batch: counts the batches that hold it now.
  struct THold : TLogBatchHold {
    // Held counts live holds: one THold raises it for as long as it exists.
    explicit THold(int& Count) : FCount(Count) { ++FCount; }
    ~THold() override { --FCount; }
    int& FCount;
  };

  // Stores a one-value record; the first argument is passed through unchanged.
  void Add(const std::string& Text) { Buffer.AddRecord(0, {TVariant(Text)}); }
  int Process() { return TEventQueue::Current()->ProcessMessages(); }
  // Moving the clock and then serving the queue lets any timer due by the new time fire before the
  // test checks.
  void Advance(std::uint32_t Ms) {
    Clock.Advance(Ms);
    Process();
  }

  TFakeClock Clock;
  // Initialised after Clock by member order, so it reads the fake tick count.
  const std::uint32_t Start = Clock.Ticks();
  TLogBuffer Buffer;
  std::string FailOn;
  std::vector<std::string> Written;
  std::vector<std::uint32_t> WriteTicks;
  std::vector<std::string> Errors;
  int Batches = 0;
  int Finished = 0;
  int Held = 0;
};

// Records arrive at 0, 100 and 200 ms. The timer starts with the first and is not restarted by
// later ones, so all three are written together at 1000 ms.
TEST_F(LogBufferTest, BurstIsWrittenAsOneBatchOneTimeoutAfterItsFirstRecord) {
  Buffer.SetOnline(true);
  Process();
  Add("a");
  Advance(100);
  Add("b");
  Advance(100);
  Add("c");
  Advance(799);  // 999 ms after the first record
  EXPECT_TRUE(Written.empty());
  Advance(1);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Written);
  EXPECT_EQ((std::vector<std::uint32_t>{1000, 1000, 1000}), WriteTicks);
  EXPECT_EQ(1, Batches);
  EXPECT_EQ(1, Finished);
  EXPECT_EQ(0u, Buffer.Count());
  EXPECT_FALSE(Buffer.TimerRunning());
}

// Records added offline start no timer. Going online posts a message, and only once Advance(0)
// serves it does the 1000 ms wait begin.
TEST_F(LogBufferTest, RecordsAddedOfflineAreWrittenAfterGoingOnlineAndTheBatchDelay) {
  Add("a");
  Add("b");
  Advance(5000);
  EXPECT_TRUE(Written.empty());
  EXPECT_FALSE(Buffer.TimerRunning());
  Buffer.SetOnline(true);
  Advance(0);
  EXPECT_TRUE(Buffer.TimerRunning());
  Advance(999);
  EXPECT_TRUE(Written.empty());
  Advance(1);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Written);
}

// With a zero timeout no timer is used. Each record-added message triggers its own write when
// served, so two records make two batches.
TEST_F(LogBufferTest, ZeroTimeoutWritesEachRecordWhenItsMessageIsServed) {
  Buffer.SetBatchTimeout(0);
  Buffer.SetOnline(true);
  Process();
  Add("a");
  EXPECT_TRUE(Written.empty());  // nothing happens before the owner serves its queue
  Process();
  EXPECT_EQ((std::vector<std::string>{"a"}), Written);
  Add("b");
  Process();
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Written);
  EXPECT_EQ(2, Batches);
}

// The second record's write throws. It is reported and dropped, the batch stops, and the third
// record stays queued. OnFinishWrite still runs once.
TEST_F(LogBufferTest, FailedRecordIsReportedWithItsValuesAndDroppedAndTheBatchStops) {
  Buffer.SetBatchTimeout(0);
  Buffer.SetOnline(true);
  Process();
  FailOn = "second";
  Buffer.AddRecord(0, {TVariant("first")});
  // The report lists each value on its own line: null as an empty line, the integer as digits, the
  // boolean as True, and the date-time with milliseconds.
  Buffer.AddRecord(
      7, {TVariant("second"), TVariant::Null(), TVariant(std::int32_t{42}), TVariant(true),
          TVariant::DateTime(EncodeDateTime(2015, 1, 4, 13, 5, 0, 0))});
  Buffer.AddRecord(0, {TVariant("third")});
  Buffer.DoWrite();
  EXPECT_EQ((std::vector<std::string>{"first"}), Written);
  EXPECT_EQ(1u, Buffer.Count());
  ASSERT_EQ(1u, Errors.size());
  EXPECT_EQ(
      "Log buffer failed to write a record: \r\n"
      "  Exception class: EDatabaseLikeError\r\n"
      "  Exception message: write failed\r\n"
      "\r\n"
      "Log record data:\r\n"
      "  second\r\n"
      "  \r\n"
      "  42\r\n"
      "  True\r\n"
      "  2015-01-04 13:05:00.000\r\n",
      Errors[0]);
  EXPECT_EQ(1, Finished);
  // The third waits for the next trigger: the record-added messages still queued.
  Process();
  EXPECT_EQ((std::vector<std::string>{"first", "third"}), Written);
  EXPECT_EQ(0u, Buffer.Count());
}

// Even when reporting the failure throws, the failed record has already been dropped; the
// reporter's exception leaves DoWrite.
TEST_F(LogBufferTest, FailingErrorHandlerDoesNotKeepTheRecord) {
  Buffer.OnWriteError = [](const std::string&) { throw std::runtime_error("report failed"); };
  FailOn = "bad";
  Add("bad");
  EXPECT_THROW(Buffer.DoWrite(), std::runtime_error);
  EXPECT_EQ(0u, Buffer.Count());
}

// A throwing OnStartWrite leaves every record queued and DoWrite returns normally. A throwing
// OnFinishWrite after the records are written is swallowed as well. Returning a null hold is
// accepted.
TEST_F(LogBufferTest, StartFailureKeepsEveryRecordAndFinishFailureIsIgnored) {
  bool Refuse = true;
  Buffer.OnStartWrite = [&](TLogBuffer&) -> std::unique_ptr<TLogBatchHold> {
    if (Refuse)
      throw Exception("Нет соединения с базой данных");
    return nullptr;
  };
  Buffer.OnFinishWrite = [](TLogBuffer&) { throw Exception("commit failed"); };
  Add("a");
  Add("b");
  EXPECT_NO_THROW(Buffer.DoWrite());
  EXPECT_EQ(2u, Buffer.Count());
  EXPECT_TRUE(Written.empty());
  Refuse = false;
  EXPECT_NO_THROW(Buffer.DoWrite());
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Written);
}

// What the owner holds for a batch is freed however the batch ends, also by an exception that
// is not one of the service's own, and the records of such a batch stay queued.
TEST_F(LogBufferTest, HoldOfTheBatchIsFreedHoweverTheBatchEnds) {
  struct {
    const char* Name;
    std::function<void()> Write, Finish;
  } Cases[] = {
      {"written", [] {}, [] {}},
      {"write fails", [] { throw EDatabaseLikeError("bad value"); }, [] {}},
      {"batch lost", [] { throw ELogBatchLost("connection lost"); }, [] {}},
      {"commit fails", [] {}, [] { throw Exception("commit failed"); }},
      {"other exception", [] { throw std::runtime_error("out of memory"); }, [] {}},
  };
  // Each case starts from an empty buffer. OnWrite checks that exactly one hold is alive while
  // records are being written.
  for (const auto& Case : Cases) {
    Buffer.Clear();
    Buffer.OnWrite = [&](const TLogBufferRecord&) {
      EXPECT_EQ(1, Held) << Case.Name;
      Case.Write();
    };
    Buffer.OnFinishWrite = [&](TLogBuffer&) { Case.Finish(); };
    Add("a");
    Add("b");
    // Only the std::runtime_error case may leave DoWrite; if any other case escaped here, the test
    // would fail with an uncaught exception.
    try {
      Buffer.DoWrite();
    } catch (const std::runtime_error&) {
      EXPECT_EQ(2u, Buffer.Count()) << Case.Name << ": a failed batch keeps its records";
    }
    // The hold is gone in every case, including the one whose exception escaped.
    EXPECT_EQ(0, Held) << Case.Name;
  }
}

// A batch whose transaction went away (a lost database connection) stored nothing: every record
// of it is written again by the next batch, wherever the loss showed.
TEST_F(LogBufferTest, LostBatchKeepsEveryRecordForTheNext) {
  struct {
    const char* Where;
    bool LoseOnWrite;
  } Cases[] = {{"write", true}, {"commit", false}};
  for (const auto& Case : Cases) {
    bool Lose = true;
    std::vector<std::string> Committed;
    std::vector<std::string> Pending;
    // Pending stands for an open transaction and Committed for what a commit stored. Throwing
    // ELogBatchLost models the transaction going away.
    Buffer.OnWrite = [&](const TLogBufferRecord& R) {
      if (Lose && Case.LoseOnWrite && R.Values.at(0).AsString() == "b")
        throw ELogBatchLost("connection lost");
      Pending.push_back(R.Values.at(0).AsString());
    };
    Buffer.OnFinishWrite = [&](TLogBuffer&) {
      if (Lose && !Case.LoseOnWrite)
        throw ELogBatchLost("connection lost");
      if (!Lose)
        Committed.insert(Committed.end(), Pending.begin(), Pending.end());
      Pending.clear();
    };
    Add("a");
    Add("b");
    Add("c");
    // The lost batch keeps all three records and reports no error, whether the loss showed at "b"
    // or at the commit.
    Buffer.DoWrite();
    EXPECT_EQ(3u, Buffer.Count()) << Case.Where;
    EXPECT_TRUE(Errors.empty()) << Case.Where;
    // Drops whatever the lost transaction had collected: "a" in the write case, all three records
    // in the commit case.
    Pending.clear();
    Lose = false;
    Buffer.DoWrite();
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Committed) << Case.Where;
    EXPECT_EQ(0u, Buffer.Count()) << Case.Where;
  }
}

// DoWrite without OnWrite raises a bug check with this exact message. Through the queue, the same
// check escapes Process even though no record is waiting.
TEST_F(LogBufferTest, MissingWriteHandlerIsABugCheck) {
  Buffer.OnWrite = nullptr;
  try {
    Buffer.DoWrite();
    FAIL() << "no exception";
  } catch (const EBugCheckError& E) {
    EXPECT_EQ("BUGCHECK: TLogBuffer.DoWrite: OnWrite not assigned", E.Message());
  }
  // Also through the owner's loop, with nothing queued.
  Buffer.SetBatchTimeout(0);
  Buffer.SetOnline(true);
  EXPECT_THROW(Process(), EBugCheckError);
}

// A second SetOnline(true) posts nothing more. Process then serves the one message so it is not
// left behind.
TEST_F(LogBufferTest, GoingOnlineTwicePostsOneMessage) {
  auto& Queue = *TEventQueue::Current();
  Buffer.SetOnline(true);
  Buffer.SetOnline(true);
  EXPECT_EQ(1u, Queue.PendingMessages());
  Process();
}

// Going offline stops the timer. The queued record is kept, and a later timer firing writes
// nothing. After going online again, Advance(0) serves the online message and the next 1000 ms
// write the record.
TEST_F(LogBufferTest, GoingOfflineStopsWritingAndKeepsTheQueue) {
  Buffer.SetOnline(true);
  Add("a");
  Advance(0);
  EXPECT_TRUE(Buffer.TimerRunning());
  Buffer.SetOnline(false);
  Advance(1000);  // the timer fires offline and writes nothing
  EXPECT_TRUE(Written.empty());
  EXPECT_EQ(1u, Buffer.Count());
  EXPECT_FALSE(Buffer.TimerRunning());
  Buffer.SetOnline(true);
  Advance(0);
  Advance(1000);
  EXPECT_EQ((std::vector<std::string>{"a"}), Written);
}

// Batches staying 0 shows that an empty queue does not even call OnStartWrite.
TEST_F(LogBufferTest, ClearDropsTheQueue) {
  Add("a");
  Add("b");
  Buffer.Clear();
  EXPECT_EQ(0u, Buffer.Count());
  Buffer.SetOnline(true);
  Advance(1000);
  EXPECT_TRUE(Written.empty());
  EXPECT_EQ(0, Batches);  // an empty queue starts no batch
}

// Four threads add 50 records each, 200 in all. Every write must run on the owning thread, in one
// batch, with each producer's records in order.
TEST_F(LogBufferTest, RecordsFromOtherThreadsAreWrittenOnTheOwningThreadInOrder) {
  Buffer.SetOnline(true);
  const std::thread::id Owner = std::this_thread::get_id();
  std::vector<std::thread::id> Threads;
  Buffer.OnWrite = [&](const TLogBufferRecord& R) {
    Threads.push_back(std::this_thread::get_id());
    Written.push_back(R.Values.at(0).AsString() + "/" + R.Values.at(1).AsString());
  };
  std::vector<std::thread> Producers;
  for (int P = 0; P < 4; ++P)
    Producers.emplace_back([this, P] {
      for (int I = 0; I < 50; ++I)
        Buffer.AddRecord(0, {TVariant(std::int32_t{P}), TVariant(std::int32_t{I})});
    });
  for (auto& T : Producers)
    T.join();
  // The first Advance serves the online message and starts the timer; the second lets it fire.
  Advance(0);
  Advance(1000);
  ASSERT_EQ(200u, Written.size());
  EXPECT_EQ(1, Batches);
  for (auto Id : Threads)
    EXPECT_EQ(Owner, Id);
  // Each producer's records keep their order.
  std::vector<int> Next(4, 0);
  // Next[P] is the index expected next from producer P. For example, after "2/0" only "2/1" is
  // accepted for producer 2, which catches losses, duplicates and reordering.
  for (const std::string& W : Written) {
    int P = std::stoi(W.substr(0, W.find('/')));
    int I = std::stoi(W.substr(W.find('/') + 1));
    EXPECT_EQ(Next[static_cast<std::size_t>(P)]++, I) << W;
  }
}

// The destroyed buffer had a queued record and a posted online message. Process returning 0
// afterwards shows nothing of it is served, and its OnWrite never ran.
TEST_F(LogBufferTest, DestroyedBufferDropsItsRecordsAndMessages) {
  {
    TLogBuffer Other;
    bool Wrote = false;
    Other.OnWrite = [&](const TLogBufferRecord&) { Wrote = true; };
    Other.SetOnline(true);
    Other.AddRecord(0, {TVariant("lost")});
    EXPECT_EQ(1u, Other.Count());
    EXPECT_FALSE(Wrote);
  }
  EXPECT_EQ(0, Process());
}

}  // namespace
}  // namespace pelmar
