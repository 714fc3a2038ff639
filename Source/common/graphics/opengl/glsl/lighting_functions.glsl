// Lighting functions: one light, one light slot, one fog light and the
// whole lighting model. In a vertex stage (per-vertex program) the parts
// marked for the fragment stage are left out.

void effect_shading(out mediump vec3 vMulOut, out mediump vec3 vAddOut, in mediump vec3 vMul,
                    in mediump vec3 vAdd, in int nLight, in mediump vec3 vColor,
                    in mediump vec3 vLight, in mediump float fDiffusion,
                    in mediump float fSpecular, in mediump float fSpecularPow,
                    in bool bDoubleSide, in mediump float fFocus, in highp vec3 vPosition,
                    in mediump vec3 vView, in mediump vec3 vNormal) {
    mediump float fShadow = 1.0;
#if defined(_FRAGMENT_SHADER) && defined(_SHADOW_MAP_1)
    fShadow = effect_light_shadow_mapping(nLight, vPosition, vLight, vNormal);
#endif
    vMulOut = vMul;
    vAddOut = vAdd;
    mediump float q = dot(vNormal, vLight) * u_cosShadeCoefficient[0] + u_cosShadeCoefficient[1];
    if (q < 0.0 || (bDoubleSide && fFocus * q >= 0.0)) {
        q = abs(q);
#ifdef _PHONG_SHADER
        if (u_bMaterialToon) {
            q = q > u_fpToonShadeThreshold ? 1.0 : u_fpToonShadeBrightness;
        }
#endif
        vMulOut += vColor * (q * fDiffusion * fShadow);
        if (fSpecular != 0.0) {
            mediump vec3 r = vLight - vNormal * (2.0 * dot(vLight, vNormal));
            mediump float rho = -dot(r, vView);
            if (rho > 0.0) {
                rho = pow(rho, fSpecularPow);
#ifdef _PHONG_SHADER
                if (u_bMaterialToon && rho > 0.5) {
                    rho = 1.0;
                }
#endif
                vAddOut += vColor * u_vMaterialSpecularColor * (rho * fSpecular * fShadow);
            }
        }
    } else {
        mediump vec3 b = vColor * (abs(q) * fShadow);
        vMulOut += b * u_vMaterialBackLightMul;
        vAddOut += b * u_vMaterialBackLightAdd;
    }
#if defined(_FRAGMENT_SHADER) && defined(_PHONG_SHADER)
    mediump float fRim = -dot(vView, vLight);
    if (u_fMaterialRimLight > 0.0 && fRim > 0.0) {
        mediump float cf = sqrt(1.0 - min(fFocus * fFocus, 1.0));
        mediump float g = cf / max(abs(fFocus), 0.00001) * fRim * u_fMaterialRimDeepness;
        g = min(g * g, 2.0) * u_fMaterialRimLight;
        mediump vec3 vRim = vColor * u_vMaterialRimColor * (g * fShadow * 0.5);
        vMulOut += vColor * vRim;
        vAddOut += vColor * vRim;
    }
#endif
}

