// The TIFF reader: files made by libtiff's own tools from pages we know pixel by pixel, read
// back exactly (every compression, both byte orders, strips, tiles, planes, predictors); the
// directory chain and its faults; EXIF and GPS fields written by exiftool, in TIFF and in
// JPEG files; and the third-party corpus as its manifest says.
#include "io/codecs/tiff/kvtiff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "io/codec_helpers.h"
#include "io/codecs/common/kvbyteorder.h"
#include "io/codecs/common/kvlzwslots.h"
#include "io/codecs/jpeg/kvjpeg.h"
#include "io/codecs/tiff/kvtiffreader.h"
#include "io/corpus.h"
#include "io/kvformats.h"
#include "io/kvioparams.h"
#include "io/kvlibrary.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// --- Outside tools --------------------------------------------------------------------------

bool HaveTool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs a program from an argument vector (no shell) with its output discarded; its exit code.
int RunTool(const std::vector<std::string>& args, std::string* errors = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string errFile =
      (fs::temp_directory_path() / ("kvtiff_err_" + std::to_string(::getpid()))).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (errors != nullptr) {
    std::ifstream in(errFile);
    errors->assign(std::istreambuf_iterator<char>(in), {});
  }
  fs::remove(errFile);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct TScratch {
  fs::path Dir;
  explicit TScratch(const std::string& name)
      : Dir(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    fs::create_directories(Dir);
  }
  ~TScratch() {
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }
  std::string File(const std::string& name) const { return (Dir / name).string(); }
};

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// --- A minimal TIFF writer for fixtures -----------------------------------------------------
//
// Little-endian, uncompressed, one strip; the tags the tools need. Pages of other layouts come
// from libtiff's tiffcp converting these.

struct TTag {
  uint16_t Tag, Type;
  std::vector<uint32_t> Values;  // SHORT or LONG values
  std::vector<uint8_t> Bytes;    // for ASCII / UNDEFINED / BYTE
};

class TTiffBuilder {
 public:
  // A page: its tags and pixel data. Returns the file.
  struct TPage {
    std::vector<TTag> Tags;
    std::vector<uint8_t> Data;
  };

  static std::vector<uint8_t> Build(const std::vector<TPage>& pages, bool bigEndian = false) {
    std::vector<uint8_t> f(8, 0);
    be_ = bigEndian;
    f[0] = f[1] = bigEndian ? 'M' : 'I';
    Put16(f, 2, 42);
    size_t link = 4;
    for (const TPage& page : pages) {
      const uint32_t dataAt = uint32_t(f.size());
      f.insert(f.end(), page.Data.begin(), page.Data.end());
      std::vector<TTag> tags = page.Tags;
      tags.push_back({273, 4, {dataAt}, {}});
      tags.push_back({279, 4, {uint32_t(page.Data.size())}, {}});
      std::sort(tags.begin(), tags.end(),
                [](const TTag& a, const TTag& b) { return a.Tag < b.Tag; });
      // Out-of-line values first.
      std::vector<uint32_t> valueAt(tags.size(), 0);
      for (size_t i = 0; i < tags.size(); ++i) {
        const std::vector<uint8_t> v = Encode(tags[i]);
        if (v.size() > 4) {
          if (f.size() & 1) f.push_back(0);
          valueAt[i] = uint32_t(f.size());
          f.insert(f.end(), v.begin(), v.end());
        }
      }
      if (f.size() & 1) f.push_back(0);
      const uint32_t ifdAt = uint32_t(f.size());
      Put32(f, link, ifdAt);
      const size_t base = f.size();
      f.resize(base + 2 + tags.size() * 12 + 4, 0);
      Put16(f, base, uint16_t(tags.size()));
      for (size_t i = 0; i < tags.size(); ++i) {
        const size_t e = base + 2 + i * 12;
        const std::vector<uint8_t> v = Encode(tags[i]);
        Put16(f, e, tags[i].Tag);
        Put16(f, e + 2, tags[i].Type);
        const uint32_t count = tags[i].Bytes.empty() ? uint32_t(tags[i].Values.size())
                                                     : uint32_t(tags[i].Bytes.size());
        Put32(f, e + 4, count);
        if (v.size() > 4) {
          Put32(f, e + 8, valueAt[i]);
        } else {
          std::memcpy(&f[e + 8], v.data(), v.size());
        }
      }
      link = base + 2 + tags.size() * 12;
    }
    return f;
  }

  static void Put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
    if (be_) {
      KvStoreBe16(&f[at], v);
    } else {
      KvStoreLe16(&f[at], v);
    }
  }
  static void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    if (be_) {
      KvStoreBe32(&f[at], v);
    } else {
      KvStoreLe32(&f[at], v);
    }
  }

 private:
  static std::vector<uint8_t> Encode(const TTag& t) {
    if (!t.Bytes.empty()) return t.Bytes;
    const size_t size = t.Type == 3 ? 2 : 4;
    std::vector<uint8_t> v(t.Values.size() * size);
    for (size_t i = 0; i < t.Values.size(); ++i) {
      if (size == 2) {
        Put16(v, i * 2, uint16_t(t.Values[i]));
      } else {
        Put32(v, i * 4, t.Values[i]);
      }
    }
    return v;
  }
  static inline bool be_ = false;
};

// --- Source pages -------------------------------------------------------------------------

enum class TKind { kBilevel, kGray4, kGray8, kGray16, kRGB8, kRGBA8, kRGB16, kPalette8 };

struct TSource {
  TKind Kind;
  int W, H;
  int Samples, Bits, Photometric;
  std::vector<uint8_t> Data;  // packed rows as the file stores them (little-endian words)
  std::vector<uint16_t> Map;  // colour map (3 x 256), for palettes

  // The colour of pixel (x, y) as the reader must give it (R, G, B, A).
  std::array<uint8_t, 4> Expected(int x, int y) const {
    const int S = Samples;
    switch (Kind) {
      case TKind::kBilevel: {
        const bool set = (Data[size_t(y) * size_t((W + 7) / 8) + size_t(x / 8)] >> (7 - x % 8)) & 1;
        const uint8_t g = set ? 255 : 0;  // BlackIsZero: a set bit is white
        return {g, g, g, 255};
      }
      case TKind::kGray4: {
        const uint8_t b = Data[size_t(y) * size_t((W + 1) / 2) + size_t(x / 2)];
        const uint8_t v = x % 2 == 0 ? b >> 4 : b & 15;
        return {uint8_t(v * 17), uint8_t(v * 17), uint8_t(v * 17), 255};
      }
      case TKind::kGray8: {
        const uint8_t g = Data[size_t(y) * size_t(W) + size_t(x)];
        return {g, g, g, 255};
      }
      case TKind::kGray16: {
        const uint8_t g = Data[(size_t(y) * size_t(W) + size_t(x)) * 2 + 1];  // high byte (LE)
        return {g, g, g, 255};
      }
      case TKind::kRGB8:
      case TKind::kRGBA8: {
        const uint8_t* p = &Data[(size_t(y) * size_t(W) + size_t(x)) * size_t(S)];
        return {p[0], p[1], p[2], S == 4 ? p[3] : uint8_t(255)};
      }
      case TKind::kRGB16: {
        const uint8_t* p = &Data[(size_t(y) * size_t(W) + size_t(x)) * 6];
        return {p[1], p[3], p[5], 255};  // high bytes of little-endian words
      }
      case TKind::kPalette8: {
        const uint8_t i = Data[size_t(y) * size_t(W) + size_t(x)];
        return {uint8_t(Map[i] >> 8), uint8_t(Map[256 + i] >> 8), uint8_t(Map[512 + i] >> 8), 255};
      }
    }
    return {};
  }

  std::vector<uint8_t> File() const {
    TTiffBuilder::TPage page;
    std::vector<uint32_t> bits(static_cast<size_t>(Samples), uint32_t(Bits));
    page.Tags = {{256, 4, {uint32_t(W)}, {}},
                 {257, 4, {uint32_t(H)}, {}},
                 {258, 3, bits, {}},
                 {259, 3, {1}, {}},
                 {262, 3, {uint32_t(Photometric)}, {}},
                 {277, 3, {uint32_t(Samples)}, {}},
                 {278, 4, {uint32_t(H)}, {}},
                 {284, 3, {1}, {}}};
    if (Kind == TKind::kRGBA8) page.Tags.push_back({338, 3, {2}, {}});
    if (Kind == TKind::kPalette8) page.Tags.push_back({320, 3, {Map.begin(), Map.end()}, {}});
    page.Data = Data;
    return TTiffBuilder::Build({page});
  }
};

