// The I/O component: the format table, the choice of format by name, the refusals that touch
// no file, the error texts, the finish notification, parameters carried from a load to a
// save, resolution defaults and pixel squaring, saves that fail without leaving a file, the
// attachment to the work document, and the streams.
#include "io/kvio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "image/kvlimits.h"
#include "io/codec_helpers.h"
#include "io/codecs/bmp/kvbmp.h"
#include "io/codecs/pnm/kvpnm.h"
#include "io/kvformattable.h"
#include "kv_test_startup.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder per test, removed afterwards.
class IoTest : public ::testing::Test {
 protected:
  // Each fixture gets its own folder named from the process id and the test name, so concurrent
  // runs do not share files. Removing it first clears anything an earlier run with the same id and
  // name left behind, so Entries() later sees only what this test wrote.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("kvio_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Removes the folder with whatever the test left in it, including files from saves that were
  // expected to fail.
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Binary mode keeps the bytes as given, with no line-end translation; an existing file of that
  // name is overwritten.
  void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(Path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // Reads the whole file into memory; a file that cannot be opened gives an empty vector.
  std::vector<uint8_t> ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Sorted so that comparisons against an expected list do not depend on the order the system
  // lists the folder in.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Counts the component's notifications.
  void Watch(TKvIO& io) {
    // Every percent is recorded in call order, so a refusal can be checked to have sent exactly
    // one report of 100. Both lambdas capture the fixture, so tests that reuse it for several
    // TKvIO objects must reset the counters themselves.
    io.OnProgress = [this](void*, int32_t percent) { progress_.push_back(percent); };
    io.OnFinishWork = [this](void*) { ++finished_; };
  }

  fs::path dir_;
  // Filled by Watch: each progress percent reported, in order.
  std::vector<int32_t> progress_;
  // Filled by Watch: how many times the finish notification fired.
  int finished_ = 0;
};

// A small 24-bit bitmap file with the given resolution in pixels per metre.
std::vector<uint8_t> BmpFile(int width, int height, int32_t ppmX = 2835, int32_t ppmY = 2835) {
  // Pixel (x, y) gets colour (10x, 10y, 7), so a test can tell which source pixel ended up where;
  // for example (1, 0) is (10, 0, 7).
  TKvBitmap bmp(width, height, kv24RGB);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) bmp.SetRGB(x, y, KvRGB(uint8_t(10 * x), uint8_t(10 * y), 7));
  TKvIOParams params;
  // The resolution written here does not matter, because the loop below overwrites both fields in
  // the encoded bytes.
  params.SetDpiX(1);
  params.SetDpiY(1);
  std::vector<uint8_t> file = kvtest::WriteBytes(WriteBmpFile, bmp, params);
  // Patch the resolution fields (pixels per metre).
  for (int i = 0; i < 4; ++i) {
    // The BMP pixels-per-metre fields sit at offsets 38 and 42 (the 14-byte file header plus
    // offsets 24 and 28 of the info header). They are stored little-endian, so byte i is the value
    // shifted right by 8i; 2835 = 0x0B13 becomes 0x13, 0x0B, 0, 0.
    file[38 + size_t(i)] = uint8_t(uint32_t(ppmX) >> (8 * i));
    file[42 + size_t(i)] = uint8_t(uint32_t(ppmY) >> (8 * i));
  }
  return file;
}

// A 3 x 2 gray picture whose values are 40x + 100y: row 0 is 0, 40, 80 and row 1 is 100, 140, 180.
// One 8-bit sample per pixel makes the PNM writer produce a gray map, and the given comments go
// into its header.
std::vector<uint8_t> PgmFile(const std::vector<std::string>& comments) {
  TKvBitmap bmp(3, 2, kv24RGB);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      const uint8_t v = uint8_t(40 * x + 100 * y);
      bmp.SetRGB(x, y, KvRGB(v, v, v));
    }
  TKvIOParams params;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 1;
  params.Pxm.Comments = comments;
  return kvtest::WriteBytes(WritePxm, bmp, params);
}

}  // namespace

// --- Format table and names ----------------------------------------------------------------

