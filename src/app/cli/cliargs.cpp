/*
 * Turns the words of the kelvane-cli command line into checked TKvCliArgs in three passes.
 * KvSplitShortOptions first breaks clusters of short flags into one option per word. ReadWords
 * then sorts the words into inputs, flags and raw option texts without judging any value.
 * CheckWords finally converts and checks the values in a fixed order, so the first failing check
 * sets the one-line message. KvParseCliArgs runs the passes in that order and skips the value
 * checks for --help and --version.
 */
#include "app/cli/cliargs.h"

#include <string_view>
#include <thread>
#include <utility>

namespace {

// Limits only a value given with --jobs; the per-core default of DefaultWorkers is not held to it.
constexpr int kMaxJobs = 256;  // more workers than this only costs memory
constexpr int kMinJpegQuality = 1, kMaxJpegQuality = 100;

// Short options that stand alone, and those that take the rest of their word (or the next
// word) as their value.
constexpr std::string_view kShortFlags = "qhV0";
// A cluster may start only with a letter of kShortFlags; a letter of kShortValued inside a cluster
// ends it and takes the rest of the word, so "-qj4" becomes "-q" and "-j4".
constexpr std::string_view kShortValued = "jo";

// An option that takes a value: "--name VALUE", "--name=VALUE", or for short ones "-xVALUE".
bool TakeValue(const std::vector<std::string>& args, size_t& i, std::string_view longName,
               std::string_view shortName, std::string& value, bool& matched, std::string& error) {
  // Returns false only when the exact option word is the last word; otherwise it returns true and
  // matched tells whether the word was this option. The exact form takes the next word whatever it
  // holds, so "-o -x" sets the value to "-x" and moves i past it.
  const std::string& a = args[i];
  matched = false;
  if (a == longName || (!shortName.empty() && a == shortName)) {
    matched = true;
    if (i + 1 >= args.size()) {
      error = "option " + a + " needs a value";
      return false;
    }
    value = args[++i];
    return true;
  }
  // The "=" form may give an empty value: "--prefix=" sets the value to "".
  const std::string withEq = std::string(longName) + "=";
  if (a.rfind(withEq, 0) == 0) {
    matched = true;
    value = a.substr(withEq.size());
    return true;
  }
  // An attached short value: "-j8" with shortName "-j" gives "8"; the size test keeps the bare
  // "-j" out, which the exact match above already took.
  if (!shortName.empty() && a.size() > shortName.size() && a.rfind(shortName, 0) == 0 &&
      a[1] != '-') {
    matched = true;
    value = a.substr(shortName.size());
    return true;
  }
  // Not this option: value, i and error are left as they were.
  return true;
}

// The words of the command line sorted by option, before any value is checked.
struct TWords {
  TKvCliArgs Args;          // inputs, flags, and the option texts that are kept as texts
  std::string EdgeDetect;   // the last --edge-detect value
  std::string Jobs;         // the last --jobs value
  std::string JpegQuality;  // the last --jpeg-quality value
  // The Given flags tell CheckWords which texts to check; an option that never came leaves its
  // text unchecked.
  bool JpegQualityGiven = false;
  std::string PdfTemp;  // the last --pdf-temp value
  bool PdfTempGiven = false;
  std::string Fine, Smooth;  // the last --fine and --smooth values
  bool EdgeDetectGiven = false;
  bool JobsGiven = false;
  bool FineGiven = false, SmoothGiven = false;
};

// Sorts the words by option. Fails only on the form of the command line: an unknown option or
// an option without its value.
bool ReadWords(const std::vector<std::string>& args, TWords& words, std::string& error) {
  TKvCliArgs& r = words.Args;
  bool onlyInputs = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty word, a word without a leading "-" and the lone "-" are inputs, as is every word
    // after "--".
    if (onlyInputs || a.empty() || a[0] != '-' || a == "-") {
      r.Inputs.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyInputs = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      r.Help = true;
      continue;
    }
    if (a == "--version" || a == "-V") {
      r.Version = true;
      continue;
    }
    if (a == "--measure") {
      r.Measure = true;
      continue;
    }
    if (a == "-q" || a == "--quiet") {
      r.Quiet = true;
      continue;
    }
    const std::pair<std::string_view, bool*> flags[] = {
        {"-0", &r.NullSeparated},
        {"--null", &r.NullSeparated},
        {"--skip-existing", &r.SkipExisting},
        {"--json", &r.Json},
        {"--classic", &r.Classic},
    };
    bool isFlag = false;
    for (const auto& [name, target] : flags) {
      // Sets the flag and isFlag together; at most one name can match, since the names differ.
      if (a == name) *target = isFlag = true;
    }
    if (isFlag) continue;
    struct TValued {
      std::string_view Long, Short;
      std::string* Target;
      bool* Given;
    };
    // An option given more than once keeps its last value, since each match overwrites its target.
    // Given is set only for the texts CheckWords converts; the others stay texts in r.
    const TValued valued[] = {
        {"--output", "-o", &r.OutputFolder, nullptr},
        {"--resample-width", "", &r.Options.ResampleWidth, nullptr},
        {"--angle-range", "", &r.Options.AngleRange, nullptr},
        {"--precision", "", &r.Options.Precision, nullptr},
        {"--prefix", "", &r.Options.Prefix, nullptr},
        {"--report", "", &r.ReportPath, nullptr},
        {"--edge-detect", "", &words.EdgeDetect, &words.EdgeDetectGiven},
        {"--jobs", "-j", &words.Jobs, &words.JobsGiven},
        {"--files-from", "", &r.FilesFrom, nullptr},
        {"--jpeg-quality", "", &words.JpegQuality, &words.JpegQualityGiven},
        {"--pdf-temp", "", &words.PdfTemp, &words.PdfTempGiven},
        {"--fine", "", &words.Fine, &words.FineGiven},
        {"--smooth", "", &words.Smooth, &words.SmoothGiven},
    };
    bool matched = false;
    for (const TValued& v : valued) {
      // TakeValue may advance i past the value word; a match ends the search so the word is read
      // once.
      if (!TakeValue(args, i, v.Long, v.Short, *v.Target, matched, error)) return false;
      if (matched) {
        if (v.Given != nullptr) *v.Given = true;
        break;
      }
    }
    // Reached by any word starting with "-" that no table names, e.g. "-x" or "--outputs".
    if (!matched) {
      error = "unknown option " + a;
      return false;
    }
  }
  return true;
}

