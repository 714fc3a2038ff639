// Shadow functions (fragment stage only): the test of one shadow map and
// the shadow of one light from both maps.
#ifdef _SHADOW_MAP_1
float effect_shadow_mapping(out highp float fDepth, in highp sampler2D sMap,
                            in highp vec2 vUnit, in highp float fFixGap, in highp float fVarGap,
                            in highp float fSpreadGap, in highp vec3 m, in mediump vec3 vLight,
                            in mediump vec3 vNormal) {
    mediump float nu = dot(vNormal, vLight);
    highp float fThreshold = m.z * (fFixGap - fVarGap * (1.0 - nu * nu));
    highp float fMean = 0.0;
    highp float fSquares = 0.0;
    for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
            highp float w = (i == 0 ? 0.5 : 0.25) * (j == 0 ? 0.5 : 0.25);
            highp float d =
                texture2D(sMap, m.xy + vec2(float(i) * vUnit.x, float(j) * vUnit.y)).r;
            fMean += d * w;
            fSquares += d * d * w;
        }
    }
    fDepth = fMean;
    if (fThreshold > fMean && fMean < 1.0) {
        highp float v = max(fSquares - fMean * fMean, 0.000001);
        fThreshold -= fSpreadGap * sqrt(v);
        if (fThreshold > fMean) {
            highp float t = fThreshold - fMean;
            highp float f = v / (v + t * t);
#ifdef _PHONG_SHADER
            if (u_bMaterialToon) {
                f = f > 0.5 ? 1.0 : 0.0;
            }
#endif
            return f;
        }
    }
    return 1.0;
}

// The view depth of a shadow map's window depth x (-1 to 1).
highp float shadow_map_view_depth(in highp mat4 m, in highp float x) {
    return (m[3][2] - m[3][3] * x) / (m[2][3] * x - m[2][2]);
}
#endif

float effect_light_shadow_mapping(in int nLight, in highp vec3 vPosition, in mediump vec3 vLight,
                                  in mediump vec3 vNormal) {
    mediump float fShadow = 1.0;
#ifdef _SHADOW_MAP_1
    highp vec3 p = vPosition;
    highp float fSpreadGap = 0.0;
    if (u_iEnableShadowmap == nLight) {
        highp vec4 q = u_mat4PerspectiveShadowmap * (u_mat4ModelViewShadowmap * vec4(p, 1.0));
        highp vec3 m = q.xyz * (0.5 / q.w) + 0.5;
        if (abs(m.x - 0.5) < 0.5 && abs(m.y - 0.5) < 0.5) {
            highp float fDepth;
            fShadow = effect_shadow_mapping(fDepth, u_samplerShadowmap, u_vShadowmapUnit,
                                            u_fpShadowmapFixErrorGap, u_fpShadowmapVarErrorGap,
                                            0.0, m, vLight, vNormal);
#ifdef _SHADOW_MAP_2
            if (fDepth < m.z) {
                p -= vLight * (shadow_map_view_depth(u_mat4PerspectiveShadowmap, m.z * 2.0 - 1.0) -
                               shadow_map_view_depth(u_mat4PerspectiveShadowmap,
                                                     fDepth * 2.0 - 1.0));
            }
            fSpreadGap = 3.0;
#endif
        }
    }
#ifdef _SHADOW_MAP_2
    if (u_iEnableShadowmap2 == nLight) {
        highp vec4 q = u_mat4PerspectiveShadowmap2 * (u_mat4ModelViewShadowmap2 * vec4(p, 1.0));
        highp vec3 m = q.xyz * (0.5 / q.w) + 0.5;
        if (abs(m.x - 0.5) < 0.5 && abs(m.y - 0.5) < 0.5) {
            highp float fDepth;
            fShadow *= effect_shadow_mapping(fDepth, u_samplerShadowmap2, u_vShadowmapUnit2,
                                             u_fpShadowmapFixErrorGap2,
                                             u_fpShadowmapVarErrorGap2, fSpreadGap, m, vLight,
                                             vNormal);
        }
    }
#endif
#endif
    return fShadow;
}
