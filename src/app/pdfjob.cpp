// The PDF batch job: the phases of one document and the loop over the list.
//
// Success of every phase is judged by the tools' exit status and by the files the phase must
// produce: every rendered page, every deskewed page, every page document, and an output that
// holds as many pages as the source. Anything less fails the document; a page is never skipped
// or taken from another.
//
// The merge runs qpdf, not Ghostscript: pdfwrite decodes and re-encodes every image it copies
// (checked: a Flate 1-bit page image came out as a CCITT stream and an 8-bit gray one as other
// Flate bytes), while qpdf copies the page objects and their image streams byte for byte.
#include "app/pdfjob.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/childprocess.h"
#include "app/outputname.h"
#include "app/pagesteps.h"
#include "app/pdfpages.h"
#include "deskew/kvview.h"
#include "io/kvio.h"

namespace fs = std::filesystem;

const std::vector<std::string> kKvToolBlankedWords = {"GPL", "Ghostscript"};

namespace {

constexpr double kPointsPerInch = 72;
constexpr int kGaugeMax = 100;
constexpr int kPhases = 3;  // render, deskew, convert share the gauge of a document
constexpr int kBytesPerRenderedPixel = 3;
// A page's temporary files: its rendered image, its deskewed copy and its page document, each at
// most about the size of the raw rendered pixels (the PNG and PDF forms are compressed).
constexpr int kTempFilesPerPage = 3;
// The page size assumed when the information tool listed none (A4, points).
constexpr double kA4WidthPt = 595.28, kA4HeightPt = 841.89;
// How long the caller's thread waits for a worker before relaying events again (ms).
constexpr int kRelayPollMs = 20;
constexpr int64_t kMiB = 1024 * 1024;
constexpr mode_t kOutputMode = 0666;  // before the umask, as a file made by open() gets
constexpr double kWhiteLevel = 255;   // of a kv8g pixel (and an opaque alpha)
constexpr int kCentred = 1;           // ResizeCanvas placement
// Pages one converter run takes at most: keeps its command line short (a deskewed page's path
// is about 40 bytes) and its memory small.
constexpr int kMaxPagesPerPart = 100;

// The rendered page kind of the "Temp files" option.
struct TRenderKind {
  const char* Ext;
  const char* Device;
};
// Uncompressed: raw PPM. Compressed: PNG without alpha, so that every page has an opaque white
// background (a transparent one would turn black in converters that drop alpha).
constexpr TRenderKind kPpmKind{"ppm", "ppmraw"};
constexpr TRenderKind kPngKind{"png", "png16m"};

std::string PageFile(const std::string& folder, const std::string& stem, int page,
                     const char* ext) {
  return folder + "/" + stem + std::to_string(page) + "." + ext;
}

// Ghostscript reads "%" in an output name as the start of a format (the page number); a "%" of
// the folder itself is doubled so that the name means what it says.
std::string EscapePercent(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

std::string PageLabel(const std::string& document, int page) {
  return document + " page " + std::to_string(page);
}

// A private temporary folder, removed with everything in it when the object goes.
class TTempFolder {
 public:
  bool Make(const std::string& root, std::string& error) {
    std::string pattern = root + "/kelvane-pdf-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "Can not create tmp folder in " + root + ": " + std::strerror(errno);
      return false;
    }
    path_ = pattern;
    return true;
  }
  const std::string& Path() const { return path_; }
  void Remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }
  ~TTempFolder() { Remove(); }

 private:
  std::string path_;
};

// The output under its temporary name in the output folder: removed unless it was renamed to
// the output name, so that a failed or cancelled merge leaves nothing and replaces nothing.
class TPartialOutput {
 public:
  bool Make(const std::string& output, std::string& error) {
    std::string pattern = std::string(KvFileFolder(output)) + "." +
                          std::string(KvFileName(output)) + ".kelvane-XXXXXX";
    if (KvFileFolder(output).empty()) pattern = "./" + pattern;
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
      error =
          "cannot create a file in the output folder for " + output + ": " + std::strerror(errno);
      return false;
    }
    // mkstemp makes the file for its owner alone; the output gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, kOutputMode & ~mask);
    ::close(fd);
    path_ = pattern;
    return true;
  }
  const std::string& Path() const { return path_; }
  bool Commit(const std::string& output, std::string& error) {
    if (std::rename(path_.c_str(), output.c_str()) != 0) {
      error = "cannot rename " + path_ + " to " + output + ": " + std::strerror(errno);
      return false;
    }
    path_.clear();
    return true;
  }
  ~TPartialOutput() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
};

