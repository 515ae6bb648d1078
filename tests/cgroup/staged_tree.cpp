// staged_tree.cpp: a test's own directory tree.

#include "staged_tree.hpp"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace staged {

namespace {

int removeOne(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

Tree::Tree() {
  const char* base = ::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") +
                        "/utilization-monitor-cgroups.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(&name[0]) == NULL) throw std::runtime_error("mkdtemp failed");
  root_ = &name[0];
}

Tree::~Tree() { ::nftw(root_.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS); }

void Tree::mkdirs(const std::string& relative) {
  std::string path = root_;
  std::string::size_type start = 0;
  while (start <= relative.size()) {
    std::string::size_type slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    if (slash > start) {
      path += "/" + relative.substr(start, slash - start);
      ::mkdir(path.c_str(), 0755);
    }
    start = slash + 1;
  }
}

void Tree::write(const std::string& relative, const std::string& text) {
  const std::string::size_type slash = relative.rfind('/');
  if (slash != std::string::npos) mkdirs(relative.substr(0, slash));
  std::ofstream out((root_ + "/" + relative).c_str(),
                    std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + relative);
}

std::string Tree::rooted(const std::string& text) const {
  std::string out;
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    if (text[i] == '@') {
      out += root_;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace staged
