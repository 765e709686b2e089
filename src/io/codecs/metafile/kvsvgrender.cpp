// SVG to pixels through librsvg on a cairo image surface.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "image/kvrows.h"
#include "io/codecs/common/kvreasons.h"
#include "io/codecs/metafile/kvmetafileengines.h"

namespace kvmetafile {

namespace {

struct TCairoSurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct TCairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct TGObjectFree {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct TGErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// librsvg reports what it skips through GLib's log; the reader reports its own failures, and a
// library does not write to the terminal.
void SilenceRenderer() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler(
        "librsvg", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

// The document's own size in pixels; librsvg falls back to its viewBox when it has no width and
// height.
bool DocumentSize(RsvgHandle* handle, double& width, double& height) {
  gdouble w = 0, h = 0;
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h) && w > 0 && h > 0) {
    width = w;
    height = h;
    return true;
  }
  gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
  RsvgLength lw{}, lh{};
  RsvgRectangle viewBox{};
  rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &lw, &hasHeight, &lh, &hasViewBox,
                                       &viewBox);
  if (hasViewBox && viewBox.width > 0 && viewBox.height > 0) {
    width = viewBox.width;
    height = viewBox.height;
    return true;
  }
  return false;
}

}  // namespace

bool DrawSvg(const std::string& svg, const double* frame, TColor background, TKvBitmap& target,
             std::string& reason) {
  SilenceRenderer();
  const int width = target.Width(), height = target.Height();
  GError* rawError = nullptr;
  std::unique_ptr<RsvgHandle, TGObjectFree> handle(rsvg_handle_new_from_data(
      reinterpret_cast<const guint8*>(svg.data()), gsize(svg.size()), &rawError));
  std::unique_ptr<GError, TGErrorFree> error(rawError);
  if (handle == nullptr) {
    reason = kvreason::LibraryMessage("SVG renderer", error != nullptr ? error->message : "");
    return false;
  }
  double svgWidth = 0, svgHeight = 0;
  if (!DocumentSize(handle.get(), svgWidth, svgHeight)) {
    reason = "the metafile reports no size";
    return false;
  }
  std::unique_ptr<cairo_surface_t, TCairoSurfaceFree> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    reason = "out of memory for the drawing surface";
    return false;
  }
  std::unique_ptr<cairo_t, TCairoFree> cr(cairo_create(surface.get()));
  const TKvRGB bg = ColorToRGB(background);
  cairo_set_source_rgb(cr.get(), bg.Red / 255.0, bg.Green / 255.0, bg.Blue / 255.0);
  cairo_paint(cr.get());
  // The drawing is stretched to the canvas, each direction on its own, as a metafile set to a
  // new width and height plays.
  if (frame != nullptr && frame[2] != frame[0] && frame[3] != frame[1]) {
    cairo_scale(cr.get(), width / (frame[2] - frame[0]), height / (frame[3] - frame[1]));
    cairo_translate(cr.get(), -frame[0], -frame[1]);
  } else {
    cairo_scale(cr.get(), width / svgWidth, height / svgHeight);
  }
  const RsvgRectangle viewport{0, 0, svgWidth, svgHeight};
  GError* renderError = nullptr;
  const bool drawn = rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &renderError);
  if (renderError != nullptr) g_error_free(renderError);
  if (!drawn) {
    reason = "SVG renderer: the converted drawing cannot be drawn";
    return false;
  }
  cairo_surface_flush(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  // CAIRO_FORMAT_RGB24 keeps a pixel as a native-endian 32-bit 0x00RRGGBB.
  TKvRowWriter rows(target, kvAccessWrite);
  for (int y = 0; y < height; ++y) {
    const auto* src = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
    auto* dst = reinterpret_cast<TKvRGB*>(rows.Row(y));
    for (int x = 0; x < width; ++x) {
      const uint32_t p = src[x];
      dst[x] = KvRGB(uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p));
    }
  }
  return true;
}

}  // namespace kvmetafile

#if defined(__SANITIZE_ADDRESS__)
#define KV_METAFILE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_METAFILE_LSAN 1
#endif
#endif
#ifdef KV_METAFILE_LSAN
// fontconfig's configuration and font caches, which the renderer's text layout fills, live as
// long as the process (nothing here tears them down, see kvemfengine.cpp): they are not leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif
