// A concrete GLSL program for tests (the uniform and matrix operations of
// the default and custom shaders do nothing here), and small valid sources.
#pragma once

#include "common/graphics/opengl/mgl_opengl_shader_program.h"

namespace qgx_test {

class TestShaderProgram : public MirelGL::MGLOpenGLShaderProgram {
public:
    using MGLOpenGLShaderProgram::MGLOpenGLShaderProgram;
    int DeclareUniform(const char16_t*, uint32_t, uint32_t) override { return -1; }
    void SetPerspectiveMatrix(const float*) override {}
    void SetScreenParameter(float, float, float) override {}
    void SetModelViewMatrix(const float*, int) override {}
};

inline const MirelGL::SHADER_SOURCE_LINE kTestVertex[] = {
    {"#version 130\n", nullptr, 0},
    {"in vec4 a_position;\n", nullptr, 0},
    {"void main() { gl_Position = a_position; }\n", nullptr, 0},
};
inline const MirelGL::SHADER_SOURCE_LINE kTestFragment[] = {
    {"#version 130\n", nullptr, 0},
    {"uniform vec4 u_color;\n", nullptr, 0},
    {"out vec4 o_color;\n", nullptr, 0},
    {"void main() { o_color = u_color; }\n", nullptr, 0},
};

}  // namespace qgx_test
