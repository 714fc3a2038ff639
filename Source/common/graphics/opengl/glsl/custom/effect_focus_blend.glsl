// Focus blend: a premultiplied layer (typically the blurred image) whose
// coverage grows with the distance from the focus depth.
uniform sampler2D u_samplerDepth;
uniform highp vec2 u_vDepthTextureScale;
uniform highp float u_fpFocusDepth;
uniform highp float u_fpFocusNearRange;
uniform highp float u_fpFocusFarRange;
uniform highp float u_fpPersM22;
uniform highp float u_fpPersM23;

void main()
{
    vec4 x;
    utilTextureColor(x, util_offset2(vec2(0.0)));
    x.a = 1.0;
    highp float d = texture2D(u_samplerDepth, v_vTextureCoord * u_vDepthTextureScale).r;
    highp float z = u_fpPersM23 / ((2.0 * d - 1.0) - u_fpPersM22);
    highp float b = z - u_fpFocusDepth;
    if (b > 0.0) {
        b = abs(b * u_fpFocusFarRange);
    } else {
        b = abs(b * u_fpFocusNearRange);
    }
    vec4 colour = x * (u_fpEffectAlpha * min(b, 1.0));
#ifndef _MULTIPLE_RENDER_TARGET
    fr_FragColor = colour;
#else
    fr_FragData[0] = colour;
#if _MULTIPLE_RENDER_TARGET >= 2
    fr_FragData[1] = vec4(0.0, 0.0, 0.0, 1.0);
#endif
#endif
}
