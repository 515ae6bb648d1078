// stat_snapshot.cpp: reading a file whole, to end of file.

#include "stat_snapshot.hpp"

#include "descriptor.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace utilization_monitor_detail {

namespace {

const std::size_t kAlignment = 64;
const std::size_t kMinimumCapacity = 4096;

// The size of the last file read, as the first guess for the next: /proc
// files report a size of 0, and /proc/stat on a large machine is hundreds of
// kilobytes, which would otherwise take a dozen regrowths every read.
std::atomic<std::size_t> lastSize(0);

}  // namespace

StatSnapshot::~StatSnapshot() { ::operator delete(raw_); }

void StatSnapshot::reserve(std::size_t capacity) {
  // Plain operator new, over-allocated and aligned by hand, so that the
  // buffer is one more allocation like any other (and can be failed like
  // one).
  void* raw = ::operator new(capacity + kAlignment - 1);
  char* data = reinterpret_cast<char*>(
      (reinterpret_cast<std::uintptr_t>(raw) + kAlignment - 1) &
      ~static_cast<std::uintptr_t>(kAlignment - 1));
  if (size_ > 0) std::memcpy(data, data_, size_);
  ::operator delete(raw_);
  raw_ = raw;
  data_ = data;
  capacity_ = capacity;
}

bool StatSnapshot::load(const char* path) {
  Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;

  // The reported size is only a guess (0 for /proc files, and any file may
  // change size): reads go on to end of file whatever it said.
  std::size_t guess = lastSize.load(std::memory_order_relaxed);
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    guess = static_cast<std::size_t>(st.st_size);
  }
  // One byte more than the guess, so that the read that finds end of file
  // has room and needs no regrowth.
  std::size_t capacity = guess + 1;
  if (capacity < kMinimumCapacity) capacity = kMinimumCapacity;
  reserve(capacity);

  for (;;) {
    if (size_ == capacity_) reserve(capacity_ * 2);
    const ssize_t n = ::read(fd.get(), data_ + size_, capacity_ - size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    size_ += static_cast<std::size_t>(n);
  }
  lastSize.store(size_, std::memory_order_relaxed);
  return true;
}

int countPerCpuLines(const char* begin, const char* end) {
  int lines = 0;
  const char* at = begin;
  const char* line;
  const char* lineEnd;
  while (nextLine(at, end, line, lineEnd)) {
    if (isPerCpuLine(line, lineEnd)) ++lines;
  }
  return lines;
}

}  // namespace utilization_monitor_detail
