// Collect() and serialization from several threads at once while another
// thread starts and stops the monitor over and over, on the live /proc/stat
// with no pause between samples. Meant above all for the tsan and asan
// builds; on its own it checks every scrape is coherent.

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utilization_monitor.hpp"
#include "utilization_monitor_prometheus.hpp"
#include "violations.hpp"

namespace {

const int kReaders = 4;
const int kCycles = 40;

using stage::Violations;

// Checks one scrape; `lastSamples` is this reader's previous count.
void check(const std::vector<prometheus::MetricFamily>& families,
           double* lastSamples, Violations* violations) {
  bool hasRatio = false;
  double samples = -1.0;
  for (const auto& f : families) {
    if (f.name == "utilization_monitor_cause") {
      // A state set: five series, each with its cause, exactly one set.
      int set = 0;
      for (const auto& m : f.metric) {
        if (m.gauge.value == 1.0) ++set;
        if (m.gauge.value != 0.0 && m.gauge.value != 1.0) {
          violations->note("a cause series is neither 0 nor 1");
        }
        if (m.label.size() != 2 || m.label[0].name != "cause") {
          violations->note("a cause series without its label");
        }
      }
      if (f.metric.size() != 5 || set != 1) {
        violations->note("utilization_monitor_cause: not five series, one set");
      }
      continue;
    }
    if (f.metric.size() != 1) {
      violations->note(f.name + ": not one sample");
      return;
    }
    const prometheus::ClientMetric& m = f.metric[0];
    // build_info carries its version and scope besides.
    const size_t labels = f.name == "utilization_monitor_build_info" ? 3 : 1;
    bool constant = false;
    for (const auto& label : m.label) {
      constant = constant || (label.name == "host" && label.value == "a");
    }
    if (m.label.size() != labels || !constant) {
      violations->note(f.name + ": constant label missing");
    }
    const bool isRatio = f.name.size() > 6 &&
                         f.name.compare(f.name.size() - 6, 6, "_ratio") == 0;
    if (f.name == "utilization_monitor_smoothed_ratio" ||
        f.name == "utilization_monitor_raw_ratio") {
      hasRatio = true;
    }
    // Every host-scope ratio, the load figures' among them, is a share;
    // but pressure's stall clock and the monitor's are read a moment apart,
    // which with no pause between samples (and valgrind's slow threads) can
    // be a good part of a cycle: its share may pass 1, as measured.
    const bool isPressure =
        f.name.compare(0, 33, "utilization_monitor_cpu_pressure_") == 0;
    if (isRatio) {
      const double v = m.gauge.value;
      if (!std::isfinite(v) || v < 0.0 || (!isPressure && v > 1.0)) {
        std::ostringstream out;
        out << f.name << " = " << v;
        violations->note(out.str());
      }
    } else if (f.name == "utilization_monitor_samples_total") {
      samples = m.counter.value;
    } else if (f.name == "utilization_monitor_running") {
      if (m.gauge.value != 0.0 && m.gauge.value != 1.0) {
        violations->note("running is neither 0 nor 1");
      }
    }
  }
  if (samples < 0.0) violations->note("no sample count");
  if (hasRatio && samples < 1.0) {
    violations->note("ratios shown with no sample counted");
  }
  if (samples < *lastSamples) violations->note("sample count went back");
  *lastSamples = samples;
}

TEST(CollectorConcurrencyTest, CollectWhileStartingAndStopping) {
  UtilizationMonitor monitor(0, 0.5, 0.8);
  const UtilizationCollector collector(monitor, {{"host", "a"}});
  std::atomic<bool> done(false);
  std::atomic<long> scrapes(0);
  Violations violations;

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      const prometheus::TextSerializer serializer;
      double lastSamples = 0.0;
      long mine = 0;
      // At least one scrape each, however the threads are scheduled.
      while (!done.load() || mine == 0) {
        const std::vector<prometheus::MetricFamily> families =
            collector.Collect();
        check(families, &lastSamples, &violations);
        if (serializer.Serialize(families).empty()) {
          violations.note("empty text");
        }
        ++mine;
      }
      scrapes += mine;
    });
  }

  // Start and stop from this one thread, as the monitor requires; every
  // other cycle lets at least one sample through first.
  bool sampled = false;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    monitor.start();
    if (cycle % 2 == 0) {
      sampled |= monitor.waitForNewSample(monitor.getEwmaSampleCount(), 30000);
    }
    monitor.stop();
  }
  done = true;
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(violations.first(), "");
  EXPECT_TRUE(sampled) << "no sample came from the live /proc/stat";
  EXPECT_GE(scrapes.load(), kReaders);
}

}  // namespace
