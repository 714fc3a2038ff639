// Texture functions: the material-texture step and the texture step of
// unlit drawing.
float texture_mapping(out mediump vec3 vAdderOut, in mediump vec3 vAdder, in mediump vec3 vMul,
                      in tex_coord_t vCoord, in mediump float fAlpha) {
    mediump vec4 t = tex_sample_px(
        u_samplerMaterialTexture,
        tex_coord_map(vCoord, u_vMaterialTextureScale, u_vMaterialTextureBase));
    if (u_bMaterialTriming) {
        if (t.a < 0.5) {
            t = vec4(0.0);
        } else {
            t.a = 1.0;
        }
    }
    t *= fAlpha;
#ifdef _ALPHA_MAPPING
    if (u_bMaterialAlphaTexture) {
        mediump float k = tex_sample_px(u_samplerAlphaMapping,
                                        tex_coord_map(vCoord, u_vAlphaMapingTextureScale,
                                                      u_vAlphaMapingTextureBase))
                              .r;
        t *= clamp((k - u_fpAlphaBase) * u_fpAlphaCoefficient, 0.0, 1.0);
    }
#endif
    vAdderOut = vAdder * t.a + t.rgb * vMul;
    return t.a;
}

float texture_mapping_shader(out mediump vec3 vAdderOut, out mediump vec3 vEmissionOut,
                             in mediump vec3 vAdder, in mediump vec3 vMul,
                             in tex_coord_t vCoord, in mediump float fAlpha) {
    mediump vec3 va = vAdder;
    mediump float a = fAlpha;
    // The effect's adder is faded with the untextured colour it joins (a
    // fill under a transparency, whose colour is the adder alone), as the
    // colours are premultiplied.
    mediump float fEffectAddAlpha = 1.0;
    if (u_bMaterialTexture) {
        a = texture_mapping(va, vAdder, vMul, vCoord, fAlpha);
    } else {
        va = vAdder * fAlpha;
        a = fAlpha * max(1.0 - (vMul.r + vMul.g + vMul.b) * 0.33334, 0.0);
        fEffectAddAlpha = fAlpha;
    }
    mediump vec3 e = vec3(0.0);
#ifdef _LUMINOUS_TEXTURE
    if (u_fpLuminousTexture > 0.0 && (!u_bMaterialTriming || a >= 0.5)) {
        e = tex_sample_px(u_samplerLuminousTexture,
                          tex_coord_map(vCoord, u_vLuminousTextureScale,
                                        u_vLuminousTextureBase))
                .rgb *
            u_fpLuminousTexture;
        va += e;
    }
#endif
    vAdderOut = va * u_vEffectMulColor + u_vEffectAddColor * fEffectAddAlpha;
    vEmissionOut = e + va * u_fMaterialEmission;
    return a;
}
