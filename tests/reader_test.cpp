// reader_test.cpp: the /proc/stat reader on captured and hand-written files,
// and the table and array helpers it builds on.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utilization_monitor.hpp"

// Counting replacements of the global allocation functions, so that a test can
// see what a call kept and make one chosen allocation fail. They pass straight
// through unless armed; the library and libstdc++ bind to them as well.
// Atomic: the pipe tests' writer threads allocate and free too.
namespace {
std::atomic<long> gLiveAllocations(0);
std::atomic<long> gAllocationsBeforeFailure(-1);  // -1: never fail
}  // namespace

// Out of line, so that the compiler never pairs an inlined new expression
// with the free() below.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (gAllocationsBeforeFailure == 0) {
    gAllocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (gAllocationsBeforeFailure > 0) --gAllocationsBeforeFailure;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  ++gLiveAllocations;
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  --gLiveAllocations;
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// False under valgrind, whose allocator takes the place of the replacements
// unless it runs with --soname-synonyms=somalloc=nouserintercepts; memcheck
// does the leak checking then.
bool CountingAllocations() {
  static const bool counting = [] {
    const long before = gLiveAllocations;
    void* volatile probe = ::operator new(1);
    const bool counted = gLiveAllocations != before;
    ::operator delete(probe);
    return counted;
  }();
  return counting;
}

typedef std::array<unsigned long long, 10> Row;
const unsigned long long kMax = 18446744073709551615ULL;  // 2^64 - 1

std::string FixturePath(const char* file) {
  return std::string(UM_FIXTURE_DIR) + "/" + file;
}

Row RowOf(const unsigned long long* row) {
  Row r;
  for (size_t i = 0; i < r.size(); ++i) r[i] = row[i];
  return r;
}

// A table the reader may replace; released whatever the test's outcome.
struct Snapshot {
  explicit Snapshot(UtilizationMonitor& m) : monitor(m) {}
  ~Snapshot() { monitor.freeMatrix(table, count); }
  // Starts from a real table of distinct values, to tell whether a read kept
  // or replaced it.
  void FillSentinel() {
    monitor.freeMatrix(table, count);
    count = 2;
    table = monitor.allocateMatrix(count);
    for (int i = 0; i < count; ++i) {
      for (int j = 0; j < 10; ++j) table[i][j] = 1000 + 10 * i + j;
    }
  }
  void ExpectSentinel(unsigned long long** before) const {
    EXPECT_EQ(before, table);
    ASSERT_EQ(2, count);
    for (int i = 0; i < count; ++i) {
      for (int j = 0; j < 10; ++j) {
        EXPECT_EQ(1000u + 10 * i + j, table[i][j]) << "row " << i;
      }
    }
  }
  bool Read(const std::string& path) {
    return monitor.readPerCpuStats(table, count, path.c_str());
  }

  UtilizationMonitor& monitor;
  unsigned long long** table = nullptr;
  int count = 0;
};

struct RowWant {
  int index;
  Row values;
};

struct ReadCase {
  const char* name;
  const char* file;
  bool ok;
  int count;
  std::vector<RowWant> rows;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.file; }