TEST(IoFormatTable, RecordsInOrderWithTheirTexts) {
  struct TRow {
    TKvFileType Type;
    const char* Description;
    const char* Extensions;
    bool Read, Write;
  };
  const std::vector<TRow> expected = {
      {kvftTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", true, true},
      {kvftGIF, "CompuServe Bitmap", "GIF", true, true},
      {kvftJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", true, true},
      {kvftPCX, "PaintBrush", "PCX", true, true},
      {kvftBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true},
      {kvftICO, "Windows Icon", "ICO", true, true},
      {kvftCUR, "Windows Cursor", "CUR", true, false},
      {kvftPNG, "Portable Network Graphics", "PNG", true, true},
      {kvftDICOM, "DICOM Bitmap", "DCM;DIC;DICOM", true, false},
      {kvftWMF, "Windows Metafile", "WMF", true, false},
      {kvftEMF, "Enhanced Windows Metafile", "EMF", true, false},
      {kvftTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", true, true},
      {kvftPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", true, true},
      {kvftWBMP, "Wireless Bitmap", "WBMP", true, true},
      {kvftJP2, "JPEG2000", "JP2", true, true},
      {kvftJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true},
      {kvftPS, "PostScript Level 2", "PS;EPS", false, true},
      {kvftPDF, "Adobe PDF", "PDF", false, true},
      {kvftDCX, "Multipage PCX", "DCX", true, true},
      {kvftRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", true, false},
      {kvftPSD, "Photoshop PSD", "PSD", true, true},
      {kvftKVO, "Vectorial objects", "KVO", true, true},
      {kvftLYR, "Layers", "LYR", true, true},
      {kvftALL, "Layers and objects", "ALL", true, true},
  };
  // Only the leading rows are compared, because formats registered at start-up further down this
  // program can make the table longer than the built-in list.
  const std::vector<TKvFileFormatInfo>& table = TKvIO::FileFormats();
  ASSERT_GE(table.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table[i].FileType, expected[i].Type) << i;
    EXPECT_EQ(table[i].Description, expected[i].Description) << i;
    EXPECT_EQ(table[i].Extensions, expected[i].Extensions) << i;
    // Every built-in row is marked internal; a row registered from outside is not, as the
    // outside-format test checks.
    EXPECT_TRUE(table[i].Internal) << i;
    EXPECT_EQ(table[i].CanRead, expected[i].Read) << i;
    EXPECT_EQ(table[i].CanWrite, expected[i].Write) << i;
  }
}

TEST(IoFormatTable, FormatIdentifiersKeepTheirNumbers) {
  // The numbers are fixed independently of table order: DICOM is 28 although it is the ninth row.
  EXPECT_EQ(kvftUnknown, 0);
  EXPECT_EQ(kvftPXM, 12);
  EXPECT_EQ(kvftRAW, 20);
  EXPECT_EQ(kvftPSD, 24);
  EXPECT_EQ(kvftDICOM, 28);
}

TEST(IoNames, ExtensionIsFromTheLastDotLowerCased) {
  // The extension starts at the last dot, keeps the dot and is lower-cased; a name without a dot
  // gives an empty string, and a trailing dot gives just ".".
  EXPECT_EQ(TKvIO::ExtensionOf("SCAN.JPG"), ".jpg");
  EXPECT_EQ(TKvIO::ExtensionOf("/a.b/Page.Tiff"), ".tiff");
  EXPECT_EQ(TKvIO::ExtensionOf("noext"), "");
  EXPECT_EQ(TKvIO::ExtensionOf("dot."), ".");
}

TEST(IoNames, FormatsChosenByNameCaseBlind) {
  struct TCase {
    const char* Name;
    TKvFileType Load, Save;
  };
  // Load and save lookups differ. Read-only rows such as WMF, EMF and CUR give Unknown on save.
  // Rows whose codec is not built in, such as .dcm, .pdf and the camera RAW names, give Unknown on
  // both. A URL is refused for loading but still maps to its format on save.
  const std::vector<TCase> cases = {
      {"SCAN.JPG", kvftJPEG, kvftJPEG},    {"scan.jpg", kvftJPEG, kvftJPEG},
      {"a.Bmp", kvftBMP, kvftBMP},         {"a.rle", kvftBMP, kvftBMP},
      {"a.DIB", kvftBMP, kvftBMP},         {"a.pbm", kvftPXM, kvftPXM},
      {"a.PXM", kvftPXM, kvftPXM},         {"a.png", kvftPNG, kvftPNG},
      {"a.pnm", kvftUnknown, kvftUnknown},  // not in the table
      {"a.wmf", kvftWMF, kvftUnknown},      // read-only formats
      {"A.EMF", kvftEMF, kvftUnknown},     {"a.cur", kvftCUR, kvftUnknown},
      {"a.CR2", kvftUnknown, kvftUnknown}, {"a.dcm", kvftUnknown, kvftUnknown},
      {"a.pdf", kvftUnknown, kvftUnknown}, {"noext", kvftUnknown, kvftUnknown},
      {"", kvftUnknown, kvftUnknown},      {"http://host/a.bmp", kvftUnknown, kvftBMP},
  };
  // ".win" is Targa on save only; ".pix" is in the Targa record and saved in its format. Both
  // depend on a Targa codec being built in.
  const bool targa = KvFindCodec(kvftTGA) != nullptr;
  // ".win" appears in no row's extension list, so it is Unknown on load even when a Targa codec
  // exists.
  EXPECT_EQ(TKvIO::LoadFileType("a.win"), kvftUnknown);
  EXPECT_EQ(TKvIO::SaveFileType("a.win"), targa ? kvftTGA : kvftUnknown);
  EXPECT_EQ(TKvIO::SaveFileType("a.PIX"), targa ? kvftTGA : kvftUnknown);
  for (const TCase& c : cases) {
    EXPECT_EQ(TKvIO::LoadFileType(c.Name), c.Load) << c.Name;
    EXPECT_EQ(TKvIO::SaveFileType(c.Name), c.Save) << c.Name;
  }
  // The first record listing an extension wins; lookups ignore case and the dot.
  ASSERT_NE(TKvIO::FindFormat("PIX"), nullptr);
  EXPECT_EQ(TKvIO::FindFormat(".pix")->FileType, kvftTGA);
  EXPECT_EQ(TKvIO::FindFormat("Jpe")->FileType, kvftJPEG);
  // FindFormat looks only at the rows' extension lists, so the save-only ".win" mapping is
  // invisible to it.
  EXPECT_EQ(TKvIO::FindFormat(".win"), nullptr);  // Targa on save only
  // An empty extension matches no row.
  EXPECT_EQ(TKvIO::FindFormat(""), nullptr);
}

// --- Refusals ------------------------------------------------------------------------------

TEST_F(IoTest, LoadRefusalsSetAbortingAndFinish) {
  WriteFile("page.xyz", {1, 2, 3});
  WriteFile("page", {1, 2, 3});
  WriteFile("clip.avi", {1, 2, 3});
  // Each name is refused before any file is opened: an unknown or missing extension, an empty
  // name, a URL, and a missing file whose ".pnm" extension is in no row. The missing ".bmp" in the
  // error-text test, by contrast, gets as far as opening the file and throws.
  for (const std::string& name : {Path("page.xyz"), Path("page"), std::string(), Path("clip.avi"),
                                  std::string("http://example.org/a.bmp"), Path("missing.pnm")}) {
    TKvIO io;
    Watch(io);
    // The counters belong to the fixture and are shared across iterations, so they are cleared for
    // each fresh TKvIO.
    finished_ = 0;
    progress_.clear();
    io.LoadFromFile(name);
    EXPECT_TRUE(io.Aborting) << name;
    EXPECT_EQ(finished_, 1) << name;
    ASSERT_EQ(progress_.size(), 1u) << name;
    EXPECT_EQ(progress_[0], 100);
    // The target image of a fresh TKvIO starts empty, and a refused load must leave it that way.
    EXPECT_TRUE(io.TargetImage()->IsEmpty());
  }
}

// A damaged file's load fails with its reader's reason, and the next load that works clears it.
TEST_F(IoTest, FailureReasonNamesWhatIsWrongWithTheFile) {
  TKvIO writer;
  // A real PNG is made by saving a 64 x 48 image whose pixels vary in every channel, so cutting
  // its tail removes image data rather than padding.
  ASSERT_TRUE(writer.TargetImage()->AllocateImage(64, 48, kv24RGB));
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      writer.TargetImage()->SetRGB(x, y, KvRGB(uint8_t(x * 4), uint8_t(y * 5), uint8_t(x ^ y)));
  writer.SaveToFile(Path("whole.png"));
  ASSERT_FALSE(writer.Aborting);
  const std::vector<uint8_t> png = ReadFile("whole.png");
  const struct {
    const char* Name;
    std::vector<uint8_t> Bytes;
    const char* Reason;
  } cases[] = {
      {"cut.png", std::vector<uint8_t>(png.begin(), png.end() - 100),
       "truncated file (IDAT chunk incomplete)"},
      {"bmp.png", BmpFile(2, 2), "not a PNG file"},
      {"text.bmp", kvtest::Bytes("plain text"), "not a BMP file"},
      {"magic.pgm", kvtest::Bytes("P9 3 3 255\nabcdefghi"), "not a PNM file"},
      {"text.jpg", kvtest::Bytes("plain text"), "not a JPEG file"},
  };
  // One TKvIO serves every case, so the final good load shows that a successful load clears the
  // previous reason.
  TKvIO io;
  for (const auto& c : cases) {
    WriteFile(c.Name, c.Bytes);
    io.LoadFromFile(Path(c.Name));
    EXPECT_TRUE(io.Aborting) << c.Name;
    EXPECT_EQ(io.FailureReason(), c.Reason) << c.Name;
  }
  io.LoadFromFile(Path("whole.png"));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.FailureReason(), "");
}

TEST_F(IoTest, LoadWithoutCodecFails) {
  // Both extensions have rows in the table but no built-in reader, so the load aborts and the file
  // type stays Unknown.
  WriteFile("scan.dcm", {1, 2, 3});
  WriteFile("doc.pdf", {1, 2, 3});
  for (const char* name : {"scan.dcm", "doc.pdf"}) {
    TKvIO io;
    io.LoadFromFile(Path(name));
    EXPECT_TRUE(io.Aborting) << name;
    EXPECT_EQ(io.Params.FileType, kvftUnknown) << name;
  }
}

TEST_F(IoTest, SaveRefusalsTouchNoFile) {
  TKvIO io;
  Watch(io);
  io.TargetImage()->AllocateImage(4, 4, kv24RGB);
  io.TargetImage()->FillWith(0);
  // Every name here is refused as a save target: read-only formats, formats without a built-in
  // writer, and a name without an extension. Aborting stays set after a refusal, so it is cleared
  // before each attempt.
  for (const char* name : {"out.wmf", "out.emf", "out.cur", "out.RAW", "out.nef", "out.dcm",
                           "out.dicom", "noext", "out.jp2", "out.wbmp", "out.pnm"}) {
    io.Aborting = false;
    io.SaveToFile(Path(name));
    EXPECT_TRUE(io.Aborting) << name;
  }
  io.Aborting = false;
  io.SaveToFile("");
  EXPECT_TRUE(io.Aborting);
  // No file was created, and no finish was sent, because refusals happen before anything is
  // written.
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(finished_, 0);  // refused names never reach the finish
}

TEST_F(IoTest, EmptyImageIsNotSaved) {
  TKvIO io;
  // A fresh TKvIO holds an empty image, and saving it creates no file.
  io.SaveToFile(Path("empty.bmp"));
  EXPECT_TRUE(io.Aborting);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(IoTest, WithoutTargetNothingHappens) {
  TKvIO io;
  Watch(io);
  // With no target image a load is a silent no-op: no abort flag and no finish notification.
  io.SetTargetImage(nullptr);
  WriteFile("a.bmp", BmpFile(2, 2));
  io.LoadFromFile(Path("a.bmp"));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(finished_, 0);
}

// --- Error texts ---------------------------------------------------------------------------

TEST_F(IoTest, OpenAndCreateErrorsCarryTheExpandedNameAndTheSystemText) {
  TKvIO io;
  Watch(io);
  const std::string missing = Path("missing.bmp");
  try {
    // ".bmp" passes the name checks, so opening is attempted, and the missing file raises
    // TKvIOError. Its text contains the full path and the system's error text.
    io.LoadFromFile(missing);
    FAIL() << "no error raised";
  } catch (const TKvIOError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + missing + "\". No such file or directory");
  }
  EXPECT_TRUE(io.Aborting);
  // The load got past the name checks, so it finishes once although the error passes through.
  EXPECT_EQ(finished_, 1);
  EXPECT_EQ(progress_, std::vector<int32_t>{100});

  // A relative name is expanded against the working folder.
  const fs::path cwd = fs::current_path();
  // Switching to the fixture's folder makes the expected expansion of the relative name
  // predictable; the original folder is restored afterwards.
  fs::current_path(dir_);
  io.TargetImage()->AllocateImage(2, 2, kv24RGB);
  try {
    // The subfolder does not exist, so the file cannot be created and the error names the expanded
    // path.
    io.SaveToFile("no_folder/out.bmp");
    FAIL() << "no error raised";
  } catch (const TKvIOError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file \"" +
                                         (dir_ / "no_folder/out.bmp").string() +
                                         "\". No such file or directory");
  }
  fs::current_path(cwd);
}

// --- Loads and saves -----------------------------------------------------------------------

TEST_F(IoTest, LoadFillsParamsAndFinishesOnce) {
  WriteFile("Page.BMP", BmpFile(5, 3));
  TKvIO io;
  Watch(io);
  io.TargetImage()->AllocateImage(2, 2, kv24RGB);
  // Calling AlphaPlane() gives the old image a plane, so the load is shown to replace the whole
  // image, plane included.
  io.TargetImage()->AlphaPlane();  // an old alpha plane does not survive a load
  io.LoadFromFile(Path("Page.BMP"));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.FileName, Path("Page.BMP"));
  EXPECT_EQ(io.Params.FileType, kvftBMP);
  EXPECT_EQ(io.Params.Width, 5);
  EXPECT_EQ(io.TargetImage()->Width(), 5);
  EXPECT_FALSE(io.TargetImage()->HasAlphaPlane());
  EXPECT_EQ(finished_, 1);
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), 100);
}

