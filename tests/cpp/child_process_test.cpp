#include "support/child_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

void plain_wait(const std::function<void()>& wait) { wait(); }

std::string run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 5000ms) {
  return nt::run_captured(args, timeout, 50ms, plain_wait);
}

// True when this process has no child left, exited or running.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

}  // namespace

TEST(ChildProcess, ReturnsStandardOutputOnly) {
  EXPECT_EQ(run({"sh", "-c", "echo out; echo err >&2"}), "out\n");
  EXPECT_EQ(run({"sh", "-c", "printf 'a b'; exit 3"}), "a b");  // the exit status is not looked at
  EXPECT_TRUE(no_children());
}

TEST(ChildProcess, DrainsBothStreamsBeyondThePipeBuffer) {
  // Either stream alone fills a pipe: reading only one of them would deadlock.
  std::string out = run({"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero | tr '\\0' a"});
  EXPECT_EQ(out, std::string(300000, 'a'));
}

TEST(ChildProcess, ArgumentsReachTheProgramWithoutAShell) {
  EXPECT_EQ(run({"printf", "%s|", "$HOME", "a b", "*"}), "$HOME|a b|*|");
}

TEST(ChildProcess, FailuresAreChildFailures) {
  EXPECT_THROW(run({"nt-no-such-program-anywhere"}), nt::ChildFailure);
  EXPECT_THROW(run({}), nt::ChildFailure);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run({"sleep", "10"}, 200ms), nt::ChildFailure);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A child that closes its streams but keeps running is waited for until the deadline, too.
  EXPECT_THROW(run({"sh", "-c", "exec >&- 2>&-; sleep 10"}, 200ms), nt::ChildFailure);
  EXPECT_TRUE(no_children());
}

TEST(ChildProcess, WhatTheWaitThrowsEndsTheRunAndReapsTheChild) {
  int waits = 0;
  auto interrupt = [&](const std::function<void()>& wait) {
    wait();
    if (++waits == 3) throw std::runtime_error("interrupted");
  };
  EXPECT_THROW(nt::run_captured({"sleep", "10"}, 5s, 10ms, interrupt), std::runtime_error);
  EXPECT_EQ(waits, 3);
  EXPECT_TRUE(no_children());
}