// A page with detail in every row and column (so that every coder has work), and runs (so that
// the run-length coders have runs).
TSource MakeSource(TKind kind, int w, int h) {
  TSource s{kind, w, h, 1, 8, 1, {}, {}};
  auto value = [](int x, int y, int c) {
    if ((x / 5 + y / 3) % 4 == 0) return uint8_t(40 * c + 17);  // flat patches
    return uint8_t((x * 7 + y * 13 + c * 71 + (x * y) % 11 * 9) & 255);
  };
  switch (kind) {
    case TKind::kBilevel: {
      s.Bits = 1;
      const int rb = (w + 7) / 8;
      s.Data.assign(size_t(rb) * size_t(h), 0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          if (((x / 3 + y / 2) % 3 == 0) || (x + y) % 17 == 0 || x == y)
            s.Data[size_t(y) * size_t(rb) + size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
      break;
    }
    case TKind::kGray4: {
      s.Bits = 4;
      const int rb = (w + 1) / 2;
      s.Data.assign(size_t(rb) * size_t(h), 0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          s.Data[size_t(y) * size_t(rb) + size_t(x / 2)] |=
              uint8_t((value(x, y, 0) >> 4) << (x % 2 == 0 ? 4 : 0));
      break;
    }
    case TKind::kGray8:
    case TKind::kPalette8:
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) s.Data.push_back(value(x, y, 0));
      if (kind == TKind::kPalette8) {
        s.Photometric = 3;
        s.Map.resize(768);
        for (int i = 0; i < 256; ++i) {
          s.Map[size_t(i)] = uint16_t((i * 3 % 256) * 257);
          s.Map[size_t(256 + i)] = uint16_t((255 - i) * 257);
          s.Map[size_t(512 + i)] = uint16_t((i * 7 % 256) * 257);
        }
      }
      break;
    case TKind::kGray16:
      s.Bits = 16;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          s.Data.push_back(value(x, y, 0));
          s.Data.push_back(value(x, y, 2));
        }
      break;
    case TKind::kRGB8:
    case TKind::kRGBA8:
      s.Samples = kind == TKind::kRGBA8 ? 4 : 3;
      s.Photometric = 2;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int c = 0; c < s.Samples; ++c) s.Data.push_back(value(x, y, c));
      break;
    case TKind::kRGB16:
      s.Samples = 3;
      s.Bits = 16;
      s.Photometric = 2;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c) {
            s.Data.push_back(value(x, y, c));
            s.Data.push_back(value(x, y, c + 3));
          }
      break;
  }
  return s;
}

// --- Reading --------------------------------------------------------------------------------

struct TRead {
  bool Aborting = true;
  std::string Reason;
  TKvBitmap Image;
  TKvIOParams Params;
};

void ReadInto(const std::vector<uint8_t>& file, TRead& r, bool native = false, int32_t page = 0) {
  KvInitLibrary();
  r.Params.IsNativePixelFormat = native;
  r.Params.SetImageIndex(page);
  r.Aborting = kvtest::ReadBytes(KvTiffCodec().Read, file, r.Image, r.Params, false, &r.Reason);
}

// Pixels that differ from the source by more than `tolerance` in a colour (alpha exact).
int64_t Differences(const TSource& s, TKvBitmap& image, int tolerance = 0) {
  if (image.Width() != s.W || image.Height() != s.H) return -1;
  const TKvBitmap* alpha = image.ExistingAlphaPlane();
  int64_t n = 0;
  for (int y = 0; y < s.H; ++y)
    for (int x = 0; x < s.W; ++x) {
      const auto want = s.Expected(x, y);
      const TKvRGB c = image.GetPixelRGB(x, y);
      const int got[3] = {c.Red, c.Green, c.Blue};
      bool differs = false;
      for (int k = 0; k < 3; ++k) differs |= std::abs(got[k] - want[size_t(k)]) > tolerance;
      if (alpha != nullptr) differs |= alpha->GetByte(x, y) != want[3];
      n += differs;
    }
  return n;
}

// --- Files made by libtiff's tiffcp ---------------------------------------------------------

struct TToolCase {
  std::string Name;
  TKind Kind;
  std::vector<std::string> Options;  // tiffcp options
  int Tolerance = 0;
};

void PrintTo(const TToolCase& c, std::ostream* os) {
  *os << c.Name;
}

// Width 37 and height 29: not a multiple of any tile side, strip height or byte.
constexpr int kW = 37, kH = 29;

class TiffcpFiles : public ::testing::TestWithParam<TToolCase> {};

TEST_P(TiffcpFiles, ReadBackAsTheSource) {
  if (!HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp (libtiff-tools) not installed";
  const TToolCase& c = GetParam();
  TScratch dir("kvtiff_tiffcp");
  const TSource src = MakeSource(c.Kind, kW, kH);
  WriteFile(dir.File("in.tif"), src.File());
  std::vector<std::string> args = {"tiffcp"};
  args.insert(args.end(), c.Options.begin(), c.Options.end());
  args.push_back(dir.File("in.tif"));
  args.push_back(dir.File("out.tif"));
  std::string errors;
  ASSERT_EQ(RunTool(args, &errors), 0) << errors;
  const std::vector<uint8_t> file = ReadFile(dir.File("out.tif"));
  for (bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "24-bit");
    TRead r;
    ReadInto(file, r, native);
    ASSERT_FALSE(r.Aborting) << r.Reason;
    EXPECT_EQ(Differences(src, r.Image, c.Tolerance), 0);
    EXPECT_EQ(r.Params.ImageCount(), 1);
    EXPECT_EQ(r.Params.Width, kW);
  }
}

std::vector<TToolCase> ToolCases() {
  std::vector<TToolCase> out;
  const std::vector<std::pair<const char*, TKind>> kinds = {
      {"bilevel", TKind::kBilevel}, {"gray4", TKind::kGray4},      {"gray8", TKind::kGray8},
      {"gray16", TKind::kGray16},   {"rgb8", TKind::kRGB8},        {"rgba8", TKind::kRGBA8},
      {"rgb16", TKind::kRGB16},     {"palette8", TKind::kPalette8}};
  const std::vector<std::pair<const char*, std::string>> compressions = {
      {"none", "none"}, {"lzw", "lzw"}, {"packbits", "packbits"}, {"zip", "zip"}};
  for (const auto& [kn, kind] : kinds)
    for (const auto& [cn, comp] : compressions)
      for (const char* order : {"-L", "-B"}) {
        const std::string name = std::string(kn) + "_" + cn + (order[1] == 'L' ? "_le" : "_be");
        out.push_back({name, kind, {"-c", comp, order, "-r", "4"}});
      }
  // Predictors, tiles, planes, fill order, CCITT, JPEG.
  out.push_back({"rgb8_lzw_predictor", TKind::kRGB8, {"-c", "lzw:2", "-r", "5"}});
  out.push_back({"rgb8_zip_predictor_be", TKind::kRGB8, {"-c", "zip:2", "-B"}});
  out.push_back({"gray16_lzw_predictor_be", TKind::kGray16, {"-c", "lzw:2", "-B"}});
  out.push_back({"gray16_zip_predictor_le", TKind::kGray16, {"-c", "zip:2", "-L"}});
  out.push_back({"rgba8_lzw_predictor", TKind::kRGBA8, {"-c", "lzw:2"}});
  out.push_back(
      {"rgb8_tiles_lzw_predictor", TKind::kRGB8, {"-c", "lzw:2", "-t", "-w", "16", "-l", "16"}});
  out.push_back({"gray8_tiles_none", TKind::kGray8, {"-c", "none", "-t", "-w", "16", "-l", "16"}});
  out.push_back({"bilevel_tiles_packbits",
                 TKind::kBilevel,
                 {"-c", "packbits", "-t", "-w", "16", "-l", "16"}});
  out.push_back(
      {"gray16_tiles_zip_be", TKind::kGray16, {"-c", "zip:2", "-B", "-t", "-w", "32", "-l", "16"}});
  out.push_back(
      {"palette8_tiles_lzw", TKind::kPalette8, {"-c", "lzw", "-t", "-w", "16", "-l", "16"}});
  out.push_back({"rgb8_planar_none", TKind::kRGB8, {"-c", "none", "-p", "separate", "-r", "7"}});
  out.push_back({"rgb8_planar_lzw_predictor", TKind::kRGB8, {"-c", "lzw:2", "-p", "separate"}});
  out.push_back({"rgba8_planar_zip", TKind::kRGBA8, {"-c", "zip", "-p", "separate", "-B"}});
  out.push_back({"rgb8_planar_tiles",
                 TKind::kRGB8,
                 {"-c", "packbits", "-p", "separate", "-t", "-w", "16", "-l", "16"}});
  out.push_back({"bilevel_msb2lsb_none", TKind::kBilevel, {"-c", "none", "-f", "lsb2msb"}});
  for (const char* fill : {"msb2lsb", "lsb2msb"})
    for (const char* order : {"-L", "-B"})
      for (const char* comp : {"g3", "g3:2d", "g4"}) {
        std::string name =
            std::string("bilevel_") + comp + "_" + fill + (order[1] == 'L' ? "_le" : "_be");
        for (char& ch : name)
          if (ch == ':') ch = '_';
        out.push_back({name, TKind::kBilevel, {"-c", comp, "-f", fill, order, "-r", "9"}});
      }
  out.push_back({"bilevel_g4_tiles", TKind::kBilevel, {"-c", "g4", "-t", "-w", "16", "-l", "16"}});
  out.push_back({"gray8_jpeg", TKind::kGray8, {"-c", "jpeg:95", "-r", "16"}, 24});
  out.push_back({"rgb8_jpeg_rgb", TKind::kRGB8, {"-c", "jpeg:r:95", "-r", "16"}, 40});
  out.push_back(
      {"rgb8_jpeg_tiles", TKind::kRGB8, {"-c", "jpeg:r:95", "-t", "-w", "16", "-l", "16"}, 40});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Tiff, TiffcpFiles, ::testing::ValuesIn(ToolCases()),
                         [](const auto& info) { return info.param.Name; });