TEST_F(IoTest, ResolutionBelowTwoBecomesTheDefault) {
  struct TCase {
    int32_t PpmX, PpmY;
    int32_t DpiX, DpiY;
  };
  // 39 pixels per metre is 1 dpi; 0 means none.
  for (const TCase& c : std::vector<TCase>{{39, 0, 300, 300}, {0, 2835, 300, 72}, {79, 79, 2, 2}}) {
    WriteFile("r.bmp", BmpFile(2, 2, c.PpmX, c.PpmY));
    TKvIO io;
    io.LoadFromFile(Path("r.bmp"));
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params.DpiX(), c.DpiX) << c.PpmX;
    EXPECT_EQ(io.Params.DpiY(), c.DpiY) << c.PpmY;
  }
}

TEST_F(IoTest, ParamsCarryOverFromLoadToSave) {
  // Loading and then saving under the same format reproduces the file byte for byte, so the P5
  // kind and header comments picked up by the load reach the writer through Params.
  const std::vector<uint8_t> original = PgmFile({"scanned", "second line"});
  WriteFile("in.pgm", original);
  TKvIO io;
  io.LoadFromFile(Path("in.pgm"));
  ASSERT_FALSE(io.Aborting);
  io.SaveToFile(Path("out.pgm"));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(ReadFile("out.pgm"), original);  // P5, comments and samples as found
  EXPECT_EQ(io.Params.FileName, Path("out.pgm"));
  EXPECT_EQ(io.Params.FileType, kvftPXM);
}

