// Command line of kelvane-cli: parsing, checks and the help text.
#pragma once

#include <string>
#include <vector>

#include "app/options.h"

// --jpeg-quality keep: JPEG outputs get the quality estimated from the source's tables.
constexpr int kKvJpegQualityKeep = -1;
// The quality the desktop program writes every JPEG with.
constexpr int kKvClassicJpegQuality = 80;
// The smallest angle step that measures anything: the vote works in tenths of a degree.
constexpr double kKvSmallestCliPrecision = 0.1;

// The settings of one run. KvParseCliArgs produces them from the words of the command line and
// checks every value in one place; the program then only uses them.
struct TKvCliArgs {
  std::vector<std::string> Inputs;  // files and folders, as given
  std::string OutputFolder;         // -o DIR
  // --resample-width, --angle-range, --precision, --edge-detect, --prefix; --fine and --smooth
  // (both yes unless --classic or their own value says no)
  TKvOptions Options;
  bool Measure = false;  // --measure: print the angles, write nothing
  // --pdf-temp ppm|png: the kind of rendered PDF page (Options.TempPpm)
  std::string ReportPath;      // --report FILE ("" for none)
  int Workers = 1;             // -j N, or one per core when not given
  bool Quiet = false;          // -q
  std::string FilesFrom;       // --files-from FILE ("-": standard input; "" for none)
  bool NullSeparated = false;  // -0: the --files-from list is separated by NUL bytes
  bool SkipExisting = false;   // --skip-existing: leave outputs that exist, report them skipped
  bool Json = false;           // --json: one JSON object per file on standard output
  // --jpeg-quality: the quality JPEG outputs are written with; kKvJpegQualityKeep estimates the
  // source's own; --classic sets the desktop program's fixed quality.
  int JpegQuality = kKvJpegQualityKeep;
  bool Classic = false;  // --classic: exactly the desktop program's behaviour
  bool Help = false;
  bool Version = false;
};

// Splits clusters of short options ("-qj2" -> "-q" "-j2") so that each word is one option.
std::vector<std::string> KvSplitShortOptions(const std::vector<std::string>& args);

// Parses argv[1..] and checks the values (none for --help and --version). On a usage error
// returns false and sets `error` to one line.
bool KvParseCliArgs(const std::vector<std::string>& args, TKvCliArgs& out, std::string& error);
// The --help text.
std::string KvCliUsage();
