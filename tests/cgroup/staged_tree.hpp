// staged_tree.hpp: a directory of files a test writes, removed with
// everything in it when the test ends, pass or fail.

#ifndef UTILIZATION_MONITOR_TESTS_STAGED_TREE_HPP_
#define UTILIZATION_MONITOR_TESTS_STAGED_TREE_HPP_

#include <string>

namespace staged {

class Tree {
 public:
  // A fresh directory under $TMPDIR (or /tmp).
  Tree();
  ~Tree();

  const std::string& root() const { return root_; }
  // Writes `text` to root()/relative, making the directories above it.
  void write(const std::string& relative, const std::string& text);
  // Makes root()/relative and the directories above it.
  void mkdirs(const std::string& relative);
  // `text` with every "@" replaced by root().
  std::string rooted(const std::string& text) const;

 private:
  Tree(const Tree&);
  Tree& operator=(const Tree&);
  std::string root_;
};

}  // namespace staged

#endif  // UTILIZATION_MONITOR_TESTS_STAGED_TREE_HPP_
