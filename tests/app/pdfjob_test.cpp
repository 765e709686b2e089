// The PDF job on generated scanned documents: every page deskewed and level, page count and
// page sizes kept, bilevel pages stored as 1-bit images, the phases, gauge and texts; odd names;
// damaged, locked and missing-tool failures; cancels in every phase that leave no child process,
// no temporary file and no partial output behind.
#include "app/pdfjob.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/outputname.h"
#include "app/pagesteps.h"
#include "deskew/kvview.h"
#include "io/kvio.h"
#include "pdftestdoc.h"

namespace fs = std::filesystem;
using kvpdftest::TPage;

namespace {

// Skew measured on an output page rendered again must be within this of level (degrees).
constexpr double kLevelTolerance = 0.3;
// A page's measured angle must be within this of the angle it was drawn with (degrees).
constexpr double kAngleTolerance = 0.3;

class TRecordingHost : public TKvJobHost {
 public:
  std::vector<std::string> Phases, Messages, Errors, Captions, Paths;
  std::vector<int> Gauges;
  std::vector<TKvFileResult> Files;
  std::function<bool(const std::string& phase)> CancelAt;
  bool Cancel = false;

  void ShowCurrentPath(const std::string& path) override { Paths.push_back(path); }
  void SetGauge(int progress) override { Gauges.push_back(progress); }
  void ShowPhase(const std::string& text) override {
    Phases.push_back(text);
    if (CancelAt && CancelAt(text)) Cancel = true;
  }
  bool CancelRequested() override { return Cancel; }
  void FileFinished(const TKvFileResult& r) override { Files.push_back(r); }
  void ShowMessage(const std::string& text) override { Messages.push_back(text); }
  void ShowError(const std::string& text) override { ShowError(text, ""); }
  void ShowError(const std::string& text, const std::string& caption) override {
    Errors.push_back(text);
    Captions.push_back(caption);
  }
  bool Saw(const std::string& phase) const {
    return std::find(Phases.begin(), Phases.end(), phase) != Phases.end();
  }
};

bool IsEmptyFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && fs::is_empty(path, ec);
}

// Whether a live (not zombie) process has `text` in its command line.
bool ProcessMentions(const std::string& text) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = kvpdftest::ReadAll("/proc/" + pid + "/cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(text) == std::string::npos) continue;
    const std::string stat = kvpdftest::ReadAll("/proc/" + pid + "/stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    return true;
  }
  return false;
}

// The skew of every page of `pdf`, rendered again with pdftoppm in gray.
std::vector<double> RenderedAngles(const std::string& pdf, const std::string& folder) {
  kvpdftest::Run({"pdftoppm", "-r", "120", "-gray", pdf, folder + "/check"});
  std::vector<std::string> pages;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind("check", 0) == 0) pages.push_back(e.path().string());
  std::sort(pages.begin(), pages.end());
  std::vector<double> angles;
  for (const std::string& page : pages) {
    TKvView view;
    ViewIO(view).LoadFromFile(page);
    angles.push_back(KvMeasurePage(view, TKvDeskewSettings{}));
    fs::remove(page);
  }
  return angles;
}

class PdfJobTest : public ::testing::Test {
 protected:
  // The document most tests work on, made once: a bilevel, a gray and a colour page.
  static void SetUpTestSuite() {
    if (!kvpdftest::MissingTools({"pdfinfo", "gs", "img2pdf", "qpdf", "pdftoppm", "pdfimages"})
             .empty())
      return;
    std::string pattern = (fs::temp_directory_path() / "kvpdfjob-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    suiteDir_ = pattern;
    fs::create_directory(suiteDir_ + "/in");
    if (!kvpdftest::MakeDocument(suiteDir_ + "/in/scan.pdf", Pages())) suiteDir_.clear();
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!suiteDir_.empty()) fs::remove_all(suiteDir_, ec);
  }
  static std::vector<TPage> Pages() {
    return {{kv1g, 1.5, 11}, {kv8g, -2.0, 12}, {kv24RGB, 2.5, 13}};
  }

