// Radial blur: 17 taps along the line from the centre; the step grows with
// the distance from the centre.
uniform float u_fpGaussianWeight[9];
uniform highp vec2 u_vRadialCenter;
uniform highp float u_fpSamplingUnit;
uniform highp float u_fpBlurScale;
uniform highp float u_fpBlurPower;

void main()
{
    highp vec2 delta = v_vTextureCoord - u_vRadialCenter;
    highp float len = length(delta);
    // The centre itself has no direction: no blur there.
    highp vec2 e = vec2(0.0);
    if (len > 0.0) {
        e = (delta / len) * u_fpSamplingUnit * pow(len * u_fpBlurScale, u_fpBlurPower);
    }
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
