// Light declarations: the light arrays (counted lights first, fog lights
// after them).
uniform int u_typeLighting[MAX_LIGHT_COUNT];
uniform lowp vec3 u_vLightColor[MAX_LIGHT_COUNT];
uniform mediump float u_fpLightBrightness[MAX_LIGHT_COUNT];
uniform mediump float u_fpLightAttenuationPower[MAX_LIGHT_COUNT];
uniform highp vec3 u_vLightPosition[MAX_LIGHT_COUNT];
uniform mediump vec3 u_vLightDirection[MAX_LIGHT_COUNT];
uniform mediump float u_fpLightAngle[MAX_LIGHT_COUNT];
uniform mediump float u_fpLightGradation[MAX_LIGHT_COUNT];
