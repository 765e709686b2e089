// Output naming: the path each source is written to, and the guards that keep sources from being
// replaced.
//
// The image rule: output folder + one separator + prefix + base name + the source's extension
// (or ".jpg" for a format that is read but not written), with "NEW_" in front of the file name
// when the result would be the source itself. The PDF job's rule (the document's whole file name,
// "NEW_" only without a prefix) belongs next to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The path separator of output paths.
constexpr char kKvPathSeparator = '/';
// Put in front of an output name that would replace its own source.
constexpr std::string_view kKvNewPrefix = "NEW_";
// Formats the job can read, and those it can also write, as the open dialog lists them.
constexpr std::string_view kKvReadableFormats =
    "*.JPG;*.JPEG;*.GIF;*.BMP;*.PNG;*.ICO;*.PCX;*.RAW;*.TIF;*.TIFF;*.PSD;*.WMP;*.DCX;*.DIB;"
    "*.RLE;*.TGA;*.PBM;*.PGM;*.PPM;*.WMF;*.EMF;*.CUR";
constexpr std::string_view kKvWritableFormats =
    "*.JPG;*.JPEG;*.GIF;*.BMP;*.PNG;*.ICO;*.PCX;*.RAW;*.TIF;*.TIFF;*.PSD;*.WMP;*.DCX;*.DIB;"
    "*.RLE;*.TGA;*.PBM;*.PGM;*.PPM";
// Extension given to the output of a format that is read but not written.
constexpr std::string_view kKvFallbackExt = ".jpg";

// Whether two texts are equal when ASCII letter case is ignored.
bool KvSameTextCaseBlind(std::string_view a, std::string_view b);
// Whether `needle` occurs in `haystack` when ASCII letter case is ignored (empty never does).
bool KvContainsCaseBlind(std::string_view haystack, std::string_view needle);
// The file-name part of a path (after the last separator).
std::string_view KvFileName(std::string_view path);
// The folder part of a path with its trailing separator ("" when there is none).
std::string_view KvFileFolder(std::string_view path);
// The extension of the file-name part with its dot, letter case kept ("" when none).
std::string_view KvFileExt(std::string_view path);
// The file-name part without its extension.
std::string_view KvFileBaseName(std::string_view path);
// The extension an output gets: `ext` itself, or ".jpg" when `ext` names a format that is read
// but cannot be written (a case-blind substring test against the two format lists).
std::string KvOutputExt(std::string_view ext);
// The output path of `source`: folder + one separator + prefix + base name + output extension,
// with "NEW_" put in front of the file name when the result would equal the source (blanks
// trimmed, case-blind).
std::string KvOutputPath(std::string_view source, std::string_view folder, std::string_view prefix);

// Output paths for every source (see KvOutputPath), with two guards beyond the names: an output
// that is the same file as its own source under another spelling gets "NEW_" too, and an output
// that would replace another source of the list, or that an earlier source already claims, is
// refused (its entry is "" and `refusal` holds the reason).
struct TKvPlannedOutput {
  std::string Path;
  std::string Refusal;
};
std::vector<TKvPlannedOutput> KvPlanOutputs(const std::vector<std::string>& sources,
                                            std::string_view folder, std::string_view prefix);

// The PDF job's rule: output folder + one separator + the document's whole file name; "NEW_" in
// front when the output folder is the document's own folder and the prefix (blanks trimmed) is
// empty, else the trimmed prefix in front.
std::string KvPdfOutputPath(std::string_view document, std::string_view folder,
                            std::string_view prefix);
// KvPlanOutputs with the PDF job's rule.
std::vector<TKvPlannedOutput> KvPlanPdfOutputs(const std::vector<std::string>& documents,
                                               std::string_view folder, std::string_view prefix);
