// Test main for suites that stage /proc/stat: the mount namespace must be
// entered before any thread exists.

#include <cstdio>

#include "proc_stat_stage.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string reason;
  if (!stage::enterPrivateMountNamespace(&reason)) {
    std::fprintf(stderr, "note: staged /proc/stat tests will skip: %s\n",
                 reason.c_str());
  }
  return RUN_ALL_TESTS();
}