// A load sets only what its codec reads: a BMP setting found earlier survives a PNM load and
// applies to the next BMP save.
TEST_F(IoTest, GroupFieldsALoadDoesNotTouchKeepTheirValues) {
  WriteFile("in.pgm", PgmFile({}));
  TKvIO io;
  // Set before the load; the PNM reader does not touch the BMP group, so the value survives the
  // load and shapes the BMP save.
  io.Params.Bmp.Rle = 1;
  io.LoadFromFile(Path("in.pgm"));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.Bmp.Rle, 1);
  io.SaveToFile(Path("out.bmp"));
  ASSERT_FALSE(io.Aborting);
  const std::vector<uint8_t> out = ReadFile("out.bmp");
  // Offset 28 is the info header's bit count (14 + 14) and offset 30 its compression field (14 +
  // 16), where 1 is RLE8.
  EXPECT_EQ(kvtest::Le16At(out, 28), 8);   // gray map: one sample, 8 bits
  EXPECT_EQ(kvtest::Le32At(out, 30), 1u);  // RLE8
}

TEST_F(IoTest, SaveConvertsOnlyWhatTheWriterCannotTake) {
  TKvIO io;
  TKvBitmap& img = *io.TargetImage();
  // Pixel values are palette indices: entry i is (i, 0, 0), so index 9 is (9, 0, 0) once converted
  // to RGB.
  img.AllocateImage(3, 1, kv8p);
  for (int i = 0; i < 256; ++i) img.SetPaletteEntry(i, KvRGB(uint8_t(i), 0, 0));
  img.FillWith(9);
  io.SaveToFile(Path("keep.bmp"));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(img.PixelFormat(), kv8p);  // the BMP writer takes palette images
  io.SaveToFile(Path("conv.ppm"));
  ASSERT_FALSE(io.Aborting);
  // The conversion happens on the caller's own bitmap, not on a copy, so the image stays 24-bit
  // after the save.
  EXPECT_EQ(img.PixelFormat(), kv24RGB);  // converted in place for the PNM writer
  EXPECT_EQ(img.GetRGB(1, 0), KvRGB(9, 0, 0));
}

