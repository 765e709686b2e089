// The per-file report of kelvane-cli, and the angle's text form.
#pragma once

#include <string>
#include <vector>

#include "app/jobhost.h"

// The angle with at most 4 decimals, trailing zeros dropped ("1.25", "-0.3", "0").
std::string KvFormatAngle(double degrees);
// Whether a result carries a measured angle (a file that failed to load has none).
bool KvHasAngle(const TKvFileResult& result);
// The fine measurement's confidence with 2 decimals ("12.5", "0.97"); "" when it did not run.
std::string KvFormatConfidence(const TKvFileResult& result);
// The message column of a row: the file's message, or for a file that went through, its note.
std::string KvRowMessage(const TKvFileResult& result);
// "ok", "failed", "cancelled", "not started" or "skipped".
const char* KvStatusText(TKvFileStatus status);

// The report: a header and a row per file, or per page of a file or document of several pages
// (source, page from 1, empty for a single page; angle, output, status, message, confidence), as
// tab-separated text, or as a JSON array of objects.
std::string KvReportTsv(const std::vector<TKvFileResult>& files);
std::string KvReportJson(const std::vector<TKvFileResult>& files);
// One file's report object on one line (--json).
std::string KvResultJsonLine(const TKvFileResult& result);
// A name or message for a terminal line: control characters escaped ("\n", "\x1b"), so that a
// name cannot split its line or move the cursor.
std::string KvPlainText(const std::string& text);
// Writes the report, picking JSON when the path ends in ".json" (any case). Returns false and
// sets `error` when the file cannot be written.
bool KvWriteReport(const std::string& path, const std::vector<TKvFileResult>& files,
                   std::string& error);
