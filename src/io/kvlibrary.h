// The library's one initialisation. Every program calls KvInitLibrary() first thing in main,
// before any file is read or written and before any thread starts: it fills the format table
// from its rows and sets the library-wide codec slots, both as the table file (io/kvformats.h)
// lists them. Nothing is registered lazily. A program that adds formats or codecs of its own
// does so right after it, still before anything runs (io/kvformattable.h).
#pragma once

void KvInitLibrary();
