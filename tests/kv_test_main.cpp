// The main of every test program: the library is initialised once, first thing, as every
// program's main does, and the test files' start-up steps run (kv_test_startup.h): before the
// test framework registers the tests, since parameterised suites list the format table's rows
// when they are registered, and that first lookup freezes the table.
#include <gtest/gtest.h>

#include <vector>

#include "io/kvlibrary.h"
#include "kv_test_startup.h"

namespace {

// Filled while the test files' globals are constructed, before main.
std::vector<void (*)()>& StartupSteps() {
  static std::vector<void (*)()> steps;
  return steps;
}

}  // namespace

kvtest::TStartupStep::TStartupStep(void (*step)()) {
  StartupSteps().push_back(step);
}

int main(int argc, char** argv) {
  KvInitLibrary();
  for (void (*step)() : StartupSteps()) step();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