TEST_F(IoTest, UpperCaseNameSavesInItsFormat) {
  TKvIO io;
  io.TargetImage()->AllocateImage(2, 2, kv24RGB);
  io.TargetImage()->FillWith(clWhite);
  io.SaveToFile(Path("SCAN.BMP"));
  ASSERT_FALSE(io.Aborting);
  const std::vector<uint8_t> out = ReadFile("SCAN.BMP");
  ASSERT_GE(out.size(), 2u);
  // A BMP file starts with the signature "BM", so its first byte shows which writer ran.
  EXPECT_EQ(out[0], 'B');
  EXPECT_EQ(io.Params.FileType, kvftBMP);
}

// Any name the folder can hold can be written, also at the length limit of its names, and a
// name without a folder is written in the working folder.
TEST_F(IoTest, NamesUpToTheFoldersLimitAreSaved) {
  // The name is exactly as long as the folder allows: limit - 4 letters plus ".bmp". With a limit
  // of 255 that is 251 'p's.
  const long limit = pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 4);
  const std::string longest = std::string(size_t(limit) - 4, 'p') + ".bmp";
  TKvIO io;
  io.TargetImage()->AllocateImage(2, 2, kv24RGB);
  io.SaveToFile(Path(longest));
  EXPECT_FALSE(io.Aborting);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  io.SaveToFile("here.bmp");
  fs::current_path(cwd);
  EXPECT_FALSE(io.Aborting);
  // Sorted order puts "here.bmp" first because 'h' comes before 'p'.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"here.bmp", longest}));
}

// --- Codecs and formats registered at start-up ------------------------------------------------
//
// The table takes registrations only until its first lookup, so this program makes them at
// start-up (kv_test_startup.h), and the tests below use them.

namespace {

// The writer of the Layers row (no built-in codec): each test picks how it behaves.
enum class TWriterMode { Fails, Throws, Works };
// Global because the writer is a plain function registered once at start-up; each test sets the
// mode before saving, and Works is the default.
TWriterMode gLayersWriterMode = TWriterMode::Works;

// In the failing modes something is written before the failure, so the save test can check that
// partial output never reaches the target name.
void LayersWriter(TKvStream& s, TKvBitmap&, TKvIOParams&, TKvProgressRec& progress) {
  switch (gLayersWriterMode) {
    case TWriterMode::Fails:
      s.WriteText("partial");
      progress.Abort();
      return;
    case TWriterMode::Throws:
      s.WriteText("partial");
      throw std::runtime_error("library error");
    case TWriterMode::Works:
      s.WriteText("complete");
      return;
  }
}

// The file's first byte gives the width and the height is 1. Reporting 200 x 100 dpi means a load
// with AutoAdjustDPI doubles the height to 2.
void OutsideReader(TKvStream& s, TKvBitmap& image, TKvIOParams& params, bool,
                   TKvProgressRec& progress) {
  uint8_t v = 0;
  if (!s.ReadByte(v) || !image.AllocateImage(v, 1, kv24RGB)) return progress.Abort();
  image.FillWith(0);
  params.SetDpiX(200);
  params.SetDpiY(100);
}
// Raises an ordinary exception from inside the reader; the load is expected to catch it and abort.
void OutsideReaderThatThrows(TKvStream&, TKvBitmap&, TKvIOParams&, bool, TKvProgressRec&) {
  throw std::runtime_error("broken");
}

// Rows built here carry only a read function and claim type kvftKVO; extensions are listed without
// dots and separated by semicolons.
TKvFileFormatInfo OutsideFormat(const char* extensions, TKvReadFunction read) {
  TKvFileFormatInfo info;
  info.FileType = kvftKVO;
  info.Description = "Test format";
  info.Extensions = extensions;
  info.Codec.Read = read;
  return info;
}

// What the start-up registrations answered.
struct TStartupResults {
  // UnknownRow starts true so that a false value proves the registration actually ran and was
  // refused.
  bool LayersCodec = false, Outside = false, OutsideThatThrows = false, UnknownRow = true;
} gStartup;

// The Layers row has no built-in codec, so the writer registered here is the one its saves use. A
// codec for kvftUnknown has no row to attach to, and its registration is expected to fail.
const kvtest::TStartupStep kRegisterTestFormats([] {
  TKvCodec codec;
  codec.FileType = kvftLYR;
  codec.Write = LayersWriter;
  gStartup.LayersCodec = KvRegisterCodec(codec);
  gStartup.Outside = TKvIO::RegisterFileFormat(OutsideFormat("KVTEST;KVBAD", OutsideReader));
  gStartup.OutsideThatThrows =
      TKvIO::RegisterFileFormat(OutsideFormat("KVBAD2", OutsideReaderThatThrows));
  gStartup.UnknownRow = KvRegisterCodec(TKvCodec{kvftUnknown});
});

}  // namespace