// hardware_concurrency returns 0 when the count is unknown; one worker is used then.
int DefaultWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : int(cores);
}

// Only the exact lowercase words pass: "Yes" or "1" fails with the option named in the message.
bool CheckYesNo(const char* option, const std::string& text, bool& value, std::string& error) {
  if (text != "yes" && text != "no") {
    error = std::string("the value of ") + option + " should be yes or no, not '" + text + "'";
    return false;
  }
  value = text == "yes";
  return true;
}

// Any text KvStrToInt refuses and any number outside 1 to kMaxJobs get the same message; the
// converter's own message is dropped.
bool CheckJobs(const std::string& text, int& workers, std::string& error) {
  int32_t n = 0;
  std::string convError;
  if (!KvStrToInt(text, n, convError) || n < 1 || n > kMaxJobs) {
    error = "the value of --jobs should be a whole number from 1 to " + std::to_string(kMaxJobs) +
            ", not '" + text + "'";
    return false;
  }
  workers = n;
  return true;
}

bool CheckJpegQuality(const std::string& text, int& quality, std::string& error) {
  // "keep" is tested before the number so it maps to kKvJpegQualityKeep; 0 and 101 are refused.
  if (text == "keep") {
    quality = kKvJpegQualityKeep;
    return true;
  }
  int32_t n = 0;
  std::string convError;
  if (!KvStrToInt(text, n, convError) || n < kMinJpegQuality || n > kMaxJpegQuality) {
    error = "the value of --jpeg-quality should be keep or a whole number from 1 to 100, not '" +
            text + "'";
    return false;
  }
  quality = n;
  return true;
}

// The "Temp files" choice of the PDF job: uncompressed (ppm) or compressed (png) rendered pages.
bool CheckPdfTemp(const std::string& text, bool& tempPpm, std::string& error) {
  // Only the lowercase words ppm and png pass; tempPpm is untouched on failure.
  if (text != "ppm" && text != "png") {
    error = "the value of --pdf-temp should be ppm or png, not '" + text + "'";
    return false;
  }
  tempPpm = text == "ppm";
  return true;
}

