#include "app/gui/kvpdfbinding.h"

// Without the PDF job built in, the PDF tab refuses documents and has no job to run.
TKvPdfBinding KvPdfBinding() {
  return {};
}
