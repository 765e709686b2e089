/*
 * Supplies the PDF tab's admission and job. Admit turns KvAdmitPdf's result into a TKvAdmission
 * whose status is the page count. Run packs the paths and counts into job settings and runs the
 * PDF job synchronously on the calling thread.
 */
#include "app/gui/kvpdfbinding.h"

#include <QThread>
#include <algorithm>

#include "app/pdfjob.h"
#include "app/pdfpages.h"

TKvPdfBinding KvPdfBinding() {
  TKvPdfBinding b;
  b.Admit = [](const std::string& path) {
    const TKvPdfAdmission pdf = KvAdmitPdf(path);
    TKvAdmission a;
    a.Admitted = pdf.Admitted;
    a.Status = std::to_string(pdf.Pages);
    a.Message = pdf.Message;
    a.Caption = std::string(kKvImageErrorCaption);
    return a;
  };
  b.Run = [](const std::vector<std::string>& paths, const std::vector<int>& pages,
             const std::string& folder, const TKvOptions& options, TKvJobHost& host) {
    TKvPdfJobSettings s;
    for (size_t i = 0; i < paths.size(); ++i) {
      // A path with no matching page count gets 0.
      s.Documents.push_back({paths[i], i < pages.size() ? pages[i] : 0});
    }
    s.OutputFolder = folder;
    s.Options = options;
    // At least one worker, even if the reported thread count is below one.
    s.Workers = std::max(1, QThread::idealThreadCount());
    s.StopAtFirstError = true;
    TKvPdfJob job(s);
    const TKvPdfJobOutcome outcome = job.Run(host);
    TKvPdfBinding::TRun run;
    // Keeps only the file result of each document, in the order the job returned them.
    for (const TKvPdfDocumentResult& d : outcome.Documents) run.Files.push_back(d.File);
    run.Finished = outcome.Finished;
    return run;
  };
  return b;
}
