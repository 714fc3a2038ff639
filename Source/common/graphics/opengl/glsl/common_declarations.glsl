// Common declarations: constants, type macros, the varyings and every
// uniform but the light arrays.
#ifdef GL_ES
#define MAX_LIGHT_COUNT 5
#else
#define MAX_LIGHT_COUNT 8
#endif
#define LIGHT_NULL 0
#define LIGHT_AMBIENT 1
#define LIGHT_VECTOR 2
#define LIGHT_POINT 4
#define LIGHT_SPOT 6
#define LIGHT_FOG 8
#define ENV_MAPPING_NOTHING 0
#define ENV_MAPPING_HEMISPHERE 1
#define ENV_MAPPING_SPHERE 2
#define ENV_MAPPING_CUBE 3
#define ENV_MAPPING_VIEWPORT 4
#ifndef MAX_BONE_PALETTE
#if defined(_DISABLE_BONE_OVER_2)
#define MAX_BONE_PALETTE 2
#elif defined(_DISABLE_BONE_OVER_4)
#define MAX_BONE_PALETTE 4
#elif defined(_DISABLE_BONE_OVER_6)
#define MAX_BONE_PALETTE 6
#elif defined(_DISABLE_BONE_OVER_8)
#define MAX_BONE_PALETTE 8
#elif defined(_DISABLE_BONE_OVER_12)
#define MAX_BONE_PALETTE 12
#else
#define MAX_BONE_PALETTE 16
#endif
#endif

// Which optional parts a program keeps.
#if !defined(_DISABLE_SHADING) && !defined(_DISABLE_SHADOWMAPPING)
#define _SHADOW_MAP_1 1
#if !defined(_DISABLE_SHADOWMAPPING_2)
#define _SHADOW_MAP_2 1
#endif
#endif
#if !defined(_DISABLE_SHADING) && !defined(_DISABLE_LUMINOUS_TEXTURE)
#define _LUMINOUS_TEXTURE 1
#endif
#if !defined(_DISABLE_ALPHA_MAPPING)
#define _ALPHA_MAPPING 1
#endif
#ifdef _PHONG_SHADER
#if !defined(_DISABLE_ENVIRONMENT_MAPPING)
#define _ENVIRONMENT_MAPPING 1
#if !defined(_DISABLE_REFRACTION_MAPPING)
#define _REFRACTION_MAPPING 1
#endif
#endif
#if !defined(_DISABLE_NORMAL_TEXTURE)
#define _NORMAL_TEXTURE 1
#endif
#if !defined(_DISABLE_HEIGHT_TEXTURE)
#define _HEIGHT_TEXTURE 1
#endif
#if !defined(_DISABLE_SPECULAR_TEXTURE)
#define _SPECULAR_TEXTURE 1
#endif
#endif

#ifdef _ENABLE_MATERIAL_TEXTURE_3D
#define tex_sampler_t sampler3D
#define tex_coord_t mediump vec3
#define tex_sample_px texture3D
tex_coord_t tex_coord_map(tex_coord_t vCoord, highp vec2 vScale, highp vec2 vBase) {
    return vCoord * vec3(vScale, 1.0) + vec3(vBase, 0.0);
}
#else
#define tex_sampler_t sampler2D
#define tex_coord_t mediump vec2
#define tex_sample_px texture2D
tex_coord_t tex_coord_map(tex_coord_t vCoord, highp vec2 vScale, highp vec2 vBase) {
    return vCoord * vScale + vBase;
}
#endif

// A unit vector, or the zero vector left as it is (a mesh without normals
// or texture axes gives zero vectors).
mediump vec3 safe_normalize(in mediump vec3 v) {
    mediump float d = dot(v, v);
    return d > 0.0 ? v * inversesqrt(d) : v;
}

// A vertex stage followed by a geometry stage writes the geometry stage's
// input names.
#if defined(_LINK_GEOMETRY_SHADER) && defined(_VERTEX_SHADER)
#define v_vPosition g_vPosition
#define v_vPersPosition g_vPersPosition
#define v_vNormal g_vNormal
#define v_vTextureCoord g_vTextureCoord
#define v_vVertexMulColor g_vVertexMulColor
#define v_vVertexAddColor g_vVertexAddColor
#define v_fpVertexAlpha g_fpVertexAlpha
#endif

varying highp vec4 v_vPosition;
varying highp vec4 v_vPersPosition;
varying mediump vec3 v_vNormal;
#if defined(_PHONG_SHADER) && !(defined(_LINK_GEOMETRY_SHADER) && defined(_VERTEX_SHADER))
varying mediump vec3 v_vTextureAxisX;
varying mediump vec3 v_vTextureAxisY;
#endif
varying highp vec2 v_vTextureCoord;
varying mediump vec3 v_vVertexMulColor;
varying mediump vec3 v_vVertexAddColor;
varying mediump float v_fpVertexAlpha;

// Transforms and deformation.
uniform highp mat4 u_mat4PerspectiveView;
uniform highp mat4 u_mat4CameraView;
uniform highp mat3 u_mat3CameraViewForNormal;
uniform highp mat4 u_mat4ModelView;
uniform highp mat3 u_mat3ModelViewForNormal;
uniform mediump float u_fpInverseNormal;
uniform highp float u_fpBorderOffset;
#if !defined(_DISABLE_MORPHING) && !defined(_ENABLE_VT_INSTANCING)
uniform mediump float u_fpMorphApplication;
#endif
#if defined(_VERTEX_SHADER) && !defined(_ENABLE_VT_INSTANCING)
uniform int u_nBoneCount;
uniform highp mat3 u_mat3BoneRotation[MAX_BONE_PALETTE];
uniform highp vec3 u_vBoneTranslate[MAX_BONE_PALETTE];
#endif

