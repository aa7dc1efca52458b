// What the simulators (the receiver simulator, the panel simulator) do alike as programs: the
// help switch, and stop requests taken only while they wait.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <utility>

namespace pelmar::sim {

// True when an argument is --help or -h.
bool WantsHelp(int argc, char** argv);

// Blocks the given signals, each routed to its handler, and ignores SIGPIPE; answers the signal
// mask to wait with (pselect, ppoll, epoll_pwait), under which they are taken. A request is then
// only taken while the simulator waits, so that one arriving at any other moment is not lost and
// never interrupts a write halfway.
sigset_t TakeSignalsWhileWaiting(std::initializer_list<std::pair<int, void (*)(int)>> Handlers);

}  // namespace pelmar::sim
