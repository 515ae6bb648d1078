// descriptor.hpp: a file descriptor that is closed on every way out of the
// scope that opened it.
#ifndef UTILIZATION_MONITOR_DESCRIPTOR_HPP_
#define UTILIZATION_MONITOR_DESCRIPTOR_HPP_

#include <unistd.h>

namespace utilization_monitor_detail {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up, unclosed, to the caller.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  Descriptor(const Descriptor&);
  Descriptor& operator=(const Descriptor&);
  int fd_;
};

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_DESCRIPTOR_HPP_
