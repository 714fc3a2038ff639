// Per-pixel vertex main: the transform only; the lighting is the fragment
// stage's.
void main() {
    morph_vertex();
    transform_vertex(v_vPosition, v_vNormal, v_vPosition, v_vNormal);
    v_vPersPosition = u_mat4PerspectiveView * v_vPosition;
    gl_Position = v_vPersPosition;
    v_fpVertexAlpha *= u_fpEffectAlpha;
}
