// Scanned PDF documents for the tests of the PDF side: generated skewed pages, saved as PNG at a
// known resolution and joined by img2pdf; and the outside tools that check the results.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/childprocess.h"
#include "io/kvio.h"
#include "synthpage.h"

namespace kvpdftest {

// One page of a generated document.
struct TPage {
  TKvPixFormat Format = kv8g;
  double Angle = 0;
  uint32_t Seed = 1;
};

// Pixels of a generated page and its resolution: 2 x 1.6 inches, small enough to keep the tests
// fast (500 x 400 pixels once rendered at 250 dpi), large enough to measure to 0.1 degree.
constexpr int kPageWidth = 300, kPageHeight = 240, kPageDpi = 150;

// Whether every program is on PATH; else the reason to skip.
inline std::string MissingTools(const std::vector<std::string>& programs) {
  for (const std::string& p : programs)
    if (KvFindProgram(p).empty()) return p + " is not installed";
  return std::string();
}

// Runs a program from an argument vector and returns its merged output; `status` its exit
// status.
inline std::string Run(const std::vector<std::string>& args, int* status = nullptr) {
  TKvToolRun run;
  run.Args = args;
  std::string out;
  run.OnRead = [&](std::string_view piece) { out += piece; };
  const TKvToolResult r = KvRunConsoleTool(run);
  if (status != nullptr) *status = r.ExitStatus;
  return out;
}

// Writes the pages as PNG files next to `pdf` and joins them into `pdf` with img2pdf.
inline bool MakeDocument(const std::string& pdf, const std::vector<TPage>& pages) {
  std::vector<std::string> args = {"img2pdf", "-o", pdf};
  for (size_t i = 0; i < pages.size(); ++i) {
    TKvSynthPage page;
    page.Width = kPageWidth;
    page.Height = kPageHeight;
    page.Format = pages[i].Format;
    page.SkewDegrees = pages[i].Angle;
    page.Seed = pages[i].Seed;
    page.GlyphPixels = 2;
    TKvIO io;
    if (!KvDrawSynthPage(page, *io.TargetImage())) return false;
    KvSynthFileLayout(page.Format, io.Params.BitsPerSample, io.Params.SamplesPerPixel);
    io.Params.SetDpiX(kPageDpi);
    io.Params.SetDpiY(kPageDpi);
    const std::string png = pdf + ".page" + std::to_string(i + 1) + ".png";
    io.SaveToFile(png);
    if (io.Aborting) return false;
    args.push_back(png);
  }
  int status = -1;
  Run(args, &status);
  for (size_t i = 0; i < pages.size(); ++i)
    std::remove((pdf + ".page" + std::to_string(i + 1) + ".png").c_str());
  return status == 0;
}

// The page sizes pdfinfo gives (points).
inline std::vector<std::pair<double, double>> PageSizes(const std::string& pdf) {
  const std::string out = Run({"pdfinfo", "-f", "1", "-l", "1000", pdf});
  std::vector<std::pair<double, double>> sizes;
  size_t at = 0;
  while ((at = out.find("size:", at)) != std::string::npos) {
    double w = 0, h = 0;
    if (std::sscanf(out.c_str() + at + 5, " %lf x %lf", &w, &h) == 2) sizes.emplace_back(w, h);
    at += 5;
  }
  return sizes;
}

// pdfimages -list: one row per image, the columns split at blanks.
inline std::vector<std::vector<std::string>> ImageList(const std::string& pdf) {
  const std::string out = Run({"pdfimages", "-list", pdf});
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  int lineNo = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    if (lineNo++ < 2) continue;  // header and rule
    std::vector<std::string> cols;
    size_t p = 0;
    while (p < line.size()) {
      while (p < line.size() && line[p] == ' ') ++p;
      size_t q = p;
      while (q < line.size() && line[q] != ' ') ++q;
      if (q > p) cols.push_back(line.substr(p, q - p));
      p = q;
    }
    if (!cols.empty()) rows.push_back(cols);
  }
  return rows;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The pixels of an 8-bit PGM as pdftoppm writes it ("P5", width, height, 255, then the bytes);
// empty when the file is not one.
struct TGrayPicture {
  int Width = 0, Height = 0;
  std::string Pixels;
  int At(int x, int y) const { return uint8_t(Pixels[size_t(y) * size_t(Width) + size_t(x)]); }
};
inline TGrayPicture ReadPgm(const std::string& path) {
  const std::string data = ReadAll(path);
  TGrayPicture p;
  int maxValue = 0, consumed = 0;
  if (std::sscanf(data.c_str(), "P5 %d %d %d%n", &p.Width, &p.Height, &maxValue, &consumed) != 3 ||
      maxValue != 255 || p.Width <= 0 || p.Height <= 0)
    return {};
  const size_t start = size_t(consumed) + 1, size = size_t(p.Width) * size_t(p.Height);
  if (data.size() < start + size) return {};
  p.Pixels = data.substr(start, size);
  return p;
}

}  // namespace kvpdftest