// SingleTile reads one tile as the page: tile 1 of a 37 x 29 page in 16 x 16 tiles is columns
// 16 to 31 of the first 16 rows.
TEST(TiffTiles, SingleTileIsThePage) {
  if (!HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp (libtiff-tools) not installed";
  TScratch dir("kvtiff_tile");
  const TSource src = MakeSource(TKind::kRGB8, kW, kH);
  WriteFile(dir.File("in.tif"), src.File());
  ASSERT_EQ(RunTool({"tiffcp", "-c", "lzw:2", "-t", "-w", "16", "-l", "16", dir.File("in.tif"),
                     dir.File("out.tif")}),
            0);
  TRead r;
  r.Params.Tiff.SingleTile = 1;
  ReadInto(ReadFile(dir.File("out.tif")), r);
  ASSERT_FALSE(r.Aborting) << r.Reason;
  ASSERT_EQ(r.Image.Width(), 16);
  ASSERT_EQ(r.Image.Height(), 16);
  int64_t diffs = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16 && 16 + x < kW; ++x) {
      const auto want = src.Expected(16 + x, y);
      const TKvRGB c = r.Image.GetPixelRGB(x, y);
      diffs += c.Red != want[0] || c.Green != want[1] || c.Blue != want[2];
    }
  EXPECT_EQ(diffs, 0);
}

// --- Directory chain ----------------------------------------------------------------------

// A gray page of w x h with value v everywhere.
TTiffBuilder::TPage GrayPage(int w, int h, uint8_t v) {
  TTiffBuilder::TPage p;
  p.Tags = {{256, 3, {uint32_t(w)}, {}}, {257, 3, {uint32_t(h)}, {}}, {258, 3, {8}, {}},
            {259, 3, {1}, {}},           {262, 3, {1}, {}},           {277, 3, {1}, {}}};
  p.Data.assign(size_t(w) * size_t(h), v);
  return p;
}

// Offset of the link after directory `n` (0-based) of a file from TTiffBuilder (little-endian).
size_t LinkOf(const std::vector<uint8_t>& f, int n) {
  uint32_t at = KvLoadLe32(&f[4]);
  for (int i = 0;; ++i) {
    const size_t link = at + 2 + size_t(KvLoadLe16(&f[at])) * 12;
    if (i == n) return link;
    at = KvLoadLe32(&f[link]);
  }
}

TEST(TiffChain, PagesAreCountedAndChosen) {
  const std::vector<uint8_t> f =
      TTiffBuilder::Build({GrayPage(4, 3, 10), GrayPage(5, 2, 20), GrayPage(2, 2, 30)});
  for (int page = 0; page < 3; ++page) {
    TRead r;
    ReadInto(f, r, true, page);
    ASSERT_FALSE(r.Aborting) << r.Reason;
    EXPECT_EQ(r.Params.ImageCount(), 3);
    EXPECT_EQ(r.Params.Tiff.ImageCount, 3);
    EXPECT_EQ(r.Image.GetPixelRGB(0, 0).Red, 10 * (page + 1));
  }
  TRead beyond;
  ReadInto(f, beyond, true, 3);
  EXPECT_TRUE(beyond.Aborting);
  EXPECT_EQ(beyond.Params.ImageCount(), 3);
}

// A link back to an earlier directory (A -> B -> A) ends the chain instead of looping.
TEST(TiffChain, LoopsEndTheChain) {
  std::vector<uint8_t> f = TTiffBuilder::Build({GrayPage(4, 3, 10), GrayPage(5, 2, 20)});
  const uint32_t first = KvLoadLe32(&f[4]);
  KvStoreLe32(&f[LinkOf(f, 1)], first);  // B -> A
  TRead r;
  ReadInto(f, r, true, 1);
  ASSERT_FALSE(r.Aborting) << r.Reason;
  EXPECT_EQ(r.Params.ImageCount(), 2);
  // A link to itself, and a link past the end.
  std::vector<uint8_t> self = TTiffBuilder::Build({GrayPage(4, 3, 10)});
  KvStoreLe32(&self[LinkOf(self, 0)], first);
  TRead s;
  ReadInto(self, s);
  EXPECT_FALSE(s.Aborting);
  EXPECT_EQ(s.Params.ImageCount(), 1);
  KvStoreLe32(&self[LinkOf(self, 0)], 0x7FFFFFF0);
  TRead p;
  ReadInto(self, p);
  EXPECT_EQ(p.Params.ImageCount(), 1);
}

// A big-endian file with inline SHORT values reads as its little-endian twin.
TEST(TiffChain, BigEndianTwin) {
  const TSource src = MakeSource(TKind::kGray8, 9, 5);
  TTiffBuilder::TPage page = GrayPage(9, 5, 0);
  page.Data = src.Data;
  for (bool be : {false, true}) {
    TRead r;
    ReadInto(TTiffBuilder::Build({page}, be), r);
    ASSERT_FALSE(r.Aborting) << r.Reason;
    EXPECT_EQ(Differences(src, r.Image), 0);
    EXPECT_EQ(r.Params.Tiff.LittleEndian, !be);
  }
}

// --- Faults -------------------------------------------------------------------------------

TTiffBuilder::TPage WithTag(TTiffBuilder::TPage p, TTag t) {
  p.Tags.erase(
      std::remove_if(p.Tags.begin(), p.Tags.end(), [&](const TTag& o) { return o.Tag == t.Tag; }),
      p.Tags.end());
  p.Tags.push_back(t);
  return p;
}

// The strip offsets of the first directory of a little-endian file.
struct TDirectoryProbe {
  explicit TDirectoryProbe(const std::vector<uint8_t>& f) : File(f) {}
  uint32_t StripOffset(uint32_t i) const {
    const uint32_t ifd = KvLoadLe32(&File[4]);
    const uint16_t n = KvLoadLe16(&File[ifd]);
    for (uint16_t k = 0; k < n; ++k) {
      const uint8_t* e = &File[ifd + 2 + size_t(k) * 12];
      if (KvLoadLe16(e) != 273) continue;
      const uint32_t count = KvLoadLe32(e + 4);
      if (i >= count) return 0;
      if (count == 1) return KvLoadLe32(e + 8);
      const bool shorts = KvLoadLe16(e + 2) == 3;
      const uint32_t at = KvLoadLe32(e + 8);
      return shorts ? KvLoadLe16(&File[at + 2 * i]) : KvLoadLe32(&File[at + 4 * i]);
    }
    return 0;
  }
  const std::vector<uint8_t>& File;
};

