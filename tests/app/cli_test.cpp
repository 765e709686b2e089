// kelvane-cli end to end on generated pages: exit status, messages, outputs, report, workers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "io/kvio.h"
#include "synthpage.h"

#ifndef KV_CLI_PATH
#error "KV_CLI_PATH must name the kelvane-cli binary"
#endif

namespace fs = std::filesystem;

namespace {

// Result of one CLI run: its exit status and what it wrote to stdout and stderr. Exit stays -1
// unless Cli sees a normal exit.
struct TRun {
  int Exit = -1;
  std::string Out, Err;
};

// Reads in binary, so NUL bytes and invalid UTF-8 come back unchanged. A file that cannot be
// opened yields an empty string, because the stream's iterators start out at end of file. The stop
// test relies on this while it waits for the first output line.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The lines of a text, without their line breaks.
std::vector<std::string> Lines(const std::string& text) {
  // getline drops each '\n', and a final newline adds no empty last line, so "a\nb\n" gives {"a",
  // "b"}. Blank lines in the middle are kept as empty strings.
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Joins pieces by appending (GCC 12 at -O3 warns falsely about "literal" + std::string).
std::string Cat(std::initializer_list<std::string_view> pieces) {
  std::string s;
  for (std::string_view p : pieces) s += p;
  return s;
}

// Wraps the text in single quotes for /bin/sh and turns each embedded quote into '\'' (close,
// escaped quote, reopen). A name with blanks, newlines or quotes therefore reaches the CLI as one
// argument: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Each test gets a fresh mkdtemp folder with an empty in/ inside it. P builds paths under that
// folder, and TearDown deletes it with everything in it.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing XXXXXX in place, so the buffer has to be writable, which is
    // why data() is passed. On success the pattern holds the name of the folder it created.
    std::string pattern = (fs::temp_directory_path() / "kvcli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ + "/in");
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  // Quotes every argument, sends stdout and stderr to files in the scratch folder and reads stdin
  // from /dev/null, so the CLI can never wait for input. Each call overwrites stdout.txt and
  // stderr.txt, so a test must read the results from the returned TRun, not from the files.
  TRun Cli(const std::vector<std::string>& args) const {
    std::string cmd = Quote(KV_CLI_PATH);
    for (const std::string& a : args) cmd += Cat({" ", Quote(a)});
    cmd += Cat({" >", Quote(P("stdout.txt")), " 2>", Quote(P("stderr.txt")), " </dev/null"});
    const int raw = std::system(cmd.c_str());
    TRun r;
    // std::system returns a wait status. A run that ended by a signal is recorded as -1, a value
    // no test expects.
    r.Exit = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.Out = ReadAll(P("stdout.txt"));
    r.Err = ReadAll(P("stderr.txt"));
    return r;
  }

  // Draws a 340x280 synthetic page with the given pixel format, skew and seed. KvSynthFileLayout
  // sets bits per sample and samples per pixel for that format before SaveToFile writes the page
  // to the given name.
  void Page(const std::string& name, TKvPixFormat format, double angle, uint32_t seed) {
    TKvSynthPage page;
    page.Width = 340;
    page.Height = 280;
    page.Format = format;
    page.SkewDegrees = angle;
    page.Seed = seed;
    page.GlyphPixels = 2;
    TKvIO io;
    ASSERT_TRUE(KvDrawSynthPage(page, *io.TargetImage()));
    KvSynthFileLayout(page.Format, io.Params.BitsPerSample, io.Params.SamplesPerPixel);
    io.SaveToFile(P(name));
    ASSERT_FALSE(io.Aborting) << name;
  }

  // Four pages in four formats, with their true angles.
  void FourPages() {
    // The names sort as a, b, c, d, which is the order the per-file lines are checked in.
    // notes.txt is the one non-image: folder runs must pass over it without output, failure or
    // line, and the measure test counts it as the fifth entry in in/.
    Page("in/a.pgm", kv8g, 2.5, 1);
    Page("in/b.pbm", kv1g, -1.5, 2);
    Page("in/c.jpg", kv24RGB, 3.0, 3);
    Page("in/d.bmp", kv24RGB, -2.2, 4);
    std::ofstream(P("in/notes.txt")) << "not an image";
  }

  std::string dir_;
};

TEST_F(CliTest, HelpAndVersion) {
  // Help goes to stdout with exit 0 and must name the --measure mode.
  TRun r = Cli({"--help"});
  EXPECT_EQ(r.Exit, 0);
  EXPECT_NE(r.Out.find("Usage: kelvane-cli [OPTIONS] INPUT... -o DIR"), std::string::npos);
  EXPECT_NE(r.Out.find("--measure"), std::string::npos);
  r = Cli({"--version"});
  EXPECT_EQ(r.Exit, 0);
  // rfind(x, 0) only tries position 0, so comparing the result with 0 is a starts-with test.
  EXPECT_EQ(r.Out.rfind("kelvane-cli ", 0), 0u);
}

struct TUsageCase {
  std::vector<std::string> Args;
  const char* Message;
};

// Usage errors exit with 2 and one line; the settings use the Options dialog's messages.
TEST_F(CliTest, UsageErrors) {
  // in/ exists but is empty. That does not matter here, because every case must fail on its
  // arguments first.
  const std::string in = P("in");
  const std::string out = P("out");
  // Covers missing inputs or output, empty values, out-of-range numbers, non-numbers such as "5OO"
  // (letters O), bad prefixes, unknown options, and a report in a folder that does not exist.
  const TUsageCase cases[] = {
      {{}, "no input files given"},
      {{in}, "no output folder given (-o DIR)"},
      {{in, "-o", out, "--resample-width", ""}, "Please enter the resample width!"},
      {{in, "-o", out, "--angle-range", "0"}, "The value of angle range should be 1<->180!"},
      {{in, "-o", out, "--angle-range=181"}, "The value of angle range should be 1<->180!"},
      {{in, "-o", out, "--angle-range", "x"}, "'x' is not a valid integer value"},
      {{in, "-o", out, "--precision", "1.5"},
       "The value of precision should be >0 and <=1 with only one decimal digit!"},
      {{in, "-o", out, "--precision", ""}, "Please enter the precision!"},
      {{in, "-o", out, "--resample-width", "5OO"}, "'5OO' is not a valid integer value"},
      {{in, "-o", out, "--prefix", "a b"}, "the prefix 'a b' may hold only"},
      {{in, "-o", out, "--prefix", std::string(21, 'p')}, "at most 20 characters"},
      {{in, "-o", out, "--edge-detect", "maybe"}, "--edge-detect should be yes or no"},
      {{in, "-o", out, "-j", "0"}, "--jobs should be a whole number"},
      {{in, "-o", out, "--precision", "0.05"}, "--precision should be at least 0.1"},
      {{in, "-o", out, "--jpeg-quality", "101"}, "--jpeg-quality should be keep or a whole"},
      {{in, "-o", out, "-qx"}, "unknown option -x"},
      {{in, "-o", out, "--report", P("no/such/r.tsv")},
       "r.tsv: cannot write: No such file or directory"},
      {{in, "-o", out, "--bogus"}, "unknown option --bogus"},
      {{in, "-o"}, "option -o needs a value"},
  };
  // Every case must exit 2, show its message somewhere on stderr, begin stderr with the program
  // name, and leave out/ uncreated. So all these checks run before the output folder is made.
  for (const TUsageCase& c : cases) {
    const TRun r = Cli(c.Args);
    EXPECT_EQ(r.Exit, 2) << c.Message;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.rfind("kelvane-cli: ", 0), 0u) << r.Err;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(CliTest, DeskewsAFolderIntoItsFormatsAndPrintsALinePerFile) {
  FourPages();
  // One worker.
  const TRun r = Cli({P("in"), "-o", P("out"), "-j", "1"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // The summary starts stderr. notes.txt is counted neither as failed nor as skipped, so the total
  // is 4.
  EXPECT_EQ(r.Err.rfind("4 written, 0 failed, 0 skipped in ", 0), 0u) << r.Err;
  // Exactly one newline on stderr: a successful file adds no message there.
  EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << "only the summary";
  for (const char* name : {"a.pgm", "b.pbm", "c.jpg", "d.bmp"}) {
    EXPECT_TRUE(fs::exists(P(std::string("out/") + name))) << name;
  }
  EXPECT_FALSE(fs::exists(P("out/notes.txt")));
  // One line per file, sorted by name: angle, tab, source -> output.
  std::istringstream lines(r.Out);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  // Four lines, because the non-image gets none.
  ASSERT_EQ(got.size(), 4u) << r.Out;
  // a.pgm comes first since lines are sorted by name. Its line holds a tab, the source, " -> " and
  // the output.
  EXPECT_NE(got[0].find(Cat({"\t", P("in/a.pgm"), " -> ", P("out/a.pgm")})), std::string::npos);
  EXPECT_NE(got[3].find(P("in/d.bmp")), std::string::npos);
}

// -q silences both stdout and the summary. The prefix goes in front of the file name, so a.pgm is
// written as s_a.pgm.
TEST_F(CliTest, QuietPrintsNothingAndPrefixIsApplied) {
  Page("in/a.pgm", kv8g, 1.0, 5);
  const TRun r = Cli({"-q", "--prefix", "s_", P("in/a.pgm"), "-o", P("out")});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
  EXPECT_TRUE(fs::exists(P("out/s_a.pgm")));
}

TEST_F(CliTest, MeasurePrintsAnglesAndWritesNothing) {
  FourPages();
  // Two workers, yet the loop below still expects the lines in name order.
  const TRun r = Cli({"--measure", P("in"), "-j", "2"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // The angles FourPages drew. Each measured angle must fall within 0.25 degrees of its own.
  const double truth[] = {2.5, -1.5, 3.0, -2.2};
  const char* names[] = {"a.pgm", "b.pbm", "c.jpg", "d.bmp"};
  std::istringstream lines(r.Out);
  std::string line;
  // The fine measurement (on by default) adds its confidence as a third field.
  const std::regex form(R"((-?\d+(\.\d{1,4})?)\t(.*)\tconfidence \d+(\.\d{1,2})?)");
  // m[1] is the angle with at most four decimals, m[3] the source path, and the last field the
  // confidence.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_EQ(m[3].str(), P(std::string("in/") + names[i]));
    EXPECT_NEAR(std::stod(m[1].str()), truth[i], 0.25) << line;
  }
  // No fifth line: notes.txt is not measured.
  EXPECT_FALSE(std::getline(lines, line));
  EXPECT_FALSE(fs::exists(P("out")));
  // Four pages plus notes.txt make 5 entries.
  std::vector<fs::path> inFiles(fs::directory_iterator(P("in")), fs::directory_iterator());
  EXPECT_EQ(inFiles.size(), 5u);  // nothing added next to the sources either
}

TEST_F(CliTest, FailedFilesGiveExitOneAClearLineAndReportRows) {
  Page("in/good.pgm", kv8g, 2.0, 6);
  // Opens with the PNG signature, so the file is taken for a PNG and then fails to decode. The
  // second file below is empty.
  std::ofstream(P("in/bad.png"), std::ios::binary) << "\x89PNG\r\n\x1a\n garbage";
  std::ofstream(P("in/empty.bmp"), std::ios::binary) << "";
  const TRun r = Cli({"-q", P("in/good.pgm"), P("in/bad.png"), P("in/empty.bmp"), "-o", P("out"),
                      "--report", P("report.tsv")});
  // Exit 1 when any file fails, even though good.pgm is written.
  EXPECT_EQ(r.Exit, 1);
  std::istringstream errs(r.Err);
  std::string line;
  std::vector<std::string> errLines;
  while (std::getline(errs, line)) errLines.push_back(line);
  // With -q only the failure lines remain: one per failed file, in the order the files were given.
  ASSERT_EQ(errLines.size(), 2u) << r.Err;
  EXPECT_NE(errLines[0].find(P("in/bad.png")), std::string::npos);
  EXPECT_NE(errLines[1].find(P("in/empty.bmp")), std::string::npos);
  EXPECT_TRUE(fs::exists(P("out/good.pgm")));
  EXPECT_FALSE(fs::exists(P("out/bad.png")));
  EXPECT_FALSE(fs::exists(P("out/empty.bmp")));

  const std::string tsv = ReadAll(P("report.tsv"));
  std::istringstream rows(tsv);
  ASSERT_TRUE(std::getline(rows, line));
  // The header row has seven tab-separated columns.
  EXPECT_EQ(line, "source\tpage\tangle\toutput\tstatus\tmessage\tconfidence");
  ASSERT_TRUE(std::getline(rows, line));
  // A single-page source leaves the page column empty, hence two tabs right after the path.
  EXPECT_EQ(line.rfind(P("in/good.pgm") + "\t\t", 0), 0u);
  EXPECT_NE(line.find(Cat({"\t", P("out/good.pgm"), "\tok\t"})), std::string::npos);
  ASSERT_TRUE(std::getline(rows, line));
  // A failed row has empty page, angle and output columns: four tabs between the source and
  // "failed".
  EXPECT_EQ(line.rfind(P("in/bad.png") + "\t\t\t\tfailed\t", 0), 0u) << line;
  ASSERT_TRUE(std::getline(rows, line));
  EXPECT_NE(line.find("\tfailed\t"), std::string::npos);
  EXPECT_FALSE(std::getline(rows, line));
}

TEST_F(CliTest, JsonReport) {
  Page("in/a.pgm", kv8g, -1.0, 7);
  // A PGM header with no pixel bytes after it, so reading it fails while a.pgm succeeds.
  std::ofstream(P("in/b.pgm"), std::ios::binary) << "P5\n10 10\n255\n";
  // The upper-case .JSON name still yields the JSON form checked below.
  const TRun r = Cli({"-q", P("in/a.pgm"), P("in/b.pgm"), "-o", P("out"), "--report", P("r.JSON")});
  EXPECT_EQ(r.Exit, 1);
  const std::string json = ReadAll(P("r.JSON"));
  // An ok record: page is null for a single-page file, angle and confidence are numbers, and
  // message is an empty string.
  const std::regex ok(
      R"(\{"source":"[^"]*/a\.pgm","page":null,"angle":-?\d+(\.\d+)?,"output":"[^"]*/out/a\.pgm","status":"ok","message":"","confidence":\d+(\.\d+)?\})");
  // A failed record: angle, output and confidence are null, and message is not empty.
  const std::regex failed(
      R"(\{"source":"[^"]*/b\.pgm","page":null,"angle":null,"output":null,"status":"failed","message":"[^"]+","confidence":null\})");
  EXPECT_TRUE(std::regex_search(json, ok)) << json;
  EXPECT_TRUE(std::regex_search(json, failed)) << json;
  // The report is one JSON array, and the file ends in "]" plus a newline.
  EXPECT_EQ(json.front(), '[');
  EXPECT_EQ(json.substr(json.size() - 2), "]\n");
}

// A 3-page G4 fax comes back as a 3-page G4 fax, each page turned level on its own; the
// report has a row per page and libtiff reads the output without a word.
TEST_F(CliTest, MultiPageFaxComesBackWithEveryPageLevel) {
  // Each page gets its own angle and seed (30 to 32), so a shared correction would leave pages
  // unlevel.
  const double angles[] = {2.0, -1.5, 3.0};
  for (int p = 0; p < 3; ++p) {
    TKvSynthPage page;
    page.Width = 340;
    page.Height = 280;
    page.Format = kv1g;
    page.SkewDegrees = angles[p];
    page.Seed = uint32_t(30 + p);
    page.GlyphPixels = 2;
    TKvIO io;
    ASSERT_TRUE(KvDrawSynthPage(page, *io.TargetImage()));
    // One bit, one sample and G4 compression. The first save makes the file and each later save,
    // with InsertPage set, adds page p to it.
    io.Params.BitsPerSample = 1;
    io.Params.SamplesPerPixel = 1;
    io.Params.Tiff.Compression = tcG4Fax;
    io.Params.SetImageIndex(p);
    io.Params.InsertPage = p > 0;
    io.SaveToFile(P("in/fax.tif"));
    ASSERT_FALSE(io.Aborting) << io.FailureReason();
  }
  TRun r = Cli({"-q", P("in/fax.tif"), "-o", P("out"), "--report", P("r.tsv")});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  std::istringstream rows(ReadAll(P("r.tsv")));
  std::string line;
  // Skips the header row.
  ASSERT_TRUE(std::getline(rows, line));
  for (int p = 0; p < 3; ++p) {
    ASSERT_TRUE(std::getline(rows, line));
    // Page numbers in the report start at 1, and every row names the same output file.
    EXPECT_EQ(line.rfind(Cat({P("in/fax.tif"), "\t", std::to_string(p + 1), "\t"}), 0), 0u) << line;
    EXPECT_NE(line.find(Cat({"\t", P("out/fax.tif"), "\tok\t"})), std::string::npos) << line;
  }
  EXPECT_FALSE(std::getline(rows, line));

  // Each page is reloaded on its own by index. The file must still hold three pages, still be G4
  // and still be 1-bit.
  for (int p = 0; p < 3; ++p) {
    TKvIO io;
    io.Params.SetImageIndex(p);
    io.LoadFromFile(P("out/fax.tif"));
    ASSERT_FALSE(io.Aborting) << io.FailureReason();
    EXPECT_EQ(io.Params.ImageCount(), 3);
    EXPECT_EQ(io.Params.Tiff.Compression, tcG4Fax) << "page " << p;
    EXPECT_EQ(io.TargetImage()->PixelFormat(), kv1g);
  }
  // Without --fine no, each line ends with ", page N". std::stod reads only the leading angle.
  r = Cli({"--measure", P("out/fax.tif")});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  std::istringstream measured(r.Out);
  int pages = 0;
  while (std::getline(measured, line)) {
    ++pages;
    EXPECT_LE(std::fabs(std::stod(line)), 0.25) << line;
    EXPECT_NE(line.find(", page " + std::to_string(pages)), std::string::npos) << line;
  }
  EXPECT_EQ(pages, 3);
  // Runs only where tiffcp is installed.
  if (access("/usr/bin/tiffcp", X_OK) == 0) {
    // libtiff copies the output without a warning.
    const std::string cmd = Cat({"/usr/bin/tiffcp ", Quote(P("out/fax.tif")), " ",
                                 Quote(P("copy.tif")), " 2>", Quote(P("tiffcp.err"))});
    // Exit 0 together with an empty stderr means libtiff raised no warning on the output.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(ReadAll(P("tiffcp.err")), "");
  }
}

// A DCX file keeps every page too: each is deskewed on its own and written back in order.
TEST_F(CliTest, MultiPageDcxComesBackWithEveryPageLevel) {
  const double angles[] = {2.0, -1.5, 3.0};
  for (int p = 0; p < 3; ++p) {
    TKvSynthPage page;
    page.Width = 340;
    page.Height = 280;
    // The middle page is 8-bit grey and the others bilevel, so one DCX file carries mixed formats.
    page.Format = p == 1 ? kv8g : kv1g;
    page.SkewDegrees = angles[p];
    page.Seed = uint32_t(40 + p);
    page.GlyphPixels = 2;
    TKvIO io;
    ASSERT_TRUE(KvDrawSynthPage(page, *io.TargetImage()));
    KvSynthFileLayout(page.Format, io.Params.BitsPerSample, io.Params.SamplesPerPixel);
    io.Params.SetImageIndex(p);
    io.Params.InsertPage = p > 0;
    io.SaveToFile(P("in/pages.dcx"));
    ASSERT_FALSE(io.Aborting) << io.FailureReason();
  }
  const TRun r = Cli({"-q", P("in/pages.dcx"), "-o", P("out"), "--report", P("r.tsv")});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  // A header row plus one row for each of the three pages.
  EXPECT_EQ(Lines(ReadAll(P("r.tsv"))).size(), 4u);
  for (int p = 0; p < 3; ++p) {
    TKvIO io;
    io.Params.SetImageIndex(p);
    io.LoadFromFile(P("out/pages.dcx"));
    ASSERT_FALSE(io.Aborting) << io.FailureReason();
    EXPECT_EQ(io.Params.ImageCount(), 3);
  }
  // --fine no gives lines without the confidence field, so std::stod reads just the angle.
  const TRun m = Cli({"--measure", "--fine", "no", P("out/pages.dcx")});
  ASSERT_EQ(m.Exit, 0) << m.Err;
  const std::vector<std::string> lines = Lines(m.Out);
  ASSERT_EQ(lines.size(), 3u) << m.Out;
  for (const std::string& line : lines) EXPECT_LE(std::fabs(std::stod(line)), 0.25) << line;
}

TEST_F(CliTest, ParallelOutputsAreByteEqualToOneWorker) {
  FourPages();
  // Six pages in all: FourPages' four plus these two. notes.txt adds no output.
  Page("in/e.png", kv8g, 1.2, 8);
  Page("in/f.pgm", kv1g, -0.8, 9);
  const TRun one = Cli({"-q", P("in"), "-o", P("out1"), "-j", "1", "--report", P("r1.tsv")});
  const TRun four = Cli({"-q", P("in"), "-o", P("out4"), "-j", "4", "--report", P("r4.tsv")});
  ASSERT_EQ(one.Exit, 0) << one.Err;
  ASSERT_EQ(four.Exit, 0) << four.Err;
  int compared = 0;
  // Walks out1 only, and compared below checks that all six were found. A byte-for-byte match with
  // out4 shows four workers change nothing.
  for (const auto& e : fs::directory_iterator(P("out1"))) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(ReadAll(e.path().string()), ReadAll(P("out4/" + name))) << name;
    ++compared;
  }
  EXPECT_EQ(compared, 6);
  std::string r1 = ReadAll(P("r1.tsv")), r4 = ReadAll(P("r4.tsv"));
  // The two reports differ only in their output folder. Making that the same first means the
  // comparison also checks that row order is the same for one worker and for four.
  r4 = std::regex_replace(r4, std::regex("/out4/"), "/out1/");
  EXPECT_EQ(r1, r4);
}

// When the output folder is the source folder, the source keeps its bytes and the output gets a
// NEW_ prefix.
TEST_F(CliTest, SourceFolderAsOutputGetsNewPrefix) {
  Page("in/a.pgm", kv8g, 2.0, 10);
  const std::string before = ReadAll(P("in/a.pgm"));
  const TRun r = Cli({"-q", P("in/a.pgm"), "-o", P("in")});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(ReadAll(P("in/a.pgm")), before);
  EXPECT_TRUE(fs::exists(P("in/NEW_a.pgm")));
}

TEST_F(CliTest, NamesWithBlanksAndUpperCaseExtensionsAndAFileGivenTwice) {
  // A blank in the name and an upper-case extension. FileType must still come back as kvftPXM.
  Page("in/My Page.PGM", kv8g, 1.5, 11);
  const std::string source = P("in/My Page.PGM");
  TRun r = Cli({"-q", source, "-o", P("out")});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  TKvIO io;
  io.LoadFromFile(P("out/My Page.PGM"));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.FileType, kvftPXM);

  // The second mention is dropped, and said so in one line.
  fs::remove_all(P("out"));
  r = Cli({"-q", source, source, "-o", P("out")});
  EXPECT_EQ(r.Exit, 0);
  const std::vector<std::string> errs = Lines(r.Err);
  ASSERT_EQ(errs.size(), 1u) << r.Err;
  EXPECT_TRUE(Has(errs[0], source)) << errs[0];
  EXPECT_TRUE(Has(errs[0], "given more than once; processed once")) << errs[0];
  EXPECT_TRUE(fs::exists(P("out/My Page.PGM")));
}

// An output folder that cannot be made, and a report that would replace a source or an output:
// one line naming the path and the reason, and no file is touched.
TEST_F(CliTest, OutputFolderAndReportThatCannotBeUsedTouchNoFile) {
  Page("in/a.pgm", kv8g, 2.0, 12);
  const std::string before = ReadAll(P("in/a.pgm"));
  // Arguments, expected exit, the path the first stderr line must name, and the reason it must
  // give.
  struct TCase {
    std::vector<std::string> Args;
    int Exit;
    std::string Names, Reason;
  };
  // Only the first case exits 1: its output folder would sit under a regular file. The report
  // cases exit 2. The third catches the source reached through ".." and uses --measure, so it has
  // no -o.
  const TCase cases[] = {
      {{P("in/a.pgm"), "-o", P("in/a.pgm/out")},
       1,
       P("in/a.pgm/out"),
       "cannot write: Not a directory"},
      {{P("in/a.pgm"), "-o", P("out"), "--report", P("in/a.pgm")},
       2,
       P("in/a.pgm"),
       "the report would replace the source file"},
      {{"--measure", P("in/a.pgm"), "--report", P("in/../in/a.pgm")},
       2,
       P("in/../in/a.pgm"),
       "the report would replace the source file"},
      {{P("in"), "-o", P("out"), "--report", P("out/a.pgm")},
       2,
       P("out/a.pgm"),
       "the report would replace the output"},
  };
  // For every case the source keeps its bytes and no output is made, whatever the exit status.
  for (const TCase& c : cases) {
    const TRun r = Cli(c.Args);
    EXPECT_EQ(r.Exit, c.Exit) << c.Reason;
    const std::vector<std::string> errs = Lines(r.Err);
    ASSERT_GE(errs.size(), 1u) << c.Reason;
    EXPECT_TRUE(Has(errs[0], c.Names) && Has(errs[0], c.Reason)) << errs[0];
    EXPECT_EQ(ReadAll(P("in/a.pgm")), before) << c.Reason;
    EXPECT_FALSE(fs::exists(P("out/a.pgm"))) << c.Reason;
  }
}

TEST_F(CliTest, EmptyAndUnlistableFoldersAreNamed) {
  Page("in/a.pgm", kv8g, 2.0, 13);
  fs::create_directory(P("empty"));
  // A folder without image files is named but fails nothing.
  TRun r = Cli({"-q", P("in/a.pgm"), P("empty"), "-o", P("out")});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // The whole of stderr is this one line, because -q drops the summary.
  EXPECT_EQ(r.Err, Cat({"kelvane-cli: ", P("empty"), ": the folder holds no image files\n"}));
  // A run whose only input is an empty folder has nothing to process and exits 1.
  r = Cli({"-q", P("empty"), "-o", P("out2")});
  EXPECT_EQ(r.Exit, 1);

  // A folder that cannot be listed fails the run, though the other files are written.
  fs::create_directory(P("closed"));
  // A user for whom permissions are not enforced can still read the folder, so the test skips
  // rather than fails.
  fs::permissions(P("closed"), fs::perms::none);
  if (access(P("closed").c_str(), R_OK) == 0) {
    fs::permissions(P("closed"), fs::perms::owner_all);
    GTEST_SKIP() << "permissions are not enforced for this user";
  }
  r = Cli({"-q", P("in/a.pgm"), P("closed"), "-o", P("out3")});
  // Access is given back before any check, so TearDown can remove the folder whatever the outcome.
  fs::permissions(P("closed"), fs::perms::owner_all);
  EXPECT_EQ(r.Exit, 1);
  EXPECT_TRUE(Has(r.Err, P("closed") + ": cannot list the folder: Permission denied")) << r.Err;
  // a.pgm is still written although the run fails.
  EXPECT_TRUE(fs::exists(P("out3/a.pgm")));
}

// Files that cannot be read and a folder that cannot be written to: a line per file naming it
// and the system's reason.
TEST_F(CliTest, UnreadableSourceAndReadOnlyOutputFolder) {
  Page("in/a.pgm", kv8g, 2.0, 14);
  Page("in/b.pgm", kv8g, -1.0, 15);
  fs::create_directory(P("ro"));
  // Read and search only: the folder can be listed but no file can be made in it.
  fs::permissions(P("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(P("in/b.pgm"), fs::perms::none);
  // Tells whether this user is subject to permissions at all. The CLI runs only if so, and the
  // modes are restored before the skip or any check, so TearDown can clean up.
  const bool enforced = access(P("ro").c_str(), W_OK) != 0;
  TRun r;
  if (enforced) r = Cli({"-q", P("in/a.pgm"), P("in/b.pgm"), "-o", P("ro")});
  fs::permissions(P("ro"), fs::perms::owner_all);
  fs::permissions(P("in/b.pgm"), fs::perms::owner_read | fs::perms::owner_write);
  if (!enforced) GTEST_SKIP() << "permissions are not enforced for this user";
  EXPECT_EQ(r.Exit, 1);
  const std::vector<std::string> errs = Lines(r.Err);
  // Two lines, in the order given: the create failure for a.pgm, then the open failure for b.pgm.
  ASSERT_EQ(errs.size(), 2u) << r.Err;
  EXPECT_TRUE(Has(errs[0], Cat({"Cannot create file \"", P("ro/a.pgm"), "\". Permission denied"})))
      << errs[0];
  EXPECT_TRUE(Has(errs[1], Cat({"Cannot open file \"", P("in/b.pgm"), "\". Permission denied"})))
      << errs[1];
  // Nothing is left in ro, not even a partial or scratch file.
  EXPECT_TRUE(fs::is_empty(P("ro")));
}

// CRC-32 of the PNG chunks (the zlib polynomial), for the hand-made PNG below.
uint32_t Crc32(const std::string& bytes) {
  // The bitwise reflected form: start with all ones, process 8 bits per byte, invert at the end.
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= uint8_t(c);
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only then, with no branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string BigEndian32(uint32_t v) {
  // Most significant byte first, the order PNG uses for lengths, sizes and CRCs.
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string PngChunk(const std::string& type, const std::string& body) {
  // The length counts only the body, and the CRC covers type plus body but not the length. IEND
  // with an empty body gives 0, "IEND", then the CRC of "IEND".
  return BigEndian32(uint32_t(body.size())) + type + body + BigEndian32(Crc32(type + body));
}

// Files of a few hundred bytes or a few kilobytes declaring pages no buffer should be made for:
// each fails in one line with the reason, exit 1, and nothing is written. The BMP is the 44 KB
// file whose run-length row once overflowed the heap.
TEST_F(CliTest, FilesDeclaringHugePagesFailInOneLineWithTheReason) {
  std::string bmp = "BM";
  // Appends v as `bytes` little-endian bytes, building the BMP header by hand.
  const auto le = [&bmp](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp += char(v >> (8 * i));
  };
  // The header declares the width and height the expected reason quotes, 1431655766 x 1. The zeros
  // appended after it make the file about 44 KB.
  constexpr uint32_t kData = 44000;
  le(62 + kData, 4), le(0, 4), le(62, 4);
  le(40, 4), le(1431655766, 4), le(1, 4), le(1, 2), le(8, 2), le(1, 4), le(kData, 4);
  le(0, 4), le(0, 4), le(2, 4), le(0, 4);
  bmp += std::string(8 + kData, '\0');
  std::ofstream(P("in/wide-rle8.bmp"), std::ios::binary) << bmp;

  // The header claims 65535 x 65535 pixels, yet only 100 bytes follow.
  std::ofstream(P("in/huge.pgm"), std::ios::binary) << "P5 65535 65535 255\n"
                                                    << std::string(100, 'x');

  // The width and height go in big-endian, 65535 each.
  const std::string ihdr =
      BigEndian32(65535) + BigEndian32(65535) + std::string("\x08\x02\0\0\0", 5);
  const std::string idat = std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);  // one zero byte
  std::ofstream(P("in/huge.png"), std::ios::binary) << Cat(
      {"\x89PNG\r\n\x1a\n", PngChunk("IHDR", ihdr), PngChunk("IDAT", idat), PngChunk("IEND", "")});

  Page("in/small.jpg", kv24RGB, 1.0, 21);
  std::string jpeg = ReadAll(P("in/small.jpg"));
  // At the SOF0 marker, +5 skips the marker (2 bytes), the segment length (2) and the sample
  // precision (1). That lands on the height and width, 2 bytes each, which are then overwritten.
  const size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg.replace(sof + 5, 4, "\xFF\xDC\xFF\xDC");  // 65500 x 65500
  fs::remove(P("in/small.jpg"));
  std::ofstream(P("in/huge.jpg"), std::ios::binary) << jpeg;

  // Each reason must be reported before any buffer for the declared size is made.
  const std::pair<const char*, const char*> cases[] = {
      {"wide-rle8.bmp", "image too large (1431655766 x 1 pixels)"},
      {"huge.pgm", "image too large (65535 x 65535 pixels)"},
      {"huge.png", "image too large (65535 x 65535 pixels)"},
      {"huge.jpg", "image too large (65500 x 65500 pixels)"},
  };
  // One at a time: exit 1, and stderr must be exactly one line naming the file and the reason.
  for (const auto& [name, reason] : cases) {
    const TRun r = Cli({"-q", P(Cat({"in/", name})), "-o", P("out")});
    EXPECT_EQ(r.Exit, 1) << name;
    EXPECT_EQ(r.Err,
              Cat({"kelvane-cli: ", P(Cat({"in/", name})), ": cannot read: ", reason, "\n"}));
  }
  // All at once: a line each, in the order given, and the reasons in the report.
  std::vector<std::string> args = {"-q"};
  for (const auto& c : cases) args.push_back(P(Cat({"in/", c.first})));
  args.insert(args.end(), {"-o", P("out"), "--report", P("report.tsv")});
  const TRun r = Cli(args);
  EXPECT_EQ(r.Exit, 1);
  const std::vector<std::string> errs = Lines(r.Err);
  ASSERT_EQ(errs.size(), std::size(cases)) << r.Err;
  const std::vector<std::string> rows = Lines(ReadAll(P("report.tsv")));
  // A header row plus one failed row for each file, holding the same reason text.
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(
        Has(errs[i], Cat({P(Cat({"in/", cases[i].first})), ": cannot read: ", cases[i].second})))
        << errs[i];
    EXPECT_TRUE(Has(rows[i + 1], "\tfailed\t") && Has(rows[i + 1], cases[i].second)) << rows[i + 1];
  }
  // out/ may be created, but it must hold nothing.
  EXPECT_FALSE(fs::exists(P("out")) && !fs::is_empty(P("out")));
}

// Batch use: inputs from lists, resumed runs, repeated names, checks made before any page is
// touched, machine-readable lines, and names that would break a terminal line.
TEST_F(CliTest, FileListsSkipExistingAndRepeats) {
  Page("in/a.pgm", kv8g, 2.5, 1);
  Page("in/b.pgm", kv8g, -1.5, 2);
  // The blank line in the list is ignored: the summary counts exactly two written.
  std::ofstream(P("list.txt")) << P("in/a.pgm") << "\n\n" << P("in/b.pgm") << "\n";
  TRun r = Cli({"--files-from", P("list.txt"), "-o", P("out")});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(fs::exists(P("out/a.pgm")) && fs::exists(P("out/b.pgm")));
  EXPECT_TRUE(Has(r.Err, "2 written, 0 failed, 0 skipped in ")) << r.Err;

  // NUL-separated list; one output already there is left alone and reported skipped.
  fs::remove(P("out/b.pgm"));
  // -0 reads the list as NUL-separated names.
  std::ofstream(P("list0"), std::ios::binary) << P("in/a.pgm") << '\0' << P("in/b.pgm") << '\0';
  // Keeping the time shows that --skip-existing leaves a.pgm untouched.
  const auto before = fs::last_write_time(P("out/a.pgm"));
  r = Cli({"-0", "--files-from", P("list0"), "--skip-existing", "-o", P("out"), "--report",
           P("r.tsv")});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(fs::last_write_time(P("out/a.pgm")), before);
  EXPECT_TRUE(fs::exists(P("out/b.pgm")));
  const std::vector<std::string> rows = Lines(ReadAll(P("r.tsv")));
  // The header, a.pgm skipped, then b.pgm ok, in list order.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(Has(rows[1], "\tskipped\t")) << rows[1];
  EXPECT_TRUE(Has(rows[2], "\tok\t")) << rows[2];

  // The same file under two names is processed once, and said so.
  r = Cli({P("in/a.pgm"), P("in/../in/a.pgm"), "-o", P("out2")});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(Has(r.Err, "given more than once; processed once")) << r.Err;
}

TEST_F(CliTest, MissingInputsStopTheRunBeforeAnythingIsMade) {
  Page("in/a.pgm", kv8g, 2.5, 1);
  // A missing input stops the run before any file is made, so out/ never appears.
  const TRun r = Cli({P("in/a.pgm"), P("nosuchdir"), "-o", P("out")});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Err,
            Cat({"kelvane-cli: ", P("nosuchdir"), ": cannot read: No such file or directory\n"}));
  EXPECT_FALSE(fs::exists(P("out")));
}

TEST_F(CliTest, JsonLinesAreValidUtf8AndPlainLinesEscapeControlCharacters) {
  // A name holding the byte 0xFF, which is not valid UTF-8, and a newline.
  const std::string odd = "in/bad\xff\nname.pgm";
  Page(odd, kv8g, 2.5, 1);
  TRun r = Cli({"--measure", "--json", P(odd)});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // JSON replaces the invalid byte with U+FFFD and escapes the newline, keeping one record per
  // line.
  EXPECT_TRUE(Has(r.Out, "bad\xef\xbf\xbd\\nname.pgm\"")) << r.Out;  // U+FFFD, escaped newline
  EXPECT_TRUE(Has(r.Out, "\"status\":\"ok\"")) << r.Out;
  EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), 1);
  r = Cli({"--measure", P(odd)});
  // Plain output keeps the raw byte but escapes the newline, so the file still takes one line.
  EXPECT_TRUE(Has(r.Out, "bad\xff\\nname.pgm\tconfidence ")) << r.Out;
  EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), 1);
  r = Cli({P(odd), "-o", P("out"), "--report", P("r.json")});
  const std::string report = ReadAll(P("r.json"));
  EXPECT_TRUE(Has(report, "bad\xef\xbf\xbd\\nname.pgm")) << report;
}

// JPEG outputs keep the quality of their source unless told otherwise; --classic writes 80.
TEST_F(CliTest, JpegQualityIsKeptOrSet) {
  TKvSynthPage page;
  page.Width = 340;
  page.Height = 280;
  page.Format = kv24RGB;
  page.SkewDegrees = 2.0;
  page.Seed = 5;
  // Two sources saved at different qualities, so "keep" can be told apart from any fixed setting.
  for (int quality : {95, 60}) {
    TKvIO io;
    ASSERT_TRUE(KvDrawSynthPage(page, *io.TargetImage()));
    io.Params.Jpeg.Quality = quality;
    io.SaveToFile(P("in/q" + std::to_string(quality) + ".jpg"));
    ASSERT_FALSE(io.Aborting);
  }
  // The quality each output must report through SourceQuality when read back: kept by default and
  // with "keep", 70 when set, 80 under --classic.
  const struct {
    std::vector<std::string> Extra;
    int Q95, Q60;
  } cases[] = {{{}, 95, 60},
               {{"--jpeg-quality", "keep"}, 95, 60},
               {{"--jpeg-quality", "70"}, 70, 70},
               {{"--classic"}, 80, 80}};
  for (const auto& c : cases) {
    // Each case writes into a fresh out/.
    fs::remove_all(P("out"));
    std::vector<std::string> args = {P("in/q95.jpg"), P("in/q60.jpg"), "-o", P("out")};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    const TRun r = Cli(args);
    ASSERT_EQ(r.Exit, 0) << r.Err;
    for (const auto& [name, expected] : {std::pair{"out/q95.jpg", c.Q95}, {"out/q60.jpg", c.Q60}}) {
      TKvIO io;
      io.LoadFromFile(P(name));
      ASSERT_FALSE(io.Aborting);
      EXPECT_EQ(io.Params.Jpeg.SourceQuality, expected) << name;
    }
  }
}

// Interrupts (any number of them) and SIGTERM stop the run: the files under way finish their
// step, no scratch file is left in the output folder, the report has a row for every file, and
// the exit status is 128 + the first signal's number.
struct TStopCase {
  const char* Name;
  std::vector<int> Signals;
};

// Runs the stop test once for each signal list in TStopCase.
class CliStopTest : public CliTest, public ::testing::WithParamInterface<TStopCase> {};

// A skewed page in GIF (colour and bilevel) and PCX (24 bits and bilevel) comes back deskewed,
// in its own format.
TEST_F(CliTest, GifAndPcxPagesComeBackDeskewedInTheirOwnFormat) {
  Page("in/a.gif", kv24RGB, 2.5, 11);
  Page("in/b.gif", kv1g, -1.5, 12);
  Page("in/c.pcx", kv24RGB, 3.0, 13);
  Page("in/d.pcx", kv1g, -2.0, 14);
  // One worker, four files of two formats each.
  const TRun r = Cli({"-q", P("in"), "-o", P("out"), "-j", "1"});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  const TRun m = Cli({"--measure", P("out"), "-j", "1"});
  ASSERT_EQ(m.Exit, 0) << m.Err;
  std::istringstream lines(m.Out);
  std::string line;
  int measured = 0;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    // The angle is the text before the first tab, and after deskewing it must lie within 0.3
    // degrees of level.
    EXPECT_NEAR(std::stod(line.substr(0, tab)), 0.0, 0.3) << line;
    ++measured;
  }
  EXPECT_EQ(measured, 4) << m.Out;
  for (const char* name : {"a.gif", "b.gif", "c.pcx", "d.pcx"}) {
    TKvIO io;
    io.LoadFromFile(P(std::string("out/") + name));
    EXPECT_FALSE(io.Aborting) << name << ": " << io.FailureReason();
    EXPECT_EQ(io.Params.FileType, std::string(name).ends_with(".gif") ? kvftGIF : kvftPCX);
    // b and d were drawn bilevel and must still load as kv1g. The colour pages must not.
    EXPECT_EQ(io.TargetImage()->PixelFormat() == kv1g, name[0] == 'b' || name[0] == 'd') << name;
  }
}

