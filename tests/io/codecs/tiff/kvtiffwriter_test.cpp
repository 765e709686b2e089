// The TIFF writer: the directory it writes (tags, strips, insert mode, the EXIF directories), and
// libtiff's tools as the oracle for the pixels: every file the writer makes is copied by tiffcp
// without a word on stderr, and decoded by tifftopnm to the pixels we wrote.
#include "io/codecs/tiff/kvtiffwriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/codec_helpers.h"
#include "io/codecs/common/kvtwocolour.h"
#include "io/kvio.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// ---- A small directory parser (little-endian files, as the writer makes them) ----

struct TTag {
  uint16_t Type = 0;
  uint32_t Count = 0;
  uint32_t Value = 0;
  std::vector<uint8_t> Bytes;  // the value's bytes
};
using TIfd = std::map<uint16_t, TTag>;

int Unit(uint16_t type) {
  switch (type) {
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
      return 4;
    case 5:
    case 10:
      return 8;
    default:
      return 1;
  }
}

TIfd ParseIfd(const std::vector<uint8_t>& f, uint32_t at, uint32_t* next = nullptr) {
  TIfd ifd;
  const uint16_t n = kvtest::Le16At(f, at);
  for (uint16_t i = 0; i < n; ++i) {
    const size_t e = at + 2 + 12 * size_t(i);
    TTag t;
    t.Type = kvtest::Le16At(f, e + 2);
    t.Count = kvtest::Le32At(f, e + 4);
    t.Value = kvtest::Le32At(f, e + 8);
    const size_t size = size_t(Unit(t.Type)) * t.Count;
    const size_t from = size <= 4 ? e + 8 : t.Value;
    t.Bytes.assign(f.begin() + std::ptrdiff_t(from), f.begin() + std::ptrdiff_t(from + size));
    ifd[kvtest::Le16At(f, e)] = t;
  }
  if (next != nullptr) *next = kvtest::Le32At(f, at + 2 + 12 * size_t(n));
  return ifd;
}

std::vector<TIfd> Pages(const std::vector<uint8_t>& f) {
  std::vector<TIfd> pages;
  EXPECT_EQ(f[0], 'I');
  for (uint32_t at = kvtest::Le32At(f, 4); at != 0 && pages.size() < 100;)
    pages.push_back(ParseIfd(f, at, &at));
  return pages;
}

uint32_t Number(const TTag& t, size_t i = 0) {
  return t.Type == 3 ? kvtest::Le16At(t.Bytes, 2 * i) : kvtest::Le32At(t.Bytes, 4 * i);
}

std::string Text(const TTag& t) {
  return std::string(t.Bytes.begin(), t.Bytes.end());
}

// ---- Running libtiff's tools ----

struct TRun {
  int Exit = -1;
  std::string Out, Err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool HaveProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs a program from an argument vector (no shell), its output into files of `dir`.
TRun RunTool(const std::vector<std::string>& args, const std::string& dir) {
  const std::string out = dir + "/run.out", err = dir + "/run.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  TRun r;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  r.Out = ReadFile(out);
  r.Err = ReadFile(err);
  return r;
}

class TiffWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kvtiffw-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  void NeedTools() {
    if (!HaveProgram("tiffcp") || !HaveProgram("tifftopnm"))
      GTEST_SKIP() << "libtiff-tools and netpbm are needed (tiffcp, tifftopnm)";
  }
  // tiffcp copies the file without a word on stderr.
  void ExpectTiffcpQuiet(const std::string& file, const std::string& what) {
    const TRun r = RunTool({"tiffcp", file, P("copy.tif")}, dir_);
    EXPECT_EQ(r.Exit, 0) << what << ": " << r.Err;
    EXPECT_EQ(r.Err, "") << what;
  }
  // The pixels libtiff decodes from page `page` of `file` (tifftopnm of that page alone).
  bool DecodeWithLibtiff(const std::string& file, int page, TKvBitmap& out,
                         const std::string& what) {
    std::string single = file;
    if (page > 0) {
      single = P("page.tif");
      const TRun r = RunTool({"tiffcp", file + "," + std::to_string(page), single}, dir_);
      EXPECT_EQ(r.Err, "") << what;
    }
    const TRun r = RunTool({"tifftopnm", "-quiet", single}, dir_);
    EXPECT_EQ(r.Exit, 0) << what << ": " << r.Err;
    EXPECT_EQ(r.Err, "") << what;
    const std::string pnm = P("decoded.pxm");
    std::ofstream(pnm, std::ios::binary) << r.Out;
    TKvIO io;
    io.LoadFromFile(pnm);
    if (io.Aborting) return false;
    out.CopyFrom(*io.TargetImage());
    return true;
  }
  std::string dir_;
};

// ---- Pages ----

// A page of `format` with text-like strokes and a gradient, so that every coder has runs and
// detail to work on.
void MakePage(TKvPixFormat format, int w, int h, TKvBitmap& page, int salt = 0) {
  EXPECT_TRUE(page.AllocateImage(w, h, format == kv8p ? kv8p : format));
  if (format == kv8p) page.SetPaletteLength(16);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = page.RowPtr(y);
    for (int x = 0; x < w; ++x) {
      const bool ink = ((x / 3 + y / 5 + salt) % 7 == 0) || (kvtest::PatternByte(x, y, salt) < 20);
      const uint8_t g =
          ink ? uint8_t(kvtest::PatternByte(x, y, salt) & 0x3F) : uint8_t(200 + (x + y) % 56);
      switch (format) {
        case kv1g:
          if (ink)
            row[x >> 3] = uint8_t(row[x >> 3] & ~(0x80 >> (x & 7)));
          else
            row[x >> 3] = uint8_t(row[x >> 3] | (0x80 >> (x & 7)));
          break;
        case kv8g:
          row[x] = g;
          break;
        case kv8p:
          row[x] = uint8_t(g >> 4);
          break;
        case kv16g:
          row[2 * x] = uint8_t(x);
          row[2 * x + 1] = g;
          break;
        default:
          row[3 * x] = g;
          row[3 * x + 1] = uint8_t(ink ? 40 : 255 - (x % 64));
          row[3 * x + 2] = uint8_t(ink ? 180 : (y * 3) & 0xFF);
      }
    }
  }
}

