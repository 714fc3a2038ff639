// Vertex functions: attributes to varyings with morphing, skinning, the
// instance transform, the model-view and the border offset.

// The texture axes before the model-view: varyings of the per-pixel program,
// else (a geometry stage supplies them) values of this stage alone.
#ifdef _PHONG_SHADER
#ifdef _LINK_GEOMETRY_SHADER
mediump vec3 vx_vTextureAxisX;
mediump vec3 vx_vTextureAxisY;
#define _VX_AXIS_X vx_vTextureAxisX
#define _VX_AXIS_Y vx_vTextureAxisY
#else
#define _VX_AXIS_X v_vTextureAxisX
#define _VX_AXIS_Y v_vTextureAxisY
#endif
#endif

#ifdef _ENABLE_VT_INSTANCING
// The vertex texture is read at texel centres: the row and column products
// fall on texel corners, and half a texel keeps a product rounded just
// below a corner on its texel.
highp vec4 vertex_texel(highp vec2 vAt) {
    return texture2D(u_samplerVertex, vAt + u_vVertexTextureScale * 0.5);
}

// The vertex's column and the row where its records start.
highp vec2 vertex_texture_origin() {
    highp float t = float(gl_VertexID) * u_vVertexTextureScale.x;
    return vec2(fract(t), floor(t) * u_vVertexTextureScale.y);
}

void morph_vertex_texture(highp float x, highp float y, highp float fWeight, highp float fTarget) {
    highp float yTarget = y + u_yVertexMorphingStride * fTarget;
    v_vPosition.xyz += vertex_texel(vec2(x, yTarget + u_yVertexMorphingFirst)).xyz * fWeight;
    v_vNormal += vertex_texel(vec2(x, yTarget + u_yNormalMorphingFirst)).xyz * fWeight;
}
#endif

void morph_vertex() {
    v_vPosition = vec4(a_vVertexPosition, 1.0);
    v_vNormal = a_vVertexNormal;
#ifdef _PHONG_SHADER
#ifdef _UV_AXIS_ATTRIBUTE
    _VX_AXIS_X = a_vVertexMappingX;
    _VX_AXIS_Y = a_vVertexMappingY;
#else
    _VX_AXIS_X = vec3(1.0, 0.0, 0.0);
    _VX_AXIS_Y = vec3(0.0, 1.0, 0.0);
#endif
#endif
    v_vTextureCoord = a_vTextureCoord;
    v_vVertexAddColor = a_vVertexAddColor.bgr;
    v_vVertexMulColor = a_vVertexMulColor.bgr;
    v_fpVertexAlpha = u_bMaterialVertexAlpha ? a_vVertexMulColor.a : 1.0;
#ifdef _ENABLE_VT_INSTANCING
    if (u_bVertexMorphing) {
        highp vec2 vVertex = vertex_texture_origin();
        highp float t = float(gl_InstanceID) * u_xVertexMorphingInstanceStride;
        highp vec2 vInstance =
            vec2(fract(t), floor(t) * u_vVertexTextureScale.y + u_yVertexMorphingInstance);
        highp vec4 vWeight = vertex_texel(vInstance);
        highp vec4 vTarget = vertex_texel(vInstance + vec2(u_vVertexTextureScale.x, 0.0));
        if (vWeight.x != 0.0) {
            morph_vertex_texture(vVertex.x, vVertex.y, vWeight.x, vTarget.x);
        }
        if (vWeight.y != 0.0) {
            morph_vertex_texture(vVertex.x, vVertex.y, vWeight.y, vTarget.y);
        }
        if (vWeight.z != 0.0) {
            morph_vertex_texture(vVertex.x, vVertex.y, vWeight.z, vTarget.z);
        }
        if (vWeight.w != 0.0) {
            morph_vertex_texture(vVertex.x, vVertex.y, vWeight.w, vTarget.w);
        }
    }
#elif !defined(_DISABLE_MORPHING)
    mediump float t = u_fpMorphApplication;
    if (t > 0.0) {
        v_vPosition.xyz += (a_vMorphPosition - v_vPosition.xyz) * t;
        v_vNormal += (a_vMorphNormal - v_vNormal) * t;
#ifdef _UV_AXIS_ATTRIBUTE
        _VX_AXIS_X += (a_vMorphMappingX - _VX_AXIS_X) * t;
        _VX_AXIS_Y += (a_vMorphMappingY - _VX_AXIS_Y) * t;
#endif
        v_vTextureCoord += (a_vMorphTextureCoord - v_vTextureCoord) * t;
        v_vVertexAddColor += (a_vMorphAddColor.bgr - v_vVertexAddColor) * t;
        v_vVertexMulColor += (a_vMorphMulColor.bgr - v_vVertexMulColor) * t;
        if (u_bMaterialVertexAlpha) {
            v_fpVertexAlpha += (a_vMorphMulColor.a - v_fpVertexAlpha) * t;
        }
    }
#endif
}