TEST_P(CliStopTest, StopsCleanlyWithARowPerFile) {
  // Forty files keep the run going long enough for the signals to arrive mid-run.
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "in/p%02d.pgm", i);
    Page(name, kv8g, 1.0, uint32_t(100 + i));
  }
  const std::string in = P("in"), out = P("out"), report = P("r.tsv");
  const std::string outText = P("stdout.txt"), errText = P("stderr.txt");
  // Uses fork and exec rather than std::system, so the pid signalled below is the CLI's own and
  // not a shell's.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int o = open(outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(errText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child points stdout and stderr at the files, and exits with 127 if that or the exec
    // fails.
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    execl(KV_CLI_PATH, KV_CLI_PATH, "-j", "2", in.c_str(), "-o", out.c_str(), "--report",
          report.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Polls until the first stdout line shows a file has finished: 5000 polls of 2 ms, up to 10 s.
  constexpr int kPollMicroseconds = 2000, kPolls = 5000;  // up to 10 s for the first file
  for (int k = 0; k < kPolls && ReadAll(outText).empty(); ++k) usleep(kPollMicroseconds);
  for (int signal : GetParam().Signals) {
    kill(pid, signal);
    usleep(3000);  // signals close together, as quick key presses come
  }
  int raw = 0;
  ASSERT_EQ(waitpid(pid, &raw, 0), pid);
  // The CLI must exit by itself rather than be killed by the signal.
  ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
  const std::vector<std::string> rows = Lines(ReadAll(report));
  // The report holds a row for every file even when cancelled: the header plus 40.
  ASSERT_EQ(rows.size(), size_t(kFiles) + 1);
  // A run that finished before the signals came exits 0 and proves nothing about stopping.
  if (WEXITSTATUS(raw) == 0) GTEST_SKIP() << "the run ended before the signal came";
  // With SIGINT being 2, the one-interrupt case must exit 130.
  EXPECT_EQ(WEXITSTATUS(raw), 128 + GetParam().Signals.front());
  EXPECT_TRUE(Has(ReadAll(errText), "kelvane-cli: cancelled\n"));
  size_t ok = 0;
  // Every row must be ok, cancelled or not started.
  for (size_t i = 1; i < rows.size(); ++i) {
    const bool known =
        Has(rows[i], "\tok\t") || Has(rows[i], "\tcancelled\t") || Has(rows[i], "\tnot started\t");
    EXPECT_TRUE(known) << rows[i];
    if (Has(rows[i], "\tok\t")) ++ok;
  }
  EXPECT_GE(ok, 1u);
  size_t written = 0;
  // A name starting with a dot counts as a scratch file left behind. The files present must match
  // the ok rows one for one.
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << "left behind: " << entry.path();
    ++written;
  }
  EXPECT_EQ(written, ok);
}

