// The library's one initialisation. Every program calls KvInitLibrary() first thing in main,
// before any file is read or written and before any thread starts: it fills the format table
// from its rows and sets the library-wide codec slots. Nothing is registered lazily.
#pragma once

void KvInitLibrary();
