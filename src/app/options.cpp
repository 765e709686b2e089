/*
 * Turns the text fields of the options into checked numbers and deskew settings. Parsing trims
 * blanks and accepts nothing but a whole number, building an error that quotes the text as given.
 * Typing is filtered key by key per field. Validate checks the fields in a fixed order and reports
 * the first field that fails, with its message, while ReadDeskewSettings only parses and writes
 * its output once every number has parsed.
 */
#include "app/options.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace {

constexpr int32_t kAngleRangeMax = 180;  // degrees: the widest search interval offered
constexpr double kPrecisionMax = 1.0;    // degrees: the coarsest angle step offered

// Every control byte and the space count as blank; bytes from 128 up are not blank, because of the
// unsigned cast.
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Built by appending: GCC 12 at -O3 warns falsely about "literal" + std::string.
std::string Quoted(std::string_view text, std::string_view tail) {
  std::string s(1, '\'');
  s += text;
  s += '\'';
  s += tail;
  return s;
}
std::string InvalidInteger(std::string_view text) {
  return Quoted(text, " is not a valid integer value");
}
std::string InvalidFloat(std::string_view text) {
  return Quoted(text, " is not a valid floating point value");
}

// Accepts [sign] digits [. digits] [(e|E) [sign] digits] with at least one mantissa digit.
bool IsDecimalSyntax(std::string_view s) {
  // Digits after the point count toward the mantissa, so ".5", "1." and "1.5e-3" pass, while ".",
  // "1e" and "1e+" fail.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

TKvOptionsCheck Fail(TKvOptionsField field, std::string message) {
  return TKvOptionsCheck{false, field, opDeskew, std::move(message)};
}

}  // namespace

std::string_view KvTrim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool KvStrToInt(std::string_view text, int32_t& value, std::string& error) {
  std::string_view s = KvTrim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Refuses text without a leading digit after one sign, such as "", "-" or "+-5", before
  // from_chars sees it.
  if (s.empty() || !IsDigit(s.front())) {
    error = InvalidInteger(text);
    return false;
  }
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // The negative limit is 2147483648, one past INT32_MAX, so "-2147483648" is accepted. The 64-bit
  // magnitude holds it, and a magnitude too big even for int64 comes back from from_chars as an
  // error.
  const int64_t limit = negative ? -int64_t(INT32_MIN) : int64_t(INT32_MAX);
  if (ec != std::errc() || end != s.data() + s.size() || magnitude > limit) {
    error = InvalidInteger(text);
    return false;
  }
  value = int32_t(negative ? -magnitude : magnitude);
  return true;
}

bool KvStrToFloat(std::string_view text, double& value, std::string& error) {
  std::string_view s = KvTrim(text);
  if (!IsDecimalSyntax(s)) {
    error = InvalidFloat(text);
    return false;
  }
  if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no plus sign
  double parsed = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
  // A value that overflows a double, such as "1e999", is refused as invalid rather than taken as
  // infinity.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(parsed)) {
    error = InvalidFloat(text);
    return false;
  }
  value = parsed;
  return true;
}

void TKvOptions::SetDefaults() {
  TempPpm = true;
  ResampleWidth = kDefaultResampleWidth;
  AngleRange = kDefaultAngleRange;
  Precision = kDefaultPrecision;
  EdgeDetect = true;
  FineMeasure = false;
  SmoothRotation = false;
}

bool TKvOptions::AcceptsKey(TKvOptionsField field, char key) {
  // Backspace is taken by every real field, including the numeric ones, whose other keys are
  // digits only.
  if (key == kBackspace) return field != ofNone;
  switch (field) {
    case ofResampleWidth:
    case ofAngleRange:
      return IsDigit(key);
    case ofPrecision:
      return IsDigit(key) || key == '.';
    case ofPrefix:
      return IsAsciiLetter(key) || IsDigit(key) || key == '-' || key == '_';
    case ofNone:
      break;
  }
  return false;
}

void TKvOptions::TypeKey(TKvOptionsField field, char key) {
  std::string* text = nullptr;
  switch (field) {
    case ofResampleWidth:
      text = &ResampleWidth;
      break;
    case ofAngleRange:
      text = &AngleRange;
      break;
    case ofPrecision:
      text = &Precision;
      break;
    case ofPrefix:
      text = &Prefix;
      break;
    case ofNone:
      return;
  }
  // The field's text pointer is set before this filter runs, so ofNone has already returned and
  // never reaches it.
  if (!AcceptsKey(field, key)) return;
  if (key == kBackspace) {
    if (!text->empty()) text->pop_back();
    return;
  }
  // The length cap applies only to the prefix and only to added keys; backspace was handled above,
  // so a full prefix can still be shortened.
  if (field == ofPrefix && int(text->size()) >= kPrefixMaxLength) return;
  text->push_back(key);
}

bool TKvOptions::IsValidPrefix(std::string_view text) {
  // Checks a whole prefix at once. The backspace byte is refused here explicitly, because
  // AcceptsKey lets it through for ofPrefix.
  if (int(text.size()) > kPrefixMaxLength) return false;
  for (char c : text) {
    if (c == kBackspace || !AcceptsKey(ofPrefix, c)) return false;
  }
  return true;
}

TKvOptionsCheck TKvOptions::Validate() const {
  // Checks run in this order: width, range, precision, and the first failure is returned.
  if (KvTrim(ResampleWidth).empty()) {
    return Fail(ofResampleWidth, std::string(kMsgResampleWidthEmpty));
  }
  if (KvTrim(AngleRange).empty()) return Fail(ofAngleRange, std::string(kMsgAngleRangeEmpty));
  std::string error;
  int32_t range = 0;
  if (!KvStrToInt(KvTrim(AngleRange), range, error)) return Fail(ofAngleRange, error);
  // The range must be 1 .. 180: "0", "-5" and "181" all fail.
  if (range > kAngleRangeMax || range <= 0) {
    return Fail(ofAngleRange, std::string(kMsgAngleRangeBounds));
  }
  if (KvTrim(Precision).empty()) return Fail(ofPrecision, std::string(kMsgPrecisionEmpty));
  double precision = 0;
  if (!KvStrToFloat(KvTrim(Precision), precision, error)) return Fail(ofPrecision, error);
  // Precision must lie in (0, 1]: "0" fails, "0.5" and "1" pass, "1.01" fails.
  if (precision > kPrecisionMax || !(precision > 0)) {
    return Fail(ofPrecision, std::string(kMsgPrecisionBounds));
  }
  return TKvOptionsCheck{};
}

bool TKvOptions::ReadDeskewSettings(TKvDeskewSettings& out, std::string& error) const {
  TKvDeskewSettings s;
  // No bounds are checked here. `out` stays untouched on any failure, and the error is that of the
  // first field that fails to parse, in this order.
  if (!KvStrToFloat(Precision, s.Precision, error)) return false;
  s.EdgeDetect = EdgeDetect;
  if (!KvStrToInt(AngleRange, s.AngleRange, error)) return false;
  if (!KvStrToInt(ResampleWidth, s.ResampleWidth, error)) return false;
  s.Fine = FineMeasure;
  s.Smooth = SmoothRotation;
  out = s;
  return true;
}
