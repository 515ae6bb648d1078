// The exporter's conventions, part by part: the process_* reading on a
// staged /proc tree with hand-worked figures and on this very process, the
// families made from it, Accept-Encoding's q-values, gzip through zlib and
// the landing page's escaping.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "gzip.hpp"
#include "landing_page.hpp"
#include "process_metrics.hpp"
#include "process_reading.hpp"

namespace utilmon {
namespace {

// A scratch /proc: ROOT/stat and ROOT/1234/{stat,limits,fd/}.
class StagedProc : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so no test runs against a half-built
  // tree.
  void SetUp() override {
    // mkdtemp writes the final name over the six X's in place, so this has to be a writable array,
    // not a pointer to a literal.
    char name[] = "/tmp/process-reading-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    ASSERT_EQ(mkdir((root_ + "/1234").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/1234/fd").c_str(), 0755), 0);
    source_.procRoot = root_;
    source_.pid = "1234";
    // Fixed here rather than asked of the system, so that the expected figures come out the same
    // on any machine.
    source_.ticksPerSecond = 100;
    source_.pageSize = 4096;
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  // Replaces a file of that name. The stream is a temporary, so the text is flushed and the file
  // closed before put returns and a reading can follow. The directory has to exist already.
  void put(const std::string& name, const std::string& text) {
    std::ofstream(root_ + "/" + name) << text;
  }
  // proc(5)'s fields 3..52 with utime (14), stime (15), starttime (22),
  // vsize (23) and rss (24) as given, behind a command name with spaces
  // and parentheses in it.
  void putStat(const std::string& utime, const std::string& stime, const std::string& start,
               const std::string& vsize, const std::string& rss) {
    // The name holds both ") " and spaces, so a reader that stops at the first closing
    // parenthesis, or counts words from the start, lands on the wrong fields. The last parenthesis
    // is the one that ends the name.
    std::string text = "1234 (a) b (c) ";
    // Each field without a value of its own holds its number, so a reader that is off by one shows
    // it: taking field 13 for utime would yield 13 ticks.
    for (int field = 3; field <= 52; ++field) {
      text += field == 3    ? "S"
              : field == 14 ? utime
              : field == 15 ? stime
              : field == 22 ? start
              : field == 23 ? vsize
              : field == 24 ? rss
                            : std::to_string(field);
      text += field == 52 ? "\n" : " ";
    }
    put("1234/stat", text);
  }
  // The hard limit differs from each soft value the tests pass, and the neighbouring rows hold
  // other figures, so reading the wrong column or row gives a wrong result.
  void putLimits(const std::string& soft) {
    put("1234/limits",
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max cpu time              unlimited            unlimited            seconds   \n"
        "Max open files            " + soft + "                 524288               files     \n"
        "Max locked memory         8388608              8388608              bytes     \n");
  }

  std::string root_;
  ProcessSource source_;
};

TEST_F(StagedProc, ReadsHandWorkedFigures) {
  putStat("250", "125", "4200", "123456789", "300");
  put("stat", "cpu  1 2 3 4\nintr 5\nbtime 1700000000\nprocesses 9\n");
  putLimits("1024");
  // The gap before 7 tells counting from guessing: four entries make 4, where the highest number
  // plus one would make 8.
  for (const char* fd : {"0", "1", "2", "7"}) put(std::string("1234/fd/") + fd, "");
  const ProcessReading reading = readProcess(source_);
  ASSERT_TRUE(reading.hasStat);
  EXPECT_DOUBLE_EQ(reading.cpuSeconds, 3.75);            // (250 + 125) / 100
  EXPECT_DOUBLE_EQ(reading.residentBytes, 1228800.0);    // 300 x 4096
  EXPECT_DOUBLE_EQ(reading.virtualBytes, 123456789.0);
  ASSERT_TRUE(reading.hasStartTime);
  EXPECT_DOUBLE_EQ(reading.startTimeSeconds, 1700000042.0);  // btime + 4200 / 100
  ASSERT_TRUE(reading.hasOpenFds);
  EXPECT_DOUBLE_EQ(reading.openFds, 4.0);
  ASSERT_TRUE(reading.hasMaxFds);
  EXPECT_DOUBLE_EQ(reading.maxFds, 1024.0);

  // Another clock rate and page size scale the same counts.
  source_.ticksPerSecond = 250;
  source_.pageSize = 65536;
  const ProcessReading other = readProcess(source_);
  EXPECT_DOUBLE_EQ(other.cpuSeconds, 1.5);
  EXPECT_DOUBLE_EQ(other.residentBytes, 300.0 * 65536);
  EXPECT_DOUBLE_EQ(other.startTimeSeconds, 1700000016.8);
}