// Makes a rendered page as small as its content allows without losing a pixel: a page of gray
// levels becomes kv8g, one of black and white only kv1g (stored as a 1-bit image in the output).
// The renderer writes every page as RGB.
void ReduceToFewestBits(TKvView& doc) {
  TKvBitmap& page = doc.Bitmap();
  if (page.IsEmpty() || page.PixelFormat() != kv24RGB) return;
  const int w = page.Width(), h = page.Height();
  bool gray = true, bilevel = true;
  for (int y = 0; y < h && gray; ++y) {
    const uint8_t* row = page.RowPtr(y);
    for (int x = 0; x < w; ++x) {
      const uint8_t b = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2];
      if (b != g || g != r) {
        gray = false;
        break;
      }
      if (g != 0 && g != 255) bilevel = false;
    }
  }
  if (!gray) return;
  TKvBitmap reduced;
  if (!reduced.AllocateImage(w, h, bilevel ? kv1g : kv8g)) return;  // keep it as it is
  std::vector<uint8_t> src(size_t(w) * 3);
  for (int y = 0; y < h; ++y) {
    std::memcpy(src.data(), page.RowPtr(y), src.size());
    uint8_t* out = reduced.RowPtr(y);
    if (bilevel) {
      std::memset(out, 0, size_t(reduced.RowLength()));
      for (int x = 0; x < w; ++x)
        if (src[size_t(3 * x)] != 0) out[x >> 3] |= uint8_t(0x80 >> (x & 7));  // set bit: white
    } else {
      for (int x = 0; x < w; ++x) out[x] = src[size_t(3 * x)];
    }
  }
  reduced.MoveContentTo(page);
  doc.Update();
}

// The file layout a deskewed page is saved with: 1-bit gray (G4 when it goes to a TIFF), 8-bit
// gray, or RGB.
void SetPageLayout(TKvIO& io, TKvPixFormat format) {
  io.Params.BitsPerSample = format == kv1g ? 1 : 8;
  io.Params.SamplesPerPixel = format == kv1g || format == kv8g ? 1 : 3;
  io.Params.Tiff.Compression = tcG4Fax;
  io.Params.SetDpiX(kKvPdfRenderDpi);
  io.Params.SetDpiY(kKvPdfRenderDpi);
}

// Where a deskewed page of `format` goes: bilevel pages as G4 TIFF, the others as PNG.
std::string DeskewedPath(const std::string& deskewed, TKvPixFormat format) {
  if (format != kv1g) return deskewed;
  return fs::path(deskewed).replace_extension(".tif").string();
}

struct TPageHooks {
  TKvEventPump Pump;
  std::function<bool()> Cancelled;
};

// What a page step did.
struct TPageRun {
  TKvPdfPageResult Result;
  bool Cancelled = false;
};