// Ambient light, fog, shadow maps and effects.
uniform lowp vec3 u_vLightAmbientColor;
uniform lowp vec3 u_vLightAmbientColorMul;
uniform int u_countLight;
uniform bool u_bEnableFog;
uniform lowp vec3 u_rgbFogColor;
uniform highp float u_zFogNear;
uniform highp float u_zFogDistance;
#ifdef _SHADOW_MAP_1
uniform int u_iEnableShadowmap;
uniform highp mat4 u_mat4PerspectiveShadowmap;
uniform highp mat4 u_mat4ModelViewShadowmap;
uniform highp sampler2D u_samplerShadowmap;
uniform highp vec2 u_vShadowmapUnit;
uniform highp float u_fpShadowmapFixErrorGap;
uniform highp float u_fpShadowmapVarErrorGap;
#endif
#ifdef _SHADOW_MAP_2
uniform int u_iEnableShadowmap2;
uniform highp mat4 u_mat4PerspectiveShadowmap2;
uniform highp mat4 u_mat4ModelViewShadowmap2;
uniform highp sampler2D u_samplerShadowmap2;
uniform highp vec2 u_vShadowmapUnit2;
uniform highp float u_fpShadowmapFixErrorGap2;
uniform highp float u_fpShadowmapVarErrorGap2;
#endif
uniform lowp vec3 u_vEffectMulColor;
uniform lowp vec3 u_vEffectAddColor;
uniform mediump float u_fpEffectAlpha;

// Material.
uniform bool u_bMaterialShading;
uniform bool u_bMaterialDoubleSide;
uniform bool u_bMaterialTriming;
uniform bool u_bMaterialNoFogEffect;
uniform bool u_bMaterialVertexAlpha;
uniform lowp vec3 u_vMaterialMulColor;
uniform lowp vec3 u_vMaterialAddColor;
uniform lowp vec3 u_vMaterialMulShade;
uniform lowp vec3 u_vMaterialAddShade;
uniform lowp vec3 u_vMaterialSpecularColor;
uniform mediump float u_fMaterialAmbient;
uniform mediump float u_fMaterialDiffusion;
uniform mediump float u_fMaterialSpecular;
uniform mediump float u_fMaterialSpecularPow;
uniform mediump float u_fMaterialAlpha;
uniform mediump float u_fMaterialDeepness;
uniform mediump float u_fMaterialDeepnessPow;
uniform mediump float u_fMaterialEmission;
uniform lowp vec3 u_vMaterialBackLightMul;
uniform lowp vec3 u_vMaterialBackLightAdd;
uniform mediump float u_cosShadeCoefficient[2];
#ifdef _PHONG_SHADER
uniform bool u_bMaterialToon;
uniform mediump float u_fMaterialReflection;
uniform mediump float u_fpToonShadeThreshold;
uniform mediump float u_fpToonShadeBrightness;
uniform mediump float u_fMaterialRimLight;
uniform mediump float u_fMaterialRimDeepness;
uniform lowp vec3 u_vMaterialRimColor;
#endif

// Textures.
uniform bool u_bMaterialTexture;
uniform lowp tex_sampler_t u_samplerMaterialTexture;
uniform highp vec2 u_vMaterialTextureScale;
uniform highp vec2 u_vMaterialTextureBase;
#ifdef _LUMINOUS_TEXTURE
uniform mediump float u_fpLuminousTexture;
uniform lowp tex_sampler_t u_samplerLuminousTexture;
uniform highp vec2 u_vLuminousTextureScale;
uniform highp vec2 u_vLuminousTextureBase;
#endif
#ifdef _ENVIRONMENT_MAPPING
uniform int u_typeEnvironmentMapping;
#if !defined(_DISABLE_ENVIRONMENT_SPHERE)
uniform lowp sampler2D u_samplerEnvironmentMapping;
#endif
#if !defined(_DISABLE_ENVIRONMENT_CUBMAP)
uniform lowp samplerCube u_samplerEnvironmentCube;
#endif
uniform highp vec2 u_vEnvMapingTextureScale;
uniform highp vec2 u_vEnvMapingTextureBase;
uniform highp mat3 u_mat3EnvironmentMapping;
#endif
#ifdef _REFRACTION_MAPPING
uniform int u_typeEnvironmentRefraction;
uniform mediump float u_fpRefractionRatio;
#if !defined(_DISABLE_ENVIRONMENT_VIEWPORT)
uniform lowp sampler2D u_samplerViewportMapping;
#endif
#endif
#ifdef _NORMAL_TEXTURE
uniform mediump float u_fpNormalTexture;
uniform lowp tex_sampler_t u_samplerNormalTexture;
uniform highp vec2 u_vNormalTextureScale;
uniform highp vec2 u_vNormalTextureBase;
#endif
#ifdef _HEIGHT_TEXTURE
uniform mediump float u_fpBumpHeight;
uniform lowp tex_sampler_t u_samplerHeightTexture;
uniform highp vec2 u_vHeightTextureScale;
uniform highp vec2 u_vHeightTextureBase;
#endif
#ifdef _ALPHA_MAPPING
uniform bool u_bMaterialAlphaTexture;
uniform mediump float u_fpAlphaCoefficient;
uniform mediump float u_fpAlphaBase;
uniform lowp tex_sampler_t u_samplerAlphaMapping;
uniform highp vec2 u_vAlphaMapingTextureScale;
uniform highp vec2 u_vAlphaMapingTextureBase;
#endif
#ifdef _SPECULAR_TEXTURE
uniform bool u_bMaterialSpecularTexture;
uniform lowp tex_sampler_t u_samplerSpecularTexture;
uniform highp vec2 u_vSpecularTextureScale;
uniform highp vec2 u_vSpecularTextureBase;
#endif