#ifdef _ENABLE_VT_INSTANCING
void transform_vertex_bone_at(inout highp vec3 vPosition, inout mediump vec3 vNormal,
                              in highp vec3 vSourcePosition, in mediump vec3 vSourceNormal,
                              in highp float yMatrix, in highp float fBone,
                              in highp float fWeight) {
    highp float x = fBone * 3.0 * u_vVertexTextureScale.x;
    highp vec4 r0 = vertex_texel(vec2(x, yMatrix));
    highp vec4 r1 = vertex_texel(vec2(x + u_vVertexTextureScale.x, yMatrix));
    highp vec4 r2 = vertex_texel(vec2(x + u_vVertexTextureScale.x * 2.0, yMatrix));
    vPosition += (vec3(dot(r0.xyz, vSourcePosition), dot(r1.xyz, vSourcePosition),
                       dot(r2.xyz, vSourcePosition)) +
                  vec3(r0.w, r1.w, r2.w)) *
                 fWeight;
    vNormal += vec3(dot(r0.xyz, vSourceNormal), dot(r1.xyz, vSourceNormal),
                    dot(r2.xyz, vSourceNormal)) *
               fWeight;
}
#elif _BONE_GROUP_COUNT > 0
void transform_vertex_bone_at(inout highp vec3 vPosition, inout mediump vec3 vNormal,
                              inout mediump vec3 vAxisX, inout mediump vec3 vAxisY,
                              in highp vec3 vSourcePosition, in mediump vec3 vSourceNormal,
                              in int nBone, in mediump float fWeight) {
    highp mat3 mRotation = u_mat3BoneRotation[nBone];
    vPosition += (mRotation * vSourcePosition + u_vBoneTranslate[nBone]) * fWeight;
    vNormal += (mRotation * vSourceNormal) * fWeight;
#ifdef _UV_AXIS_ATTRIBUTE
    vAxisX += (mRotation * _VX_AXIS_X) * fWeight;
    vAxisY += (mRotation * _VX_AXIS_Y) * fWeight;
#endif
}
#endif

