#include "PanelSimLoop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pelmar::panelsim {

namespace {

// An event carries the panel's index and the low half of its socket's id, so that an event of a
// socket the panel has closed since is not taken for one of its new socket.
constexpr std::uint64_t IdMask = 0xFFFFFFFFu;

std::uint64_t EventData(std::size_t Index, std::uint64_t SocketId) {
  return (static_cast<std::uint64_t>(Index) << 32) | (SocketId & IdMask);
}

std::runtime_error SystemError(const std::string& What) {
  return std::runtime_error(What + ": " + std::strerror(errno));
}

// Milliseconds to wait until At (rounded up, so that the wait never ends before it); -1 for ever.
int WaitMs(TSteady::time_point At) {
  if (At == TSteady::time_point::max())
    return -1;
  const auto Left = At - TSteady::now();
  if (Left <= TSteady::duration::zero())
    return 0;
  const auto Ms = std::chrono::ceil<std::chrono::milliseconds>(Left).count();
  return Ms > INT_MAX ? INT_MAX : static_cast<int>(Ms);
}

}  // namespace

TLoop::TLoop(std::vector<std::unique_ptr<TPanel>> Panels)
    : FPanels(std::move(Panels)), FSlots(FPanels.size()), FNotDone(FPanels.size()) {
  FEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0)
    throw SystemError("epoll_create1");
}

TLoop::~TLoop() {
  close(FEpoll);
}

void TLoop::Run(const sigset_t& WaitMask, const volatile std::sig_atomic_t& Stop) {
  for (std::size_t I = 0; I < FPanels.size(); ++I)
    Turn(I);
  std::vector<epoll_event> Events(256);
  std::vector<std::size_t> Due;
  while (!Stop && FNotDone > 0) {
    const int Wait = FTimers.empty() ? -1 : WaitMs(FTimers.begin()->first);
    const int N =
        epoll_pwait(FEpoll, Events.data(), static_cast<int>(Events.size()), Wait, &WaitMask);
    if (N < 0) {
      if (errno == EINTR)
        continue;
      throw SystemError("epoll_pwait");
    }
    for (int K = 0; K < N; ++K) {
      const std::size_t Index = static_cast<std::size_t>(Events[K].data.u64 >> 32);
      TPanel& Panel = *FPanels[Index];
      if (Panel.Socket() < 0 || (Events[K].data.u64 & IdMask) != (Panel.SocketId() & IdMask))
        continue;
      Panel.OnReady(Events[K].events);
      Turn(Index);
    }
    // Each panel whose time has come acts once per turn of the loop.
    const auto Now = TSteady::now();
    Due.clear();
    for (auto It = FTimers.begin(); It != FTimers.end() && It->first <= Now; ++It)
      Due.push_back(It->second);
    for (std::size_t Index : Due)
      Turn(Index);
  }
}

void TLoop::Turn(std::size_t Index) {
  FPanels[Index]->Advance();
  Sync(Index);
}

void TLoop::Sync(std::size_t Index) {
  const TPanel& Panel = *FPanels[Index];
  TSlot& Slot = FSlots[Index];
  const int Socket = Panel.Socket();
  const std::uint32_t Interest = Panel.Interest();
  if (Panel.SocketId() != Slot.SocketId || Socket != Slot.Socket) {
    // The panel closed its old socket, which took it out of the epoll set.
    if (Socket >= 0) {
      epoll_event Event{};
      Event.events = Interest;
      Event.data.u64 = EventData(Index, Panel.SocketId());
      if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, Socket, &Event) != 0)
        throw SystemError("epoll_ctl");
    }
    Slot.SocketId = Panel.SocketId();
    Slot.Socket = Socket;
    Slot.Interest = Interest;
  } else if (Socket >= 0 && Interest != Slot.Interest) {
    epoll_event Event{};
    Event.events = Interest;
    Event.data.u64 = EventData(Index, Panel.SocketId());
    if (epoll_ctl(FEpoll, EPOLL_CTL_MOD, Socket, &Event) != 0)
      throw SystemError("epoll_ctl");
    Slot.Interest = Interest;
  }
  const auto WakeUp = Panel.WakeUp();
  if (WakeUp != Slot.WakeUp) {
    if (Slot.WakeUp != TSteady::time_point::max())
      FTimers.erase({Slot.WakeUp, Index});
    if (WakeUp != TSteady::time_point::max())
      FTimers.insert({WakeUp, Index});
    Slot.WakeUp = WakeUp;
  }
  if (Panel.Done() != Slot.Done) {
    Slot.Done = Panel.Done();
    FNotDone = Slot.Done ? FNotDone - 1 : FNotDone + 1;
  }
}

}  // namespace pelmar::panelsim
