// The metafile reader: the file check, the sizing rules, background and transparency, the
// converters in their child process, and the corpus of WMF and EMF files against other
// renderers' pictures.
#include "io/codecs/metafile/kvmetafile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/kvbitmap.h"
#include "io/codec_helpers.h"
#include "io/codecs/metafile/kvconvertchild.h"
#include "io/codecs/metafile/kvmetafileengines.h"
#include "io/codecs/metafile/kvmetafileheader.h"
#include "io/corpus.h"
#include "io/kvcodec.h"
#include "io/kvio.h"
#include "io/kvioparams.h"

namespace {

using TBytes = std::vector<uint8_t>;

void Put16(TBytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(TBytes& b, uint32_t v) {
  Put16(b, uint16_t(v));
  Put16(b, uint16_t(v >> 16));
}

void Put32At(TBytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A WMF record: its function, then its parameters (16-bit words).
using TWmfRecord = std::vector<uint16_t>;

// A WMF with the given records and an end record; with a placeable header of box
// (0, 0, boxWidth, boxHeight) and `inch` units per inch unless `placeable` is off.
TBytes Wmf(const std::vector<TWmfRecord>& records, bool placeable = true, int16_t boxWidth = 200,
           int16_t boxHeight = 100, uint16_t inch = 96) {
  TBytes body;
  uint32_t largest = 3;
  auto add = [&](const TWmfRecord& r) {
    const auto words = uint32_t(3 + r.size() - 1);
    largest = std::max(largest, words);
    Put32(body, words);
    for (uint16_t w : r) Put16(body, w);
  };
  for (const TWmfRecord& r : records) add(r);
  add({0x0000});
  TBytes out;
  if (placeable) {
    Put32(out, 0x9AC6CDD7u);
    Put16(out, 0);
    for (int16_t v : {int16_t(0), int16_t(0), boxWidth, boxHeight}) Put16(out, uint16_t(v));
    Put16(out, inch);
    Put32(out, 0);
    Put16(out, 0);  // checksum (not checked)
  }
  Put16(out, 1);
  Put16(out, 9);
  Put16(out, 0x300);
  Put32(out, uint32_t(9 + body.size() / 2));
  Put16(out, 2);
  Put32(out, largest);
  Put16(out, 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

constexpr uint16_t kSetWindowOrg = 0x020B, kSetWindowExt = 0x020C, kCreateBrush = 0x02FC,
                   kCreatePen = 0x02FA, kSelectObject = 0x012D, kRectangle = 0x041B;

// A solid brush of `color` (0x00BBGGRR) and a pen that draws nothing, selected; the window is
// the box (0, 0, 200, 100).
std::vector<TWmfRecord> SolidFill(uint32_t color) {
  return {{kSetWindowOrg, 0, 0},
          {kSetWindowExt, 100, 200},
          {kCreateBrush, 0, uint16_t(color), uint16_t(color >> 16), 0},
          {kSelectObject, 0},
          {kCreatePen, 5, 0, 0, 0, 0},  // PS_NULL
          {kSelectObject, 1}};
}

// The 200 x 100 drawing of the tests: a red rectangle over (50, 20) - (150, 80), nothing else.
TBytes RedRectangle(int16_t boxWidth = 200, int16_t boxHeight = 100) {
  std::vector<TWmfRecord> r = SolidFill(0x0000FF);
  r.push_back({kRectangle, 80, 150, 20, 50});
  return Wmf(r, true, boxWidth, boxHeight);
}

// An EMF of a header and an end record: frame (0, 0, frameRight, frameBottom) in 0.01 mm.
TBytes Emf(int32_t frameRight, int32_t frameBottom, bool withEof = true, const TBytes& extra = {}) {
  TBytes b;
  Put32(b, 1);
  Put32(b, 88);
  for (int32_t v : {0, 0, 100, 100, 0, 0, frameRight, frameBottom}) Put32(b, uint32_t(v));
  Put32(b, 0x464D4520u);
  Put32(b, 0x10000);
  Put32(b, 0);  // bytes (set below)
  Put32(b, 0);  // records
  Put16(b, 2);  // object table: the metafile and one object
  Put16(b, 0);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 0);
  for (int32_t v : {1024, 768, 270, 203}) Put32(b, uint32_t(v));
  b.insert(b.end(), extra.begin(), extra.end());
  if (withEof)
    for (uint32_t v : {14u, 20u, 0u, 16u, 20u}) Put32(b, v);
  return b;
}

struct TRender {
  bool Aborting = false;
  std::string Reason;
  TKvBitmap Image;
  TKvIOParams Params;
};

// LoadMetafile over `bytes` with the given request and background.
void Render(const TBytes& bytes, int32_t width, int32_t height, bool transparency,
            TColor background, TRender& out) {
  TKvMemoryStream stream(bytes.data(), bytes.size());
  TKvProgressRec progress;
  progress.Aborting = &out.Aborting;
  progress.Reason = &out.Reason;
  LoadMetafile(stream, out.Image, out.Params, background, width, height, transparency, progress);
}

// Writes `bytes` as a file in a scratch folder and loads it through the I/O component.
struct TScratchFile {
  explicit TScratchFile(const std::string& name, const TBytes& bytes) {
    dir = std::filesystem::temp_directory_path() /
          ("kvmetafile_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::create_directories(dir);
    path = (dir / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  ~TScratchFile() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string path;
};

uint8_t AlphaAt(const TKvBitmap& image, int x, int y) {
  const TKvBitmap* alpha = image.ExistingAlphaPlane();
  return alpha != nullptr ? alpha->GetByte(x, y) : 255;
}

bool OneLine(const std::string& s) {
  return !s.empty() && s.find('\n') == std::string::npos;
}

// --- The file check ---------------------------------------------------------------------------

TEST(MetafileCheck, OwnSizeFromThePlaceableBoxAndTheEmfFrameAtTheFixedResolution) {
  const auto wmf = kvmetafile::CheckMetafile(Wmf({}, true, 1369, 1369, 1200), 96);
  ASSERT_TRUE(wmf.Ok) << wmf.Reason;
  EXPECT_EQ(wmf.Kind, kvmetafile::TKvMetafileKind::Wmf);
  EXPECT_EQ(wmf.Width, 110);  // 1369 / 1200 inch at 96 dpi = 109.5, halves up
  EXPECT_EQ(wmf.Height, 110);
  const auto emf = kvmetafile::CheckMetafile(Emf(5291, 2619), 96);
  ASSERT_TRUE(emf.Ok) << emf.Reason;
  EXPECT_EQ(emf.Kind, kvmetafile::TKvMetafileKind::Emf);
  EXPECT_EQ(emf.Width, 200);  // 52.91 mm at 96 dpi = 199.98
  EXPECT_EQ(emf.Height, 99);
  const auto plain = kvmetafile::CheckMetafile(Wmf({}, false), 96);
  ASSERT_TRUE(plain.Ok) << plain.Reason;
  EXPECT_FALSE(plain.HasOwnSize);
}

TEST(MetafileCheck, UnitsToPixelsRoundsHalvesUpAndRefusesNoUnits) {
  EXPECT_EQ(kvmetafile::UnitsToPixels(1440, 1440, 96), 96);
  EXPECT_EQ(kvmetafile::UnitsToPixels(-1440, 1440, 96), 96);
  EXPECT_EQ(kvmetafile::UnitsToPixels(15, 1440, 96), 1);  // 0.5 -> 1
  EXPECT_EQ(kvmetafile::UnitsToPixels(14, 1440, 96), 1);  // 0.93
  EXPECT_EQ(kvmetafile::UnitsToPixels(7, 1440, 96), 0);   // 0.47
  EXPECT_EQ(kvmetafile::UnitsToPixels(100, 0, 96), 0);
}

TEST(MetafileCheck, BrokenFilesAreRefusedWithAReason) {
  TBytes shortRecord = Wmf({{kSelectObject, 0}});
  shortRecord.resize(shortRecord.size() - 8);  // into the select record
  TBytes tinyRecord = Wmf({{kSelectObject, 0}});
  tinyRecord[22 + 18] = 2;  // a record of 2 words cannot hold its own size and function
  TBytes noInch = Wmf({});
  noInch[14] = noInch[15] = 0;
  TBytes shortText;  // an EMF text record of 12 bytes: far shorter than its fields
  for (uint32_t v : {84u, 12u, 0u}) Put32(shortText, v);
  TBytes oddSize;
  for (uint32_t v : {24u, 10u, 0u}) Put32(oddSize, v);
  TBytes emfCut = Emf(100, 100, false, {});
  emfCut.resize(60);
  const struct {
    const char* Name;
    TBytes Bytes;
    const char* Reason;
  } cases[] = {
      {"empty", {}, "empty file"},
      {"text", {'h', 'e', 'l', 'l', 'o'}, "not a metafile (unknown header)"},
      {"record cut off", shortRecord, "truncated file (record 1 cut off)"},
      {"record of 2 words", tinyRecord, "invalid metafile record 1 (size 2 words)"},
      {"0 units per inch", noInch, "invalid metafile header (0 units per inch)"},
      {"EMF header cut", emfCut, "truncated file (EMF header)"},
      {"short EMF text record", Emf(100, 100, true, shortText),
       "invalid EMF record 2 (type 84, 12 bytes, shorter than its fields)"},
      {"EMF record size not a multiple of 4", Emf(100, 100, true, oddSize),
       "invalid EMF record 2 (size 10 bytes)"},
  };
  for (const auto& c : cases) {
    const auto check = kvmetafile::CheckMetafile(c.Bytes, 96);
    EXPECT_FALSE(check.Ok) << c.Name;
    EXPECT_EQ(check.Reason, c.Reason) << c.Name;
  }
}

// An EMF record of `type` whose fields (after type and size) are `fields`, then `tail` bytes.
TBytes EmfRecord(uint32_t type, std::initializer_list<uint32_t> fields, const TBytes& tail = {}) {
  TBytes r;
  Put32(r, type);
  Put32(r, uint32_t(8 + fields.size() * 4 + tail.size()));
  for (uint32_t v : fields) Put32(r, v);
  r.insert(r.end(), tail.begin(), tail.end());
  return r;
}

// An EXTTEXTOUTW of one character "A" with its spacing, options `options`; the clip rectangle
// is written unless ETO_NO_RECT (0x100) is set. `chars` and `offDx` may lie.
TBytes EmfText(uint32_t options, uint32_t chars = 1, int64_t offDx = -1) {
  const bool rect = (options & 0x100) == 0;
  const uint32_t fixed = rect ? 76 : 60;
  std::vector<uint32_t> f = {0, 0, 10, 10, 1, 0, 0, 5, 5, chars, fixed, options};
  if (rect)
    for (uint32_t v : {0u, 0u, 10u, 10u}) f.push_back(v);
  f.push_back(offDx < 0 ? fixed + 4 : uint32_t(offDx));
  TBytes r;
  Put32(r, 84);
  Put32(r, fixed + 8);
  for (uint32_t v : f) Put32(r, v);
  Put32(r, 'A');  // the character, padded
  Put32(r, 8);    // its advance
  return r;
}

// A DIB header of width x height at `bits` per pixel, uncompressed.
TBytes DibHeader(int32_t width, int32_t height, uint16_t bits) {
  TBytes h;
  Put32(h, 40);
  Put32(h, uint32_t(width));
  Put32(h, uint32_t(height));
  Put16(h, 1);
  Put16(h, bits);
  for (int i = 0; i < 6; ++i) Put32(h, 0);
  return h;
}

// A STRETCHDIBITS of a width x height 24-bit DIB whose bits record says `cbBits` bytes, of which
// `present` follow.
TBytes EmfStretchDib(int32_t width, int32_t height, uint32_t cbBits, uint32_t present) {
  TBytes tail = DibHeader(width, height, 24);
  tail.resize(tail.size() + present, 0x80);
  return EmfRecord(81,
                   {0, 0, 10, 10, 0, 0, 0, 0, uint32_t(width), uint32_t(height), 80, 40, 120,
                    cbBits, 0, 0x00CC0020, 10, 10},
                   tail);
}

// A comment holding EMF+ records of the given sizes (each with `size - 12` bytes of data), the
// last `cut` bytes left out.
TBytes EmfPlusComment(std::initializer_list<uint32_t> sizes, size_t cut = 0) {
  TBytes data;
  Put32(data, 0x2B464D45u);
  for (uint32_t size : sizes) {
    Put16(data, 0x4001);
    Put16(data, 0);
    Put32(data, size);
    Put32(data, size >= 12 ? size - 12 : 0);
    data.resize(data.size() + (size >= 12 ? size - 12 : 0), 0);
  }
  data.resize(data.size() - cut);
  while (data.size() % 4 != 0) data.push_back(0);
  return EmfRecord(70, {uint32_t(data.size())}, data);
}

TEST(MetafileCheck, EmfRecordFieldsThatPointBeyondTheirRecordOrTableAreRefused) {
  // Sound files write every count, offset and object index from what they hold; each case
  // breaks one of them as a flipped byte would.
  TBytes description = Emf(100, 100);
  description[60] = 36;  // 36 characters at offset 0xBE000058
  description[64] = 88;
  description[67] = 0xBE;
  const struct {
    const char* Name;
    TBytes Bytes;
    const char* Reason;
  } cases[] = {
      {"header description", description,
       "invalid EMF record 1 (type 1, description of 36 characters at 3187671128 beyond the "
       "header)"},
      {"polyline points", Emf(100, 100, true, EmfRecord(87, {0, 0, 10, 10, 0x95000002u, 0, 0})),
       "invalid EMF record 2 (type 87, 2499805186 points beyond the record)"},
      {"polypolygon figures",
       Emf(100, 100, true, EmfRecord(91, {0, 0, 10, 10, 2, 3, 2, 2, 0, 0, 0})),
       "invalid EMF record 2 (type 91, figures of 4 points, 3 given)"},
      {"text characters", Emf(100, 100, true, EmfText(0, 40)),
       "invalid EMF record 2 (type 84, 40 characters beyond the record)"},
      {"text spacing", Emf(100, 100, true, EmfText(0, 1, 0x7FFFFFF0)),
       "invalid EMF record 2 (type 84, character spacing beyond the record)"},
      {"select beyond the table", Emf(100, 100, true, EmfRecord(37, {5})),
       "invalid EMF record 2 (type 37, object 5 outside the table of 2)"},
      {"delete the metafile itself", Emf(100, 100, true, EmfRecord(40, {0})),
       "invalid EMF record 2 (type 40, object 0 outside the table of 2)"},
      {"create beyond the table", Emf(100, 100, true, EmfRecord(39, {2, 0, 0xFF, 0})),
       "invalid EMF record 2 (type 39, object 2 outside the table of 2)"},
      {"bitmap rows missing", Emf(100, 100, true, EmfStretchDib(100, 100, 120, 120)),
       "invalid EMF record 2 (type 81, bitmap of 100 x 100 pixels in 120 bytes)"},
      {"bitmap bits beyond", Emf(100, 100, true, EmfStretchDib(2, 2, 16, 8)),
       "invalid EMF record 2 (type 81, bitmap beyond the record)"},
      {"EMF+ record beyond its comment", Emf(100, 100, true, EmfPlusComment({16, 40}, 16)),
       "invalid EMF record 2 (type 70, EMF+ record of 40 bytes (28 of data) in a comment of 44)"},
      {"clip region rectangles",
       Emf(100, 100, true, EmfRecord(75, {32, 5, 32, 1, 9, 0, 0, 0, 1, 1})),
       "invalid EMF record 2 (type 75, region of 9 rectangles in 32 bytes)"},
  };
  for (const auto& c : cases) {
    const auto check = kvmetafile::CheckMetafile(c.Bytes, 96);
    EXPECT_FALSE(check.Ok) << c.Name;
    EXPECT_EQ(check.Reason, c.Reason) << c.Name;
  }
}

TEST(MetafileCheck, SoundEmfRecordsPassTheFieldCheck) {
  // A brush in the table, stock pen and brush, the brush deleted, a stock object "deleted".
  TBytes stockAndTable;
  for (const TBytes& r :
       {EmfRecord(39, {1, 0, 0xFF, 0}), EmfRecord(37, {1}), EmfRecord(37, {0x80000007u}),
        EmfRecord(37, {0x80000000u}), EmfRecord(40, {1}), EmfRecord(40, {0x80000007u})})
    stockAndTable.insert(stockAndTable.end(), r.begin(), r.end());
  const struct {
    const char* Name;
    TBytes Record;
  } cases[] = {
      {"objects in the table and stock objects", stockAndTable},
      {"text with its clip rectangle", EmfText(0)},
      // Without clip rectangle the record is 16 bytes shorter and the spacing offset moves up.
      {"text without clip rectangle", EmfText(0x100)},
      {"text with x and y spacing", EmfText(0x2000, 1, 76)},
      {"whole bitmap", EmfStretchDib(2, 2, 16, 16)},
      // GDI+ writes font and string records of sizes that are no multiple of 4.
      {"EMF+ records of odd sizes", EmfPlusComment({46, 58})},
      {"clip region reset", EmfRecord(75, {0, 5})},
  };
  for (const auto& c : cases) {
    const auto check = kvmetafile::CheckMetafile(Emf(100, 100, true, c.Record), 96);
    EXPECT_TRUE(check.Ok) << c.Name << ": " << check.Reason;
  }
}

TEST(MetafileCheck, TheEnginesGetHonestHeadersAndAnEndRecord) {
  // An EMF that stops after its header gets the default extents (window, viewport: 1 x 1), an
  // end record and the counts of what it holds.
  const auto emf = kvmetafile::CheckMetafile(Emf(100, 100, false), 96);
  ASSERT_TRUE(emf.Ok) << emf.Reason;
  ASSERT_EQ(emf.Data.size(), 88u + 2 * 16u + 20u);
  for (size_t at : {size_t(88), size_t(104)}) {
    EXPECT_EQ(kvtest::Le32At(emf.Data, at), at == 88 ? 9u : 11u);
    EXPECT_EQ(kvtest::Le32At(emf.Data, at + 8), 1u);
    EXPECT_EQ(kvtest::Le32At(emf.Data, at + 12), 1u);
  }
  EXPECT_EQ(kvtest::Le32At(emf.Data, 120), 14u);
  EXPECT_EQ(kvtest::Le32At(emf.Data, 48), 140u);
  EXPECT_EQ(kvtest::Le32At(emf.Data, 52), 4u);
  // A WMF whose header lies about its largest record, with a short region record (padded) and
  // bytes after its end record (dropped).
  TBytes wmf = Wmf({{0x06FF, 1, 2, 3, 4}}, false);
  wmf[12] = 1;  // largest record: 1 word
  wmf.push_back(0xAB);
  const auto check = kvmetafile::CheckMetafile(wmf, 96);
  ASSERT_TRUE(check.Ok) << check.Reason;
  EXPECT_EQ(check.Data.size(), 18u + 28u + 6u);
  EXPECT_EQ(kvtest::Le32At(check.Data, 12), 14u);
  EXPECT_EQ(kvtest::Le32At(check.Data, 6), uint32_t(check.Data.size() / 2));
}

// --- Sizing, background and transparency --------------------------------------------------------

TEST(Metafile, LoadFromFileRendersAtTheOwnSizeOnTheBackgroundWithEmptyAreasTransparent) {
  TScratchFile file("page.wmf", RedRectangle());
  TKvIO io;
  io.SetBackground(0x00FF00);  // green
  io.LoadFromFile(file.path);
  ASSERT_FALSE(io.Aborting) << io.FailureReason();
  const TKvBitmap& image = *io.TargetImage();
  ASSERT_EQ(image.Width(), 200);
  ASSERT_EQ(image.Height(), 100);
  EXPECT_EQ(image.PixelFormat(), kv24RGB);
  EXPECT_EQ(io.Params.FileType, kvftWMF);
  EXPECT_EQ(io.Params.Width, 200);
  EXPECT_EQ(io.Params.BitsPerSample, 8);
  EXPECT_EQ(io.Params.SamplesPerPixel, 3);
  EXPECT_EQ(io.Params.DpiX(), kKvMetafileDpi);
  EXPECT_EQ(io.Params.DpiY(), kKvMetafileDpi);
  // An empty corner: the background, transparent; so is the outermost pixel of every corner.
  EXPECT_EQ(image.GetRGB(5, 5), KvRGB(0, 255, 0));
  EXPECT_EQ(AlphaAt(image, 5, 5), 0);
  for (auto [x, y] : {std::pair{0, 0}, std::pair{199, 0}, std::pair{0, 99}, std::pair{199, 99}}) {
    EXPECT_EQ(image.GetRGB(x, y), KvRGB(0, 255, 0)) << x << ", " << y;
    EXPECT_EQ(AlphaAt(image, x, y), 0) << x << ", " << y;
  }
  EXPECT_EQ(AlphaAt(image, 195, 95), 0);
  // Inside the rectangle: red, opaque.
  EXPECT_EQ(image.GetRGB(100, 50), KvRGB(255, 0, 0));
  EXPECT_EQ(AlphaAt(image, 100, 50), 255);
  EXPECT_EQ(AlphaAt(image, 60, 30), 255);
  EXPECT_EQ(AlphaAt(image, 40, 50), 0);
  EXPECT_FALSE(image.AlphaIsOpaque);
}

TEST(Metafile, RequestedSizesFollowTheAspectRulesAndTheSideLimit) {
  const struct {
    int16_t BoxWidth, BoxHeight;
    int32_t Width, Height;
    int ExpectWidth, ExpectHeight, ExpectDpiX;
  } cases[] = {
      {200, 100, -1, -1, 200, 100, 96},         // the own size
      {200, 100, 400, -1, 400, 200, 192},       // height from the width
      {200, 100, -1, 300, 600, 300, 288},       // width from the height
      {200, 100, 50, 70, 50, 70, 24},           // both given: stretched
      {20000, 10000, -1, -1, 8000, 4000, 38},   // limited: the larger side 8000
      {100, 200, 16001, -1, 4000, 8000, 3840},  // 16001 x 32002 -> 8000 * 16001 div 32002
  };
  for (const auto& c : cases) {
    TRender r;
    // The large ones without the transparency pass: the size is what is tested.
    Render(RedRectangle(c.BoxWidth, c.BoxHeight), c.Width, c.Height, c.ExpectWidth < 1000, clWhite,
           r);
    ASSERT_FALSE(r.Aborting) << r.Reason;
    EXPECT_EQ(r.Image.Width(), c.ExpectWidth) << c.Width << " x " << c.Height;
    EXPECT_EQ(r.Image.Height(), c.ExpectHeight) << c.Width << " x " << c.Height;
    EXPECT_EQ(r.Params.Width, c.ExpectWidth);
    EXPECT_EQ(r.Params.DpiX(), c.ExpectDpiX) << c.Width << " x " << c.Height;
    EXPECT_EQ(r.Params.StoredWidth, c.BoxWidth);
  }
}

TEST(Metafile, PreviewGivesKindAndSizesWithoutDrawing) {
  TKvBitmap image;
  TKvIOParams params;
  std::string reason;
  EXPECT_FALSE(kvtest::ReadBytes(KvMetafileCodec().Read, RedRectangle(20000, 10000), image, params,
                                 true, &reason))
      << reason;
  EXPECT_TRUE(image.IsEmpty());
  EXPECT_EQ(params.FileType, kvftWMF);
  EXPECT_EQ(params.StoredWidth, 20000);
  EXPECT_EQ(params.Width, 8000);
  EXPECT_EQ(params.Height, 4000);
}

TEST(Metafile, AZeroRequestDoesNothingAndAMetafileWithoutSizeFails) {
  for (auto [w, h] : {std::pair{0, 100}, std::pair{100, 0}, std::pair{0, -1}}) {
    TRender r;
    r.Image.AllocateImage(3, 3, kv8g);
    Render(RedRectangle(), w, h, true, clWhite, r);
    EXPECT_FALSE(r.Aborting);
    EXPECT_EQ(r.Image.Width(), 3) << "the image is left alone";
  }
  TRender flat;
  Render(RedRectangle(0, 100), -1, -1, true, clWhite, flat);
  EXPECT_TRUE(flat.Aborting);
  EXPECT_EQ(flat.Reason, "the metafile reports no size");
  // An explicit size draws even a metafile without one.
  TRender forced;
  Render(RedRectangle(0, 100), 20, 10, false, clWhite, forced);
  EXPECT_FALSE(forced.Aborting) << forced.Reason;
  EXPECT_EQ(forced.Image.Width(), 20);
}

// An EMF of a solid brush of `color` (0x00BBGGRR), selected, filling (10, 10) - (90, 90) of its
// bounds.
TBytes EmfRectangle(uint32_t color) {
  TBytes rect;
  for (uint32_t v : {39u, 24u, 1u, 0u, color, 0u}) Put32(rect, v);
  for (uint32_t v : {37u, 12u, 1u}) Put32(rect, v);
  for (uint32_t v : {43u, 24u, 10u, 10u, 90u, 90u}) Put32(rect, v);
  return Emf(2646, 2646, true, rect);  // 26.46 mm: 100 pixels
}

TEST(Metafile, TheKeyColourInTheDrawingItselfBecomesTransparent) {
  std::vector<TWmfRecord> keyed = SolidFill(kKvMetafileKeyColour);
  keyed.push_back({kRectangle, 80, 150, 20, 50});
  for (const TBytes& file : {Wmf(keyed), EmfRectangle(kKvMetafileKeyColour)}) {
    TRender out;
    Render(file, -1, -1, true, clWhite, out);
    ASSERT_FALSE(out.Aborting) << out.Reason;
    EXPECT_EQ(out.Image.GetRGB(60, 50), KvRGB(3, 2, 1)) << "drawn in the key colour";
    EXPECT_EQ(AlphaAt(out.Image, 60, 50), 0) << "and therefore transparent";
    EXPECT_EQ(AlphaAt(out.Image, 2, 2), 0) << "as the empty margin";
    // Without the transparency pass there is no alpha plane at all.
    TRender opaque;
    Render(file, -1, -1, false, clWhite, opaque);
    EXPECT_FALSE(opaque.Image.HasAlphaPlane());
  }
}

TEST(Metafile, AnAnisotropicEmfWithoutViewportExtentDrawsAtTheDefaultScale) {
  // The mapping a player starts with: window and viewport 1 x 1, here made anisotropic with the
  // window extent restated; the viewport extent is left at its default.
  TBytes records;
  for (uint32_t v : {17u, 12u, 8u}) Put32(records, v);     // SETMAPMODE: MM_ANISOTROPIC
  for (uint32_t v : {9u, 16u, 1u, 1u}) Put32(records, v);  // SETWINDOWEXTEX 1 x 1
  for (uint32_t v : {39u, 24u, 1u, 0u, 0x0000FFu, 0u}) Put32(records, v);
  for (uint32_t v : {37u, 12u, 1u}) Put32(records, v);
  for (uint32_t v : {43u, 24u, 10u, 10u, 90u, 90u}) Put32(records, v);
  TRender out;
  Render(Emf(2646, 2646, true, records), -1, -1, false, clWhite, out);
  ASSERT_FALSE(out.Aborting) << out.Reason;
  EXPECT_EQ(out.Image.GetRGB(50, 50), KvRGB(255, 0, 0)) << "the rectangle is drawn full size";
  EXPECT_EQ(out.Image.GetRGB(95, 95), KvRGB(255, 255, 255));
}

TEST(Metafile, AnEmfWhoseFrameMissesItsDrawingShowsItsBounds) {
  // The records draw in the bounds (0, 0) - (100, 100); the frame has the drawing's size but
  // lies beyond it, at about (110, 110) - (210, 210) device pixels.
  TBytes file = EmfRectangle(0x0000FF);
  for (size_t at : {size_t(24), size_t(28)}) Put32At(file, at, 2900);
  for (size_t at : {size_t(32), size_t(36)}) Put32At(file, at, 5537);
  const auto check = kvmetafile::CheckMetafile(file, 96);
  ASSERT_TRUE(check.Ok) << check.Reason;
  EXPECT_EQ(check.Width, 100);  // the frame's size
  EXPECT_EQ(check.FrameLeft, 0);
  EXPECT_EQ(check.FrameRight, 100);
  TRender out;
  Render(file, -1, -1, false, clWhite, out);
  ASSERT_FALSE(out.Aborting) << out.Reason;
  EXPECT_EQ(out.Image.GetRGB(50, 50), KvRGB(255, 0, 0)) << "the drawing is shown";
}

TEST(Metafile, AnEmfRendersItsFrame) {
  TRender out;
  Render(EmfRectangle(0x0000FF), -1, -1, true, clWhite, out);
  ASSERT_FALSE(out.Aborting) << out.Reason;
  EXPECT_EQ(out.Params.FileType, kvftEMF);
  EXPECT_EQ(out.Image.Width(), 100);
  EXPECT_EQ(out.Image.Height(), 100);
  EXPECT_EQ(out.Image.GetRGB(50, 50), KvRGB(255, 0, 0));
}

// --- The converters' text and their child process
// -------------------------------------------------

TEST(MetafileEngines, AConverterThatDiesOrLeavesFailsTheLoadNotTheProcess) {
  const auto died =
      kvmetafile::RunInChild([]() -> kvmetafile::TKvSvgResult { std::abort(); }, "EMF");
  EXPECT_FALSE(died.Ok);
  EXPECT_EQ(died.Reason.rfind("EMF: the converter failed on this file", 0), 0u) << died.Reason;
  const auto left =
      kvmetafile::RunInChild([]() -> kvmetafile::TKvSvgResult { std::exit(3); }, "WMF");
  EXPECT_FALSE(left.Ok);
  EXPECT_EQ(left.Reason, "WMF: the converter failed on this file");
  const auto fine = kvmetafile::RunInChild(
      [] {
        kvmetafile::TKvSvgResult r;
        r.Ok = true;
        r.Svg = std::string(300000, 'x');  // more than a pipe holds at once
        r.Width = 7;
        return r;
      },
      "WMF");
  EXPECT_TRUE(fine.Ok);
  EXPECT_EQ(fine.Svg.size(), 300000u);
  EXPECT_EQ(fine.Width, 7);
}

// --- The corpus
// -------------------------------------------------------------------------------------

TBytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(in), {});
}

// Corrupted files whose damage leaves a well-formed metafile. In this one a single byte of one
// SELECTOBJECT differs from what its writer wrote, and the record now selects a brush that
// exists (as the writer's other blocks do): every count, offset and object index is in range,
// nothing distinguishes it from a sound file, and it plays as the whole chart. It must load.
bool WellFormedDespiteCorruption(const std::string& path) {
  return path.find("bad_corrupted_2014-12-07-140817") != std::string::npos;
}

TEST(MetafileCorpus, LoadableFilesLoadAtTheirOwnSizeAndCorruptOnesFailWithOneLine) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not found at " << kvtest::CorpusDir();
  int loaded = 0, refused = 0;
  for (const char* prefix : {"wmf/", "emf/"}) {
    for (const kvtest::TCorpusEntry& e : kvtest::CorpusEntries(prefix)) {
      if (e.Expected == "n/a") continue;
      const std::string path = kvtest::CorpusPath(e.Path);
      TKvIO io;
      io.LoadFromFile(path);
      if (e.Expected == "loads" || WellFormedDespiteCorruption(e.Path)) {
        ASSERT_FALSE(io.Aborting) << e.Path << ": " << io.FailureReason();
        const auto check = kvmetafile::CheckMetafile(ReadFile(path), kKvMetafileDpi);
        if (check.HasOwnSize) {
          EXPECT_EQ(io.TargetImage()->Width(), std::min<int64_t>(check.Width, 8000)) << e.Path;
          EXPECT_EQ(io.TargetImage()->Height(), std::min<int64_t>(check.Height, 8000)) << e.Path;
        }
        EXPECT_GT(io.TargetImage()->Width(), 0) << e.Path;
        ++loaded;
      } else if (e.Expected == "must fail cleanly") {
        EXPECT_TRUE(io.Aborting) << e.Path;
        EXPECT_TRUE(OneLine(io.FailureReason())) << e.Path << ": " << io.FailureReason();
        // The check refuses them itself, naming the broken field, before any converter runs.
        const auto check = kvmetafile::CheckMetafile(ReadFile(path), kKvMetafileDpi);
        EXPECT_FALSE(check.Ok) << e.Path;
        EXPECT_EQ(check.Reason, io.FailureReason()) << e.Path;
        ++refused;
      }
    }
  }
  EXPECT_GT(loaded, 60);
  EXPECT_GT(refused, 5);
}

TEST(MetafileCorpus, TruncatedFilesFailCleanly) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not found at " << kvtest::CorpusDir();
  for (const char* path : {"wmf/libwmf/sample.wmf", "wmf/imagemagick/clock.wmf",
                           "emf/libemf2svg/test-000.emf", "emf/wmf2svg/fulltest.emf"}) {
    const TBytes whole = ReadFile(kvtest::CorpusPath(path));
    ASSERT_FALSE(whole.empty()) << path;
    for (size_t cut : {size_t(10), size_t(60), whole.size() / 3, whole.size() * 2 / 3}) {
      const TBytes part(whole.begin(), whole.begin() + std::ptrdiff_t(cut));
      TRender r;
      Render(part, -1, -1, true, clWhite, r);
      EXPECT_TRUE(r.Aborting) << path << " cut at " << cut;
      EXPECT_TRUE(OneLine(r.Reason)) << path << " cut at " << cut << ": " << r.Reason;
    }
  }
}

// Share of the pixels whose colour differs from the reference's by more than `tolerance` in a
// channel.
double DifferingShare(const kvtest::TRefImage& ours, const kvtest::TRefImage& ref, int tolerance) {
  const int64_t n = kvtest::CountRgbDifferences(ours, ref, tolerance);
  return n < 0 ? 1.0 : double(n) / (double(ref.Width) * ref.Height);
}

TEST(MetafileCorpus, RenderingsAgreeWithOtherRenderersAtTheirSize) {
  if (!kvtest::CorpusAvailable()) GTEST_SKIP() << "corpus not found at " << kvtest::CorpusDir();
  // Other renderers draw lines, text and fills in their own way (widths, fonts, antialiasing);
  // a picture in the wrong place, size or colours differs in far more pixels than these.
  const struct {
    const char* Path;
    double MaxShare;
  } cases[] = {
      // libwmf maps this file's records into its box with a margin the other renderer does not
      // show: the circle is the same, smaller.
      {"wmf/pillow/drawing.wmf", 0.45},
      {"emf/pillow/drawing.emf", 0.25},
      {"wmf/wmf2svg/fulltest.wmf", 0.25},
      {"emf/wmf2svg/fulltest.emf", 0.25},
  };
  constexpr int kTolerance = 64;
  for (const auto& c : cases) {
    std::string refPath;
    for (const kvtest::TCorpusEntry& e : kvtest::CorpusEntries(c.Path))
      if (e.Path == c.Path) refPath = e.ReferencePath;
    ASSERT_FALSE(refPath.empty()) << c.Path;
    const auto ref = kvtest::LoadReference(kvtest::CorpusPath(refPath));
    ASSERT_TRUE(ref.has_value()) << refPath;
    TRender r;
    Render(ReadFile(kvtest::CorpusPath(c.Path)), ref->Width, ref->Height, false, clWhite, r);
    ASSERT_FALSE(r.Aborting) << c.Path << ": " << r.Reason;
    ASSERT_EQ(r.Image.Width(), ref->Width) << c.Path;
    ASSERT_EQ(r.Image.Height(), ref->Height) << c.Path;
    const double share = DifferingShare(kvtest::ToRgba(r.Image), *ref, kTolerance);
    EXPECT_LT(share, c.MaxShare) << c.Path;
    std::printf("%s: %.1f %% of the pixels differ by more than %d\n", c.Path, share * 100,
                kTolerance);
  }
}

}  // namespace
