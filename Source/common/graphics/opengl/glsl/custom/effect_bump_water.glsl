// Bump water: small waves tilt the interpolated normal of the water
// surface; lit and written like the per-pixel fragment main.
uniform highp vec4 u_vBumpAmplitude;
uniform highp vec4 u_vBumpFrequency;
uniform highp vec4 u_vBumpTime;
uniform highp vec2 u_vBumpDirection[4];
uniform highp vec3 u_vWaterAxisX;
uniform highp vec3 u_vWaterAxisY;
varying highp vec2 v_vWaveCoord;

void main()
{
    highp vec3 o = vec3(0.0, 1.0, 0.0);
    for (int k = 0; k < 4; ++k) {
        highp float phase =
            u_vBumpFrequency[k] * dot(u_vBumpDirection[k], v_vWaveCoord) + u_vBumpTime[k];
        highp float c = cos(phase) * u_vBumpAmplitude[k];
        o.x += c * u_vBumpDirection[k].x * 0.25;
        o.z += c * u_vBumpDirection[k].y * 0.25;
    }
    o = normalize(o);
    vec3 Xc = u_mat3ModelViewForNormal * u_vWaterAxisX;
    vec3 Yc = u_mat3ModelViewForNormal * u_vWaterAxisY;
    vec3 N = normalize(normalize(v_vNormal) + normalize(Xc) * o.x + normalize(Yc) * o.z);
    vec4 colour;
    vec4 emission;
    vec3 ambient;
    vec3 diffusion;
    vec3 specular;
    vec3 normal;
    utilCustomShader(colour, emission, ambient, diffusion, specular, normal, v_vPosition.xyz, N,
                     util_offset2(vec2(0.0)), u_vMaterialMulColor, u_vMaterialAddColor,
                     u_vMaterialMulShade, u_vMaterialAddShade);
    if (colour.r + colour.g + colour.b + colour.a < 0.0078125) {
        discard;
    }
#ifndef _MULTIPLE_RENDER_TARGET
    fr_FragColor = colour;
#else
    fr_FragData[0] = colour;
#if _MULTIPLE_RENDER_TARGET >= 2
    fr_FragData[1] = emission;
#endif
#if _MULTIPLE_RENDER_TARGET >= 3
    fr_FragData[2] = vec4((normalize(normal) + 1.0) * 0.5 * colour.a, colour.a);
#endif
#if _MULTIPLE_RENDER_TARGET >= 4
    fr_FragData[3] = vec4(diffusion * colour.a, colour.a);
#endif
#if _MULTIPLE_RENDER_TARGET >= 5
    fr_FragData[4] = vec4(ambient * colour.a, colour.a);
#endif
#if _MULTIPLE_RENDER_TARGET >= 6
    fr_FragData[5] = vec4(specular * colour.a, colour.a);
#endif
#endif
}