// The colour of a pixel as an 8-bit RGB triple.
TKvRGB PixelOf(const TKvBitmap& b, int x, int y) {
  return KvRowPixelColour(b.RowPtr(y), x, b.PixelFormat(), b);
}

// Largest channel difference between two pages of the same size.
int MaxDifference(const TKvBitmap& a, const TKvBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return 1 << 20;
  int worst = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      const TKvRGB p = PixelOf(a, x, y), q = PixelOf(b, x, y);
      worst = std::max(
          {worst, std::abs(p.Red - q.Red), std::abs(p.Green - q.Green), std::abs(p.Blue - q.Blue)});
    }
  return worst;
}

// Mean channel difference between two pages of the same size.
double MeanDifference(const TKvBitmap& a, const TKvBitmap& b) {
  double sum = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      const TKvRGB p = PixelOf(a, x, y), q = PixelOf(b, x, y);
      sum += std::abs(p.Red - q.Red) + std::abs(p.Green - q.Green) + std::abs(p.Blue - q.Blue);
    }
  return sum / (3.0 * a.Width() * a.Height());
}

struct TOracleCase {
  const char* Name;
  TKvPixFormat Format;
  int Bits, Samples;
  TKvTiffCompression Compression;
  int FillOrder;
  int Tolerance;  // 0: bit-exact; else the mean channel difference allowed (lossy JPEG)
};

// The expected pixels of a page written at `bits` of gray: the high bits, scaled back.
void Quantize(const TKvBitmap& page, int bits, TKvBitmap& out) {
  out.CopyFrom(page);
  if (bits >= 8) return;
  out.ChangePixelFormat(kv24RGB);
  const int levels = (1 << bits) - 1;
  for (int y = 0; y < out.Height(); ++y) {
    TKvRGB* px = reinterpret_cast<TKvRGB*>(out.RowPtr(y));
    for (int x = 0; x < out.Width(); ++x) {
      const int q = px[x].Red >> (8 - bits);
      const uint8_t v = uint8_t((q * 255 + levels / 2) / levels);
      px[x] = KvRGB(v, v, v);
    }
  }
}

// Every compression, layout and depth the writer supports.
const TOracleCase kCases[] = {
    {"bilevel none", kv1g, 1, 1, tcNone, 1, 0},
    {"bilevel packbits", kv1g, 1, 1, tcPackBits, 1, 0},
    {"bilevel lzw", kv1g, 1, 1, tcLZW, 1, 0},
    {"bilevel zip", kv1g, 1, 1, tcZIP, 1, 0},
    {"bilevel mh", kv1g, 1, 1, tcCCITT1D, 1, 0},
    {"bilevel g3 1d", kv1g, 1, 1, tcG3Fax1D, 1, 0},
    {"bilevel g3 2d", kv1g, 1, 1, tcG3Fax2D, 1, 0},
    {"bilevel g4", kv1g, 1, 1, tcG4Fax, 1, 0},
    {"bilevel g4 fill order 2", kv1g, 1, 1, tcG4Fax, 2, 0},
    {"bilevel g3 2d fill order 2", kv1g, 1, 1, tcG3Fax2D, 2, 0},
    {"gray none", kv8g, 8, 1, tcNone, 1, 0},
    {"gray lzw", kv8g, 8, 1, tcLZW, 1, 0},
    {"gray packbits", kv8g, 8, 1, tcPackBits, 1, 0},
    {"gray zip", kv8g, 8, 1, tcZIP, 1, 0},
    {"gray 4 bits lzw", kv8g, 4, 1, tcLZW, 1, 0},
    {"gray 2 bits none", kv8g, 2, 1, tcNone, 1, 0},
    {"gray 16 bits", kv16g, 16, 1, tcNone, 1, 0},
    {"gray 16 bits zip", kv16g, 16, 1, tcZIP, 1, 0},
    {"gray palette", kv8p, 8, 1, tcLZW, 1, 0},
    {"colour palette beyond the depth", kv8p, 4, 1, tcPackBits, 1, 0},
    {"rgb none", kv24RGB, 8, 3, tcNone, 1, 0},
    {"rgb lzw", kv24RGB, 8, 3, tcLZW, 1, 0},
    {"rgb packbits", kv24RGB, 8, 3, tcPackBits, 1, 0},
    {"rgb zip", kv24RGB, 8, 3, tcZIP, 1, 0},
    {"rgb jpeg", kv24RGB, 8, 3, tcJPEG, 1, 2},
    // Old-style JPEG is written as JPEG: libtiff will not copy old-style pages.
    {"rgb old-style jpeg", kv24RGB, 8, 3, tcOldJPEG, 1, 2},
    {"rgb as gray 8 bits", kv24RGB, 8, 1, tcLZW, 1, 0},
};

// The page a case writes, and the pixels it must come back as.
void CasePages(const TOracleCase& c, TKvBitmap& page, TKvBitmap& expected) {
  MakePage(c.Format, 203, 157, page);  // odd sizes: partial bytes and a last short strip
  if (c.Format == kv8p && c.Bits == 8) {
    for (int i = 0; i < 16; ++i)
      page.SetPaletteEntry(i, KvRGB(uint8_t(i * 17), uint8_t(i * 17), uint8_t(i * 17)));
  } else if (c.Format == kv8p) {
    // 40 colours asked for 4 bits: the depth is raised, the whole palette written.
    page.SetPaletteLength(40);
    for (int i = 0; i < 40; ++i)
      page.SetPaletteEntry(i, KvRGB(uint8_t(i * 6), 200, uint8_t(250 - i * 5)));
    for (int y = 0; y < page.Height(); ++y)
      for (int x = 0; x < page.Width(); ++x) page.RowPtr(y)[x] = uint8_t((x + y) % 40);
  }
  if (std::string(c.Name) == "rgb as gray 8 bits") {
    // A gray colour page asked for one 8-bit sample: written as gray.
    page.ChangePixelFormat(kv8g);
    page.ChangePixelFormat(kv24RGB);
  }
  expected.CopyFrom(page);
  if (c.Format == kv8g && c.Bits < 8) Quantize(page, c.Bits, expected);
}

