// The GLSL source blocks of the OpenGL back end. Each block is a file of
// plain ASCII text with CR LF line ends under glsl/ in this folder; the
// build packs them with the order-N coder of the archive format
// (tools/shader_pack) into a generated source, and a program is built from
// source lines whose block pointer names a packed block
// (mglDecodeShaderSource gives the text back).
#pragma once

#include <cstdint>

#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

struct MGL_SHADER_BLOCK {
    const char* pszName;    // the file name without folder and extension
    const uint8_t* pBytes;  // the order-N code
    uint32_t nBytes;
    uint32_t nTextBytes;  // length of the decoded text
};

// The packed blocks in name order (written by the build).
extern const MGL_SHADER_BLOCK g_mglShaderBlocks[];
extern const uint32_t g_nShaderBlocks;

// The block of that name, or null.
QGX_EXPORT const MGL_SHADER_BLOCK* mglFindShaderBlock(const char* pszName);
QGX_EXPORT uint32_t mglGetShaderBlockCount();
QGX_EXPORT const MGL_SHADER_BLOCK* mglGetShaderBlock(uint32_t nIndex);
// A source line that refers to the named block; an empty text line when no
// block has that name.
QGX_EXPORT SHADER_SOURCE_LINE mglShaderBlockLine(const char* pszName);

// Block names of the default program set, in the order they are joined.
namespace ShaderBlock {
constexpr const char* kVertexPrelude = "vertex_prelude";
constexpr const char* kFragmentPrelude = "fragment_prelude";
constexpr const char* kCommonDeclarations = "common_declarations";
constexpr const char* kLightDeclarations = "light_declarations";
constexpr const char* kTextureFunctions = "texture_functions";
constexpr const char* kShadowFunctions = "shadow_functions";
constexpr const char* kLightingFunctions = "lighting_functions";
constexpr const char* kVertexFunctions = "vertex_functions";
constexpr const char* kPixelVertexMain = "pixel_vertex_main";
constexpr const char* kVertexVertexMain = "vertex_vertex_main";
constexpr const char* kPixelFragmentMain = "pixel_fragment_main";
constexpr const char* kVertexFragmentMain = "vertex_fragment_main";
constexpr const char* kGeometryMain = "geometry_main";
}  // namespace ShaderBlock

}  // namespace MirelGL
