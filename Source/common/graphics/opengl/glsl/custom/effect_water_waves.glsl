// Water waves: four waves on the water plane move the surface along its
// normal and tilt the normal; the wave coordinate goes on to bump water.
uniform highp vec4 u_vAmplitude;
uniform highp vec4 u_vFrequency;
uniform highp vec4 u_vTime;
uniform highp vec2 u_vDirection[4];
uniform highp vec3 u_vWaterAxisX;
uniform highp vec3 u_vWaterAxisY;
varying highp vec2 v_vWaveCoord;

void main()
{
    morph_vertex();
    highp vec3 X = u_vWaterAxisX;
    highp vec3 Y = u_vWaterAxisY;
    highp vec3 n = normalize(cross(X, Y));
    highp vec3 P = v_vPosition.xyz;
    highp vec2 w = vec2(dot(cross(P, Y), n), dot(cross(X, P), n));
    highp vec3 o = vec3(0.0);
    for (int k = 0; k < 4; ++k) {
        highp float phase = u_vFrequency[k] * dot(u_vDirection[k], w) + u_vTime[k];
        highp float c = cos(phase) * u_vAmplitude[k];
        highp float s = sin(phase);
        o.x += c * u_vDirection[k].x;
        o.y += s * u_vAmplitude[k];
        o.z += c * u_vDirection[k].y;
    }
    vec3 N = normalize(v_vNormal);
    P += N * o.y;
    // Still water (all amplitudes 0) keeps its normal.
    highp float len = length(o);
    if (len > 0.0) {
        o /= len;
    }
    N = normalize(N + normalize(X) * (o.x * 0.5) + normalize(Y) * (o.z * 0.5));
    transform_vertex(v_vPosition, v_vNormal, vec4(P, 1.0), N);
    v_vWaveCoord = w;
    v_vPersPosition = u_mat4PerspectiveView * v_vPosition;
    gl_Position = v_vPersPosition;
    v_fpVertexAlpha *= u_fpEffectAlpha;
}
