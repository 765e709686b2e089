// The Photoshop document parameter group (Params.Psd).
#pragma once

#include <cstdint>
#include <vector>

struct TKvPsdParams {
  // Read the layers into the attached view instead of only the composite image. This system
  // keeps no layers of its own, so a load always gives the composite.
  bool LoadLayers = false;
  // Loaded layers replace the view's layers instead of being added.
  bool ReplaceLayers = true;
  // Read: the transparency index of an indexed document (-1 when it has none).
  int32_t TransparentIndex = -1;
  // The thumbnail resource as the file holds it (28-byte header, then JPEG data); written back
  // as it is. Empty when the file has none. Its decoded form belongs to the EXIF group once the
  // library has one (see the reader).
  std::vector<uint8_t> Thumbnail;
  // The EXIF resource as the file holds it (a TIFF structure); written back as it is. Decoding
  // it is for the EXIF reader the TIFF codec brings (see the reader).
  std::vector<uint8_t> Exif;
};
