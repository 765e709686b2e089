// The image batch job: deskews a list of image files into an output folder.
//
// Per file, on one work document (TKvView): load; measure the skew on the inner part of the page
// and turn the page back by it (the steps of app/pagesteps.h); save it in the output folder under
// the name app/outputname.h derives from the source. The job knows nothing of windows: it
// reports through a TKvJobHost (app/jobhost.h), which the command-line tool and the desktop
// progress window implement.
//
// Sources are never overwritten. A file that fails to load or save is reported and skipped;
// nothing is written for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/jobhost.h"
#include "app/options.h"
#include "app/outputname.h"
#include "app/pagesteps.h"

class TKvView;

// ---- Gauge ----

constexpr int kKvGaugeMax = 100;
// Step per file: 100 / fileCount taken to the nearest integer, halves to even (0 for no files).
int KvGaugeStep(int fileCount);
// progress + step, clamped to 0 .. 100.
int KvGaugeAdvance(int progress, int step);

// ---- The job ----

constexpr int kKvJobJpegQualityAsLoaded = 0;
constexpr int kKvJobJpegQualityKeep = -1;

struct TKvImageJobSettings {
  std::vector<std::string> Sources;  // in list order
  std::string OutputFolder;
  TKvOptions Options;        // read for each file as the Options dialog holds them
  bool MeasureOnly = false;  // measure and report the angle; load nothing back, write nothing
  int Workers = 1;           // files in parallel; each extra worker has a work document of its own
  // An error raised while loading or saving (a file that cannot be opened or created) ends the
  // job, as the desktop job does; off, the file is reported as failed and the job goes on.
  bool StopAtFirstError = true;
  // Give every file a new work document, so that nothing (parameters of an earlier load) carries
  // from one file to the next and the outputs do not depend on how files meet the workers.
  bool FreshDocumentPerFile = false;
  // Quality of JPEG outputs: kKvJobJpegQualityAsLoaded leaves the parameters as they are (the
  // desktop program's fixed 80), kKvJobJpegQualityKeep gives each output its source's estimated
  // quality (80 when the source is no JPEG or tells nothing), 1..100 that quality.
  int JpegQuality = kKvJobJpegQualityAsLoaded;
};

struct TKvJobOutcome {
  std::vector<TKvFileResult> Files;  // one per source, in list order (only those reached)
  bool Cancelled = false;
  bool Aborted = false;  // an error ended the job (ShowError was called)
  int Gauge = 0;         // the gauge at the end
  int FailedCount() const;
};

extern const char* const kKvDoneMessage;  // "Done!"
// What the "Process" button of the image list shows before a job starts.
constexpr std::string_view kKvNoImagesMessage = "Please add image files at first!";
constexpr std::string_view kKvNoImagesCaption = "Error";
constexpr std::string_view kKvOutputFolderTitle = "Select an output folder for output files";

class TKvImageJob {
 public:
  explicit TKvImageJob(TKvImageJobSettings settings);
  // Runs the whole job; `view` is the work document of the first worker.
  TKvJobOutcome Run(TKvView& view, TKvJobHost& host);

 private:
  TKvImageJobSettings settings_;
};
