// The one record of the run's state (run_state.h) and its reset.

#include "platform/run_state.h"

#include <cstring>
#include <new>

namespace core {

RunState::RunState() {}

RunState gRun;

}  // namespace core

void ResetRun() {
  using core::gRun;
  for (core::OpenFile& open : gRun.files) {
    if (open.used && !open.deferred) os::Close(open.file);
  }
  os::ForgetRun();
  gRun.~RunState();
  std::memset(static_cast<void*>(&gRun), 0, sizeof gRun);
  new (&gRun) core::RunState();
}
