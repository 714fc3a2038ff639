// Screen-space illumination composer: the sampler's output, filtered over
// 3 x 3 texels, darkens the ambient light toward the shade colour and adds
// the indirect light to the composed image.
uniform sampler2D u_samplerComposed;
uniform sampler2D u_samplerAmbient;
uniform highp vec2 u_vSamplingScale;
uniform float u_fpBlendAO;
uniform float u_fpBlendGI;
uniform vec3 u_rgbAOShadeColor;

void main()
{
    vec4 F = vec4(0.0);
    for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
            vec4 t;
            utilTextureColor(t, util_offset2(vec2(float(i), float(j))));
            float w = (i == 0 ? 0.5 : 0.25) * (j == 0 ? 0.5 : 0.25);
            F += t * w;
        }
    }
    highp vec2 screen =
        v_vTextureCoord * u_vMaterialTextureScale * u_vSamplingScale + u_vMaterialTextureBase;
    vec4 K = texture2D(u_samplerComposed, screen);
    vec4 Am = texture2D(u_samplerAmbient, screen);
    vec4 colour = vec4(K.rgb + (u_rgbAOShadeColor - Am.rgb) * ((1.0 - F.a) * u_fpBlendAO) +
                           F.rgb * u_fpBlendGI,
                       1.0);
#ifndef _MULTIPLE_RENDER_TARGET
    fr_FragColor = colour;
#else
    fr_FragData[0] = colour;
#if _MULTIPLE_RENDER_TARGET >= 2
    fr_FragData[1] = vec4(F.rgb * u_fpBlendGI, 0.0);
#endif
#endif
}