// Lossy pages: the mean channel difference from the page saved as a JPEG file of the same
// quality into `dir` and read back (the TIFF page's strip is that encoding).
double DifferenceFromJpegFile(const TKvBitmap& page, const TKvBitmap& decoded,
                              const std::string& dir) {
  TKvIO jpeg;
  jpeg.TargetImage()->CopyFrom(page);
  jpeg.Params.Jpeg.Quality = TKvTiffParams{}.JpegQuality;
  jpeg.SaveToFile(dir + "/same.jpg");
  jpeg.LoadFromFile(dir + "/same.jpg");
  EXPECT_FALSE(jpeg.Aborting);
  if (decoded.Width() != page.Width()) return 1e9;
  return MeanDifference(*jpeg.TargetImage(), decoded);
}

// Saves the case's page through the I/O component.
void SaveCase(const TOracleCase& c, const TKvBitmap& page, const std::string& file) {
  TKvIO io;
  io.TargetImage()->CopyFrom(page);
  io.Params.BitsPerSample = c.Bits;
  io.Params.SamplesPerPixel = c.Samples;
  io.Params.Tiff.Compression = c.Compression;
  io.Params.Tiff.FillOrder = c.FillOrder;
  io.Params.Tiff.Photometric = c.Samples == 1 ? tpBlackIsZero : tpRGB;
  io.SaveToFile(file);
  ASSERT_FALSE(io.Aborting) << io.FailureReason();
}

// Our own reader gives back what was written: bit-exact for every lossless case.
TEST_F(TiffWriterTest, EveryLayoutAndCompressionRoundTripsThroughOurReader) {
  for (const TOracleCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TKvBitmap page, expected;
    CasePages(c, page, expected);
    SaveCase(c, page, P("rt.tif"));
    TKvIO io;
    io.LoadFromFile(P("rt.tif"));
    ASSERT_FALSE(io.Aborting) << io.FailureReason();
    if (c.Tolerance == 0)
      EXPECT_EQ(MaxDifference(expected, *io.TargetImage()), 0);
    else
      EXPECT_LE(DifferenceFromJpegFile(page, *io.TargetImage(), dir_), c.Tolerance);
    // What was written is what the reader reports.
    // Deflate goes out as Compression 8, which reads as tcDeflate.
    EXPECT_EQ(io.Params.Tiff.Compression, c.Compression == tcZIP       ? tcDeflate
                                          : c.Compression == tcOldJPEG ? tcJPEG
                                                                       : c.Compression);
    if (c.Tolerance == 0) {
      // A palette that does not fit the depth asked for raises it to 8 bits.
      EXPECT_EQ(io.Params.BitsPerSample, c.Format == kv8p ? 8 : c.Bits);
    }
  }
}

TEST_F(TiffWriterTest, EveryLayoutAndCompressionIsReadByLibtiffAsWritten) {
  NeedTools();
  const int w = 203;
  for (const TOracleCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TKvBitmap page, expected;
    CasePages(c, page, expected);
    const std::string file = P("case.tif");
    SaveCase(c, page, file);
    ExpectTiffcpQuiet(file, c.Name);
    std::string plain = file;
    if (c.Compression == tcJPEG || c.Compression == tcOldJPEG) {
      // JPEG pages are YCbCr: libtiff's RGBA interface turns them back into RGB first.
      const TRun r = RunTool({"tiff2rgba", "-n", file, P("rgb.tif")}, dir_);
      ASSERT_EQ(r.Err, "") << c.Name;
      plain = P("rgb.tif");
    }
    TKvBitmap decoded;
    ASSERT_TRUE(DecodeWithLibtiff(plain, 0, decoded, c.Name));
    if (c.Tolerance == 0) {
      EXPECT_EQ(MaxDifference(expected, decoded), 0);
    } else {
      ASSERT_EQ(decoded.Width(), w);
      EXPECT_LE(DifferenceFromJpegFile(page, decoded, dir_), c.Tolerance);
    }
  }
}

// Predictor 2 is written for 8-bit RGB LZW pages only, and read back by libtiff bit-exact (the
// case above); 16-bit gray, gray and bilevel LZW pages carry none.
TEST_F(TiffWriterTest, PredictorOnlyForEightBitRgb) {
  struct TCase {
    TKvPixFormat Format;
    int Bits, Samples;
    bool Predictor;
  } cases[] = {{kv24RGB, 8, 3, true}, {kv8g, 8, 1, false}, {kv1g, 1, 1, false}};
  for (const TCase& c : cases) {
    TKvBitmap page;
    MakePage(c.Format, 40, 30, page);
    TKvIOParams params;
    params.BitsPerSample = c.Bits;
    params.SamplesPerPixel = c.Samples;
    params.Tiff.Compression = tcLZW;
    const std::vector<uint8_t> f = kvtest::WriteBytes(KvTiffWriteFile, page, params);
    const TIfd ifd = Pages(f).at(0);
    EXPECT_EQ(Number(ifd.at(259)), 5u);
    EXPECT_EQ(ifd.count(317) != 0, c.Predictor) << c.Format;
  }
}

