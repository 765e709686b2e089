// WMF to SVG through libwmf's SVG device layer.
#include <libwmf/api.h>
#include <libwmf/svg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>
#include <vector>

#include "io/codecs/metafile/kvmetafileengines.h"

namespace kvmetafile {

namespace {

// A byte of the file's text as UTF-8: ASCII as it is, other bytes as the Latin-1 characters
// they are in the ANSI code page, control characters (not allowed in XML) as spaces.
void AppendTextByte(std::string& out, uint8_t c) {
  if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
    out += ' ';
  } else if (c < 0x80) {
    out += char(c);
  } else {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string CleanWmfSvg(const std::string& svg) {
  // libwmf writes the text of a text element as the file has it, between the start tag's ">"
  // and "</text>"; everything else it writes itself (font names aside, which go through
  // AppendTextByte like all bytes).
  static constexpr std::string_view kTextStart = "<text", kTextEnd = "</text>";
  std::string out;
  out.reserve(svg.size() + svg.size() / 16);
  size_t pos = 0;
  while (pos < svg.size()) {
    const size_t start = svg.find(kTextStart, pos);
    if (start == std::string::npos) break;
    // The start tag ends at the first ">" outside quotes.
    size_t tagEnd = start;
    char quote = 0;
    for (; tagEnd < svg.size(); ++tagEnd) {
      const char c = svg[tagEnd];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    const size_t end = tagEnd < svg.size() ? svg.find(kTextEnd, tagEnd) : std::string::npos;
    if (end == std::string::npos) break;
    for (size_t i = pos; i <= tagEnd; ++i) AppendTextByte(out, uint8_t(svg[i]));
    for (size_t i = tagEnd + 1; i < end; ++i) {
      const char c = svg[i];
      if (c == '&')
        out += "&amp;";
      else if (c == '<')
        out += "&lt;";
      else if (c == '>')
        out += "&gt;";
      else
        AppendTextByte(out, uint8_t(c));
    }
    out += kTextEnd;
    pos = end + kTextEnd.size();
  }
  for (size_t i = pos; i < svg.size(); ++i) AppendTextByte(out, uint8_t(svg[i]));
  // The layer draws polygons half-transparent; a metafile's fills cover what is under them.
  static constexpr std::string_view kHalfFill = "fill-opacity:0.5;";
  for (size_t at = out.find(kHalfFill); at != std::string::npos; at = out.find(kHalfFill, at))
    out.erase(at, kHalfFill.size());
  // The layer's inline images refer to their data through xlink:href without declaring the
  // prefix.
  static constexpr std::string_view kRoot = "<svg", kXlink = "xmlns:xlink=";
  if (out.find(kXlink) == std::string::npos) {
    const size_t root = out.find(kRoot);
    if (root != std::string::npos)
      out.insert(root + kRoot.size(), " xmlns:xlink=\"http://www.w3.org/1999/xlink\"");
  }
  return out;
}

namespace {

// libwmf keeps quiet (no error or debug text on the terminal), passes over what it calls
// non-fatal faults as a lenient player does, and draws through the SVG layer.
constexpr unsigned long kWmfOptions =
    WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;

// One libwmf session over a copy of the file (the library wants writable bytes).
class TWmfSession {
 public:
  explicit TWmfSession(std::span<const uint8_t> wmf) : bytes_(wmf.begin(), wmf.end()) {
    wmfAPI_Options options{};
    options.function = wmf_svg_function;
    if (wmf_api_create(&api_, kWmfOptions, &options) != wmf_E_None) {
      if (api_ != nullptr) wmf_api_destroy(api_);
      api_ = nullptr;
      return;
    }
    if (wmf_mem_open(api_, bytes_.data(), long(bytes_.size())) != wmf_E_None) return;
    open_ = true;
  }
  ~TWmfSession() {
    if (api_ == nullptr) return;
    if (open_) wmf_mem_close(api_);
    wmf_api_destroy(api_);
  }
  TWmfSession(const TWmfSession&) = delete;
  TWmfSession& operator=(const TWmfSession&) = delete;

  bool Ready() const { return api_ != nullptr && open_; }
  wmfAPI* Api() const { return api_; }
  // The box the records draw in, device units.
  bool Scan(wmfD_Rect& box) {
    return Ready() && wmf_scan(api_, 0, &box) == wmf_E_None && box.BR.x > box.TL.x &&
           box.BR.y > box.TL.y;
  }

 private:
  std::vector<uint8_t> bytes_;
  wmfAPI* api_ = nullptr;
  bool open_ = false;
};

// Area of a box (0 for an empty one).
double Area(const wmfD_Rect& r) {
  return std::max(0.0f, r.BR.x - r.TL.x) * double(std::max(0.0f, r.BR.y - r.TL.y));
}

// How well two boxes agree: their common area over the area they cover together (0 to 1).
double Agreement(const wmfD_Rect& a, const wmfD_Rect& b) {
  wmfD_Rect common{};
  common.TL.x = std::max(a.TL.x, b.TL.x);
  common.TL.y = std::max(a.TL.y, b.TL.y);
  common.BR.x = std::min(a.BR.x, b.BR.x);
  common.BR.y = std::min(a.BR.y, b.BR.y);
  const double both = Area(common), either = Area(a) + Area(b) - both;
  return either > 0 ? both / either : 0;
}

// The picture a placeable WMF shows is its box. libwmf places the records in device units of its
// own: points (1/72 inch) counted from the box's top left for most files, the metafile's own
// units for files that set a viewport. The box is taken in whichever of the two agrees best
// with the box the records drew in; when neither agrees at all (a drawing far off its box),
// the drawn box stands, as libwmf itself would show it.
wmfD_Rect PictureBox(const wmfD_Rect& drawn, const double* frame, double unitsPerInch) {
  constexpr double kPointsPerInch = 72;
  // At least this agreement (common area over covered area) makes a candidate the picture.
  constexpr double kMinAgreement = 0.25;
  const double w = std::abs(frame[2] - frame[0]), h = std::abs(frame[3] - frame[1]);
  wmfD_Rect points{}, units{};
  points.BR.x = float(w * kPointsPerInch / unitsPerInch);
  points.BR.y = float(h * kPointsPerInch / unitsPerInch);
  units.TL.x = float(std::min(frame[0], frame[2]));
  units.TL.y = float(std::min(frame[1], frame[3]));
  units.BR.x = float(std::max(frame[0], frame[2]));
  units.BR.y = float(std::max(frame[1], frame[3]));
  const double inPoints = Agreement(drawn, points), inUnits = Agreement(drawn, units);
  if (std::max(inPoints, inUnits) < kMinAgreement) return drawn;
  return inPoints >= inUnits ? points : units;
}

}  // namespace

bool WmfDisplaySize(std::span<const uint8_t> wmf, int32_t dpi, int64_t& width, int64_t& height) {
  TWmfSession session(wmf);
  wmfD_Rect box{};
  if (!session.Scan(box)) return false;
  unsigned int w = 0, h = 0;
  if (wmf_display_size(session.Api(), &w, &h, dpi, dpi) != wmf_E_None) return false;
  width = w;
  height = h;
  return true;
}

TKvSvgResult WmfToSvg(std::span<const uint8_t> wmf, int32_t width, int32_t height,
                      const double* boxIn, double inchUnits) {
  TKvSvgResult result;
  TWmfSession session(wmf);
  wmfD_Rect box{};
  const double* frame = boxIn;
  if (!session.Scan(box)) {
    result.Reason = "WMF: the records cannot be played";
    return result;
  }
  wmfAPI* api = session.Api();
  wmf_svg_t* device = WMF_SVG_GetData(api);
  device->out = wmf_stream_create(api, nullptr);
  if (device->out == nullptr) {
    result.Reason = "WMF: out of memory";
    return result;
  }
  device->Description = const_cast<char*>("metafile");
  if (frame != nullptr) box = PictureBox(box, frame, inchUnits);
  device->bbox = box;
  device->width = unsigned(width);
  device->height = unsigned(height);
  device->flags |= WMF_SVG_INLINE_IMAGES;
  const wmf_error_t played = wmf_play(api, 0, &box);
  char* text = nullptr;
  unsigned long length = 0;
  wmf_stream_destroy(api, device->out, &text, &length);
  device->out = nullptr;
  if (text != nullptr) {
    // The text belongs to the session's allocator, which hands it back itself.
    result.Svg.assign(text, length);
    wmf_free(api, text);
  }
  if (played != wmf_E_None || result.Svg.empty()) {
    result.Reason = "WMF: the records cannot be played";
    return result;
  }
  result.Svg = CleanWmfSvg(result.Svg);
  result.Ok = true;
  return result;
}

}  // namespace kvmetafile
