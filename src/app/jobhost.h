// What a batch job reports to, and asks of, its user interface: the command-line tool, the
// desktop progress windows and the tests each implement TKvJobHost. The jobs know nothing of
// windows or terminals.
#pragma once

#include <cstdint>
#include <string>

enum TKvFileStatus : uint8_t {
  kvfsOK = 0,      // written (or measured)
  kvfsFailed,      // could not be loaded, measured, turned or saved; nothing written
  kvfsCancelled,   // the job was cancelled before this file was saved
  kvfsNotStarted,  // the job ended (cancelled or stopped by an error) before this file began
  kvfsSkipped,     // its output existed and was left as it is (kelvane-cli --skip-existing)
};

// The outcome of one source. Its Message texts are built in app/filemessages.h.
struct TKvFileResult {
  int Index = 0;          // position in the source list
  std::string Source;     // the source path as given
  int Page = 0;           // the page of a document of several pages (from 1); 0 for a file
  std::string Output;     // the output path ("" when measuring or nothing was planned)
  double Angle = 0;       // measured skew in degrees (positive: lines descend to the right)
  bool Measured = false;  // the angle was measured (the page loaded and could be measured)
  TKvFileStatus Status = kvfsFailed;
  std::string Message;  // "" when OK; otherwise one line naming the file and the reason
};

// A job calls its host only from the thread that runs the job. The host clears its cancel flag
// before each run and closes its progress display when the run returns. The calls with a body
// are for what only some jobs show (the PDF job's phase line, its Cancel button that a cleanup
// disables, its captioned error box); a host without such a display leaves them as they are.
class TKvJobHost {
 public:
  virtual ~TKvJobHost() = default;
  // The file now being worked on (its full path as listed).
  virtual void ShowCurrentPath(const std::string& path) = 0;
  // The gauge's new position, 0 .. 100.
  virtual void SetGauge(int progress) = 0;
  // The phase of the current file ("Fix skew -- Page 3").
  virtual void ShowPhase(const std::string& /*text*/) {}
  // Let the user interface handle pending events (e.g. a Cancel click).
  virtual void ProcessEvents() {}
  // Whether the user may ask to cancel now; a job turns it off around steps it must finish.
  virtual void EnableCancel(bool /*enabled*/) {}
  // Whether the user asked to cancel; polled at the job's cancel points.
  virtual bool CancelRequested() = 0;
  // One file is finished; called in list order.
  virtual void FileFinished(const TKvFileResult& result) = 0;
  // A plain message to the user ("Done!").
  virtual void ShowMessage(const std::string& text) = 0;
  // An error that ends the job, shown as the platform shows an error it did not expect.
  virtual void ShowError(const std::string& text) = 0;
  // An error that ends the job, with the caption of the box that shows it ("Error!"). A host
  // without captions shows the text alone.
  virtual void ShowError(const std::string& text, const std::string& /*caption*/) {
    ShowError(text);
  }
};
