// The outside PDF tools, and what the information tool tells of a document: its page count
// (which admits it to the PDF list) and the size of its pages.
//
// The system does not read PDF itself. pdfinfo (poppler-utils) gives the page count, Ghostscript
// renders the pages, img2pdf turns each deskewed page image into a one-page document and qpdf
// joins those into the output document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/childprocess.h"

// A program and the Debian package that provides it.
struct TKvOutsideTool {
  const char* Program;
  const char* Package;
};
constexpr TKvOutsideTool kKvInfoTool{"pdfinfo", "poppler-utils"};
constexpr TKvOutsideTool kKvInterpreterTool{"gs", "ghostscript"};
constexpr TKvOutsideTool kKvConverterTool{"img2pdf", "img2pdf"};
constexpr TKvOutsideTool kKvMergeTool{"qpdf", "qpdf"};

// "" when every tool the PDF job runs is on PATH; otherwise the missing-tool line of the first
// one that is not.
std::string KvCheckPdfTools();

// Admission texts.
constexpr std::string_view kKvPdfErrorPrefix = "PDF error! ";
constexpr std::string_view kKvNoPagesText = "No pages.";

// Size of a page in points.
struct TKvPageSize {
  double Width = 0, Height = 0;
};

struct TKvPdfInfo {
  int32_t Pages = 0;                   // 0 when none was found
  std::vector<TKvPageSize> PageSizes;  // page 1 first, as far as the tool listed them
  std::string Error;                   // "" when the tool read the document
};

// Reads the information tool's output: the count from the last line that begins with "Pages:"
// (free texts such as the title come before it and cannot fake it), and the "Page N size:" lines.
// No such line gives "No pages."; a count that is not a number gives the platform's
// invalid-number text.
TKvPdfInfo KvParsePdfInfo(std::string_view output);

// Runs the information tool on `path` and reads its output. The tool must exit with status 0;
// otherwise the error is the tool's own message (its first line holding "Error" or "error").
// With `withSizes` the size of every page is asked for as well.
TKvPdfInfo KvGetPageCount(const std::string& path, bool withSizes = false,
                          const TKvToolHooks& hooks = {});

// Admission of a document to the PDF list: the page count, or the text of the box that refuses
// it ("PDF error! " + the reason; a count of 0 without reason gives "PDF error! " alone).
struct TKvPdfAdmission {
  bool Admitted = false;
  int32_t Pages = 0;
  std::string Message;  // "" when admitted
};
TKvPdfAdmission KvAdmitPdf(const std::string& path, const TKvToolHooks& hooks = {});