// Each instance is named after its case's Name.
INSTANTIATE_TEST_SUITE_P(Signals, CliStopTest,
                         ::testing::Values(TStopCase{"OneInterrupt", {SIGINT}},
                                           TStopCase{"ThreeInterrupts", {SIGINT, SIGINT, SIGINT}},
                                           TStopCase{"Terminate", {SIGTERM}},
                                           TStopCase{"TerminateThenInterrupt", {SIGTERM, SIGINT}}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

namespace {

// The committed samples measure at the angles they were drawn with.
TEST(CliSamplesTest, SamplesMeasureTheirDrawnAngles) {
  // angles.tsv has a header row, then one sample per line: file name, tab, drawn angle.
  const std::string samples = std::string(KV_SOURCE_DIR) + "/samples";
  std::ifstream table(samples + "/angles.tsv");
  ASSERT_TRUE(table.good());
  std::string line;
  std::getline(table, line);  // header
  int checked = 0;
  while (std::getline(table, line)) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string file = samples + "/" + line.substr(0, tab);
    const double drawn = std::stod(line.substr(tab + 1));
    const std::string cmd = Cat({Quote(KV_CLI_PATH), " --measure -j 1 ", Quote(file)});
    // popen reads the CLI's stdout. At most 4095 bytes are kept, enough for one measure line.
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[4096] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
    // pclose returns a wait status, which WEXITSTATUS decodes.
    const int status = pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 0) << file;
    const std::string out(buf, n);
    // std::stod reads the leading angle. The tolerance here is 0.1 degrees.
    EXPECT_NEAR(std::stod(out), drawn, 0.1) << file << ": " << out;
    ++checked;
  }
  // At least four samples must be listed, so an empty table cannot pass.
  EXPECT_GE(checked, 4);
}

}  // namespace

