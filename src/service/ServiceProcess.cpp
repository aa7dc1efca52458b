#include "ServiceProcess.h"

namespace pelmar {
namespace {

// The state of the innermost live scope; nullptr: the process's own.
std::atomic<TServiceProcess*> ScopeState{nullptr};

TServiceProcess& OwnState() {
  static TServiceProcess State;
  return State;
}

}  // namespace

TServiceProcess& ServiceProcess() {
  TServiceProcess* State = ScopeState.load(std::memory_order_acquire);
  return State != nullptr ? *State : OwnState();
}

TServiceProcessScope::TServiceProcessScope()
    : FPrevious(ScopeState.exchange(&FState, std::memory_order_acq_rel)) {}

TServiceProcessScope::~TServiceProcessScope() {
  ScopeState.store(FPrevious, std::memory_order_release);
}

}  // namespace pelmar
