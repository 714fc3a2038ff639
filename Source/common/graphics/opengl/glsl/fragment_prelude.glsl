// Fragment prelude: precision, the GLSL 1.30 renames and the colour
// outputs (fr_FragData, or the single fr_FragColor).
#ifdef GL_ES
#if defined(_DISABLE_FLOAT_PRECISION_)
precision mediump float;
#define lowp
#define mediump
#define highp
#elif defined(GL_FRAGMENT_PRECISION_HIGH)
precision highp float;
#else
precision mediump float;
#endif
#else
#define lowp
#define mediump
#define highp
#endif
#ifdef _GLSL_VERSION_130_LATER_
#define varying in
#define texture2D texture
#define texture3D texture
#define textureCube texture
#endif
#define _FRAGMENT_SHADER 1

#if defined(_MULTIPLE_RENDER_TARGET)
#if defined(_GLSL_VERSION_130_LATER_)
out vec4 fr_FragData[_MULTIPLE_RENDER_TARGET];
#else
#define fr_FragData gl_FragData
#endif
#elif defined(_GLSL_VERSION_130_LATER_) && (__VERSION__ >= 140)
out vec4 fr_FragColor;
#else
#define fr_FragColor gl_FragColor
#endif
