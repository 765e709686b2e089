// kelvane-cli with PDF documents: outputs and their names, folders with documents, a report row
// per page, failures, the temp-file choice and a missing tool.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pdftestdoc.h"

#ifndef KV_CLI_PATH
#error "KV_CLI_PATH must name the kelvane-cli binary"
#endif

namespace fs = std::filesystem;

namespace {

// Exit is -1 when the program ended by a signal rather than by exiting, so it never matches an
// exit status of 0 to 255.
struct TRun {
  int Exit = -1;
  std::string Out, Err;
};

// Wraps the text in single quotes for /bin/sh, ending the quote around each inner quote: it's
// becomes 'it'\''s', so no character in a path or argument is interpreted by the shell.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Splits on newlines; a final newline yields no empty last entry, and empty text yields no lines,
// so sizes count real lines of output.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class CliPdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole test is skipped, with the message naming what is absent, when any of these
    // programs cannot be found.
    const std::string missing = kvpdftest::MissingTools({"pdfinfo", "gs", "img2pdf", "qpdf"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::string pattern = (fs::temp_directory_path() / "kvclipdf-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The tmp folder becomes the program's TMPDIR, so the tests can check afterwards that it is
    // empty and no temporary file was left behind.
    fs::create_directory(P("in"));
    fs::create_directory(P("tmp"));
  }
  void TearDown() override {
    std::error_code ec;
    // dir_ stays empty when SetUp skipped before creating the folder, and then there is nothing to
    // remove.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  // Runs the program with TMPDIR in the test's folder (and PATH as given, when given).
  TRun Cli(const std::vector<std::string>& args, const std::string& path = "") const {
    // Assignments placed before the command apply only to that one run; PATH is replaced only when
    // a path is given.
    std::string cmd = "TMPDIR=" + Quote(P("tmp")) + " ";
    if (!path.empty()) cmd += "PATH=" + Quote(path) + " ";
    cmd += Quote(KV_CLI_PATH);
    for (const std::string& a : args) cmd += " " + Quote(a);
    // Standard input comes from /dev/null so nothing waits for a terminal; both outputs go to
    // files that are read once std::system has returned.
    cmd += " >" + Quote(P("stdout.txt")) + " 2>" + Quote(P("stderr.txt")) + " </dev/null";
    const int raw = std::system(cmd.c_str());
    TRun r;
    r.Exit = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.Out = kvpdftest::ReadAll(P("stdout.txt"));
    r.Err = kvpdftest::ReadAll(P("stderr.txt"));
    return r;
  }
  void Doc(const std::string& name, int pages) {
    std::vector<kvpdftest::TPage> p;
    // Page i, counting from 0, is skewed by 1 + i degrees, so page 1 is at 1 degree and page 2 at
    // 2; the first value alternates between kv1g on even i and kv8g on odd i.
    for (int i = 0; i < pages; ++i) p.push_back({i % 2 ? kv8g : kv1g, 1.0 + i, uint32_t(20 + i)});
    ASSERT_TRUE(kvpdftest::MakeDocument(P(name), p)) << name;
  }
  void Image(const std::string& name) {
    TKvSynthPage page;
    page.Width = 300;
    page.Height = 240;
    page.SkewDegrees = 1.5;
    page.GlyphPixels = 2;
    TKvIO io;
    ASSERT_TRUE(KvDrawSynthPage(page, *io.TargetImage()));
    KvSynthFileLayout(page.Format, io.Params.BitsPerSample, io.Params.SamplesPerPixel);
    io.SaveToFile(P(name));
    // The save is judged by Aborting after the call, since SaveToFile's result is not checked
    // here.
    ASSERT_FALSE(io.Aborting);
  }
  std::string dir_;
};

TEST_F(CliPdfTest, AFolderGivesItsImagesAndDocumentsWithAReportRowPerPage) {
  Doc("in/scan.pdf", 2);
  Image("in/a.pgm");
  std::ofstream(P("in/notes.txt")) << "not a page";
  const TRun r = Cli({P("in"), "-o", P("out"), "-j", "2", "--report", P("r.tsv")});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  // The count 3 matches the three report rows below the header: the image and the two pages;
  // notes.txt is neither written nor counted.
  EXPECT_EQ(r.Err.rfind("3 written, 0 failed, 0 skipped in ", 0), 0u) << r.Err;
  EXPECT_TRUE(fs::exists(P("out/a.pgm")));
  EXPECT_EQ(kvpdftest::PageSizes(P("out/scan.pdf")).size(), 2u);
  EXPECT_FALSE(fs::exists(P("out/notes.txt")));
  // A line per page, then the document's line.
  const std::vector<std::string> out = Lines(r.Out);
  // The stdout lines are the image's line, one line per page and the document's line, in that
  // order.
  ASSERT_EQ(out.size(), 4u) << r.Out;
  // Pages are measured finely by default, as images are, and say with what confidence.
  EXPECT_NE(out[1].find("\t" + P("in/scan.pdf") + " page 1\tconfidence "), std::string::npos)
      << out[1];
  EXPECT_NE(out[2].find("\t" + P("in/scan.pdf") + " page 2\tconfidence "), std::string::npos)
      << out[2];
  EXPECT_EQ(out[3], P("in/scan.pdf") + " -> " + P("out/scan.pdf"));
  const std::vector<std::string> rows = Lines(kvpdftest::ReadAll(P("r.tsv")));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "source\tpage\tangle\toutput\tstatus\tmessage\tconfidence");
  // An image has no page number, so its row has an empty page column right after the source.
  EXPECT_EQ(rows[1].rfind(P("in/a.pgm") + "\t\t", 0), 0u) << rows[1];
  for (int page = 1; page <= 2; ++page) {
    const std::string& row = rows[size_t(page) + 1];
    EXPECT_EQ(row.rfind(P("in/scan.pdf") + "\t" + std::to_string(page) + "\t", 0), 0u) << row;
    EXPECT_NE(row.find("\t" + P("out/scan.pdf") + "\tok\t"), std::string::npos) << row;
    EXPECT_NE(row.back(), '\t') << "a confidence in the last column: " << row;
  }
  // Both documents and pages went through temporary files, and none of them remain.
  EXPECT_TRUE(fs::is_empty(P("tmp")));
  // The classic measurement has no confidence to show.
  const TRun classic = Cli({"--classic", P("in/scan.pdf"), "-o", P("classic")});
  ASSERT_EQ(classic.Exit, 0) << classic.Err;
  EXPECT_EQ(classic.Out.find("confidence"), std::string::npos) << classic.Out;
}

TEST_F(CliPdfTest, MeasureGivesALinePerPageAndWritesNothing) {
  Doc("in/scan.pdf", 2);
  const TRun r = Cli({"-q", "--measure", P("in/scan.pdf"), "--report", P("r.tsv")});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  const std::vector<std::string> out = Lines(r.Out);
  ASSERT_EQ(out.size(), 2u) << r.Out;
  for (int page = 1; page <= 2; ++page) {
    const std::string& line = out[size_t(page) - 1];
    EXPECT_NE(
        line.find("\t" + P("in/scan.pdf") + " page " + std::to_string(page) + "\tconfidence "),
        std::string::npos)
        << line;
    // Doc() skews page i by 1 + i degrees.
    EXPECT_NEAR(std::stod(line), page, 0.2) << line;
  }
  const std::vector<std::string> rows = Lines(kvpdftest::ReadAll(P("r.tsv")));
  ASSERT_EQ(rows.size(), 3u);
  for (int page = 1; page <= 2; ++page)
    EXPECT_NE(rows[size_t(page)].find("\t\tok\t"), std::string::npos) << rows[size_t(page)];
  EXPECT_TRUE(fs::is_empty(P("tmp")));
  // Only scan.pdf is left in the folder: measuring wrote no output file.
  EXPECT_EQ(std::distance(fs::directory_iterator(P("in")), fs::directory_iterator()), 1);
}

TEST_F(CliPdfTest, ATurnedPageComesOutAsItIsShown) {
  // A page with /Rotate 90 is shown in landscape; its output page is drawn that way and needs
  // no /Rotate of its own.
  Doc("in/upright.pdf", 1);
  int status = -1;
  // qpdf writes a copy whose page 1 has 90 degrees added to its rotation; status receives qpdf's
  // exit status.
  kvpdftest::Run({"qpdf", "--rotate=+90:1", P("in/upright.pdf"), P("in/turned.pdf")}, &status);
  ASSERT_EQ(status, 0);
  const TRun r = Cli({"-q", P("in/turned.pdf"), "-o", P("out")});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  const auto in = kvpdftest::PageSizes(P("in/turned.pdf"));
  const auto out = kvpdftest::PageSizes(P("out/turned.pdf"));
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  // Width and height swap places: the output page is as wide as the shown page, with no rotation
  // of its own.
  EXPECT_NEAR(out[0].first, in[0].second, 1.0);
  EXPECT_NEAR(out[0].second, in[0].first, 1.0);
  EXPECT_EQ(kvpdftest::Run({"pdfinfo", P("out/turned.pdf")}).find("Page rot:        90"),
            std::string::npos);
}

TEST_F(CliPdfTest, APageIsItsCropBoxAsViewersShowIt) {
  // The upper half of the page as its crop box: the output page is that half, not the whole
  // media box with the hidden part brought back.
  Doc("in/whole.pdf", 1);
  const auto whole = kvpdftest::PageSizes(P("in/whole.pdf"));
  ASSERT_EQ(whole.size(), 1u);
  int status = -1;
  // QDF mode with object streams disabled leaves each page dictionary as plain text, so a /CropBox
  // entry can be inserted before /Parent; fix-qdf then repairs the offsets the edit broke.
  kvpdftest::Run({"qpdf", "--qdf", "--object-streams=disable", P("in/whole.pdf"), P("q.pdf")},
                 &status);
  ASSERT_EQ(status, 0);
  std::string text = kvpdftest::ReadAll(P("q.pdf"));
  const size_t parent = text.find("  /Parent ");
  ASSERT_NE(parent, std::string::npos);
  std::ostringstream crop;
  // [0 h/2 w h] is the upper half of a page w wide and h high.
  crop << "  /CropBox [ 0 " << whole[0].second / 2 << " " << whole[0].first << " "
       << whole[0].second << " ]\n";
  text.insert(parent, crop.str());
  std::ofstream(P("q2.pdf"), std::ios::binary) << text;
  const std::string fixed = kvpdftest::Run({"fix-qdf", P("q2.pdf")}, &status);
  ASSERT_EQ(status, 0);
  std::ofstream(P("in/cropped.pdf"), std::ios::binary) << fixed;
  const TRun r = Cli({"-q", P("in/cropped.pdf"), "-o", P("out")});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  const auto out = kvpdftest::PageSizes(P("out/cropped.pdf"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].first, whole[0].first, 1.0);
  EXPECT_NEAR(out[0].second, whole[0].second / 2, 1.0);
}

TEST_F(CliPdfTest, NamesFollowThePrefixAndNewRules) {
  Doc("in/scan.pdf", 1);
  // With the output folder equal to the input folder, the default NEW_ prefix keeps the source
  // from being overwritten; -q leaves stdout empty.
  TRun r = Cli({"-q", P("in/scan.pdf"), "-o", P("in")});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(fs::exists(P("in/NEW_scan.pdf")));
  r = Cli({"-q", "--prefix", "s_", "--pdf-temp", "png", P("in/scan.pdf"), "-o", P("in")});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(fs::exists(P("in/s_scan.pdf")));
  // An unsupported temp format is a usage error, exit 2, and no document is processed.
  r = Cli({"--pdf-temp", "tiff", P("in/scan.pdf"), "-o", P("out")});
  EXPECT_EQ(r.Exit, 2);
  EXPECT_NE(r.Err.find("--pdf-temp should be ppm or png"), std::string::npos) << r.Err;
}

TEST_F(CliPdfTest, ADamagedDocumentFailsWithALineAndARowAndTheOthersAreWritten) {
  Doc("in/good.pdf", 1);
  // The PDF header followed by garbage makes the document unreadable while its name still looks
  // like a PDF.
  std::ofstream(P("in/bad.pdf"), std::ios::binary) << "%PDF-1.4\ngarbage";
  const TRun r =
      Cli({"-q", P("in/bad.pdf"), P("in/good.pdf"), "-o", P("out"), "--report", P("r.tsv")});
  // Exit 1 reports that a document failed, though the other document was still written.
  EXPECT_EQ(r.Exit, 1);
  const std::vector<std::string> err = Lines(r.Err);
  ASSERT_EQ(err.size(), 1u) << r.Err;
  EXPECT_EQ(err[0].rfind("kelvane-cli: " + P("in/bad.pdf") + ": PDF error! ", 0), 0u) << err[0];
  EXPECT_TRUE(fs::exists(P("out/good.pdf")));
  EXPECT_FALSE(fs::exists(P("out/bad.pdf")));
  const std::vector<std::string> rows = Lines(kvpdftest::ReadAll(P("r.tsv")));
  ASSERT_EQ(rows.size(), 3u);
  // A failed document has no page, angle or output, so those columns are empty before the status.
  EXPECT_EQ(rows[1].rfind(P("in/bad.pdf") + "\t\t\t\tfailed\t", 0), 0u) << rows[1];
  EXPECT_EQ(rows[2].rfind(P("in/good.pdf") + "\t1\t", 0), 0u) << rows[2];
  EXPECT_TRUE(fs::is_empty(P("tmp")));
}

TEST_F(CliPdfTest, AMissingToolIsNamedWithItsPackage) {
  Doc("in/scan.pdf", 1);
  fs::create_directory(P("bin"));
  // PATH holds only the empty bin folder, so pdfinfo cannot be found, and the error names its
  // package.
  const TRun r = Cli({P("in/scan.pdf"), "-o", P("out")}, P("bin"));
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(Lines(r.Err).front(),
            "kelvane-cli: pdfinfo is missing: install the Debian package poppler-utils");
  EXPECT_FALSE(fs::exists(P("out/scan.pdf")));
}

}  // namespace