// Deskews rendered page `page`: load it on the measuring document, measure the inner part, hand
// the page to the turning document, turn it on white and save it at the render resolution.
TPageRun DeskewPage(const std::string& document, int page, const std::string& rendered,
                    const std::string& deskewed, const TKvDeskewSettings& ds,
                    const TPageHooks& hooks, bool measureOnly = false) {
  TPageRun run;
  TKvPdfPageResult& r = run.Result;
  r.Page = page;
  const std::string label = PageLabel(document, page);
  try {
    // Fresh work documents per page: nothing of an earlier page carries over, so the pages come
    // out the same however they meet the workers.
    TKvView measure, turn;
    TKvIO& in = ViewIO(measure);
    in.LoadFromFile(rendered);
    if (in.Aborting || measure.Bitmap().IsEmpty()) {
      r.Message = label + ": the rendered page cannot be read" +
                  (in.FailureReason().empty() ? "" : ": " + in.FailureReason());
      return run;
    }
    if (hooks.Cancelled()) {
      run.Cancelled = true;
      r.Status = kvfsCancelled;
      return run;
    }
    hooks.Pump();
    ReduceToFewestBits(measure);
    const int pageWidth = measure.Bitmap().Width(), pageHeight = measure.Bitmap().Height();
    std::string failure;
    TKvMeasureDetails details;
    r.Angle = KvMeasurePage(measure, ds, hooks.Pump, &failure, &details);
    r.FineMeasured = details.Fine;
    r.Confidence = details.Confidence;
    r.Note = details.Note();
    if (!failure.empty()) {
      r.Message = label + ": cannot be measured: " + failure;
      return run;
    }
    r.Measured = true;
    if (measureOnly) {
      ::unlink(rendered.c_str());
      r.Status = kvfsOK;
      return run;
    }
    KvCopyPage(measure, turn);
    hooks.Pump();
    failure = KvTurnAndCut(turn, r.Angle, ds.Smooth);
    hooks.Pump();
    if (!failure.empty()) {
      r.Message = label + ": cannot be turned: " + failure;
      return run;
    }
    // The cut page is smaller than the rendered one: white margins around it, centred, give
    // the output page the source page's size again.
    const TKvPixFormat format = turn.Bitmap().PixelFormat();
    const double white = format == kv1g ? 1 : format == kv8g ? kWhiteLevel : double(clWhite);
    turn.Bitmap().ResizeCanvas(pageWidth, pageHeight, white, kWhiteLevel, kCentred, kCentred);
    TKvIO& out = ViewIO(turn);
    SetPageLayout(out, turn.Bitmap().PixelFormat());
    const std::string written = DeskewedPath(deskewed, turn.Bitmap().PixelFormat());
    out.SaveToFile(written);
    if (out.Aborting) {
      r.Message = label + ": cannot be saved: " + out.FailureReason();
      return run;
    }
    r.Written = written;
    // The rendered page is not needed any more; its space goes to the next files.
    ::unlink(rendered.c_str());
    r.Status = kvfsOK;
  } catch (const std::exception& e) {
    r.Status = kvfsFailed;
    r.Message = label + ": " + e.what();
  }
  return run;
}

// Runs `step` for pages 1 .. pages on `workers` threads (in the caller's thread for one), and
// hands each outcome to `report` in page order in the caller's thread. Stops handing out pages
// at the first failure or cancel. Returns false when it stopped early.
class TPageRunner {
 public:
  using TStep = std::function<TPageRun(int page, const TPageHooks& hooks)>;
  using TReport = std::function<void(const TPageRun& run)>;

  TPageRunner(TKvJobHost& host, int workers) : host_(host), workers_(std::max(1, workers)) {}

  bool Run(int pages, const TStep& step, const TReport& report) {
    if (workers_ == 1 || pages <= 1) return RunInline(pages, step, report);
    return RunThreads(pages, step, report);
  }

 private:
  bool RunInline(int pages, const TStep& step, const TReport& report) {
    const TPageHooks hooks{[&] { host_.ProcessEvents(); }, [&] { return host_.CancelRequested(); }};
    for (int n = 1; n <= pages; ++n) {
      if (host_.CancelRequested()) return false;
      const TPageRun run = step(n, hooks);
      report(run);
      if (run.Cancelled || run.Result.Status != kvfsOK) return false;
    }
    return true;
  }

  bool RunThreads(int pages, const TStep& step, const TReport& report) {
    std::mutex lock;
    std::condition_variable signal;
    std::vector<std::optional<TPageRun>> done(size_t(pages) + 1);
    std::atomic<int> next{1};
    std::atomic<bool> stop{false};
    int running = std::min(workers_, pages);
    const TPageHooks hooks{[] {}, [&] { return stop.load(); }};
    auto work = [&] {
      for (;;) {
        const int n = next.fetch_add(1);
        if (n > pages || stop.load()) break;
        TPageRun run = step(n, hooks);
        std::lock_guard<std::mutex> g(lock);
        done[size_t(n)] = std::move(run);
        signal.notify_one();
      }
      std::lock_guard<std::mutex> g(lock);
      --running;
      signal.notify_one();
    };
    std::vector<std::thread> threads;
    for (int k = std::min(workers_, pages); k > 0; --k) threads.emplace_back(work);
    bool ok = true;
    int reported = 0;
    for (bool finished = false; !finished;) {
      std::vector<TPageRun> ready;
      {
        std::unique_lock<std::mutex> g(lock);
        signal.wait_for(g, std::chrono::milliseconds(kRelayPollMs));
        while (reported < pages && done[size_t(reported) + 1].has_value()) {
          ready.push_back(std::move(*done[size_t(reported) + 1]));
          ++reported;
        }
        finished = running == 0;
      }
      for (const TPageRun& run : ready) {
        if (!ok) break;
        report(run);
        if (run.Cancelled || run.Result.Status != kvfsOK) {
          ok = false;
          stop = true;
        }
      }
      host_.ProcessEvents();
      if (host_.CancelRequested()) {
        ok = false;
        stop = true;
      }
    }
    for (std::thread& t : threads) t.join();
    return ok && reported == pages;
  }

