#include "support/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace nt {
namespace {

constexpr size_t kBufferSize = 1 << 20;

void sync_directory_of(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename has happened; a directory we cannot open is no failure
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string temp_path_for(const std::string& target) { return target + ".tmp"; }

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)), temp_(temp_path_for(target_)) {
  std::filesystem::path parent = std::filesystem::path(target_).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw FileError(ec.value(), parent.string());
  }
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw FileError(errno, temp_);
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
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, temp_);
    }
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
  if (::fsync(fd_) != 0) throw FileError(errno, temp_);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw FileError(errno, temp_);
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) throw FileError(errno, target_);
  sync_directory_of(target_);
}

}  // namespace nt