// A G4 page: Photometric 0 with the bits inverted, FillOrder, CleanFaxData 0, T6Options 0, and
// the descriptive tags a scanner wrote; PageNumber only when the source had it; texts of up to
// four characters keep their terminating zero.
TEST_F(TiffWriterTest, FaxPageTagsAndDescriptiveTags) {
  TKvBitmap page;
  MakePage(kv1g, 64, 20, page);
  TKvIOParams params;
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  params.Tiff.Compression = tcG4Fax;
  params.Tiff.Make = "Scan";  // with its zero, five bytes: out of line
  params.Tiff.Model = "X1";
  params.Tiff.Software = "FaxServer 2.1";
  params.Tiff.DateTime = "2024:01:02 03:04:05";
  params.Tiff.Artist = "A. Clerk";
  params.Tiff.ImageDescription = "Invoice";
  std::vector<uint8_t> f = kvtest::WriteBytes(KvTiffWriteFile, page, params);
  TIfd ifd = Pages(f).at(0);
  EXPECT_EQ(Number(ifd.at(259)), 4u);
  EXPECT_EQ(Number(ifd.at(262)), 0u);
  EXPECT_EQ(Number(ifd.at(266)), 1u);
  EXPECT_EQ(Number(ifd.at(327)), 0u);
  EXPECT_EQ(Number(ifd.at(293)), 0u);
  EXPECT_EQ(ifd.count(297), 0u) << "no PageNumber without one in the source";
  EXPECT_EQ(Text(ifd.at(271)), std::string("Scan", 5));
  EXPECT_EQ(ifd.at(272).Count, 3u);
  EXPECT_EQ(Text(ifd.at(272)), std::string("X1", 3));
  EXPECT_EQ(Text(ifd.at(305)), std::string("FaxServer 2.1", 14));
  EXPECT_EQ(Text(ifd.at(306)), std::string("2024:01:02 03:04:05", 20));
  EXPECT_EQ(Text(ifd.at(315)), std::string("A. Clerk", 9));
  EXPECT_EQ(Text(ifd.at(270)), std::string("Invoice", 8));
  EXPECT_EQ(Number(ifd.at(296)), 2u);
  // The caller's page is not inverted by the save.
  TKvBitmap again;
  MakePage(kv1g, 64, 20, again);
  EXPECT_TRUE(kvtest::SamePixels(page, again));

  params.Tiff.PageNumber = 2;
  params.Tiff.PageCount = 5;
  f = kvtest::WriteBytes(KvTiffWriteFile, page, params);
  ifd = Pages(f).at(0);
  ASSERT_EQ(ifd.count(297), 1u);
  EXPECT_EQ(Number(ifd.at(297), 0), 2u);
  EXPECT_EQ(Number(ifd.at(297), 1), 5u);
}

// G3 1D rows each start with an EOL, as readers of this format expect.
TEST_F(TiffWriterTest, GroupThreeOneDimensionalRowsStartWithEol) {
  TKvBitmap page;
  ASSERT_TRUE(page.AllocateImage(16, 3, kv1g));
  for (int y = 0; y < 3; ++y) page.RowPtr(y)[0] = page.RowPtr(y)[1] = 0xFF;  // white
  TKvIOParams params;
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  params.Tiff.Compression = tcG3Fax1D;
  const std::vector<uint8_t> f = kvtest::WriteBytes(KvTiffWriteFile, page, params);
  const TIfd ifd = Pages(f).at(0);
  EXPECT_EQ(Number(ifd.at(259)), 3u);
  EXPECT_EQ(Number(ifd.at(292)), 0u);
  // Bits of the strip: per row EOL (eleven zeros, a one), then the white run of 16 (101010).
  std::string bits;
  const uint32_t at = Number(ifd.at(273)), count = Number(ifd.at(279));
  for (uint32_t i = 0; i < count; ++i)
    for (int b = 7; b >= 0; --b) bits += char('0' + ((f[at + i] >> b) & 1));
  const std::string row = "000000000001101010";
  EXPECT_EQ(bits.substr(0, 3 * row.size()), row + row + row);
}

// Strips of about 512 KB: n = Height x RowLength div 524288, RowsPerStrip = Height div n, the
// last strip holding the remainder; a row longer than a strip gives one strip.
TEST_F(TiffWriterTest, StripsOfAboutHalfAMegabyte) {
  struct TCase {
    int W, H;
    uint32_t RowsPerStrip, Strips;
  } cases[] = {{2000, 1000, 333, 4}, {100, 50, 50, 1}, {1200000, 2, 2, 1}};
  for (const TCase& c : cases) {
    TKvBitmap page;
    ASSERT_TRUE(page.AllocateImage(c.W, c.H, kv8g));
    TKvIOParams params;
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 1;
    const std::vector<uint8_t> f = kvtest::WriteBytes(KvTiffWriteFile, page, params);
    const TIfd ifd = Pages(f).at(0);
    EXPECT_EQ(Number(ifd.at(278)), c.RowsPerStrip) << c.W;
    EXPECT_EQ(ifd.at(273).Count, c.Strips) << c.W;
    const TTag& counts = ifd.at(279);
    uint64_t total = 0;
    for (uint32_t i = 0; i < counts.Count; ++i) total += Number(counts, i);
    EXPECT_EQ(total, uint64_t(c.W) * uint64_t(c.H));
  }
}

// Alpha goes out as a fourth, unassociated sample (ExtraSamples 2): the rows hold straight RGBA.
TEST_F(TiffWriterTest, AlphaIsWrittenUnassociated) {
  TKvBitmap page;
  MakePage(kv24RGB, 30, 20, page);
  TKvBitmap* alpha = page.TryAlphaPlane();
  ASSERT_NE(alpha, nullptr);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) alpha->RowPtr(y)[x] = uint8_t(x * 8);
  alpha->RecheckOpaque();
  page.AlphaIsOpaque = false;
  TKvIOParams params;
  params.Tiff.Compression = tcLZW;
  const std::vector<uint8_t> f = kvtest::WriteBytes(KvTiffWriteFile, page, params);
  const TIfd ifd = Pages(f).at(0);
  EXPECT_EQ(Number(ifd.at(277)), 4u);
  EXPECT_EQ(Number(ifd.at(338)), 2u);
  EXPECT_EQ(ifd.count(317), 0u);
  if (HaveProgram("tiffinfo")) {
    std::ofstream(P("a.tif"), std::ios::binary)
        .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    const TRun r = RunTool({"tiffinfo", P("a.tif")}, dir_);
    EXPECT_NE(r.Out.find("unassoc-alpha"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Err, "");
  }
}

