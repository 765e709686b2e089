#include "io/codecs/psd/kvpsd.h"
#include "io/kvcodec.h"
TKvCodec KvPsdCodec() { return {}; }
