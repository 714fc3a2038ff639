// Mosaic: the viewport image sampled at the corner of each screen cell.
uniform highp vec2 u_vMosaicSize;

void main()
{
    highp vec4 q = u_mat4PerspectiveView * vec4(v_vPosition.xyz, 1.0);
    highp vec2 s = q.xy * (0.5 / q.w) + 0.5;
    s = floor(s / u_vMosaicSize) * u_vMosaicSize;
    vec4 colour = texture2D(u_samplerViewportMapping, s);
#ifndef _MULTIPLE_RENDER_TARGET
    fr_FragColor = colour;
#else
    fr_FragData[0] = colour;
#if _MULTIPLE_RENDER_TARGET >= 2
    fr_FragData[1] = vec4(0.0, 0.0, 0.0, 1.0);
#endif
#endif
}
