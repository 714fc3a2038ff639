// A custom shader with no program, for the scene tests and fuzz targets that
// set shaders on items and spaces without an OpenGL context.
#pragma once

#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "common/system/s_string.h"

namespace scene_test {

// Nothing here reads an argument, so null pointers can be passed to any method. The int methods
// return the fixed value 0 whatever they are given, except FindUniform, which returns -1 even for
// a name that DeclareUniform has just accepted with 0. No state changes between calls, so their
// order does not matter.
class NullShader : public MirelGL::S3DCustomShader {
public:
    void ReleaseProgram() override {}
    const SSystem::SString& GetInfoLog() const override { return m_empty; }
    const SSystem::SString& GetFailedSource() const override { return m_empty; }
    int DeclareUniform(const char16_t*, uint32_t, uint32_t) override { return 0; }
    int FindUniform(const char16_t*) override { return -1; }
    int SetUniform(int, uint32_t, const void*, uint32_t) override { return 0; }
    int BuildProgram(const MirelGL::SHADER_SOURCE_LINE*, uint32_t,
                     const MirelGL::SHADER_SOURCE_LINE*, uint32_t,
                     const MirelGL::SHADER_SOURCE_LINE*, uint32_t,
                     MirelGL::MGLShaderBuildListener*) override {
        return 0;
    }
    int StoreProgramBinary(MirelGL::S3DShaderBinary*) override { return 0; }
    int LoadProgramBinary(MirelGL::S3DShaderBinary*, MirelGL::MGLShaderBuildListener*) override {
        return 0;
    }
    void ResetVertexState() override {}
    void ReleaseVertexState() override {}
    void EndDrawing() override {}
    void SetPerspectiveMatrix(const float*) override {}
    void SetScreenParameter(float, float, float) override {}
    void SetModelViewMatrix(const float*, int) override {}

private:
    // GetInfoLog and GetFailedSource return references, so the string must live as long as the
    // shader; a local would dangle.
    SSystem::SString m_empty;
};

}  // namespace scene_test
