// Interleave: odd columns (or rows) show the right eye, the others the
// left; u_bOddLine swaps them.
uniform bool u_bVertical;
uniform bool u_bOddLine;

void main()
{
    float x = u_bVertical ? gl_FragCoord.x * 0.5 : gl_FragCoord.y * 0.5;
    bool right = x - floor(x) >= 0.5;
    if (u_bOddLine) {
        right = !right;
    }
    vec4 colour;
    if (right) {
        utilTextureColor(colour, util_offset2(vec2(0.0)));
    } else {
        utilTextureLuminous(colour, util_offset2(vec2(0.0)));
    }
#ifndef _MULTIPLE_RENDER_TARGET
    fr_FragColor = colour;
#else
    fr_FragData[0] = colour;
#endif
}
