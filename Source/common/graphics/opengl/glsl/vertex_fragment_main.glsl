// Per-vertex fragment main (unlit and per-vertex programs): the shadow of
// the first light, the texture step, the discard below 1/128 and the
// outputs.
void main() {
    mediump vec3 c = v_vVertexAddColor;
    mediump vec3 m = v_vVertexMulColor;
#if !defined(_DISABLE_SHADING) && defined(_SHADOW_MAP_1)
    if (u_bMaterialShading && u_countLight >= 1 && u_typeLighting[0] == LIGHT_VECTOR &&
        u_iEnableShadowmap == 0) {
        mediump float fShadow = effect_light_shadow_mapping(
            0, v_vPosition.xyz, normalize(u_mat3CameraViewForNormal * u_vLightDirection[0]),
            v_vNormal);
        mediump vec3 vAmbient = u_vLightAmbientColor + vec3(u_fMaterialAmbient);
        if (u_bMaterialTexture) {
            c = (c - u_vMaterialAddShade) * fShadow + u_vMaterialAddShade;
            m = (m - (u_vMaterialMulShade + vAmbient)) * fShadow +
                (u_vMaterialMulShade + vAmbient);
        } else {
            c = (c - (u_vMaterialAddShade + vAmbient)) * fShadow +
                (u_vMaterialAddShade + vAmbient);
        }
    }
#endif
    if (!u_bMaterialShading) {
        c += u_vMaterialAddColor * m;
        m = u_vMaterialMulColor * m;
    }
    mediump vec3 vEmission;
    mediump float fAlpha =
        texture_mapping_shader(c, vEmission, c, m, v_vTextureCoord, v_fpVertexAlpha);
    if (c.r + c.g + c.b + fAlpha < 0.0078125) {
        discard;
    }
#ifdef _MULTIPLE_RENDER_TARGET
    fr_FragData[0] = vec4(c, fAlpha);
    fr_FragData[1] = vec4(vEmission, fAlpha);
#if _MULTIPLE_RENDER_TARGET > 2
    fr_FragData[2] = vec4((normalize(v_vNormal) + 1.0) * 0.5 * fAlpha, fAlpha);
#endif
#if _MULTIPLE_RENDER_TARGET > 3
    fr_FragData[3] = vec4(c, fAlpha);
#endif
#if _MULTIPLE_RENDER_TARGET > 4
    fr_FragData[4] = vec4(0.0, 0.0, 0.0, 1.0);
#endif
#if _MULTIPLE_RENDER_TARGET > 5
    fr_FragData[5] = vec4(0.0, 0.0, 0.0, 1.0);
#endif
#else
    fr_FragColor = vec4(c, fAlpha);
#endif
}
