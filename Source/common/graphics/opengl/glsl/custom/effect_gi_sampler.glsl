// Screen-space illumination sampler: ambient occlusion and indirect light
// gathered from the scene's targets (and, optionally, from three-way maps
// around the camera for what the screen does not show). Output: (indirect
// colour, visibility).
uniform sampler2D u_samplerDepth;
uniform sampler2D u_samplerNormal;
uniform sampler2D u_samplerEmission;
uniform sampler2D u_samplerDiffusion;
uniform sampler2D u_samplerSpecular;
uniform highp mat4 u_mat4SamplePers;
uniform sampler2D u_sampler3WayComposed;
uniform sampler2D u_sampler3WayEmission;
uniform sampler2D u_sampler3WayDepth;
uniform highp mat4 u_mat4Sample3WayPers;
uniform bool u_bWith3WayMapping;
uniform highp float u_fpReachAO;
uniform highp float u_fpReachAObyZ;
uniform int u_nAOSamplingCount;
uniform int u_nGISamplingCount;
uniform float u_fpDiffusionLuminousness;

highp float gi_seed;
highp vec3 gi_S;
highp vec3 gi_N;
highp vec3 gi_R;
highp float gi_reach;
highp float gi_power;
highp float gi_total;
highp float gi_visible;
highp float gi_diffuseCount;
highp vec3 gi_diffuseSum;
highp float gi_specularWeight;
highp vec3 gi_specularSum;
highp vec3 gi_reflectionSum;

void gi_seed_at(highp vec2 uv)
{
    highp float a = fract(dot(uv, vec2(2.067390879775102, 12.451168662908249))) - 0.5;
    highp float s = a * (6.182785114200511 + a * a * (-38.026512460676566 + a * a * 53.392573080032137));
    gi_seed = fract(s * 43758.5453);
}

highp float gi_draw()
{
    gi_seed = fract(gi_seed * 15.6875 + 9.23670482635498046875);
    return gi_seed;
}

// Denser near 0.
highp float gi_draw_attenuated(highp float h)
{
    highp float x = gi_draw();
    return (2.0 - 2.0 * sqrt(1.0 - x)) * h * 0.5;
}

highp vec3 gi_position_from_depth(highp mat4 m, highp vec2 uv, highp float depth)
{
    highp float z = 2.0 * depth - 1.0;
    highp vec3 s;
    s.z = (m[3][2] - m[3][3] * z) / (m[2][3] * z - m[2][2]);
    highp float w = m[2][3] * s.z + m[3][3];
    s.x = ((2.0 * uv.x - 1.0) * w - m[3][0]) / m[0][0];
    s.y = ((2.0 * uv.y - 1.0) * w - m[3][1]) / m[1][1];
    return s;
}

highp vec2 gi_screen(highp mat4 m, highp vec3 x)
{
    highp vec4 q = m * vec4(x, 1.0);
    return q.xy * (0.5 / q.w) + 0.5;
}

void gi_basis(highp vec3 a, out highp vec3 x, out highp vec3 y)
{
    if (abs(a.x) < abs(a.y)) {
        x = cross(a, vec3(1.0, 0.0, 0.0));
    } else {
        x = cross(a, vec3(0.0, 1.0, 0.0));
    }
    y = cross(a, x);
}

void gi_light(highp vec3 delta, vec3 light, vec3 composed)
{
    highp float cd = dot(delta, gi_N);
    highp float cr = dot(delta, gi_R);
    if (cd > 0.01) {
        gi_diffuseCount += 1.0;
        gi_diffuseSum += light * cd;
        if (cr > 0.01) {
            highp float h = pow(cr, gi_power);
            gi_specularWeight += h;
            gi_specularSum += light * h;
            gi_reflectionSum += composed * h;
        }
    }
}

// The light of the screen at a surface point p seen at q.
void gi_screen_light(highp vec3 p, highp vec2 q)
{
    vec3 E = texture2D(u_samplerEmission, q).rgb;
    vec3 K = texture2D(u_samplerMaterialTexture, q).rgb;
    gi_light(normalize(p - gi_S), E + (K - E) * u_fpDiffusionLuminousness, K);
}

// Occlusion and light of a point looked up in the three-way maps.
void gi_three_way(highp vec3 Q)
{
    highp float c = Q.z / max(sqrt(Q.x * Q.x + Q.z * Q.z), 0.0000001);
    highp float s = 0.0;
    highp float way = 1.0;
    highp vec3 t = Q;
    if (c < 0.5) {
        way = Q.x < 0.0 ? 0.0 : 2.0;
        c = -0.5;
        s = (way - 1.0) * 0.86602540378444;
        t = vec3(c * Q.x - s * Q.z, Q.y, c * Q.z + s * Q.x);
    }
    highp vec2 p = gi_screen(u_mat4Sample3WayPers, t);
    highp vec2 mc = vec2((way + clamp(p.x, 0.0, 1.0)) / 3.0, p.y);
    highp vec3 w = gi_position_from_depth(u_mat4Sample3WayPers, p,
                                          texture2D(u_sampler3WayDepth, mc).r);
    w = vec3(c * w.x + s * w.z, w.y, c * w.z - s * w.x);
    highp float r = length(Q - gi_S);
    if (r < gi_reach) {
        highp float a = (1.0 - r / gi_reach) * dot(normalize(Q - gi_S), gi_N);
        gi_total += a;
        highp float lq = length(Q);
        highp float lw = length(w);
        if (lq <= lw * 1.001) {
            gi_visible += a;
        } else {
            gi_visible += a * min(1.0, abs(lq - lw) * 0.25 / u_fpReachAO);
        }
    }
    vec3 E = texture2D(u_sampler3WayEmission, mc).rgb;
    vec3 K = texture2D(u_sampler3WayComposed, mc).rgb;
    gi_light(normalize(Q - gi_S), E + (K - E) * u_fpDiffusionLuminousness, K);
}