  void SetUp() override {
    const std::string missing =
        kvpdftest::MissingTools({"pdfinfo", "gs", "img2pdf", "qpdf", "pdftoppm", "pdfimages"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_FALSE(suiteDir_.empty()) << "the test document could not be made";
    std::string pattern = suiteDir_ + "/t-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(Out());
    fs::create_directory(Temp());
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string Scan() const { return suiteDir_ + "/in/scan.pdf"; }
  std::string Out() const { return dir_ + "/out"; }
  std::string Temp() const { return dir_ + "/tmp"; }

  TKvPdfJobOutcome RunJob(TRecordingHost& host, const std::vector<std::string>& docs,
                          int workers = 1, bool ppm = true) {
    TKvPdfJobSettings s;
    for (const std::string& d : docs) s.Documents.push_back({d, 0});
    s.OutputFolder = Out();
    s.Options.TempPpm = ppm;
    s.Workers = workers;
    s.TempRoot = Temp();
    return TKvPdfJob(std::move(s)).Run(host);
  }

  static std::string suiteDir_;
  std::string dir_;
};
std::string PdfJobTest::suiteDir_;

TEST_F(PdfJobTest, DeskewsEveryPageKeepingCountSizesAndLevel) {
  TRecordingHost host;
  const TKvPdfJobOutcome outcome = RunJob(host, {Scan()});
  ASSERT_TRUE(outcome.Finished) << (host.Errors.empty() ? "" : host.Errors[0]);
  EXPECT_EQ(host.Messages, std::vector<std::string>{"Process is finished!"});
  EXPECT_TRUE(host.Errors.empty());
  const std::string output = Out() + "/scan.pdf";
  ASSERT_EQ(outcome.Documents.size(), 1u);
  EXPECT_EQ(outcome.Documents[0].File.Output, output);
  EXPECT_EQ(outcome.Documents[0].File.Status, kvfsOK);

  // Every page measured near the angle it was drawn with.
  const std::vector<TPage> pages = Pages();
  ASSERT_EQ(outcome.Documents[0].PageResults.size(), pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    const TKvPdfPageResult& p = outcome.Documents[0].PageResults[i];
    EXPECT_EQ(p.Page, int(i) + 1);
    EXPECT_EQ(p.Status, kvfsOK) << p.Message;
    EXPECT_NEAR(p.Angle, pages[i].Angle, kAngleTolerance) << "page " << i + 1;
  }
  // Same page count and sizes as the source, and every page level now.
  const auto in = kvpdftest::PageSizes(Scan()), out = kvpdftest::PageSizes(output);
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_NEAR(out[i].first, in[i].first, 1.0) << "page " << i + 1;
    EXPECT_NEAR(out[i].second, in[i].second, 1.0) << "page " << i + 1;
  }
  for (double angle : RenderedAngles(output, dir_)) EXPECT_NEAR(angle, 0, kLevelTolerance);
  // The bilevel page is a 1-bit image, the gray one 8-bit gray, the colour one RGB; all at the
  // render resolution.
  const auto images = kvpdftest::ImageList(output);
  ASSERT_EQ(images.size(), 3u);
  const char* colors[] = {"gray", "gray", "rgb"};
  const char* bits[] = {"1", "8", "8"};
  // The bilevel page is stored as CCITT G4, the others losslessly compressed ("image").
  const char* encodings[] = {"ccitt", "image", "image"};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_GE(images[i].size(), 14u);
    EXPECT_EQ(images[i][5], colors[i]) << "page " << i + 1;
    EXPECT_EQ(images[i][7], bits[i]) << "page " << i + 1;
    EXPECT_EQ(images[i][8], encodings[i]) << "page " << i + 1;
    EXPECT_EQ(images[i][12], "250") << "page " << i + 1;
  }

  // The phases with their texts, and the gauge: a third of the bar per phase.
  for (const char* phase :
       {"Scan PDF Data......", "Scan PDF Data -- Page 1", "Scan PDF Data -- Page 3",
        "Fix skew......", "Fix skew -- Page 1", "Fix skew -- Page 3", "Fix PDF content......",
        "Fix PDF content -- Page 3", "Write PDF......", "Gather PDF Information"}) {
    EXPECT_TRUE(host.Saw(phase)) << phase;
  }
  EXPECT_TRUE(std::is_sorted(host.Gauges.begin(), host.Gauges.end()));
  for (int g : {11, 33, 44, 66, 100})
    EXPECT_NE(std::find(host.Gauges.begin(), host.Gauges.end(), g), host.Gauges.end()) << g;
  EXPECT_EQ(host.Gauges.back(), 100);
  // Nothing is left in the temporary folder's place, nor beside the output.
  EXPECT_TRUE(IsEmptyFolder(Temp()));
  EXPECT_EQ(std::distance(fs::directory_iterator(Out()), fs::directory_iterator()), 1);
  // The output has the permissions any new file gets, not those of a private temporary one.
  std::ofstream(dir_ + "/plain") << "x";
  EXPECT_EQ(fs::status(output).permissions(), fs::status(dir_ + "/plain").permissions());
}

TEST_F(PdfJobTest, WorkersAndTheTempKindDoNotChangeTheOutput) {
  TRecordingHost one, two;
  ASSERT_TRUE(RunJob(one, {Scan()}, 1, true).Finished);
  fs::rename(Out() + "/scan.pdf", dir_ + "/one.pdf");
  const TKvPdfJobOutcome outcome = RunJob(two, {Scan()}, 2, false);
  ASSERT_TRUE(outcome.Finished) << (two.Errors.empty() ? "" : two.Errors[0]);
  EXPECT_EQ(kvpdftest::ReadAll(Out() + "/scan.pdf"), kvpdftest::ReadAll(dir_ + "/one.pdf"));
  // The pages are reported in page order whatever worker finished first.
  ASSERT_EQ(outcome.Documents[0].PageResults.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome.Documents[0].PageResults[size_t(i)].Page, i + 1);
  EXPECT_TRUE(IsEmptyFolder(Temp()));
}

TEST_F(PdfJobTest, OddNamesArePassedAsTheyAreAndNothingInThemRuns) {
  const std::string inFolder = dir_ + "/in %d $HOME";
  fs::create_directory(inFolder);
  const std::string name = "a \"b\" $(touch pwned) `touch pwned2` %d %s 'q' ü.pdf";
  fs::copy_file(Scan(), inFolder + "/" + name);
  TKvPdfJobSettings s;
  s.Documents = {{inFolder + "/" + name, 3}};
  s.OutputFolder = dir_ + "/out %03d";
  fs::create_directory(s.OutputFolder);
  s.TempRoot = dir_ + "/tmp %d";  // a "%" in the rendered pages' folder too
  fs::create_directory(s.TempRoot);
  TRecordingHost host;
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const TKvPdfJobOutcome outcome = TKvPdfJob(s).Run(host);
  ASSERT_EQ(chdir("/"), 0);
  ASSERT_TRUE(outcome.Finished) << (host.Errors.empty() ? "" : host.Errors[0]);
  EXPECT_EQ(kvpdftest::PageSizes(s.OutputFolder + "/" + name).size(), 3u);
  EXPECT_TRUE(IsEmptyFolder(s.TempRoot));
  EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
  EXPECT_FALSE(fs::exists(dir_ + "/pwned2"));
  EXPECT_FALSE(fs::exists("/pwned"));
}

TEST_F(PdfJobTest, ADocumentWrittenIntoItsOwnFolderGetsNewUnlessPrefixed) {
  const std::string doc = Out() + "/scan.pdf";
  fs::copy_file(Scan(), doc);
  TRecordingHost host;
  ASSERT_TRUE(RunJob(host, {doc}).Finished);
  EXPECT_TRUE(fs::exists(Out() + "/NEW_scan.pdf"));
  EXPECT_EQ(kvpdftest::ReadAll(doc), kvpdftest::ReadAll(Scan()));  // the source is untouched
}

TEST(PdfOutputName, NewOnlyInTheDocumentsFolderWithoutPrefix) {
  struct TCase {
    const char *Doc, *Folder, *Prefix, *Expected;
  } cases[] = {
      {"/s/a.pdf", "/s", "", "/s/NEW_a.pdf"},   {"/s/a.pdf", "/s/", "", "/s/NEW_a.pdf"},
      {"/s/a.pdf", "/S", "  ", "/S/NEW_a.pdf"},  // case-blind, prefix trimmed
      {"/s/a.pdf", "/s", " p_ ", "/s/p_a.pdf"}, {"/s/a.PDF", "/o", "", "/o/a.PDF"},
      {"/s/a.pdf", "/o", "p_", "/o/p_a.pdf"},   {"/s/a.pdf", "/", "", "/a.pdf"},
      {"/a.pdf", "/", "", "/NEW_a.pdf"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(KvPdfOutputPath(c.Doc, c.Folder, c.Prefix), c.Expected) << c.Doc << " " << c.Folder;
}

TEST(PdfJobNumbers, GaugeAndFreeSpace) {
  EXPECT_EQ(KvPdfGauge(5, 10, 1, 1, 2), 75);
  EXPECT_EQ(KvPdfGauge(3, 3, 2, 0, 1), 100);
  EXPECT_EQ(KvPdfGauge(1, 3, 0, 0, 1), 11);
  EXPECT_EQ(KvPdfGauge(1, 0, 0, 0, 1), 0);
  // A letter page at 250 dpi: 2125 x 2750 pixels, three files of three bytes a pixel at most.
  EXPECT_EQ(KvPdfPageBytes(612, 792), int64_t(2125) * 2750 * 3 * 3);
  const std::string tmp = fs::temp_directory_path().string();
  EXPECT_EQ(KvCheckFreeSpace(tmp, 1), "");
  const std::string refusal = KvCheckFreeSpace(tmp, int64_t(1) << 60);
  EXPECT_EQ(refusal.rfind("Need MORE than ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find(tmp), std::string::npos) << refusal;
}

TEST_F(PdfJobTest, DamagedLockedAndUnreadableDocumentsEndTheJobWithTheirBox) {
  const std::string damaged = dir_ + "/damaged.pdf", locked = dir_ + "/locked.pdf";
  std::ofstream(damaged, std::ios::binary)
      << kvpdftest::ReadAll(Scan()).substr(0, 300) << "garbage";
  kvpdftest::Run({"qpdf", "--encrypt", "user", "owner", "256", "--", Scan(), locked});
  for (const std::string& doc : {damaged, locked}) {
    TRecordingHost host;
    const TKvPdfJobOutcome outcome = RunJob(host, {doc, Scan()});
    EXPECT_TRUE(outcome.Aborted) << doc;
    EXPECT_FALSE(outcome.Finished);
    EXPECT_TRUE(host.Messages.empty());
    ASSERT_EQ(host.Errors.size(), 1u);
    EXPECT_EQ(host.Errors[0].rfind("### " + doc + " ### \rPDF error! ", 0), 0u) << host.Errors[0];
    EXPECT_EQ(host.Captions[0], "Error!");
    EXPECT_EQ(outcome.Documents.size(), 1u);  // the error ends the job
    EXPECT_TRUE(IsEmptyFolder(Out()));
    EXPECT_TRUE(IsEmptyFolder(Temp()));
  }
  // Going on after an error, the next document is written but the job is not "finished".
  TKvPdfJobSettings s;
  s.Documents = {{damaged, 0}, {Scan(), 0}};
  s.OutputFolder = Out();
  s.TempRoot = Temp();
  s.StopAtFirstError = false;
  TRecordingHost host;
  const TKvPdfJobOutcome outcome = TKvPdfJob(s).Run(host);
  EXPECT_FALSE(outcome.Finished);
  EXPECT_EQ(outcome.FailedCount(), 1);
  EXPECT_TRUE(fs::exists(Out() + "/scan.pdf"));
  EXPECT_TRUE(host.Messages.empty());
}

struct TCancelCase {
  const char* Phase;  // cancel when this phase text is shown
  int Workers;
};

// A cancel in any phase: the tool under way is killed, nothing is written, the temporary
// folder goes, no message is shown; an earlier output of the same name stays as it was.
TEST_F(PdfJobTest, CancelInEveryPhaseLeavesNothingBehind) {
  const std::string earlier = "an earlier output";
  const TCancelCase cases[] = {
      {"Scan PDF Data -- Page 1", 1}, {"Fix skew -- Page 1", 1}, {"Fix skew......", 2},
      {"Fix PDF content......", 1},   {"Write PDF......", 1},
  };
  for (const TCancelCase& c : cases) {
    std::ofstream(Out() + "/scan.pdf", std::ios::binary) << earlier;
    TRecordingHost host;
    host.CancelAt = [&](const std::string& phase) { return phase == c.Phase; };
    const TKvPdfJobOutcome outcome = RunJob(host, {Scan()}, c.Workers);
    EXPECT_TRUE(outcome.Cancelled) << c.Phase;
    EXPECT_FALSE(outcome.Finished) << c.Phase;
    EXPECT_TRUE(host.Messages.empty()) << c.Phase;
    EXPECT_TRUE(host.Errors.empty()) << c.Phase;
    EXPECT_TRUE(IsEmptyFolder(Temp())) << c.Phase;
    EXPECT_FALSE(ProcessMentions(Temp())) << c.Phase;
    EXPECT_EQ(kvpdftest::ReadAll(Out() + "/scan.pdf"), earlier) << c.Phase;
    EXPECT_EQ(std::distance(fs::directory_iterator(Out()), fs::directory_iterator()), 1) << c.Phase;
  }
}

TEST_F(PdfJobTest, AMissingToolIsNamedWithItsPackage) {
  // pdfinfo is there, the interpreter is not.
  const std::string bin = dir_ + "/bin";
  fs::create_directory(bin);
  fs::create_symlink(KvFindProgram("pdfinfo"), bin + "/pdfinfo");
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  setenv("PATH", bin.c_str(), 1);
  TRecordingHost host;
  const TKvPdfJobOutcome outcome = RunJob(host, {Scan()});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(outcome.Aborted);
  ASSERT_EQ(host.Errors.size(), 1u);
  EXPECT_EQ(host.Errors[0],
            "### " + Scan() + " ### \rgs is missing: install the Debian package ghostscript");
  EXPECT_TRUE(IsEmptyFolder(Temp()));
  EXPECT_TRUE(IsEmptyFolder(Out()));
}

TEST_F(PdfJobTest, APageThatCannotBeLoadedFailsAndNothingIsSaved) {
  const std::string bad = dir_ + "/ppm-1.ppm", deskewed = dir_ + "/ppm2-1.png";
  std::ofstream(bad, std::ios::binary) << "P6\n5000 5000\n255\nshort";
  const TKvPdfPageResult r = KvDeskewPdfPage("doc.pdf", 1, bad, deskewed, TKvDeskewSettings{});
  EXPECT_EQ(r.Status, kvfsFailed);
  EXPECT_EQ(r.Message.rfind("doc.pdf page 1: the rendered page cannot be read", 0), 0u)
      << r.Message;
  EXPECT_FALSE(fs::exists(deskewed));
  // A page that loads: saved at the render resolution, in the rendered size, as few bits as it
  // needs (a black-and-white page as 1 bit).
  TKvSynthPage page;
  page.Width = 400;
  page.Height = 300;
  page.Format = kv1g;
  page.SkewDegrees = 2;
  TKvIO io;
  ASSERT_TRUE(KvDrawSynthPage(page, *io.TargetImage()));
  io.Params.BitsPerSample = 8;
  io.Params.SamplesPerPixel = 3;
  const std::string good = dir_ + "/ppm-2.ppm", out = dir_ + "/ppm2-2.png";
  io.SaveToFile(good);
  ASSERT_FALSE(io.Aborting);
  const TKvPdfPageResult ok = KvDeskewPdfPage("doc.pdf", 2, good, out, TKvDeskewSettings{});
  EXPECT_EQ(ok.Status, kvfsOK) << ok.Message;
  EXPECT_NEAR(ok.Angle, 2, kAngleTolerance);
  EXPECT_FALSE(fs::exists(good));
  // A black-and-white page goes to a G4 TIFF beside the PNG name, which the converter embeds
  // as it is.
  EXPECT_EQ(ok.Written, dir_ + "/ppm2-2.tif");
  EXPECT_FALSE(fs::exists(out));
  TKvIO check;
  check.LoadFromFile(ok.Written);
  ASSERT_FALSE(check.Aborting);
  EXPECT_EQ(check.Params.Tiff.Compression, tcG4Fax);
  EXPECT_EQ(check.TargetImage()->Width(), 400);
  EXPECT_EQ(check.TargetImage()->Height(), 300);
  EXPECT_EQ(check.Params.BitsPerSample, 1);
  EXPECT_EQ(check.Params.DpiX(), kKvPdfRenderDpi);
}

TEST_F(PdfJobTest, CompressedRenderingGivesAnOpaqueWhitePage) {
  // A page that paints nothing but a few strokes: its background is transparent.
  const std::string doc = dir_ + "/strokes.pdf";
  int status = -1;
  kvpdftest::Run({"gs", "-dSAFER", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                  "-dDEVICEWIDTHPOINTS=200", "-dDEVICEHEIGHTPOINTS=150", "-dFIXEDMEDIA",
                  "-sOutputFile=" + doc, "-c",
                  "4 setlinewidth 20 30 moveto 180 40 lineto stroke 20 60 moveto 180 70 lineto "
                  "stroke 20 90 moveto 180 100 lineto stroke showpage"},
                 &status);
  ASSERT_EQ(status, 0);
  TRecordingHost host;
  ASSERT_TRUE(RunJob(host, {doc}, 1, false).Finished);
  kvpdftest::Run({"pdftoppm", "-r", "50", "-gray", Out() + "/strokes.pdf", dir_ + "/corner"});
  const kvpdftest::TGrayPicture page = kvpdftest::ReadPgm(dir_ + "/corner-1.pgm");
  ASSERT_GT(page.Width, 0);
  // White (the rendering for the check smooths the page's edge by a level or two), where a
  // transparent background would have turned black.
  constexpr int kWhiteEnough = 250;
  EXPECT_GE(page.At(0, 0), kWhiteEnough);
  EXPECT_GE(page.At(page.Width - 1, page.Height - 1), kWhiteEnough);
  EXPECT_GE(page.At(page.Width / 2, 0), kWhiteEnough);
}

}  // namespace
