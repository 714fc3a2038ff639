// Per-pixel fragment main: per-pixel lighting, or the texture step of
// unlit drawing; the discard below 1/128 and the outputs.
void main() {
    mediump float fAlpha = v_fpVertexAlpha;
    mediump vec3 c = v_vVertexAddColor;
    mediump vec3 m = v_vVertexMulColor;
    mediump vec3 vEmission = vec3(0.0);
    mediump vec3 vAmbient = vec3(0.0);
    mediump vec3 vDiffusion = vec3(0.0);
    mediump vec3 vSpecular = vec3(0.0);
    mediump vec3 vNormal = v_vNormal;
    highp vec3 p = v_vPosition.xyz;
    if (u_bMaterialShading) {
        mediump float a = effect_lighting(m, c, vEmission, vAmbient, vDiffusion, vSpecular,
                                          vNormal, p, v_vPosition.xyz, v_vNormal,
                                          v_vTextureCoord, u_vMaterialMulColor,
                                          u_vMaterialAddColor, u_vMaterialMulShade,
                                          u_vMaterialAddShade, m, c);
        c *= v_fpVertexAlpha;
        fAlpha *= a;
    } else {
        fAlpha = texture_mapping_shader(c, vEmission, c + u_vMaterialAddColor * m,
                                        u_vMaterialMulColor * m, v_vTextureCoord,
                                        u_fpEffectAlpha * fAlpha);
    }
    if (c.r + c.g + c.b + fAlpha < 0.0078125) {
        discard;
    }
#ifdef _GLSL_VERSION_130_LATER_
    highp vec4 q = u_mat4PerspectiveView * vec4(p, v_vPosition.w);
    gl_FragDepth = (q.z / q.w) * 0.5 + 0.5;
#endif
#ifdef _MULTIPLE_RENDER_TARGET
    fr_FragData[0] = vec4(c, fAlpha);
    fr_FragData[1] = vec4(vEmission, fAlpha);
#if _MULTIPLE_RENDER_TARGET > 2
    fr_FragData[2] = vec4((normalize(vNormal) + 1.0) * 0.5 * fAlpha, fAlpha);
#endif
#if _MULTIPLE_RENDER_TARGET > 3
    fr_FragData[3] = vec4(vDiffusion * fAlpha, fAlpha);
#endif
#if _MULTIPLE_RENDER_TARGET > 4
    fr_FragData[4] = vec4(vAmbient * fAlpha, fAlpha);
#endif
#if _MULTIPLE_RENDER_TARGET > 5
    fr_FragData[5] = vec4(vSpecular * fAlpha, fAlpha);
#endif
#else
    fr_FragColor = vec4(c, fAlpha);
#endif
}
