// Per-vertex vertex main (unlit and per-vertex programs): the transform and
// the lighting of the vertex.
void main() {
    morph_vertex();
    transform_vertex(v_vPosition, v_vNormal, v_vPosition, v_vNormal);
    v_vPersPosition = u_mat4PerspectiveView * v_vPosition;
    gl_Position = v_vPersPosition;
    mediump vec3 vMul = v_vVertexMulColor;
    mediump vec3 vAdd = v_vVertexAddColor;
#ifndef _DISABLE_SHADING
    if (u_bMaterialShading) {
        mediump vec3 vEmission, vAmbient, vDiffusion, vSpecular, vNormal;
        highp vec3 vShifted;
#ifdef _ENABLE_MATERIAL_TEXTURE_3D
        tex_coord_t vCoord = vec3(v_vTextureCoord, 0.0);
#else
        tex_coord_t vCoord = v_vTextureCoord;
#endif
        v_fpVertexAlpha *= effect_lighting(
            v_vVertexMulColor, v_vVertexAddColor, vEmission, vAmbient, vDiffusion, vSpecular,
            vNormal, vShifted, v_vPosition.xyz, v_vNormal, vCoord, u_vMaterialMulColor,
            u_vMaterialAddColor, u_vMaterialMulShade, u_vMaterialAddShade, vMul, vAdd);
    } else {
        v_fpVertexAlpha *= u_fpEffectAlpha;
    }
#else
    if (u_bMaterialShading) {
        v_vVertexAddColor = vAdd * (u_vMaterialMulColor + u_vMaterialMulShade) +
                            (u_vMaterialAddColor + u_vMaterialAddShade);
        v_vVertexMulColor = vMul * (u_vMaterialMulColor + u_vMaterialMulShade);
    }
    v_fpVertexAlpha *= u_fpEffectAlpha;
#endif
}
