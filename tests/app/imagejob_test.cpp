// The image batch job: output naming, gauge, margins, and the job on generated pages with a fake
// host (cancel point, files that fail to load, sources never overwritten, pages that cannot be
// measured or turned under lowered page limits).
#include "app/imagejob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/folderscan.h"
#include "deskew/kvview.h"
#include "deskew/rotate.h"
#include "image/kvlimits.h"
#include "io/kvformattable.h"
#include "io/kvio.h"
#include "kv_test_startup.h"
#include "synthpage.h"

namespace fs = std::filesystem;

namespace {

// ---- Naming ----

struct TNameCase {
  const char* Source;
  const char* Folder;
  const char* Prefix;
  const char* Expected;
};

TEST(ImageJobNamingTest, OutputPaths) {
  const TNameCase cases[] = {
      // Same folder, no prefix: the output would replace its source, so NEW_ goes in front.
      {"/scans/a.tif", "/scans", "", "/scans/NEW_a.tif"},
      {"/scans/a.tif", "/scans", "s_", "/scans/s_a.tif"},
      {"/scans/s_a.tif", "/scans", "s_", "/scans/s_s_a.tif"},
      // The comparison ignores letter case and outer blanks; NEW_ comes before the prefix.
      {"/Scans/A.TIF", "/scans", "", "/scans/NEW_A.TIF"},
      {" /scans/a.tif", "/scans", "", "/scans/NEW_a.tif"},
      // One separator, also when the folder ends in one, also for the root.
      {"/in/a.png", "/out/", "", "/out/a.png"},
      {"/a.png", "/", "", "/NEW_a.png"},
      {"/in/a.png", "/", "p-", "/p-a.png"},
      // Formats read but not written are saved as .jpg (prefix kept); others keep their case.
      {"/in/x.WMF", "/out", "", "/out/x.jpg"},
      {"/in/x.emf", "/out", "k_", "/out/k_x.jpg"},
      {"/in/x.Cur", "/out", "", "/out/x.jpg"},
      {"/in/x.TIF", "/out", "", "/out/x.TIF"},
      {"/in/x.raw", "/out", "", "/out/x.raw"},
      // The format test is a substring test: any piece of a read-only extension is enough.
      {"/in/x.e", "/out", "", "/out/x.jpg"},
      {"/in/x.W", "/out", "", "/out/x.W"},  // also a piece of .WMP, which is writable
      {"/in/x.tar.gz", "/out", "", "/out/x.tar.gz"},
      {"/in/noext", "/out", "", "/out/noext"},
      {"/in.d/noext", "/out", "", "/out/noext"},  // a dot in the folder is no extension
      {"/in/.hidden", "/out", "", "/out/.hidden"},
      {"rel/a.pgm", "out", "", "out/a.pgm"},
      {"a.pgm", "", "", "NEW_a.pgm"},  // an empty folder is the current one
  };
  for (const TNameCase& c : cases) {
    EXPECT_EQ(KvOutputPath(c.Source, c.Folder, c.Prefix), c.Expected)
        << c.Source << " | " << c.Folder << " | " << c.Prefix;
  }
}

TEST(ImageJobNamingTest, PartsOfAPath) {
  EXPECT_EQ(KvFileExt("/a/b.c/d.Png"), ".Png");
  EXPECT_EQ(KvFileExt("/a/b.c/d"), "");
  EXPECT_EQ(KvFileBaseName("/a/scan.v2.jpg"), "scan.v2");
  EXPECT_EQ(KvFileFolder("/a/b/c.png"), "/a/b/");
  EXPECT_EQ(KvFileFolder("c.png"), "");
  EXPECT_TRUE(KvIsImageListExt("x.JPEG"));
  EXPECT_TRUE(KvIsImageListExt("x.p"));  // the folder scan's substring test
  EXPECT_FALSE(KvIsImageListExt("x.pdf"));
  EXPECT_FALSE(KvIsImageListExt("x"));
}

struct TGaugeCase {
  int Files;
  int Step;
  int End;  // the gauge after all files
};

TEST(ImageJobGaugeTest, StepsHalvesToEvenAndClamping) {
  const TGaugeCase cases[] = {
      {1, 100, 100}, {2, 50, 100},  {3, 33, 99}, {6, 17, 100}, {8, 12, 96},
      {40, 2, 80},   {150, 1, 100}, {200, 0, 0}, {201, 0, 0},  {0, 0, 0},
  };
  for (const TGaugeCase& c : cases) {
    EXPECT_EQ(KvGaugeStep(c.Files), c.Step) << c.Files;
    int g = 0;
    for (int i = 0; i < c.Files; ++i) g = KvGaugeAdvance(g, KvGaugeStep(c.Files));
    EXPECT_EQ(g, c.End) << c.Files;
  }
  EXPECT_EQ(KvGaugeAdvance(-5, 0), 0);
}

TEST(ImageJobMarginTest, TenPercentCutTowardZero) {
  EXPECT_EQ(KvPageMargin(1234), 123);
  EXPECT_EQ(KvPageMargin(2000), 200);
  EXPECT_EQ(KvPageMargin(9), 0);
  EXPECT_EQ(KvPageMargin(10), 1);
  EXPECT_EQ(KvPageMargin(0), 0);
}

// ---- Files on disk ----

class TTempDir {
 public:
  TTempDir() {
    std::string pattern = (fs::temp_directory_path() / "kvjob-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A small page (the job measures at full size when the width is below the resample width).
void WritePage(const std::string& path, TKvPixFormat format, double angle, uint32_t seed) {
  TKvSynthPage page;
  page.Width = 360;
  page.Height = 300;
  page.Format = format;
  page.SkewDegrees = angle;
  page.Seed = seed;
  page.GlyphPixels = 2;
  TKvIO io;
  ASSERT_TRUE(KvDrawSynthPage(page, *io.TargetImage()));
  KvSynthFileLayout(page.Format, io.Params.BitsPerSample, io.Params.SamplesPerPixel);
  io.SaveToFile(path);
  ASSERT_FALSE(io.Aborting) << path;
}

TEST(ImageJobPlanTest, GuardsSourcesBeyondTheNameRule) {
  TTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  fs::create_directory(dir / "in");
  WriteAll(dir / "in/a.pgm", "x");
  WriteAll(dir / "in/NEW_b.pgm", "y");
  WriteAll(dir / "in/b.pgm", "z");
  fs::create_directory_symlink(dir / "in", dir / "alias");
  fs::create_directory(dir / "in2");
  WriteAll(dir / "in2/a.pgm", "w");

  // Another spelling of the source's folder still counts as the source.
  auto plan = KvPlanOutputs({dir / "in/a.pgm"}, dir / "alias", "");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].Path, dir / "alias/NEW_a.pgm");
  EXPECT_TRUE(plan[0].Refusal.empty());
  plan = KvPlanOutputs({dir / "in/a.pgm"}, dir / "in/../in", "");
  EXPECT_EQ(KvFileName(plan[0].Path), "NEW_a.pgm");

  // b.pgm's output would replace the source NEW_b.pgm: refused, nothing is planned.
  plan = KvPlanOutputs({dir / "in/b.pgm", dir / "in/NEW_b.pgm"}, dir / "in", "");
  EXPECT_EQ(plan[0].Path, "");
  EXPECT_NE(plan[0].Refusal.find("NEW_b.pgm"), std::string::npos);
  EXPECT_NE(plan[0].Refusal.find(dir / "in/b.pgm"), std::string::npos);
  EXPECT_EQ(plan[1].Path, dir / "in/NEW_NEW_b.pgm");

  // Two sources of the same name: the second would overwrite the first one's output.
  plan = KvPlanOutputs({dir / "in/a.pgm", dir / "in2/a.pgm"}, dir / "out", "");
  EXPECT_EQ(plan[0].Path, dir / "out/a.pgm");
  EXPECT_EQ(plan[1].Path, "");
  EXPECT_NE(plan[1].Refusal.find("already written"), std::string::npos);

  // A hard link to a source is the source.
  fs::create_directory(dir / "out");
  fs::create_hard_link(dir / "in/a.pgm", dir / "out/a.pgm");
  plan = KvPlanOutputs({dir / "in/a.pgm"}, dir / "out", "");
  EXPECT_EQ(plan[0].Path, dir / "out/NEW_a.pgm");
}

// ---- The job with a fake host ----

class TFakeHost : public TKvJobHost {
 public:
  void ShowCurrentPath(const std::string& path) override { Paths.push_back(path); }
  void SetGauge(int progress) override { Gauges.push_back(progress); }
  void ProcessEvents() override { ++EventRounds; }
  bool CancelRequested() override {
    return CancelWhenShowing >= 0 && int(Paths.size()) > CancelWhenShowing;
  }
  void FileFinished(const TKvFileResult& r) override { Finished.push_back(r); }
  void ShowMessage(const std::string& text) override { Messages.push_back(text); }
  void ShowError(const std::string& text) override { Errors.push_back(text); }

