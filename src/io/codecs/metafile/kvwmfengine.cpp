// WMF rendering through libwmf's raster (gd) device layer.
//
// The layer draws in true colour onto an image it makes itself, without smoothing, much as the
// platform's player draws onto a bitmap. It paints that image white before the first record;
// the reader needs its own background (the load's background, then the key colour of the
// transparency pass), so the layer's page-begin step is wrapped: after it, the page is filled
// with the colour asked for through the layer's own rectangle drawing, called as libwmf's player
// calls it (the device-layer interface of libwmf/ipa.h: a device context with a solid brush and
// no pen, corners in device units). Nothing here depends on how the layer keeps its image.
// This runs in the child process of a conversion only (kvconvertchild.h).
#include <libwmf/api.h>
#include <libwmf/defs.h>
#include <libwmf/gd.h>
#include <libwmf/ipa.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "io/codecs/metafile/kvmetafileengines.h"

namespace kvmetafile {

namespace {

// libwmf keeps quiet (no error or debug text on the terminal), passes over what it calls
// non-fatal faults as a lenient player does, and draws through the raster layer.
constexpr unsigned long kWmfOptions =
    WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;

// One libwmf session over a copy of the file (the library wants writable bytes).
class TWmfSession {
 public:
  explicit TWmfSession(std::span<const uint8_t> wmf) : bytes_(wmf.begin(), wmf.end()) {
    wmfAPI_Options options{};
    options.function = wmf_gd_function;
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
  if (unitsPerInch <= 0) return drawn;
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

// The page-begin step of the layer and the colour the page is filled with after it. One
// rendering at a time runs in a child process, so plain statics serve.
void (*gLayerBegin)(wmfAPI*) = nullptr;
wmfRGB gPageColour{};

void BeginOnBackground(wmfAPI* api) {
  gLayerBegin(api);
  if (api->err != wmf_E_None) return;
  const wmf_gd_t* device = WMF_GD_GetData(api);
  auto* functions = static_cast<wmfFunctionReference*>(api->function_reference);
  wmfBrush brush{};
  brush.lbStyle = BS_SOLID;
  brush.lbColor = gPageColour;
  wmfPen pen{};
  pen.lopnStyle = PS_NULL;
  wmfDC dc{};
  dc.brush = &brush;
  dc.pen = &pen;
  dc.ROPmode = R2_COPYPEN;
  dc.bgcolor = gPageColour;
  wmfDrawRectangle_t page{};
  page.dc = &dc;
  page.TL = device->bbox.TL;  // the layer maps the box onto the whole image
  page.BR = device->bbox.BR;
  functions->draw_rectangle(api, &page);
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

bool WmfPlayable(std::span<const uint8_t> wmf) {
  TWmfSession session(wmf);
  wmfD_Rect box{};
  return session.Scan(box);
}

TKvSvgResult WmfRender(std::span<const uint8_t> wmf, const double* frame, double unitsPerInch,
                       int32_t width, int32_t height, TColor background) {
  TKvSvgResult result;
  TWmfSession session(wmf);
  wmfD_Rect box{};
  if (!session.Scan(box)) {
    result.Reason = "WMF: the records cannot be played";
    return result;
  }
  if (frame != nullptr) box = PictureBox(box, frame, unitsPerInch);
  wmfAPI* api = session.Api();
  wmf_gd_t* device = WMF_GD_GetData(api);
  device->type = wmf_gd_image;
  device->bbox = box;
  device->width = unsigned(width);
  device->height = unsigned(height);
  auto* functions = static_cast<wmfFunctionReference*>(api->function_reference);
  gLayerBegin = functions->device_begin;
  const TKvRGB bg = ColorToRGB(background);
  gPageColour = wmfRGB{bg.Red, bg.Green, bg.Blue};
  functions->device_begin = BeginOnBackground;
  const wmf_error_t played = wmf_play(api, 0, &box);
  const int* pixels = device->gd_image != nullptr ? wmf_gd_image_pixels(device->gd_image) : nullptr;
  if (played != wmf_E_None || pixels == nullptr) {
    result.Reason = "WMF: the records cannot be played";
    return result;
  }
  // kv24RGB rows, top row first, no padding.
  const size_t count = size_t(width) * size_t(height);
  result.Svg.resize(count * 3);
  for (size_t i = 0; i < count; ++i) {
    const int p = pixels[i];
    result.Svg[3 * i] = char(p & 0xFF);
    result.Svg[3 * i + 1] = char((p >> 8) & 0xFF);
    result.Svg[3 * i + 2] = char((p >> 16) & 0xFF);
  }
  result.Ok = true;
  return result;
}

}  // namespace kvmetafile
