#pragma once
// Writes a file through the sibling "<name>.tmp" and one rename over the
// target, so the target holds either its old or its new content, whole.
//
// Concurrent writers of one target (processes or threads) take turns: each
// holds an exclusive lock on its own freshly created temporary file from
// creation to rename, and a writer that finds a temporary file already there
// waits for that file's lock, then removes it if it is still in place (a
// stale one, left by a failed or killed save) and creates its own. The last
// writer to rename wins; the target is never a mix. Whatever else sits at the
// temporary path (a symbolic link, another user's file, a FIFO) is removed,
// never followed or reused.
#include <sys/types.h>

#include <functional>
#include <string>
#include <system_error>

namespace nt {

// A failed system call, with the errno and the path it concerned (and, for a
// rename, the second path), so that the Python side can raise the matching
// OSError subclass. reason replaces the errno's text when it is not empty.
struct FileError : std::system_error {
  FileError(int err, std::string path_, std::string path2_ = {}, std::string reason_ = {})
      : std::system_error(err, std::generic_category(), path_),
        path(std::move(path_)),
        path2(std::move(path2_)),
        reason(std::move(reason_)) {}
  std::string path;
  std::string path2;
  std::string reason;
};

class AtomicFile {
 public:
  // Called when a system call was interrupted by a signal, before it is
  // retried; it may throw to abandon the save instead.
  using InterruptHandler = std::function<void()>;

  // Creates "<target>.tmp" in the target's directory, which must exist.
  // An existing target must be a regular file (or a symbolic link to one);
  // its permission bits, and its owner where the process may set it, carry
  // over to the new file. A new target gets 0666 less the umask.
  explicit AtomicFile(std::string target, InterruptHandler on_interrupt = {});
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Closes without renaming: a failed write leaves the temporary file behind
  // and the target untouched.
  ~AtomicFile();

  void write(const char* data, size_t size);
  void write(const std::string& data) { write(data.data(), data.size()); }
  // Flushes the buffer, syncs the file to storage, renames it over the target
  // and syncs the directory so that the rename itself survives a crash.
  void commit();

 private:
  template <typename Call>
  auto retry(Call call) -> decltype(call());
  void open_directory();
  void check_target();
  void create_temp();
  bool claim_created();
  void clear_temp_path();
  void remove_temp_name();
  void take_over_target_owner();
  void flush_buffer();
  void write_all(const char* data, size_t size);

  std::string target_;
  std::string temp_;
  std::string dir_;
  std::string target_name_;  // the last components, relative to dir_fd_
  std::string temp_name_;
  InterruptHandler on_interrupt_;
  std::string buffer_;
  int dir_fd_ = -1;
  bool dir_syncable_ = true;
  int fd_ = -1;
  bool target_exists_ = false;
  mode_t target_mode_ = 0;
  uid_t target_uid_ = 0;
  gid_t target_gid_ = 0;
};

// The sibling temporary name: "out.json" gives "out.json.tmp".
std::string temp_path_for(const std::string& target);

}  // namespace nt