// A kv8p page whose palette is gray is written as gray values, not as its indices.
TEST_F(TiffWriterTest, GrayPalettePageIsWrittenAsItsGrayValues) {
  TKvBitmap page;
  ASSERT_TRUE(page.AllocateImage(8, 2, kv8p));
  page.SetPaletteLength(4);
  const uint8_t levels[4] = {250, 10, 128, 60};
  for (int i = 0; i < 4; ++i) page.SetPaletteEntry(i, KvRGB(levels[i], levels[i], levels[i]));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 8; ++x) page.RowPtr(y)[x] = uint8_t(x % 4);
  TKvIOParams params;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 1;
  const std::vector<uint8_t> f = kvtest::WriteBytes(KvTiffWriteFile, page, params);
  const TIfd ifd = Pages(f).at(0);
  EXPECT_EQ(Number(ifd.at(262)), 1u);
  EXPECT_EQ(ifd.count(320), 0u);
  const uint32_t strip = Number(ifd.at(273));
  for (int x = 0; x < 8; ++x) EXPECT_EQ(f[strip + size_t(x)], levels[x % 4]) << x;
}

// Insert mode: ImageIndex 0 puts the page first (the header links to it, it links to the old
// first page); an index beyond the count appends; a stream that is not a little-endian TIFF is
// refused before anything is written.
TEST_F(TiffWriterTest, InsertModePutsThePageAtItsIndex) {
  auto write = [](TKvMemoryStream& s, bool insert, int width, int index) {
    TKvBitmap page;
    EXPECT_TRUE(page.AllocateImage(width, 4, kv8g));
    TKvIOParams params;
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 1;
    params.SetImageIndex(index);
    bool aborting = false;
    TKvProgressRec progress;
    progress.Aborting = &aborting;
    EXPECT_TRUE(s.Seek(0));
    const int32_t pages = WriteTiff(s, insert, &page, progress, params);
    EXPECT_FALSE(aborting);
    return pages;
  };
  TKvMemoryStream s;
  EXPECT_EQ(write(s, false, 10, 0), 1);
  EXPECT_EQ(write(s, true, 20, 5), 2);  // appended
  EXPECT_EQ(write(s, true, 30, 0), 3);  // first
  EXPECT_EQ(write(s, true, 40, 2), 4);  // before the last
  std::vector<uint32_t> widths;
  for (const TIfd& ifd : Pages(s.Bytes())) widths.push_back(Number(ifd.at(256)));
  EXPECT_EQ(widths, (std::vector<uint32_t>{30, 10, 40, 20}));

  TKvMemoryStream notTiff(std::vector<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8});
  TKvBitmap page;
  ASSERT_TRUE(page.AllocateImage(4, 4, kv8g));
  TKvIOParams params;
  bool aborting = false;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  EXPECT_EQ(WriteTiff(notTiff, true, &page, progress, params), 0);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(notTiff.Size(), 8);

  // A chain that loops (A -> B -> A) is refused, not walked forever.
  TKvMemoryStream looping(std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0,  // header
                                               0,   0,   14, 0, 0, 0,        // A: no entries, B
                                               0,   0,   8,  0, 0, 0});      // B: back to A
  aborting = false;
  params.SetImageIndex(9);
  EXPECT_EQ(WriteTiff(looping, true, &page, progress, params), 0);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(looping.Size(), 20);
}

// A short write fails the save instead of passing for a file.
TEST_F(TiffWriterTest, ShortWriteFails) {
  TKvBitmap page;
  MakePage(kv24RGB, 100, 100, page);
  TKvIOParams params;
  bool aborting = false;
  std::string reason;
  kvtest::WriteBytes(KvTiffWriteFile, page, params, &aborting, 5000, &reason);
  EXPECT_TRUE(aborting);
  EXPECT_FALSE(reason.empty());
}

// The LZW coder widens its codes where libtiff's decoder does: a page varied enough to fill the
// table several times decodes without "Using code not yet in table".
TEST_F(TiffWriterTest, LzwPagesDecodeInLibtiffWithoutComplaint) {
  NeedTools();
  for (TKvPixFormat format : {kv8g, kv24RGB}) {
    TKvBitmap page;
    ASSERT_TRUE(page.AllocateImage(700, 300, format));
    for (int y = 0; y < 300; ++y) {
      uint8_t* row = page.RowPtr(y);
      for (int i = 0; i < page.Width() * (format == kv8g ? 1 : 3); ++i)
        row[i] = (y % 3 == 0) ? kvtest::PatternByte(i, y) : uint8_t(i / 5 + y);
    }
    TKvIO io;
    io.TargetImage()->CopyFrom(page);
    io.Params.BitsPerSample = 8;
    io.Params.SamplesPerPixel = format == kv8g ? 1 : 3;
    io.Params.Tiff.Compression = tcLZW;
    io.SaveToFile(P("lzw.tif"));
    ASSERT_FALSE(io.Aborting);
    ExpectTiffcpQuiet(P("lzw.tif"), "lzw");
    TKvBitmap decoded;
    ASSERT_TRUE(DecodeWithLibtiff(P("lzw.tif"), 0, decoded, "lzw"));
    EXPECT_EQ(MaxDifference(page, decoded), 0);
  }
}