  TKvJobHost& host_;
  int workers_;
};

// One document's run.
class TDocumentRun {
 public:
  // `source`: the document's absolute path (what the tools get); `output`: its planned output.
  TDocumentRun(const TKvPdfJobSettings& s, const TKvDeskewSettings& ds, TKvJobHost& host, int index,
               TKvPdfDocumentResult& result, const std::string& tempRoot, std::string source,
               std::string output)
      : s_(s),
        ds_(ds),
        host_(host),
        index_(index),
        count_(int(s.Documents.size())),
        r_(result),
        tempRoot_(tempRoot),
        kind_(s.Options.TempPpm ? kPpmKind : kPngKind),
        hooks_{[&host] { host.ProcessEvents(); }, [&host] { return host.CancelRequested(); }},
        source_(std::move(source)),
        output_(std::move(output)) {}

  // Returns "" when the document was written or the job was cancelled (see Cancelled()).
  std::string Run() {
    std::string error = Prepare();
    if (error.empty() && !Cancelled()) error = Render();
    if (error.empty() && !Cancelled()) error = Deskew();
    if (s_.MeasureOnly) return error;
    if (error.empty() && !Cancelled()) error = Convert();
    if (error.empty() && !Cancelled()) error = Merge();
    return error;
  }
  bool Cancelled() const { return cancelled_; }
  // Empties and removes the temporary folder.
  void Cleanup() {
    host_.ShowPhase(std::string(kKvPhaseCleanup));
    host_.EnableCancel(false);
    temp_.Remove();
    host_.ProcessEvents();
  }

 private:
  void Gauge(int page, int phase) {
    host_.SetGauge(KvPdfGauge(page, pages_, phase, index_, count_));
  }
  std::string Rendered(int n) const {
    return PageFile(temp_.Path(), std::string(kind_.Ext) + "-", n, kind_.Ext);
  }
  std::string Deskewed(int n) const {
    // PNG or G4 TIFF: lossless, and embedded by the converter as they are (a PPM it would
    // re-encode).
    return PageFile(temp_.Path(), std::string(kind_.Ext) + "2-", n, "png");
  }
  // The file deskewed page n went to.
  const std::string& Written(int n) const { return written_[size_t(n)]; }
  // Part document k: the deskewed pages of part k (PagesPerPart), in page order.
  std::string PageDocument(int k) const { return PageFile(temp_.Path(), "end-", k, "pdf"); }

  std::string Prepare() {
    host_.EnableCancel(true);
    host_.ShowCurrentPath(r_.File.Source);
    const TKvPdfInfo info = KvGetPageCount(source_, true, hooks_);
    if (!KvTrim(info.Error).empty() || info.Pages <= 0)
      return std::string(kKvPdfErrorPrefix) + std::string(KvTrim(info.Error));
    pages_ = r_.Pages = info.Pages;
    written_.assign(size_t(pages_) + 1, std::string());
    std::string error;
    if (!temp_.Make(tempRoot_, error)) return error;
    double w = kA4WidthPt, h = kA4HeightPt;
    if (!info.PageSizes.empty()) w = h = 0;
    for (const TKvPageSize& size : info.PageSizes) {
      w = std::max(w, size.Width);
      h = std::max(h, size.Height);
    }
    return KvCheckFreeSpace(temp_.Path(), int64_t(pages_) * KvPdfPageBytes(w, h));
  }

  TKvToolRun ToolRun(const TKvOutsideTool& tool, std::vector<std::string> args) const {
    TKvToolRun run;
    run.Args = {tool.Program};
    run.Args.insert(run.Args.end(), args.begin(), args.end());
    run.Package = tool.Package;
    run.Cancellable = true;
    run.BlankedWords = kKvToolBlankedWords;
    return run;
  }