// --classic is the desktop program's measurement and rotation: the old output forms and the
// classic angles; --fine and --smooth take yes or no and win over --classic.
TEST_F(CliTest, ClassicFineAndSmoothSwitches) {
  Page("in/a.pgm", kv8g, 1.7, 3);
  // The classic form is angle, tab, path and newline, with no confidence.
  TRun r = Cli({"--measure", "--classic", P("in/a.pgm")});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(std::regex_match(r.Out, std::regex(R"(-?\d+(\.\d{1,4})?\t[^\t]*a\.pgm\n)"))) << r.Out;
  // --fine yes wins over --classic and adds the confidence field.
  r = Cli({"--measure", "--classic", "--fine", "yes", P("in/a.pgm")});
  EXPECT_NE(r.Out.find("\tconfidence "), std::string::npos) << r.Out;
  EXPECT_NEAR(std::stod(r.Out), 1.7, 0.1) << r.Out;
  r = Cli({"--fine", "maybe", P("in/a.pgm"), "-o", P("out")});
  EXPECT_EQ(r.Exit, 2);
  EXPECT_NE(r.Err.find("the value of --fine should be yes or no, not 'maybe'"), std::string::npos)
      << r.Err;
  r = Cli(
      {"--smooth=no", "--fine=no", "-q", P("in/a.pgm"), "-o", P("out"), "--report", P("r.tsv")});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(ReadAll(P("r.tsv")).find("\tok\t\t\n"), std::string::npos);  // no confidence
  // A page without text lines is written unturned, with the note.
  {
    TKvIO io;
    // A flat 300x400 grey page with no text on it.
    ASSERT_TRUE(io.TargetImage()->AllocateImage(300, 400, kv8g));
    io.TargetImage()->FillWith(240);
    KvSynthFileLayout(kv8g, io.Params.BitsPerSample, io.Params.SamplesPerPixel);
    io.SaveToFile(P("in/blank.pgm"));
    ASSERT_FALSE(io.Aborting);
  }
  r = Cli({"--measure", P("in/blank.pgm"), "--report", P("blank.tsv")});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // The angle printed is 0, since the page was not turned.
  EXPECT_NE(r.Out.find("0\t"), std::string::npos);
  EXPECT_NE(r.Out.find("not turned: no clear text lines"), std::string::npos) << r.Out;
  // The row still says ok, with the note as its message and a confidence of 0.
  EXPECT_NE(ReadAll(P("blank.tsv")).find("\tok\tnot turned: no clear text lines\t0\n"),
            std::string::npos)
      << ReadAll(P("blank.tsv"));
}
