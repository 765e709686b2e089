// kelvane-cli end to end on Targa, Photoshop, icon and cursor pages: each skewed page comes back
// deskewed in its own format, and a cursor (read only) as JPEG.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "io/kvio.h"
#include "io/oracle.h"
#include "synthpage.h"

#ifndef KV_CLI_PATH
#error "KV_CLI_PATH must name the kelvane-cli binary"
#endif

namespace fs = std::filesystem;

namespace {

struct TPage {
  const char* Name;    // input file
  const char* Output;  // output file the run makes
  int Width, Height;
  double Angle;
};

// Draws a skewed page and saves it under `path` with the settings `setUp` gives.
void SavePage(const std::string& path, const TPage& p, uint32_t seed, void (*setUp)(TKvIOParams&)) {
  TKvSynthPage page;
  page.Width = p.Width;
  page.Height = p.Height;
  page.Format = kv24RGB;
  page.SkewDegrees = p.Angle;
  page.Seed = seed;
  page.GlyphPixels = 2;
  TKvIO io;
  ASSERT_TRUE(KvDrawSynthPage(page, *io.TargetImage()));
  if (setUp != nullptr) setUp(io.Params);
  io.SaveToFile(path);
  ASSERT_FALSE(io.Aborting) << path << ": " << io.FailureReason();
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The angles `kelvane-cli --measure` prints for `files`, in the order given.
std::vector<double> Measure(const std::vector<std::string>& files, const std::string& out) {
  std::vector<std::string> args = {KV_CLI_PATH, "--measure", "-j", "1"};
  args.insert(args.end(), files.begin(), files.end());
  EXPECT_TRUE(kvtest::RunProgram(args, out));
  std::istringstream lines(ReadAll(out));
  std::string line;
  std::vector<double> angles;
  const std::regex form(R"((-?\d+(\.\d+)?)\t(.*))");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, form)) angles.push_back(std::stod(m[1].str()));
  }
  return angles;
}

}  // namespace

TEST(CliRasterFormats, SkewedPagesComeBackDeskewedInTheirFormatAndCursorsAsJpeg) {
  kvtest::TScratchDir dir;
  fs::create_directory(dir.Path("in"));
  const TPage pages[] = {
      {"a.tga", "a.tga", 340, 280, 2.5},
      {"b.psd", "b.psd", 340, 280, -2.0},
      {"c.ico", "c.ico", 256, 256, 3.0},
      {"d.cur", "d.jpg", 256, 256, -2.5},
  };
  SavePage(dir.Path("in/a.tga"), pages[0], 1, nullptr);
  SavePage(dir.Path("in/b.psd"), pages[1], 2, nullptr);
  auto icon = [](TKvIOParams& p) {
    p.Ico.Sizes[0] = {256, 256};
    p.Ico.BitCounts[0] = 24;
  };
  SavePage(dir.Path("in/c.ico"), pages[2], 3, icon);
  // A cursor is an icon file of type 2 (the writer makes icons only).
  SavePage(dir.Path("in/d.ico"), pages[3], 4, icon);
  std::string cursor = ReadAll(dir.Path("in/d.ico"));
  cursor[2] = 2;
  fs::remove(dir.Path("in/d.ico"));
  std::ofstream(dir.Path("in/d.cur"), std::ios::binary) << cursor;

  std::vector<std::string> inputs, outputs;
  for (const TPage& p : pages) {
    inputs.push_back(dir.Path(std::string("in/") + p.Name));
    outputs.push_back(dir.Path(std::string("out/") + p.Output));
  }
  const std::vector<double> before = Measure(inputs, dir.Path("before.txt"));
  ASSERT_EQ(before.size(), std::size(pages)) << ReadAll(dir.Path("before.txt"));
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_NEAR(before[i], pages[i].Angle, 0.3) << pages[i].Name;

  ASSERT_TRUE(
      kvtest::RunProgram({KV_CLI_PATH, "-q", "-j", "1", dir.Path("in"), "-o", dir.Path("out")}));
  for (const TPage& p : pages) {
    const std::string out = dir.Path(std::string("out/") + p.Output);
    ASSERT_TRUE(fs::exists(out)) << p.Output;
    TKvIO io;
    io.LoadFromFile(out);
    EXPECT_FALSE(io.Aborting) << p.Output << ": " << io.FailureReason();
  }
  const std::vector<double> after = Measure(outputs, dir.Path("after.txt"));
  ASSERT_EQ(after.size(), std::size(pages)) << ReadAll(dir.Path("after.txt"));
  for (size_t i = 0; i < after.size(); ++i) EXPECT_NEAR(after[i], 0.0, 0.3) << pages[i].Output;
}