bool gi_on_screen(highp vec3 Q, highp vec2 q)
{
    return !u_bWith3WayMapping ||
           (Q.z > 0.0 && abs(q.x - 0.5) <= 0.5 && abs(q.y - 0.5) <= 0.5);
}

void main()
{
    highp vec2 uv = v_vTextureCoord * u_vMaterialTextureScale + u_vMaterialTextureBase;
    gi_seed_at(uv);
    gi_S = gi_position_from_depth(u_mat4SamplePers, uv, texture2D(u_samplerDepth, uv).r);
    highp vec3 V = normalize(gi_S);
    gi_N = normalize(texture2D(u_samplerNormal, uv).xyz * 2.0 - 1.0);
    if (dot(gi_N, V) > 0.0) {
        gi_N = -gi_N;
    }
    gi_reach = min(gi_S.z * u_fpReachAObyZ, u_fpReachAO + gi_S.z * 0.05);
    gi_R = V - gi_N * (2.0 * dot(V, gi_N));
    vec4 Df = texture2D(u_samplerDiffusion, uv);
    vec4 Sp = texture2D(u_samplerSpecular, uv);
    gi_power = 1.0 / max(Sp.z, 1.0 / 256.0);
    gi_total = 0.0;
    gi_visible = 0.0;
    gi_diffuseCount = 0.0;
    gi_diffuseSum = vec3(0.0);
    gi_specularWeight = 0.0;
    gi_specularSum = vec3(0.0);
    gi_reflectionSum = vec3(0.0);

    highp vec3 X;
    highp vec3 Y;
    gi_basis(gi_N, X, Y);
    for (int i = 0; i < u_nAOSamplingCount; ++i) {
        highp float r = gi_draw_attenuated(0.99) + 0.01;
        highp float c = gi_draw_attenuated(1.0);
        highp float x = 2.0 * gi_draw() - 1.0;
        highp float y = 2.0 * gi_draw() - 1.0;
        highp float s = sqrt(1.0 - c * c);
        // Both draws at the middle give no direction: the side step is 0.
        highp float d = gi_reach * r * c / max(sqrt(x * x + y * y), 0.0000001);
        highp float a = (1.0 - r) * s;
        highp vec3 Q = gi_S + gi_N * (gi_reach * r * s) + X * (x * d) + Y * (y * d);
        highp vec2 q = gi_screen(u_mat4SamplePers, Q);
        if (gi_on_screen(Q, q)) {
            highp vec3 Sq = gi_position_from_depth(u_mat4SamplePers, q,
                                                   texture2D(u_samplerDepth, q).r);
            gi_total += a;
            if (Q.z <= 0.0 || Q.z <= Sq.z * 1.001) {
                gi_visible += a;
            } else {
                gi_visible += a * min(1.0, abs(Q.z - Sq.z) * 0.25 / u_fpReachAO);
            }
            gi_screen_light(Sq, q);
        } else {
            gi_three_way(Q);
        }
    }

    highp float g = gi_S.z;
    if (u_bWith3WayMapping) {
        g *= 2.0;
    }
    gi_basis(gi_R, X, Y);
    for (int i = 0; i < u_nGISamplingCount; ++i) {
        highp float r = gi_draw() * 0.99 + 0.01;
        highp float c = gi_draw_attenuated(1.0);
        highp float x = 2.0 * gi_draw() - 1.0;
        highp float y = 2.0 * gi_draw() - 1.0;
        highp float s = sqrt(1.0 - c * c);
        highp float d = g * r * c / max(sqrt(x * x + y * y), 0.0000001);
        highp vec3 Q = gi_S + gi_R * (g * r * s) + X * (x * d) + Y * (y * d);
        highp vec2 q = gi_screen(u_mat4SamplePers, Q);
        if (gi_on_screen(Q, q)) {
            gi_screen_light(gi_position_from_depth(u_mat4SamplePers, q,
                                                   texture2D(u_samplerDepth, q).r), q);
        } else {
            gi_three_way(Q);
        }
    }

    highp float total = max(gi_total, 0.001);
    highp float diffuseCount = max(gi_diffuseCount, 0.001);
    highp float specularWeight = max(gi_specularWeight, 0.001);
    vec3 indirect = gi_diffuseSum * Df.rgb / diffuseCount +
                    gi_specularSum * Sp.x / specularWeight +
                    gi_reflectionSum * Sp.y / specularWeight;
    vec4 colour = vec4(indirect, gi_visible / total);
#ifndef _MULTIPLE_RENDER_TARGET
    fr_FragColor = colour;
#else
    fr_FragData[0] = colour;
#endif
}