  int CancelWhenShowing = -1;  // cancel once the file at this index has been shown
  std::vector<std::string> Paths, Messages, Errors;
  std::vector<int> Gauges;
  std::vector<TKvFileResult> Finished;
  int EventRounds = 0;
};

class ImageJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    fs::create_directory(dir_ / "in");
    fs::create_directory(dir_ / "out");
  }
  TKvJobOutcome RunJob(const std::vector<std::string>& sources, TFakeHost& host,
                       const std::string& out, int workers = 1, bool stopAtFirstError = true) {
    TKvImageJobSettings s;
    s.Sources = sources;
    s.OutputFolder = out;
    s.Workers = workers;
    s.StopAtFirstError = stopAtFirstError;
    TKvView view;
    return TKvImageJob(s).Run(view, host);
  }
  TTempDir dir_;
};

TEST_F(ImageJobTest, DeskewsEveryFileAndSaysDone) {
  const std::vector<std::string> in = {dir_ / "in/a.pgm", dir_ / "in/b.bmp", dir_ / "in/c.pbm"};
  const double angles[] = {2.5, -1.8, 3.2};
  WritePage(in[0], kv8g, angles[0], 1);
  WritePage(in[1], kv24RGB, angles[1], 2);
  WritePage(in[2], kv1g, angles[2], 3);
  TFakeHost host;
  const TKvJobOutcome outcome = RunJob(in, host, dir_ / "out");
  EXPECT_EQ(host.Paths, in);
  EXPECT_EQ(host.Messages, std::vector<std::string>{"Done!"});
  EXPECT_TRUE(host.Errors.empty());
  EXPECT_EQ(host.Gauges, (std::vector<int>{33, 66, 99}));
  EXPECT_EQ(host.EventRounds, 9);  // after the crop, the undo and the rotation of each file
  ASSERT_EQ(outcome.Files.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const TKvFileResult& r = outcome.Files[size_t(i)];
    EXPECT_EQ(r.Status, kvfsOK) << r.Message;
    EXPECT_EQ(r.Output, (dir_ / "out/") + std::string(KvFileName(in[size_t(i)])));
    EXPECT_NEAR(r.Angle, angles[i], 0.25) << in[size_t(i)];
    EXPECT_TRUE(fs::exists(r.Output));
  }
  // The output is the upright page that the tilted outline held: w cos a + h sin a = W and
  // w sin a + h cos a = H for the 360 x 300 picture.
  TKvIO io;
  io.LoadFromFile(outcome.Files[0].Output);
  ASSERT_FALSE(io.Aborting);
  const double a = outcome.Files[0].Angle * 3.14159265358979 / 180, c = std::cos(a),
               s = std::sin(std::fabs(a)), det = c * c - s * s;
  EXPECT_NEAR(io.TargetImage()->Width(), (360 * c - 300 * s) / det, 1.0);
  EXPECT_NEAR(io.TargetImage()->Height(), (300 * c - 360 * s) / det, 1.0);
}