void effect_shading_light_at(out mediump vec3 vMulOut, out mediump vec3 vAddOut,
                             in mediump vec3 vMul, in mediump vec3 vAdd, in int nLight,
                             in mediump float fSpecular, in mediump float fSpecularPow,
                             in highp vec3 vPosition, in mediump vec3 vNormal,
                             in mediump float fFocus, in mediump vec3 vView) {
    vMulOut = vMul;
    vAddOut = vAdd;
    int nType = u_typeLighting[nLight];
    // The colour and direction of the light by its type; one shading for
    // all types (a processor that runs both sides of a branch pays once).
    mediump vec3 vColor;
    mediump vec3 vLight;
    if (nType == LIGHT_POINT || nType == LIGHT_SPOT) {
        highp vec3 vLightPos = (u_mat4CameraView * vec4(u_vLightPosition[nLight], 1.0)).xyz;
        highp vec3 d = vPosition - vLightPos;
        highp float fDistance = max(length(d), 0.00001);
        vLight = d / fDistance;
        mediump float k = pow(1.0 / fDistance, u_fpLightAttenuationPower[nLight]) *
                          u_fpLightBrightness[nLight];
        if (nType == LIGHT_SPOT) {
            mediump vec3 vDirection = u_mat3CameraViewForNormal * u_vLightDirection[nLight];
            k = min(k, 1.0);
            mediump float c = dot(vLight, vDirection) - u_fpLightAngle[nLight];
            if (c <= 0.0) {
                return;
            }
            if (c < u_fpLightGradation[nLight]) {
                k *= c / u_fpLightGradation[nLight];
            }
        } else if (k > 1.0) {
            k = min(sqrt(k), 2.0);
        }
        vColor = u_vLightColor[nLight] * k;
    } else if (nType == LIGHT_VECTOR) {
        vColor = u_vLightColor[nLight] * u_fpLightBrightness[nLight];
        vLight = normalize(u_mat3CameraViewForNormal * u_vLightDirection[nLight]);
    } else {
        return;
    }
    effect_shading(vMulOut, vAddOut, vMul, vAdd, nLight, vColor, vLight, u_fMaterialDiffusion,
                   fSpecular, fSpecularPow, u_bMaterialDoubleSide, fFocus, vPosition, vView,
                   vNormal);
}

void effect_shading_fog_at(out mediump vec3 vMulOut, out mediump vec3 vAddOut,
                           in mediump vec3 vMul, in mediump vec3 vAdd, in int nLight,
                           in highp vec3 vPosition) {
    vMulOut = vMul;
    vAddOut = vAdd;
    highp vec3 vLightPos = (u_mat4CameraView * vec4(u_vLightPosition[nLight], 1.0)).xyz;
    mediump vec3 vDirection = normalize(u_mat3CameraViewForNormal * u_vLightDirection[nLight]);
    highp float e = dot(vPosition - vLightPos, vDirection);
    if (e > 0.0) {
        if (dot(vLightPos, vDirection) < 0.0) {
            e = min(vPosition.z, e);
        }
        mediump float g = min(e * u_fpLightBrightness[nLight], 1.0);
#ifdef _FRAGMENT_SHADER
        vAddOut = vAdd * (1.0 - g) + u_vLightColor[nLight] * (vec3(1.0) - vMul) * g;
#else
        vAddOut = vAdd * (1.0 - g) + u_vLightColor[nLight] * g;
        vMulOut = vMul * (1.0 - g);
#endif
    }
}

#ifdef _ENVIRONMENT_MAPPING
// The environment texel in direction r (environment-map space) for a type.
mediump vec4 environment_texel(in mediump vec3 r, in int nType) {
    if (nType == ENV_MAPPING_CUBE) {
#if !defined(_DISABLE_ENVIRONMENT_CUBMAP)
        return textureCube(u_samplerEnvironmentCube, r);
#else
        return vec4(0.0, 0.0, 0.0, 1.0);
#endif
    }
#if !defined(_DISABLE_ENVIRONMENT_SPHERE)
    highp vec2 t;
    if (nType == ENV_MAPPING_SPHERE) {
        t = vec2(r.x * 0.5 + 0.5, r.z * 0.25 + 0.25 + (r.y > 0.0 ? 0.5 : 0.0)) *
                u_vEnvMapingTextureScale +
            u_vEnvMapingTextureBase;
    } else {
        t = vec2(r.x + 1.0, r.z + 1.0) * u_vEnvMapingTextureScale * 0.5 +
            u_vEnvMapingTextureBase;
    }
    return texture2D(u_samplerEnvironmentMapping, t);
#else
    return vec4(0.0, 0.0, 0.0, 1.0);
#endif
}
#endif

