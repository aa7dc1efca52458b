// Bounded waits in real time, for what the test cannot drive with the fake clock: another
// thread, another process, the network. Never a wait for a protocol time-out.
#pragma once

#include <chrono>
#include <functional>

namespace pelmar::test {

// Evaluates Condition every Step until it holds or Limit of real time has passed. Answers true
// as soon as it holds; false when it still did not in an evaluation made after the deadline.
// Runs on the caller's thread; Condition takes any lock it needs itself. A Condition that is
// costly (a database query, a program run) takes a longer Step than the default 1 ms.
bool WaitUntil(std::chrono::milliseconds Limit, std::chrono::milliseconds Step,
               const std::function<bool()>& Condition);
bool WaitUntil(std::chrono::milliseconds Limit, const std::function<bool()>& Condition);

// True when Fd has input to read within Limit.
bool WaitReadable(int Fd, std::chrono::milliseconds Limit = std::chrono::seconds(5));

}  // namespace pelmar::test