// A placeable WMF of 200 x 100 pixels (at 96 units an inch) holding one black rectangle over
// (50, 20) - (150, 80) and nothing else.
void WriteDrawing(const std::string& path) {
  std::vector<uint8_t> b;
  auto put16 = [&](uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(uint16_t(v));
    put16(uint16_t(v >> 16));
  };
  put32(0x9AC6CDD7u);
  for (uint16_t v : {0, 0, 0, 200, 100, 96, 0, 0, 0}) put16(v);
  const std::vector<std::vector<uint16_t>> records = {
      {0x020B, 0, 0},             // SETWINDOWORG
      {0x020C, 100, 200},         // SETWINDOWEXT
      {0x02FC, 0, 0, 0, 0},       // CREATEBRUSHINDIRECT: solid black
      {0x012D, 0},                // SELECTOBJECT
      {0x02FA, 5, 0, 0, 0, 0},    // CREATEPENINDIRECT: no pen
      {0x012D, 1},                // SELECTOBJECT
      {0x041B, 80, 150, 20, 50},  // RECTANGLE
      {0x0000}};                  // end
  size_t words = 9;
  for (const auto& r : records) words += 2 + r.size();
  for (uint16_t v : {1, 9, 0x300}) put16(v);
  put32(uint32_t(words));
  put16(2);
  put32(8);
  put16(0);
  for (const auto& r : records) {
    put32(uint32_t(2 + r.size()));
    for (uint16_t v : r) put16(v);
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

TEST_F(ImageJobTest, ADrawingIsRenderedOnWhitePaperWhateverTheDocumentHeld) {
  const std::string in = dir_ / "in/drawing.wmf";
  WriteDrawing(in);
  TKvImageJobSettings s;
  s.Sources = {in};
  s.OutputFolder = dir_ / "out";
  TKvView view;
  view.Background = clBlack;  // what a new document has
  TFakeHost host;
  const TKvJobOutcome outcome = TKvImageJob(s).Run(view, host);
  ASSERT_EQ(outcome.Files.size(), 1u);
  ASSERT_EQ(outcome.Files[0].Status, kvfsOK) << outcome.Files[0].Message;
  EXPECT_EQ(outcome.Files[0].Output, dir_ / "out/drawing.jpg");
  TKvIO io;
  io.LoadFromFile(outcome.Files[0].Output);
  ASSERT_FALSE(io.Aborting) << io.FailureReason();
  const TKvBitmap& out = *io.TargetImage();
  ASSERT_GT(out.Width(), 20);
  ASSERT_GT(out.Height(), 20);
  // Corners are paper, the middle is the rectangle (JPEG leaves colours a little off).
  for (auto [x, y] : {std::pair{2, 2}, std::pair{out.Width() - 3, out.Height() - 3}}) {
    const TKvRGB p = out.GetRGB(x, y);
    EXPECT_GT(int(p.Red) + p.Green + p.Blue, 3 * 230) << x << ", " << y;
  }
  const TKvRGB mid = out.GetRGB(out.Width() / 2, out.Height() / 2);
  EXPECT_LT(int(mid.Red) + mid.Green + mid.Blue, 3 * 30);
}

TEST_F(ImageJobTest, CancelDuringTheThirdFileKeepsTheFirstTwoAndSaysNothing) {
  std::vector<std::string> in;
  for (int i = 0; i < 4; ++i) {
    in.push_back(dir_ / ("in/p" + std::to_string(i) + ".pgm"));
    WritePage(in.back(), kv8g, 1.0, uint32_t(10 + i));
  }
  TFakeHost host;
  host.CancelWhenShowing = 2;
  const TKvJobOutcome outcome = RunJob(in, host, dir_ / "out");
  EXPECT_TRUE(outcome.Cancelled);
  EXPECT_TRUE(host.Messages.empty());  // no "Done!"
  EXPECT_TRUE(fs::exists(dir_ / "out/p0.pgm"));
  EXPECT_TRUE(fs::exists(dir_ / "out/p1.pgm"));
  EXPECT_FALSE(fs::exists(dir_ / "out/p2.pgm"));  // rotated, then the flag stopped its save
  EXPECT_FALSE(fs::exists(dir_ / "out/p3.pgm"));
  EXPECT_EQ(host.Paths.size(), 3u);
  ASSERT_EQ(outcome.Files.size(), 3u);
  EXPECT_EQ(outcome.Files[2].Status, kvfsCancelled);
}

// A file whose load fails without an error must not be saved under its name with the previous
// file's page still in the document; the job reports it and goes on.
TEST_F(ImageJobTest, FileThatFailsToLoadIsReportedAndNothingIsWrittenForIt) {
  const std::vector<std::string> in = {dir_ / "in/good.pgm", dir_ / "in/broken.pgm",
                                       dir_ / "in/unknown.xyz", dir_ / "in/good2.pgm"};
  WritePage(in[0], kv8g, 2.0, 4);
  WriteAll(in[1], "P5\n360 300\n255\n" + std::string(100, '\x80'));  // truncated pixels
  WriteAll(in[2], "not an image");
  WritePage(in[3], kv8g, -2.0, 5);
  TFakeHost host;
  const TKvJobOutcome outcome = RunJob(in, host, dir_ / "out");
  ASSERT_EQ(outcome.Files.size(), 4u);
  EXPECT_EQ(outcome.Files[0].Status, kvfsOK);
  EXPECT_EQ(outcome.Files[1].Status, kvfsFailed);
  EXPECT_NE(outcome.Files[1].Message.find(in[1]), std::string::npos);
  EXPECT_EQ(outcome.Files[2].Status, kvfsFailed);
  EXPECT_NE(outcome.Files[2].Message.find(in[2]), std::string::npos);
  EXPECT_EQ(outcome.Files[3].Status, kvfsOK);
  EXPECT_FALSE(fs::exists(dir_ / "out/broken.pgm"));
  EXPECT_FALSE(fs::exists(dir_ / "out/unknown.xyz"));
  EXPECT_TRUE(fs::exists(dir_ / "out/good2.pgm"));
  EXPECT_EQ(outcome.FailedCount(), 2);
  EXPECT_EQ(host.Messages, std::vector<std::string>{"Done!"});  // soft failures end nothing
}

TEST_F(ImageJobTest, RaisedErrorEndsTheDesktopJobButNotTheBatchTool) {
  const std::vector<std::string> in = {dir_ / "in/missing.pgm", dir_ / "in/ok.pgm"};
  WritePage(in[1], kv8g, 1.5, 6);
  TFakeHost stopping;
  TKvJobOutcome outcome = RunJob(in, stopping, dir_ / "out", 1, true);
  EXPECT_TRUE(outcome.Aborted);
  ASSERT_EQ(stopping.Errors.size(), 1u);
  EXPECT_NE(stopping.Errors[0].find(in[0]), std::string::npos);
  EXPECT_TRUE(stopping.Messages.empty());
  EXPECT_FALSE(fs::exists(dir_ / "out/ok.pgm"));

  TFakeHost going;
  outcome = RunJob(in, going, dir_ / "out", 1, false);
  EXPECT_FALSE(outcome.Aborted);
  EXPECT_EQ(outcome.FailedCount(), 1);
  EXPECT_TRUE(fs::exists(dir_ / "out/ok.pgm"));
  EXPECT_EQ(going.Messages, std::vector<std::string>{"Done!"});
}

TEST_F(ImageJobTest, SourceIsNeverOverwritten) {
  const std::string src = dir_ / "in/page.pgm";
  WritePage(src, kv8g, 3.0, 7);
  const std::string before = ReadAll(src);
  fs::create_directory_symlink(dir_ / "in", dir_ / "link");
  TFakeHost host;
  // Output folder = source folder, spelled directly and through a link.
  TKvJobOutcome outcome = RunJob({src}, host, dir_ / "in");
  EXPECT_EQ(outcome.Files[0].Output, dir_ / "in/NEW_page.pgm");
  outcome = RunJob({src}, host, dir_ / "link");
  EXPECT_EQ(outcome.Files[0].Output, dir_ / "link/NEW_page.pgm");
  EXPECT_EQ(ReadAll(src), before);
  EXPECT_NE(ReadAll(dir_ / "in/NEW_page.pgm"), before);  // deskewed, so not a copy
}

TEST_F(ImageJobTest, MeasureOnlyWritesNothing) {
  const std::string src = dir_ / "in/m.pgm";
  WritePage(src, kv8g, -3.4, 8);
  TKvImageJobSettings s;
  s.Sources = {src};
  s.OutputFolder = dir_ / "out";
  s.MeasureOnly = true;
  TFakeHost host;
  TKvView view;
  const TKvJobOutcome outcome = TKvImageJob(s).Run(view, host);
  ASSERT_EQ(outcome.Files.size(), 1u);
  EXPECT_NEAR(outcome.Files[0].Angle, -3.4, 0.25);
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}

// Measuring stops at the next file once cancel is asked for, also with a single worker.
TEST_F(ImageJobTest, MeasureOnlyStopsBeforeTheNextFileOnCancel) {
  std::vector<std::string> in;
  for (int i = 0; i < 4; ++i) {
    in.push_back(dir_ / ("in/m" + std::to_string(i) + ".pgm"));
    WritePage(in.back(), kv8g, 1.0, uint32_t(20 + i));
  }
  TKvImageJobSettings s;
  s.Sources = in;
  s.MeasureOnly = true;
  TFakeHost host;
  host.CancelWhenShowing = 1;
  TKvView view;
  const TKvJobOutcome outcome = TKvImageJob(s).Run(view, host);
  EXPECT_TRUE(outcome.Cancelled);
  EXPECT_TRUE(host.Messages.empty());
  ASSERT_EQ(outcome.Files.size(), 2u);  // the file shown when cancel came is still measured
  EXPECT_EQ(outcome.Files[1].Status, kvfsOK);
}

TEST_F(ImageJobTest, TinyPageHasNoMarginAndDoesNotCrash) {
  const std::string src = dir_ / "in/tiny.pgm";
  WriteAll(src, "P5\n9 9\n255\n" + std::string(81, '\xF0'));
  TFakeHost host;
  const TKvJobOutcome outcome = RunJob({src}, host, dir_ / "out");
  ASSERT_EQ(outcome.Files.size(), 1u);
  EXPECT_EQ(outcome.Files[0].Status, kvfsOK) << outcome.Files[0].Message;
  EXPECT_DOUBLE_EQ(outcome.Files[0].Angle, 0.0);
}

TEST_F(ImageJobTest, WorkersGiveTheSameResultsInListOrder) {
  std::vector<std::string> in;
  for (int i = 0; i < 5; ++i) {
    in.push_back(dir_ / ("in/w" + std::to_string(i) + (i % 2 ? ".bmp" : ".pgm")));
    WritePage(in.back(), i % 2 ? kv24RGB : kv8g, -2.0 + i, uint32_t(20 + i));
  }
  fs::create_directory(dir_ / "out1");
  fs::create_directory(dir_ / "out3");
  TFakeHost one, three;
  const TKvJobOutcome a = RunJob(in, one, dir_ / "out1", 1);
  const TKvJobOutcome b = RunJob(in, three, dir_ / "out3", 3);
  ASSERT_EQ(a.Files.size(), b.Files.size());
  for (size_t i = 0; i < a.Files.size(); ++i) {
    EXPECT_EQ(three.Finished[i].Index, int(i));
    EXPECT_EQ(a.Files[i].Angle, b.Files[i].Angle);
    EXPECT_EQ(ReadAll(a.Files[i].Output), ReadAll(b.Files[i].Output)) << in[i];
  }
  EXPECT_EQ(three.Gauges, one.Gauges);
  EXPECT_EQ(three.Messages, std::vector<std::string>{"Done!"});
}

// ---- Pages that load under the page limits but cannot be measured or turned ----

// The 360 x 300 pages of WritePage fit the limits exactly; a 9 x 9 blank page beside them is
// measured level and written, so the job goes on and a page measured at 0 is still saved.
constexpr int64_t kPagePixels = 360 * 300;
const std::string kTinyBlankPage = "P5\n9 9\n255\n" + std::string(81, '\xF0');

// The turned canvas of a page is larger than the page: it is refused, and the page must not be
// written cut but unturned.
TEST_F(ImageJobTest, PageWhoseTurnedCanvasIsRefusedIsReportedAndNotWritten) {
  const std::vector<std::string> in = {dir_ / "in/tilted.pgm", dir_ / "in/blank.pgm"};
  WritePage(in[0], kv8g, 2.5, 40);
  WriteAll(in[1], kTinyBlankPage);
  const TKvPageLimitsOverride limits({kPagePixels, kKvDefaultMaxPageBytes});
  TFakeHost host;
  const TKvJobOutcome outcome = RunJob(in, host, dir_ / "out");
  ASSERT_EQ(outcome.Files.size(), 2u);
  const TKvFileResult& r = outcome.Files[0];
  EXPECT_EQ(r.Status, kvfsFailed);
  EXPECT_TRUE(r.Measured);
  EXPECT_NEAR(r.Angle, 2.5, 0.25);
  int canvasWidth, canvasHeight;
  KvRotatedSize(360, 300, r.Angle, canvasWidth, canvasHeight);
  EXPECT_EQ(r.Message, in[0] + ": cannot be turned: image too large (" +
                           std::to_string(canvasWidth) + " x " + std::to_string(canvasHeight) +
                           " pixels)");
  EXPECT_FALSE(fs::exists(dir_ / "out/tilted.pgm"));
  EXPECT_EQ(outcome.Files[1].Status, kvfsOK) << outcome.Files[1].Message;
  EXPECT_EQ(outcome.Files[1].Angle, 0.0);
  EXPECT_TRUE(fs::exists(dir_ / "out/blank.pgm"));
  EXPECT_EQ(outcome.FailedCount(), 1);
  EXPECT_EQ(host.Messages, std::vector<std::string>{"Done!"});  // a soft failure ends nothing
  EXPECT_TRUE(host.Errors.empty());
}

// A black-and-white page is measured on the outlines of a colour copy of its inner part, 24
// times its bytes: with the page's own bytes as the limit that copy is refused. Whether turning
// or only measuring, the file is reported instead of passing for a level page.
TEST_F(ImageJobTest, PageThatCannotBeMeasuredIsReportedAndNotWritten) {
  const std::vector<std::string> in = {dir_ / "in/mono.pbm", dir_ / "in/blank.pgm"};
  WritePage(in[0], kv1g, -2.0, 41);
  WriteAll(in[1], kTinyBlankPage);
  TKvIO probe;
  probe.LoadFromFile(in[0]);
  ASSERT_EQ(probe.TargetImage()->PixelFormat(), kv1g);
  const int64_t pageBytes = int64_t(probe.TargetImage()->RowLength()) * 300;
  const TKvPageLimitsOverride limits({kKvDefaultMaxPagePixels, pageBytes});
  // What is measured: the cropped 288 x 240 page from the margin on (see KvMeasureInnerPart).
  const std::string expected = in[0] + ": cannot be measured: image too large (252 x 210 pixels)";
  for (const bool measureOnly : {false, true}) {
    SCOPED_TRACE(measureOnly ? "measuring only" : "deskewing");
    TKvImageJobSettings s;
    s.Sources = in;
    s.OutputFolder = dir_ / "out";
    s.MeasureOnly = measureOnly;
    TFakeHost host;
    TKvView view;
    const TKvJobOutcome outcome = TKvImageJob(s).Run(view, host);
    ASSERT_EQ(outcome.Files.size(), 2u);
    EXPECT_EQ(outcome.Files[0].Status, kvfsFailed);
    EXPECT_FALSE(outcome.Files[0].Measured);
    EXPECT_EQ(outcome.Files[0].Message, expected);
    EXPECT_FALSE(fs::exists(dir_ / "out/mono.pbm"));
    EXPECT_EQ(outcome.Files[1].Status, kvfsOK) << outcome.Files[1].Message;
    EXPECT_TRUE(outcome.Files[1].Measured);
    EXPECT_EQ(host.Messages, std::vector<std::string>{"Done!"});
  }
  EXPECT_TRUE(fs::exists(dir_ / "out/blank.pgm"));
}

// ---- Files of several pages ----

// A multi-page test format, "KVPG": the text KVPG, a 32-bit page count, then per page its width,
// height and resolution (32-bit little-endian each) and its gray pixels row by row. A page of
// width 0 is broken: its load fails. The writer has an insert mode.
constexpr char kPagesMagic[4] = {'K', 'V', 'P', 'G'};

struct TFakePage {
  uint32_t Width = 0, Height = 0, Dpi = 0;
  std::vector<uint8_t> Pixels;
};

bool ReadFakePages(TKvStream& in, std::vector<TFakePage>& pages) {
  char magic[4];
  uint32_t count;
  if (!in.ReadExact(magic, 4) || std::memcmp(magic, kPagesMagic, 4) != 0 || !in.ReadU32LE(count))
    return false;
  for (uint32_t i = 0; i < count; ++i) {
    TFakePage page;
    if (!in.ReadU32LE(page.Width) || !in.ReadU32LE(page.Height) || !in.ReadU32LE(page.Dpi))
      return false;
    page.Pixels.resize(size_t(page.Width) * page.Height);
    if (!in.ReadExact(page.Pixels.data(), page.Pixels.size())) return false;
    pages.push_back(std::move(page));
  }
  return true;
}

void WriteFakePages(TKvStream& out, const std::vector<TFakePage>& pages) {
  out.WriteExact(kPagesMagic, 4);
  out.WriteU32LE(uint32_t(pages.size()));
  for (const TFakePage& page : pages) {
    out.WriteU32LE(page.Width);
    out.WriteU32LE(page.Height);
    out.WriteU32LE(page.Dpi);
    out.WriteExact(page.Pixels.data(), page.Pixels.size());
  }
}

void FakePagesReader(TKvStream& in, TKvBitmap& image, TKvIOParams& params, bool,
                     TKvProgressRec& progress) {
  std::vector<TFakePage> pages;
  if (!ReadFakePages(in, pages)) return progress.Fail("not a page file");
  params.SetImageCount(int32_t(pages.size()));
  if (params.ImageIndex() < 0 || size_t(params.ImageIndex()) >= pages.size())
    return progress.Fail("no such page");
  const TFakePage& page = pages[size_t(params.ImageIndex())];
  if (page.Width == 0) return progress.Fail("broken page");
  if (!image.AllocateImage(int(page.Width), int(page.Height), kv8g)) return progress.Fail("size");
  for (uint32_t y = 0; y < page.Height; ++y)
    std::memcpy(image.RowPtr(int(y)), &page.Pixels[size_t(y) * page.Width], page.Width);
  params.SetDpiX(int32_t(page.Dpi));
  params.SetDpiY(int32_t(page.Dpi));
}

TFakePage FakePageOf(const TKvBitmap& image, int32_t dpi) {
  TKvBitmap gray;
  gray.CopyFrom(image);
  gray.ChangePixelFormat(kv8g);
  TFakePage page{uint32_t(gray.Width()), uint32_t(gray.Height()), uint32_t(dpi), {}};
  for (int y = 0; y < gray.Height(); ++y)
    page.Pixels.insert(page.Pixels.end(), gray.RowPtr(y), gray.RowPtr(y) + gray.Width());
  return page;
}

void FakePagesWriter(TKvStream& out, TKvBitmap& image, TKvIOParams& params,
                     TKvProgressRec& progress) {
  std::vector<TFakePage> pages;
  if (params.InsertPage && (!ReadFakePages(out, pages) || !out.Seek(0)))
    return progress.Fail("not a page file");
  const size_t at = std::min(size_t(std::max(params.ImageIndex(), 0)), pages.size());
  pages.insert(pages.begin() + std::ptrdiff_t(at), FakePageOf(image, params.DpiX()));
  WriteFakePages(out, pages);
}

TKvFileFormatInfo FakePagesFormat(const char* extensions = "KVPG", bool insertsPages = true) {
  TKvFileFormatInfo info;
  info.FileType = kvftKVO;
  info.Description = "Test pages";
  info.Extensions = extensions;
  info.CanRead = info.CanWrite = true;
  info.Codec.FileType = kvftKVO;
  info.Codec.Read = FakePagesReader;
  info.Codec.Write = FakePagesWriter;
  info.Codec.InsertsPages = insertsPages;
  return info;
}

bool gFakePagesRegistered = false;
const kvtest::TStartupStep kRegisterFakePages([] {
  gFakePagesRegistered = TKvIO::RegisterFileFormat(FakePagesFormat()) &&
                         TKvIO::RegisterFileFormat(FakePagesFormat("KVPONE", false));
});

// A page file of synthetic gray pages drawn at `angles`, each with its own resolution; a NaN
// angle makes a broken page.
void WriteFakePageFile(const std::string& path, const std::vector<double>& angles) {
  std::vector<TFakePage> pages;
  for (size_t i = 0; i < angles.size(); ++i) {
    if (std::isnan(angles[i])) {
      pages.push_back(TFakePage{});
      continue;
    }
    TKvSynthPage synth;
    synth.Width = 360;
    synth.Height = 300;
    synth.Format = kv8g;
    synth.SkewDegrees = angles[i];
    synth.Seed = uint32_t(50 + i);
    synth.GlyphPixels = 2;
    TKvBitmap page;
    ASSERT_TRUE(KvDrawSynthPage(synth, page));
    pages.push_back(FakePageOf(page, int32_t(100 + 100 * i)));
  }
  auto stream = TKvFileStream::Create(path);
  WriteFakePages(*stream, pages);
}

std::vector<TFakePage> LoadFakePageFile(const std::string& path) {
  std::vector<TFakePage> pages;
  auto stream = TKvFileStream::OpenRead(path);
  EXPECT_TRUE(ReadFakePages(*stream, pages)) << path;
  return pages;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ImageJobTest, EveryPageOfAMultiPageFileIsTurnedOnItsOwnAndWrittenInOrder) {
  ASSERT_TRUE(gFakePagesRegistered);
  const std::vector<double> angles = {2.0, -1.5, 3.0};
  const std::vector<std::string> in = {dir_ / "in/fax.kvpg", dir_ / "in/single.pgm"};
  WriteFakePageFile(in[0], angles);
  WritePage(in[1], kv8g, 1.0, 60);
  TFakeHost host;
  const TKvJobOutcome outcome = RunJob(in, host, dir_ / "out");
  ASSERT_EQ(outcome.Files.size(), 2u);
  const TKvFileResult& r = outcome.Files[0];
  EXPECT_EQ(r.Status, kvfsOK) << r.Message;
  EXPECT_EQ(r.PageCount, 3);
  ASSERT_EQ(r.Pages.size(), 3u);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(r.Pages[size_t(p)].Page, p);
    EXPECT_EQ(r.Pages[size_t(p)].Status, kvfsOK);
    EXPECT_NEAR(r.Pages[size_t(p)].Angle, angles[size_t(p)], 0.25) << "page " << p;
  }
  EXPECT_EQ(r.Angle, r.Pages[0].Angle);
  EXPECT_EQ(host.EventRounds, 4 * 3);                   // three per page
  EXPECT_EQ(host.Gauges, (std::vector<int>{50, 100}));  // one step per file
  // A single-page file is as before: no page rows.
  EXPECT_EQ(outcome.Files[1].PageCount, 1);
  EXPECT_TRUE(outcome.Files[1].Pages.empty());
  EXPECT_EQ(outcome.Files[1].Status, kvfsOK);

  // One output holding the three pages in order, each with its own resolution, each level now;
  // no scratch file is left beside it.
  EXPECT_EQ(FolderEntries(dir_ / "out"), (std::vector<std::string>{"fax.kvpg", "single.pgm"}));
  const std::vector<TFakePage> written = LoadFakePageFile(dir_ / "out/fax.kvpg");
  ASSERT_EQ(written.size(), 3u);
  for (size_t p = 0; p < 3; ++p) EXPECT_EQ(written[p].Dpi, 100 + 100 * p);
  TKvImageJobSettings s;
  s.Sources = {dir_ / "out/fax.kvpg"};
  s.MeasureOnly = true;
  TFakeHost again;
  TKvView view;
  const TKvJobOutcome measured = TKvImageJob(s).Run(view, again);
  ASSERT_EQ(measured.Files.size(), 1u);
  ASSERT_EQ(measured.Files[0].Pages.size(), 3u);
  for (const TKvPageResult& p : measured.Files[0].Pages)
    EXPECT_NEAR(p.Angle, 0.0, 0.25) << "page " << p.Page;
}

// A page that fails fails its file: nothing is written for it (no partial output, no scratch),
// the message names the page, the pages before it say why they are not written, and the job
// goes on with the next file.
TEST_F(ImageJobTest, APageThatFailsLeavesNoOutputAndIsNamed) {
  ASSERT_TRUE(gFakePagesRegistered);
  const std::vector<std::string> in = {dir_ / "in/bad.kvpg", dir_ / "in/good.kvpg"};
  WriteFakePageFile(in[0], {1.0, -2.0, std::nan(""), 2.0});
  WriteFakePageFile(in[1], {1.0, -1.0});
  TFakeHost host;
  const TKvJobOutcome outcome = RunJob(in, host, dir_ / "out");
  ASSERT_EQ(outcome.Files.size(), 2u);
  const TKvFileResult& r = outcome.Files[0];
  EXPECT_EQ(r.Status, kvfsFailed);
  ASSERT_EQ(r.Pages.size(), 3u);  // pages after the one that failed are not started
  EXPECT_EQ(r.Message, in[0] + ", page 3: cannot read: broken page");
  EXPECT_EQ(r.Pages[2].Message, r.Message);
  EXPECT_EQ(r.Pages[0].Status, kvfsFailed);
  EXPECT_EQ(r.Pages[0].Message, in[0] + ", page 1: not written, since page 3 failed");
  EXPECT_TRUE(r.Pages[1].Measured);
  EXPECT_EQ(outcome.Files[1].Status, kvfsOK) << outcome.Files[1].Message;
  EXPECT_EQ(FolderEntries(dir_ / "out"), std::vector<std::string>{"good.kvpg"});
  EXPECT_EQ(outcome.FailedCount(), 1);
}

// A format whose writer keeps one picture (no insert mode, as an animation's) is written from
// its first page, as before.
TEST_F(ImageJobTest, MultiPageSourceWhoseFormatKeepsOnePictureIsWrittenFromItsFirstPage) {
  ASSERT_TRUE(gFakePagesRegistered);
  const std::string src = dir_ / "in/anim.kvpone";
  WriteFakePageFile(src, {1.0, 2.0, 3.0});
  TFakeHost host;
  const TKvJobOutcome outcome = RunJob({src}, host, dir_ / "out");
  ASSERT_EQ(outcome.Files.size(), 1u);
  EXPECT_EQ(outcome.Files[0].Status, kvfsOK) << outcome.Files[0].Message;
  EXPECT_EQ(outcome.Files[0].PageCount, 1);
  EXPECT_TRUE(outcome.Files[0].Pages.empty());
  EXPECT_EQ(LoadFakePageFile(dir_ / "out/anim.kvpone").size(), 1u);
}

// Cancel is tested after each page's turn: a cancelled multi-page file writes nothing.
TEST_F(ImageJobTest, CancelInsideAMultiPageFileWritesNothingForIt) {
  ASSERT_TRUE(gFakePagesRegistered);
  const std::string src = dir_ / "in/doc.kvpg";
  WriteFakePageFile(src, {1.0, 2.0, 3.0});
  TFakeHost host;
  host.CancelWhenShowing = 0;
  const TKvJobOutcome outcome = RunJob({src}, host, dir_ / "out");
  ASSERT_EQ(outcome.Files.size(), 1u);
  EXPECT_EQ(outcome.Files[0].Status, kvfsCancelled);
  EXPECT_TRUE(outcome.Cancelled);
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}

// The I/O component's side: a page inserted into an existing file at ImageIndex, appended beyond
// the count; refused for a format without an insert mode and for a file that is not there.
TEST(ImageJobInsertPageTest, InsertsAtTheIndexAndRefusesWhatCannotTakeIt) {
  ASSERT_TRUE(gFakePagesRegistered);
  TTempDir dir;
  const std::string path = dir / "p.kvpg";
  TKvIO io;
  ASSERT_TRUE(io.TargetImage()->AllocateImage(4, 3, kv8g));
  io.Params.SetDpiX(10);
  io.SaveToFile(path);
  ASSERT_FALSE(io.Aborting);
  io.Params.InsertPage = true;
  const std::pair<int, int> inserts[] = {{0, 20}, {7, 30}, {1, 40}};  // (index, dpi)
  for (const auto& [index, dpi] : inserts) {
    io.Params.SetImageIndex(index);
    io.Params.SetDpiX(dpi);
    io.SaveToFile(path);
    EXPECT_FALSE(io.Aborting) << io.FailureReason();
  }
  std::vector<uint32_t> dpis;
  for (const TFakePage& page : LoadFakePageFile(path)) dpis.push_back(page.Dpi);
  EXPECT_EQ(dpis, (std::vector<uint32_t>{20, 40, 10, 30}));

  io.SaveToFile(dir / "p.pgm");
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.FailureReason(), "this format cannot hold several pages");
  EXPECT_FALSE(fs::exists(dir / "p.pgm"));
  io.SaveToFile(dir / "missing.kvpg");
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.FailureReason(), "there is no file to insert the page into");
  EXPECT_FALSE(fs::exists(dir / "missing.kvpg"));
}

}  // namespace
