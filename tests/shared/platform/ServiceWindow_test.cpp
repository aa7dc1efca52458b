// The service window: posted notifications reach its procedure on the thread that made it.
#include "ServiceWindow.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pelmar {
namespace {

TEST(ServiceWindowTest, PostsFromAnyThreadReachTheProcedureOnTheMakingThread) {
  std::vector<std::string> Seen;
  const std::thread::id Maker = std::this_thread::get_id();
  bool OnMaker = true;
  // The procedure records each call and notes whether every call ran on the making thread.
  TServiceWindow Window([&](std::uint32_t Msg, std::uintptr_t WParam, std::intptr_t LParam) {
    OnMaker = OnMaker && std::this_thread::get_id() == Maker;
    Seen.push_back(std::to_string(Msg) + "/" + std::to_string(WParam) + "/" +
                   std::to_string(LParam));
    return std::intptr_t{1};
  });
  std::thread([&] {
    Window.Post(WM_POWERBROADCAST, 10, 20);
    Window.Post(WM_DEVICECHANGE, 0x8000, -1);
  }).join();
  // Posting from another thread only queues; nothing runs until the making thread processes its
  // queue.
  EXPECT_TRUE(Seen.empty()) << "served only by the making thread's queue";
  EXPECT_EQ(2, TEventQueue::Current()->ProcessMessages());
  // Msg appears as its number, WParam 0x8000 as 32768, and LParam keeps its sign.
  EXPECT_EQ((std::vector<std::string>{"536/10/20", "537/32768/-1"}), Seen);
  EXPECT_TRUE(OnMaker);
}

TEST(ServiceWindowTest, AClosedWindowDropsWhatWasQueuedForIt) {
  int Calls = 0;
  {
    TServiceWindow Window([&](std::uint32_t, std::uintptr_t, std::intptr_t) {
      ++Calls;
      return std::intptr_t{0};
    });
    Window.Post(WM_POWERBROADCAST, 4);
  }
  // Closing the window removes its queued post at once, so nothing is pending and the procedure is
  // never called.
  EXPECT_EQ(0u, TEventQueue::Current()->PendingMessages());
  TEventQueue::Current()->ProcessMessages();
  EXPECT_EQ(0, Calls);
}

}  // namespace
}  // namespace pelmar
