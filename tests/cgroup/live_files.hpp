// live_files.hpp: reading and writing the small files of real cgroups in
// the live tests.
#ifndef UTILIZATION_MONITOR_TESTS_LIVE_FILES_HPP_
#define UTILIZATION_MONITOR_TESTS_LIVE_FILES_HPP_

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

// The whole file; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path.c_str());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One write of `text`, as cgroupfs wants it (no O_TRUNC or O_CREAT there).
inline bool writeFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) ==
                  static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

#endif  // UTILIZATION_MONITOR_TESTS_LIVE_FILES_HPP_
