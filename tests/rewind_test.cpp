// The reader takes one snapshot of the file and parses that: whatever
// happens to the file once it has been read to its end (where a reader that
// counts and parses in two passes would rewind and read again) cannot reach
// the rows. This executable interposes libc's read() to rewrite the file at
// chosen moments of the reader's own reads, to cut those reads short, and to
// watch that nothing reads, seeks or reopens the file after end of file.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "utilization_monitor.hpp"

namespace {

// When the file is rewritten: once the reader has seen end of file, or just
// before its first read (after it opened the file and could stat it).
enum When { kAtEndOfFile, kBeforeFirstRead };

std::atomic<bool> armed(false);
dev_t targetDevice;
ino_t targetInode;
std::string targetPath;
When rewriteWhen;
std::string replacement;
size_t chunkLimit = 0;  // 0: reads as asked
std::atomic<int> rewrites(0);
std::atomic<int> reads(0);
std::atomic<int> readsAfterEnd(0);
std::atomic<int> seeks(0);
std::atomic<int> opens(0);
std::atomic<bool> endSeen(false);

bool isTarget(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == targetDevice &&
         st.st_ino == targetInode;
}

void rewrite() {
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

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  typedef ssize_t (*Read)(int, void*, size_t);
  static const Read real = next<Read>("read");
  if (!armed.load() || !isTarget(fd)) return real(fd, buffer, size);
  if (endSeen.load()) ++readsAfterEnd;
  if (++reads == 1 && rewriteWhen == kBeforeFirstRead) rewrite();
  if (chunkLimit != 0 && size > chunkLimit) size = chunkLimit;
  const ssize_t n = real(fd, buffer, size);
  if (n == 0 && !endSeen.exchange(true) && rewriteWhen == kAtEndOfFile) {
    rewrite();
  }
  return n;
}

extern "C" off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
  typedef off64_t (*Seek)(int, off64_t, int);
  static const Seek real = next<Seek>("lseek64");
  if (armed.load() && isTarget(fd)) ++seeks;
  return real(fd, offset, whence);
}

extern "C" off_t lseek(int fd, off_t offset, int whence) noexcept {
  typedef off_t (*Seek)(int, off_t, int);
  static const Seek real = next<Seek>("lseek");
  if (armed.load() && isTarget(fd)) ++seeks;
  return real(fd, offset, whence);
}