TEST(IoFormatTable, RegistrationsAreTakenAtStartUpAndRefusedOnceTheTableIsInUse) {
  EXPECT_TRUE(gStartup.LayersCodec);
  EXPECT_TRUE(gStartup.Outside);
  EXPECT_TRUE(gStartup.OutsideThatThrows);
  EXPECT_FALSE(gStartup.UnknownRow) << "no built-in row of that type";

  // A lookup has been made (the test framework's own, or this one): the table is frozen.
  const std::vector<TKvFileFormatInfo>& table = TKvIO::FileFormats();
  // The row count, row storage address, PNM codec address and its read function are captured
  // before the late registrations, to show afterwards that none of them changed.
  const size_t rows = table.size();
  const TKvFileFormatInfo* first = table.data();
  const TKvCodec* pnm = KvFindCodec(kvftPXM);
  ASSERT_NE(pnm, nullptr);
  const TKvReadFunction pnmRead = pnm->Read;

  EXPECT_FALSE(TKvIO::RegisterFileFormat(OutsideFormat("KVLATE", OutsideReader)));
  EXPECT_FALSE(KvRegisterCodec(TKvCodec{kvftPXM}));
  // Filling the table again after the first lookup must neither add rows nor reallocate them.
  KvFillFormatTable();

  EXPECT_EQ(TKvIO::FileFormats().size(), rows);
  EXPECT_EQ(TKvIO::FileFormats().data(), first) << "rows held by a worker would have moved";
  EXPECT_EQ(TKvIO::FindFormat("kvlate"), nullptr);
  EXPECT_EQ(KvFindCodec(kvftPXM), pnm);
  EXPECT_EQ(pnm->Read, pnmRead);
  EXPECT_EQ(TKvIO::LoadFileType("a.pbm"), kvftPXM);
}

TEST_F(IoTest, FailedSaveKeepsTheOldFileAndLeavesNoScraps) {
  TKvIO io;
  Watch(io);
  io.TargetImage()->AllocateImage(2, 2, kv24RGB);
  WriteFile("out.lyr", {'o', 'l', 'd'});
  // A writer that aborts after writing must leave the old file's bytes and no other file in the
  // folder, yet the finish is still sent once.
  gLayersWriterMode = TWriterMode::Fails;
  io.SaveToFile(Path("out.lyr"));
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(ReadFile("out.lyr"), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.lyr"});
  EXPECT_EQ(finished_, 1);

  gLayersWriterMode = TWriterMode::Throws;
  // The writer's exception passes out of SaveToFile unchanged, and no new file is left behind.
  EXPECT_THROW(io.SaveToFile(Path("new.lyr")), std::runtime_error);
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.lyr"});

  gLayersWriterMode = TWriterMode::Works;
  io.SaveToFile(Path("out.lyr"));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(ReadFile("out.lyr"), kvtest::Bytes("complete"));
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.lyr"});
}

TEST_F(IoTest, FormatsFromOutsideLoadThroughTheirReadFunction) {
  ASSERT_NE(TKvIO::FindFormat("kvtest"), nullptr);
  // An outside row is found by its extension like a built-in one but is not marked internal.
  ASSERT_FALSE(TKvIO::FindFormat("kvtest")->Internal);

  WriteFile("a.kvtest", {4});
  TKvIO io;
  io.AutoAdjustDPI = true;
  io.LoadFromFile(Path("a.kvtest"));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.FileType, kvftKVO);
  EXPECT_EQ(io.TargetImage()->Width(), 4);
  // The reader reported 200 x 100 dpi, so the height of 1 is stretched by 200 / 100 to 2.
  EXPECT_EQ(io.TargetImage()->Height(), 2);  // squared: 1 / 100 * 200

  WriteFile("b.kvbad2", {4});
  io.LoadFromFile(Path("b.kvbad2"));
  // The exception thrown by the reader is caught, and the load ends with Aborting set.
  EXPECT_TRUE(io.Aborting);  // the reader's error is caught
}

// --- Pixel squaring ------------------------------------------------------------------------

