// pressure_file.cpp: reading and parsing pressure stall information.

#include "pressure_file.hpp"

#include <cstring>

namespace utilization_monitor_detail {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The value of "total=" among the line's fields; every field must be
// key=value, and the total a decimal that fits 64 bits.
bool totalOfLine(const char* at, const char* end, unsigned long long& total) {
  bool found = false;
  while (at < end) {
    while (at < end && isBlank(*at)) ++at;
    if (at == end) break;
    const char* const field = at;
    while (at < end && !isBlank(*at)) ++at;
    const char* const equals = static_cast<const char*>(
        std::memchr(field, '=', static_cast<std::size_t>(at - field)));
    if (equals == NULL || equals == field || equals + 1 == at) return false;
    if (equals - field != 5 || std::memcmp(field, "total", 5) != 0) continue;
    if (found) return false;
    unsigned long long v = 0;
    if (!parseSingleCounter(equals + 1, at, v)) return false;
    total = v;
    found = true;
  }
  return found;
}

// Exactly `word` at the start of the line, then a blank.
bool startsWith(const char* line, const char* end, const char* word) {
  const std::size_t n = std::strlen(word);
  return static_cast<std::size_t>(end - line) > n &&
         std::memcmp(line, word, n) == 0 && isBlank(line[n]);
}

}  // namespace

void parsePressure(const char* begin, const char* end, PressureTotals& totals) {
  totals.hasSome = totals.hasFull = false;
  totals.someMicros = totals.fullMicros = 0;
  int someLines = 0;
  int fullLines = 0;
  bool someGood = false;
  bool fullGood = false;
  const char* at = begin;
  while (at < end) {
    const char* nl = static_cast<const char*>(
        std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const char* const lineEnd = nl != NULL ? nl : end;
    if (startsWith(at, lineEnd, "some")) {
      ++someLines;
      someGood = totalOfLine(at + 4, lineEnd, totals.someMicros);
    } else if (startsWith(at, lineEnd, "full")) {
      ++fullLines;
      fullGood = totalOfLine(at + 4, lineEnd, totals.fullMicros);
    }
    at = nl != NULL ? nl + 1 : end;
  }
  // Two lines of one kind leave no telling which is the kernel's.
  totals.hasSome = someLines == 1 && someGood;
  totals.hasFull = fullLines == 1 && fullGood;
  if (!totals.hasSome) totals.someMicros = 0;
  if (!totals.hasFull) totals.fullMicros = 0;
}

bool pressurePercent(bool hasPrev, unsigned long long prevMicros, bool hasCurr,
                     unsigned long long currMicros,
                     unsigned long long prevNanoseconds,
                     unsigned long long currNanoseconds, double& percent) {
  if (!hasPrev || !hasCurr || currMicros < prevMicros ||
      currNanoseconds <= prevNanoseconds) {
    return false;
  }
  // The kernel's stall clock and ours are read a moment apart, so a share
  // may come out slightly above 100; it is left as measured.
  percent = 100.0 * 1000.0 * static_cast<double>(currMicros - prevMicros) /
            static_cast<double>(currNanoseconds - prevNanoseconds);
  return true;
}

void PressureFile::open(const std::string& path) { file_.open(path); }

void PressureFile::close() { file_.close(); }

void PressureFile::read(PressureReading& out) {
  const char* begin = NULL;
  const char* end = NULL;
  // Two lines of a few dozen characters: one read has them all.
  const bool ok = !file_.path().empty() && file_.readShort(begin, end);
  out.monotonicNanoseconds = monotonicNanoseconds();
  if (!ok) {
    out.totals.hasSome = out.totals.hasFull = false;
    out.totals.someMicros = out.totals.fullMicros = 0;
    return;
  }
  parsePressure(begin, end, out.totals);
}

}  // namespace utilization_monitor_detail
