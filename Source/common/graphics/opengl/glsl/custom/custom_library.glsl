// Custom-shader library: the functions every custom fragment main calls.
// Joined after the default fragment blocks (prelude, declarations, texture,
// shadow and, in the per-pixel program, lighting functions).

// A coordinate offset as the material coordinate's type: with 3D material
// textures the offset's third component picks the layer.
#ifdef _ENABLE_MATERIAL_TEXTURE_3D
#define util_offset2(o) vec3((o), 0.0)
#define util_coord(o) (vec3(v_vTextureCoord, 0.0) + (o))
#else
#define util_offset2(o) (o)
#define util_coord(o) (v_vTextureCoord + (o))
#endif

#ifdef _PHONG_SHADER
void utilCustomShader(out vec4 colour, out vec4 emission, out vec3 ambient, out vec3 diffusion,
                      out vec3 specular, out vec3 normal, in vec3 position, in vec3 vnormal,
                      in tex_coord_t offset, in vec3 matMul, in vec3 matAdd, in vec3 shadeMul,
                      in vec3 shadeAdd)
{
    float alpha = v_fpVertexAlpha;
    vec3 C = v_vVertexAddColor;
    vec3 M = v_vVertexMulColor;
    vec3 E = vec3(0.0);
    tex_coord_t uv = util_coord(offset);
    if (u_bMaterialShading) {
        vec3 Vm = M;
        vec3 Va = C;
        vec3 shifted;
        alpha *= effect_lighting(M, C, E, ambient, diffusion, specular, normal, shifted, position,
                                 vnormal, uv, matMul, matAdd, shadeMul, shadeAdd, Vm, Va);
        C *= v_fpVertexAlpha;
    } else {
        alpha = texture_mapping_shader(C, E, C, M, uv, u_fpEffectAlpha * alpha);
        ambient = vec3(0.0);
        diffusion = vec3(0.0);
        specular = vec3(0.0);
        normal = vec3(0.0);
    }
    colour = vec4(C, alpha);
    emission = vec4(E, alpha);
}

void utilDefaultShader(out vec4 colour, out vec4 emission, out vec3 ambient, out vec3 diffusion,
                       out vec3 specular, out vec3 normal, in tex_coord_t offset)
{
    utilCustomShader(colour, emission, ambient, diffusion, specular, normal, v_vPosition.xyz,
                     v_vNormal, offset, u_vMaterialMulColor, u_vMaterialAddColor,
                     u_vMaterialMulShade, u_vMaterialAddShade);
}
#else
void utilDefaultShader(out vec4 colour, out vec4 emission, out vec3 ambient, out vec3 diffusion,
                       out vec3 specular, out vec3 normal, in tex_coord_t offset)
{
    vec3 C;
    vec3 E;
    float alpha = texture_mapping_shader(C, E, v_vVertexAddColor, v_vVertexMulColor,
                                         util_coord(offset), v_fpVertexAlpha);
    colour = vec4(C, alpha);
#ifdef _DISABLE_SHADING
    emission = vec4(E, alpha);
#else
    emission = vec4(E, 1.0);
#endif
    ambient = vec3(0.0);
    diffusion = vec3(0.0);
    specular = vec3(0.0);
    normal = v_vNormal;
}

void utilCustomShader(out vec4 colour, out vec4 emission, out vec3 ambient, out vec3 diffusion,
                      out vec3 specular, out vec3 normal, in tex_coord_t offset, in vec3 matMul,
                      in vec3 matAdd, in vec3 shadeMul, in vec3 shadeAdd)
{
    utilDefaultShader(colour, emission, ambient, diffusion, specular, normal, offset);
}
#endif

void utilDefaultColorEffect(out vec4 colour, in vec4 source)
{
    colour = vec4(source.rgb * v_vVertexMulColor + v_vVertexAddColor, source.a);
}

void utilTextureColor(out vec4 texel, in tex_coord_t offset)
{
    texel = tex_sample_px(u_samplerMaterialTexture,
                          tex_coord_map(util_coord(offset), u_vMaterialTextureScale,
                                        u_vMaterialTextureBase));
}

void utilTextureLuminous(out vec4 texel, in tex_coord_t offset)
{
#ifdef _LUMINOUS_TEXTURE
    if (u_fpLuminousTexture > 0.0) {
        texel = tex_sample_px(u_samplerLuminousTexture,
                              tex_coord_map(util_coord(offset), u_vLuminousTextureScale,
                                            u_vLuminousTextureBase));
    } else {
        texel = vec4(0.0);
    }
#else
    texel = vec4(0.0);
#endif
}

void utilTextureNormal(out vec4 texel, in tex_coord_t offset)
{
#ifdef _NORMAL_TEXTURE
    if (u_fpNormalTexture > 0.0) {
        texel = tex_sample_px(u_samplerNormalTexture,
                              tex_coord_map(util_coord(offset), u_vNormalTextureScale,
                                            u_vNormalTextureBase));
    } else {
        texel = vec4(0.0);
    }
#else
    texel = vec4(0.0);
#endif
}

float utilTextureAlpha(in tex_coord_t offset)
{
#ifdef _ALPHA_MAPPING
    if (u_bMaterialAlphaTexture) {
        return tex_sample_px(u_samplerAlphaMapping,
                             tex_coord_map(util_coord(offset), u_vAlphaMapingTextureScale,
                                           u_vAlphaMapingTextureBase)).r;
    }
#endif
    return 0.0;
}
