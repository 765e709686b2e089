// WMF to SVG through libwmf's SVG device layer.
#include <libwmf/api.h>
#include <libwmf/svg.h>

#include <memory>
#include <vector>

#include "io/codecs/metafile/kvmetafileengines.h"

namespace kvmetafile {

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

TKvSvgResult WmfToSvg(std::span<const uint8_t> wmf, int32_t width, int32_t height) {
  TKvSvgResult result;
  TWmfSession session(wmf);
  wmfD_Rect box{};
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
  result.Ok = true;
  return result;
}

}  // namespace kvmetafile
