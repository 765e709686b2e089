// EMF to SVG through libemf2svg.
#include <emf2svg.h>

#include <cstdlib>
#include <vector>

#include "io/codecs/metafile/kvmetafileengines.h"

namespace kvmetafile {

namespace {

// What libemf2svg writes when it gives no text of its own.
constexpr const char* kEmfRefused = "EMF: the records cannot be converted";

}  // namespace

TKvSvgResult EmfToSvg(std::span<const uint8_t> emf) {
  TKvSvgResult result;
  // The converter wants writable bytes and options it does not keep.
  std::vector<char> bytes(emf.begin(), emf.end());
  // No namespace prefix: with one, the converter closes some elements without it.
  char svgNamespace[] = "";
  generatorOptions options{};
  options.nameSpace = svgNamespace;
  options.verbose = false;  // the verbose mode prints every record
  options.emfplus = true;
  options.svgDelimiter = true;
  options.imgWidth = 0;  // the drawing's own size; the renderer stretches it
  options.imgHeight = 0;
  char* out = nullptr;
  size_t length = 0;
  const int ok = emf2svg(bytes.data(), bytes.size(), &out, &length, &options);
  if (out != nullptr) {
    result.Svg.assign(out, length);
    std::free(out);
  }
  if (ok == 0 || result.Svg.empty()) {
    result.Reason = kEmfRefused;
    return result;
  }
  result.Ok = true;
  return result;
}

}  // namespace kvmetafile

// libemf2svg ends every conversion that looked up a font with FcFini, which tears down
// fontconfig's process-wide state; the SVG renderer's text layout still holds on to that state,
// and fontconfig aborts the process over it. Nothing in this program ever needs fontconfig torn
// down (the system frees it with the process), so the call is answered here and does nothing.
// The program's own definition takes the place of the library's for every caller.
extern "C" void FcFini() {}
