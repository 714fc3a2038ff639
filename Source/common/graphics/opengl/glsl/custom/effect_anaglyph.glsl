// Anaglyph: the right eye from the material texture, the left eye from the
// luminous texture, composed as the anaglyph display method does.
void main()
{
    vec4 right;
    vec4 left;
    utilTextureColor(right, util_offset2(vec2(0.0)));
    utilTextureLuminous(left, util_offset2(vec2(0.0)));
    vec4 colour = vec4(left.b * 0.25 + left.g * 0.25 + left.r * 0.5, right.g,
                       (right.b + left.b) * 0.5, 1.0);
#ifndef _MULTIPLE_RENDER_TARGET
    fr_FragColor = colour;
#else
    fr_FragData[0] = colour;
#endif
}
