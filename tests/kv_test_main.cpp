// The main of every test program: the library is initialised once, as every program's main does,
// before any test runs.
#include <gtest/gtest.h>

#include "io/kvlibrary.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  KvInitLibrary();
  return RUN_ALL_TESTS();
}
