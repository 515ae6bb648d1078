// stat_snapshot.hpp: a whole /proc/stat read into memory at once, and the
// line walk over it. Internal to the library: not installed.

#ifndef UTILIZATION_MONITOR_STAT_SNAPSHOT_HPP_
#define UTILIZATION_MONITOR_STAT_SNAPSHOT_HPP_

#include <cstddef>
#include <cstring>

namespace utilization_monitor_detail {

// The bytes of one file as a single sequence of reads to end of file saw
// them. The buffer is 64-byte aligned: on the machines this runs on, read()
// into a buffer a few bytes off a cache line is several times slower.
class StatSnapshot {
 public:
  StatSnapshot() : raw_(NULL), data_(NULL), size_(0), capacity_(0) {}
  ~StatSnapshot();

  // Opens `path` once and reads it to end of file. Returns false when it
  // cannot be opened or a read fails (a directory, EIO); throws
  // std::bad_alloc with nothing kept.
  bool load(const char* path);

  const char* begin() const { return data_; }
  const char* end() const { return data_ + size_; }

 private:
  StatSnapshot(const StatSnapshot&);
  StatSnapshot& operator=(const StatSnapshot&);
  void reserve(std::size_t capacity);

  void* raw_;
  char* data_;
  std::size_t size_;
  std::size_t capacity_;
};

// Lines as std::getline splits them: at each '\n', and a last line without
// one if it is not empty. Sets [begin, end) to the next line after `at` and
// moves `at` past it; false when none is left.
inline bool nextLine(const char*& at, const char* last, const char*& begin,
                     const char*& end) {
  if (at >= last) return false;
  begin = at;
  const void* newline =
      std::memchr(at, '\n', static_cast<std::size_t>(last - at));
  if (newline == NULL) {
    end = last;
    at = last;
  } else {
    end = static_cast<const char*>(newline);
    at = end + 1;
  }
  return true;
}

// "cpu0 ..." and any other line starting with "cpu" is a per-CPU line; the
// aggregate "cpu  ..." is told apart by the blank at index 3. A line of just
// "cpu" counts as per-CPU, and then fails to parse.
inline bool isPerCpuLine(const char* begin, const char* end) {
  const std::ptrdiff_t length = end - begin;
  if (length < 3 || begin[0] != 'c' || begin[1] != 'p' || begin[2] != 'u') {
    return false;
  }
  return !(length >= 4 && begin[3] == ' ');
}

// Where the line's first word ends: its first C-locale blank, or its end.
inline const char* labelEnd(const char* begin, const char* end) {
  while (begin < end) {
    const char c = *begin;
    if (c == ' ' || (c >= '\t' && c <= '\r')) break;
    ++begin;
  }
  return begin;
}

// The N of a "cpuN" label in [begin, labelEnd), or -1 when the label is not
// "cpu" followed by decimal digits that fit an int.
inline int cpuNumberOf(const char* begin, const char* labelEnd) {
  const char* at = begin + 3;
  if (at >= labelEnd) return -1;
  long long value = 0;
  for (; at < labelEnd; ++at) {
    if (*at < '0' || *at > '9') return -1;
    value = value * 10 + (*at - '0');
    if (value > 2147483647LL) return -1;
  }
  return static_cast<int>(value);
}

// Per-CPU lines in [begin, end).
int countPerCpuLines(const char* begin, const char* end);

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_STAT_SNAPSHOT_HPP_