  std::string Render() {
    host_.ShowPhase(std::string(kKvPhaseRender));
    // -dUseCropBox: a page is rendered as viewers show it, its crop box; the media box around it
    // would bring back what the document hides and change the page's size.
    TKvToolRun run = ToolRun(
        kKvInterpreterTool,
        {"-dSAFER", "-dNOPAUSE", "-dBATCH", "-dUseCropBox", std::string("-sDEVICE=") + kind_.Device,
         "-r" + std::to_string(kKvPdfRenderDpi), "-dFirstPage=1",
         "-dLastPage=" + std::to_string(pages_),
         "-sOutputFile=" + EscapePercent(temp_.Path()) + "/" + kind_.Ext + "-%d." + kind_.Ext,
         source_});
    // Progress: the interpreter prints "Page n" on a line of its own as it starts page n.
    run.OnLine = [&](const std::string& raw) {
      const std::string_view line = KvTrim(raw);
      constexpr std::string_view kPage = "Page ";
      if (line.substr(0, kPage.size()) != kPage) return;
      int32_t n = 0;
      std::string ignored;
      if (!KvStrToInt(line.substr(kPage.size()), n, ignored) || n < 1 || n > pages_) return;
      host_.ShowPhase(std::string(kKvPhaseRenderPage) + std::to_string(n));
      Gauge(n, 0);
    };
    const TKvToolResult result = KvRunConsoleTool(run, hooks_);
    if (result.Cancelled) {
      cancelled_ = true;
      return std::string();
    }
    if (!result.Ok()) return result.Error;
    for (int n = 1; n <= pages_; ++n) {
      if (!fs::exists(Rendered(n)))
        return PageLabel(r_.File.Source, n) + ": the interpreter rendered no image of it";
    }
    return std::string();
  }

  std::string Deskew() {
    host_.ShowPhase(std::string(kKvPhaseDeskew));
    std::string error;
    TPageRunner runner(host_, s_.Workers);
    const auto step = [&](int n, const TPageHooks& hooks) {
      TPageRun run =
          DeskewPage(r_.File.Source, n, Rendered(n), Deskewed(n), ds_, hooks, s_.MeasureOnly);
      run.Result.Document = index_;
      return run;
    };
    const auto report = [&](const TPageRun& run) {
      if (run.Cancelled) {
        cancelled_ = true;
        return;
      }
      r_.PageResults.push_back(run.Result);
      written_[size_t(run.Result.Page)] = run.Result.Written;
      if (s_.OnPageFinished) s_.OnPageFinished(run.Result);
      if (run.Result.Status != kvfsOK) {
        if (error.empty()) error = run.Result.Message;
        return;
      }
      host_.ShowPhase(std::string(kKvPhaseDeskewPage) + std::to_string(run.Result.Page));
      Gauge(run.Result.Page, 1);
    };
    if (!runner.Run(pages_, step, report) && error.empty() && !cancelled_) {
      cancelled_ = host_.CancelRequested();
    }
    return error;
  }

  // Pages per part document: as few converter runs as the workers allow, since each run
  // starts an interpreter of its own (about 0.3 s, more than converting a page).
  int PagesPerPart() const {
    const int workers = std::max(1, s_.Workers);
    return std::clamp((pages_ + workers - 1) / workers, 1, kMaxPagesPerPart);
  }
  int PartCount() const { return (pages_ + PagesPerPart() - 1) / PagesPerPart(); }

