/*
 * Tests the per-thread event queue. Endpoints made on a thread post messages and set timers in
 * that thread's queue, and ProcessMessages on the owning thread hands each one to its endpoint's
 * handler. A fake clock drives the timers, so due times are exact. Posted messages are served in
 * post order before due timers, and due timers are served earliest due first. The fixture reaches
 * the queue through TEventQueue::Current(), and TearDown fails any test that leaves a message or
 * timer pending. Other threads may post or wake, and WaitMessage returns for a message, a due
 * timer, a ready descriptor or a wake.
 */
#include "EventQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "FakeClock.h"

namespace pelmar {
namespace {

using test::TFakeClock;

// Records what an endpoint receives as "name:msg/wparam".
struct TRecorder {
  // Owned by the test; the recorder only appends to it, so the log must outlive every endpoint
  // holding this recorder.
  std::vector<std::string>* Log;
  std::string Name;
  void operator()(const TQueuedMessage& M) const {
    // Each delivery adds one entry; for example, a post of 1025 with WParam 3 to endpoint A logs
    // "A:1025/3".
    Log->push_back(Name + ":" + std::to_string(M.Msg) + "/" + std::to_string(M.WParam));
  }
};

class EventQueueTest : public ::testing::Test {
 protected:
  // Each call fetches the calling thread's queue, so a test on one thread always sees the same
  // queue.
  TEventQueue& Queue() { return *TEventQueue::Current(); }
  void TearDown() override {
    // Nothing may stay behind for the next test on this thread.
    EXPECT_EQ(0u, Queue().PendingMessages());
    EXPECT_EQ(0u, Queue().PendingTimers());
  }
  // The timer tests show that the queue's time comes from this clock, which moves only when a test
  // advances it.
  TFakeClock Clock;
  std::vector<std::string> Log;
};

TEST_F(EventQueueTest, PostedMessagesArriveInOrderAcrossEndpoints) {
  TMessageEndpoint A(TRecorder{&Log, "A"});
  TMessageEndpoint B(TRecorder{&Log, "B"});
  A.Post(1025, 1);
  B.Post(1025, 2);
  A.Post(1026, 3);
  // One call serves all three messages in post order across both endpoints; the second call finds
  // the queue empty and returns 0.
  EXPECT_EQ(3, Queue().ProcessMessages());
  EXPECT_EQ((std::vector<std::string>{"A:1025/1", "B:1025/2", "A:1026/3"}), Log);
  EXPECT_EQ(0, Queue().ProcessMessages());
}

TEST_F(EventQueueTest, TimerFiresOnceWhenItsIntervalHasPassed) {
  TMessageEndpoint A(TRecorder{&Log, "A"});
  // Timer id 1 falls due 1000 ticks from now: at 999 it is not due, and at exactly 1000 it fires.
  A.SetTimer(1, 1000);
  Clock.Advance(999);
  EXPECT_EQ(0, Queue().ProcessMessages());
  EXPECT_TRUE(A.TimerRunning(1));
  Clock.Advance(1);
  EXPECT_EQ(1, Queue().ProcessMessages());
  EXPECT_EQ((std::vector<std::string>{"A:" + std::to_string(WM_TIMER) + "/1"}), Log);
  // A timer fires once and then stops running, so 5000 more ticks bring nothing.
  EXPECT_FALSE(A.TimerRunning(1));
  Clock.Advance(5000);
  EXPECT_EQ(0, Queue().ProcessMessages());
}

TEST_F(EventQueueTest, SettingARunningTimerStartsItAgain) {
  TMessageEndpoint A(TRecorder{&Log, "A"});
  A.SetTimer(1, 1000);
  Clock.Advance(600);
  // Setting it again at tick 600 moves the due time to 1600, so nothing fires at 1200 and one
  // message arrives at 1600.
  A.SetTimer(1, 1000);
  Clock.Advance(600);
  EXPECT_EQ(0, Queue().ProcessMessages());
  Clock.Advance(400);
  EXPECT_EQ(1, Queue().ProcessMessages());
}

TEST_F(EventQueueTest, KilledTimerNeverFires) {
  TMessageEndpoint A(TRecorder{&Log, "A"});
  A.SetTimer(7, 10);
  EXPECT_TRUE(A.KillTimer(7));
  // The second kill returns false because the timer is already gone.
  EXPECT_FALSE(A.KillTimer(7));
  Clock.Advance(100);
  EXPECT_EQ(0, Queue().ProcessMessages());
  EXPECT_TRUE(Log.empty());
}

TEST_F(EventQueueTest, TimersComeAfterPostedMessagesEarliestDueFirst) {
  TMessageEndpoint A(TRecorder{&Log, "A"});
  TMessageEndpoint B(TRecorder{&Log, "B"});
  A.SetTimer(1, 300);
  B.SetTimer(2, 100);
  // Both timers are due at 500, B's since 100 and A's since 300, yet the post made afterwards is
  // still served first.
  Clock.Advance(500);
  A.Post(1025);
  Queue().ProcessMessages();
  const std::string T = std::to_string(WM_TIMER);
  EXPECT_EQ((std::vector<std::string>{"A:1025/0", "B:" + T + "/2", "A:" + T + "/1"}), Log);
}

TEST_F(EventQueueTest, TimerSurvivesAWrapOfTheTickCounter) {
  // The due time is 0xFFFFFF00 + 1000, which passes the 32-bit limit and wraps to 0x2E8; the test
  // expects the timer to wait the full 1000 ticks across the wrap.
  Clock.SetTicks(0xFFFFFF00u);
  TMessageEndpoint A(TRecorder{&Log, "A"});
  A.SetTimer(1, 1000);
  // At counter 0 only 0x100 of the 1000 ticks have passed, so the timer must not fire yet.
  Clock.Advance(0x100);  // the counter wraps to 0
  EXPECT_EQ(0, Queue().ProcessMessages());
  Clock.Advance(1000 - 0x100);
  EXPECT_EQ(1, Queue().ProcessMessages());
}

TEST_F(EventQueueTest, DestroyedEndpointLosesItsMessagesAndTimers) {
  TMessageEndpoint Keep(TRecorder{&Log, "K"});
  {
    TMessageEndpoint Gone(TRecorder{&Log, "G"});
    Gone.Post(1025);
    Gone.SetTimer(1, 10);
    Keep.Post(1025);
  }
  Clock.Advance(100);
  // Only Keep's post is served: Gone's message and timer went with it when it left scope, so
  // passing its 10-tick interval fires nothing.
  EXPECT_EQ(1, Queue().ProcessMessages());
  EXPECT_EQ((std::vector<std::string>{"K:1025/0"}), Log);
}

TEST_F(EventQueueTest, MessagePostedByAHandlerIsServedByTheNextCall) {
  TMessageEndpoint* Self = nullptr;
  int Calls = 0;
  TMessageEndpoint A([&](const TQueuedMessage&) {
    if (++Calls == 1)
      Self->Post(1025);
  });
  Self = &A;
  A.Post(1025);
  // The post made inside the handler is not served by the call already running; each call serves
  // one message here.
  EXPECT_EQ(1, Queue().ProcessMessages());
  EXPECT_EQ(1, Queue().ProcessMessages());
  EXPECT_EQ(2, Calls);
}

TEST_F(EventQueueTest, HandlerExceptionLeavesTheRestQueued) {
  TMessageEndpoint A([&](const TQueuedMessage& M) {
    Log.push_back(std::to_string(M.WParam));
    if (M.WParam == 1)
      throw std::runtime_error("handler failed");
  });
  A.Post(1025, 1);
  A.Post(1025, 2);
  // The exception leaves ProcessMessages after message 1 was taken off, so message 2 stays queued
  // and the next call serves it.
  EXPECT_THROW(Queue().ProcessMessages(), std::runtime_error);
  EXPECT_EQ(1u, Queue().PendingMessages());
  Queue().ProcessMessages();
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), Log);
}