void transform_vertex(out highp vec4 vPositionOut, out mediump vec3 vNormalOut,
                      in highp vec4 vPositionIn, in mediump vec3 vNormalIn) {
    highp vec3 p = vPositionIn.xyz;
    mediump vec3 n = vNormalIn;
#ifdef _ENABLE_VT_INSTANCING
    if (u_bVertexBoneInstance) {
        highp vec2 vVertex = vertex_texture_origin();
        highp float yMatrix =
            float(gl_InstanceID) * u_yVertexBoneMatrixStride + u_yVertexBoneMatrix;
        highp vec4 vWeight = vertex_texel(vec2(vVertex.x, vVertex.y + u_yVertexBoneWeight));
        highp vec4 vBone = vertex_texel(vec2(vVertex.x, vVertex.y + u_yVertexBoneIndex));
        p = vec3(0.0);
        n = vec3(0.0);
        if (vWeight.x != 0.0) {
            transform_vertex_bone_at(p, n, vPositionIn.xyz, vNormalIn, yMatrix, vBone.x,
                                     vWeight.x);
        }
        if (vWeight.y != 0.0) {
            transform_vertex_bone_at(p, n, vPositionIn.xyz, vNormalIn, yMatrix, vBone.y,
                                     vWeight.y);
        }
        if (vWeight.z != 0.0) {
            transform_vertex_bone_at(p, n, vPositionIn.xyz, vNormalIn, yMatrix, vBone.z,
                                     vWeight.z);
        }
        if (vWeight.w != 0.0) {
            transform_vertex_bone_at(p, n, vPositionIn.xyz, vNormalIn, yMatrix, vBone.w,
                                     vWeight.w);
        }
    }
#elif _BONE_GROUP_COUNT > 0
    if (u_nBoneCount > 0) {
        mediump vec3 ax = vec3(0.0);
        mediump vec3 ay = vec3(0.0);
        p = vec3(0.0);
        n = vec3(0.0);
// One bone: taken when the bone count reaches it and it lies in the palette.
#define _SKIN_BONE(i, w) if (u_nBoneCount > i) { transform_vertex_bone_at(p, n, ax, ay, vPositionIn.xyz, vNormalIn, i, w); }
        _SKIN_BONE(0, a_vVertexBoneWeight0.x)
#if MAX_BONE_PALETTE > 1
        _SKIN_BONE(1, a_vVertexBoneWeight0.y)
#endif
#if MAX_BONE_PALETTE > 2
        _SKIN_BONE(2, a_vVertexBoneWeight0.z)
#endif
#if MAX_BONE_PALETTE > 3
        _SKIN_BONE(3, a_vVertexBoneWeight0.w)
#endif
#if _BONE_GROUP_COUNT > 1 && MAX_BONE_PALETTE > 4
        _SKIN_BONE(4, a_vVertexBoneWeight4.x)
#if MAX_BONE_PALETTE > 5
        _SKIN_BONE(5, a_vVertexBoneWeight4.y)
#endif
#if MAX_BONE_PALETTE > 6
        _SKIN_BONE(6, a_vVertexBoneWeight4.z)
#endif
#if MAX_BONE_PALETTE > 7
        _SKIN_BONE(7, a_vVertexBoneWeight4.w)
#endif
#endif
#if _BONE_GROUP_COUNT > 2 && MAX_BONE_PALETTE > 8
        _SKIN_BONE(8, a_vVertexBoneWeight8.x)
#if MAX_BONE_PALETTE > 9
        _SKIN_BONE(9, a_vVertexBoneWeight8.y)
#endif
#if MAX_BONE_PALETTE > 10
        _SKIN_BONE(10, a_vVertexBoneWeight8.z)
#endif
#if MAX_BONE_PALETTE > 11
        _SKIN_BONE(11, a_vVertexBoneWeight8.w)
#endif
#endif
#if _BONE_GROUP_COUNT > 3 && MAX_BONE_PALETTE > 12
        _SKIN_BONE(12, a_vVertexBoneWeight12.x)
#if MAX_BONE_PALETTE > 13
        _SKIN_BONE(13, a_vVertexBoneWeight12.y)
#endif
#if MAX_BONE_PALETTE > 14
        _SKIN_BONE(14, a_vVertexBoneWeight12.z)
#endif
#if MAX_BONE_PALETTE > 15
        _SKIN_BONE(15, a_vVertexBoneWeight12.w)
#endif
#endif
#undef _SKIN_BONE
#ifdef _UV_AXIS_ATTRIBUTE
        _VX_AXIS_X = ax;
        _VX_AXIS_Y = ay;
#endif
    }
#endif
#ifdef _ENABLE_INSTANCING
    highp vec4 r0 = a_matInstancingModelView0;
    highp vec4 r1 = a_matInstancingModelView1;
    highp vec4 r2 = a_matInstancingModelView2;
    p = vec3(dot(r0.xyz, p), dot(r1.xyz, p), dot(r2.xyz, p)) + vec3(r0.w, r1.w, r2.w);
    mediump vec3 vFlipped = n * u_fpInverseNormal;
    vNormalOut = safe_normalize(u_mat3ModelViewForNormal * vec3(dot(r0.xyz, vFlipped),
                                                           dot(r1.xyz, vFlipped),
                                                           dot(r2.xyz, vFlipped)));
    v_vVertexAddColor =
        v_vVertexAddColor * a_vInstancingMulColor.bgr + a_vInstancingAddColor.bgr;
    v_vVertexMulColor *= a_vInstancingMulColor.bgr;
    v_fpVertexAlpha *= a_vInstancingMulColor.a;
#else
    vNormalOut = safe_normalize(u_mat3ModelViewForNormal * (n * u_fpInverseNormal));
#endif
    vPositionOut = u_mat4ModelView * vec4(p, 1.0);
    vPositionOut.xyz += vNormalOut * u_fpBorderOffset;
#ifdef _UV_AXIS_ATTRIBUTE
    _VX_AXIS_X = u_mat3ModelViewForNormal * _VX_AXIS_X;
    _VX_AXIS_Y = u_mat3ModelViewForNormal * _VX_AXIS_Y;
#endif
}
