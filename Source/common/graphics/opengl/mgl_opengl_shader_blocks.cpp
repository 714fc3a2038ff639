// Lookup of the packed GLSL source blocks.
#include "common/graphics/opengl/mgl_opengl_shader_blocks.h"

#include <cstring>

namespace MirelGL {

// Finds packed source blocks by binary search and turns a hit into a source line that points at
// the table's own bytes. The search holds only while the table is sorted in strcmp order. A null
// or unknown name gives null, which mglShaderBlockLine turns into an empty text line.
const MGL_SHADER_BLOCK* mglFindShaderBlock(const char* pszName) {
    if (pszName == nullptr) {
        return nullptr;
    }
    uint32_t nLow = 0, nHigh = g_nShaderBlocks;
    while (nLow < nHigh) {
        const uint32_t nMiddle = (nLow + nHigh) / 2;
        const int nOrder = std::strcmp(g_mglShaderBlocks[nMiddle].pszName, pszName);
        if (nOrder == 0) {
            return &g_mglShaderBlocks[nMiddle];
        }
        if (nOrder < 0) {
            nLow = nMiddle + 1;
        } else {
            // The upper end is exclusive, so nMiddle itself drops out here.
            nHigh = nMiddle;
        }
    }
    return nullptr;
}

uint32_t mglGetShaderBlockCount() {
    return g_nShaderBlocks;
}

const MGL_SHADER_BLOCK* mglGetShaderBlock(uint32_t nIndex) {
    return nIndex < g_nShaderBlocks ? &g_mglShaderBlocks[nIndex] : nullptr;
}

SHADER_SOURCE_LINE mglShaderBlockLine(const char* pszName) {
    const MGL_SHADER_BLOCK* pBlock = mglFindShaderBlock(pszName);
    if (pBlock == nullptr) {
        return SHADER_SOURCE_LINE{"", nullptr, 0};
    }
    return SHADER_SOURCE_LINE{nullptr, pBlock->pBytes, pBlock->nBytes};
}

}  // namespace MirelGL