TEST_F(EventQueueTest, HandlerMayDestroyItsOwnEndpoint) {
  std::unique_ptr<TMessageEndpoint> A;
  // The handler resets A, destroying the endpoint while it is being served; its second post is
  // dropped with it, so the call counts one message.
  A = std::make_unique<TMessageEndpoint>([&](const TQueuedMessage&) { A.reset(); });
  A->Post(1025);
  A->Post(1026);
  EXPECT_EQ(1, Queue().ProcessMessages());
  EXPECT_EQ(nullptr, A);
}

TEST_F(EventQueueTest, PostsFromOtherThreadsReachTheOwner) {
  TMessageEndpoint A(TRecorder{&Log, "A"});
  const std::thread::id Owner = std::this_thread::get_id();
  std::vector<std::thread::id> Seen;
  TMessageEndpoint B([&](const TQueuedMessage&) { Seen.push_back(std::this_thread::get_id()); });
  std::thread Producer([&] {
    for (int I = 0; I < 100; ++I)
      B.Post(1025, static_cast<std::uintptr_t>(I));
  });
  Producer.join();
  // join makes all 100 posts visible before the wait, so a zero timeout already finds them.
  EXPECT_TRUE(Queue().WaitMessage(0));
  // Every handler runs on the thread calling ProcessMessages, not on the producer.
  EXPECT_EQ(100, Queue().ProcessMessages());
  ASSERT_EQ(100u, Seen.size());
  for (auto Id : Seen)
    EXPECT_EQ(Owner, Id);
  EXPECT_EQ(Owner, Queue().OwnerThread());
}

