#pragma once
// Runs a program as a child process and captures what it writes, without a
// shell and with a deadline.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nt {

// The child could not be run to completion: not started, a failed system
// call, or past its deadline.
struct ChildFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs each blocking wait of run_captured (a poll or a pause, at most one
// check interval long) by calling its argument. It may do work around the
// wait, such as releasing a lock; whatever it throws ends the run.
using WaitRunner = std::function<void(const std::function<void()>& wait)>;

// Starts args[0], found on the search path, with the caller's environment and
// working directory, captures its standard output and standard error, and
// returns the standard output once the child has exited (its exit status is
// not looked at). Throws ChildFailure when that cannot be done within
// timeout. Whatever ends the run early, the child is killed and reaped and
// every pipe closed: no zombie is left behind.
std::string run_captured(const std::vector<std::string>& args, std::chrono::steady_clock::duration timeout,
                         std::chrono::steady_clock::duration check_interval, const WaitRunner& run_wait);

}  // namespace nt
