// utilmon's writes to standard output, which a signal can cut short.

#ifndef UTILMON_OUTPUT_WRITER_HPP_
#define UTILMON_OUTPUT_WRITER_HPP_

#include <atomic>
#include <string>

namespace utilmon {

enum WriteResult {
  kWritten,  // all of it
  kDropped,  // stopping was set while the write waited: the rest is dropped
  kFailed    // the write failed; errno says why
};

// Writes `text` to `fd` whole. A write that blocks (a pipe nobody reads)
// returns with EINTR when a signal with a handler installed without
// SA_RESTART reaches the writing thread; the write then resumes, unless
// `stopping` is set, in which case the rest is dropped.
WriteResult writeWhole(int fd, const std::string& text,
                       const std::atomic<bool>& stopping);

}  // namespace utilmon

#endif  // UTILMON_OUTPUT_WRITER_HPP_
