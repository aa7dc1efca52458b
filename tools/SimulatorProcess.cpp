/*
 * Scans arguments for a help switch, and blocks the given signals while installing their handlers,
 * so they arrive only under the returned wait mask.
 */
#include "SimulatorProcess.h"

#include <string_view>

namespace pelmar::sim {

bool WantsHelp(int argc, char** argv) {
  for (int I = 1; I < argc; ++I)
    if (std::string_view(argv[I]) == "--help" || std::string_view(argv[I]) == "-h")
      return true;
  return false;
}

sigset_t TakeSignalsWhileWaiting(std::initializer_list<std::pair<int, void (*)(int)>> Handlers) {
  sigset_t Taken, WaitMask;
  sigemptyset(&Taken);
  for (const auto& [Signal, Handler] : Handlers)
    sigaddset(&Taken, Signal);
  // The old mask is saved as the start of the wait mask, so other signals stay as they were.
  sigprocmask(SIG_BLOCK, &Taken, &WaitMask);
  for (const auto& [Signal, Handler] : Handlers) {
    // Unblocking each signal only in the wait mask lets it arrive just during the wait.
    sigdelset(&WaitMask, Signal);
    struct sigaction Action {};
    Action.sa_handler = Handler;
    sigemptyset(&Action.sa_mask);
    sigaction(Signal, &Action, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
  return WaitMask;
}

}  // namespace pelmar::sim
