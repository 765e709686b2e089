// Small helpers of the codec tests: run a reader or writer on bytes in memory with a fresh
// progress record, load bytes as a file through the I/O component, check that a file declaring
// a page its data cannot hold is refused, and build images pixel by pixel.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/kvcodec.h"
#include "io/kvio.h"
#include "io/kvioparams.h"

namespace kvtest {

// Runs `read` over `bytes`; returns whether it set Aborting, and gives the reason it gave in
// `reason` when asked.
inline bool ReadBytes(TKvReadFunction read, const std::vector<uint8_t>& bytes, TKvBitmap& image,
                      TKvIOParams& params, bool previewOnly = false,
                      std::string* reason = nullptr) {
  TKvMemoryStream stream(bytes.data(), bytes.size());
  bool aborting = false;
  std::string why;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  progress.Reason = &why;
  read(stream, image, params, previewOnly, progress);
  if (reason != nullptr) *reason = why;
  return aborting;
}

// What a load through the I/O component made of a file.
struct TLoadOutcome {
  bool Aborting = false;
  std::string Reason;
  bool ImageEmpty = true;
};

// Writes `bytes` to a scratch file called `name` and loads it with a fresh TKvIO.
inline TLoadOutcome LoadAsFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kvload_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / name).string();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  TKvIO io;
  io.LoadFromFile(path);
  std::filesystem::remove_all(dir);
  return {io.Aborting, io.FailureReason(), io.TargetImage()->IsEmpty()};
}

// A file whose header declares a page beyond the limits or beyond what its data can hold.
struct TOversizeCase {
  const char* Name;
  std::vector<uint8_t> File;
  std::string Reason;     // the whole reason expected
  int64_t DeclaredWidth;  // what a preview reads; -1 when the header itself is refused
};

// `read` refuses the case with its reason and allocates nothing, a preview (which allocates
// nothing either) still reads the declared width, and a load through the I/O component under
// `fileName` fails the same way.
inline void ExpectRefusedBeforeAllocation(TKvReadFunction read, const TOversizeCase& c,
                                          const std::string& fileName) {
  SCOPED_TRACE(c.Name);
  TKvBitmap image;
  TKvIOParams params;
  std::string reason;
  EXPECT_TRUE(ReadBytes(read, c.File, image, params, false, &reason));
  EXPECT_EQ(reason, c.Reason);
  EXPECT_TRUE(image.IsEmpty());
  if (c.DeclaredWidth >= 0) {
    TKvIOParams preview;
    EXPECT_FALSE(ReadBytes(read, c.File, image, preview, true));
    EXPECT_EQ(preview.Width, c.DeclaredWidth);
  }
  const TLoadOutcome load = LoadAsFile(fileName, c.File);
  EXPECT_TRUE(load.Aborting);
  EXPECT_EQ(load.Reason, c.Reason);
  EXPECT_TRUE(load.ImageEmpty);
}

inline std::vector<uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Runs `write`; returns the bytes written and sets `aborting` and `reason`.
inline std::vector<uint8_t> WriteBytes(TKvWriteFunction write, TKvBitmap& image,
                                       TKvIOParams& params, bool* aborting = nullptr,
                                       int64_t writeLimit = -1, std::string* reason = nullptr) {
  TKvMemoryStream stream;
  stream.WriteLimit = writeLimit;
  bool flag = false;
  std::string why;
  TKvProgressRec progress;
  progress.Aborting = &flag;
  progress.Reason = &why;
  write(stream, image, params, progress);
  if (aborting != nullptr) *aborting = flag;
  if (reason != nullptr) *reason = why;
  return stream.TakeBytes();
}

// Every pixel of two images of any format equal (colour via GetPixelRGB, and the raw row bytes
// of the significant part for formats of 8 bits or more a pixel).
inline bool SamePixels(TKvBitmap& a, TKvBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat())
    return false;
  for (int y = 0; y < a.Height(); ++y) {
    if (a.PixelFormat() == kv1g) {
      for (int x = 0; x < a.Width(); ++x)
        if (a.GetBit(x, y) != b.GetBit(x, y)) return false;
    } else {
      const size_t n = size_t(a.Width()) * size_t(a.BitCount() / 8);
      if (std::memcmp(a.RowPtr(y), b.RowPtr(y), n) != 0) return false;
    }
  }
  return true;
}

inline uint32_t Le32At(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
         (uint32_t(b[at + 3]) << 24);
}
inline uint16_t Le16At(const std::vector<uint8_t>& b, size_t at) {
  return uint16_t(b[at] | (b[at + 1] << 8));
}

// A deterministic pseudo-random byte sequence (for pixel patterns).
inline uint8_t PatternByte(int x, int y, int salt = 0) {
  uint32_t v = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(salt) * 83492791u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return uint8_t(v);
}

}  // namespace kvtest