TEST_F(IoTest, AutoAdjustDpiSquaresThePixels) {
  struct TCase {
    int W, H;
    int32_t PpmX, PpmY;  // 7874 = 200 dpi, 3937 = 100 dpi
    int NewW, NewH;
    int32_t Dpi;
  };
  // In every case the axis at 100 dpi is stretched by 200 / 100 and both resolutions end at 200.
  // For 4 x 2 the height becomes 4, for 2 x 4 the width becomes 4, and for 3 x 3 the width becomes
  // 6.
  const std::vector<TCase> cases = {
      {4, 2, 7874, 3937, 4, 4, 200},  // wider than high: the height follows
      {2, 4, 3937, 7874, 4, 4, 200},  // otherwise the width follows
      {3, 3, 3937, 7874, 6, 3, 200},
      {2, 2, 7874, 7874, 2, 2, 200},  // square already
  };
  // Both the filtered and the nearest-copy paths must give the same sizes, the same dpi and a
  // 24-bit result.
  for (bool filtered : {false, true}) {
    for (const TCase& c : cases) {
      WriteFile("d.bmp", BmpFile(c.W, c.H, c.PpmX, c.PpmY));
      TKvIO io;
      io.AutoAdjustDPI = true;
      io.FilteredAdjustDPI = filtered;
      io.LoadFromFile(Path("d.bmp"));
      ASSERT_FALSE(io.Aborting);
      EXPECT_EQ(io.TargetImage()->Width(), c.NewW) << c.W << "x" << c.H;
      EXPECT_EQ(io.TargetImage()->Height(), c.NewH) << c.W << "x" << c.H;
      EXPECT_EQ(io.Params.DpiX(), c.Dpi);
      EXPECT_EQ(io.Params.DpiY(), c.Dpi);
      EXPECT_EQ(io.TargetImage()->PixelFormat(), kv24RGB);
    }
  }
  // Without filtering the nearest copy repeats rows: 4 x 2 -> 4 x 4.
  WriteFile("n.bmp", BmpFile(4, 2, 7874, 3937));
  TKvIO io;
  io.AutoAdjustDPI = true;
  io.LoadFromFile(Path("n.bmp"));
  // Source pixel (1, 0) is (10, 0, 7) and appears in result rows 0 and 1. Row 3 comes from source
  // row 1, which is (10, 10, 7).
  EXPECT_EQ(io.TargetImage()->GetRGB(1, 0), KvRGB(10, 0, 7));
  EXPECT_EQ(io.TargetImage()->GetRGB(1, 1), KvRGB(10, 0, 7));
  EXPECT_EQ(io.TargetImage()->GetRGB(1, 3), KvRGB(10, 10, 7));

  // Off by default.
  TKvIO plain;
  // Without AutoAdjustDPI the 4 x 2 page at 200 x 100 dpi keeps its height of 2.
  plain.LoadFromFile(Path("n.bmp"));
  EXPECT_EQ(plain.TargetImage()->Height(), 2);
}

TEST_F(IoTest, AutoAdjustDpiResizesTheAlphaPlane) {
  TKvBitmap src(4, 2, kv24RGB);
  src.FillWith(0);
  src.AlphaPlane()->SetByte(0, 0, 10);
  TKvIOParams params;
  // KeepAlpha is set both when writing and when reading, so the BMP carries the plane through the
  // round trip.
  params.Bmp.KeepAlpha = true;
  params.SetDpiX(200);
  params.SetDpiY(100);
  WriteFile("a.bmp", kvtest::WriteBytes(WriteBmpFile, src, params));
  TKvIO io;
  io.AutoAdjustDPI = true;
  io.Params.Bmp.KeepAlpha = true;
  io.LoadFromFile(Path("a.bmp"));
  ASSERT_FALSE(io.Aborting);
  ASSERT_TRUE(io.TargetImage()->HasAlphaPlane());
  const TKvBitmap* alpha = io.TargetImage()->ExistingAlphaPlane();
  // The plane follows the page from 2 to 4 rows. Result row 1 repeats source row 0, so (0, 1) is
  // 10, and (1, 1) repeats source (1, 0), whose alpha was never set.
  EXPECT_EQ(alpha->Height(), 4);
  EXPECT_EQ(alpha->GetByte(0, 1), 10);
  EXPECT_EQ(alpha->GetByte(1, 1), 255);
}

namespace {

// A 1-bit page of 64 x 32 pixels at 200 x 100 dpi whose alpha plane is 7 at (5, 6).
void OneBitReaderWithAPlane(TKvStream&, TKvBitmap& image, TKvIOParams& params, bool,
                            TKvProgressRec& progress) {
  // At 1 bit per pixel the 64 x 32 page takes 8 bytes per row, 256 in all, while its
  // one-byte-per-pixel plane takes 2048. Squaring doubles the height, giving 512 and 4096.
  if (!image.AllocateImage(64, 32, kv1g)) return progress.Abort();
  image.FillWith(0);
  // Getting the plane can fail under the page limits, and the reader then aborts instead of
  // dereferencing null.
  TKvBitmap* plane = image.TryAlphaPlane();
  if (plane == nullptr) return progress.Abort();
  plane->SetByte(5, 6, 7);
  params.SetDpiX(200);
  params.SetDpiY(100);
}

bool gPlaneFormatRegistered = false;

const kvtest::TStartupStep kRegisterPlaneFormat([] {
  TKvFileFormatInfo info = OutsideFormat("KVPLANE", OneBitReaderWithAPlane);
  info.Description = "1-bit test format with transparency";
  gPlaneFormatRegistered = TKvIO::RegisterFileFormat(info);
});

}  // namespace

// The squared page needs a plane eight times its own bytes: when the plane cannot be had, the
// page stays as loaded with its plane, as when the squared page itself cannot be had.
TEST_F(IoTest, AutoAdjustDpiKeepsThePageWhenItsPlaneCannotBeHad) {
  ASSERT_TRUE(gPlaneFormatRegistered);
  WriteFile("a.kvplane", {0});
  // The loaded page (256 bytes) and its plane (2048), the squared page (512) fit; its plane
  // (4096) does not.
  TKvPageLimitsOverride limits({kKvDefaultMaxPagePixels, 4095});
  TKvIO io;
  io.AutoAdjustDPI = true;
  io.LoadFromFile(Path("a.kvplane"));
  ASSERT_FALSE(io.Aborting) << io.FailureReason();
  const TKvBitmap& page = *io.TargetImage();
  // The page keeps its loaded height of 32, its plane keeps the value 7 at (5, 6), and the
  // vertical resolution stays 100 because no squaring took place.
  EXPECT_EQ(page.Height(), 32);
  ASSERT_TRUE(page.HasAlphaPlane());
  const TKvBitmap& plane = *page.ExistingAlphaPlane();
  ASSERT_EQ(plane.Height(), 32);
  EXPECT_EQ(plane.GetByte(5, 6), 7);
  EXPECT_EQ(io.Params.DpiY(), 100);
}

