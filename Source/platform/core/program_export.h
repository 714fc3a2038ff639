// Looking names up among the exports of the program itself (the main
// executable, not the libraries it loaded), as a library finds the hooks or
// entry points that its host program provides.
#pragma once

namespace Platform {

// The address of the exported symbol of that name in the main executable,
// or null when the executable does not export it (a symbol that only a
// loaded library defines is not the program's). Programs export their
// symbols when they are linked with their dynamic symbol table filled
// (`-rdynamic`).
void* FindProgramExport(const char* pszName);

}  // namespace Platform
