// Geometry main: the texture-space axes of each triangle from its camera-
// space positions and texture coordinates; every other value passes through.
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;

in vec4 g_vPosition[];
in vec4 g_vPersPosition[];
in vec3 g_vNormal[];
in vec2 g_vTextureCoord[];
in vec3 g_vVertexMulColor[];
in vec3 g_vVertexAddColor[];
in float g_fpVertexAlpha[];

out vec4 v_vPosition;
out vec4 v_vPersPosition;
out vec3 v_vNormal;
out vec3 v_vTextureAxisX;
out vec3 v_vTextureAxisY;
out vec2 v_vTextureCoord;
out vec3 v_vVertexMulColor;
out vec3 v_vVertexAddColor;
out float v_fpVertexAlpha;

void main() {
    vec3 e1 = g_vPosition[1].xyz - g_vPosition[0].xyz;
    vec3 e2 = g_vPosition[2].xyz - g_vPosition[0].xyz;
    vec2 t1 = g_vTextureCoord[1] - g_vTextureCoord[0];
    vec2 t2 = g_vTextureCoord[2] - g_vTextureCoord[0];
    float d = t1.x * t2.y - t2.x * t1.y;
    vec3 vAxisX = vec3(0.0);
    vec3 vAxisY = vec3(0.0);
    if (d != 0.0) {
        vAxisX = (e1 * t2.y - e2 * t1.y) / d;
        vAxisY = -(e1 * t2.x - e2 * t1.x) / d;
    }
    for (int i = 0; i < 3; ++i) {
        gl_Position = gl_in[i].gl_Position;
        v_vPosition = g_vPosition[i];
        v_vPersPosition = g_vPersPosition[i];
        v_vNormal = g_vNormal[i];
        v_vTextureAxisX = vAxisX;
        v_vTextureAxisY = vAxisY;
        v_vTextureCoord = g_vTextureCoord[i];
        v_vVertexMulColor = g_vVertexMulColor[i];
        v_vVertexAddColor = g_vVertexAddColor[i];
        v_fpVertexAlpha = g_fpVertexAlpha[i];
        EmitVertex();
    }
    EndPrimitive();
}
