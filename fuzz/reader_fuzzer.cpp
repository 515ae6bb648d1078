// Fuzzes the /proc/stat reader through its path form, on a memfd holding the
// input. Besides surviving every input, a read must either succeed with at
// least one row and exactly the rows an independent parse of the same bytes
// finds, or fail and leave the caller's table and count as they were.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utilization_monitor.hpp"

namespace {

const int kCounters = 10;
typedef std::vector<unsigned long long> Row;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// One unsigned decimal as a formatted stream extraction reads it: blanks
// skipped, an optional sign (a minus negates modulo 2^64), at least one
// digit, no value past 64 bits. Stops at the first character that is not a
// digit.
bool parseNumber(const std::string& s, size_t& at, unsigned long long& out) {
  while (at < s.size() && isSpace(s[at])) ++at;
  bool negative = false;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    negative = s[at] == '-';
    ++at;
  }
  const size_t first = at;
  unsigned long long value = 0;
  bool overflow = false;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
    const unsigned digit = static_cast<unsigned>(s[at] - '0');
    if (value > (~0ULL - digit) / 10) overflow = true;
    value = value * 10 + digit;
    ++at;
  }
  if (at == first || overflow) return false;
  out = negative ? 0ULL - value : value;
  return true;
}

// Per-CPU lines start with "cpu" and are not the aggregate "cpu " line.
bool isPerCpu(const std::string& line) {
  return line.compare(0, 3, "cpu") == 0 && !(line.size() > 3 && line[3] == ' ');
}

// Rows of the per-CPU lines in order, or false if any of them lacks ten
// numbers after its label or there is none.
bool independentParse(const std::string& text, std::vector<Row>& rows) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!isPerCpu(line)) continue;
    size_t at = 0;
    while (at < line.size() && !isSpace(line[at])) ++at;  // the label
    Row row(kCounters);
    for (int i = 0; i < kCounters; ++i) {
      if (!parseNumber(line, at, row[i])) return false;
    }
    rows.push_back(row);
  }
  return !rows.empty();
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "reader_fuzzer: %s\n", what);
  std::abort();
}

int memfd() {
  static const int fd = ::memfd_create("proc-stat-fuzz", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd();
  check(fd >= 0, "memfd_create failed");
  check(::ftruncate(fd, 0) == 0, "ftruncate failed");
  check(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size),
        "pwrite failed");
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  UtilizationMonitor monitor(1, 0.5, 0.5);
  // A table of the caller's, with values no input produces in this spot.
  const int kOldCount = 3;
  unsigned long long** const old = monitor.allocateMatrix(kOldCount);
  for (int i = 0; i < kOldCount; ++i) {
    for (int j = 0; j < kCounters; ++j) old[i][j] = 0xfeed0000ULL + 16 * i + j;
  }
  unsigned long long** table = old;
  int count = kOldCount;

  const bool ok = monitor.readPerCpuStats(table, count, path);

  std::vector<Row> expected;
  const bool expectOk = independentParse(
      std::string(reinterpret_cast<const char*>(data), size), expected);
  check(ok == expectOk, ok ? "read succeeded on a malformed file"
                           : "read failed on a well-formed file");
  if (ok) {
    check(count >= 1, "success with no rows");
    check(table != old, "success kept the old table");
    check(static_cast<size_t>(count) == expected.size(), "row count differs");
    for (int i = 0; i < count; ++i) {
      for (int j = 0; j < kCounters; ++j) {
        check(table[i][j] == expected[i][j], "row values differ");
      }
    }
    // The old table was released by the read.
    monitor.freeMatrix(table, count);
  } else {
    check(table == old && count == kOldCount, "failure replaced the table");
    for (int i = 0; i < kOldCount; ++i) {
      for (int j = 0; j < kCounters; ++j) {
        check(old[i][j] == 0xfeed0000ULL + 16 * i + j,
              "failure changed the old rows");
      }
    }
    monitor.freeMatrix(old, kOldCount);
  }
  return 0;
}
