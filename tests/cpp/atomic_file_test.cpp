/*
 * Exercises nt::AtomicFile on real files: text goes to a sibling path ending in .tmp and replaces
 * the target only on commit. The tests that touch the disk work in a directory from fresh_dir,
 * drive the class directly or through save, and compare the resulting bytes, modes and leftovers.
 * Constructor failures are expected as nt::FileError carrying an errno value and a path.
 */
#include "support/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  // A file that can't be opened reads as an empty string, not as an error.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A new directory of this run's own, so that runs side by side never meet.
fs::path fresh_dir(const char* name) {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a mutable string;
  // afterwards it holds the created path.
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "_XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), pattern);
  return pattern;
}

void save(const fs::path& target, const std::string& text) {
  nt::AtomicFile f(target.string());
  f.write(text);
  f.commit();
}

}  // namespace

TEST(AtomicFile, ReplacesTarget) {
  fs::path dir = fresh_dir("nt_atomic_a");
  fs::path target = dir / "out.json";
  save(target, "old");
  EXPECT_EQ(read_all(target), "old");
  {
    nt::AtomicFile f(target.string());
    std::string big(3 << 20, 'x');  // larger than the write buffer
    f.write(big);
    f.write("!");
    f.commit();
  }
  // 3 << 20 is 3145728 bytes, and the short write after it makes 3145729. Only the size is
  // compared, not the content.
  EXPECT_EQ(read_all(target).size(), (3u << 20) + 1);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  fs::remove_all(dir);
}

TEST(AtomicFile, AbandonedWriteLeavesTempAndTargetUntouched) {
  fs::path dir = fresh_dir("nt_atomic_b");
  fs::path target = dir / "out";
  { std::ofstream(target) << "kept"; }
  {
    nt::AtomicFile f(target.string());
    // The scope ends without commit, so the destructor runs with the write still pending.
    f.write("partial");
  }
  EXPECT_EQ(read_all(target), "kept");
  EXPECT_EQ(read_all(dir / "out.tmp"), "partial");
  // The next save removes the stale temporary file and starts afresh.
  save(target, "new");
  EXPECT_EQ(read_all(target), "new");
  EXPECT_FALSE(fs::exists(dir / "out.tmp"));
  fs::remove_all(dir);
}

TEST(AtomicFile, ReportsErrnoAndPath) {
  fs::path dir = fresh_dir("nt_atomic_c");
  try {
    nt::AtomicFile f((dir / "missing" / "out").string());
    FAIL() << "expected a FileError";
  } catch (const nt::FileError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    // The path reported is the absent parent directory, not the target or its temporary file.
    EXPECT_EQ(e.path, (dir / "missing").string());
  }
  fs::remove_all(dir);
}

TEST(AtomicFile, NeverFollowsALinkAtTheTemporaryPath) {
  fs::path dir = fresh_dir("nt_atomic_d");
  fs::path victim = dir / "victim";
  { std::ofstream(victim) << "secret"; }
  // The link occupies the very name save writes to; opening through it would overwrite the victim.
  fs::create_symlink(victim, dir / "out.tmp");
  save(dir / "out", "doc");
  EXPECT_EQ(read_all(victim), "secret");
  EXPECT_EQ(read_all(dir / "out"), "doc");
  EXPECT_FALSE(fs::is_symlink(dir / "out"));
  fs::remove_all(dir);
}

TEST(AtomicFile, RefusesATargetThatIsNotARegularFile) {
  fs::path dir = fresh_dir("nt_atomic_e");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_directories(dir / "sub");
  struct Case {
    fs::path target;
    int err;
  };
  for (const Case& c : {Case{dir / "fifo", EINVAL}, Case{dir / "sub", EISDIR}}) {
    try {
      nt::AtomicFile f(c.target.string());
      // Unlike FAIL, ADD_FAILURE doesn't return, so the second case and the cleanup still run.
      ADD_FAILURE() << "expected a FileError for " << c.target;
    } catch (const nt::FileError& e) {
      EXPECT_EQ(e.code().value(), c.err);
      EXPECT_EQ(e.path, c.target.string());
    }
    EXPECT_FALSE(fs::exists(c.target.string() + ".tmp"));
  }
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  fs::remove_all(dir);
}

TEST(AtomicFile, KeepsTheTargetsPermissions) {
  fs::path dir = fresh_dir("nt_atomic_f");
  fs::path target = dir / "out";
  save(target, "a");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  save(target, "b");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits: 0100600 & 07777 is 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  fs::remove_all(dir);
}

// Three threads saving one target over and over while a fourth reads it:
// every save succeeds, every read sees one whole version, and one of them is
// left.
TEST(AtomicFile, ConcurrentSavesNeverMix) {
  fs::path dir = fresh_dir("nt_atomic_g");
  fs::path target = dir / "out";
  // Lengths and letters differ, so a blend such as 200000 b's followed by 100000 a's equals no
  // entry.
  const std::vector<std::string> versions = {std::string(300000, 'a'), std::string(200000, 'b'), "c"};
  auto is_version = [&](const std::string& s) {
    for (const std::string& v : versions)
      if (s == v) return true;
    return false;
  };
  // The target must exist before the reader starts, since a missing file reads as empty and would
  // count as mixed.
  save(target, versions[0]);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, failed{0};
  std::thread reader([&] {
    while (!done)
      if (!is_version(read_all(target))) ++mixed;
  });
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      try {
        save(target, text);
      } catch (const nt::FileError&) {
        // Counted here because an exception leaving a thread function would end the process.
        ++failed;
      }
    }
  };
  std::vector<std::thread> writers;
  for (const std::string& v : versions) writers.emplace_back(writer, v);
  for (std::thread& w : writers) w.join();
  // Set only after the writers are joined, so the reader keeps going through all 900 saves.
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(mixed, 0);
  EXPECT_TRUE(is_version(read_all(target)));
  EXPECT_FALSE(fs::exists(dir / "out.tmp"));
  fs::remove_all(dir);
}

// The suffix follows the full name, extension included, which keeps the temporary file in the
// target's directory.
TEST(AtomicFile, TempName) { EXPECT_EQ(nt::temp_path_for("d/out.json"), "d/out.json.tmp"); }
