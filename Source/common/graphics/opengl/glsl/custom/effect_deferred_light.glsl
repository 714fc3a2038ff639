// Deferred light: one point or spot light over the scene's targets (the
// diffusion target as the material texture, depth, normal and specular),
// with optional light scattered by the air along the view ray. The result
// is premultiplied with alpha 0, so blending adds it.
uniform sampler2D u_samplerDepth;
uniform sampler2D u_samplerNormal;
uniform sampler2D u_samplerSpecular;
uniform highp mat4 u_mat4SamplePers;
uniform float u_fpDiffusion;
uniform float u_fpSpecular;
uniform highp float u_fpAirScattering;
uniform highp float u_fpAirRcpUnit;
uniform int u_typeDLighting;
uniform highp vec3 u_vDLPosition;
uniform highp vec3 u_vDLDirection;
uniform vec3 u_vDLColor;
uniform highp float u_fpDLBrightness;
uniform highp float u_fpDLAttenuationPower;
uniform highp float u_fpDLAngle;
uniform highp float u_fpDLGradation;

// The camera-space point behind a depth texel (m[C][R] is row R, column C).
highp vec3 dl_position_from_depth(highp mat4 m, highp vec2 uv, highp float depth)
{
    highp float z = 2.0 * depth - 1.0;
    highp vec3 s;
    s.z = (m[3][2] - m[3][3] * z) / (m[2][3] * z - m[2][2]);
    highp float w = m[2][3] * s.z + m[3][3];
    s.x = ((2.0 * uv.x - 1.0) * w - m[3][0]) / m[0][0];
    s.y = ((2.0 * uv.y - 1.0) * w - m[3][1]) / m[1][1];
    return s;
}

// The spot's brightness at a point (no clamp to 1).
highp float dl_spot(highp vec3 x)
{
    highp vec3 d = x - u_vDLPosition;
    highp float delta = max(length(d), 0.0000001);
    highp float k = u_fpDLBrightness * pow(1.0 / delta, u_fpDLAttenuationPower);
    highp float c = dot(d / delta, u_vDLDirection) - u_fpDLAngle;
    if (c < 0.0) {
        return 0.0;
    }
    if (c < u_fpDLGradation) {
        k *= c / u_fpDLGradation;
    }
    return k;
}

// Light a point light scatters toward the eye along the view ray to s. The
// light's distance from the ray is kept above a small epsilon, so a ray
// through the light stays finite.
highp float dl_glow(highp vec3 s)
{
    highp vec3 v = normalize(s);
    highp vec3 b = v * dot(u_vDLPosition, v);
    highp float u = u_fpAirRcpUnit;
    highp float e = max(length(b - u_vDLPosition) * u, 0.00001);
    highp float z = s.z;
    if (b.z < z) {
        if (b.z >= 0.0) {
            return (1.0 / e - 1.0 / (e + b.z * u)) + (1.0 / e - 1.0 / (e + (z - b.z) * u));
        }
        return 1.0 / (e - b.z * u) - 1.0 / (e + (z - b.z) * u);
    }
    return 1.0 / (e + (b.z - z) * u) - 1.0 / (e + b.z * u);
}

void main()
{
    highp vec2 uv = v_vTextureCoord * u_vMaterialTextureScale + u_vMaterialTextureBase;
    vec4 Df = texture2D(u_samplerMaterialTexture, uv);
    vec4 Sp = texture2D(u_samplerSpecular, uv);
    highp vec3 S = dl_position_from_depth(u_mat4SamplePers, uv, texture2D(u_samplerDepth, uv).r);
    vec3 N = normalize(texture2D(u_samplerNormal, uv).xyz * 2.0 - 1.0);
    highp vec3 V = normalize(S);
    float f = dot(V, N);
    highp vec3 D = S - u_vDLPosition;
    highp float delta = max(length(D), 0.0000001);
    highp vec3 L = D / delta;
    highp float k = u_fpDLBrightness * pow(1.0 / delta, u_fpDLAttenuationPower);
    vec3 H = vec3(0.0);
    highp float scatter = u_fpAirScattering;
    if (u_typeDLighting == LIGHT_SPOT) {
        highp float c = dot(L, u_vDLDirection);
        if (c < u_fpDLAngle) {
            k = 0.0;
        }
        k = min(k, 1.0);
        if (c - u_fpDLAngle < u_fpDLGradation) {
            k *= (c - u_fpDLAngle) / u_fpDLGradation;
        }
        if (scatter > 0.0) {
            highp float v = dl_spot(vec3(0.0));
            if (v > 0.0) {
                H += u_vDLColor * (scatter * dl_glow(S) * v);
            }
            highp float cosCore = u_fpDLAngle + u_fpDLGradation;
            highp float sinCore = sqrt(1.0 - min(1.0, cosCore * cosCore));
            highp vec3 x = vec3(0.0);
            highp float brightest = 0.0;
            for (int i = 0; i < 8; ++i) {
                highp vec3 d = x - u_vDLPosition;
                highp float len = length(d);
                if (len > 0.0) {
                    highp float cs = dot(d, u_vDLDirection) / len;
                    if (cs > 0.0) {
                        len *= max(0.0, sqrt(max(0.0, 1.0 - cs * cs)) - sinCore);
                    }
                }
                if (len <= 0.0) {
                    break;
                }
                x += V * len;
                if (x.z >= S.z) {
                    break;
                }
                brightest = max(brightest, dl_spot(x));
            }
            H += u_vDLColor * (scatter * brightest);
        } else if (k <= 0.0) {
            discard;
        }
    } else {
        if (k > 1.0) {
            k = min(sqrt(k), 2.0);
        }
        if (scatter > 0.0) {
            H += u_vDLColor * (scatter * dl_glow(S));
        }
    }
    float q = dot(N, L);
    if (q < 0.0 || f * q >= 0.0) {
        H += Df.rgb * u_vDLColor * (abs(q) * k * u_fpDiffusion);
        if (u_fpSpecular != 0.0) {
            vec3 R = L - N * (2.0 * dot(L, N));
            float rho = -dot(R, V);
            if (rho > 0.0) {
                H += u_vDLColor * (pow(rho, 1.0 / max(Sp.z, 1.0 / 256.0)) * k * Sp.x);
            }
        }
    }
    vec4 colour = vec4(H, 0.0);
#ifndef _MULTIPLE_RENDER_TARGET
    fr_FragColor = colour;
#else
    fr_FragData[0] = colour;
#if _MULTIPLE_RENDER_TARGET >= 2
    fr_FragData[1] = colour;
#endif
#endif
}
