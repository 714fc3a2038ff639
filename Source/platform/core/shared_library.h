// Loading shared libraries (plug-ins) at run time and looking up their
// exported symbols.
#pragma once

namespace Platform {

// Loads a shared library by path (its symbols stay local to it); an opaque
// handle, or null when it cannot be loaded.
void* LoadSharedLibrary(const char* pszPath);
// The address of the library's exported symbol of that name, or null.
void* FindLibraryExport(void* hLibrary, const char* pszName);
// Releases a handle that LoadSharedLibrary gave.
void FreeSharedLibrary(void* hLibrary);

}  // namespace Platform
