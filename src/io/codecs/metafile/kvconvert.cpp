// The preparation of a checked metafile, in a child process.
#include "io/codecs/metafile/kvmetafileengines.h"

namespace kvmetafile {

// An EMF yields its SVG here; a WMF result carries only a verdict and a size, no drawing.
TKvSvgResult ConvertMetafile(const TKvMetafileCheck& check, int32_t dpi) {
  if (check.Kind == TKvMetafileKind::Emf)
    return RunInChild([&] { return EmfToSvg(check.Data); }, "EMF");
  return RunInChild(
      [&] {
        TKvSvgResult r;
        r.Width = check.Width;
        r.Height = check.Height;
        // With an own size the checked size stays and libwmf only tries the records; without one,
        // WmfDisplaySize measures them at dpi into Width and Height.
        r.Ok = check.HasOwnSize ? WmfPlayable(check.Data)
                                : WmfDisplaySize(check.Data, dpi, r.Width, r.Height);
        if (!r.Ok) r.Reason = "WMF: the records cannot be played";
        return r;
      },
      "WMF");
}

}  // namespace kvmetafile
