#pragma once
// Writes a file through the sibling "<name>.tmp" and one rename over the
// target, so the target holds either its old or its new content, whole.
#include <string>
#include <system_error>

namespace nt {

// A failed system call, with the errno and the path it concerned, so that
// the Python side can raise the matching OSError subclass.
struct FileError : std::system_error {
  FileError(int err, std::string path_)
      : std::system_error(err, std::generic_category(), path_), path(std::move(path_)) {}
  std::string path;
};

class AtomicFile {
 public:
  // Creates the missing parent directories, then opens (and truncates)
  // "<target>.tmp" for writing.
  explicit AtomicFile(std::string target);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Closes without renaming: a failed write leaves the temporary file behind
  // and the target untouched.
  ~AtomicFile();

  void write(const char* data, size_t size);
  void write(const std::string& data) { write(data.data(), data.size()); }
  // Flushes the buffer, syncs the file to storage, closes it, renames it over
  // the target and syncs the directory so the rename itself survives a crash.
  void commit();

  const std::string& temp_path() const { return temp_; }

 private:
  void flush_buffer();
  void write_all(const char* data, size_t size);
  std::string target_;
  std::string temp_;
  std::string buffer_;
  int fd_ = -1;
};

// The sibling temporary name: "out.json" gives "out.json.tmp".
std::string temp_path_for(const std::string& target);

}  // namespace nt