namespace {

int countedOpen(const char* name, const char* path, int flags, va_list args) {
  typedef int (*Open)(const char*, int, ...);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) mode = va_arg(args, mode_t);
  const Open real = next<Open>(name);
  // Opens for reading only: the rewrite opens the file too.
  if (armed.load() && (flags & O_ACCMODE) == O_RDONLY && targetPath == path) {
    ++opens;
  }
  return real(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = countedOpen("open", path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = countedOpen("open64", path, flags, args);
  va_end(args);
  return fd;
}

namespace {

typedef std::array<unsigned long long, 10> Row;

Row rowFor(int cpu, unsigned long long base) {
  Row r;
  for (size_t i = 0; i < r.size(); ++i) r[i] = base + 100 * cpu + i;
  return r;
}

std::vector<Row> rowsFor(int cpus, unsigned long long base) {
  std::vector<Row> rows;
  for (int cpu = 0; cpu < cpus; ++cpu) rows.push_back(rowFor(cpu, base));
  return rows;
}

// A /proc/stat of `cpus` per-CPU lines, each from rowFor(cpu, base), with an
// aggregate line ahead and other lines after; `tail` goes after the CPUs.
std::string statOf(int cpus, unsigned long long base,
                   const std::string& tail = "") {
  std::ostringstream text;
  text << "cpu  1 2 3 4 5 6 7 8 9 10\n";
  for (int cpu = 0; cpu < cpus; ++cpu) {
    text << "cpu" << cpu;
    for (unsigned long long v : rowFor(cpu, base)) text << ' ' << v;
    text << '\n';
  }
  return text.str() + tail + "intr 1 2 3\nctxt 4\nbtime 5\n";
}

const unsigned long long kFirst = 1000;
const unsigned long long kSecond = 5000;
// Large enough to need more room than a guess from the small file's size.
const int kMany = 300;

struct SnapshotCase {
  const char* name;
  std::string first;  // the file when the reader opens it
  When when;
  std::string second;  // the file from the chosen moment on
  size_t chunk;        // longest read the reader gets; 0: as asked
  bool ok;
  std::vector<Row> rows;
};

void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.name; }

const SnapshotCase kCases[] = {
    // Changes once the file has been read: the rows are the first file's,
    // however the second differs.
    {"FewerLinesLater", statOf(4, kFirst), kAtEndOfFile, statOf(2, kSecond), 0,
     true, rowsFor(4, kFirst)},
    {"NoPerCpuLineLater", statOf(2, kFirst), kAtEndOfFile, "intr 1\nctxt 2\n",
     0, true, rowsFor(2, kFirst)},
    {"EmptiedLater", statOf(3, kFirst), kAtEndOfFile, "", 0, true,
     rowsFor(3, kFirst)},
    {"MoreLinesLater", statOf(2, kFirst), kAtEndOfFile, statOf(4, kSecond), 0,
     true, rowsFor(2, kFirst)},
    {"MalformedLater", statOf(2, kFirst), kAtEndOfFile,
     statOf(2, kSecond, "cpu2 1 2 3\ncpu3 x y z\n"), 0, true,
     rowsFor(2, kFirst)},
    // ... and a malformed snapshot fails, however good the file turns later.
    {"MalformedSnapshotFails",
     statOf(2, kFirst, "cpu2 1 2 3\n"),
     kAtEndOfFile,
     statOf(3, kSecond),
     0,
     false,
     {}},
    // Reads that return a little at a time, as pipes and some file systems
    // do: the snapshot is still the whole file.
    {"OneByteReads", statOf(4, kFirst), kAtEndOfFile, statOf(1, kSecond), 1,
     true, rowsFor(4, kFirst)},
    {"SevenByteReads", statOf(kMany, kFirst), kAtEndOfFile, "", 7, true,
     rowsFor(kMany, kFirst)},
    // Changes after the open, before any read: whatever size the file had
    // when opened, the snapshot is what the reads return, to end of file.
    {"GrowsAfterOpen", statOf(2, kFirst), kBeforeFirstRead,
     statOf(kMany, kSecond), 0, true, rowsFor(kMany, kSecond)},
    {"ShrinksAfterOpen", statOf(kMany, kFirst), kBeforeFirstRead,
     statOf(2, kSecond), 0, true, rowsFor(2, kSecond)},
    {"EmptiedAfterOpen", statOf(2, kFirst), kBeforeFirstRead, "", 0, false, {}},
};

class SnapshotTest : public ::testing::TestWithParam<SnapshotCase> {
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

  void stageFile(const SnapshotCase& c) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.first.data(), c.first.size()),
              static_cast<ssize_t>(c.first.size()));
    ::close(fd);
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    targetDevice = st.st_dev;
    targetInode = st.st_ino;
    targetPath = path_;
    rewriteWhen = c.when;
    replacement = c.second;
    chunkLimit = c.chunk;
    rewrites = 0;
    reads = 0;
    readsAfterEnd = 0;
    seeks = 0;
    opens = 0;
    endSeen = false;
    armed = true;
  }

  std::string path_;
};

TEST_P(SnapshotTest, RowsComeFromOneSnapshot) {
  const SnapshotCase& c = GetParam();
  stageFile(c);

  UtilizationMonitor monitor(1, 0.5, 0.5);
  const int kOldCount = 2;
  unsigned long long** const old = monitor.allocateMatrix(kOldCount);
  old[0][0] = 77;
  old[1][9] = 88;
  unsigned long long** table = old;
  int count = kOldCount;
  const bool ok = monitor.readPerCpuStats(table, count, path_.c_str());
  armed = false;

  ASSERT_EQ(rewrites.load(), 1) << "the change did not reach the reader";
  EXPECT_EQ(opens.load(), 1);
  EXPECT_EQ(seeks.load(), 0);
  EXPECT_TRUE(endSeen.load()) << "the reader stopped before end of file";
  EXPECT_EQ(readsAfterEnd.load(), 0);
  if (c.chunk == 1) {
    EXPECT_GE(reads.load(), static_cast<int>(c.first.size()));
  }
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

INSTANTIATE_TEST_SUITE_P(
    FileChanges, SnapshotTest, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<SnapshotCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
