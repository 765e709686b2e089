/*
 * Fills the format table from its built-in rows, then installs the codec slots.
 */
#include "io/kvlibrary.h"

#include "io/kvformats.h"
#include "io/kvformattable.h"

void KvInitLibrary() {
  KvFillFormatTable();
  KvInstallCodecSlots();
}