float effect_lighting(out mediump vec3 vMulOut, out mediump vec3 vAddOut,
                      out mediump vec3 vEmissionOut, out mediump vec3 vAmbientOut,
                      out mediump vec3 vDiffusionOut, out mediump vec3 vSpecularOut,
                      out mediump vec3 vNormalOut, out highp vec3 vPositionOut,
                      in highp vec3 vPosition, in mediump vec3 vNormalIn, in tex_coord_t vCoord,
                      in mediump vec3 vMaterialMul, in mediump vec3 vMaterialAdd,
                      in mediump vec3 vShadeMul, in mediump vec3 vShadeAdd,
                      in mediump vec3 vVertexMul, in mediump vec3 vVertexAdd) {
    // 1. View direction, coordinate, position and normal.
    mediump vec3 v = normalize(vPosition);
    tex_coord_t uv = vCoord;
    highp vec3 p = vPosition;
    mediump vec3 n = normalize(vNormalIn);
    vNormalOut = n;
#if defined(_FRAGMENT_SHADER) && defined(_HEIGHT_TEXTURE)
    // 2. Height map: the view ray is followed into the surface.
    mediump float h = u_fpBumpHeight;
    if (h != 0.0) {
        mediump vec3 ax = v_vTextureAxisX;
        mediump vec3 ay = v_vTextureAxisY;
        mediump vec3 w = cross(ax, ay);
        mediump float ww = dot(w, w);
        mediump float c = dot(v, n);
        mediump float s = sqrt(max(1.0 - c * c, 0.0));
        if (c != 0.0 && s != 0.0 && ww > 0.0) {
            w /= ww;
            mediump float fLength = s * h / -c;
            mediump vec3 b = -normalize(v - n * c);
#ifdef _ENABLE_MATERIAL_TEXTURE_3D
            tex_coord_t u = vec3(dot(cross(b, ay), w), dot(cross(ax, b), w), 0.0);
#else
            tex_coord_t u = vec2(dot(cross(b, ay), w), dot(cross(ax, b), w));
#endif
            mediump float a = -c / s;
#define _HEIGHT_AT(x) (tex_sample_px(u_samplerHeightTexture, tex_coord_map(uv + u * (x), u_vHeightTextureScale, u_vHeightTextureBase)).r * h)
            mediump float x1 = fLength;
            mediump float y1 = _HEIGHT_AT(fLength);
            mediump float x = 0.0;
            mediump float y = y1;
            for (int k = 1; k <= 4; ++k) {
                x = fLength * (1.0 - float(k) * 0.25);
                y = _HEIGHT_AT(x);
                if (y >= a * x * 0.99) {
                    break;
                }
                x1 = x;
                y1 = y;
            }
            for (int k = 0; k < 3; ++k) {
                mediump float x2 = (x1 + x) * 0.5;
                mediump float y2 = _HEIGHT_AT(x2);
                if (y2 >= a * x2 * 0.99) {
                    x = x2;
                    y = y2;
                } else {
                    x1 = x2;
                    y1 = y2;
                }
            }
#undef _HEIGHT_AT
            mediump float dx = x1 - x;
            mediump float dy = y1 - y;
            mediump float fDenominator = a * dx - dy;
            // Parallel lines meet nowhere: the last point found stands.
            x1 = fDenominator != 0.0 ? (dx * y - dy * x) / fDenominator : x;
            y1 = a * x1;
            p = vPosition + b * x1 + n * y1;
            uv = vCoord + u * x1;
            v = normalize(p);
        }
    }
#endif
    // 3. Specular factor, reflection and power.
    mediump float fSpecular = u_fMaterialSpecular;
#if defined(_FRAGMENT_SHADER) && defined(_PHONG_SHADER)
    mediump float fReflection = u_fMaterialReflection;
#else
    mediump float fReflection = 0.0;
#endif
    mediump float fPower = u_fMaterialSpecularPow;
#if defined(_FRAGMENT_SHADER) && defined(_SPECULAR_TEXTURE)
    if (u_bMaterialSpecularTexture) {
        mediump vec4 q = tex_sample_px(
            u_samplerSpecularTexture,
            tex_coord_map(uv, u_vSpecularTextureScale, u_vSpecularTextureBase));
        fSpecular *= q.x;
        fReflection *= q.y;
        fPower *= max(q.z, 1.0 / 256.0);
    }
#endif
    // 4. Ambient light and the specular record.
    mediump vec3 vAmbient = u_vLightAmbientColor + vec3(u_fMaterialAmbient);
    vSpecularOut = vec3(fSpecular, fReflection, 1.0 / max(fPower, 1.0 / 256.0));
    mediump vec3 lm = vAmbient * u_vLightAmbientColorMul;
    mediump vec3 la = vec3(0.0);
#if defined(_FRAGMENT_SHADER) && defined(_NORMAL_TEXTURE)
    // 5. Normal map (green runs against axis Y).
    mediump float fNormalMap = u_fpNormalTexture;
    if (fNormalMap > 0.0) {
        mediump vec3 t3 = (tex_sample_px(u_samplerNormalTexture,
                                         tex_coord_map(uv, u_vNormalTextureScale,
                                                       u_vNormalTextureBase))
                               .rgb -
                           0.5) *
                          2.0;
        mediump vec3 t = safe_normalize(v_vTextureAxisX) * t3.r -
                         safe_normalize(v_vTextureAxisY) * t3.g + n * t3.b;
        n = safe_normalize(n + (t - n) * fNormalMap);
        vNormalOut = n;
    }
#endif
    // 6. Focus.
    mediump float f = dot(v, n);
    // 7. The counted lights.
#ifdef GL_ES
    if (u_countLight > 0) {
        effect_shading_light_at(lm, la, lm, la, 0, fSpecular, fPower, p, n, f, v);
    }
#if !defined(_DISABLE_LIGHT_OVER_1)
    if (u_countLight > 1) {
        effect_shading_light_at(lm, la, lm, la, 1, fSpecular, fPower, p, n, f, v);
    }
#if !defined(_DISABLE_LIGHT_OVER_2)
    if (u_countLight > 2) {
        effect_shading_light_at(lm, la, lm, la, 2, fSpecular, fPower, p, n, f, v);
    }
#if !defined(_DISABLE_LIGHT_OVER_3)
    if (u_countLight > 3) {
        effect_shading_light_at(lm, la, lm, la, 3, fSpecular, fPower, p, n, f, v);
    }
#endif
#endif
#endif
#elif defined(_LIGHT_LIMIT)
    // The program's light limit: the slots below it unrolled, each taken
    // while the light count reaches it (constant slot numbers read the
    // light arrays directly).
#define _LIGHT_SLOT(i) if (u_countLight > i) { effect_shading_light_at(lm, la, lm, la, i, fSpecular, fPower, p, n, f, v); }
#if _LIGHT_LIMIT > 0
    _LIGHT_SLOT(0)
#endif
#if _LIGHT_LIMIT > 1
    _LIGHT_SLOT(1)
#endif
#if _LIGHT_LIMIT > 2
    _LIGHT_SLOT(2)
#endif
#if _LIGHT_LIMIT > 3
    _LIGHT_SLOT(3)
#endif
#if _LIGHT_LIMIT > 4
    _LIGHT_SLOT(4)
#endif
#if _LIGHT_LIMIT > 5
    _LIGHT_SLOT(5)
#endif
#if _LIGHT_LIMIT > 6
    _LIGHT_SLOT(6)
#endif
#if _LIGHT_LIMIT > 7
    _LIGHT_SLOT(7)
#endif
#undef _LIGHT_SLOT
#else
    // A loop to the light count (not unrolled): it ends when the lights do.
    int nLights = min(u_countLight, MAX_LIGHT_COUNT);
    for (int i = 0; i < nLights; ++i) {
        effect_shading_light_at(lm, la, lm, la, i, fSpecular, fPower, p, n, f, v);
    }
#endif
    mediump vec3 c;
    mediump vec3 m;
    mediump vec3 e;
#ifdef _FRAGMENT_SHADER
    if (u_bMaterialTexture) {
        // 8. Surface colour with the material texture.
        mediump vec3 vShadeMulLit = vShadeMul * u_vLightAmbientColorMul;
        c = vMaterialAdd * lm + la + vShadeAdd;
        m = vMaterialMul * lm + vShadeMulLit;
        mediump vec3 vAmbientColor = vMaterialMul * vAmbient + vShadeMulLit;
        e = la * (1.0 - u_fMaterialEmission);
        mediump vec4 x = tex_sample_px(
            u_samplerMaterialTexture,
            tex_coord_map(uv, u_vMaterialTextureScale, u_vMaterialTextureBase));
        if (u_bMaterialTriming) {
            if (x.a < 0.5) {
                x = vec4(0.0);
            } else {
                x.a = 1.0;
            }
        }
        mediump vec3 d = x.rgb * m;
        mediump vec3 ds = min(d, vec3(1.0));
        mediump vec3 over = d - ds;
        mediump float o = (over.r + over.g + over.b) * 0.5;
        c = c * x.a + ds + vec3(o);
        m = vec3(1.0 - x.a);
        c = min(c, vec3(1.0));
        e += over;
        c = c * vVertexMul + vVertexAdd * x.a;
        m *= vVertexMul;
        vAmbientOut = x.rgb * vAmbientColor * vVertexMul;
        vDiffusionOut = x.rgb * (vMaterialMul + vShadeMulLit) * vVertexMul * u_fMaterialDiffusion;
    } else {
        // 9. Surface colour without a material texture.
        mediump vec3 vShadeAddLit = vShadeAdd * u_vLightAmbientColorMul;
        c = (vMaterialAdd * vVertexMul + vVertexAdd) * lm + la + vShadeAddLit;
        m = (vMaterialMul * vVertexMul + vVertexAdd) * lm + vShadeMul;
        vAmbientOut = (vMaterialAdd * vAmbient + vShadeAddLit) * vVertexMul;
        vDiffusionOut = (vMaterialAdd + vShadeAddLit) * vVertexMul * u_fMaterialDiffusion;
        e = la * (1.0 - u_fMaterialEmission);
    }
#ifdef _LUMINOUS_TEXTURE
    // 10. Luminous texture.
    if (u_fpLuminousTexture > 1.0 / 256.0 && (!u_bMaterialTriming || m.r <= 0.5)) {
        mediump vec3 y = tex_sample_px(u_samplerLuminousTexture,
                                       tex_coord_map(uv, u_vLuminousTextureScale,
                                                     u_vLuminousTextureBase))
                             .rgb *
                         u_fpLuminousTexture;
        c += y;
        e += y;
    }
#endif
#ifdef _ENVIRONMENT_MAPPING
    // 11. Environment reflection.
    if (u_typeEnvironmentMapping != ENV_MAPPING_NOTHING && fReflection > 1.0 / 256.0) {
        mediump vec3 r = normalize(u_mat3EnvironmentMapping * (v - n * (2.0 * dot(v, n))));
        mediump vec4 t = environment_texel(r, u_typeEnvironmentMapping) * fReflection;
        mediump float g = 1.0 - t.a;
        m *= g;
        c = c * g + t.rgb;
    }
#endif
#ifdef _ALPHA_MAPPING
    // 12. Alpha map.
    if (u_bMaterialAlphaTexture) {
        mediump float fAlphaMap =
            clamp((tex_sample_px(u_samplerAlphaMapping,
                                 tex_coord_map(uv, u_vAlphaMapingTextureScale,
                                               u_vAlphaMapingTextureBase))
                       .r -
                   u_fpAlphaBase) *
                      u_fpAlphaCoefficient,
                  0.0, 1.0);
        if (u_bMaterialTriming) {
            fAlphaMap = fAlphaMap >= 0.5 ? 1.0 : 0.0;
        }
        m = vec3(1.0 - fAlphaMap) + m * fAlphaMap;
        c *= fAlphaMap;
    }
#endif
#else
    // 13. The vertex stage: the multiplier multiplies the texture later.
    c = (vMaterialAdd * vVertexMul + vVertexAdd) * lm + la + vShadeAdd;
    m = (vMaterialMul * vVertexMul + vVertexAdd) * lm + vShadeMul;
    e = la * (1.0 - u_fMaterialEmission);
    vAmbientOut = (vMaterialAdd * vAmbient + vShadeAdd) * vVertexMul;
    vDiffusionOut = (vMaterialAdd + vShadeAdd) * vVertexMul * u_fMaterialDiffusion;
#endif
    // 14. Emission.
    e += c * u_fMaterialEmission;
    // 15. Alpha, with deepness where the surface faces the viewer.
    mediump float fAlpha = u_fMaterialAlpha;
    if (u_fMaterialDeepness != 0.0) {
        fAlpha -= pow(abs(f), u_fMaterialDeepnessPow) * u_fMaterialDeepness;
    }
    fAlpha = clamp(fAlpha, 0.0, 1.0) * u_fpEffectAlpha;
#ifdef _FRAGMENT_SHADER
    // 16. Premultiplied colour; the multiplier's share shows through.
    c *= fAlpha;
    fAlpha *= 1.0 - (m.r + m.g + m.b) * 0.333333333;
#endif
#if defined(_FRAGMENT_SHADER) && defined(_REFRACTION_MAPPING)
    // 17. Refraction fills what the surface leaves uncovered.
    if (u_typeEnvironmentRefraction != ENV_MAPPING_NOTHING && u_fpRefractionRatio != 0.0) {
        mediump vec3 r = n * (dot(v, n) * u_fpRefractionRatio) + v;
        mediump vec4 t;
        if (u_typeEnvironmentRefraction == ENV_MAPPING_VIEWPORT) {
#if !defined(_DISABLE_ENVIRONMENT_VIEWPORT)
            highp vec4 q = u_mat4PerspectiveView * vec4(p + r, 1.0);
            t = texture2D(u_samplerViewportMapping, q.xy * (0.5 / q.w) + 0.5);
#else
            t = vec4(0.0, 0.0, 0.0, 1.0);
#endif
        } else {
            t = environment_texel(normalize(u_mat3EnvironmentMapping * r),
                                  u_typeEnvironmentRefraction);
        }
        mediump float fCover = t.a;
        t *= 1.0 - fAlpha;
        fAlpha = fCover;
        c += t.rgb;
    }
#endif
    // 18. Fog lights after the counted lights.
#ifdef GL_ES
    if (u_typeLighting[4] == LIGHT_FOG) {
        effect_shading_fog_at(m, c, m, c, 4, p);
    }
#else
    for (int i = max(u_countLight, 0); i < MAX_LIGHT_COUNT; ++i) {
        if (u_typeLighting[i] != LIGHT_FOG) {
            break;
        }
        effect_shading_fog_at(m, c, m, c, i, p);
    }
#endif
    // 19. Fog.
    if (!u_bMaterialNoFogEffect && u_bEnableFog) {
        highp float z = p.z - u_zFogNear;
        if (z > 0.0) {
            mediump float phi = min(z * u_zFogDistance, 1.0);
#ifdef _FRAGMENT_SHADER
            c = c * (1.0 - phi) + u_rgbFogColor * (vec3(1.0) - m) * phi;
#else
            c = c * (1.0 - phi) + u_rgbFogColor * phi;
            m *= 1.0 - phi;
#endif
        }
    }
    // 20. Effect colours.
    c = c * u_vEffectMulColor + (vec3(1.0) - m) * u_vEffectAddColor;
    vMulOut = m;
    vAddOut = c;
    vEmissionOut = e;
    vPositionOut = p;
    return fAlpha;
}