  std::string Convert() {
    host_.ShowPhase(std::string(kKvPhaseConvert));
    const std::string dpi =
        std::to_string(kKvPdfRenderDpi) + "dpix" + std::to_string(kKvPdfRenderDpi) + "dpi";
    const int perPart = PagesPerPart();
    std::string error;
    TPageRunner runner(host_, s_.Workers);
    // Part k holds pages (k - 1) * perPart + 1 .. k * perPart; its Page is its last page.
    const auto step = [&](int k, const TPageHooks& hooks) {
      const int first = (k - 1) * perPart + 1, last = std::min(k * perPart, pages_);
      TPageRun part;
      part.Result.Page = last;
      // The image's size on the page is its pixels at the render resolution: the source's
      // page size.
      std::vector<std::string> args = {"--imgsize", dpi, "-o", PageDocument(k), "--"};
      for (int n = first; n <= last; ++n) args.push_back(Written(n));
      const TKvToolResult result =
          KvRunConsoleTool(ToolRun(kKvConverterTool, args), {hooks.Pump, hooks.Cancelled});
      const std::string label = first == last ? PageLabel(r_.File.Source, first)
                                              : r_.File.Source + " pages " + std::to_string(first) +
                                                    "-" + std::to_string(last);
      if (result.Cancelled) {
        part.Cancelled = true;
      } else if (!result.Ok()) {
        part.Result.Message = label + ": " + result.Error;
      } else if (!fs::exists(PageDocument(k))) {
        part.Result.Message = label + ": the converter made no document of them";
      } else {
        part.Result.Status = kvfsOK;
        for (int n = first; n <= last; ++n) ::unlink(Written(n).c_str());
      }
      return part;
    };
    const auto report = [&](const TPageRun& run) {
      if (run.Cancelled) {
        cancelled_ = true;
        return;
      }
      if (run.Result.Status != kvfsOK) {
        if (error.empty()) error = run.Result.Message;
        return;
      }
      host_.ShowPhase(std::string(kKvPhaseConvertPage) + std::to_string(run.Result.Page));
      Gauge(run.Result.Page, 2);
    };
    if (!runner.Run(PartCount(), step, report) && error.empty() && !cancelled_) {
      cancelled_ = host_.CancelRequested();
    }
    return error;
  }

  std::string Merge() {
    host_.ShowPhase(std::string(kKvPhaseMerge));
    std::string error;
    TPartialOutput partial;
    if (!partial.Make(output_, error)) return error;
    // The same pages give the same bytes, however many part documents held them.
    std::vector<std::string> args = {"--warning-exit-0", "--deterministic-id", "--empty",
                                     "--pages"};
    for (int k = 1; k <= PartCount(); ++k) args.push_back(PageDocument(k));
    args.insert(args.end(), {"--", partial.Path()});
    const TKvToolResult result = KvRunConsoleTool(ToolRun(kKvMergeTool, args), hooks_);
    if (result.Cancelled) {
      cancelled_ = true;
      return std::string();
    }
    if (!result.Ok()) return result.Error;
    const TKvPdfInfo check = KvGetPageCount(partial.Path(), false, hooks_);
    if (!check.Error.empty()) return "the merged document cannot be read: " + check.Error;
    if (check.Pages != pages_) {
      return "the merged document holds " + std::to_string(check.Pages) + " pages instead of " +
             std::to_string(pages_);
    }
    if (host_.CancelRequested()) {
      cancelled_ = true;
      return std::string();
    }
    if (!partial.Commit(output_, error)) return error;
    return std::string();
  }

  const TKvPdfJobSettings& s_;
  const TKvDeskewSettings& ds_;
  TKvJobHost& host_;
  int index_, count_;
  TKvPdfDocumentResult& r_;
  std::string tempRoot_;
  TRenderKind kind_;
  TKvToolHooks hooks_;
  std::string source_, output_;
  int pages_ = 0;
  std::vector<std::string> written_;  // per page (from 1): its deskewed file
  bool cancelled_ = false;
  TTempFolder temp_;
};

std::string DefaultTempRoot() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && env[0] != '\0' ? env : "/tmp";
}

}  // namespace

std::string KvPdfErrorBoxText(const std::string& document, const std::string& reason) {
  return "### " + document + " ### \r" + reason;
}

int KvPdfGauge(int page, int pages, int phase, int document, int documents) {
  if (pages <= 0 || documents <= 0) return 0;
  const double g =
      ((double(page) / pages + phase) / kPhases + document) / double(documents) * kGaugeMax;
  return int(std::trunc(g));
}

int64_t KvPdfPageBytes(double widthPt, double heightPt) {
  const int64_t w = int64_t(std::ceil(widthPt / kPointsPerInch * kKvPdfRenderDpi));
  const int64_t h = int64_t(std::ceil(heightPt / kPointsPerInch * kKvPdfRenderDpi));
  return w * h * kBytesPerRenderedPixel * kTempFilesPerPage;
}