// Pages inserted into a file through the I/O component keep their own compression and layout,
// and libtiff reads every one.
TEST_F(TiffWriterTest, MultiPageFileOfMixedPagesIsReadByLibtiff) {
  NeedTools();
  const std::string file = P("multi.tif");
  struct TPageCase {
    TKvPixFormat Format;
    int Bits, Samples;
    TKvTiffCompression Compression;
  } pages[] = {{kv1g, 1, 1, tcG4Fax}, {kv8g, 8, 1, tcLZW}, {kv24RGB, 8, 3, tcZIP}};
  std::vector<std::unique_ptr<TKvBitmap>> written;
  for (size_t i = 0; i < 3; ++i) {
    TKvIO io;
    written.push_back(std::make_unique<TKvBitmap>());
    MakePage(pages[i].Format, 90 + int(i), 60, *written.back(), int(i));
    io.TargetImage()->CopyFrom(*written.back());
    io.Params.BitsPerSample = pages[i].Bits;
    io.Params.SamplesPerPixel = pages[i].Samples;
    io.Params.Tiff.Compression = pages[i].Compression;
    io.Params.SetImageIndex(int32_t(i));
    io.Params.InsertPage = i > 0;
    io.SaveToFile(file);
    ASSERT_FALSE(io.Aborting) << io.FailureReason();
  }
  ExpectTiffcpQuiet(file, "multi");
  for (int i = 0; i < 3; ++i) {
    TKvBitmap decoded;
    ASSERT_TRUE(DecodeWithLibtiff(file, i, decoded, "page " + std::to_string(i)));
    EXPECT_EQ(MaxDifference(*written[size_t(i)], decoded), 0) << "page " << i;
  }
}

// ---- EXIF ----

TEST_F(TiffWriterTest, ExifRationalsKeepSixDecimalsAndFitTheirField) {
  EXPECT_EQ(kvtiffw::ExifRational(0.5), (std::pair<uint32_t, uint32_t>{500000, 1000000}));
  EXPECT_EQ(kvtiffw::ExifRational(5000.25), (std::pair<uint32_t, uint32_t>{500025000, 100000}));
  EXPECT_EQ(kvtiffw::ExifRational(0), (std::pair<uint32_t, uint32_t>{0, 1000000}));
  const auto neg = kvtiffw::ExifRational(-0.5);
  EXPECT_EQ(int32_t(neg.first), -500000);
}

