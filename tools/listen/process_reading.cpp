// Whole small files read with plain POSIX calls, and the few fields wanted
// parsed by hand: a scrape must not fail because one file is missing (a
// /proc mounted with hidepid, a kernel without a field).

#include "process_reading.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

namespace utilmon {

namespace {

// stat, limits and /proc/stat on a machine with many CPUs stay well below.
const std::size_t kMaxFileBytes = 1 << 20;

bool readFile(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char chunk[4096];
  bool ok = true;
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || text->size() + static_cast<std::size_t>(got) > kMaxFileBytes) {
      ok = false;
      break;
    }
    if (got == 0) break;
    text->append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return ok;
}

// A whole token of decimal digits, as the kernel prints unsigned fields.
bool parseCount(const std::string& token, unsigned long long* value) {
  if (token.empty() || token.size() > 20) return false;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  *value = std::strtoull(token.c_str(), nullptr, 10);
  return errno == 0;
}

// Fields of PID/stat from the third (state) on: the command name before
// them is in parentheses and may hold spaces and parentheses itself, so
// the fields start after the last ')'.
std::vector<std::string> statFields(const std::string& text) {
  std::vector<std::string> fields;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  while (rest >> field) fields.push_back(field);
  return fields;
}

// Field N of proc(5)'s numbering, in statFields()' vector.
std::size_t statIndex(std::size_t n) { return n - 3; }

bool bootTime(const std::string& procRoot, unsigned long long* seconds) {
  std::string text;
  if (!readFile(procRoot + "/stat", &text)) return false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 6, "btime ") == 0) return parseCount(line.substr(6), seconds);
  }
  return false;
}

void readStat(const ProcessSource& source, ProcessReading* reading) {
  std::string text;
  if (!readFile(source.procRoot + "/" + source.pid + "/stat", &text)) return;
  const std::vector<std::string> fields = statFields(text);
  if (fields.size() <= statIndex(24) || source.ticksPerSecond <= 0) return;
  unsigned long long utime, stime, start, vsize, rss;
  if (!parseCount(fields[statIndex(14)], &utime) || !parseCount(fields[statIndex(15)], &stime) ||
      !parseCount(fields[statIndex(22)], &start) || !parseCount(fields[statIndex(23)], &vsize) ||
      !parseCount(fields[statIndex(24)], &rss)) {
    return;
  }
  const double ticks = static_cast<double>(source.ticksPerSecond);
  reading->hasStat = true;
  reading->cpuSeconds = static_cast<double>(utime + stime) / ticks;
  reading->virtualBytes = static_cast<double>(vsize);
  reading->residentBytes = static_cast<double>(rss) * static_cast<double>(source.pageSize);
  unsigned long long boot;
  if (bootTime(source.procRoot, &boot)) {
    reading->hasStartTime = true;
    reading->startTimeSeconds = static_cast<double>(boot) + static_cast<double>(start) / ticks;
  }
}

void readOpenFds(const ProcessSource& source, ProcessReading* reading) {
  DIR* directory = opendir((source.procRoot + "/" + source.pid + "/fd").c_str());
  if (directory == nullptr) return;
  double count = 0;
  errno = 0;
  while (const struct dirent* entry = readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  const bool complete = errno == 0;
  closedir(directory);
  if (!complete) return;
  reading->hasOpenFds = true;
  reading->openFds = count;
}

// "Max open files            1024                 524288               files"
void readMaxFds(const ProcessSource& source, ProcessReading* reading) {
  std::string text;
  if (!readFile(source.procRoot + "/" + source.pid + "/limits", &text)) return;
  static const char kName[] = "Max open files";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, sizeof kName - 1, kName) != 0) continue;
    std::istringstream values(line.substr(sizeof kName - 1));
    std::string soft;
    values >> soft;
    unsigned long long value;
    if (soft == "unlimited") {
      reading->hasMaxFds = true;
      reading->maxFds = std::numeric_limits<double>::infinity();
    } else if (parseCount(soft, &value)) {
      reading->hasMaxFds = true;
      reading->maxFds = static_cast<double>(value);
    }
    return;
  }
}

}  // namespace

ProcessSource ProcessSource::self() {
  ProcessSource source;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (ticks > 0) source.ticksPerSecond = ticks;
  if (page > 0) source.pageSize = page;
  return source;
}

ProcessReading readProcess(const ProcessSource& source) {
  ProcessReading reading;
  readStat(source, &reading);
  readOpenFds(source, &reading);
  readMaxFds(source, &reading);
  return reading;
}

}  // namespace utilmon
