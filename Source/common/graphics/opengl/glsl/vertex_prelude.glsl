// Vertex prelude: precision, the GLSL 1.30 renames, the vertex attributes
// and the vertex-texture uniforms.
#ifdef GL_ES
precision highp float;
#ifdef _DISABLE_FLOAT_PRECISION_
#define lowp
#define mediump
#define highp
#endif
#else
#define lowp
#define mediump
#define highp
#endif
#ifdef _GLSL_VERSION_130_LATER_
#define attribute in
#define varying out
#define texture2D texture
#define texture3D texture
#define textureCube texture
#endif
#define _VERTEX_SHADER 1

// Groups of four bones the skinning code keeps.
#if defined(_DISABLE_BONE_OVER_0)
#define _BONE_GROUP_COUNT 0
#elif defined(_DISABLE_BONE_OVER_2) || defined(_DISABLE_BONE_OVER_4)
#define _BONE_GROUP_COUNT 1
#elif defined(_DISABLE_BONE_OVER_6) || defined(_DISABLE_BONE_OVER_8)
#define _BONE_GROUP_COUNT 2
#elif defined(_DISABLE_BONE_OVER_12)
#define _BONE_GROUP_COUNT 3
#else
#define _BONE_GROUP_COUNT 4
#endif
#if defined(_PHONG_SHADER) && !defined(_DISABLE_UV_AXIS_ATTRIBUTE)
#define _UV_AXIS_ATTRIBUTE 1
#endif

attribute highp vec3 a_vVertexPosition;
attribute mediump vec3 a_vVertexNormal;
#ifdef _UV_AXIS_ATTRIBUTE
attribute mediump vec3 a_vVertexMappingX;
attribute mediump vec3 a_vVertexMappingY;
#endif
attribute highp vec2 a_vTextureCoord;
attribute lowp vec4 a_vVertexMulColor;
attribute lowp vec3 a_vVertexAddColor;
#if !defined(_DISABLE_MORPHING) && !defined(_ENABLE_VT_INSTANCING)
attribute highp vec3 a_vMorphPosition;
attribute mediump vec3 a_vMorphNormal;
#ifdef _UV_AXIS_ATTRIBUTE
attribute mediump vec3 a_vMorphMappingX;
attribute mediump vec3 a_vMorphMappingY;
#endif
attribute highp vec2 a_vMorphTextureCoord;
attribute lowp vec4 a_vMorphMulColor;
attribute lowp vec3 a_vMorphAddColor;
#endif
#ifndef _ENABLE_VT_INSTANCING
#if _BONE_GROUP_COUNT > 0
attribute mediump vec4 a_vVertexBoneWeight0;
#endif
#if _BONE_GROUP_COUNT > 1
attribute mediump vec4 a_vVertexBoneWeight4;
#endif
#if _BONE_GROUP_COUNT > 2
attribute mediump vec4 a_vVertexBoneWeight8;
#endif
#if _BONE_GROUP_COUNT > 3
attribute mediump vec4 a_vVertexBoneWeight12;
#endif
#endif
#ifdef _ENABLE_INSTANCING
attribute highp vec4 a_matInstancingModelView0;
attribute highp vec4 a_matInstancingModelView1;
attribute highp vec4 a_matInstancingModelView2;
attribute lowp vec4 a_vInstancingMulColor;
attribute lowp vec3 a_vInstancingAddColor;
#endif

#ifdef _ENABLE_VT_INSTANCING
uniform highp sampler2D u_samplerVertex;
uniform highp vec2 u_vVertexTextureScale;
uniform bool u_bVertexMorphing;
uniform bool u_bVertexBoneInstance;
uniform highp float u_yVertexMorphingFirst;
uniform highp float u_yNormalMorphingFirst;
uniform highp float u_yVertexMorphingStride;
uniform highp float u_yVertexMorphingInstance;
uniform highp float u_xVertexMorphingInstanceStride;
uniform highp float u_yVertexBoneWeight;
uniform highp float u_yVertexBoneIndex;
uniform highp float u_yVertexBoneMatrix;
uniform highp float u_yVertexBoneMatrixStride;
#endif
