// The main of every test program: the library is initialised once, first thing, as every
// program's main does: before the test framework registers the tests, since parameterised suites
// list the format table's rows when they are registered.
#include <gtest/gtest.h>

#include "io/kvlibrary.h"

int main(int argc, char** argv) {
  KvInitLibrary();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
