/*
 * Runs a program with its output on two pipes, drains both until they close, then waits for the
 * exit, all against one deadline. spawn fills a Child with the pipe ends and the pid; run_captured
 * polls the read ends and then reaps. The Child is a local of run_captured, so a throw from the
 * deadline, a failed call or run_wait unwinds through its destructor, which cleans up.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace nt {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Pipe ends and the child itself; whatever is still open or unreaped when the
// run ends (time-out, error, interrupt) is closed, killed and reaped here.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    for (int& fd : fds) close_fd(fd);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Non-blocking reap; true once the child has exited.
  bool reaped() {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An error other than EINTR also counts as exited, since there is no child left to wait for.
    // Clearing pid keeps the destructor from signalling a number the system may have reused.
    if (r == pid || (r < 0 && errno != EINTR)) {
      pid = -1;
      return true;
    }
    return false;
  }
  pid_t pid = -1;
  int fds[4] = {-1, -1, -1, -1};  // stdout read, stdout write, stderr read, stderr write
};

void spawn(Child& child, const std::vector<std::string>& args) {
  if (args.empty()) throw ChildFailure("no program to run");
  if (::pipe2(child.fds, O_CLOEXEC) != 0 || ::pipe2(child.fds + 2, O_CLOEXEC) != 0)
    throw ChildFailure("cannot make the pipes");
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) throw ChildFailure("cannot set up the child");
  int err = posix_spawn_file_actions_adddup2(&actions, child.fds[1], STDOUT_FILENO);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, child.fds[3], STDERR_FILENO);
  // Must follow the two dup2 actions, whose source descriptors it closes. It also keeps
  // descriptors opened elsewhere without O_CLOEXEC out of the child.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (err == 0) err = ::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    // A failed spawn leaves pid unspecified, and the destructor kills any positive one.
    child.pid = -1;
    throw ChildFailure("cannot start " + args[0]);
  }
  // While the parent held a write end, its read end would never report end of file.
  Child::close_fd(child.fds[1]);
  Child::close_fd(child.fds[3]);
}

}  // namespace

std::string run_captured(const std::vector<std::string>& args, Clock::duration timeout,
                         Clock::duration check_interval, const WaitRunner& run_wait) {
  Child child;
  spawn(child, args);

  const Clock::time_point deadline = Clock::now() + timeout;
  // The next wait in milliseconds: up to the check interval, never past the deadline.
  auto slice_ms = [&] {
    auto left = duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw ChildFailure("past its deadline");
    // The added 1 keeps a check interval below a millisecond, which the cast turns into 0, from
    // making poll a busy loop.
    return static_cast<int>(std::min(left, duration_cast<milliseconds>(check_interval)).count()) + 1;
  };

  std::string out;
  char buf[65536];
  pollfd pfd[2] = {{child.fds[0], POLLIN, 0}, {child.fds[2], POLLIN, 0}};
  while (pfd[0].fd >= 0 || pfd[1].fd >= 0) {
    const int timeout_ms = slice_ms();
    int r = 0;
    int poll_errno = 0;
    // errno is saved inside the wait because run_wait may make calls of its own before it returns.
    run_wait([&] {
      r = ::poll(pfd, 2, timeout_ms);
      poll_errno = errno;
    });
    if (r < 0 && poll_errno != EINTR) throw ChildFailure("poll failed");
    // A timed-out or interrupted poll goes back to slice_ms, which throws once the deadline has
    // passed.
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (pfd[i].fd < 0 || pfd[i].revents == 0) continue;
      ssize_t n = ::read(pfd[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        Child::close_fd(child.fds[2 * i]);
        // poll ignores an entry with a negative descriptor, so the other stream can go on alone.
        pfd[i].fd = -1;
      } else if (i == 0) {
        // Standard error is read but dropped: left unread, a full pipe would block the child.
        out.append(buf, static_cast<size_t>(n));
      }
    }
  }

  // Both streams are closed; the child may still run until the deadline.
  auto pause = microseconds(100);
  while (!child.reaped()) {
    slice_ms();
    run_wait([&] { std::this_thread::sleep_for(pause); });
    // Pauses run 100, 200, 400 microseconds and so on up to the check interval, so a quick exit is
    // noticed early.
    pause = std::min(pause * 2, duration_cast<microseconds>(check_interval));
  }
  return out;
}

}  // namespace nt
