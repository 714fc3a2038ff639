// GLSL programs for the default program's tests: one that declares every
// uniform of the default program with its type, and every attribute in one
// of its two variants, and uses them all (so that every name is active),
// drawing the material colour, the
// material texture, the vertex colour and the effect; and one that declares
// only positions, the model-view and the material colour.
#pragma once

#include "common/graphics/opengl/mgl_opengl_shader_program.h"

namespace qgx_test {

// A vertex stage takes at most 16 inputs: the morph attributes come with
// the switch _MORPHING, the bone and instance attributes without it (the
// default program's variants are made the same way).
inline const MirelGL::SHADER_SOURCE_LINE kFullDefaultVertexMorphing = {"#define _MORPHING\n",
                                                                       nullptr, 0};
// Selects the bone and instance variant of the body, although the body never tests _BONES: it
// takes that branch because _MORPHING is missing. The input counts show why the variants are kept
// apart: seven common inputs plus four weight vectors, three instance rows and two instance
// colours make exactly 16, while the morphing variant has seven plus seven, 14. One more input
// here would pass the limit. Neither this line nor the body holds a #version, which GLSL wants
// ahead of everything but comments and white space, so a version line has to come before the
// define, and the define before the body.
inline const MirelGL::SHADER_SOURCE_LINE kFullDefaultVertexBones = {"#define _BONES\n", nullptr, 0};
// The pieces form one text and must stay in order: inputs, then uniforms and outputs, then main.
// Weights sit four to a vector, so bone 5 takes g[1][1], the second component of
// a_vVertexBoneWeight4. The weighted sum replaces p, so the weights must add up to 1 to keep the
// scale, and all-zero weights put the vertex at the origin. The instance rows are skipped when the
// first reads (0, 0, 0, 1), the value of an unbound attribute. Names with no other use are added
// into s, passed on as v_fpSum; the bone uniforms take part only without _MORPHING.
inline const MirelGL::SHADER_SOURCE_LINE kFullDefaultVertexBody[] = {
    {"in vec3 a_vVertexPosition; in vec3 a_vVertexNormal; in vec3 a_vVertexMappingX;\n"
     "in vec3 a_vVertexMappingY; in vec2 a_vTextureCoord; in vec4 a_vVertexMulColor;\n"
     "in vec3 a_vVertexAddColor;\n"
     "#ifdef _MORPHING\n"
     "in vec3 a_vMorphPosition; in vec3 a_vMorphNormal;\n"
     "in vec3 a_vMorphMappingX; in vec3 a_vMorphMappingY; in vec2 a_vMorphTextureCoord;\n"
     "in vec4 a_vMorphMulColor; in vec3 a_vMorphAddColor;\n"
     "#else\n"
     "in vec4 a_vVertexBoneWeight0;\n"
     "in vec4 a_vVertexBoneWeight4; in vec4 a_vVertexBoneWeight8; in vec4 a_vVertexBoneWeight12;\n"
     "in vec4 a_matInstancingModelView0; in vec4 a_matInstancingModelView1;\n"
     "in vec4 a_matInstancingModelView2; in vec4 a_vInstancingMulColor;\n"
     "in vec3 a_vInstancingAddColor;\n"
     "#endif\n",
     nullptr, 0},
    {"uniform mat4 u_mat4PerspectiveView; uniform mat4 u_mat4CameraView;\n"
     "uniform mat3 u_mat3CameraViewForNormal; uniform mat4 u_mat4ModelView;\n"
     "uniform mat3 u_mat3ModelViewForNormal; uniform float u_fpInverseNormal;\n"
     "uniform float u_fpBorderOffset; uniform float u_fpMorphApplication;\n"
     "uniform int u_nBoneCount; uniform mat3 u_mat3BoneRotation[16];\n"
     "uniform vec3 u_vBoneTranslate[16]; uniform sampler2D u_samplerVertex;\n"
     "uniform vec2 u_vVertexTextureScale; uniform bool u_bVertexMorphing;\n"
     "uniform bool u_bVertexBoneInstance; uniform float u_yVertexMorphingFirst;\n"
     "uniform float u_yNormalMorphingFirst; uniform float u_yVertexMorphingStride;\n"
     "uniform float u_yVertexMorphingInstance; uniform float u_xVertexMorphingInstanceStride;\n"
     "uniform float u_yVertexBoneWeight; uniform float u_yVertexBoneIndex;\n"
     "uniform float u_yVertexBoneMatrix; uniform float u_yVertexBoneMatrixStride;\n"
     "out vec4 v_vColor; out vec2 v_vTexCoord; out float v_fpSum;\n",
     nullptr, 0},
    {"void main() {\n"
     "  float s = 0.0;\n"
     "#ifdef _MORPHING\n"
     "  vec3 p = mix(a_vVertexPosition, a_vMorphPosition, u_fpMorphApplication);\n"
     "  s += a_vMorphNormal.x + a_vMorphMappingX.x + a_vMorphMappingY.x\n"
     "    + a_vMorphTextureCoord.x + a_vMorphMulColor.x + a_vMorphAddColor.x;\n"
     "#else\n"
     "  vec3 p = a_vVertexPosition;\n"
     "  s += u_fpMorphApplication;\n"
     "  if (u_nBoneCount > 0) {\n"
     "    vec4 g[4] = vec4[4](a_vVertexBoneWeight0, a_vVertexBoneWeight4, a_vVertexBoneWeight8,\n"
     "                        a_vVertexBoneWeight12);\n"
     "    vec3 k = vec3(0.0);\n"
     "    for (int i = 0; i < 16; ++i) {\n"
     "      if (i < u_nBoneCount) k += (u_mat3BoneRotation[i] * p + u_vBoneTranslate[i]) * "
     "g[i / 4][i % 4];\n"
     "    }\n"
     "    p = k;\n"
     "  }\n"
     "  if (a_matInstancingModelView0 != vec4(0.0, 0.0, 0.0, 1.0)) {\n"
     "    vec4 q = vec4(p, 1.0);\n"
     "    p = vec3(dot(a_matInstancingModelView0, q), dot(a_matInstancingModelView1, q),\n"
     "             dot(a_matInstancingModelView2, q));\n"
     "  }\n"
     "  s += a_vInstancingMulColor.x + a_vInstancingAddColor.x;\n"
     "#endif\n"
     "  vec3 n = u_mat3ModelViewForNormal * u_mat3CameraViewForNormal * a_vVertexNormal;\n"
     "  s += u_fpBorderOffset;\n"
     "  gl_Position = u_mat4PerspectiveView * u_mat4CameraView * u_mat4ModelView * vec4(p, "
     "1.0);\n"
     "  v_vColor = a_vVertexMulColor.zyxw;\n"
     "  v_vTexCoord = a_vTextureCoord;\n"
     "  s += n.x * u_fpInverseNormal + a_vVertexMappingX.x + a_vVertexMappingY.x\n"
     "    + a_vVertexAddColor.x\n"
     "    + textureLod(u_samplerVertex, u_vVertexTextureScale, 0.0).x\n"
     "    + float(u_bVertexMorphing) + float(u_bVertexBoneInstance) + u_yVertexMorphingFirst\n"
     "    + u_yNormalMorphingFirst + u_yVertexMorphingStride + u_yVertexMorphingInstance\n"
     "    + u_xVertexMorphingInstanceStride + u_yVertexBoneWeight + u_yVertexBoneIndex\n"
     "    + u_yVertexBoneMatrix + u_yVertexBoneMatrixStride;\n"
     "  v_fpSum = s;\n"
     "}\n",
     nullptr, 0},
};

inline const MirelGL::SHADER_SOURCE_LINE kFullDefaultFragment[] = {
    {"#version 130\n"
     "in vec4 v_vColor; in vec2 v_vTexCoord; in float v_fpSum; out vec4 fr_vColor;\n"
     "uniform vec3 u_vLightAmbientColor; uniform vec3 u_vLightAmbientColorMul;\n"
     "uniform int u_countLight; uniform int u_typeLighting[8]; uniform vec3 u_vLightColor[8];\n"
     "uniform float u_fpLightBrightness[8]; uniform float u_fpLightAttenuationPower[8];\n"
     "uniform vec3 u_vLightPosition[8]; uniform vec3 u_vLightDirection[8];\n"
     "uniform float u_fpLightAngle[8]; uniform float u_fpLightGradation[8];\n"
     "uniform bool u_bEnableFog; uniform vec3 u_rgbFogColor; uniform float u_zFogNear;\n"
     "uniform float u_zFogDistance; uniform int u_iEnableShadowmap; uniform int "
     "u_iEnableShadowmap2;\n"
     "uniform mat4 u_mat4PerspectiveShadowmap; uniform mat4 u_mat4PerspectiveShadowmap2;\n"
     "uniform mat4 u_mat4ModelViewShadowmap; uniform mat4 u_mat4ModelViewShadowmap2;\n"
     "uniform sampler2D u_samplerShadowmap; uniform sampler2D u_samplerShadowmap2;\n"
     "uniform vec2 u_vShadowmapUnit; uniform vec2 u_vShadowmapUnit2;\n"
     "uniform float u_fpShadowmapFixErrorGap; uniform float u_fpShadowmapFixErrorGap2;\n"
     "uniform float u_fpShadowmapVarErrorGap; uniform float u_fpShadowmapVarErrorGap2;\n"
     "uniform vec3 u_vEffectMulColor; uniform vec3 u_vEffectAddColor; uniform float "
     "u_fpEffectAlpha;\n",
     nullptr, 0},
    {"uniform bool u_bMaterialShading; uniform bool u_bMaterialToon; uniform bool "
     "u_bMaterialDoubleSide;\n"
     "uniform bool u_bMaterialTriming; uniform bool u_bMaterialNoFogEffect;\n"
     "uniform bool u_bMaterialVertexAlpha; uniform vec3 u_vMaterialMulColor;\n"
     "uniform vec3 u_vMaterialAddColor; uniform vec3 u_vMaterialMulShade; uniform vec3 "
     "u_vMaterialAddShade;\n"
     "uniform vec3 u_vMaterialSpecularColor; uniform float u_fMaterialAmbient;\n"
     "uniform float u_fMaterialDiffusion; uniform float u_fMaterialSpecular;\n"
     "uniform float u_fMaterialSpecularPow; uniform float u_fMaterialAlpha;\n"
     "uniform float u_fMaterialDeepness; uniform float u_fMaterialDeepnessPow;\n"
     "uniform float u_fMaterialReflection; uniform float u_fMaterialEmission;\n"
     "uniform vec3 u_vMaterialBackLightMul; uniform vec3 u_vMaterialBackLightAdd;\n"
     "uniform float u_cosShadeCoefficient[2]; uniform float u_fpToonShadeThreshold;\n"
     "uniform float u_fpToonShadeBrightness; uniform float u_fMaterialRimLight;\n"
     "uniform float u_fMaterialRimDeepness; uniform vec3 u_vMaterialRimColor;\n",
     nullptr, 0},
    {"uniform bool u_bMaterialTexture; uniform sampler2D u_samplerMaterialTexture;\n"
     "uniform vec2 u_vMaterialTextureScale; uniform vec2 u_vMaterialTextureBase;\n"
     "uniform float u_fpLuminousTexture; uniform sampler2D u_samplerLuminousTexture;\n"
     "uniform vec2 u_vLuminousTextureScale; uniform vec2 u_vLuminousTextureBase;\n"
     "uniform int u_typeEnvironmentMapping; uniform sampler2D u_samplerEnvironmentMapping;\n"
     "uniform samplerCube u_samplerEnvironmentCube; uniform vec2 u_vEnvMapingTextureScale;\n"
     "uniform vec2 u_vEnvMapingTextureBase; uniform int u_typeEnvironmentRefraction;\n"
     "uniform float u_fpRefractionRatio; uniform sampler2D u_samplerViewportMapping;\n"
     "uniform float u_fpNormalTexture; uniform sampler2D u_samplerNormalTexture;\n"
     "uniform vec2 u_vNormalTextureScale; uniform vec2 u_vNormalTextureBase;\n"
     "uniform float u_fpBumpHeight; uniform sampler2D u_samplerHeightTexture;\n"
     "uniform vec2 u_vHeightTextureScale; uniform vec2 u_vHeightTextureBase;\n"
     "uniform bool u_bMaterialAlphaTexture; uniform float u_fpAlphaCoefficient;\n"
     "uniform float u_fpAlphaBase; uniform sampler2D u_samplerAlphaMapping;\n"
     "uniform vec2 u_vAlphaMapingTextureScale; uniform vec2 u_vAlphaMapingTextureBase;\n"
     "uniform bool u_bMaterialSpecularTexture; uniform sampler2D u_samplerSpecularTexture;\n"
     "uniform vec2 u_vSpecularTextureScale; uniform vec2 u_vSpecularTextureBase;\n"
     "uniform mat3 u_mat3EnvironmentMapping;\n",
     nullptr, 0},
    {"void main() {\n"
     "  float s = v_fpSum + u_vLightAmbientColor.x + u_vLightAmbientColorMul.x + "
     "float(u_countLight);\n"
     "  for (int i = 0; i < 8; ++i) {\n"
     "    s += float(u_typeLighting[i]) + u_vLightColor[i].x + u_fpLightBrightness[i]\n"
     "      + u_fpLightAttenuationPower[i] + u_vLightPosition[i].x + u_vLightDirection[i].x\n"
     "      + u_fpLightAngle[i] + u_fpLightGradation[i];\n"
     "  }\n"
     "  s += float(u_bEnableFog) + u_rgbFogColor.x + u_zFogNear + u_zFogDistance\n"
     "    + float(u_iEnableShadowmap) + float(u_iEnableShadowmap2)\n"
     "    + u_mat4PerspectiveShadowmap[0].x + u_mat4PerspectiveShadowmap2[0].x\n"
     "    + u_mat4ModelViewShadowmap[0].x + u_mat4ModelViewShadowmap2[0].x\n"
     "    + texture(u_samplerShadowmap, u_vShadowmapUnit).x + texture(u_samplerShadowmap2, "
     "u_vShadowmapUnit2).x\n"
     "    + u_fpShadowmapFixErrorGap + u_fpShadowmapFixErrorGap2 + u_fpShadowmapVarErrorGap\n"
     "    + u_fpShadowmapVarErrorGap2;\n"
     "  s += float(u_bMaterialShading) + float(u_bMaterialToon) + "
     "float(u_bMaterialDoubleSide)\n"
     "    + float(u_bMaterialTriming) + float(u_bMaterialNoFogEffect) + "
     "float(u_bMaterialVertexAlpha)\n"
     "    + u_vMaterialAddColor.x + u_vMaterialAddShade.x + u_vMaterialSpecularColor.x\n"
     "    + u_fMaterialAmbient + u_fMaterialDiffusion + u_fMaterialSpecular + "
     "u_fMaterialSpecularPow\n"
     "    + u_fMaterialDeepness + u_fMaterialDeepnessPow + u_fMaterialReflection + "
     "u_fMaterialEmission\n"
     "    + u_vMaterialBackLightMul.x + u_vMaterialBackLightAdd.x + u_cosShadeCoefficient[0]\n"
     "    + u_cosShadeCoefficient[1] + u_fpToonShadeThreshold + u_fpToonShadeBrightness\n"
     "    + u_fMaterialRimLight + u_fMaterialRimDeepness + u_vMaterialRimColor.x;\n",
     nullptr, 0},
    {"  vec2 t = v_vTexCoord;\n"
     "  s += u_fpLuminousTexture + texture(u_samplerLuminousTexture, t * u_vLuminousTextureScale "
     "+ u_vLuminousTextureBase).x\n"
     "    + float(u_typeEnvironmentMapping) + texture(u_samplerEnvironmentMapping, t * "
     "u_vEnvMapingTextureScale + u_vEnvMapingTextureBase).x\n"
     "    + texture(u_samplerEnvironmentCube, u_mat3EnvironmentMapping * vec3(t, 1.0)).x\n"
     "    + float(u_typeEnvironmentRefraction) + u_fpRefractionRatio + "
     "texture(u_samplerViewportMapping, t).x\n"
     "    + u_fpNormalTexture + texture(u_samplerNormalTexture, t * u_vNormalTextureScale + "
     "u_vNormalTextureBase).x\n"
     "    + u_fpBumpHeight + texture(u_samplerHeightTexture, t * u_vHeightTextureScale + "
     "u_vHeightTextureBase).x\n"
     "    + float(u_bMaterialAlphaTexture) + u_fpAlphaCoefficient + u_fpAlphaBase\n"
     "    + texture(u_samplerAlphaMapping, t * u_vAlphaMapingTextureScale + "
     "u_vAlphaMapingTextureBase).x\n"
     "    + float(u_bMaterialSpecularTexture) + texture(u_samplerSpecularTexture, t * "
     "u_vSpecularTextureScale + u_vSpecularTextureBase).x;\n"
     "  vec4 tex = u_bMaterialTexture ? texture(u_samplerMaterialTexture, t * "
     "u_vMaterialTextureScale + u_vMaterialTextureBase) : vec4(1.0);\n"
     "  vec3 rgb = (u_vMaterialMulColor + u_vMaterialMulShade) * u_vEffectMulColor * tex.rgb * "
     "v_vColor.rgb + u_vEffectAddColor;\n"
     "  float a = u_fMaterialAlpha * u_fpEffectAlpha * tex.a;\n"
     "  fr_vColor = vec4(rgb * a, a) + vec4(clamp(s, -1.0, 1.0) * 1e-20);\n"
     "}\n",
     nullptr, 0},
};

// Positions, the model-view and the material colour only.
inline const MirelGL::SHADER_SOURCE_LINE kSparseDefaultVertex[] = {
    {"#version 130\n"
     "in vec3 a_vVertexPosition; uniform mat4 u_mat4ModelView;\n"
     "void main() { gl_Position = u_mat4ModelView * vec4(a_vVertexPosition, 1.0); }\n",
     nullptr, 0},
};
// Pairs with the sparse vertex stage: both state version 130, and no variable passes between them,
// so the whole shape gets one flat colour, (1, 0, 0) giving opaque red. Alpha is the constant 1.0,
// not a uniform. Every other default uniform is absent from the linked program, so asking for its
// location gives -1, and GL ignores a glUniform call on location -1. Adding a declaration that is
// used here would make that name active and change what the sparse case covers.
inline const MirelGL::SHADER_SOURCE_LINE kSparseDefaultFragment[] = {
    {"#version 130\n"
     "uniform vec3 u_vMaterialMulColor; out vec4 fr_vColor;\n"
     "void main() { fr_vColor = vec4(u_vMaterialMulColor, 1.0); }\n",
     nullptr, 0},
};

// Vertex-texture mode: morph deltas, bone weights, bone numbers and the
// instances' weights and bone matrices read from "u_samplerVertex" by
// vertex and instance number. Coordinates fall on texel corners; half a
// texel more samples the texel's centre. The instance rows and colour apply
// when the instance attributes are bound (an unbound attribute reads
// (0, 0, 0, 1)).
inline const MirelGL::SHADER_SOURCE_LINE kVertexTextureVertex[] = {
    {"#version 140\n"
     "in vec3 a_vVertexPosition; in vec4 a_vVertexMulColor;\n"
     "in vec4 a_matInstancingModelView0; in vec4 a_matInstancingModelView1;\n"
     "in vec4 a_matInstancingModelView2; in vec4 a_vInstancingMulColor;\n"
     "uniform mat4 u_mat4ModelView; uniform sampler2D u_samplerVertex;\n"
     "uniform vec2 u_vVertexTextureScale; uniform bool u_bVertexMorphing;\n"
     "uniform bool u_bVertexBoneInstance; uniform float u_yVertexMorphingFirst;\n"
     "uniform float u_yVertexMorphingStride; uniform float u_yVertexMorphingInstance;\n"
     "uniform float u_xVertexMorphingInstanceStride; uniform float u_yVertexBoneWeight;\n"
     "uniform float u_yVertexBoneIndex; uniform float u_yVertexBoneMatrix;\n"
     "uniform float u_yVertexBoneMatrixStride;\n"
     "out vec4 v_vColor;\n",
     nullptr, 0},
    {"vec4 texelAt(float x, float y) {\n"
     "  return textureLod(u_samplerVertex, vec2(x, y) + 0.5 * u_vVertexTextureScale, 0.0);\n"
     "}\n"
     "void main() {\n"
     "  vec2 s = u_vVertexTextureScale;\n"
     "  float v = float(gl_VertexID) * s.x;\n"
     "  float vx = fract(v), vy = floor(v) * s.y;\n"
     "  vec3 p = a_vVertexPosition;\n"
     "  if (u_bVertexMorphing) {\n"
     "    float i = float(gl_InstanceID) * u_xVertexMorphingInstanceStride;\n"
     "    float ix = fract(i), iy = floor(i) * s.y + u_yVertexMorphingInstance;\n"
     "    vec4 w = texelAt(ix, iy), t = texelAt(ix + s.x, iy);\n"
     "    vec3 q = p;\n"
     "    for (int k = 0; k < 4; ++k) {\n"
     "      if (w[k] != 0.0) q += texelAt(vx, vy + u_yVertexMorphingStride * t[k]\n"
     "                                        + u_yVertexMorphingFirst).xyz * w[k];\n"
     "    }\n"
     "    p = q;\n"
     "  }\n"
     "  if (u_bVertexBoneInstance) {\n"
     "    float row = float(gl_InstanceID) * u_yVertexBoneMatrixStride + u_yVertexBoneMatrix;\n"
     "    vec4 w = texelAt(vx, vy + u_yVertexBoneWeight), b = texelAt(vx, vy + "
     "u_yVertexBoneIndex);\n"
     "    vec4 P = vec4(p, 1.0);\n"
     "    vec3 q = vec3(0.0);\n"
     "    for (int k = 0; k < 4; ++k) {\n"
     "      if (w[k] != 0.0) {\n"
     "        float c = 3.0 * b[k] * s.x;\n"
     "        q += vec3(dot(texelAt(c, row), P), dot(texelAt(c + s.x, row), P),\n"
     "                  dot(texelAt(c + 2.0 * s.x, row), P)) * w[k];\n"
     "      }\n"
     "    }\n"
     "    p = q;\n"
     "  }\n"
     "  v_vColor = a_vVertexMulColor.zyxw;\n"
     "  if (a_matInstancingModelView0 != vec4(0.0, 0.0, 0.0, 1.0)) {\n"
     "    vec4 P = vec4(p, 1.0);\n"
     "    p = vec3(dot(a_matInstancingModelView0, P), dot(a_matInstancingModelView1, P),\n"
     "             dot(a_matInstancingModelView2, P));\n"
     "    v_vColor *= a_vInstancingMulColor.zyxw;\n"
     "  }\n"
     "  gl_Position = u_mat4ModelView * vec4(p, 1.0);\n"
     "}\n",
     nullptr, 0},
};
// Shows the colour the vertex-texture stage worked out: the vertex colour with red and blue
// swapped, times the instance colour when instance rows are bound. With a material colour of (1,
// 1, 1), a vertex colour given as (1, 0, 0) comes out blue. Alpha is forced to 1, so the alpha of
// the vertex or instance colour can't be seen in a pixel; morphing and bones show only in where
// the shape lands. v_vColor must keep the same name and type as in the vertex stage or the link
// fails, and the version matches that stage, which needs 140 for gl_InstanceID.
inline const MirelGL::SHADER_SOURCE_LINE kVertexTextureFragment[] = {
    {"#version 140\n"
     "in vec4 v_vColor; uniform vec3 u_vMaterialMulColor; out vec4 fr_vColor;\n"
     "void main() { fr_vColor = vec4(u_vMaterialMulColor * v_vColor.rgb, 1.0); }\n",
     nullptr, 0},
};

}  // namespace qgx_test