// --- The work document ---------------------------------------------------------------------

TEST_F(IoTest, ViewIOIsMadeOnceAndWorksOnTheViewsImage) {
  TKvView view;
  int viewProgress = 0, viewFinished = 0, changes = 0;
  view.OnProgress = [&](void*, int32_t) { ++viewProgress; };
  view.OnFinishWork = [&](void*) { ++viewFinished; };
  view.OnImageChange = [&](void*) { ++changes; };
  view.Background = 0x00123456;
  // ViewIO returns the same object each time for a view, and that object works directly on the
  // view's bitmap. Background reads and writes pass through to the view.
  TKvIO& io = ViewIO(view);
  EXPECT_EQ(&ViewIO(view), &io);
  EXPECT_EQ(io.AttachedView(), &view);
  EXPECT_EQ(io.TargetImage(), &view.Bitmap());
  EXPECT_EQ(io.Background(), 0x00123456u);
  io.SetBackground(clWhite);
  EXPECT_EQ(view.Background, clWhite);

  WriteFile("v.bmp", BmpFile(6, 4));
  io.LoadFromFile(Path("v.bmp"));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(view.Bitmap().Width(), 6);
  // A load into the view reports progress, finishes once and signals at least one image change
  // through the view's own callbacks.
  EXPECT_GT(viewProgress, 0);
  EXPECT_EQ(viewFinished, 1);
  EXPECT_GE(changes, 1);
}

// --- Streams -------------------------------------------------------------------------------

TEST(IoStreams, CheckedReadsNeverInventBytes) {
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  TKvMemoryStream s(data.data(), data.size());
  uint32_t v32 = 0;
  uint16_t v16 = 0;
  // The bytes 01 02 03 04 read little-endian give 0x04030201. The next two-byte read fails with
  // one byte left, and the position then stands at 5, the end.
  ASSERT_TRUE(s.ReadU32LE(v32));
  EXPECT_EQ(v32, 0x04030201u);
  EXPECT_FALSE(s.ReadU16LE(v16));  // one byte left
  EXPECT_EQ(s.Position(), 5);
  // 6 is past the end of a 5-byte stream and -1 is before its start, so both seeks fail. Seeking
  // to 3 and reading big-endian gives 04 05, which is 0x0405.
  EXPECT_FALSE(s.Seek(6));
  EXPECT_FALSE(s.Seek(-1));
  EXPECT_TRUE(s.Seek(3));
  ASSERT_TRUE(s.ReadU16BE(v16));
  EXPECT_EQ(v16, 0x0405);
  EXPECT_EQ(s.Write(data.data(), 1), 0u);  // a view is read-only
}

TEST(IoStreams, MemoryStreamWriteLimit) {
  TKvMemoryStream s;
  s.WriteLimit = 3;
  // The four-byte write of 7 fails at the limit, but its first three bytes (07 00 00) are stored,
  // leaving a size of 3.
  EXPECT_FALSE(s.WriteU32LE(7));
  EXPECT_EQ(s.Size(), 3);
  EXPECT_TRUE(s.Seek(0));
  // Overwriting the first two bytes gives 01 02, and the third byte keeps the 00 from the failed
  // write.
  EXPECT_TRUE(s.WriteU16BE(0x0102));
  EXPECT_EQ(s.Bytes(), (std::vector<uint8_t>{1, 2, 0}));
}

TEST_F(IoTest, FileStreamRefusesFoldersAndReportsSize) {
  // Opening a folder as a file raises an error rather than returning a stream.
  EXPECT_THROW(TKvFileStream::OpenRead(dir_.string()), TKvIOError);
  {
    std::unique_ptr<TKvFileStream> w = TKvFileStream::Create(Path("f.bin"));
    // Writing 01 02 03 04 and then overwriting position 1 with 9 gives 01 09 03 04. The overwrite
    // does not grow the file, so its size stays 4.
    EXPECT_TRUE(w->WriteU32BE(0x01020304));
    EXPECT_TRUE(w->Seek(1));
    EXPECT_TRUE(w->WriteByte(9));
    EXPECT_EQ(w->Size(), 4);
    EXPECT_TRUE(w->Close());
  }
  std::unique_ptr<TKvFileStream> r = TKvFileStream::OpenRead(Path("f.bin"));
  EXPECT_EQ(r->Size(), 4);
  uint32_t v = 0;
  ASSERT_TRUE(r->ReadU32BE(v));
  EXPECT_EQ(v, 0x01090304u);
  // A stream opened for reading accepts no writes.
  EXPECT_EQ(r->Write(&v, 1), 0u);
  // CreateNew refuses a name that already exists and returns null instead of raising an error.
  EXPECT_EQ(TKvFileStream::CreateNew(Path("f.bin")), nullptr);  // exists already
}