TEST_F(EventQueueTest, WaitMessageWakesForAPostFromAnotherThread) {
  TMessageEndpoint A(TRecorder{&Log, "A"});
  // A zero timeout checks once and, with nothing queued, returns false at once.
  EXPECT_FALSE(Queue().WaitMessage(0));
  std::thread Producer([&] { A.Post(1025); });
  // Bounded by the real-time limit only if the post were lost.
  EXPECT_TRUE(Queue().WaitMessage(60000));
  Producer.join();
  Queue().ProcessMessages();
}

// A connected pair of stream sockets, closed at the end.
struct TSocketPair {
  // -1 marks a descriptor that was never opened, so the destructor closes only what socketpair
  // filled in.
  int Fd[2] = {-1, -1};
  TSocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, Fd)); }
  ~TSocketPair() {
    for (int F : Fd)
      if (F >= 0)
        close(F);
  }
};

TEST_F(EventQueueTest, DescriptorWaitEndsOnInputOrOnAPostFromAnotherThread) {
  TMessageEndpoint A(TRecorder{&Log, "A"});
  TSocketPair Pair;
  // The wait writes revents, so each later check reads what the most recent wait reported.
  pollfd Watch[1] = {{Pair.Fd[0], POLLIN, 0}};
  // Nothing ready: the wait runs out and reports nothing.
  EXPECT_FALSE(Queue().WaitMessage(1, Watch));
  EXPECT_EQ(0, Watch[0].revents);

  // Input on the descriptor ends the wait and is reported in revents. The limits are only
  // reached if the wake-up were lost.
  std::thread Writer([&] { EXPECT_EQ(1, write(Pair.Fd[1], "x", 1)); });
  EXPECT_TRUE(Queue().WaitMessage(60000, Watch));
  Writer.join();
  EXPECT_NE(0, Watch[0].revents & POLLIN);
  char Byte;
  // Draining the byte keeps the descriptor from staying ready for the waits that follow.
  EXPECT_EQ(1, read(Pair.Fd[0], &Byte, 1));

  // A post from another thread ends a descriptor wait as it ends the plain one.
  std::thread Producer([&] { A.Post(1025); });
  EXPECT_TRUE(Queue().WaitMessage(60000, Watch));
  Producer.join();
  EXPECT_EQ(1, Queue().ProcessMessages());

  // Wake from another thread ends both kinds of wait without a message, once. (Queue() is the
  // calling thread's queue: the other thread is handed this one.)
  TEventQueue& Mine = Queue();
  const auto Started = std::chrono::steady_clock::now();
  std::thread Waker([&Mine] { Mine.Wake(); });
  Queue().WaitMessage(60000, Watch);
  Waker.join();
  // A wake that was not lost ends the 60-second wait early; 30 seconds is only a loose bound.
  EXPECT_LT(std::chrono::steady_clock::now() - Started, std::chrono::seconds(30))
      << "the wake-up was lost";
  // A wake made before waiting ends the next wait, which reports false because no message arrived;
  // the zero wait after it shows that no wake is left.
  Queue().Wake();
  EXPECT_FALSE(Queue().WaitMessage(60000));
  EXPECT_FALSE(Queue().WaitMessage(0));

  // A message already queued returns at once without polling.
  A.Post(1026);
  EXPECT_TRUE(Queue().WaitMessage(60000, Watch));
  EXPECT_EQ(0, Watch[0].revents);
  Queue().ProcessMessages();
}

TEST_F(EventQueueTest, WaitMessageReportsADueTimer) {
  TMessageEndpoint A(TRecorder{&Log, "A"});
  A.SetTimer(1, 50);
  Clock.Advance(50);
  // A timer that is due counts as a message even though nothing was posted.
  EXPECT_TRUE(Queue().WaitMessage(0));
  Queue().ProcessMessages();
}

TEST_F(EventQueueTest, EachThreadHasItsOwnQueue) {
  auto Mine = TEventQueue::Current();
  std::shared_ptr<TEventQueue> Theirs;
  std::thread Other([&] { Theirs = TEventQueue::Current(); });
  Other.join();
  // Another thread gets a queue of its own, and repeated calls on this thread return the same one.
  EXPECT_NE(Mine.get(), Theirs.get());
  EXPECT_EQ(Mine.get(), TEventQueue::Current().get());
}

}  // namespace
}  // namespace pelmar