TEST(TiffFaults, FailCleanly) {
  struct TCase {
    const char* Name;
    std::vector<uint8_t> File;
    std::string Reason;  // a part of the reason
  };
  const TTiffBuilder::TPage gray = GrayPage(8, 4, 7);
  std::vector<TCase> cases = {
      {"not tiff", {'I', 'X', 42, 0, 8, 0, 0, 0, 0}, "not a TIFF file"},
      {"no first directory", {'I', 'I', 42, 0, 0, 0, 0, 0}, "no image directory"},
      {"palette without colour map", TTiffBuilder::Build({WithTag(gray, {262, 3, {3}, {}})}),
       "palette page without a colour map"},
      {"width 0", TTiffBuilder::Build({WithTag(gray, {256, 3, {0}, {}})}), "invalid image size"},
      {"unknown compression", TTiffBuilder::Build({WithTag(gray, {259, 3, {34676}, {}})}),
       "unsupported compression 34676"},
      {"different bit depths",
       TTiffBuilder::Build({WithTag(WithTag(gray, {277, 3, {3}, {}}), {258, 3, {8, 8, 16}, {}})}),
       "samples of different bit depths"},
      {"page beyond the data", TTiffBuilder::Build({WithTag(gray, {257, 4, {4000000}, {}})}),
       "image data too short"},
      {"huge page",
       TTiffBuilder::Build(
           {WithTag(WithTag(gray, {256, 4, {2000000000}, {}}), {257, 4, {2000000000}, {}})}),
       "too large"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRead r;
    ReadInto(c.File, r);
    EXPECT_TRUE(r.Aborting);
    EXPECT_NE(r.Reason.find(c.Reason), std::string::npos) << r.Reason;
  }
}

// Rows per strip beyond the height are one strip; a strip count of 0 rows likewise.
TEST(TiffFaults, RowsPerStripClampedToHeight) {
  const TSource src = MakeSource(TKind::kGray8, 6, 5);
  for (uint32_t rps : {0u, 5u, 6u, 1000u, 0xFFFFFFFFu}) {
    TTiffBuilder::TPage page = GrayPage(6, 5, 0);
    page.Data = src.Data;
    TRead r;
    ReadInto(TTiffBuilder::Build({WithTag(page, {278, 4, {rps}, {}})}), r);
    ASSERT_FALSE(r.Aborting) << rps << ": " << r.Reason;
    EXPECT_EQ(Differences(src, r.Image), 0) << rps;
  }
}

// A Deflate strip whose data inflate to far more than the strip's rows gives the rows and no
// more (and costs no more memory than they take).
TEST(TiffFaults, DeflateStopsAtTheStripsBytes) {
  const int w = 8, h = 2;
  std::vector<uint8_t> plain(size_t(1) << 24, 0x55);  // 16 MB of one byte
  uLongf packedSize = compressBound(uLong(plain.size()));
  std::vector<uint8_t> packed(packedSize);
  ASSERT_EQ(compress2(packed.data(), &packedSize, plain.data(), uLong(plain.size()), 9), Z_OK);
  packed.resize(packedSize);
  TTiffBuilder::TPage page = GrayPage(w, h, 0);
  page.Data = packed;
  page = WithTag(page, {259, 3, {8}, {}});
  TRead r;
  ReadInto(TTiffBuilder::Build({page}), r, true);
  ASSERT_FALSE(r.Aborting) << r.Reason;
  EXPECT_EQ(r.Image.GetPixelRGB(w - 1, h - 1).Red, 0x55);
  // Corrupt data fail with zlib's reason.
  page.Data = {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF};
  TRead bad;
  ReadInto(TTiffBuilder::Build({page}), bad);
  EXPECT_TRUE(bad.Aborting);
  EXPECT_NE(bad.Reason.find("Deflate"), std::string::npos) << bad.Reason;
}

// Tiles whose width is not a multiple of the page width: the columns past the page are
// dropped, the predictor runs over the tile's own width.
TEST(TiffFaults, EdgeTilesStayInsideTheRow) {
  const TSource src = MakeSource(TKind::kRGB8, 5, 3);
  // One tile of 16 x 16 pixels, predictor 2 over its 16 columns (uncompressed + predictor is
  // not undone, so LZW would be needed; take Deflate from zlib).
  const int tw = 16, tl = 16;
  std::vector<uint8_t> tile(size_t(tw) * tl * 3, 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < tw; ++x)
      for (int c = 0; c < 3; ++c) {
        const uint8_t v =
            x < 5 ? src.Data[(size_t(y) * 5 + size_t(x)) * 3 + size_t(c)] : uint8_t(200 + c);
        tile[(size_t(y) * tw + size_t(x)) * 3 + size_t(c)] = v;
      }
  // Differencing left to right over the tile's width.
  std::vector<uint8_t> diff = tile;
  for (int y = 0; y < tl; ++y)
    for (int x = tw - 1; x > 0; --x)
      for (int c = 0; c < 3; ++c) {
        const size_t i = (size_t(y) * tw + size_t(x)) * 3 + size_t(c);
        diff[i] = uint8_t(tile[i] - tile[i - 3]);
      }
  uLongf size = compressBound(uLong(diff.size()));
  std::vector<uint8_t> packed(size);
  ASSERT_EQ(compress2(packed.data(), &size, diff.data(), uLong(diff.size()), 6), Z_OK);
  packed.resize(size);
  TTiffBuilder::TPage page;
  page.Tags = {{256, 3, {5}, {}}, {257, 3, {3}, {}},  {258, 3, {8, 8, 8}, {}},
               {259, 3, {8}, {}}, {262, 3, {2}, {}},  {277, 3, {3}, {}},
               {317, 3, {2}, {}}, {322, 3, {16}, {}}, {323, 3, {16}, {}}};
  page.Data = packed;
  std::vector<uint8_t> f = TTiffBuilder::Build({page});
  // The builder wrote StripOffsets/StripByteCounts: a tiled page without TileOffsets uses them.
  TRead r;
  ReadInto(f, r);
  ASSERT_FALSE(r.Aborting) << r.Reason;
  EXPECT_EQ(Differences(src, r.Image), 0);
}

// Truncated and damaged files never read outside their data (checked under the sanitizers);
// every cut of a small file either loads or fails with a reason.
TEST(TiffFaults, EveryCutOfAFileIsHandled) {
  if (!HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp (libtiff-tools) not installed";
  TScratch dir("kvtiff_cut");
  WriteFile(dir.File("in.tif"), MakeSource(TKind::kRGB8, 11, 7).File());
  for (const char* comp : {"lzw:2", "zip", "packbits", "g4"}) {
    if (std::string(comp) == "g4")
      WriteFile(dir.File("in.tif"), MakeSource(TKind::kBilevel, 40, 12).File());
    ASSERT_EQ(RunTool({"tiffcp", "-c", comp, "-r", "3", dir.File("in.tif"), dir.File("out.tif")}),
              0);
    const std::vector<uint8_t> f = ReadFile(dir.File("out.tif"));
    for (size_t cut = 0; cut < f.size(); cut += 3) {
      TRead r;
      ReadInto({f.begin(), f.begin() + std::ptrdiff_t(cut)}, r);
      if (r.Aborting) {
        EXPECT_FALSE(r.Reason.empty()) << comp << " cut " << cut;
      }
    }
  }
}

// A JPEG error inside a page with JPEGTables fails the page with the JPEG reader's reason,
// and leaves the page's parameters as the tags gave them.
TEST(TiffFaults, JpegErrorWithTablesFailsThePage) {
  if (!HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp (libtiff-tools) not installed";
  TScratch dir("kvtiff_jpegbad");
  WriteFile(dir.File("in.tif"), MakeSource(TKind::kRGB8, 40, 32).File());
  ASSERT_EQ(RunTool({"tiffcp", "-c", "jpeg", "-r", "16", dir.File("in.tif"), dir.File("out.tif")}),
            0);
  std::vector<uint8_t> f = ReadFile(dir.File("out.tif"));
  TRead good;
  ReadInto(f, good);
  ASSERT_FALSE(good.Aborting) << good.Reason;
  // The second strip's data: its frame header becomes nonsense.
  TDirectoryProbe probe(f);
  const uint32_t strip1 = probe.StripOffset(1);
  ASSERT_GT(strip1, 0u);
  for (size_t i = strip1 + 2; i < strip1 + 40 && i < f.size(); ++i) f[i] = 0xFF;
  TRead bad;
  ReadInto(f, bad);
  EXPECT_TRUE(bad.Aborting);
  EXPECT_EQ(bad.Reason.rfind("JPEG", 0), 0u) << bad.Reason;
  EXPECT_EQ(bad.Params.Width, 40);
  EXPECT_EQ(bad.Params.Height, 32);
  EXPECT_EQ(bad.Params.Tiff.Compression, tcJPEG);
}

// --- Tags into the parameters -------------------------------------------------------------

TEST(TiffParams, DescriptiveTagsAndResolution) {
  auto ascii = [](const std::string& s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
  };
  TTiffBuilder::TPage page = GrayPage(4, 4, 1);
  page.Tags.push_back({269, 2, {}, ascii("Document")});
  page.Tags.push_back({270, 2, {}, ascii("A scanned page")});
  page.Tags.push_back({271, 2, {}, ascii("ScanCo")});
  page.Tags.push_back({272, 2, {}, ascii("S9")});
  page.Tags.push_back({305, 2, {}, ascii("scan tool 2.1")});
  page.Tags.push_back({306, 2, {}, ascii("2024:01:02 03:04:05")});
  page.Tags.push_back({315, 2, {}, ascii("Someone")});
  page.Tags.push_back({297, 3, {2, 5}, {}});
  page.Tags.push_back({296, 3, {3}, {}});
  // XResolution 118.11 per cm as a rational: 11811 / 100.
  std::vector<uint8_t> xr(8), yr(8);
  KvStoreLe32(&xr[0], 11811);
  KvStoreLe32(&xr[4], 100);
  KvStoreLe32(&yr[0], 200);
  KvStoreLe32(&yr[4], 0);  // a zero denominator counts as 1
  page.Tags.push_back({282, 5, {}, xr});
  page.Tags.push_back({283, 5, {}, yr});
  TRead r;
  ReadInto(TTiffBuilder::Build({page}), r);
  ASSERT_FALSE(r.Aborting) << r.Reason;
  const TKvTiffParams& t = r.Params.Tiff;
  EXPECT_EQ(t.DocumentName, "Document");
  EXPECT_EQ(t.ImageDescription, "A scanned page");
  EXPECT_EQ(t.Make, "ScanCo");
  EXPECT_EQ(t.Model, "S9");
  EXPECT_EQ(t.Software, "scan tool 2.1");
  EXPECT_EQ(t.DateTime, "2024:01:02 03:04:05");
  EXPECT_EQ(t.Artist, "Someone");
  EXPECT_EQ(t.PageNumber, 2);
  EXPECT_EQ(t.PageCount, 5);
  EXPECT_EQ(r.Params.DpiX(), 299);  // Trunc(118.11 x 2.54)
  EXPECT_EQ(r.Params.DpiY(), 508);
  EXPECT_NEAR(r.Params.Exif.XResolution, 300.0, 0.01);
  EXPECT_EQ(t.Compression, tcNone);
  EXPECT_EQ(t.Photometric, tpBlackIsZero);
  // Without tag 297 the page number stays "absent".
  TRead plain;
  ReadInto(TTiffBuilder::Build({GrayPage(2, 2, 1)}), plain);
  EXPECT_EQ(plain.Params.Tiff.PageNumber, -1);
  EXPECT_TRUE(plain.Params.Tiff.Make.empty());
}

// A bilevel page that claims RGB under Compression 1 to 4 is WhiteIsZero.
TEST(TiffParams, BilevelRgbIsWhiteIsZero) {
  TTiffBuilder::TPage page;
  page.Tags = {{256, 3, {8}, {}}, {257, 3, {1}, {}}, {258, 3, {1}, {}},
               {259, 3, {1}, {}}, {262, 3, {2}, {}}, {277, 3, {1}, {}}};
  page.Data = {0xF0};
  TRead r;
  ReadInto(TTiffBuilder::Build({page}), r);
  ASSERT_FALSE(r.Aborting) << r.Reason;
  EXPECT_EQ(r.Image.PixelFormat(), kv1g);
  EXPECT_EQ(r.Image.GetPixelRGB(0, 0).Red, 0);    // set bit: black
  EXPECT_EQ(r.Image.GetPixelRGB(7, 0).Red, 255);  // clear bit: white
  EXPECT_EQ(r.Params.Tiff.Photometric, tpWhiteIsZero);
}

// A colour map of 8-bit values is taken as it is; one value of 256 or more makes it 16-bit.
TEST(TiffParams, ColorMapOf8Or16BitValues) {
  for (bool wide : {false, true}) {
    TTiffBuilder::TPage page = GrayPage(2, 1, 0);
    page.Data = {0, 1};
    std::vector<uint32_t> map(768, 0);
    map[1] = 200;  // red of entry 1
    if (wide) map[1] = 200 * 256;
    page = WithTag(page, {262, 3, {3}, {}});
    page.Tags.push_back({320, 3, map, {}});
    TRead r;
    ReadInto(TTiffBuilder::Build({page}), r, true);
    ASSERT_FALSE(r.Aborting) << r.Reason;
    EXPECT_EQ(r.Image.PixelFormat(), kv8p);
    EXPECT_EQ(r.Image.GetPixelRGB(1, 0).Red, 200);
    EXPECT_EQ(r.Params.ColorMapCount, 256);
  }
}

// --- EXIF ---------------------------------------------------------------------------------

TEST(TiffExif, FieldsWrittenByExiftoolReadBack) {
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool (libimage-exiftool-perl) not installed";
  TScratch dir("kvtiff_exif");
  const std::string path = dir.File("exif.tif");
  WriteFile(path, MakeSource(TKind::kGray8, 8, 8).File());
  std::string errors;
  ASSERT_EQ(
      RunTool({"exiftool", "-q", "-overwrite_original", "-Make=ScanCo", "-Model=S9",
               "-Software=scan tool", "-Artist=Someone", "-ExposureTime=1/125", "-FNumber=5.6",
               "-ISO=200", "-DateTimeOriginal=2024:05:06 07:08:09", "-UserComment=hello there",
               "-GPSLatitude=48.5", "-GPSLatitudeRef=N", "-GPSLongitude=2.25", "-GPSLongitudeRef=E",
               "-GPSVersionID=2.2.0.0", "-WhiteBalance#=1", path},
              &errors),
      0)
      << errors;
  TRead r;
  ReadInto(ReadFile(path), r);
  ASSERT_FALSE(r.Aborting) << r.Reason;
  const TKvExifParams& e = r.Params.Exif;
  EXPECT_TRUE(e.Present);
  EXPECT_EQ(e.Make, "ScanCo");
  EXPECT_EQ(r.Params.Tiff.Make, "ScanCo");
  EXPECT_EQ(e.Model, "S9");
  EXPECT_EQ(e.Software, "scan tool");
  EXPECT_EQ(e.Artist, "Someone");
  EXPECT_DOUBLE_EQ(e.ExposureTime, 1.0 / 125);
  EXPECT_DOUBLE_EQ(e.FNumber, 5.6);
  EXPECT_EQ(e.ISOSpeedRatings[0], 200);
  EXPECT_EQ(e.DateTimeOriginal, "2024:05:06 07:08:09");
  EXPECT_EQ(e.UserCommentCode, std::string("ASCII\0\0\0", 8));
  EXPECT_EQ(e.UserComment, "hello there");
  EXPECT_EQ(e.GPSVersionID, "2.2.0.0");
  EXPECT_EQ(e.GPSLatitudeRef, std::string("N\0", 2));
  EXPECT_DOUBLE_EQ(e.GPSLatitude[0], 48);
  EXPECT_DOUBLE_EQ(e.GPSLatitude[1], 30);
  EXPECT_DOUBLE_EQ(e.GPSLongitude[1], 15);
  EXPECT_EQ(e.WhiteBalance, 1);
  EXPECT_EQ(e.ExposureMode, -1);  // absent
  EXPECT_TRUE(e.Has(TKvExifIfd::kExif, 33434));
  EXPECT_FALSE(e.Has(TKvExifIfd::kExif, 37386));  // FocalLength was not in the file
  EXPECT_EQ(e.ExifVersion.size(), 4u);
}

TEST(TiffExif, JpegExifBlockAndThumbnail) {
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool (libimage-exiftool-perl) not installed";
  KvInitLibrary();
  TScratch dir("kvtiff_jpegexif");
  // A JPEG page and a small JPEG thumbnail, both from our JPEG writer.
  auto writeJpeg = [&](const std::string& path, int w, int h, uint8_t v) {
    TKvBitmap b(w, h, kv24RGB);
    for (int y = 0; y < h; ++y) std::memset(b.RowPtr(y), v, size_t(w) * 3);
    TKvIOParams p;
    auto out = TKvFileStream::Create(path);
    bool aborting = false;
    TKvProgressRec progress;
    progress.Aborting = &aborting;
    WriteJpeg(*out, b, p, progress);
    out->Close();
    return !aborting;
  };
  const std::string photo = dir.File("photo.jpg"), thumb = dir.File("thumb.jpg");
  ASSERT_TRUE(writeJpeg(photo, 64, 48, 90));
  ASSERT_TRUE(writeJpeg(thumb, 16, 12, 200));
  std::string errors;
  ASSERT_EQ(
      RunTool({"exiftool", "-q", "-overwrite_original", "-Make=CamCo", "-Orientation#=1",
               "-XResolution=150", "-YResolution=150", "-ResolutionUnit=inches",
               "-GPSAltitude=120.5", "-GPSAltitudeRef#=1", "-ThumbnailImage<=" + thumb, photo},
              &errors),
      0)
      << errors;
  TRead r;
  r.Params.IsNativePixelFormat = false;
  r.Aborting =
      kvtest::ReadBytes(KvJpegCodec().Read, ReadFile(photo), r.Image, r.Params, false, &r.Reason);
  ASSERT_FALSE(r.Aborting) << r.Reason;
  const TKvExifParams& e = r.Params.Exif;
  EXPECT_TRUE(e.Present);
  EXPECT_EQ(e.Make, "CamCo");
  EXPECT_EQ(e.GPSAltitudeRef, "1");
  EXPECT_DOUBLE_EQ(e.GPSAltitude, 120.5);
  EXPECT_EQ(r.Params.DpiX(), 150);
  ASSERT_FALSE(e.Thumbnail.IsEmpty());
  EXPECT_EQ(e.Thumbnail.Get()->Width(), 16);
  EXPECT_EQ(e.Thumbnail.Get()->Height(), 12);
  EXPECT_NEAR(e.Thumbnail.Get()->GetPixelRGB(3, 3).Red, 200, 3);
  // A block that is not EXIF is not read.
  TKvIOParams p;
  TKvExifSummary summary;
  const uint8_t notExif[] = {'X', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
  EXPECT_FALSE(ReadExifBlock(notExif, sizeof notExif, p, summary));
  EXPECT_FALSE(p.Exif.Present);
}

// A MakerNote whose entries point into the file is copied as a little-endian IFD image with
// its data behind the table.
TEST(TiffExif, MakerNoteCopiedLittleEndian) {
  for (bool be : {false, true}) {
    // A maker note of two entries: a SHORT inline, an ASCII of 6 bytes out of line. Its bytes
    // are placed after the EXIF sub-IFD by hand.
    TTiffBuilder::TPage page = GrayPage(2, 2, 1);
    // Tag 34665 points to the sub-IFD appended below; patched after building.
    page.Tags.push_back({34665, 4, {0}, {}});
    std::vector<uint8_t> f = TTiffBuilder::Build({page}, be);
    auto put16 = [&](size_t at, uint16_t v) { TTiffBuilder::Put16(f, at, v); };
    auto put32 = [&](size_t at, uint32_t v) { TTiffBuilder::Put32(f, at, v); };
    const size_t sub = f.size();
    f.resize(sub + 2 + 12 + 4);
    const size_t note = f.size();
    f.resize(note + 2 + 2 * 12 + 4);
    const size_t text = f.size();
    for (char c : std::string("Hello")) f.push_back(uint8_t(c));
    f.push_back(0);
    put16(sub, 1);
    put16(sub + 2, 37500);
    put16(sub + 4, 7);
    put32(sub + 6, uint32_t(text + 6 - note));
    put32(sub + 10, uint32_t(note));
    put16(note, 2);
    put16(note + 2, 1);  // tag 1: SHORT 513
    put16(note + 4, 3);
    put32(note + 6, 1);
    put16(note + 10, 513);
    put16(note + 14, 2);  // tag 2: ASCII "Hello\0"
    put16(note + 16, 2);
    put32(note + 18, 6);
    put32(note + 22, uint32_t(text));
    // The 34665 entry of the main directory.
    const uint32_t ifd = be ? KvLoadBe32(&f[4]) : KvLoadLe32(&f[4]);
    const uint16_t n = be ? KvLoadBe16(&f[ifd]) : KvLoadLe16(&f[ifd]);
    for (uint16_t i = 0; i < n; ++i) {
      const size_t e = ifd + 2 + size_t(i) * 12;
      if ((be ? KvLoadBe16(&f[e]) : KvLoadLe16(&f[e])) == 34665) put32(e + 8, uint32_t(sub));
    }
    TRead r;
    ReadInto(f, r);
    ASSERT_FALSE(r.Aborting) << r.Reason;
    const TKvTagsHandler& m = r.Params.Exif.MakerNote;
    ASSERT_EQ(m.EntryCount(), 2);
    EXPECT_EQ(m.Entries[0].Tag, 1);
    EXPECT_EQ(m.Entries[0].Value & 0xFFFF, 513u);
    EXPECT_EQ(m.Entries[1].Tag, 2);
    ASSERT_LE(m.Entries[1].Value + 6, m.Data.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m.Data[m.Entries[1].Value]), 5), "Hello");
  }
}

// --- YCbCr code range ---------------------------------------------------------------------

// ReferenceBlackWhite says which codes are black and white: pages of the studio range (Y 16 to
// 235, chroma 16 to 240 around 128) come out with full black and white, and without the tag
// every code keeps its full-range meaning.
TEST(TiffYCbCr, ReferenceBlackWhiteGivesTheCodeRange) {
  struct TCase {
    const char* Name;
    std::vector<uint32_t> Range;  // the tag's six values; empty: no tag
    std::array<uint8_t, 3> YCbCr;
    std::array<int, 3> Rgb;
  };
  const std::vector<uint32_t> studio = {16, 235, 128, 240, 128, 240};
  const TCase cases[] = {
      {"studio black", studio, {16, 128, 128}, {0, 0, 0}},
      {"studio white", studio, {235, 128, 128}, {255, 255, 255}},
      {"below studio black clips", studio, {4, 128, 128}, {0, 0, 0}},
      {"studio full red", studio, {81, 90, 240}, {255, 0, 0}},
      {"full range black", {}, {16, 128, 128}, {16, 16, 16}},
      {"full range white", {}, {235, 128, 128}, {235, 235, 235}},
      {"tag with the full range", {0, 255, 128, 255, 128, 255}, {16, 128, 128}, {16, 16, 16}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTiffBuilder::TPage page;
    page.Tags = {{256, 4, {1}, {}}, {257, 4, {1}, {}}, {258, 3, {8, 8, 8}, {}},
                 {259, 3, {1}, {}}, {262, 3, {6}, {}}, {277, 3, {3}, {}},
                 {278, 4, {1}, {}}, {284, 3, {1}, {}}, {530, 3, {1, 1}, {}}};
    if (!c.Range.empty()) page.Tags.push_back({532, 4, c.Range, {}});
    page.Data = {c.YCbCr[0], c.YCbCr[1], c.YCbCr[2]};
    TRead r;
    ReadInto(TTiffBuilder::Build({page}), r);
    ASSERT_FALSE(r.Aborting) << r.Reason;
    const TKvRGB got = r.Image.GetPixelRGB(0, 0);
    EXPECT_NEAR(got.Red, c.Rgb[0], 2);
    EXPECT_NEAR(got.Green, c.Rgb[1], 2);
    EXPECT_NEAR(got.Blue, c.Rgb[2], 2);
  }
}

// --- Old-style JPEG with its tables in the tags -------------------------------------------

// The pieces of a baseline JPEG stream from our JPEG writer: its tables by number and its
// entropy-coded data.
struct TJpegPieces {
  std::map<int, std::vector<uint8_t>> Quant, Dc, Ac;  // table number -> table bytes
  std::vector<uint8_t> Scan;
};

TJpegPieces SplitJpeg(const std::vector<uint8_t>& jpeg) {
  TJpegPieces out;
  size_t p = 2;
  while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
    const uint8_t marker = jpeg[p + 1];
    const size_t length = KvLoadBe16(&jpeg[p + 2]);
    const uint8_t* body = &jpeg[p + 4];
    const size_t bodyLength = length - 2;
    if (marker == 0xDB) {
      for (size_t q = 0; q + 65 <= bodyLength; q += 65)
        out.Quant[body[q] & 15].assign(body + q + 1, body + q + 65);
    } else if (marker == 0xC4) {
      for (size_t q = 0; q + 17 <= bodyLength;) {
        size_t symbols = 0;
        for (int i = 0; i < 16; ++i) symbols += body[q + 1 + size_t(i)];
        auto& table = (body[q] >> 4) == 0 ? out.Dc : out.Ac;
        table[body[q] & 15].assign(body + q + 1, body + q + 17 + symbols);
        q += 17 + symbols;
      }
    } else if (marker == 0xDA) {
      // The entropy-coded data run to the end of image.
      out.Scan.assign(jpeg.begin() + std::ptrdiff_t(p + 2 + length), jpeg.end() - 2);
      break;
    }
    p += 2 + length;
  }
  return out;
}

// A smooth colour gradient over the page, so that every tile's place shows in its colours.
TKvRGB GradientAt(int x, int y) {
  return KvRGB(uint8_t(40 + 3 * x), uint8_t(60 + 4 * y), 150);
}

std::vector<uint8_t> EncodeJpeg(TKvBitmap& page, uint8_t sampling) {
  TKvIOParams p;
  p.Jpeg.Quality = 95;
  p.Jpeg.Sampling = sampling;
  TKvMemoryStream out;
  bool aborting = false;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  WriteJpeg(out, page, p, progress);
  EXPECT_FALSE(aborting);
  return out.TakeBytes();
}

// A tiled old-style JPEG page of width x height in tiles of tileW x tileH: the tiles hold only
// their entropy-coded data and the tags point at the tables, the chroma components sharing
// table 1 as our writer makes them.
std::vector<uint8_t> OldJpegTiledFile(int width, int height, int tileW, int tileH, uint8_t sampling,
                                      int h, int v) {
  KvInitLibrary();
  std::vector<std::vector<uint8_t>> scans;
  TJpegPieces tables;
  for (int ty = 0; ty < height; ty += tileH)
    for (int tx = 0; tx < width; tx += tileW) {
      TKvBitmap tile(tileW, tileH, kv24RGB);
      for (int y = 0; y < tileH; ++y)
        for (int x = 0; x < tileW; ++x) tile.SetRGB(x, y, GradientAt(tx + x, ty + y));
      TJpegPieces pieces = SplitJpeg(EncodeJpeg(tile, sampling));
      scans.push_back(std::move(pieces.Scan));
      tables = std::move(pieces);
    }
  TTiffBuilder::TPage page;
  const uint32_t base = 8;  // the page's data follow the header
  auto append = [&](const std::vector<uint8_t>& bytes) {
    const uint32_t at = base + uint32_t(page.Data.size());
    page.Data.insert(page.Data.end(), bytes.begin(), bytes.end());
    return at;
  };
  std::vector<uint32_t> q, dc, ac, offsets, counts;
  for (int component = 0; component < 3; ++component) {
    const int table = component == 0 ? 0 : 1;
    q.push_back(append(tables.Quant.at(table)));
    dc.push_back(append(tables.Dc.at(table)));
    ac.push_back(append(tables.Ac.at(table)));
  }
  for (const std::vector<uint8_t>& scan : scans) {
    offsets.push_back(append(scan));
    counts.push_back(uint32_t(scan.size()));
  }
  page.Tags = {{256, 4, {uint32_t(width)}, {}},
               {257, 4, {uint32_t(height)}, {}},
               {258, 3, {8, 8, 8}, {}},
               {259, 3, {6}, {}},
               {262, 3, {6}, {}},
               {277, 3, {3}, {}},
               {284, 3, {1}, {}},
               {322, 3, {uint32_t(tileW)}, {}},
               {323, 3, {uint32_t(tileH)}, {}},
               {324, 4, offsets, {}},
               {325, 4, counts, {}},
               {512, 3, {1}, {}},
               {519, 4, q, {}},
               {520, 4, dc, {}},
               {521, 4, ac, {}},
               {530, 3, {uint32_t(h), uint32_t(v)}, {}}};
  return TTiffBuilder::Build({page});
}

// Tiles whose tables stand in the tags read as the page they were cut from, each in its place,
// the tiles past the page's right and bottom edges cut off; with chroma at full resolution and
// subsampled 2 x 2.
TEST(TiffOldJpeg, TilesWithTablesInTheTags) {
  struct TCase {
    const char* Name;
    uint8_t Sampling;  // Params.Jpeg.Sampling of the writer
    int H, V;          // YCbCrSubSampling
  };
  for (const TCase& c : {TCase{"4:4:4", 2, 1, 1}, TCase{"4:2:0", 1, 2, 2}}) {
    SCOPED_TRACE(c.Name);
    constexpr int kWidth = 40, kHeight = 24;
    TRead r;
    ReadInto(OldJpegTiledFile(kWidth, kHeight, 32, 16, c.Sampling, c.H, c.V), r);
    ASSERT_FALSE(r.Aborting) << r.Reason;
    ASSERT_EQ(r.Image.Width(), kWidth);
    ASSERT_EQ(r.Image.Height(), kHeight);
    int64_t differ = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const TKvRGB want = GradientAt(x, y), got = r.Image.GetPixelRGB(x, y);
        // JPEG's loss on a smooth gradient at quality 95.
        constexpr int kTolerance = 6;
        differ += std::abs(got.Red - want.Red) > kTolerance ||
                  std::abs(got.Green - want.Green) > kTolerance ||
                  std::abs(got.Blue - want.Blue) > kTolerance;
      }
    EXPECT_EQ(differ, 0);
  }
}

// Tables that are missing, lie past the end of the file or cannot be Huffman tables fail the
// page with a reason.
TEST(TiffOldJpeg, BadTablesFailCleanly) {
  const std::vector<uint8_t> good = OldJpegTiledFile(16, 16, 16, 16, 2, 1, 1);
  struct TCase {
    const char* Name;
    std::function<void(std::vector<uint8_t>&)> Damage;
  };
  // Finds the entry of `tag` in the file's one directory.
  auto entry = [](const std::vector<uint8_t>& f, uint16_t tag) {
    const size_t ifd = KvLoadLe32(&f[4]);
    const size_t n = KvLoadLe16(&f[ifd]);
    for (size_t i = 0; i < n; ++i)
      if (KvLoadLe16(&f[ifd + 2 + 12 * i]) == tag) return ifd + 2 + 12 * i;
    return size_t(0);
  };
  const TCase cases[] = {
      {"AC tables missing", [&](std::vector<uint8_t>& f) { KvStoreLe16(&f[entry(f, 521)], 999); }},
      {"quantisation table past the end",
       [&](std::vector<uint8_t>& f) {
         KvStoreLe32(&f[KvLoadLe32(&f[entry(f, 519) + 8])], uint32_t(f.size() - 10));
       }},
      {"Huffman counts beyond 256 symbols",
       [&](std::vector<uint8_t>& f) {
         const size_t dc = KvLoadLe32(&f[KvLoadLe32(&f[entry(f, 520) + 8])]);
         std::memset(&f[dc], 0xFF, 16);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> f = good;
    c.Damage(f);
    TRead r;
    ReadInto(f, r);
    EXPECT_TRUE(r.Aborting);
    EXPECT_NE(r.Reason.find("old-style JPEG"), std::string::npos) << r.Reason;
  }
}

// --- Content tests ------------------------------------------------------------------------

TEST(TiffProbe, TiffAndRawTiff) {
  const std::vector<uint8_t> f = TTiffBuilder::Build({GrayPage(2, 2, 1)});
  TKvMemoryStream s(f.data(), f.size());
  s.Seek(3);
  s.Seek(0);
  EXPECT_TRUE(kvtiff::IsTiff(s));
  EXPECT_EQ(s.Position(), 0);
  EXPECT_FALSE(kvtiff::IsRawTiff(s));
  TTiffBuilder::TPage dng = GrayPage(2, 2, 1);
  dng.Tags.push_back({50706, 1, {}, {1, 4, 0, 0}});
  const std::vector<uint8_t> d = TTiffBuilder::Build({dng});
  TKvMemoryStream ds(d.data(), d.size());
  EXPECT_TRUE(kvtiff::IsRawTiff(ds));
  const uint8_t png[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0};
  TKvMemoryStream ps(png, sizeof png);
  EXPECT_FALSE(kvtiff::IsTiff(ps));
}

// Pages libtiff turns to RGBA itself (tiff2rgba) read the same, within the rounding of the
// colour conversions: subsampled YCbCr, tiled old-style JPEG whose tables stand in the tags
// with studio-range codes, and a G4 page whose rows code more changes than they have pixels.
TEST(TiffCorpus, AsLibtiffConvertsThem) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not present";
  if (!HaveTool("tiff2rgba")) GTEST_SKIP() << "tiff2rgba (libtiff-tools) not installed";
  TScratch dir("kvtiff_rgba");
  for (const char* name : {"tiff/libtiffpic/ycbcr-cat.tif", "tiff/libtiffpic/zackthecat.tif",
                           "tiff/twelvemonkeys/ccitt-too-many-changes.tif"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(RunTool({"tiff2rgba", "-c", "none", kvtest::CorpusPath(name), dir.File("rgba.tif")}),
              0);
    TRead ours, theirs;
    ReadInto(ReadFile(kvtest::CorpusPath(name)), ours);
    ReadInto(ReadFile(dir.File("rgba.tif")), theirs);
    ASSERT_FALSE(ours.Aborting) << ours.Reason;
    ASSERT_FALSE(theirs.Aborting) << theirs.Reason;
    const kvtest::TRefImage a = kvtest::ToRgba(ours.Image), b = kvtest::ToRgba(theirs.Image);
    EXPECT_EQ(kvtest::CountRgbDifferences(a, b, 3, false), 0);
  }
}

// Pages of associated alpha come back to straight colours as ImageMagick brings them back, from
// the samples at their own depth, within a level of rounding (alpha included).
TEST(TiffCorpus, AssociatedAlphaAsImageMagickUnmultipliesIt) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not present";
  if (!HaveTool("convert")) GTEST_SKIP() << "convert (ImageMagick) not installed";
  TScratch dir("kvtiff_alpha");
  for (const char* name :
       {"tiff/pillow/tiff_16bit_RGBa.tiff", "tiff/pillow/tiff_tiled_planar_16bit_RGBa.tiff",
        "tiff/imagers/hpredict.tiff", "tiff/imagers/hpredict_packbits.tiff"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(RunTool({"convert", kvtest::CorpusPath(name) + "[0]", "PNG32:" + dir.File("im.png")}),
              0);
    const auto theirs = kvtest::LoadReference(dir.File("im.png"));
    ASSERT_TRUE(theirs.has_value());
    TRead ours;
    ReadInto(ReadFile(kvtest::CorpusPath(name)), ours);
    ASSERT_FALSE(ours.Aborting) << ours.Reason;
    const kvtest::TRefImage mine = kvtest::ToRgba(ours.Image);
    ASSERT_EQ(mine.Width, theirs->Width);
    ASSERT_EQ(mine.Height, theirs->Height);
    int64_t differ = 0;
    for (int y = 0; y < mine.Height; ++y)
      for (int x = 0; x < mine.Width; ++x) {
        const uint8_t* p = mine.Pixel(x, y);
        const uint8_t* q = theirs->Pixel(x, y);
        if (q[3] == 0) continue;  // no colour to compare
        for (int c = 0; c < 4; ++c)
          if (std::abs(int(p[c]) - int(q[c])) > 1) {
            ++differ;
            break;
          }
      }
    EXPECT_EQ(differ, 0);
  }
}

// --- Corpus -------------------------------------------------------------------------------

// A binary PBM reference (P4: a set bit is black), which the corpus helper does not decode.
std::optional<kvtest::TRefImage> LoadPbm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0;
  in >> magic >> w >> h;
  in.get();
  if (magic != "P4" || w <= 0 || h <= 0) return std::nullopt;
  const size_t rowBytes = size_t(w + 7) / 8;
  std::vector<uint8_t> bits(rowBytes * size_t(h));
  if (!in.read(reinterpret_cast<char*>(bits.data()), std::streamsize(bits.size())))
    return std::nullopt;
  kvtest::TRefImage out;
  out.Width = w;
  out.Height = h;
  out.Rgba.resize(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool black = (bits[size_t(y) * rowBytes + size_t(x / 8)] >> (7 - x % 8)) & 1;
      uint8_t* p = &out.Rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = p[1] = p[2] = black ? 0 : 255;
      p[3] = 255;
    }
  return out;
}

// Pixels whose colours, each multiplied by its alpha, or whose alphas differ by more than
// `tolerance`. Pages of associated alpha are compared so: colours under a small alpha carry
// little precision, and readers round them back to straight colours differently (one from
// 16-bit samples, another after cutting them to 8 bits first). `refPremultiplied`: the
// reference holds the multiplied colours themselves.
int64_t CountPremultipliedDifferences(const kvtest::TRefImage& ours, const kvtest::TRefImage& ref,
                                      bool refPremultiplied, double tolerance) {
  if (ours.Width != ref.Width || ours.Height != ref.Height) return -1;
  int64_t n = 0;
  for (int y = 0; y < ref.Height; ++y)
    for (int x = 0; x < ref.Width; ++x) {
      const uint8_t* p = ours.Pixel(x, y);
      const uint8_t* q = ref.Pixel(x, y);
      bool differs = std::abs(int(p[3]) - int(q[3])) > tolerance;
      for (int c = 0; c < 3; ++c) {
        const double mine = p[c] * p[3] / 255.0;
        const double theirs = refPremultiplied ? q[c] : q[c] * q[3] / 255.0;
        differs |= std::abs(mine - theirs) > tolerance;
      }
      n += differs;
    }
  return n;
}

TEST(TiffCorpus, EveryFileBehavesAsTheManifestSays) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not present";
  // Files whose manifest outcome is wrong, with the outcome that holds and why.
  struct TCorrection {
    std::string Expected, Why;
  };
  const std::map<std::string, TCorrection> corrections = {
      {"tiff/twelvemonkeys/ccitt-too-many-changes.tif",
       {"loads",
        "a sound G4 page: horizontal modes with runs of length 0 code more changes than the "
        "row has pixels, which T.6 allows; libtiff and the suite the file comes from decode it "
        "(its pixels: TiffCorpus.AsLibtiffConvertsThem)"}},
  };
  // References of pages with associated alpha, compared premultiplied within 1 % of full scale
  // (the manifest's tolerance); true where the reference keeps the multiplied colours.
  const std::map<std::string, bool> associatedAlpha = {
      {"tiff/pillow/tiff_16bit_RGBa.tiff", false},
      {"tiff/imagers/hpredict.tiff", true},
      {"tiff/imagers/hpredict_packbits.tiff", true},
  };
  constexpr double kPremultipliedTolerance = 2.55;
  int loaded = 0;
  for (const kvtest::TCorpusEntry& e : kvtest::CorpusEntries("tiff/")) {
    const auto correction = corrections.find(e.Path);
    const std::string expected =
        correction != corrections.end() ? correction->second.Expected : e.Expected;
    if (expected == "n/a") continue;
    SCOPED_TRACE(e.Path);
    TRead r;
    ReadInto(ReadFile(kvtest::CorpusPath(e.Path)), r);
    if (expected == "loads") {
      ++loaded;
      EXPECT_FALSE(r.Aborting) << r.Reason;
      if (r.Aborting || e.ReferencePath.empty()) continue;
      const std::string refPath = kvtest::CorpusPath(e.ReferencePath);
      const auto ref =
          refPath.ends_with(".pbm") ? LoadPbm(refPath) : kvtest::LoadReference(refPath);
      ASSERT_TRUE(ref.has_value());
      const kvtest::TRefImage ours = kvtest::ToRgba(r.Image);
      if (const auto alpha = associatedAlpha.find(e.Path); alpha != associatedAlpha.end()) {
        EXPECT_EQ(CountPremultipliedDifferences(ours, *ref, alpha->second, kPremultipliedTolerance),
                  0);
      } else {
        EXPECT_EQ(kvtest::CountRgbDifferences(ours, *ref, 0, true), 0);
      }
    } else if (expected == "must fail cleanly") {
      EXPECT_TRUE(r.Aborting);
      EXPECT_FALSE(r.Reason.empty());
    }
  }
  EXPECT_GT(loaded, 20);
}

}  // namespace

