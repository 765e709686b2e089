// Command line of kelvane-cli: parsing, checks and the help text.
#pragma once

#include <string>
#include <vector>

#include "app/options.h"

// The settings of one run. KvParseCliArgs produces them from the words of the command line and
// checks every value in one place; the program then only uses them.
struct TKvCliArgs {
  std::vector<std::string> Inputs;  // files and folders, as given
  std::string OutputFolder;         // -o DIR
  // --resample-width, --angle-range, --precision, --edge-detect, --prefix; --fine and --smooth
  // (both yes unless --classic or their own value says no)
  TKvOptions Options;
  bool Measure = false;    // --measure: print the angles, write nothing
  std::string ReportPath;  // --report FILE ("" for none)
  int Workers = 1;         // -j N, or one per core when not given
  bool Quiet = false;      // -q
  bool Help = false;
  bool Version = false;
};

// Parses argv[1..] and checks the values (none for --help and --version). On a usage error
// returns false and sets `error` to one line.
bool KvParseCliArgs(const std::vector<std::string>& args, TKvCliArgs& out, std::string& error);
// The --help text.
std::string KvCliUsage();
