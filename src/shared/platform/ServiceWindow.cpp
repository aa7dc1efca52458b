/*
 * Wraps the procedure in a handler for the calling thread's event-queue endpoint that passes each
 * queued message's three fields to it, drops its result and skips an empty procedure; Post
 * forwards to that endpoint.
 */
#include "ServiceWindow.h"

#include <utility>

namespace pelmar {

TServiceWindow::TServiceWindow(TWindowProc Proc)
    : FEndpoint([Proc = std::move(Proc)](const TQueuedMessage& M) {
        if (Proc)
          Proc(M.Msg, M.WParam, M.LParam);
      }) {}

TServiceWindow::~TServiceWindow() = default;

void TServiceWindow::Post(std::uint32_t Msg, std::uintptr_t WParam, std::intptr_t LParam) {
  FEndpoint.Post(Msg, WParam, LParam);
}

}  // namespace pelmar
