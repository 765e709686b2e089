// The conversion of a checked metafile, in a child process.
#include <algorithm>

#include "io/codecs/metafile/kvmetafileengines.h"

namespace kvmetafile {

TKvSvgResult ConvertMetafile(const TKvMetafileCheck& check, int32_t dpi) {
  if (check.Kind == TKvMetafileKind::Emf)
    return RunInChild([&] { return EmfToSvg(check.Data); }, "EMF");
  return RunInChild(
      [&] {
        int64_t w = check.Width, h = check.Height;
        const double frame[4] = {check.FrameLeft, check.FrameTop, check.FrameRight,
                                 check.FrameBottom};
        if (!check.HasOwnSize && !WmfDisplaySize(check.Data, dpi, w, h)) w = h = 0;
        // The SVG canvas: the own size, within what the layer takes.
        constexpr int64_t kMaxCanvas = 1 << 30;
        TKvSvgResult r = WmfToSvg(check.Data, int32_t(std::clamp<int64_t>(w, 1, kMaxCanvas)),
                                  int32_t(std::clamp<int64_t>(h, 1, kMaxCanvas)),
                                  check.HasFrame ? frame : nullptr, check.UnitsPerInch);
        r.Width = w;
        r.Height = h;
        return r;
      },
      "WMF");
}

}  // namespace kvmetafile
