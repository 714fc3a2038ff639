// Directional blur: 17 taps along a fixed direction.
uniform float u_fpGaussianWeight[9];
uniform highp vec2 u_vSamplingDirection;

void main()
{
    highp vec2 e = u_vSamplingDirection;
    vec4 t;
    utilTextureColor(t, util_offset2(vec2(0.0)));
    vec4 sum = t * u_fpGaussianWeight[0];
    for (int k = 1; k < 9; ++k) {
        vec4 a;
        vec4 b;
        utilTextureColor(a, util_offset2(e * -float(k)));
        utilTextureColor(b, util_offset2(e * float(k)));
        sum += (a + b) * u_fpGaussianWeight[k];
    }
    vec4 colour = sum * u_fpEffectAlpha;
#ifndef _MULTIPLE_RENDER_TARGET
    fr_FragColor = colour;
#else
    fr_FragData[0] = colour;
#endif
}
