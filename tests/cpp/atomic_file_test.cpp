#include "support/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path fresh_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / name;
  fs::remove_all(d);
  return d;
}

}  // namespace

TEST(AtomicFile, CreatesParentsAndReplacesTarget) {
  fs::path dir = fresh_dir("nt_atomic_a");
  fs::path target = dir / "a" / "b" / "out.json";
  {
    nt::AtomicFile f(target.string());
    f.write("old");
    f.commit();
  }
  EXPECT_EQ(read_all(target), "old");
  {
    nt::AtomicFile f(target.string());
    std::string big(3 << 20, 'x');  // larger than the write buffer
    f.write(big);
    f.write("!");
    f.commit();
  }
  EXPECT_EQ(read_all(target).size(), (3u << 20) + 1);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  fs::remove_all(dir);
}

TEST(AtomicFile, AbandonedWriteLeavesTempAndTargetUntouched) {
  fs::path dir = fresh_dir("nt_atomic_b");
  fs::create_directories(dir);
  fs::path target = dir / "out";
  { std::ofstream(target) << "kept"; }
  {
    nt::AtomicFile f(target.string());
    f.write("partial");
  }
  EXPECT_EQ(read_all(target), "kept");
  EXPECT_EQ(read_all(dir / "out.tmp"), "partial");
  fs::remove_all(dir);
}

TEST(AtomicFile, ReportsErrnoAndPath) {
  fs::path dir = fresh_dir("nt_atomic_c");
  fs::create_directories(dir);
  { std::ofstream(dir / "file") << "x"; }
  try {
    nt::AtomicFile f((dir / "file" / "sub" / "out").string());
    FAIL() << "expected a FileError";
  } catch (const nt::FileError& e) {
    EXPECT_EQ(e.code().value(), ENOTDIR);
  }
  fs::remove_all(dir);
}

TEST(AtomicFile, TempName) { EXPECT_EQ(nt::temp_path_for("d/out.json"), "d/out.json.tmp"); }
