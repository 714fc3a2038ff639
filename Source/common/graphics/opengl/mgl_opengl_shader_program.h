// The programmable-shader interface and the GLSL program of one OpenGL
// context: its shader objects, program object, logs and a copy of the
// linked program's binary for the program cache.
#pragma once

#include <cstdint>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class S3DRenderDevice;
class S3DShaderBinary;
class MGLOpenGLShaderProgram;

// One source line: narrow text, or a compressed block (order-N coded text)
// when pBlock is set. Lines are joined as given; each carries its own line
// break.
struct SHADER_SOURCE_LINE {
    const char* pszText;
    const void* pBlock;
    uint32_t nBlockBytes;
};

// Told of each build step: 0 shader objects created, 1 sources prepared, 2
// vertex shader compiled, 3 geometry compilation begins, 4 geometry shader
// compiled, 5 fragment compilation begins, 6 fragment shader compiled, 7
// program object created (binary), 8 program object created (sources) or
// binary accepted, 9 linked, 10 ready. A failing step is told once with
// bSuccess false and ends the build.
class MGLShaderBuildListener {
public:
    virtual void OnBuildStep(MGLOpenGLShaderProgram* pProgram, int nStep, bool bSuccess) = 0;

protected:
    ~MGLShaderBuildListener() = default;
};

// The interface of every programmable shader.
class QGX_EXPORT S3DCustomShader : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(S3DCustomShader)
public:
    S3DCustomShader() = default;
    ~S3DCustomShader() override = default;

    virtual void ReleaseProgram() = 0;
    virtual const SSystem::SString& GetInfoLog() const = 0;
    virtual const SSystem::SString& GetFailedSource() const = 0;
    virtual int DeclareUniform(const char16_t* pwszName, uint32_t nType, uint32_t nCount) = 0;
    virtual int FindUniform(const char16_t* pwszName) = 0;
    virtual int SetUniform(int nIndex, uint32_t nType, const void* pData, uint32_t nCount) = 0;
    virtual int BuildProgram(const SHADER_SOURCE_LINE* pVertex, uint32_t nVertex,
                             const SHADER_SOURCE_LINE* pGeometry, uint32_t nGeometry,
                             const SHADER_SOURCE_LINE* pFragment, uint32_t nFragment,
                             MGLShaderBuildListener* pListener) = 0;
    virtual int StoreProgramBinary(S3DShaderBinary* pBinary) = 0;
    virtual int LoadProgramBinary(S3DShaderBinary* pBinary, MGLShaderBuildListener* pListener) = 0;
    virtual void ResetVertexState() = 0;
    virtual void ReleaseVertexState() = 0;
    virtual void EndDrawing() = 0;
    virtual void SetPerspectiveMatrix(const float* pMatrix) = 0;
    virtual void SetScreenParameter(float xCenter, float yCenter, float rFocal) = 0;
    virtual void SetModelViewMatrix(const float* pMatrix, int nFlags) = 0;
};

// Name table entry of LookupAttributes and LookupUniforms.
struct MGL_SHADER_NAME_ENTRY {
    int32_t* pnLocation;
    const char* pszName;
};
constexpr uint32_t kShaderAttributeCount = 23;
constexpr uint32_t kShaderUniformCount = 119;

class QGX_EXPORT MGLOpenGLShaderProgram : public S3DCustomShader {
    VSL_DECLARE_DYNAMIC(MGLOpenGLShaderProgram)
public:
    explicit MGLOpenGLShaderProgram(S3DRenderDevice* pDevice);
    // Frees texts and arrays only: the owner calls ReleaseProgram on the
    // context's thread first.
    ~MGLOpenGLShaderProgram() override = default;

    void ReleaseProgram() override;
    const SSystem::SString& GetInfoLog() const override { return m_strLog; }
    const SSystem::SString& GetFailedSource() const override { return m_strFailedSource; }
    int FindUniform(const char16_t* pwszName) override;
    int SetUniform(int nIndex, uint32_t nType, const void* pData, uint32_t nCount) override;
    // 0 success, 1 failure (also when a GL name is already set), -1 when
    // shader programs are off.
    int BuildProgram(const SHADER_SOURCE_LINE* pVertex, uint32_t nVertex,
                     const SHADER_SOURCE_LINE* pGeometry, uint32_t nGeometry,
                     const SHADER_SOURCE_LINE* pFragment, uint32_t nFragment,
                     MGLShaderBuildListener* pListener) override;
    int StoreProgramBinary(S3DShaderBinary* pBinary) override;
    int LoadProgramBinary(S3DShaderBinary* pBinary, MGLShaderBuildListener* pListener) override;
    void ResetVertexState() override {}
    void ReleaseVertexState() override {}
    void EndDrawing() override {}

    // Number of names found; each location gets its result (-1 unknown).
    uint32_t LookupAttributes(const MGL_SHADER_NAME_ENTRY* pTable, uint32_t nCount);
    uint32_t LookupUniforms(const MGL_SHADER_NAME_ENTRY* pTable, uint32_t nCount);

    GLuint GetProgram() const { return m_nProgram; }
    bool IsBinaryPresent() const { return m_bBinaryPresent != 0; }
    const std::vector<uint8_t>& GetBinary() const { return m_binary; }
    GLenum GetBinaryFormat() const { return m_nBinaryFormat; }
    const std::vector<char>& GetVertexText() const { return m_vertexText; }
    const std::vector<char>& GetFragmentText() const { return m_fragmentText; }
    const std::vector<char>& GetGeometryText() const { return m_geometryText; }

protected:
    bool WantsBinaries() const;
    bool CompileStage(GLuint nShader, const std::vector<char>& text,
                      const SSystem::SString& strSource);

    S3DRenderDevice* m_pDevice;
    GLuint m_nProgram = 0;
    GLuint m_nVertexShader = 0;
    GLuint m_nGeometryShader = 0;
    GLuint m_nFragmentShader = 0;
    uint32_t m_bBinaryPresent = 0;
    GLenum m_nBinaryFormat = 0;
    std::vector<uint8_t> m_binary;
    std::vector<char> m_vertexText, m_fragmentText, m_geometryText;
    SSystem::SString m_strFailedSource;
    SSystem::SString m_strLog;
};

// A source line as UTF-16 text (the narrow text, or the block decoded).
QGX_EXPORT SSystem::SString mglDecodeShaderSource(const SHADER_SOURCE_LINE& line);
QGX_EXPORT bool mglCheckShaderCompile(GLuint nShader, SSystem::SString& strLog);
QGX_EXPORT bool mglCheckProgramLink(GLuint nProgram, SSystem::SString& strLog);
QGX_EXPORT bool mglGetProgramBinary(GLuint nProgram, GLenum* pnFormat, std::vector<uint8_t>& bytes);
QGX_EXPORT void mglEnableVertexAttrib(GLint nLocation);
QGX_EXPORT void mglSetVertexAttrib(GLint nLocation, GLint nSize, GLenum nType,
                                   GLboolean bNormalized, GLsizei nStride, const void* pPointer,
                                   GLuint nDivisor);

}  // namespace MirelGL
