// The replay programs (kv-fuzz-replay-<name>): a fuzz target built with KV_FUZZ_REPLAY and
// fuzz_replay_main.cpp, whose main runs every file of the folders and files it is given through
// the target once, so that a target's corpus runs as a plain test (any compiler, no libFuzzer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// What the target adds to the replay's closing line (", 7 loaded"), or "". Every target built
// for replay defines it.
std::string KvFuzzReplayNote();
