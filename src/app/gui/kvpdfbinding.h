// The PDF tab's admission and job, as the PDF side of the system provides them.
#pragma once

#include "app/gui/kvmainwindow.h"

TKvPdfBinding KvPdfBinding();
