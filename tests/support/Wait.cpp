#include "Wait.h"

#include <poll.h>

#include <thread>

namespace pelmar::test {

bool WaitUntil(std::chrono::milliseconds Limit, std::chrono::milliseconds Step,
               const std::function<bool()>& Condition) {
  using TSteady = std::chrono::steady_clock;
  const TSteady::time_point Deadline = TSteady::now() + Limit;
  for (;;) {
    // Read before Condition, so that a false answer rests on an evaluation after the deadline.
    const bool Late = TSteady::now() >= Deadline;
    if (Condition())
      return true;
    if (Late)
      return false;
    std::this_thread::sleep_for(Step);
  }
}

bool WaitUntil(std::chrono::milliseconds Limit, const std::function<bool()>& Condition) {
  return WaitUntil(Limit, std::chrono::milliseconds(1), Condition);
}

bool WaitReadable(int Fd, std::chrono::milliseconds Limit) {
  pollfd P{Fd, POLLIN, 0};
  return poll(&P, 1, static_cast<int>(Limit.count())) == 1;
}

}  // namespace pelmar::test
