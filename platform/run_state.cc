// The one record of the run's state (run_state.h) and its reset.

#include "platform/run_state.h"

#include <new>
#include <type_traits>

namespace core {

RunState::RunState(StartUp) {}

RunState gRun{RunState::StartUp{}};

}  // namespace core

void ResetRun() {
  using core::gRun;
  for (core::OpenFile& open : gRun.files) {
    if (open.used && !open.deferred) os::Close(open.file);
  }
  os::ForgetRun();
  // Zeros written over a record whose life has ended are no part of the
  // next one: a constructor that leaves members unwritten leaves them
  // indeterminate, and the compiler may drop such a clearing as a store to
  // dead memory (at -O3 GCC kept only the part the constructor writes
  // again). Value-initialisation zeroes the new record as part of making
  // it; the references into the record held elsewhere name the new one.
  static_assert(std::is_trivially_destructible_v<core::RunState>);
  gRun.~RunState();
  new (&gRun) core::RunState();
}