TEST_F(StagedProc, LeavesOutWhatItCannotRead) {
  // In the stat column, "ok" and "rss" are markers that the loop below turns into a full line by
  // putStat; other text is written as it stands.
  struct Case {
    const char* what;
    const char* stat;   // null: no file
    const char* boot;   // /proc/stat
    const char* limit;  // soft "Max open files"; null: no file
    bool hasStat, hasStart, hasMax;
    double maxFds;
  };
  // Each part fails by itself: without btime the start time goes but CPU and memory stay. Within
  // the process's stat line it is all or nothing: a negative rss costs the CPU figures and the
  // start time too. The short line ends at field 6, before utime. "12x" is refused whole, not read
  // as 12, while "unlimited" is a real reading of infinity.
  const Case cases[] = {
      {"nothing there", nullptr, nullptr, nullptr, false, false, false, 0},
      {"no btime", "ok", "cpu 1 2 3\n", "4096", true, false, true, 4096},
      {"unlimited", "ok", "btime 5\n", "unlimited", true, true, true, INFINITY},
      {"garbled limit", "ok", "btime 5\n", "12x", true, true, false, 0},
      {"short stat", "1234 (x) S 1 2 3\n", "btime 5\n", "1", false, false, true, 1},
      {"no parenthesis", "1234 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22\n",
       "btime 5\n", "1", false, false, true, 1},
      {"negative rss", "rss", "btime 5\n", "1", false, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files of the case before would otherwise be read again where this one stages none. The
    // result of unlink is ignored because a file may well be absent, as in the first round.
    for (const char* name : {"stat", "1234/stat", "1234/limits"}) {
      unlink((root_ + "/" + name).c_str());
    }
    if (c.stat == nullptr) {
      // No process at all: no fd/ either.
    } else if (std::string(c.stat) == "ok") {
      putStat("1", "2", "3", "4", "5");
    } else if (std::string(c.stat) == "rss") {
      putStat("1", "2", "3", "4", "-5");
    } else {
      put("1234/stat", c.stat);
    }
    if (c.boot != nullptr) put("stat", c.boot);
    if (c.limit != nullptr) putLimits(c.limit);
    // An empty fd/ still counts as a reading, of zero descriptors, so the directory itself has to
    // go. rmdir can do it because this test puts nothing in there; the end of the loop makes it
    // again for the next case.
    if (c.stat == nullptr) rmdir((root_ + "/1234/fd").c_str());
    const ProcessReading reading = readProcess(source_);
    EXPECT_EQ(reading.hasStat, c.hasStat);
    EXPECT_EQ(reading.hasStartTime, c.hasStart);
    EXPECT_EQ(reading.hasMaxFds, c.hasMax);
    if (c.hasMax) {
      EXPECT_EQ(reading.maxFds, c.maxFds);
    }
    EXPECT_EQ(reading.hasOpenFds, c.stat != nullptr);
    const std::vector<prometheus::MetricFamily> families = processFamilies(reading);
    // The stat line yields three families (CPU, virtual and resident memory), and start time,
    // limit and open descriptors one each. "unlimited" makes 3 + 1 + 1 + 1 = 6, "short stat" 0 + 0
    // + 1 + 1 = 2.
    EXPECT_EQ(families.size(), (c.hasStat ? 3u : 0u) + (c.hasStart ? 1u : 0u) +
                                   (c.hasMax ? 1u : 0u) + (c.stat != nullptr ? 1u : 0u));
    if (c.stat == nullptr) mkdir((root_ + "/1234/fd").c_str(), 0755);
  }
}

TEST_F(StagedProc, ServesTheFamiliesAsPrometheusClientsDo) {
  putStat("250", "125", "4200", "123456789", "300");
  put("stat", "btime 1700000000\n");
  putLimits("1024");
  for (const char* fd : {"0", "1", "2"}) put(std::string("1234/fd/") + fd, "");
  // The whole text is compared, so the order of the families counts as well as names, help and
  // types. Large values have to come out in full digits, not rounded or with an exponent.
  const std::string text =
      prometheus::TextSerializer().Serialize(processFamilies(readProcess(source_)));
  EXPECT_EQ(text,
            "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total 3.75\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 3\n"
            "# HELP process_max_fds Maximum number of open file descriptors.\n"
            "# TYPE process_max_fds gauge\n"
            "process_max_fds 1024\n"
            "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
            "# TYPE process_virtual_memory_bytes gauge\n"
            "process_virtual_memory_bytes 123456789\n"
            "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "process_resident_memory_bytes 1228800\n"
            "# HELP process_start_time_seconds Start time of the process since unix epoch in "
            "seconds.\n"
            "# TYPE process_start_time_seconds gauge\n"
            "process_start_time_seconds 1700000042\n");
}

// User and system time together, as process_cpu_seconds_total counts them. The check is an EXPECT
// because gtest's ASSERT macros need a function that returns void.
double cpuSecondsOfRusage() {
  struct rusage usage;
  EXPECT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// This process, against what the system says about it by other means.
TEST(ProcessReadingTest, LiveFiguresOfThisProcessAreSane) {
  const ProcessSource self = ProcessSource::self();
  EXPECT_EQ(self.ticksPerSecond, sysconf(_SC_CLK_TCK));
  EXPECT_EQ(self.pageSize, sysconf(_SC_PAGESIZE));
  const ProcessReading before = readProcess(self);
  ASSERT_TRUE(before.hasStat && before.hasStartTime && before.hasOpenFds && before.hasMaxFds);

  // CPU time: what getrusage counts, to within the kernel's tick, and
  // growing with work done.
  const double tick = 1.0 / self.ticksPerSecond;
  // utime and stime are each counted in ticks, hence two of them; the rest allows for time spent
  // between the two readings. At 100 ticks a second the margin is 0.07 s.
  EXPECT_NEAR(before.cpuSeconds, cpuSecondsOfRusage(), 2 * tick + 0.05);
  // volatile keeps the compiler from dropping the loop, whose result nobody uses.
  volatile double sink = 0;
  const double started = cpuSecondsOfRusage();
  // Measured in CPU time, not wall time, so a busy machine makes the loop last longer but not do
  // less. Asking for 0.1 s of the 0.2 s spent leaves room for tick rounding.
  while (cpuSecondsOfRusage() - started < 0.2) {
    for (int i = 0; i < 100000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
  }
  EXPECT_GT(readProcess(self).cpuSeconds, before.cpuSeconds + 0.1);

  // Memory: resident within virtual, and what getrusage's peak allows.
  struct rusage usage;
  ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_GT(before.residentBytes, 0);
  EXPECT_LT(before.residentBytes, before.virtualBytes);
  // Linux gives ru_maxrss in KiB. The peak is taken after the reading, so it covers that moment
  // too; one page is allowed on top.
  EXPECT_LE(before.residentBytes, usage.ru_maxrss * 1024.0 + self.pageSize);

  // Descriptors: ten pipes more are twenty more; the limit is getrlimit's.
  int pipes[10][2];
  for (auto& pipe : pipes) ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  // Read while the pipes are open, and checked once they are closed. A descriptor that the reading
  // itself holds open would count in both figures and cancel out. The second check also shows that
  // repeated readings leave none behind.
  const ProcessReading opened = readProcess(self);
  for (auto& pipe : pipes) {
    close(pipe[0]);
    close(pipe[1]);
  }
  EXPECT_EQ(opened.openFds, before.openFds + 20);
  EXPECT_EQ(readProcess(self).openFds, before.openFds);
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(before.maxFds, static_cast<double>(limit.rlim_cur));

  // Started after boot and before now, and this test has not run for hours.
  const double now = static_cast<double>(std::time(nullptr));
  // std::time drops the fraction of a second, so a start within the current second may seem to lie
  // ahead of it.
  EXPECT_LE(before.startTimeSeconds, now + 1);
  EXPECT_GT(before.startTimeSeconds, now - 3600);
}

TEST(GzipTest, AcceptEncodingHonoursQualities) {
  struct Case {
    const char* header;
    bool gzip;
  };
  // The order of the items does not matter. A quality has at most three decimals, so 0.001 is the
  // least that still accepts and 0.5000 is malformed. A malformed item drops out alone: in
  // "gzip;q=abc, gzip" the second one still counts. Other parameters, such as level, are passed
  // over.
  const Case cases[] = {
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, gzip;q=0.5", true},
      {"gzip;q=1.0", true},
      {"gzip; q=0.001", true},
      {"gzip;Q=0.5", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip; q=0 , deflate", false},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},   // named beats the wildcard
      {"gzip;q=0, *", false},
      {"*;q=0, gzip", true},
      {"", false},
      {"identity", false},
      {"deflate, br", false},
      {"gzipped", false},
      {"gzip;q=2", false},      // malformed: skipped
      {"gzip;q=abc", false},
      {"gzip;q=", false},
      {"gzip;q=0.5000", false},
      {"gzip;q=abc, gzip", true},
      {",,gzip,,", true},
      {"gzip;level=9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.gzip) << c.header;
}

std::string gunzip(const std::string& data) {
  z_stream stream{};
  // 15 is zlib's largest window; adding 16 makes it expect a gzip header, so a zlib or raw deflate
  // stream fails.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);  // gzip only
  std::string result;
  char chunk[4096];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  // Each round empties one chunk. Whole input ends with Z_STREAM_END; input cut short ends the
  // loop as well, with an error once inflate can make no progress, and fails the check below.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so just the filled part of the chunk is taken, which
    // may be nothing for an empty body.
    result.append(chunk, sizeof chunk - stream.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u);  // one member, nothing after it
  inflateEnd(&stream);
  return result;
}

TEST(GzipTest, CompressesToOneGzipMember) {
  std::string metrics;
  for (int i = 0; i < 2000; ++i) {
    metrics += "utilization_monitor_cpu_ratio{cpu=\"" + std::to_string(i) + "\"} 0.25\n";
  }
  std::string noise;
  // A fixed seed gives the same noise in each run, and unsigned arithmetic wraps without undefined
  // behaviour.
  unsigned state = 12345;
  for (int i = 0; i < 100000; ++i) noise += static_cast<char>((state = state * 1103515245 + 12345) >> 16);
  // The edges of size and of content: nothing, one byte, text that shrinks well, and noise that
  // hardly shrinks, so its output is about as long as its input.
  for (const std::string& body : {std::string(), std::string("x"), metrics, noise}) {
    const std::string packed = gzipCompress(body);
    // A gzip member has at least a 10-byte header and an 8-byte trailer, even for an empty body.
    // The first three bytes are gzip's two magic bytes and 8 for deflate.
    ASSERT_GE(packed.size(), 18u);  // header and trailer
    EXPECT_EQ(packed.substr(0, 3), "\x1f\x8b\x08");
    EXPECT_EQ(gunzip(packed), body);
  }
  EXPECT_LT(gzipCompress(metrics).size() * 5, metrics.size());
}

TEST(LandingPageTest, EscapesWhatItPrints) {
  // The ampersands that escaping brings in must not be escaped again: "<" gives "&lt;", not
  // "&amp;lt;".
  EXPECT_EQ(htmlEscaped("a<b>&\"c'd"), "a&lt;b&gt;&amp;&quot;c&#39;d");
  EXPECT_EQ(htmlEscaped("3.1.0"), "3.1.0");
  const std::string page = landingPage({"3.1.0<script>", "container of process \"42\""});
  EXPECT_EQ(page.compare(0, 15, "<!DOCTYPE html>"), 0);
  EXPECT_NE(page.find("<title>utilmon</title>"), std::string::npos);
  EXPECT_NE(page.find("3.1.0&lt;script&gt;"), std::string::npos);
  // This holds just as long as the page has no plain script tag of its own; adding one would break
  // the check without any fault in the escaping.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("container of process &quot;42&quot;"), std::string::npos);
  // The link is relative, so it still leads to the metrics when the page is reached under a path
  // prefix.
  EXPECT_NE(page.find("<a href=\"metrics\">"), std::string::npos);
}

}  // namespace
}  // namespace utilmon
