// Start-up steps of a test program: what a program does right after KvInitLibrary() and before
// anything runs (registering formats and codecs of its own, which the format table takes only
// until its first lookup). A test file declares one at namespace scope:
//
//   const kvtest::TStartupStep kRegisterMine([] { KvRegisterCodec(...); });
//
// and the test main (kv_test_main.cpp) runs every step after KvInitLibrary() and before the
// tests are registered, in no fixed order between files.
#pragma once

namespace kvtest {

class TStartupStep {
 public:
  explicit TStartupStep(void (*step)());
};

}  // namespace kvtest
