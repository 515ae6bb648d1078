// utilmon's writes to standard output: plain write(2) calls, so that a
// signal can end a blocked one, which stdio would retry or leave half done.

#include "output_writer.hpp"

#include <errno.h>
#include <unistd.h>

namespace utilmon {

WriteResult writeWhole(int fd, const std::string& text,
                       const std::atomic<bool>& stopping) {
  const char* at = text.data();
  size_t left = text.size();
  while (left > 0) {
    if (stopping) return kDropped;
    const ssize_t n = ::write(fd, at, left);
    if (n > 0) {
      at += n;
      left -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;  // stopping is looked at again first
    } else {
      if (n == 0) errno = EIO;
      return kFailed;
    }
  }
  return kWritten;
}

}  // namespace utilmon
