/*
 * Turns the job's results into the command line's report, as tab-separated text or a JSON array,
 * and formats single values (angle, confidence, status, message) for terminal lines too.
 * ReportRows first splits a file of several pages into a row per page. KvReportTsv and
 * KvReportJson then render every row through the same helpers, so both forms carry the same
 * columns and values. KvWriteReport picks the form from the path's extension and writes the whole
 * text at once.
 */
#include "app/cli/clireport.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/outputname.h"

namespace {

// These are the most decimals printed: trailing zeros are stripped afterwards.
constexpr int kAngleDecimals = 4;
constexpr int kConfidenceDecimals = 2;

// TSV fields cannot hold tabs or line breaks; they become blanks.
std::string TsvField(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Names are bytes, not always UTF-8: bytes that are not valid UTF-8 become U+FFFD, so the report
// stays valid JSON whatever the file names.
std::string DumpJson(const nlohmann::ordered_json& value) {
  // Indent -1 gives one compact line per object, and ensure_ascii false keeps valid UTF-8 names as
  // they are instead of escaping them.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The page column: the page of a document, empty for a file of one page.
std::string PageText(const TKvFileResult& r) {
  // Page 0 marks a whole file; page rows carry numbers from 1.
  return r.Page > 0 ? std::to_string(r.Page) : std::string();
}

// The rows of the report: a file of several pages gives a row per page worked on (page from 1),
// with the file's output; a single-page file (and a PDF page row) stays as it is.
std::vector<TKvFileResult> ReportRows(const std::vector<TKvFileResult>& files) {
  std::vector<TKvFileResult> rows;
  for (const TKvFileResult& r : files) {
    if (r.Pages.empty()) {
      rows.push_back(r);
      continue;
    }
    for (const TKvPageResult& page : r.Pages) {
      TKvFileResult row;
      row.Index = r.Index;
      row.Source = r.Source;
      row.Output = r.Output;
      // Page results count from 0 and the report counts from 1, so the first page becomes 1, which
      // PageText then shows.
      row.Page = page.Page + 1;
      row.Angle = page.Angle;
      row.Measured = page.Measured;
      row.Status = page.Status;
      row.Message = page.Message;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace

std::string KvFormatAngle(double degrees) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", kAngleDecimals, degrees);
  std::string s = buf;
  // For example, 1.2500 becomes "1.25" and 2.0000 becomes "2".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A tiny negative such as -0.00003 prints as "-0.0000", which strips to "-0" and is shown as
  // "0".
  if (s == "-0") s = "0";
  return s;
}

std::string KvFormatConfidence(const TKvFileResult& r) {
  if (!r.FineMeasured) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", kConfidenceDecimals, r.Confidence);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string KvRowMessage(const TKvFileResult& r) {
  // The note fills the column only for an OK row without a message, so a failure's message is
  // never hidden by a note.
  return r.Message.empty() && r.Status == kvfsOK ? r.Note : r.Message;
}

bool KvHasAngle(const TKvFileResult& r) {
  return r.Measured;
}

const char* KvStatusText(TKvFileStatus status) {
  switch (status) {
    case kvfsOK:
      return "ok";
    case kvfsFailed:
      return "failed";
    case kvfsCancelled:
      return "cancelled";
    case kvfsNotStarted:
      return "not started";
    case kvfsSkipped:
      return "skipped";
  }
  // Reached only for a value outside the named statuses.
  return "failed";
}

std::string KvReportTsv(const std::vector<TKvFileResult>& results) {
  const std::vector<TKvFileResult> files = ReportRows(results);
  std::string out = "source\tpage\tangle\toutput\tstatus\tmessage\tconfidence\n";
  for (const TKvFileResult& r : files) {
    // A failed or skipped row leaves the output blank, even when an output path is set.
    const bool written = r.Status == kvfsOK && !r.Output.empty();
    out += TsvField(r.Source) + "\t" + PageText(r) + "\t" +
           (KvHasAngle(r) ? KvFormatAngle(r.Angle) : "") + "\t" +
           (written ? TsvField(r.Output) : "") + "\t" + KvStatusText(r.Status) + "\t" +
           TsvField(KvRowMessage(r)) + "\t" + KvFormatConfidence(r) + "\n";
  }
  return out;
}

nlohmann::ordered_json KvResultJson(const TKvFileResult& r) {
  const bool written = r.Status == kvfsOK && !r.Output.empty();
  nlohmann::ordered_json row;
  row["source"] = r.Source;
  row["page"] = r.Page > 0 ? nlohmann::ordered_json(r.Page) : nlohmann::ordered_json(nullptr);
  // The angle as printed elsewhere (at most 4 decimals); a whole angle without a fraction.
  const double angle = std::stod(KvFormatAngle(r.Angle));
  if (!KvHasAngle(r)) {
    row["angle"] = nullptr;
  } else if (angle == std::floor(angle)) {
    row["angle"] = int64_t(angle);
  } else {
    row["angle"] = angle;
  }
  row["output"] = written ? nlohmann::ordered_json(r.Output) : nlohmann::ordered_json(nullptr);
  row["status"] = KvStatusText(r.Status);
  row["message"] = KvRowMessage(r);
  if (r.FineMeasured) {
    // Parsed from the two-decimal text, so 0.974 is stored as 0.97.
    row["confidence"] = std::stod(KvFormatConfidence(r));
  } else {
    row["confidence"] = nullptr;
  }
  return row;
}

std::string KvResultJsonLine(const TKvFileResult& result) {
  return DumpJson(KvResultJson(result));
}

std::string KvReportJson(const std::vector<TKvFileResult>& results) {
  const std::vector<TKvFileResult> files = ReportRows(results);
  std::string out = "[";
  for (size_t i = 0; i < files.size(); ++i) {
    // Each object sits on its own indented line, with the comma at the start of the following one;
    // no rows gives "[]".
    out += i == 0 ? "\n  " : ",\n  ";
    out += DumpJson(KvResultJson(files[i]));
  }
  out += files.empty() ? "]\n" : "\n]\n";
  return out;
}

std::string KvPlainText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass through unchanged; ESC (0x1b) becomes
  // "\x1b".
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out;
}

bool KvWriteReport(const std::string& path, const std::vector<TKvFileResult>& files,
                   std::string& error) {
  // "report.JSON" gives JSON; any other extension, or none, gives TSV.
  const bool json = KvSameTextCaseBlind(KvFileExt(path), ".json");
  const std::string text = json ? KvReportJson(files) : KvReportTsv(files);
  // Binary mode writes the newlines unchanged, and trunc replaces any earlier report.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f.write(text.data(), std::streamsize(text.size()));
  if (f) f.close();
  // A failed open, write or close all end here with the same message.
  if (!f) {
    error = path + ": cannot write: " + std::strerror(errno);
    return false;
  }
  return true;
}
