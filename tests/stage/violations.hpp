// violations.hpp: the first thing that went wrong on any of many threads,
// for tests that hammer a monitor from several of them and report once.

#ifndef VIOLATIONS_HPP_
#define VIOLATIONS_HPP_

#include <cmath>
#include <mutex>
#include <sstream>
#include <string>

namespace stage {

class Violations {
 public:
  // Notes `value` unless it is a finite percentage in 0..`upper` (a
  // container's cgroup usage is not clamped at 100).
  void check(const char* what, double value, double upper = 100.0) {
    if (std::isfinite(value) && value >= 0.0 && value <= upper) return;
    std::ostringstream out;
    out << what << " = " << value;
    note(out.str());
  }
  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_.empty()) first_ = what;
  }
  // Empty while nothing went wrong.
  std::string first() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
  }

 private:
  std::mutex mutex_;
  std::string first_;
};

}  // namespace stage

#endif  // VIOLATIONS_HPP_
