// exposition.cpp: serializing, splitting sample lines, running promtool.

#include "exposition.hpp"

#include <prometheus/text_serializer.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace exposition {

std::string scrape(const prometheus::Collectable& collectable) {
  return prometheus::TextSerializer().Serialize(collectable.Collect());
}

std::vector<Sample> samples(const std::string& text) {
  std::vector<Sample> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    Sample sample;
    const std::string::size_type brace = line.find('{');
    const std::string::size_type space = line.rfind(' ');
    if (space == std::string::npos) {
      throw std::runtime_error("sample line without a value: " + line);
    }
    if (brace != std::string::npos && brace < space) {
      const std::string::size_type close = line.rfind('}', space);
      sample.name = line.substr(0, brace);
      sample.labels = line.substr(brace + 1, close - brace - 1);
    } else {
      sample.name = line.substr(0, space);
    }
    sample.value = std::stod(line.substr(space + 1));
    result.push_back(sample);
  }
  return result;
}

std::string promtoolPath() {
  const char* path = ::getenv("PATH");
  std::istringstream dirs(path != NULL ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/promtool";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

int promtoolCheckMetrics(const std::string& promtool, const std::string& text,
                         std::string* output) {
  char dir[] = "/tmp/promtool-check-XXXXXX";
  if (::mkdtemp(dir) == NULL) throw std::runtime_error("mkdtemp failed");
  const std::string input = std::string(dir) + "/metrics.txt";
  const std::string log = std::string(dir) + "/output.txt";
  std::ofstream(input.c_str()) << text;
  const std::string command =
      "'" + promtool + "' check metrics < '" + input + "' > '" + log + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(log.c_str());
  std::ostringstream printed;
  printed << in.rdbuf();
  *output = printed.str();
  ::unlink(input.c_str());
  ::unlink(log.c_str());
  ::rmdir(dir);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace exposition
