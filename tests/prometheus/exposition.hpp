// exposition.hpp: what a scrape of a collector looks like to the tests: the
// text prometheus-cpp's own serializer writes, its sample lines, and
// promtool's verdict on it.

#ifndef EXPOSITION_HPP_
#define EXPOSITION_HPP_

#include <prometheus/collectable.h>

#include <string>
#include <vector>

namespace exposition {

// Collect() serialized with prometheus::TextSerializer (format 0.0.4).
std::string scrape(const prometheus::Collectable& collectable);

// One sample line: "name{labels} value", labels kept as written.
struct Sample {
  std::string name;
  std::string labels;  // between the braces, empty without any
  double value;
};

// Every sample line of `text`, in order; comment lines are left out.
std::vector<Sample> samples(const std::string& text);

// Path of promtool found on PATH, or empty.
std::string promtoolPath();

// Runs `promtool check metrics` on `text`. Returns its exit status and puts
// what it printed (both streams) into *output.
int promtoolCheckMetrics(const std::string& promtool, const std::string& text,
                         std::string* output);

}  // namespace exposition

#endif  // EXPOSITION_HPP_
