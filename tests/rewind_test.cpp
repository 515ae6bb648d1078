// The reader counts the per-CPU lines, rewinds its stream and parses them. A
// file whose content changes at that rewind is made reproducible here: the
// stream's seekg reaches libc's lseek64 (libstdc++ calls it by that name),
// which this executable interposes to rewrite the file just before the seek.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "utilization_monitor.hpp"

namespace {

// Armed with a file and the content it takes at the next seek on it.
std::atomic<bool> armed(false);
dev_t targetDevice;
ino_t targetInode;
std::string targetPath;
std::string replacement;
std::atomic<int> rewrites(0);

void rewriteIfTarget(int fd) {
  if (!armed.load()) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != targetDevice ||
      st.st_ino != targetInode) {
    return;
  }
  if (!armed.exchange(false)) return;
  const int out = ::open(targetPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) return;
  const ssize_t n = ::write(out, replacement.data(), replacement.size());
  ::close(out);
  if (n == static_cast<ssize_t>(replacement.size())) ++rewrites;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
  typedef off64_t (*Seek)(int, off64_t, int);
  static const Seek real = next<Seek>("lseek64");
  rewriteIfTarget(fd);
  return real(fd, offset, whence);
}

// Not what libstdc++ calls today; interposed too so that a change of name
// still reaches the seam rather than silently testing nothing.
extern "C" off_t lseek(int fd, off_t offset, int whence) noexcept {
  typedef off_t (*Seek)(int, off_t, int);
  static const Seek real = next<Seek>("lseek");
  rewriteIfTarget(fd);
  return real(fd, offset, whence);
}

namespace {

typedef std::array<unsigned long long, 10> Row;

Row rowFor(int cpu, unsigned long long base) {
  Row r;
  for (size_t i = 0; i < r.size(); ++i) r[i] = base + 100 * cpu + i;
  return r;
}

std::string line(int cpu, const Row& r) {
  std::ostringstream out;
  out << "cpu" << cpu;
  for (unsigned long long v : r) out << ' ' << v;
  out << '\n';
  return out.str();
}

// A /proc/stat of `cpus` per-CPU lines, each from rowFor(cpu, base), with an
// aggregate line ahead and other lines after; `tail` goes after the CPUs.
std::string statOf(int cpus, unsigned long long base,
                   const std::string& tail = "") {
  std::string text = "cpu  1 2 3 4 5 6 7 8 9 10\n";
  for (int cpu = 0; cpu < cpus; ++cpu) text += line(cpu, rowFor(cpu, base));
  return text + tail + "intr 1 2 3\nctxt 4\nbtime 5\n";
}

const unsigned long long kFirst = 1000;
const unsigned long long kSecond = 5000;
const Row kZero = {};

struct RewindCase {
  const char* name;
  std::string first;   // what the count pass sees
  std::string second;  // what the parse pass sees, after the rewind
  bool ok;
  std::vector<Row> rows;
};

void PrintTo(const RewindCase& c, std::ostream* os) { *os << c.name; }

const RewindCase kCases[] = {
    // Fewer lines in the second pass: a success with the first pass's count;
    // the rows it has no line for stay zero.
    {"FewerLinesKeepCountWithZeroRows",
     statOf(4, kFirst),
     statOf(2, kSecond),
     true,
     {rowFor(0, kSecond), rowFor(1, kSecond), kZero, kZero}},
    {"NoPerCpuLineLeft",
     statOf(2, kFirst),
     "intr 1\nctxt 2\n",
     true,
     {kZero, kZero}},
    {"FileEmptiedAtRewind", statOf(3, kFirst), "", true, {kZero, kZero, kZero}},
    // More lines in the second pass: only the first count is stored and the
    // rest is not read, so a malformed line behind them does no harm.
    {"MoreLinesStoreFirstCount",
     statOf(2, kFirst),
     statOf(4, kSecond),
     true,
     {rowFor(0, kSecond), rowFor(1, kSecond)}},
    {"MalformedLineBehindStoredRowsIsNotRead",
     statOf(2, kFirst),
     statOf(2, kSecond, "cpu2 1 2 3\ncpu3 x y z\n"),
     true,
     {rowFor(0, kSecond), rowFor(1, kSecond)}},
    // A malformed line among those the second pass does store still fails
    // the read.
    {"MalformedStoredLineFails",
     statOf(2, kFirst),
     "cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\ncpu1 1 2 3\n",
     false,
     {}},
};

class RewindTest : public ::testing::TestWithParam<RewindCase> {
 protected:
  void SetUp() override {
    char path[] = "/tmp/rewind-test-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = path;
  }
  void TearDown() override {
    armed = false;
    ::unlink(path_.c_str());
  }

  void stageFile(const std::string& first, const std::string& second) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, first.data(), first.size()),
              static_cast<ssize_t>(first.size()));
    ::close(fd);
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    targetDevice = st.st_dev;
    targetInode = st.st_ino;
    targetPath = path_;
    replacement = second;
    rewrites = 0;
    armed = true;
  }

  std::string path_;
};

TEST_P(RewindTest, SecondPassFollowsTheFirstPassCount) {
  const RewindCase& c = GetParam();
  stageFile(c.first, c.second);

  UtilizationMonitor monitor(1, 0.5, 0.5);
  const int kOldCount = 2;
  unsigned long long** const old = monitor.allocateMatrix(kOldCount);
  old[0][0] = 77;
  old[1][9] = 88;
  unsigned long long** table = old;
  int count = kOldCount;
  const bool ok = monitor.readPerCpuStats(table, count, path_.c_str());

  ASSERT_EQ(rewrites.load(), 1) << "the rewind did not reach the seam";
  ASSERT_EQ(ok, c.ok);
  if (!ok) {
    EXPECT_EQ(table, old);
    EXPECT_EQ(count, kOldCount);
    EXPECT_EQ(old[0][0], 77u);
    EXPECT_EQ(old[1][9], 88u);
    monitor.freeMatrix(old, kOldCount);
    return;
  }
  ASSERT_EQ(count, static_cast<int>(c.rows.size()));
  for (int i = 0; i < count; ++i) {
    Row got;
    for (size_t j = 0; j < got.size(); ++j) got[j] = table[i][j];
    EXPECT_EQ(got, c.rows[i]) << "row " << i;
  }
  monitor.freeMatrix(table, count);
}

INSTANTIATE_TEST_SUITE_P(ContentChangesAtRewind, RewindTest,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RewindCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
