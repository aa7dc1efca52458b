// The panel simulator's one thread: waits with epoll on the sockets of all panels and until the
// earliest time one of them wants to act, and hands each panel what concerns it. No thread per
// panel; thousands of panels cost a socket and a few hundred bytes each.
#pragma once

#include <signal.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "PanelSimPanel.h"

namespace pelmar::panelsim {

class TLoop {
 public:
  // Owns the panels. Raises std::runtime_error when epoll cannot be set up.
  explicit TLoop(std::vector<std::unique_ptr<TPanel>> Panels);
  ~TLoop();
  TLoop(const TLoop&) = delete;
  TLoop& operator=(const TLoop&) = delete;

  // Runs until every panel is done or Stop is set (by a signal handler), waiting with the signal
  // mask WaitMask so that a signal is taken only while the loop waits. Raises std::runtime_error
  // when waiting fails.
  void Run(const sigset_t& WaitMask, const volatile std::sig_atomic_t& Stop);

  const std::vector<std::unique_ptr<TPanel>>& Panels() const { return FPanels; }

 private:
  // What the loop has registered for one panel.
  struct TSlot {
    std::uint64_t SocketId = 0;
    int Socket = -1;
    std::uint32_t Interest = 0;
    TSteady::time_point WakeUp = TSteady::time_point::max();
    bool Done = false;
  };

  // Lets panel Index do what is due, then takes in what it now waits for.
  void Turn(std::size_t Index);
  void Sync(std::size_t Index);

  int FEpoll = -1;
  std::vector<std::unique_ptr<TPanel>> FPanels;
  std::vector<TSlot> FSlots;
  std::set<std::pair<TSteady::time_point, std::size_t>> FTimers;
  std::size_t FNotDone = 0;
};

}  // namespace pelmar::panelsim