// Only the fields the source had are written; UserComment stays UNDEFINED with its code; the
// GPS version goes back to its four bytes; exiftool reads them all.
TEST_F(TiffWriterTest, ExifAndGpsDirectoriesHoldWhatTheSourceHad) {
  TKvBitmap page;
  MakePage(kv8g, 32, 16, page);
  TKvIOParams params;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 1;
  TKvExifParams& e = params.Exif;
  e.Present = true;
  e.Make = "CamCo";
  e.Model = "Z";
  e.ExposureTime = 0.5;
  e.Mark(TKvExifIfd::kExif, 33434);
  e.ExposureBiasValue = -0.7;
  e.Mark(TKvExifIfd::kExif, 37380);
  e.UserCommentCode = std::string("ASCII\0\0\0", 8);
  e.UserComment = "scanned at the front desk";
  e.ExifVersion = "0230";
  e.WhiteBalance = 1;
  e.GPSVersionID = "2.2.0.0";
  e.GPSLatitudeRef = "N";
  e.GPSLatitude = {48, 51, 29.5};
  e.Mark(TKvExifIfd::kGps, 2);
  const std::vector<uint8_t> f = kvtest::WriteBytes(KvTiffWriteFile, page, params);
  const TIfd main = Pages(f).at(0);
  EXPECT_EQ(Text(main.at(271)), std::string("CamCo", 6));
  EXPECT_EQ(Text(main.at(272)), std::string("Z", 2));
  const TIfd exif = ParseIfd(f, Number(main.at(34665)));
  EXPECT_EQ(exif.at(37510).Type, 7);
  EXPECT_EQ(Text(exif.at(37510)), std::string("ASCII\0\0\0", 8) + "scanned at the front desk");
  EXPECT_EQ(Text(exif.at(36864)), "0230");
  EXPECT_EQ(exif.at(36864).Type, 7);
  EXPECT_EQ(kvtest::Le32At(exif.at(33434).Bytes, 0), 500000u);
  EXPECT_EQ(kvtest::Le32At(exif.at(33434).Bytes, 4), 1000000u);
  EXPECT_EQ(exif.at(37380).Type, 10);
  EXPECT_EQ(Number(exif.at(41987)), 1u);
  // Absent from the source, so absent here, not 0.
  for (uint16_t tag : {33437, 34850, 37383, 37385, 37386, 40961, 41986, 41988})
    EXPECT_EQ(exif.count(tag), 0u) << tag;
  const TIfd gps = ParseIfd(f, Number(main.at(34853)));
  EXPECT_EQ(gps.at(0).Bytes, (std::vector<uint8_t>{2, 2, 0, 0}));
  EXPECT_EQ(Text(gps.at(1)), std::string("N", 2));
  EXPECT_EQ(gps.at(2).Count, 3u);
  EXPECT_EQ(gps.count(4), 0u);

  if (!HaveProgram("exiftool")) GTEST_SKIP() << "exiftool (libimage-exiftool-perl) is needed";
  std::ofstream(P("e.tif"), std::ios::binary)
      .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
  const TRun r =
      RunTool({"exiftool", "-n", "-s", "-Make", "-Model", "-ExposureTime", "-ExposureCompensation",
               "-UserComment", "-GPSLatitude", "-GPSVersionID", "-Warning", P("e.tif")},
              dir_);
  EXPECT_NE(r.Out.find("Make                            : CamCo"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("ExposureTime                    : 0.5"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("ExposureCompensation            : -0.7"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("UserComment                     : scanned at the front desk"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("GPSVersionID                    : 2 2 0 0"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("GPSLatitude                     : 48.858"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("Warning"), std::string::npos) << r.Out;
}

// The EXIF block of a JPEG file: "Exif", two zeros, then the structure, with the thumbnail as a
// second directory of old-style JPEG.
TEST_F(TiffWriterTest, ExifBlockWithThumbnail) {
  TKvIOParams params;
  params.Exif.Present = true;
  params.Exif.Make = "CamCo";
  TKvBitmap& thumb = params.Exif.Thumbnail.Create();
  MakePage(kv24RGB, 40, 30, thumb);
  const std::vector<uint8_t> block = BuildExifBlock(params);
  ASSERT_GT(block.size(), 6u);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 6), std::string("Exif\0\0", 6));
  const std::vector<uint8_t> tiff(block.begin() + 6, block.end());
  const std::vector<TIfd> pages = Pages(tiff);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(Text(pages[0].at(271)), std::string("CamCo", 6));
  const uint32_t jpeg = Number(pages[1].at(513));
  EXPECT_EQ(tiff[jpeg], 0xFF);
  EXPECT_EQ(tiff[jpeg + 1], 0xD8);
  EXPECT_LE(jpeg + Number(pages[1].at(514)), tiff.size());
  EXPECT_EQ(Number(pages[1].at(259)), 6u);
}

}  // namespace

namespace {

// exiftool's "-s" lines of a file, for the named tags.
std::map<std::string, std::string> ExifToolTags(const std::string& file, const std::string& dir,
                                                const std::vector<std::string>& tags) {
  std::vector<std::string> args = {"exiftool", "-n", "-s", "-s"};
  for (const std::string& t : tags) args.push_back("-" + t);
  args.push_back(file);
  const TRun r = RunTool(args, dir);
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < r.Out.size()) {
    const size_t end = r.Out.find('\n', start);
    const std::string line = r.Out.substr(start, end - start);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) {
      std::string key = line.substr(0, colon);
      while (!key.empty() && key.back() == ' ') key.pop_back();
      out[key] = line.substr(colon + 2);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The descriptive tags a scanner writes are carried from a TIFF source to the TIFF written.
TEST_F(TiffWriterTest, ScannerTagsAreCarriedFromSourceToOutput) {
  if (!HaveProgram("exiftool")) GTEST_SKIP() << "exiftool (libimage-exiftool-perl) is needed";
  TKvBitmap page;
  MakePage(kv1g, 120, 80, page);
  TKvIO src;
  src.TargetImage()->CopyFrom(page);
  src.Params.BitsPerSample = 1;
  src.Params.SamplesPerPixel = 1;
  src.Params.Tiff.Compression = tcG4Fax;
  src.SaveToFile(P("scan.tif"));
  ASSERT_FALSE(src.Aborting);
  const TRun tagged =
      RunTool({"exiftool", "-q", "-overwrite_original", "-Make=ScanCo", "-Model=S-100",
               "-Software=Scan 4.2", "-Artist=Front desk", "-ImageDescription=Invoice 7",
               "-ModifyDate=2024:05:06 07:08:09", P("scan.tif")},
              dir_);
  ASSERT_EQ(tagged.Exit, 0) << tagged.Err;

  TKvIO io;
  io.LoadFromFile(P("scan.tif"));
  ASSERT_FALSE(io.Aborting) << io.FailureReason();
  io.SaveToFile(P("out.tif"));
  ASSERT_FALSE(io.Aborting) << io.FailureReason();
  const auto tags = ExifToolTags(P("out.tif"), dir_,
                                 {"Make", "Model", "Software", "Artist", "ImageDescription",
                                  "ModifyDate", "Compression", "PageNumber", "Warning"});
  EXPECT_EQ(tags.at("Make"), "ScanCo");
  EXPECT_EQ(tags.at("Model"), "S-100");
  EXPECT_EQ(tags.at("Software"), "Scan 4.2");
  EXPECT_EQ(tags.at("Artist"), "Front desk");
  EXPECT_EQ(tags.at("ImageDescription"), "Invoice 7");
  EXPECT_EQ(tags.at("ModifyDate"), "2024:05:06 07:08:09");
  EXPECT_EQ(tags.at("Compression"), "4");
  EXPECT_EQ(tags.count("PageNumber"), 0u);
  EXPECT_EQ(tags.count("Warning"), 0u);
}

// A JPEG's EXIF survives a change of the picture: the block is built anew from the parameters,
// with the new pixel size, the comment still UNDEFINED with its code, and the GPS position.
TEST_F(TiffWriterTest, JpegExifIsWrittenBackFromTheParameters) {
  if (!HaveProgram("exiftool")) GTEST_SKIP() << "exiftool (libimage-exiftool-perl) is needed";
  TKvIO src;
  MakePage(kv24RGB, 160, 120, *src.TargetImage());
  src.SaveToFile(P("photo.jpg"));
  ASSERT_FALSE(src.Aborting);
  const TRun tagged = RunTool(
      {"exiftool", "-q", "-overwrite_original", "-Make=CamCo", "-Model=C1", "-ExposureTime=0.004",
       "-FNumber=2.8", "-UserComment=at the desk", "-ExifImageWidth=160", "-ExifImageHeight=120",
       "-GPSLatitude=48.8583", "-GPSLatitudeRef=N", "-GPSVersionID=2.2.0.0", P("photo.jpg")},
      dir_);
  ASSERT_EQ(tagged.Exit, 0) << tagged.Err;

  TKvIO io;
  io.LoadFromFile(P("photo.jpg"));
  ASSERT_FALSE(io.Aborting) << io.FailureReason();
  ASSERT_TRUE(io.Params.Exif.Present);
  // Another picture size, as after a turn and cut.
  TKvBitmap smaller;
  MakePage(kv24RGB, 150, 110, smaller);
  io.TargetImage()->CopyFrom(smaller);
  io.SaveToFile(P("out.jpg"));
  ASSERT_FALSE(io.Aborting) << io.FailureReason();
  const auto tags =
      ExifToolTags(P("out.jpg"), dir_,
                   {"Make", "Model", "ExposureTime", "FNumber", "UserComment", "ExifImageWidth",
                    "ExifImageHeight", "GPSLatitude", "ISO", "Flash", "Warning"});
  EXPECT_EQ(tags.at("Make"), "CamCo");
  EXPECT_EQ(tags.at("Model"), "C1");
  EXPECT_EQ(tags.at("ExposureTime"), "0.004");
  EXPECT_EQ(tags.at("FNumber"), "2.8");
  EXPECT_EQ(tags.at("UserComment"), "at the desk");
  EXPECT_EQ(tags.at("ExifImageWidth"), "150");
  EXPECT_EQ(tags.at("ExifImageHeight"), "110");
  EXPECT_NEAR(std::stod(tags.at("GPSLatitude")), 48.8583, 1e-4);
  // Absent from the source: not written as zeros.
  EXPECT_EQ(tags.count("ISO"), 0u);
  EXPECT_EQ(tags.count("Flash"), 0u);
  EXPECT_EQ(tags.count("Warning"), 0u) << tags.at("Warning");
}

}  // namespace

namespace {

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// An 8-bit gray page loaded with IsNativeGray is held as kv8g and saved to the very bytes it is
// saved to when held as its colour expansion (strips included), in every gray compression and
// in both gray photometrics; pages of another depth keep their usual format.
TEST_F(TiffWriterTest, GrayHeldNarrowSavesAsItsColourExpansion) {
  const struct {
    TKvTiffCompression Compression;
    TKvTiffPhotometric Photometric;
    int Bits;
  } cases[] = {{tcLZW, tpBlackIsZero, 8},
               {tcNone, tpBlackIsZero, 8},
               {tcPackBits, tpWhiteIsZero, 8},
               {tcDeflate, tpBlackIsZero, 8},
               {tcLZW, tpBlackIsZero, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.Compression)) + " photometric " +
                 std::to_string(int(c.Photometric)) + " bits " + std::to_string(c.Bits));
    TKvBitmap page;
    MakePage(kv8g, 500, 800, page);  // several strips in colour, one in gray
    TKvIO source;
    source.TargetImage()->CopyFrom(page);
    source.Params.BitsPerSample = c.Bits;
    source.Params.SamplesPerPixel = 1;
    source.Params.Tiff.Compression = c.Compression;
    source.Params.Tiff.Photometric = c.Photometric;
    source.SaveToFile(P("gray.tif"));
    ASSERT_FALSE(source.Aborting) << source.FailureReason();

    std::string saved[2];
    for (bool narrow : {false, true}) {
      TKvIO io;
      io.Params.IsNativeGray = narrow;
      io.LoadFromFile(P("gray.tif"));
      ASSERT_FALSE(io.Aborting) << io.FailureReason();
      const bool held = narrow && c.Bits == 8;
      EXPECT_EQ(io.TargetImage()->PixelFormat(), held ? kv8g : kv24RGB);
      EXPECT_EQ(io.Params.Tiff.GrayHeldNarrow, held);
      const std::string out = P(narrow ? "narrow.tif" : "wide.tif");
      io.SaveToFile(out);
      ASSERT_FALSE(io.Aborting) << io.FailureReason();
      saved[narrow ? 1 : 0] = FileBytes(out);
    }
    EXPECT_FALSE(saved[0].empty());
    EXPECT_TRUE(saved[0] == saved[1]) << "the files differ";
  }
}

namespace {

// The built-in LZW coder behind a record-level slot: the writer then codes strip after strip on
// the caller's thread, as it does for any coder of the caller's own.
bool InOrderLzw(std::span<const uint8_t> row, TKvStream& out,
                std::unique_ptr<TKvLzwStripState>& state) {
  return KvTiffLzwEncodeRow(row, out, state);
}

}  // namespace

// Strips coded on several threads give the bytes of strips coded one after the other: gray and
// colour (with the predictor), LZW and PackBits, pages of many strips and a last short strip,
// with alpha.
TEST_F(TiffWriterTest, StripsCodedInParallelAreTheStripsCodedInOrder) {
  const struct {
    TKvPixFormat Format;
    int Bits, Samples;
    TKvTiffCompression Compression;
    bool Alpha;
  } cases[] = {{kv8g, 8, 1, tcLZW, false},
               {kv24RGB, 8, 3, tcLZW, false},
               {kv24RGB, 8, 3, tcPackBits, false},
               {kv24RGB, 8, 4, tcLZW, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(KvPixFormatName(c.Format)) + " compression " +
                 std::to_string(int(c.Compression)));
    TKvBitmap page;
    MakePage(c.Format, 900, 1301, page);  // strips of 512 KB and a short last one
    if (c.Alpha) {
      TKvBitmap* alpha = page.AlphaPlane();
      ASSERT_NE(alpha, nullptr);
      for (int y = 0; y < alpha->Height(); ++y)
        for (int x = 0; x < alpha->Width(); ++x) alpha->RowPtr(y)[x] = uint8_t(x * 7 + y);
      page.AlphaIsOpaque = false;
    }
    std::vector<uint8_t> files[2];
    for (bool inOrder : {false, true}) {
      TKvIOParams params;
      params.BitsPerSample = c.Bits;
      params.SamplesPerPixel = c.Samples;
      params.Tiff.Compression = c.Compression;
      if (inOrder) params.Tiff.LzwEncoder = InOrderLzw;
      files[inOrder ? 1 : 0] = kvtest::WriteBytes(KvTiffWriteFile, page, params);
    }
    ASSERT_FALSE(files[0].empty());
    EXPECT_GT(Pages(files[0]).at(0).at(273).Count, 1u) << "more than one strip";
    EXPECT_TRUE(files[0] == files[1]) << "the files differ";
  }
}