namespace {

// The built-in LZW decoder behind a record-level slot: the reader then decodes strip after strip
// on the caller's thread, as it does for any decoder of the caller's own.
bool InOrderLzwDecode(std::span<const uint8_t> strip, std::span<uint8_t> row,
                      std::unique_ptr<TKvLzwStripState>& state, int fillOrder) {
  return KvTiffLzwDecodeRow(strip, row, state, fillOrder);
}

// A page of `format` (gray levels or bits) whose rows differ from each other.
void PatternPage(TKvPixFormat format, int w, int h, TKvBitmap& page) {
  ASSERT_TRUE(page.AllocateImage(w, h, format));
  for (int y = 0; y < h; ++y) {
    uint8_t* row = page.RowPtr(y);
    const int bytes = format == kv1g ? (w + 7) / 8 : w;
    for (int x = 0; x < bytes; ++x) row[x] = uint8_t((x * 7 + y * 13 + (x ^ y) / 5) & 0xFF);
  }
}

std::string PixelBytes(const TKvBitmap& b) {
  std::string s;
  const size_t bytes = (size_t(b.Width()) * size_t(b.BitCount()) + 7) / 8;
  for (int y = 0; y < b.Height(); ++y) s.append(reinterpret_cast<const char*>(b.RowPtr(y)), bytes);
  return s;
}

}  // namespace