// Every check of the values, in a fixed order; the first failure is the message.
bool CheckWords(TWords& words, std::string& error) {
  // r is filled in place, so checks later in the order see the values set by earlier ones.
  TKvCliArgs& r = words.Args;
  if (words.EdgeDetectGiven &&
      !CheckYesNo("--edge-detect", words.EdgeDetect, r.Options.EdgeDetect, error)) {
    return false;
  }
  if (words.PdfTempGiven && !CheckPdfTemp(words.PdfTemp, r.Options.TempPpm, error)) return false;
  // The command line measures finely and turns smoothly unless --classic asks for the desktop
  // program's defaults; a value given for either switch wins over --classic.
  r.Options.FineMeasure = r.Options.SmoothRotation = !r.Classic;
  // The defaults are set before the given values are read, so "--classic --fine yes" measures
  // finely but turns without blending.
  if (words.FineGiven && !CheckYesNo("--fine", words.Fine, r.Options.FineMeasure, error))
    return false;
  if (words.SmoothGiven && !CheckYesNo("--smooth", words.Smooth, r.Options.SmoothRotation, error))
    return false;
  // Set before the --jobs check, so a valid --jobs value replaces the per-core count.
  r.Workers = DefaultWorkers();
  if (words.JobsGiven && !CheckJobs(words.Jobs, r.Workers, error)) return false;
  // The settings pass the same checks, with the same messages, as the Options dialog, and the
  // conversions the job makes cannot fail afterwards.
  const TKvOptionsCheck check = r.Options.Validate();
  if (!check.Ok) {
    error = check.Message;
    return false;
  }
  TKvDeskewSettings ds;
  // Runs after Validate, so it converts values that already passed; any error it sets is returned
  // as it is.
  if (!r.Options.ReadDeskewSettings(ds, error)) return false;
  // The dialog lets a smaller step through and then measures nothing; here it is refused.
  if (ds.Precision < kKvSmallestCliPrecision) {
    // A step below 0.1, such as 0.05, is refused here whatever Validate accepted.
    error =
        "the value of --precision should be at least 0.1: the measurement works in tenths "
        "of a degree";
    return false;
  }
  // --classic first sets the fixed quality 80 and a given --jpeg-quality, checked next, overrides
  // it, so "--classic --jpeg-quality keep" estimates the source's quality.
  if (r.Classic) r.JpegQuality = kKvClassicJpegQuality;
  if (words.JpegQualityGiven && !CheckJpegQuality(words.JpegQuality, r.JpegQuality, error)) {
    return false;
  }
  // ReadWords kept the prefix as text; it is checked here against the limit of TKvOptions.
  if (!TKvOptions::IsValidPrefix(r.Options.Prefix)) {
    error = "the prefix '" + r.Options.Prefix +
            "' may hold only letters, digits, \"-\" and \"_\", at most " +
            std::to_string(TKvOptions::kPrefixMaxLength) + " characters";
    return false;
  }
  // Either source of inputs is enough; the --files-from file is not opened here.
  if (r.Inputs.empty() && r.FilesFrom.empty()) {
    error = "no input files given";
    return false;
  }
  // --measure writes nothing, so it alone may run without -o.
  if (!r.Measure && r.OutputFolder.empty()) {
    error = "no output folder given (-o DIR)";
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> KvSplitShortOptions(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool onlyInputs = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A cluster is a word of three or more characters whose first letter is a stand-alone flag,
    // e.g. "-q0"; "-j4" and "-ofoo" are not clusters and reach TakeValue whole.
    const bool cluster = !onlyInputs && a.size() > 2 && a[0] == '-' && a[1] != '-' &&
                         kShortFlags.find(a[1]) != std::string_view::npos;
    // The "--" itself is copied below; no word after it is split.
    if (a == "--") onlyInputs = true;
    if (!cluster) {
      out.push_back(a);
      // The value of a valued option stays as it is, even when it starts with "-".
      if (!onlyInputs && a.size() == 2 && a[0] == '-' &&
          kShortValued.find(a[1]) != std::string_view::npos && i + 1 < args.size()) {
        // The outer loop skips this word, so "-o -q0" keeps "-q0" as the folder; a "-o" or "-j"
        // that ends the list is copied alone and fails in ReadWords for its missing value.
        out.push_back(args[++i]);
      }
      continue;
    }
    // Walks from the first letter: "-q0" gives "-q" and "-0"; "-qo/tmp" gives "-q" and "-o/tmp";
    // an unknown letter, as in "-qx", becomes "-x" and is refused as an unknown option.
    for (size_t k = 1; k < a.size(); ++k) {
      if (kShortFlags.find(a[k]) != std::string_view::npos) {
        out.push_back(std::string{'-', a[k]});
        continue;
      }
      // A valued option ends the cluster: the rest of the word is its value (or unknown).
      out.push_back(std::string(1, '-').append(a, k));
      break;
    }
  }
  return out;
}

// words holds every parsed value until the checks pass, so out is changed only on success. A
// malformed command line fails even with --help, because ReadWords runs before the Help test.
bool KvParseCliArgs(const std::vector<std::string>& args, TKvCliArgs& out, std::string& error) {
  TWords words;
  if (!ReadWords(KvSplitShortOptions(args), words, error)) return false;
  if (!words.Args.Help && !words.Args.Version && !CheckWords(words, error)) return false;
  out = std::move(words.Args);
  return true;
}

// One raw string literal printed as it stands; the defaults it names in parentheses are text only
// and are not taken from TKvOptions.
std::string KvCliUsage() {
  return R"(Usage: kelvane-cli [OPTIONS] INPUT... -o DIR
Deskews scanned pages: measures by how many degrees each page is tilted, turns it back, cuts it
to an upright page and writes it into DIR in the source's own format.
INPUT is an image file, a PDF document or a folder (its image files and PDF documents, sorted
by name, not recursive). A PDF document is deskewed page by page into one PDF of the same name
(with the prefix in front, or NEW_ when it would land in its own folder without a prefix).
Sources are never overwritten: an output that would replace its own source gets the prefix NEW_.

Options:
  -o, --output DIR          folder for the deskewed pages (made when missing)
      --resample-width N    width in pixels the measured part is reduced to; 0: none (500)
      --angle-range N       width of the searched angle interval, 1 to 180 degrees (40)
      --precision X         angle step in degrees, 0.1 to 1 (0.1); the measurement works
                            in tenths of a degree
      --edge-detect yes|no  outline the content before measuring (yes)
      --fine yes|no         measure again by projection profiles, to hundredths of a degree;
                            a page without clear text lines is left unturned (yes)
      --smooth yes|no       turn gray and colour pages with bilinear blending; black-and-white
                            pages stay sharp (yes)
      --classic             the desktop program's behaviour: --fine no --smooth no and JPEG
                            quality 80 (a value given for --fine, --smooth or --jpeg-quality
                            still counts)
      --prefix TEXT         put in front of every output name: letters, digits, - and _,
                            at most 20 characters (none)
      --measure             measure only: print "ANGLE<tab>PATH" per file ("PATH page N" per
                            PDF page), write nothing;
                            with --fine yes a third field "confidence C" follows (and the
                            note "not turned: no clear text lines" when the page is left)
      --report FILE         write a row per file or PDF page (source, page, angle, output,
                            status, message, confidence): JSON when FILE ends in .json, else
                            tab-separated
  -j, --jobs N              files (or pages of a PDF document) processed in parallel (one per
                            core); outputs do not depend on it
      --pdf-temp ppm|png    rendered PDF pages as uncompressed PPM (faster) or PNG (less
                            temporary space) (ppm); PDF needs pdfinfo, gs, img2pdf, qpdf
      --jpeg-quality N|keep quality of JPEG outputs, 1 to 100, or keep: the source's own,
                            estimated from its tables (80 when it cannot be) (keep)
      --files-from FILE     also take the inputs listed in FILE, one per line ("-": standard
                            input)
  -0, --null                the --files-from list is separated by NUL bytes, not lines
      --skip-existing       leave outputs that exist as they are and report them as skipped
                            (resumes a batch that was stopped)
      --json                print one JSON object per file instead of the tab-separated lines
  -q, --quiet               no progress display and no per-file lines (errors, and the
                            angles of --measure, are still printed)
  -h, --help                this text
  -V, --version             the version

Angles are in degrees; a positive angle means the text lines descend to the right, and the page
is turned counter-clockwise by that angle to straighten it.
The confidence of the fine measurement is how far the best projection profile stands above
the typical one: pages of text give about 2.4 to 100; below 2 (a photo, a blank page) the
page is not turned, and its line and report row say "not turned: no clear text lines".
Exit status: 0 every file was written, measured or skipped; 1 some file failed or an input
could not be read; 2 usage error (also a report that would replace a source or an output);
130 (143) stopped by an interrupt (a termination signal): files under way were finished or
left unwritten, and the report, if asked for, has a row for every file.
)";
}
