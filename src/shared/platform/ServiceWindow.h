// The hidden window of a Windows service: the window its worker thread makes to receive the
// system's power and device notifications, which arrive as window messages. Linux sends a
// service no such notifications. A service window here is an endpoint on the event queue of the
// thread that made it (EventQueue.h): it receives what is posted to it under the window message
// numbers, on that thread, so that a service's power and device events keep their path, their
// numbers and their handling.
#pragma once

#include <cstdint>
#include <functional>

#include "EventQueue.h"

namespace pelmar {

// The window messages of the notifications.
inline constexpr std::uint32_t WM_POWERBROADCAST = 536;  // WParam: the power event
inline constexpr std::uint32_t WM_DEVICECHANGE = 537;    // WParam: the device event

class TServiceWindow {
 public:
  // The window procedure. Its result is the message's result, which a posted message drops.
  using TWindowProc =
      std::function<std::intptr_t(std::uint32_t Msg, std::uintptr_t WParam, std::intptr_t LParam)>;

  // Makes the window on the calling thread, whose ProcessMessages runs Proc for every message
  // posted to it. An exception from Proc leaves that ProcessMessages call.
  explicit TServiceWindow(TWindowProc Proc);
  // Drops the messages still queued for the window. REQUIRES: on the thread that made it.
  ~TServiceWindow();
  TServiceWindow(const TServiceWindow&) = delete;
  TServiceWindow& operator=(const TServiceWindow&) = delete;

  // Queues a message for the window. Any thread.
  void Post(std::uint32_t Msg, std::uintptr_t WParam = 0, std::intptr_t LParam = 0);

 private:
  TMessageEndpoint FEndpoint;
};

}  // namespace pelmar
