// Mixed ground: the mix map's red channel, scaled by the density, picks
// the layer of the 3D ground texture.
uniform sampler2D u_samplerMix;
uniform highp vec2 u_vMixDensity;

void main()
{
    float d = (texture2D(u_samplerMix, v_vTextureCoord).xy * u_vMixDensity).x;
    vec4 colour;
    vec4 emission;
    vec3 ambient;
    vec3 diffusion;
    vec3 specular;
    vec3 normal;
    utilCustomShader(colour, emission, ambient, diffusion, specular, normal, vec3(0.0, 0.0, d),
                     u_vMaterialMulColor, u_vMaterialAddColor, u_vMaterialMulShade,
                     u_vMaterialAddShade);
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