const ReadCase kReadCases[] = {
    // Captures from real machines. Rows follow the file's per-CPU lines; the
    // aggregate line ahead of them is never stored.
    {"Ordinary4Cpu",
     "pcp-cgroups-root-002-4cpu-t0.stat",
     true,
     4,
     {{0, {95441, 7677, 70936, 44462017, 302397, 3, 838, 0, 0, 0}},
      {1, {156268, 1115, 95378, 37861513, 88507, 0, 135, 0, 0, 0}},
      {2, {75847, 7456, 61417, 37861691, 176760, 0, 232, 0, 0, 0}},
      {3, {150027, 1552, 94760, 37879779, 63527, 3, 282, 0, 0, 0}}}},
    {"Ordinary16Cpu",
     "telegraf-cpu-default-16cpu-t0.stat",
     true,
     16,
     {{0, {5006, 0, 2060, 960064, 467, 741, 1220, 0, 0, 0}},
      {15, {1678, 0, 440, 967703, 204, 149, 35, 0, 0, 0}}}},
    {"NoTrailingNewline",
     "gopsutil-424-4cpu-steal.stat",
     true,
     4,
     {{0, {6418, 888, 1230, 33730755, 5043, 0, 4, 1046, 0, 0}},
      {3, {5507, 314, 986, 33742411, 2432, 0, 208, 1534, 0, 0}}}},
    {"PaddingBlanksAfterLabels",
     "psutil-steal-decrease-2cpu-t0.stat",
     true,
     2,
     {{0, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {1, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0}}}},
    {"UnknownNonCpuLines",
     "telegraf-kernel-1cpu-extra-lines.stat",
     true,
     1,
     {{0, {6796, 252, 5655, 10444977, 175, 0, 101, 0, 0, 0}}}},
    {"VeryLongIntrLine",
     "procfs-fixtures-8cpu.stat",
     true,
     8,
     {{0, {44490, 19, 21045, 1087069, 220, 1, 3410, 0, 0, 0}},
      {7, {29098, 268, 10164, 1139282, 555, 0, 31, 0, 0, 0}}}},
    {"EightyCpus",
     "gopsutil-issue1514-80cpu.stat",
     true,
     80,
     {{0, {8786, 70, 6308, 137988080, 26, 0, 67, 0, 0, 0}},
      {79, {4488, 164, 2359, 138094227, 44, 0, 2, 0, 0, 0}}}},
    // cpu22 is offline: row 22 holds cpu23's line.
    {"GapInLabels",
     "below-24cpu-offline-cpu22.stat",
     true,
     23,
     {{21, {5935027, 455253, 3052007, 230250433, 209736, 0, 45325, 0, 0, 0}},
      {22, {5937943, 460201, 3057286, 230166670, 230819, 0, 42628, 0, 0, 0}}}},
    // Guest and guest_nice are read into the row even though no sum uses them.
    {"CpuLinesOnlyWithGuest",
     "libvirt-24cpu-kvmhost-cpulines-only.stat",
     true,
     24,
     {{0, {748997, 24, 320851, 75399241, 5295, 22050, 104702, 0, 331814, 1}},
      {23, {640804, 11, 244148, 75753872, 1026, 13061, 7820, 0, 479032, 0}}}},
    // Kernels before 2.6.33 print fewer than ten counters.
    {"NineColumns", "loadmeter-32cpu-9col.stat", false, 0, {}},
    {"SevenColumns", "sysstat-root6-7col-t0.stat", false, 0, {}},
    {"EmptyFile", "gopsutil-times_empty.stat", false, 0, {}},

    // Hand-written files, one fault or boundary each.
    {"AggregateOnly", "aggregate-only.stat", false, 0, {}},
    {"BareCpuLine", "bare-cpu-line.stat", false, 0, {}},
    // Only a blank at index 3 marks the aggregate, so a tab makes a row.
    {"TabAfterCpuLabel",
     "tab-after-cpu-label.stat",
     true,
     2,
     {{0, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}},
    {"NumberPast64Bits", "number-past-64-bits.stat", false, 0, {}},
    {"Max64BitCounter",
     "max-64-bit-counter.stat",
     true,
     1,
     {{0, {kMax, 0, 0, 0, 0, 0, 0, 0, 0, kMax}}}},
    {"ExtraNumbersIgnored",
     "extra-numbers-after-tenth.stat",
     true,
     2,
     {{0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}},
    {"FileEndsAfterTenthNumber",
     "cpu-line-last-without-newline.stat",
     true,
     1,
     {{0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}},
    // Rows already filled must not turn a bad later line into a success.
    {"ShortLineAfterGoodRows", "short-line-after-good-rows.stat", false, 0, {}},
    {"NonNumberCounter", "non-number-counter.stat", false, 0, {}},
};

class ReadFileTest : public testing::TestWithParam<ReadCase> {
 protected:
  // Warms up the standard library's lazily built locale caches, so that the
  // allocation counts below see only what the reader itself keeps.
  static void SetUpTestSuite() {
    UtilizationMonitor monitor(1, 0.5, 0.5);
    Snapshot warm(monitor);
    warm.Read(FixturePath("pcp-cgroups-root-002-4cpu-t0.stat"));
  }
};

TEST_P(ReadFileTest, ReadsRowsOrFailsLeavingTable) {
  const ReadCase& c = GetParam();
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Snapshot snap(monitor);
  snap.FillSentinel();
  unsigned long long** const before = snap.table;
  const long liveBefore = gLiveAllocations;

  const bool ok = snap.Read(FixturePath(c.file));
  ASSERT_EQ(c.ok, ok);

  if (!ok) {
    if (CountingAllocations()) {
      EXPECT_EQ(liveBefore, gLiveAllocations) << "a failed read kept memory";
    }
    snap.ExpectSentinel(before);
    return;
  }
  if (CountingAllocations()) {
    // The old table (pointer array plus two rows) is gone, the new one kept.
    EXPECT_EQ(liveBefore - 3 + (c.count + 1), gLiveAllocations);
  }
  ASSERT_EQ(c.count, snap.count);
  ASSERT_NE(nullptr, snap.table);
  for (const RowWant& want : c.rows) {
    EXPECT_EQ(want.values, RowOf(snap.table[want.index]))
        << "row " << want.index;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ReadFileTest, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                           return std::string(info.param.name);
                         });

// The numbered read gives the same rows as the plain one, with each row's
// number from its label: offline CPUs leave gaps, a label without digits -1.
TEST(ReaderTest, NumberedReadKeepsTheKernelsCpuNumbers) {
  struct NumberCase {
    const char* file;
    std::vector<int> numbers;
  };
  std::vector<int> offline22;
  for (int cpu = 0; cpu < 24; ++cpu) {
    if (cpu != 22) offline22.push_back(cpu);
  }
  const NumberCase cases[] = {
      {"below-24cpu-offline-cpu22.stat", offline22},
      {"sysstat-root3-t2.stat", {0, 1, 2, 3, 4, 5, 7}},
      {"tab-after-cpu-label.stat", {-1, 0}},
  };
  UtilizationMonitor monitor(1, 0.5, 0.5);
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.file);
    Snapshot plain(monitor);
    Snapshot numbered(monitor);
    std::vector<int> numbers;
    ASSERT_TRUE(plain.Read(FixturePath(c.file)));
    ASSERT_TRUE(monitor.readNumberedPerCpuStats(
        numbered.table, numbered.count, numbers, FixturePath(c.file).c_str()));
    EXPECT_EQ(c.numbers, numbers);
    ASSERT_EQ(plain.count, numbered.count);
    for (int i = 0; i < plain.count; ++i) {
      EXPECT_EQ(RowOf(plain.table[i]), RowOf(numbered.table[i])) << "row " << i;
    }
  }
  // A failed read leaves the numbers as they were, like the table.
  Snapshot snap(monitor);
  std::vector<int> numbers(1, 42);
  EXPECT_FALSE(monitor.readNumberedPerCpuStats(
      snap.table, snap.count, numbers,
      FixturePath("short-line-after-good-rows.stat").c_str()));
  EXPECT_EQ(std::vector<int>(1, 42), numbers);
}

TEST(ReaderTest, AcceptsNullOldTable) {
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Snapshot snap(monitor);
  ASSERT_TRUE(snap.Read(FixturePath("telegraf-kernel-1cpu-extra-lines.stat")));
  EXPECT_EQ(1, snap.count);
  EXPECT_EQ(6796u, snap.table[0][0]);
}

TEST(ReaderTest, MissingFileLeavesTable) {
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Snapshot snap(monitor);
  snap.FillSentinel();
  unsigned long long** const before = snap.table;

  EXPECT_FALSE(snap.Read(FixturePath("no-such-file.stat")));
  snap.ExpectSentinel(before);
}

// Files that open but cannot be read: the read fails, whatever came before.
TEST(ReaderTest, ReadErrorsFailTheRead) {
  struct ErrorCase {
    const char* name;
    std::string path;
  };
  const ErrorCase cases[] = {
      // read() fails with EISDIR.
      {"Directory", UM_FIXTURE_DIR},
      // read() at offset 0, which nothing maps, fails with EIO.
      {"UnmappedMemory", "/proc/self/mem"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    UtilizationMonitor monitor(1, 0.5, 0.5);
    Snapshot snap(monitor);
    snap.FillSentinel();
    unsigned long long** const before = snap.table;
    const long liveBefore = gLiveAllocations;
    EXPECT_FALSE(snap.Read(c.path));
    snap.ExpectSentinel(before);
    if (CountingAllocations()) {
      EXPECT_EQ(liveBefore, gLiveAllocations) << "a failed read kept memory";
    }
  }
}

std::string FileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// Feeds `content` into a pipe's write end a piece at a time, then closes it.
// Non-blocking with a deadline, so that a reader that never reads cannot
// hang the test. For a named FIFO, fd is -1 and `fifo` is opened for writing
// once a reader has it open.
void FeedPipe(int fd, const std::string& fifo, const std::string& content,
              size_t piece) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t done = 0;
  while (done < content.size() && std::chrono::steady_clock::now() < deadline) {
    const size_t n = std::min(piece, content.size() - done);
    const ssize_t wrote = ::write(fd, content.data() + done, n);
    if (wrote > 0) {
      done += static_cast<size_t>(wrote);
      // A pause between pieces, so that the reader gets short reads.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else if (wrote < 0 && errno == EAGAIN) {
      pollfd p = {fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      break;
    }
  }
  ::close(fd);
}

enum PipeKind { kNamedFifo, kDevFd };

struct PipeCase {
  const char* name;
  PipeKind kind;
  const char* file;  // fed through the pipe, and read as a file to compare
  size_t piece;
  bool reads;  // whether that file reads, so that a lost fixture shows
};

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

const PipeCase kPipeCases[] = {
    {"NamedFifoSmall", kNamedFifo, "pcp-cgroups-root-002-4cpu-t0.stat", 64,
     true},
    {"NamedFifoTwentyFourCpus", kNamedFifo,
     "libvirt-24cpu-kvmhost-cpulines-only.stat", 500, true},
    // 130 KB, twice a pipe's capacity: the writer waits for the reader.
    {"NamedFifoLongIntrLine", kNamedFifo, "procfs-fixtures-8cpu.stat", 4096,
     true},
    // The /dev/fd/N a shell's <(...) passes.
    {"DevFdTwentyFourCpus", kDevFd, "libvirt-24cpu-kvmhost-cpulines-only.stat",
     1000, true},
    {"DevFdLongIntrLine", kDevFd, "procfs-fixtures-8cpu.stat", 65536, true},
    {"DevFdMalformed", kDevFd, "non-number-counter.stat", 16, false},
    {"DevFdEmpty", kDevFd, "gopsutil-times_empty.stat", 16, false},
};

class PipeTest : public testing::TestWithParam<PipeCase> {};

// A pipe cannot be read twice: the reader must get the same result from it
// as from the file whose bytes go through it.
TEST_P(PipeTest, ReadsAsTheFileDoes) {
  const PipeCase& c = GetParam();
  const std::string file = FixturePath(c.file);
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Snapshot expected(monitor);
  const bool expectedOk = expected.Read(file);
  ASSERT_EQ(c.reads, expectedOk) << "the file itself";

  std::string path;
  std::string fifoDir;
  int writeEnd = -1;
  int readEnd = -1;
  if (c.kind == kNamedFifo) {
    char dir[] = "/tmp/reader-fifo-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dir));
    fifoDir = dir;
    path = fifoDir + "/stat";
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
  } else {
    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    readEnd = fds[0];
    writeEnd = fds[1];
    path = "/dev/fd/" + std::to_string(readEnd);
  }
  std::thread writer(FeedPipe, writeEnd, path, FileContent(file), c.piece);

  Snapshot snap(monitor);
  snap.FillSentinel();
  unsigned long long** const before = snap.table;
  const bool ok = snap.Read(path);
  writer.join();
  if (readEnd >= 0) ::close(readEnd);
  if (!fifoDir.empty()) {
    ::unlink(path.c_str());
    ::rmdir(fifoDir.c_str());
  }

  ASSERT_EQ(expectedOk, ok);
  if (!ok) {
    snap.ExpectSentinel(before);
    return;
  }
  ASSERT_EQ(expected.count, snap.count);
  for (int i = 0; i < snap.count; ++i) {
    EXPECT_EQ(RowOf(expected.table[i]), RowOf(snap.table[i])) << "row " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Pipes, PipeTest, testing::ValuesIn(kPipeCases),
                         [](const testing::TestParamInfo<PipeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ReaderTest, DefaultPathReadsLiveProcStat) {
  int perCpuLines = 0;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "cpu") == 0 && line.size() > 3 && line[3] != ' ') {
      ++perCpuLines;
    }
  }

  UtilizationMonitor monitor(1, 0.5, 0.5);
  Snapshot snap(monitor);
  ASSERT_TRUE(monitor.readPerCpuStats(snap.table, snap.count));
  EXPECT_GE(snap.count, 1);
  // CPU hotplug between the two reads would change this; nothing does here.
  EXPECT_EQ(perCpuLines, snap.count);
}

// Fails each allocation of a read in turn: every failure must surface as
// std::bad_alloc with the caller's table intact and nothing kept, never as a
// false "bad file" result.
TEST(ReaderTest, AllocationFailureLeavesTableAndKeepsNothing) {
  if (!CountingAllocations()) GTEST_SKIP() << "allocator not replaceable";
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Snapshot snap(monitor);
  snap.FillSentinel();
  unsigned long long** const before = snap.table;
  const std::string path = FixturePath("pcp-cgroups-root-002-4cpu-t0.stat");

  bool completed = false;
  for (long k = 0; k < 10000 && !completed; ++k) {
    const long liveBefore = gLiveAllocations;
    bool threw = false;
    bool ok = false;
    gAllocationsBeforeFailure = k;
    try {
      ok = snap.Read(path);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool reached = gAllocationsBeforeFailure == -1;
    gAllocationsBeforeFailure = -1;

    if (!reached) {
      // The read needed fewer than k + 1 allocations: it ran to the end.
      ASSERT_TRUE(ok) << "allocation " << k;
      completed = true;
      break;
    }
    ASSERT_TRUE(threw) << "allocation " << k << " failed, read returned " << ok;
    EXPECT_EQ(liveBefore, gLiveAllocations) << "allocation " << k;
    snap.ExpectSentinel(before);
    if (HasFailure()) break;
  }
  EXPECT_TRUE(completed);
  EXPECT_EQ(4, snap.count);
}

TEST(MatrixTest, RowsAreZeroed) {
  UtilizationMonitor monitor(1, 0.5, 0.5);
  unsigned long long** table = monitor.allocateMatrix(3);
  ASSERT_NE(nullptr, table);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(nullptr, table[i]);
    EXPECT_EQ(Row{}, RowOf(table[i])) << "row " << i;
  }
  monitor.freeMatrix(table, 3);
}

TEST(MatrixTest, EmptyAndNullTablesAreReleased) {
  UtilizationMonitor monitor(1, 0.5, 0.5);
  const long liveBefore = gLiveAllocations;
  monitor.freeMatrix(monitor.allocateMatrix(0), 0);
  monitor.freeMatrix(nullptr, 4);
  monitor.freeMatrix(nullptr, 0);
  if (CountingAllocations()) {
    EXPECT_EQ(liveBefore, gLiveAllocations);
  }
}

TEST(MatrixTest, NegativeCountThrowsBeforeAllocating) {
  UtilizationMonitor monitor(1, 0.5, 0.5);
  const long liveBefore = gLiveAllocations;
  EXPECT_THROW(monitor.allocateMatrix(-1), std::bad_array_new_length);
  if (CountingAllocations()) {
    EXPECT_EQ(liveBefore, gLiveAllocations);
  }
}

TEST(DoubleArrayTest, ZeroedEmptyAndNegative) {
  UtilizationMonitor monitor(1, 0.5, 0.5);
  double* three = monitor.allocateDoubleArray(3);
  ASSERT_NE(nullptr, three);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0.0, three[i]) << "element " << i;
  monitor.freeDoubleArray(three);

  double* empty = monitor.allocateDoubleArray(0);
  EXPECT_NE(nullptr, empty);
  monitor.freeDoubleArray(empty);
  monitor.freeDoubleArray(nullptr);

  EXPECT_THROW(monitor.allocateDoubleArray(-1), std::bad_array_new_length);
}

}  // namespace