std::string KvCheckFreeSpace(const std::string& folder, int64_t needBytes) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::string();  // unknown: let the writes tell
  const int64_t freeBytes = int64_t(st.f_bavail) * int64_t(st.f_frsize);
  if (freeBytes > needBytes) return std::string();
  const int64_t needMiB = (needBytes + kMiB - 1) / kMiB;
  return "Need MORE than " + std::to_string(needMiB) + " MiB free space in " + folder +
         " to work! (" + std::to_string(freeBytes / kMiB) + " MiB free)";
}

TKvPdfPageResult KvDeskewPdfPage(const std::string& document, int page, const std::string& rendered,
                                 const std::string& deskewed, const TKvDeskewSettings& settings) {
  const TPageHooks hooks{[] {}, [] { return false; }};
  return DeskewPage(document, page, rendered, deskewed, settings, hooks).Result;
}

int TKvPdfJobOutcome::FailedCount() const {
  int n = 0;
  for (const TKvPdfDocumentResult& d : Documents) n += d.File.Status != kvfsOK;
  return n;
}

TKvPdfJob::TKvPdfJob(TKvPdfJobSettings settings) : settings_(std::move(settings)) {}

TKvPdfJobOutcome TKvPdfJob::Run(TKvJobHost& host) {
  TKvPdfJobOutcome outcome;
  const TKvPdfJobSettings& s = settings_;
  TKvDeskewSettings ds;
  std::string error;
  if (!s.Options.ReadDeskewSettings(ds, error)) {
    outcome.Aborted = true;
    host.ShowError(error);
    return outcome;
  }
  const std::string tempRoot = s.TempRoot.empty() ? DefaultTempRoot() : s.TempRoot;
  std::vector<std::string> paths;
  for (const TKvPdfDocument& d : s.Documents) paths.push_back(AbsolutePath(d.Path));
  const std::vector<TKvPlannedOutput> plan =
      KvPlanPdfOutputs(paths, AbsolutePath(s.OutputFolder), s.Options.Prefix);
  const int n = int(s.Documents.size());
  for (int d = 0; d < n && !outcome.Cancelled; ++d) {
    if (host.CancelRequested()) {
      outcome.Cancelled = true;
      break;
    }
    outcome.Documents.emplace_back();
    TKvPdfDocumentResult& r = outcome.Documents.back();
    r.File.Index = d;
    r.File.Source = s.Documents[size_t(d)].Path;
    // Measuring writes nothing: there is no output to plan or refuse.
    r.File.Output = s.MeasureOnly ? std::string() : plan[size_t(d)].Path;
    std::string reason = s.MeasureOnly ? std::string() : plan[size_t(d)].Refusal;
    TDocumentRun run(s, ds, host, d, r, tempRoot, paths[size_t(d)], plan[size_t(d)].Path);
    if (reason.empty()) {
      try {
        reason = run.Run();
      } catch (const std::exception& e) {
        reason = e.what();
        if (reason.empty()) reason = "unexpected error";
      }
    }
    run.Cleanup();
    if (run.Cancelled()) {
      outcome.Cancelled = true;
      r.File.Status = kvfsCancelled;
      r.File.Message = r.File.Source + ": cancelled";
      host.FileFinished(r.File);
      break;
    }
    if (!reason.empty()) {
      r.File.Status = kvfsFailed;
      // Every message names its document first, so that a line read on its own says which.
      r.File.Message = reason.rfind(r.File.Source, 0) == 0 ? reason : r.File.Source + ": " + reason;
      host.FileFinished(r.File);
      if (s.StopAtFirstError) {
        outcome.Aborted = true;
        host.ShowError(KvPdfErrorBoxText(r.File.Source, reason), std::string(kKvPdfErrorCaption));
        break;
      }
      continue;
    }
    r.File.Status = kvfsOK;
    host.FileFinished(r.File);
    outcome.Gauge = KvPdfGauge(0, 1, 0, d + 1, n);
    host.SetGauge(outcome.Gauge);
  }
  if (host.CancelRequested()) outcome.Cancelled = true;
  if (!outcome.Cancelled && !outcome.Aborted && outcome.FailedCount() == 0) {
    outcome.Finished = true;
    host.ShowMessage(std::string(kKvPdfFinishedMessage));
  }
  return outcome;
}
