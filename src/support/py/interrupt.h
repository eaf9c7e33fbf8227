#pragma once
// Lets a long C++ loop notice Ctrl-C (and any other signal with a Python
// handler) the way a Python loop does: the handler runs, and the exception it
// raises (KeyboardInterrupt for SIGINT) propagates out of the loop as
// py::error_already_set.
//
// The check is cheap enough for the innermost loop: poll() counts down a work
// budget and only reads the clock when the budget is spent; only when the
// clock has moved on by `interval` since the last look does it ask the host
// (PyErr_CheckSignals, with the GIL taken for that moment if this thread has
// released it). Between looks it costs one decrement and one branch.
//
//   #include "support/py/interrupt.h"
//
//   nt::InterruptCheck interrupt;          // one per call, on the stack
//   py::gil_scoped_release nogil;          // optional: works either way
//   for (int64_t i = 0; i < n; ++i) {
//     interrupt.poll();                    // or poll(points_in_item)
//     ... one step of work ...
//   }
//
// Rules:
// - Poll from the thread that entered the call from Python, never from an
//   OpenMP or at::parallel_for worker: a worker waiting for the GIL while the
//   calling thread holds it and waits for the worker would deadlock. Check
//   between parallel chunks instead.
// - What the loop holds must be released by destructors (RAII): the check
//   leaves the loop by throwing.
// - Pure kernels in src/support stay free of Python: they take the check as a
//   callable parameter (template <class Poll> ... Poll&& poll) and the binding
//   passes [&] { interrupt.poll(); }.
// - A signal only interrupts the main thread, as in Python; from other threads
//   the check finds nothing to do.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>

namespace nt {

// Runs the host's pending signal handlers now; throws py::error_already_set
// when one raises. Callable with or without the GIL held.
void check_signals();

class InterruptCheck {
 public:
  using clock = std::chrono::steady_clock;

  // work_per_look: units of poll() work between clock reads; choose it so that
  // that much work takes about a microsecond or more (the default suits loop
  // bodies of a few nanoseconds). interval: time between looks at the host.
  explicit InterruptCheck(int64_t work_per_look = 4096,
                          clock::duration interval = std::chrono::milliseconds(25))
      : work_per_look_(work_per_look > 0 ? work_per_look : 1),
        interval_(interval),
        budget_(work_per_look_),
        last_look_(clock::now()) {}

  // Counts `work` units done since the last call.
  void poll(int64_t work = 1) {
    budget_ -= work;
    if (budget_ <= 0) look();
  }

 private:
  void look() {
    budget_ = work_per_look_;
    clock::time_point now = clock::now();
    if (now - last_look_ < interval_) return;
    last_look_ = now;
    check_signals();
  }

  int64_t work_per_look_;
  clock::duration interval_;
  int64_t budget_;
  clock::time_point last_look_;
};

}  // namespace nt
