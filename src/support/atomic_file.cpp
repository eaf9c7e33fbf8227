#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nt {
namespace {

constexpr size_t kBufferSize = 1 << 20;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Closes a descriptor on every way out of a scope.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() { ::close(fd_); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;

 private:
  int fd_;
};

// File systems without flock (some network mounts) leave writers unguarded
// against each other, as they always were there; every other failure counts.
bool locking_unsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL || err == EBADF; }

}  // namespace

std::string temp_path_for(const std::string& target) { return target + ".tmp"; }

AtomicFile::AtomicFile(std::string target, InterruptHandler on_interrupt)
    : target_(std::move(target)), temp_(temp_path_for(target_)), on_interrupt_(std::move(on_interrupt)) {
  const size_t slash = target_.rfind('/');
  dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
  target_name_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  if (target_.find('\0') != std::string::npos || target_name_.empty()) throw FileError(EINVAL, target_);
  temp_name_ = target_name_ + ".tmp";
  try {
    open_directory();
    check_target();
    create_temp();
    if (target_exists_) take_over_target_owner();
  } catch (...) {
    if (fd_ >= 0) ::close(fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
    throw;
  }
  buffer_.reserve(kBufferSize);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) {
    try {
      flush_buffer();
    } catch (...) {
    }
    ::close(fd_);
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

// Repeats a system call that a signal interrupted, after on_interrupt_ had
// the chance to abandon the save by throwing.
template <typename Call>
auto AtomicFile::retry(Call call) -> decltype(call()) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
    if (on_interrupt_) on_interrupt_();
  }
}

// Every later step names its files relative to the directory, so that they
// all concern one directory even if its path changes meanwhile.
void AtomicFile::open_directory() {
  dir_fd_ = retry([&] { return ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dir_fd_ < 0 && errno == EACCES) {
    // A directory we may write but not read: usable for names, not for fsync.
    dir_fd_ = retry([&] { return ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    dir_syncable_ = false;
  }
  if (dir_fd_ < 0) throw FileError(errno, dir_);
}

// Refuses a target the rename would turn from a device, FIFO, socket or
// directory into a regular file, and notes the mode and owner to keep.
void AtomicFile::check_target() {
  struct stat st;
  if (::fstatat(dir_fd_, target_name_.c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return;  // a new file, or a symbolic link to nothing
    throw FileError(errno, target_);
  }
  if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, target_);
  if (!S_ISREG(st.st_mode)) throw FileError(EINVAL, target_, {}, "not a regular file");
  target_exists_ = true;
  target_mode_ = st.st_mode & 07777;
  target_uid_ = st.st_uid;
  target_gid_ = st.st_gid;
}

void AtomicFile::create_temp() {
  for (;;) {
    fd_ = retry([&] {
      return ::openat(dir_fd_, temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    if (fd_ >= 0) {
      if (claim_created()) return;
      ::close(fd_);
      fd_ = -1;
      continue;
    }
    if (errno != EEXIST) throw FileError(errno, temp_);
    clear_temp_path();
  }
}

// Locks the file just created. False when another writer removed it as stale
// before the lock was taken; the caller then creates another.
bool AtomicFile::claim_created() {
  if (retry([&] { return ::flock(fd_, LOCK_EX); }) != 0 && !locking_unsupported(errno))
    throw FileError(errno, temp_);
  struct stat mine, named;
  if (::fstat(fd_, &mine) != 0) throw FileError(errno, temp_);
  if (::fstatat(dir_fd_, temp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    throw FileError(errno, temp_);
  }
  return same_file(mine, named);
}

// Something is at the temporary path. A regular file is another writer's: its
// lock is held until that save has renamed it away, so once the lock is ours
// a file still in place is stale and goes. Anything else (a symbolic link,
// another user's file we may not open, a FIFO) is removed unopened. The
// caller then tries to create the file again.
void AtomicFile::clear_temp_path() {
  const char* name = temp_name_.c_str();
  struct stat st;
  if (::fstatat(dir_fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw FileError(errno, temp_);
  }
  if (S_ISREG(st.st_mode)) {
    const int other = retry([&] { return ::openat(dir_fd_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (other >= 0) {
      FdGuard guard(other);
      struct stat opened;
      if (::fstat(other, &opened) != 0) throw FileError(errno, temp_);
      if (!same_file(st, opened)) return;  // replaced meanwhile: look again
      if (retry([&] { return ::flock(other, LOCK_EX); }) != 0 && !locking_unsupported(errno))
        throw FileError(errno, temp_);
      struct stat now;
      if (::fstatat(dir_fd_, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw FileError(errno, temp_);
      }
      if (!same_file(opened, now)) return;  // renamed away by its save
      // Removed while the lock is still ours: once it is released, a writer
      // that has just created this file could claim it, and lose it after.
      remove_temp_name();
      return;
    }
    if (errno == ENOENT) return;
    if (errno != EACCES) throw FileError(errno, temp_);
  }
  remove_temp_name();
}

void AtomicFile::remove_temp_name() {
  if (::unlinkat(dir_fd_, temp_name_.c_str(), 0) != 0 && errno != ENOENT) throw FileError(errno, temp_);
}

// The owner first: changing it clears the set-user-ID and set-group-ID bits,
// which the mode then restores. A process that may not give the file away
// keeps it, and still sets the group where it may.
void AtomicFile::take_over_target_owner() {
  struct stat mine;
  if (::fstat(fd_, &mine) != 0) throw FileError(errno, temp_);
  if (mine.st_uid != target_uid_ || mine.st_gid != target_gid_) {
    if (::fchown(fd_, target_uid_, target_gid_) != 0) {
      if (errno != EPERM) throw FileError(errno, temp_);
      if (mine.st_gid != target_gid_ && ::fchown(fd_, static_cast<uid_t>(-1), target_gid_) != 0 && errno != EPERM)
        throw FileError(errno, temp_);
    }
  }
  if (::fchmod(fd_, target_mode_) != 0) throw FileError(errno, temp_);
}

void AtomicFile::write(const char* data, size_t size) {
  if (buffer_.size() + size > kBufferSize) flush_buffer();
  if (size >= kBufferSize) {
    write_all(data, size);  // large pieces skip the buffer
  } else {
    buffer_.append(data, size);
  }
}

void AtomicFile::write_all(const char* p, size_t left) {
  while (left > 0) {
    const ssize_t n = retry([&] { return ::write(fd_, p, left); });
    if (n < 0) throw FileError(errno, temp_);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void AtomicFile::flush_buffer() {
  write_all(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void AtomicFile::commit() {
  flush_buffer();
  if (retry([&] { return ::fsync(fd_); }) != 0) throw FileError(errno, temp_);
  // The lock is held through the rename, so no other writer touches the
  // temporary path meanwhile; only a writer that found something else there
  // removes it unlocked, and that must not put its file in place of ours.
  struct stat mine, named;
  if (::fstat(fd_, &mine) != 0) throw FileError(errno, temp_);
  if (::fstatat(dir_fd_, temp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(mine, named))
    throw FileError(EBUSY, temp_, {}, "the temporary file was replaced by another save");
  if (retry([&] { return ::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str()); }) != 0)
    throw FileError(errno, temp_, target_);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw FileError(errno, target_);
  // A file system that cannot sync a directory says EINVAL; anything else
  // means the rename may not survive a crash.
  if (dir_syncable_ && retry([&] { return ::fsync(dir_fd_); }) != 0 && errno != EINVAL)
    throw FileError(errno, dir_);
}

}  // namespace nt
