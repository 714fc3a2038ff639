// Loading shared libraries (plug-ins) at run time and looking up their
// exported symbols.
#pragma once

#include <string>

namespace Platform {

// Loads a shared library by path (its symbols stay local to it); an opaque
// handle, or null when it cannot be loaded. A path with a folder part names
// a file, which must be a whole shared library (see below); a bare name is
// searched for along the library path.
void* LoadSharedLibrary(const char* pszPath);
// Loads the shared library that the path names, as a file: a path without
// a folder part is taken from the current folder and never searched for
// along the library path. Null when the path is empty, names no regular
// file, the file is not a whole 64-bit shared library (its header tables or
// a segment's bytes lie past the end of a file cut short: the loader would
// fault on them), or the library does not load; the reason (the loader's
// own for the last) goes to *pError.
void* LoadSharedLibraryFile(const char* pszPath, std::string* pError = nullptr);
// The address of the library's exported symbol of that name, or null.
void* FindLibraryExport(void* hLibrary, const char* pszName);
// Releases a handle that LoadSharedLibrary gave.
void FreeSharedLibrary(void* hLibrary);

}  // namespace Platform