// Pages of several strips are decoded on several threads: the page of the file whole, in every
// strip compression; and for a file cut short or with a damaged strip, the same outcome (failure,
// reason and rows) as decoding strip after strip.
TEST(TiffReaderStrips, StripsDecodedInParallelGiveThePageOfTheFile) {
  KvInitLibrary();
  const struct {
    TKvPixFormat Format;
    int W, H;
    TKvTiffCompression Compression;
  } cases[] = {{kv8g, 700, 2000, tcLZW},
               {kv8g, 700, 2000, tcNone},
               {kv8g, 700, 2000, tcPackBits},
               {kv1g, 4000, 2200, tcG4Fax}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.Compression)));
    TKvBitmap page;
    PatternPage(c.Format, c.W, c.H, page);
    TKvIOParams out;
    out.BitsPerSample = c.Format == kv1g ? 1 : 8;
    out.SamplesPerPixel = 1;
    out.Tiff.Compression = c.Compression;
    out.Tiff.Photometric = tpBlackIsZero;
    const std::vector<uint8_t> file = kvtest::WriteBytes(KvTiffCodec().Write, page, out);
    TRead r;
    ReadInto(file, r, true);
    ASSERT_FALSE(r.Aborting) << r.Reason;
    EXPECT_TRUE(PixelBytes(r.Image) == PixelBytes(page));
  }

  TKvBitmap page;
  PatternPage(kv8g, 700, 2000, page);
  TKvIOParams out;
  out.BitsPerSample = 8;
  out.SamplesPerPixel = 1;
  out.Tiff.Compression = tcLZW;
  std::vector<uint8_t> file = kvtest::WriteBytes(KvTiffCodec().Write, page, out);
  std::vector<uint8_t> damaged = file, cut = file;
  for (size_t i = file.size() / 2; i < file.size() / 2 + 64; ++i) damaged[i] ^= 0x5A;
  cut.resize(file.size() * 3 / 4);
  for (const std::vector<uint8_t>* bytes : {&file, &damaged, &cut}) {
    TRead parallel, inOrder;
    ReadInto(*bytes, parallel, true);
    inOrder.Params.Tiff.LzwDecoder = InOrderLzwDecode;
    ReadInto(*bytes, inOrder, true);
    EXPECT_EQ(parallel.Aborting, inOrder.Aborting);
    EXPECT_EQ(parallel.Reason, inOrder.Reason);
    EXPECT_TRUE(PixelBytes(parallel.Image) == PixelBytes(inOrder.Image));
    EXPECT_EQ(parallel.Aborting, bytes != &file) << parallel.Reason;
  }
}
