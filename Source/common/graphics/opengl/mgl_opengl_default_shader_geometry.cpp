// The default program's geometry: attributes from client arrays and from
// OpenGL vertex buffers, morph targets and bones in the vertex stage or on
// the processor, levels of detail, instances and the draw calls.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_default_shader.h"
#include "common/graphics/opengl/mgl_opengl_texture_buffer.h"
#include "common/graphics/opengl/mgl_opengl_rendering_context.h"

namespace MirelGL {

namespace {

// The primitive kinds map to OpenGL's modes as on the fixed-function path.
GLenum GeometryModeOf(uint32_t nKind) {
    return mglFixedFunctionPrimitiveMode(nKind);
}

// Attribute groups and their vertex-state marks.
constexpr uint32_t kGeometryMarkBase = 0x1;
constexpr uint32_t kGeometryMarkMorph = 0x2;
// Each group is one bit, so several can be live at once and DisableAttributes can walk them by
// shifting. The four bone groups take 0x4, 0x8, 0x10 and 0x20, which is why the instance mark
// starts at 0x40; a fifth bone group would collide with it.
constexpr uint32_t kGeometryMarkBone0 = 0x4;  // << group
constexpr uint32_t kGeometryMarkInstance = 0x40;

// The order is relied on: setGroup in SetMeshAttributes picks entries by position (0 position, 1
// normal, 2 and 3 mapping vectors, 4 texture coordinate, 5 and 6 colours). The morph list below
// has to keep the same order, since the same code fills both.
const uint32_t kGeometryBaseAttributes[] = {
    attr_a_vVertexPosition, attr_a_vVertexNormal,   attr_a_vVertexMappingX, attr_a_vVertexMappingY,
    attr_a_vTextureCoord,   attr_a_vVertexMulColor, attr_a_vVertexAddColor,
};
const uint32_t kGeometryMorphAttributes[] = {
    attr_a_vMorphPosition,     attr_a_vMorphNormal,   attr_a_vMorphMappingX, attr_a_vMorphMappingY,
    attr_a_vMorphTextureCoord, attr_a_vMorphMulColor, attr_a_vMorphAddColor,
};
const uint32_t kGeometryInstanceAttributes[] = {
    attr_a_matInstancingModelView0, attr_a_matInstancingModelView1, attr_a_matInstancingModelView2,
    attr_a_vInstancingMulColor,     attr_a_vInstancingAddColor,
};

// 4x4 row-major product a x b.
void GeometryMultiply4(float* out, const float* a, const float* b) {
    // The product is built in a local array and copied at the end, so out may be the same matrix
    // as a or b. With row-major storage the translation sits in elements 3, 7 and 11.
    float r[16];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k) {
                s += a[i * 4 + k] * b[k * 4 + j];
            }
            r[i * 4 + j] = s;
        }
    }
    std::memcpy(out, r, sizeof r);
}

// A snapshot that changes nothing: identity, no offset, neutral colours.
bool GeometryIsNeutral(const S3DRenderSnapshot& s) {
    // The matrix is compared byte by byte, so a negative zero in it counts as a change; that costs
    // a needless multiplication and nothing else. The top byte of both colour words is masked off
    // and has no say in the result.
    static const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return std::memcmp(s.matrix, kIdentity, sizeof kIdentity) == 0 && s.offset[0] == 0.0 &&
           s.offset[1] == 0.0 && s.offset[2] == 0.0 && (s.color.m_rgbMul & 0xFFFFFF) == 0xFFFFFF &&
           (s.color.m_rgbAdd & 0xFFFFFF) == 0 && s.nTransparency == 0;
}

// What a processor deformation of a mesh is made from: the applied morph
// targets and weights, the per-vertex target weights and the bone matrices
// and offsets (changes of the arrays themselves mark the mesh for upload).
void GeometryDeformInputs(const S3DRenderMesh* p, std::vector<uint8_t>& out) {
    out.clear();
    auto add = [&out](const void* pData, size_t nBytes) {
        if (pData != nullptr && nBytes != 0) {
            const auto* q = static_cast<const uint8_t*>(pData);
            out.insert(out.end(), q, q + nBytes);
        }
    };
    // The counts go in first and the arrays follow without separators. A null array adds no bytes,
    // so the result describes the inputs only together with these counts.
    const uint32_t counts[2] = {p->nApplied, p->nBones};
    add(counts, sizeof counts);
    add(p->pAppliedTargets, sizeof(int32_t) * p->nApplied);
    add(p->pAppliedWeights, sizeof(float) * p->nApplied);
    add(p->pBoneMatrices, sizeof(S3DFloatMatrix) * p->nBones);
    add(p->pBoneOffsets, sizeof(float) * 3 * p->nBones);
    // The per-vertex weights count only while the mesh uses them, since they add one float per
    // vertex and target: 1000 vertices with a capacity of 8 add 32000 bytes to compare.
    if (p->bPerVertexWeights) {
        add(p->pTargetWeights, sizeof(float) * p->nVertices * p->nMorphCapacity);
    }
}

// Transparency runs from 0 (opaque) to 256 (invisible), and what is multiplied is the remaining
// opacity. Two values of 128 give 256 - 128 * 128 / 256 = 192, and 0 with any t up to 256 gives t.
// Clamping first keeps the unsigned subtractions from wrapping.
uint32_t GeometryCombineTransparency(uint32_t a, uint32_t b) {
    a = std::min(a, 256u);
    b = std::min(b, 256u);
    return 256 - (256 - a) * (256 - b) / 256;
}

}  // namespace

// What one mesh's draw uses.
struct MGLOpenGLDefaultShader::MeshDraw {
    S3DRenderMesh* pMesh = nullptr;
    // Borrowed from the buffer's layout list, so it holds only while that list is not rebuilt. The
    // struct lives for one pass of the mesh loop in DrawVertexBuffer.
    const MESH_GL_LAYOUT* pLayout = nullptr;
    uint32_t nMesh = 0;
    GLenum nMode = GL_TRIANGLES;
    uint32_t nLevel = 0;
    // BindMeshGeometry chooses both sources: the base attributes read nBase, the morph attributes
    // read nMorph, and the application uniform says how far to go from one to the other. Equal
    // values mean there is nothing to blend.
    int32_t nBase = -1;   // -1: the mesh's own arrays
    int32_t nMorph = -1;  // -1: the mesh's own arrays
    uint32_t nBones = 0;  // skinned in the vertex stage
    GLenum nIndexType = GL_UNSIGNED_INT;
    bool bVertexArray = false;
    bool bClientDraw = false;     // drawn from the mesh's arrays in memory
    bool bVertexTexture = false;  // morph targets and bones from the float texture
    MGLOpenGLVertexBuffer* pBuffer = nullptr;
    MGLOpenGLVertexBuffer::GLResource* pResource = nullptr;
};

// ---- attributes ----------------------------------------------------------------------

void MGLOpenGLDefaultShader::SetAttribute(uint32_t nAttribute, GLint nSize, GLenum nType,
                                          GLboolean bNormalized, GLsizei nStride,
                                          const void* pPointer, GLuint nDivisor) {
    // A negative location means the program has no such attribute, so callers can offer every
    // array without asking first. A divisor of 0 advances the attribute per vertex, 1 per
    // instance.
    const GLint nLocation = m_nAttribute[nAttribute];
    if (nLocation < 0) {
        return;
    }
    g_mglgl.glEnableVertexAttribArray(GLuint(nLocation));
    mglCheckGLCall("glEnableVertexAttribArray");
    mglSetVertexAttrib(nLocation, nSize, nType, bNormalized, nStride, pPointer, nDivisor);
}

void MGLOpenGLDefaultShader::DisableAttributeGroup(uint32_t nMark) {
    auto disable = [&](uint32_t a) {
        if (m_nAttribute[a] >= 0) {
            g_mglgl.glDisableVertexAttribArray(GLuint(m_nAttribute[a]));
            mglCheckGLCall("glDisableVertexAttribArray");
        }
    };
    // A group is turned off as a whole, including attributes that were never enabled; disabling
    // those again changes nothing. A bone group is a single attribute, found by comparing the mark
    // with the first bone mark shifted by the group number.
    if (nMark == kGeometryMarkBase) {
        for (uint32_t a : kGeometryBaseAttributes) {
            disable(a);
        }
    } else if (nMark == kGeometryMarkMorph) {
        for (uint32_t a : kGeometryMorphAttributes) {
            disable(a);
        }
    } else if (nMark == kGeometryMarkInstance) {
        for (uint32_t a : kGeometryInstanceAttributes) {
            disable(a);
        }
    } else {
        for (uint32_t g = 0; g < 4; ++g) {
            if (nMark == (kGeometryMarkBone0 << g)) {
                disable(attr_a_vVertexBoneWeight0 + g);
            }
        }
    }
}

void MGLOpenGLDefaultShader::DisableAttributes() {
    // The loop doubles the mark from 0x1 to 0x40 and touches just the groups that were recorded as
    // set. Code that enables an attribute therefore has to set its group's mark, or the attribute
    // stays enabled for the next draw.
    for (uint32_t nMark = 1; nMark <= kGeometryMarkInstance; nMark <<= 1) {
        if ((m_nVertexMarks & nMark) != 0) {
            DisableAttributeGroup(nMark);
        }
    }
    m_nVertexMarks = 0;
}

// While a buffer is bound to GL_ARRAY_BUFFER, OpenGL takes attribute pointers as offsets into it,
// so this has to run before arrays in memory are used. Clearing the context's record as well makes
// the next DrawVertexBuffer bind its buffers and attributes again instead of believing they are
// still in place.
void MGLOpenGLDefaultShader::UnbindVertexBuffer() {
    g_mglgl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    mglCheckGLCall("glBindBuffer(GL_ARRAY_BUFFER,0)");
    g_mglgl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    mglCheckGLCall("glBindBuffer(GL_ELEMENT_ARRAY_BUFFER,0)");
    if (MGLOpenGLContext* pContext = GetContext()) {
        pContext->m_pBoundVertexResource = nullptr;
        pContext->m_nBoundMesh = -1;
    }
}

void MGLOpenGLDefaultShader::BindInstanceAttributes(const void* pBase) {
    // A record in memory, or (null) offsets into the bound instance buffer.
    const auto base = reinterpret_cast<uintptr_t>(pBase);
    // Adding to an integer base lets one layout serve both cases. Three rows of four floats lie at
    // 0, 16 and 32, the multiply colour at 48 and the three bytes read from the add colour at 52;
    // with a null base these are plain buffer offsets.
    auto at = [base](uintptr_t n) { return reinterpret_cast<const void*>(base + n); };
    const GLsizei nStride = GLsizei(MGLOpenGLVertexBuffer::kInstanceRecordBytes);
    SetAttribute(attr_a_matInstancingModelView0, 4, GL_FLOAT, GL_FALSE, nStride, at(0), 1);
    SetAttribute(attr_a_matInstancingModelView1, 4, GL_FLOAT, GL_FALSE, nStride, at(16), 1);
    SetAttribute(attr_a_matInstancingModelView2, 4, GL_FLOAT, GL_FALSE, nStride, at(32), 1);
    SetAttribute(attr_a_vInstancingMulColor, 4, GL_UNSIGNED_BYTE, GL_TRUE, nStride, at(48), 1);
    SetAttribute(attr_a_vInstancingAddColor, 3, GL_UNSIGNED_BYTE, GL_TRUE, nStride, at(52), 1);
    m_nVertexMarks |= kGeometryMarkInstance;
}

// Call this before BindTextureCoords and BindColours when setting up arrays in memory: of the
// three it alone drops a bound vertex buffer, and the attributes already set for that buffer go
// with it. Null turns the position attribute off.
void MGLOpenGLDefaultShader::BindPositions(const S3DFloatVector4* pPositions) {
    MGLOpenGLContext* pContext = GetContext();
    if (pContext != nullptr && pContext->m_pBoundVertexResource != nullptr) {
        DisableAttributes();
        UnbindVertexBuffer();
    }
    if (pPositions != nullptr) {
        SetAttribute(attr_a_vVertexPosition, 3, GL_FLOAT, GL_FALSE, 16, pPositions, 0);
        m_nVertexMarks |= kGeometryMarkBase;
    } else if (m_nAttribute[attr_a_vVertexPosition] >= 0) {
        g_mglgl.glDisableVertexAttribArray(GLuint(m_nAttribute[attr_a_vVertexPosition]));
        mglCheckGLCall("glDisableVertexAttribArray");
    }
}

void MGLOpenGLDefaultShader::BindTextureCoords(const float* pTexCoords) {
    if (pTexCoords != nullptr) {
        SetAttribute(attr_a_vTextureCoord, 2, GL_FLOAT, GL_FALSE, 8, pTexCoords, 0);
        m_nVertexMarks |= kGeometryMarkBase;
    } else if (m_nAttribute[attr_a_vTextureCoord] >= 0) {
        g_mglgl.glDisableVertexAttribArray(GLuint(m_nAttribute[attr_a_vTextureCoord]));
        mglCheckGLCall("glDisableVertexAttribArray");
    }
}

void MGLOpenGLDefaultShader::BindColours(const S3DColorTransform* pColors) {
    if (pColors != nullptr) {
        const auto* p = reinterpret_cast<const uint8_t*>(pColors);
        // A colour transform is read as eight bytes, the multiply colour first and the add colour
        // from byte 4. Normalising maps 0 to 255 onto 0.0 to 1.0. Three bytes of the add colour
        // are read, so its top byte never reaches the program.
        SetAttribute(attr_a_vVertexMulColor, 4, GL_UNSIGNED_BYTE, GL_TRUE, 8, p, 0);
        SetAttribute(attr_a_vVertexAddColor, 3, GL_UNSIGNED_BYTE, GL_TRUE, 8, p + 4, 0);
        m_nVertexMarks |= kGeometryMarkBase;
        return;
    }
    for (uint32_t a : {uint32_t(attr_a_vVertexMulColor), uint32_t(attr_a_vVertexAddColor)}) {
        if (m_nAttribute[a] >= 0) {
            g_mglgl.glDisableVertexAttribArray(GLuint(m_nAttribute[a]));
            mglCheckGLCall("glDisableVertexAttribArray");
        }
    }
}

// ---- draw calls ---------------------------------------------------------------------

void MGLOpenGLDefaultShader::IssueDraw(GLenum nMode, uint32_t nCount, GLenum nIndexType,
                                       const void* pIndices, uint32_t nInstances, bool bInstanced) {
    // An index type of 0 stands for an unindexed draw, which starts at vertex 0 and ignores
    // pIndices. The pointer is an address in memory or an offset, depending on whether an element
    // buffer is bound at the time of the call.
    const bool bIndexed = nIndexType != 0;
    if (bInstanced) {
        if (bIndexed) {
            g_mglgl.glDrawElementsInstanced(nMode, GLsizei(nCount), nIndexType, pIndices,
                                            GLsizei(nInstances));
            mglCheckGLCall("glDrawElementsInstanced");
        } else {
            g_mglgl.glDrawArraysInstanced(nMode, 0, GLsizei(nCount), GLsizei(nInstances));
            mglCheckGLCall("glDrawArraysInstanced");
        }
    } else if (bIndexed) {
        g_mglgl.glDrawElements(nMode, GLsizei(nCount), nIndexType, pIndices);
        mglCheckGLCall("glDrawElements");
    } else {
        g_mglgl.glDrawArrays(nMode, 0, GLsizei(nCount));
        mglCheckGLCall("glDrawArrays");
    }
    // An instanced call adds its instance count to the statistics and a plain one adds 1. The
    // vertex figure grows by nCount once per call, however many instances are drawn.
    if (MGLOpenGLContext* pContext = GetContext()) {
        ++pContext->m_statistics.nDrawCalls;
        pContext->m_statistics.nInstances += bInstanced ? nInstances : 1;
        pContext->m_statistics.nVertices += nCount;
    }
}

int MGLOpenGLDefaultShader::DrawPrimitiveList(uint32_t nFlags, uint32_t nKind, uint32_t nIndices,
                                              uint32_t nVertices, const S3DFloatVector4* pPositions,
                                              const S3DFloatVector4* pNormals,
                                              const float* pTexCoords,
                                              const S3DColorTransform* pColors,
                                              const uint32_t* pIndices) {
    if (pPositions == nullptr) {
        return 3;
    }
    // OpenGL reads the arrays at every index: an index beyond them is
    // refused before anything is drawn.
    uint32_t nMaxIndex = 0;
    if (pIndices != nullptr) {
        for (uint32_t i = 0; i < nIndices; ++i) {
            nMaxIndex = std::max(nMaxIndex, pIndices[i]);
        }
        // This test comes before the one for empty lists, so indices over zero vertices give 3 and
        // not 0. With 4 vertices the highest index accepted is 3.
        if (nIndices != 0 && nMaxIndex >= nVertices) {
            return 3;
        }
    }
    if (nVertices == 0 || (pIndices != nullptr && nIndices == 0)) {
        return 0;
    }
    MGLOpenGLContext* pContext = GetContext();
    const bool bWideIndices = pContext == nullptr || pContext->m_bElementIndexUint != 0;
    // The nested call made by DrawClientIndexed passes no indices, so it cannot enter this branch
    // again. Lists whose highest index is at most 0xFFFF go on below and are narrowed to 16 bits
    // just before the draw.
    if (pIndices != nullptr && !bWideIndices && nMaxIndex > 0xFFFF) {
        // 16-bit indices cannot reach these vertices: the list is drawn
        // from unindexed copies of its arrays, never truncated.
        DrawClientIndexed(nKind, nIndices, pIndices, nVertices, pPositions, pNormals, pTexCoords,
                          pColors, m_bInstancing);
        return 0;
    }
    if (pContext != nullptr && pContext->m_pBoundVertexResource != nullptr) {
        DisableAttributes();
        UnbindVertexBuffer();
    }
    // An earlier mesh may have left a blend factor and bones in the uniforms. Both are cleared
    // because the arrays given here are to be drawn as they are.
    CachedFloat(uni_u_fpMorphApplication, 0.0f);
    CachedInt(uni_u_nBoneCount, 0);
    const GLenum nMode = GeometryModeOf(nKind);

    SetAttribute(attr_a_vVertexPosition, 3, GL_FLOAT, GL_FALSE, 16, pPositions, 0);
    const S3DFloatVector4* pUseNormals = pNormals;
    // Missing normals are computed for triangle lists and for unindexed strips, where n vertices
    // make n - 2 triangles: a strip of 5 has 3. For other kinds, or when the computation fails,
    // the positions themselves are used as normals.
    if (pUseNormals == nullptr) {
        pUseNormals = pPositions;
        bool bComputed = false;
        if (nKind == S3D_PRIMITIVE_TRIANGLE_LIST) {
            const uint32_t n = pIndices != nullptr ? nIndices / 3 : nVertices / 3;
            bComputed = m_normalCompute.Compute(
                nKind, n, nVertices, reinterpret_cast<const float*>(pPositions), pIndices);
        } else if (nKind == S3D_PRIMITIVE_TRIANGLE_STRIP && pIndices == nullptr && nVertices >= 3) {
            bComputed =
                m_normalCompute.Compute(nKind, nVertices - 2, nVertices,
                                        reinterpret_cast<const float*>(pPositions), nullptr);
        }
        // The computed array is taken only when it covers every vertex, because OpenGL will read
        // it at any index up to nVertices - 1.
        if (bComputed && m_normalCompute.m_arrayNormal.GetLength() >= nVertices) {
            pUseNormals = m_normalCompute.m_arrayNormal.GetData();
        }
    }
    SetAttribute(attr_a_vVertexNormal, 3, GL_FLOAT, GL_FALSE, 16, pUseNormals, 0);
    if (pTexCoords != nullptr) {
        SetAttribute(attr_a_vTextureCoord, 2, GL_FLOAT, GL_FALSE, 8, pTexCoords, 0);
    } else {
        // Without texture coordinates the x and y of each position are used in their place, hence
        // two components with the 16-byte stride of the positions.
        SetAttribute(attr_a_vTextureCoord, 2, GL_FLOAT, GL_FALSE, 16, pPositions, 0);
    }
    const S3DColorTransform* pUseColors = pColors;
    if (pUseColors == nullptr) {
        // The neutral array only grows and is filled completely each time, so a later, smaller
        // draw can use it without writing to it. Multiply bytes of 255 become 1.0 and add bytes of
        // 0 become 0.0, which leaves the colour as it was.
        if (m_colorWork.size() < nVertices) {
            S3DColorTransform neutral;
            neutral.m_rgbMul = 0xFFFFFFFFu;
            neutral.m_rgbAdd = 0;
            m_colorWork.assign(nVertices, neutral);
        }
        pUseColors = m_colorWork.data();
    }
    const auto* pColorBytes = reinterpret_cast<const uint8_t*>(pUseColors);
    SetAttribute(attr_a_vVertexMulColor, 4, GL_UNSIGNED_BYTE, GL_TRUE, 8, pColorBytes, 0);
    SetAttribute(attr_a_vVertexAddColor, 3, GL_UNSIGNED_BYTE, GL_TRUE, 8, pColorBytes + 4, 0);
    m_nVertexMarks |= kGeometryMarkBase;

    const S3DFloatVector4* pMapX = nullptr;
    const S3DFloatVector4* pMapY = nullptr;
    // Mapping vectors are made only when flag 0x400 asks for them, texture coordinates are present
    // and the program has both attributes. Of the primitive kinds, only indexed triangle lists and
    // unindexed strips get them.
    if ((nFlags & 0x400) != 0 && pTexCoords != nullptr &&
        m_nAttribute[attr_a_vVertexMappingX] >= 0 && m_nAttribute[attr_a_vVertexMappingY] >= 0) {
        S3DTangentWork tangents;
        const uint32_t n = nKind == S3D_PRIMITIVE_TRIANGLE_LIST ? nIndices / 3
                           : nVertices >= 3                     ? nVertices - 2
                                                                : 0;
        const bool bIndexedList = nKind == S3D_PRIMITIVE_TRIANGLE_LIST && pIndices != nullptr;
        const bool bStrip = nKind == S3D_PRIMITIVE_TRIANGLE_STRIP && pIndices == nullptr;
        if ((bIndexedList || bStrip) &&
            tangents.Compute(nKind, n, nVertices, reinterpret_cast<const float*>(pPositions),
                             pTexCoords, pIndices) &&
            tangents.m_arrayTangent.GetLength() >= nVertices) {
            // The result is copied into a member because the local work object is gone by the time
            // of the draw, while OpenGL still has to read the arrays. Tangents come first and
            // bitangents start at nVertices; the pointers are taken after the insert, which may
            // move the storage.
            m_tangentWork.assign(tangents.m_arrayTangent.GetData(),
                                 tangents.m_arrayTangent.GetData() + nVertices);
            m_tangentWork.insert(m_tangentWork.end(), tangents.m_arrayBitangent.GetData(),
                                 tangents.m_arrayBitangent.GetData() + nVertices);
            pMapX = m_tangentWork.data();
            pMapY = m_tangentWork.data() + nVertices;
            SetAttribute(attr_a_vVertexMappingX, 3, GL_FLOAT, GL_FALSE, 16, pMapX, 0);
            SetAttribute(attr_a_vVertexMappingY, 3, GL_FLOAT, GL_FALSE, 16, pMapY, 0);
        }
    }
    // With no mapping vectors for this list the attributes are switched off, so the draw cannot
    // read through a pointer left from an earlier list.
    if (pMapX == nullptr) {
        for (uint32_t a : {uint32_t(attr_a_vVertexMappingX), uint32_t(attr_a_vVertexMappingY)}) {
            if (m_nAttribute[a] >= 0) {
                g_mglgl.glDisableVertexAttribArray(GLuint(m_nAttribute[a]));
                mglCheckGLCall("glDisableVertexAttribArray");
            }
        }
    }
    // A morphing program also reads the morph attributes, so they get the same arrays as the base.
    // The application was set to 0 above, and both ends of the blend are equal in any case.
    if (m_bMorphing) {
        SetAttribute(attr_a_vMorphPosition, 3, GL_FLOAT, GL_FALSE, 16, pPositions, 0);
        SetAttribute(attr_a_vMorphNormal, 3, GL_FLOAT, GL_FALSE, 16, pUseNormals, 0);
        if (pTexCoords != nullptr) {
            SetAttribute(attr_a_vMorphTextureCoord, 2, GL_FLOAT, GL_FALSE, 8, pTexCoords, 0);
        } else {
            SetAttribute(attr_a_vMorphTextureCoord, 2, GL_FLOAT, GL_FALSE, 16, pPositions, 0);
        }
        SetAttribute(attr_a_vMorphMulColor, 4, GL_UNSIGNED_BYTE, GL_TRUE, 8, pColorBytes, 0);
        SetAttribute(attr_a_vMorphAddColor, 3, GL_UNSIGNED_BYTE, GL_TRUE, 8, pColorBytes + 4, 0);
        if (pMapX != nullptr) {
            SetAttribute(attr_a_vMorphMappingX, 3, GL_FLOAT, GL_FALSE, 16, pMapX, 0);
            SetAttribute(attr_a_vMorphMappingY, 3, GL_FLOAT, GL_FALSE, 16, pMapY, 0);
        }
        m_nVertexMarks |= kGeometryMarkMorph;
    }
    // An instancing program needs its instance attributes even for a single object. It gets one
    // neutral record from memory, and the draws below ask for one instance.
    const bool bInstanced = m_bInstancing && g_mglglSwitch.bInstancedDraw;
    if (m_bInstancing) {
        BindInstanceAttributes(m_neutralInstance);
    }
    if (pIndices != nullptr) {
        if (bWideIndices) {
            IssueDraw(nMode, nIndices, GL_UNSIGNED_INT, pIndices, 1, bInstanced);
        } else {
            // The work array grows in steps of 256 entries to avoid a new allocation for each
            // slightly longer list: 300 indices give (300 + 255) / 256 * 256 = 512. Narrowing
            // loses nothing here, since lists with an index above 0xFFFF left the method earlier.
            if (m_indexWork.size() < nIndices) {
                m_indexWork.resize((size_t(nIndices) + 255) / 256 * 256);
            }
            for (uint32_t i = 0; i < nIndices; ++i) {
                m_indexWork[i] = uint16_t(pIndices[i]);
            }
            IssueDraw(nMode, nIndices, GL_UNSIGNED_SHORT, m_indexWork.data(), 1, bInstanced);
        }
    } else {
        IssueDraw(nMode, nVertices, 0, nullptr, 1, bInstanced);
    }
    // The pointers refer to the caller's memory and to work arrays that later calls reuse, so none
    // of the recorded groups stays enabled after the draw.
    DisableAttributes();
    return 0;
}

void MGLOpenGLDefaultShader::DrawClientIndexed(
    uint32_t nKind, uint32_t nIndices, const uint32_t* pIndices, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, bool /*bInstanced*/) {
    // The unindexed copy keeps every vertex in list order, so strips and
    // lines keep their shape; normals are computed before the copy, from the
    // indexed list.
    (void)nVertices;
    // Each list entry becomes a vertex of its own: the indices 5, 2, 5 give three vertices, copies
    // of 5, 2 and 5. The copies last until the nested draw has returned, which is long enough
    // because OpenGL reads arrays in client memory during the draw call.
    std::vector<S3DFloatVector4> positions(nIndices), normals;
    std::vector<float> texCoords;
    std::vector<S3DColorTransform> colors;
    for (uint32_t i = 0; i < nIndices; ++i) {
        positions[i] = pPositions[pIndices[i]];
    }
    if (pNormals != nullptr) {
        normals.resize(nIndices);
        for (uint32_t i = 0; i < nIndices; ++i) {
            normals[i] = pNormals[pIndices[i]];
        }
    }
    if (pTexCoords != nullptr) {
        texCoords.resize(size_t(nIndices) * 2);
        for (uint32_t i = 0; i < nIndices; ++i) {
            texCoords[2 * i] = pTexCoords[2 * size_t(pIndices[i])];
            texCoords[2 * i + 1] = pTexCoords[2 * size_t(pIndices[i]) + 1];
        }
    }
    if (pColors != nullptr) {
        colors.resize(nIndices);
        for (uint32_t i = 0; i < nIndices; ++i) {
            colors[i] = pColors[pIndices[i]];
        }
    }
    // The number of indices is passed as the number of vertices, with no index list. Arrays that
    // were missing stay null, so the nested call chooses its own replacements from the copied
    // positions. Flags of 0 mean that no mapping vectors are made on this path.
    DrawPrimitiveList(0, nKind, 0, nIndices, positions.data(),
                      pNormals != nullptr ? normals.data() : nullptr,
                      pTexCoords != nullptr ? texCoords.data() : nullptr,
                      pColors != nullptr ? colors.data() : nullptr, nullptr);
}

// ---- level of detail ------------------------------------------------------------------

uint32_t MGLOpenGLDefaultShader::SelectLevelOfDetail(const S3DRenderMesh* pMesh,
                                                     float zView) const {
    // A setting of zero or more fixes the level whatever the depth: 0 gives level 1, 1 gives level
    // 2. A negative one lets the depth decide.
    const auto nSetting = intptr_t(pMesh->nDensityData);
    int64_t nLevel;
    if (nSetting >= 0) {
        nLevel = int64_t(nSetting) + 1;
    } else {
        // The level rises by one for each multiple of screen distance times density. With 500 and
        // 2.0 the step is 1000, so a depth of 2500 gives level 2. A step that is not positive
        // gives level 0. Clamping comes before the conversion because turning an out-of-range
        // double into an integer is undefined.
        const double rDivisor = double(m_rScreenDistance) * double(pMesh->rDensity);
        const double rLevel = rDivisor > 0.0 ? std::floor(double(zView) / rDivisor) : 0.0;
        nLevel = std::isfinite(rLevel) ? int64_t(std::clamp(rLevel, -1.0, 4.0)) : 0;
    }
    if (nLevel <= 0) {
        return 0;
    }
    // Level n uses pSubIndices[n - 1], so 4 is the highest. If that list is missing, empty or the
    // full one, the search steps towards finer levels: a request for 3 with only the first reduced
    // list present ends at 1, and with none present at 0, the full list.
    nLevel = std::min<int64_t>(nLevel, 4);
    // A reduced list that is the full one (the buffer's default) is none.
    while (nLevel > 0 && (pMesh->pSubIndices[nLevel - 1] == nullptr ||
                          pMesh->pSubIndices[nLevel - 1] == pMesh->pIndices ||
                          pMesh->nSubIndices[nLevel - 1] == 0)) {
        --nLevel;
    }
    return uint32_t(nLevel);
}

// ---- vertex buffers -----------------------------------------------------------------------

void MGLOpenGLDefaultShader::UploadBones(const S3DRenderMesh* pMesh, uint32_t nBones) {
    // The count is held to what was asked for, what the program has room for and what the mesh
    // owns, so the loop below stays inside the bone arrays and the uniforms.
    nBones = std::min({nBones, m_nMaxBone, pMesh->nBones});
    CachedInt(uni_u_nBoneCount, int32_t(nBones));
    if (nBones == 0 || pMesh->pBoneMatrices == nullptr) {
        return;
    }
    // One work array holds both uniforms: nine floats per bone for the rotations, then three per
    // bone for the translations. With 2 bones that makes 24 floats, and the translations start at
    // 18.
    m_boneWork.resize(size_t(nBones) * 12);
    float* pRotation = m_boneWork.data();
    float* pTranslate = m_boneWork.data() + size_t(nBones) * 9;
    for (uint32_t i = 0; i < nBones; ++i) {
        const S3DFloatMatrix& m = pMesh->pBoneMatrices[i];
        for (int c = 0; c < 3; ++c) {
            for (int r = 0; r < 3; ++r) {
                // The matrix is written column by column because the upload passes GL_FALSE for
                // transposing, which means column-major data. Element m[1][0] of a bone thus lands
                // at index 1 of its nine floats.
                pRotation[i * 9 + c * 3 + r] = m.m[r][c];
            }
        }
        for (int k = 0; k < 3; ++k) {
            pTranslate[i * 3 + k] =
                pMesh->pBoneOffsets != nullptr ? pMesh->pBoneOffsets[i * 3 + k] : 0.0f;
        }
    }
    g_mglgl.glUniformMatrix3fv(m_nUniform[uni_u_mat3BoneRotation], GLsizei(nBones), GL_FALSE,
                               pRotation);
    mglCheckGLCall("glUniformMatrix3fv(u_mat3BoneRotation)");
    g_mglgl.glUniform3fv(m_nUniform[uni_u_vBoneTranslate], GLsizei(nBones), pTranslate);
    mglCheckGLCall("glUniform3fv(u_vBoneTranslate)");
}

void MGLOpenGLDefaultShader::UploadInstances(MGLOpenGLVertexBuffer::GLResource* pResource,
                                             uint32_t nCount, const float* pMatrices,
                                             const S3DColorTransform* pColors) {
    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    static const uint32_t kNeutral[2] = {0xFFFFFFFFu, 0};
    // With no instances one neutral record still goes up, since an instancing program reads its
    // instance attributes in every draw. DrawMesh matches this by drawing at least one instance.
    if (nCount == 0 || pMatrices == nullptr) {
        pResource->UploadInstances(kIdentity, kNeutral, 1);
        return;
    }
    pResource->UploadInstances(pMatrices, reinterpret_cast<const uint32_t*>(pColors), nCount);
}

// Overwrites the mesh's arrays in place, with the current (deformed) ones or with its own to put
// them back. The mesh's array buffer has to be bound to GL_ARRAY_BUFFER beforehand, as
// BindMeshGeometry does.
void MGLOpenGLDefaultShader::UploadDeformedArrays(MGLOpenGLVertexBuffer* /*pBuffer*/,
                                                  const MESH_GL_LAYOUT& layout, bool bDeformed) {
    const S3DRenderMesh* p = layout.pMesh;
    const uint32_t n = p->nVertices;
    uint32_t nOffset = layout.nArrayOffset;
    auto array = [&](const void* pOwn, const void* pCurrent, uint32_t nBytes) {
        // Whether an array takes space depends on the mesh's own pointer and never on the current
        // one. The order and sizes here must agree with arraysOf in SetMeshAttributes, or each
        // later array would be written over its neighbour.
        if (pOwn == nullptr) {
            return;
        }
        const void* pData = bDeformed && pCurrent != nullptr ? pCurrent : pOwn;
        g_mglgl.glBufferSubData(GL_ARRAY_BUFFER, GLintptr(nOffset),
                                GLsizeiptr(uint64_t(n) * nBytes), pData);
        mglCheckGLCall("glBufferSubData(GL_ARRAY_BUFFER)");
        nOffset += n * nBytes;
    };
    array(p->pPositions, p->pCurrentPositions, 16);
    array(p->pNormals, p->pCurrentNormals, 16);
    array(p->pTexCoords, p->pCurrentTexCoords, 8);
    array(p->pColors, p->pCurrentColors, 8);
    if (MGLOpenGLContext* pContext = GetContext(); pContext != nullptr && bDeformed) {
        ++pContext->m_statistics.nDeformUploads;
    }
}

bool MGLOpenGLDefaultShader::BindVertexTexture(MGLOpenGLVertexBuffer* pBuffer, uint32_t nMesh,
                                               bool bInstances) {
    const auto& layouts = pBuffer->GetLayouts();
    MGLImageObject* pImage = pBuffer->GetVertexTexture(nMesh);
    if (nMesh >= layouts.size() || pImage == nullptr || layouts[nMesh].pMesh == nullptr) {
        return false;
    }
    const MESH_GL_LAYOUT& layout = layouts[nMesh];
    const uint32_t nUnit = GetVertexTextureUnit();
    // When the texture cannot be bound, both switches are turned off so that the program does not
    // sample it. The false result leads BindMeshGeometry to pick a path without the texture.
    if (BindTextureKind(shaderTextureVertex, nUnit, pImage, true, 0, 0, 0) == 0) {
        CachedBool(uni_u_bVertexMorphing, false);
        CachedBool(uni_u_bVertexBoneInstance, false);
        return false;
    }
    // The layout gives positions in whole texels and rows, and these factors turn them into
    // texture coordinates: row 16 with words[7] at 64 becomes 0.25. The lower limit of 1 avoids a
    // division by zero.
    const float sx = 1.0f / float(std::max(layout.words[6], 1u));
    const float sy = 1.0f / float(std::max(layout.words[7], 1u));
    CachedVec2(uni_u_vVertexTextureScale, sx, sy);
    const S3DRenderMesh* p = layout.pMesh;
    if (p->nMorphCapacity != 0) {
        CachedBool(uni_u_bVertexMorphing, true);
        CachedFloat(uni_u_yVertexMorphingFirst, float(layout.words[8]) * sy);
        CachedFloat(uni_u_yNormalMorphingFirst, float(layout.words[9]) * sy);
        CachedFloat(uni_u_yVertexMorphingStride, float(layout.words[10]) * sy);
        CachedFloat(uni_u_yVertexMorphingInstance, float(layout.words[13]) * sy);
        // Strides of 0 make every instance read the first block, which is the one BindMeshGeometry
        // fills from the mesh when there are no instances. Otherwise the morph weights move on by
        // two texels per instance and the bone matrices, further below, by one row.
        CachedFloat(uni_u_xVertexMorphingInstanceStride, bInstances ? 2.0f * sx : 0.0f);
    } else {
        CachedBool(uni_u_bVertexMorphing, false);
    }
    if (p->nBones != 0) {
        CachedBool(uni_u_bVertexBoneInstance, true);
        CachedFloat(uni_u_yVertexBoneWeight, float(layout.words[11]) * sy);
        CachedFloat(uni_u_yVertexBoneIndex, float(layout.words[12]) * sy);
        CachedFloat(uni_u_yVertexBoneMatrix, float(layout.words[14]) * sy);
        CachedFloat(uni_u_yVertexBoneMatrixStride, bInstances ? sy : 0.0f);
    } else {
        CachedBool(uni_u_bVertexBoneInstance, false);
    }
    return true;
}

// A negative unit means nothing is bound. The two switches are cleared in either case, so the next
// mesh starts without vertex texture data unless it binds its own.
void MGLOpenGLDefaultShader::UnbindVertexTexture() {
    TextureBinding& binding = m_textures[shaderTextureVertex];
    if (binding.nUnit >= 0) {
        UnbindTextureRecord(binding, uint32_t(binding.nUnit));
    }
    binding = TextureBinding{};
    CachedBool(uni_u_bVertexMorphing, false);
    CachedBool(uni_u_bVertexBoneInstance, false);
}

// Points the attributes into the mesh's buffers according to the sources chosen in draw. Arrays
// the mesh lacks are left alone, so the caller has to disable old attributes first. The element
// buffer is bound here too because a vertex array object stores that binding.
void MGLOpenGLDefaultShader::SetMeshAttributes(MGLOpenGLVertexBuffer::GLResource* pResource,
                                               const MESH_GL_LAYOUT& layout, const MeshDraw& draw) {
    const S3DRenderMesh* p = draw.pMesh;
    const uint32_t n = p->nVertices;
    g_mglgl.glBindBuffer(GL_ARRAY_BUFFER, pResource->m_nArrayBuffer);
    mglCheckGLCall("glBindBuffer(GL_ARRAY_BUFFER)");
    g_mglgl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, pResource->m_nElementBuffer);
    mglCheckGLCall("glBindBuffer(GL_ELEMENT_ARRAY_BUFFER)");
    auto at = [](uintptr_t nOffset) { return reinterpret_cast<const void*>(nOffset); };
    // Where the six arrays of a source lie (-1: the mesh's own, else a
    // morph target's record), 0 for an array the mesh lacks.
    struct Arrays {
        uintptr_t pos, nrm, tex, col, mapX, mapY;
    };
    auto arraysOf = [&](int32_t nTarget) {
        Arrays a{};
        // The mesh's own arrays are packed tightly and a missing one takes no room. With 100
        // vertices, normals but no texture coordinates, the normals start 1600 bytes in and the
        // colours at 3200. UploadDeformedArrays relies on the same packing.
        if (nTarget < 0 || layout.words[4] == 0) {
            uintptr_t o = layout.nArrayOffset;
            a.pos = o;
            o += 16u * n;
            a.nrm = p->pNormals != nullptr ? o : 0;
            o += p->pNormals != nullptr ? 16u * n : 0;
            a.tex = p->pTexCoords != nullptr ? o : 0;
            o += p->pTexCoords != nullptr ? 8u * n : 0;
            a.col = p->pColors != nullptr ? o : 0;
            o += p->pColors != nullptr ? 8u * n : 0;
            a.mapX = p->pTangents != nullptr ? o : 0;
            o += p->pTangents != nullptr ? 16u * n : 0;
            a.mapY = p->pBitangents != nullptr ? o : 0;
            return a;
        }
        // A morph target's record has a fixed 80 bytes per vertex, and a missing array still keeps
        // its place. With 100 vertices target 2 starts 16000 bytes after words[4], and its colours
        // lie 4000 bytes further on.
        const uintptr_t o = layout.words[4] + uintptr_t(nTarget) * 80u * n;
        a.pos = o;
        a.nrm = p->pNormals != nullptr ? o + 16u * n : 0;
        a.tex = p->pTexCoords != nullptr ? o + 32u * n : 0;
        a.col = p->pColors != nullptr ? o + 40u * n : 0;
        a.mapX = p->pTangents != nullptr ? o + 48u * n : 0;
        a.mapY = p->pBitangents != nullptr ? o + 64u * n : 0;
        return a;
    };
    auto setGroup = [&](const Arrays& a, const uint32_t* attrs) {
        SetAttribute(attrs[0], 3, GL_FLOAT, GL_FALSE, 16, at(a.pos), 0);
        // An offset of 0 can stand for a missing array because positions come first in both
        // layouts, so an array after them starts above 0. The position attribute is set without
        // such a test.
        if (a.nrm != 0) {
            SetAttribute(attrs[1], 3, GL_FLOAT, GL_FALSE, 16, at(a.nrm), 0);
        }
        // The mapping vectors are used as a pair or not at all.
        if (a.mapX != 0 && a.mapY != 0) {
            SetAttribute(attrs[2], 3, GL_FLOAT, GL_FALSE, 16, at(a.mapX), 0);
            SetAttribute(attrs[3], 3, GL_FLOAT, GL_FALSE, 16, at(a.mapY), 0);
        }
        if (a.tex != 0) {
            SetAttribute(attrs[4], 2, GL_FLOAT, GL_FALSE, 8, at(a.tex), 0);
        } else {
            SetAttribute(attrs[4], 2, GL_FLOAT, GL_FALSE, 16, at(a.pos), 0);
        }
        if (a.col != 0) {
            SetAttribute(attrs[5], 4, GL_UNSIGNED_BYTE, GL_TRUE, 8, at(a.col), 0);
            SetAttribute(attrs[6], 3, GL_UNSIGNED_BYTE, GL_TRUE, 8, at(a.col + 4), 0);
        }
    };
    const Arrays base = arraysOf(draw.nBase);
    setGroup(base, kGeometryBaseAttributes);
    m_nVertexMarks |= kGeometryMarkBase;
    if (m_bMorphing) {
        setGroup(draw.nMorph != draw.nBase ? arraysOf(draw.nMorph) : base,
                 kGeometryMorphAttributes);
        m_nVertexMarks |= kGeometryMarkMorph;
    }
    if (draw.nBones > 0 && layout.words[5] != 0) {
        // Each attribute carries the weights of four bones, and at most four attributes are set: 5
        // bones need (5 + 3) / 4 = 2 groups, 16 need 4.
        const uint32_t nGroups = std::min((draw.nBones + 3) / 4, 4u);
        for (uint32_t g = 0; g < nGroups; ++g) {
            SetAttribute(attr_a_vVertexBoneWeight0 + g, 4, GL_FLOAT, GL_FALSE, 16,
                         at(layout.words[5] + uintptr_t(g) * 16u * n), 0);
            m_nVertexMarks |= kGeometryMarkBone0 << g;
        }
    }
    if (m_bInstancing && pResource->m_nInstanceBuffer != 0) {
        // An attribute keeps the buffer that is bound when its pointer is set, so the instance
        // buffer has to be current for these calls. The mesh's array buffer is bound again
        // afterwards.
        g_mglgl.glBindBuffer(GL_ARRAY_BUFFER, pResource->m_nInstanceBuffer);
        mglCheckGLCall("glBindBuffer(GL_ARRAY_BUFFER)");
        BindInstanceAttributes(nullptr);
        g_mglgl.glBindBuffer(GL_ARRAY_BUFFER, pResource->m_nArrayBuffer);
        mglCheckGLCall("glBindBuffer(GL_ARRAY_BUFFER)");
    }
}

// Decides where this mesh is deformed (float texture, vertex stage or processor), brings the
// buffers and uniforms into line with that choice and then sets the attributes. It fills in the
// rest of draw for DrawMesh. False means there is no vertex array record and the mesh cannot be
// drawn this way.
bool MGLOpenGLDefaultShader::BindMeshGeometry(MGLOpenGLVertexBuffer* pBuffer,
                                              MGLOpenGLVertexBuffer::GLResource* pResource,
                                              uint32_t nMesh, MeshDraw& draw, uint32_t nInstances,
                                              const float* pInstanceMatrices,
                                              const S3DColorTransform* pInstanceColors,
                                              S3DVertexVariantBuffer* const* ppInstanceVariants) {
    MGLOpenGLContext* pContext = GetContext();
    S3DRenderMesh* p = draw.pMesh;
    const MESH_GL_LAYOUT& layout = *draw.pLayout;
    // The list of flags is grown before a reference into it is taken, since growing may move the
    // storage. New entries start at 0: the buffer holds the mesh's own arrays.
    if (pResource->m_deformed.size() < pBuffer->GetLayouts().size()) {
        pResource->m_deformed.resize(pBuffer->GetLayouts().size(), 0);
    }
    uint8_t& bDeformed = pResource->m_deformed[nMesh];
    draw.pResource = pResource;
    // 1: morph targets and bones from the mesh's float texture. Without
    // instances the mesh's own weights and bones fill the first instance
    // block before the texture is brought up to date.
    const bool bInstances = nInstances != 0 && pInstanceMatrices != nullptr;
    draw.bVertexTexture = false;
    if (m_bVertexTexture && layout.bVertexTexture != 0 &&
        pBuffer->GetVertexTexture(nMesh) != nullptr) {
        if (!bInstances) {
            pBuffer->WriteInstanceBlock(nMesh, nullptr, 1);
        }
        draw.bVertexTexture = BindVertexTexture(pBuffer, nMesh, bInstances);
    }
    (void)ppInstanceVariants;
    uint32_t b = p->nBones;
    // Bones can go through the vertex stage when their weights are in the buffer, the mesh has no
    // separate bone index table and their number fits the program's uniforms. A mesh without bones
    // passes this test.
    const bool bBonesReady = b == 0 || (layout.words[5] != 0 && p->ppBoneIndices == nullptr);
    const bool bVertexStage = layout.bProcessorDeform == 0 && layout.bVertexTexture == 0 &&
                              b <= m_nMaxBone && bBonesReady;
    float rApplication = 0.0f;
    draw.nBase = draw.nMorph = -1;
    bool bProcessor = false;
    if (draw.bVertexTexture) {
        // The vertex stage reads the deltas, weights and bones from the
        // texture: the arrays stay the mesh's own (put back below when
        // they hold deformed ones), no bone uniforms.
        b = 0;
    } else if (p->nMorphCapacity != 0) {
        const uint32_t nApplied = p->nApplied;
        // The program has two sets of shape attributes, so it can blend two targets at most. More
        // targets, weights that vary per vertex, or a program without morphing send the work to
        // the processor as soon as a target or a bone is in use.
        if (m_bMorphing && nApplied <= 2 && bVertexStage && layout.words[4] != 0 &&
            !p->bPerVertexWeights) {
            if (nApplied == 1) {
                draw.nBase = draw.nMorph = p->pAppliedTargets[0];
            } else if (nApplied == 2) {
                int32_t t0 = p->pAppliedTargets[0], t1 = p->pAppliedTargets[1];
                float w0 = p->pAppliedWeights[0], w1 = p->pAppliedWeights[1];
                // A negative target is the mesh's own shape and is moved to the base side together
                // with its weight. Targets 3 and -1 with weights 0.25 and 0.75 become base -1,
                // morph 3 and an application of 0.25.
                if (t1 < 0 && t0 >= 0) {
                    std::swap(t0, t1);
                    std::swap(w0, w1);
                }
                draw.nBase = t0;
                draw.nMorph = t1;
                rApplication = w1;
                // With a weight of zero the second target has no effect, so both attribute sets
                // read the same arrays. This also keeps the vertex state from depending on a
                // target that does not show.
                if (w1 == 0.0f) {
                    draw.nMorph = draw.nBase;
                }
            }
        } else if (nApplied != 0 || b != 0) {
            bProcessor = true;
        }
    } else if (b != 0 && !bVertexStage) {
        bProcessor = true;
    }
    if (pResource->m_deformedInputs.size() < pResource->m_deformed.size()) {
        pResource->m_deformedInputs.resize(pResource->m_deformed.size());
    }
    std::vector<uint8_t>& kept = pResource->m_deformedInputs[nMesh];
    bool bKeep = false;
    if (bProcessor) {
        // Arrays deformed from the same targets, weights and bones, with
        // nothing of the mesh changed since, stay as they are.
        GeometryDeformInputs(p, m_deformInputWork);
        // Reuse requires that the buffer holds deformed arrays now and that the inputs match byte
        // for byte. The flag is tested as well because the arrays may have been put back since the
        // inputs were stored.
        bKeep = bDeformed != 0 && !kept.empty() && kept == m_deformInputWork;
    }
    // Arrays are written in two cases: to store a new deformation, or to put the mesh's own arrays
    // back when the buffer still holds an old one. ApplyMorphing has to come first, because the
    // upload reads the mesh's current arrays.
    if (!bKeep && (bProcessor || bDeformed != 0)) {
        g_mglgl.glBindBuffer(GL_ARRAY_BUFFER, pResource->m_nArrayBuffer);
        mglCheckGLCall("glBindBuffer(GL_ARRAY_BUFFER)");
        if (bProcessor) {
            pBuffer->ApplyMorphing(p);
        }
        UploadDeformedArrays(pBuffer, layout, bProcessor);
        bDeformed = bProcessor ? 1 : 0;
        if (bProcessor) {
            // Swapping hands the new inputs over without copying them. The old bytes left in the
            // work vector do no harm, since GeometryDeformInputs clears it before use.
            kept.swap(m_deformInputWork);
        } else {
            kept.clear();
        }
    }
    // The arrays already contain the finished shape, so bones and blending are switched off in the
    // program. Otherwise the mesh would be deformed twice.
    if (bProcessor) {
        b = 0;
        draw.nBase = draw.nMorph = -1;
        rApplication = 0.0f;
    }
    draw.nBones = b;
    CachedFloat(uni_u_fpMorphApplication, rApplication);
    if (b > 0) {
        UploadBones(p, b);
    } else {
        CachedInt(uni_u_nBoneCount, 0);
    }
    if (m_bInstancing) {
        UploadInstances(pResource, nInstances, pInstanceMatrices, pInstanceColors);
    }
    // These three values decide which offsets and how many bone groups the attributes use, so they
    // serve as the key that tells whether a stored vertex array object still fits.
    const int32_t nState[3] = {draw.nBase, draw.nMorph, int32_t(b)};
    if (g_mglglSwitch.bVertexArray) {
        GL_VERTEX_ARRAY_RECORD* pRecord =
            pResource->GetVertexArray(this, nMesh, uint32_t(pBuffer->GetLayouts().size()));
        if (pRecord == nullptr) {
            return false;
        }
        bool bSetUp =
            pRecord->bModified != 0 || std::memcmp(pRecord->nState, nState, sizeof nState) != 0;
        if (pRecord->nVertexArray == 0) {
            g_mglgl.glGenVertexArrays(1, &pRecord->nVertexArray);
            mglCheckGLCall("glGenVertexArrays(1)");
            bSetUp = true;
        }
        // Attributes enabled on the unnamed object stay there.
        DisableAttributes();
        g_mglgl.glBindVertexArray(pRecord->nVertexArray);
        mglCheckGLCall("glBindVertexArray");
        draw.bVertexArray = true;
        if (bSetUp) {
            // The object may still have attributes enabled from its last setup, for example bone
            // groups of a mesh that is now drawn without bones. All the program's attributes are
            // turned off first, and SetMeshAttributes enables what is needed now.
            for (int32_t nLocation : m_nAttribute) {
                if (nLocation >= 0) {
                    g_mglgl.glDisableVertexAttribArray(GLuint(nLocation));
                }
            }
            SetMeshAttributes(pResource, layout, draw);
            std::memcpy(pRecord->nState, nState, sizeof nState);
            pRecord->bModified = 0;
        }
        // The object keeps its own enables; the marks stay with the
        // unnamed object.
        m_nVertexMarks = 0;
        if (pContext != nullptr) {
            pContext->m_nBoundMesh = -1;
        }
        return true;
    }
    // When the last setup was for the same mesh, sources and program, the attributes can stay.
    // Marks of 0 show that they have been disabled since, as DrawPrimitiveList does at its end,
    // and force a new setup.
    if (pContext != nullptr && pContext->m_nBoundMesh == int32_t(nMesh) &&
        pContext->m_nBoundBase == draw.nBase && pContext->m_nBoundMorph == draw.nMorph &&
        pContext->m_pBoundMeshProgram == this && m_nVertexMarks != 0) {
        return true;
    }
    // Old attributes go first because SetMeshAttributes skips arrays the mesh lacks; an earlier
    // mesh's colours or normals would otherwise stay enabled.
    DisableAttributes();
    SetMeshAttributes(pResource, layout, draw);
    if (pContext != nullptr) {
        pContext->m_nBoundMesh = int32_t(nMesh);
        pContext->m_nBoundBase = draw.nBase;
        pContext->m_nBoundMorph = draw.nMorph;
        pContext->m_pBoundMeshProgram = this;
    }
    return true;
}

// Puts the weights and bones of nCount instances into the texture's blocks and sends them up
// before the draw that reads them. A null list of sources is passed on unchanged. If the block
// cannot be written, nothing is uploaded and the texture keeps its contents.
void MGLOpenGLDefaultShader::WriteVertexTextureInstances(const MeshDraw& draw,
                                                         S3DVertexVariantBuffer* const* ppSources,
                                                         uint32_t nCount) {
    MGLOpenGLContext* pContext = GetContext();
    MGLImageObject* pImage = draw.pBuffer->GetVertexTexture(draw.nMesh);
    if (pContext == nullptr || pImage == nullptr ||
        !draw.pBuffer->WriteInstanceBlock(draw.nMesh, ppSources, nCount)) {
        return;
    }
    // The changed rows go up on the texture's own unit.
    const int32_t nUnit = m_textures[shaderTextureVertex].nUnit;
    const uint32_t nCommit = pContext->m_nCommitTextureUnit;
    // The context's commit unit is changed only for this upload and then put back, so other
    // textures go on using the unit they did before. If the binding has no unit yet, the program's
    // vertex texture unit is taken.
    pContext->m_nCommitTextureUnit = nUnit >= 0 ? uint32_t(nUnit) : GetVertexTextureUnit();
    MGLRect rect{};
    mglGetImageTextureResource(pContext, pImage, &rect);
    pContext->m_nCommitTextureUnit = nCommit;
    g_mglgl.glActiveTexture(GL_TEXTURE0);
    mglCheckGLCall("glActiveTexture(GL_TEXTURE0)");
}

// Draws a bound mesh once per instance or in instanced calls, depending on the program and the
// switches. DrawVertexBuffer may call it three times for one mesh (outline, back, front), so the
// model-view and effect have to be the same on return as on entry.
void MGLOpenGLDefaultShader::DrawMesh(const MeshDraw& draw, uint32_t nInstances,
                                      const float* pInstanceMatrices,
                                      const S3DColorTransform* pInstanceColors,
                                      S3DVertexVariantBuffer* const* ppInstanceVariants) {
    const S3DRenderMesh* p = draw.pMesh;
    const MESH_GL_LAYOUT& layout = *draw.pLayout;
    uint32_t nCount = p->nIndices;
    uintptr_t nOffset = layout.nElementOffset;
    if (draw.nLevel > 0) {
        nCount = p->nSubIndices[draw.nLevel - 1];
        if (layout.words[draw.nLevel - 1] != 0) {
            nOffset = layout.words[draw.nLevel - 1];
        }
    }
    const bool bIndexed = p->pIndices != nullptr;
    // The pointer passed on is an offset into the bound element buffer. A mesh without an index
    // list gives type 0, and IssueDraw then draws all its vertices in order.
    const GLenum nType = bIndexed ? draw.nIndexType : 0;
    const uint32_t nDrawCount = bIndexed ? nCount : p->nVertices;
    const void* pIndices = reinterpret_cast<const void*>(nOffset);
    const bool bInstances = nInstances != 0 && pInstanceMatrices != nullptr;
    if (draw.bVertexTexture && bInstances && m_bInstancing && g_mglglSwitch.bInstancedDraw &&
        draw.pResource != nullptr) {
        // Batches of as many instances as the texture has blocks for: their
        // records, then their weights and bones, then one instanced call.
        const uint32_t nBatch = std::max(layout.words[15], 1u);
        // With words[15] at 4, ten instances are drawn as 4, 4 and 2. Each batch writes over the
        // records and blocks of the one before, so the upload must come directly before its own
        // draw. The matrices advance by 16 floats per instance, the colours and variants by one
        // entry.
        for (uint32_t nFirst = 0; nFirst < nInstances; nFirst += nBatch) {
            const uint32_t n = std::min(nBatch, nInstances - nFirst);
            UploadInstances(draw.pResource, n, pInstanceMatrices + size_t(nFirst) * 16,
                            pInstanceColors != nullptr ? pInstanceColors + nFirst : nullptr);
            WriteVertexTextureInstances(
                draw, ppInstanceVariants != nullptr ? ppInstanceVariants + nFirst : nullptr, n);
            IssueDraw(draw.nMode, nDrawCount, nType, pIndices, n, true);
        }
        return;
    }
    if (m_bInstancing) {
        const bool bInstanced = g_mglglSwitch.bInstancedDraw;
        // BindMeshGeometry has already uploaded the records of all the instances. The minimum of 1
        // belongs to the neutral record that is sent when there are none.
        IssueDraw(draw.nMode, nDrawCount, nType, pIndices, std::max(nInstances, 1u), bInstanced);
        return;
    }
    if (nInstances == 0 || pInstanceMatrices == nullptr) {
        IssueDraw(draw.nMode, nDrawCount, nType, pIndices, 1, false);
        return;
    }
    // One draw per instance: its transform before the model-view, its
    // colours on the effect.
    float saved[16];
    // Model-view and effect are copied before the loop because each pass sets new ones. Every
    // instance starts from these copies, so transforms and colours do not pile up from one
    // instance to the next.
    std::memcpy(saved, m_matModelView, sizeof saved);
    const bool bBack = m_bBackSide;
    const uint32_t nMul = m_nEffectMul, nAdd = m_nEffectAdd, nTransparency = m_nEffectTransparency;
    for (uint32_t i = 0; i < nInstances; ++i) {
        float mv[16];
        GeometryMultiply4(mv, saved, pInstanceMatrices + size_t(i) * 16);
        SetModelViewMatrix(mv, bBack ? 1 : 0);
        S3DColorTransform effect;
        effect.m_rgbMul = nMul;
        effect.m_rgbAdd = nAdd;
        if (pInstanceColors != nullptr) {
            uint32_t m = 0, a = 0;
            for (int shift = 0; shift < 24; shift += 8) {
                const uint32_t c = (pInstanceColors[i].m_rgbMul >> shift) & 0xFF;
                // Scaling by the effect byte plus one makes 255 neutral: 128 * 256 >> 8 stays 128,
                // while an effect byte of 127 gives 64.
                m |= ((c * (((nMul >> shift) & 0xFF) + 1)) >> 8) << shift;
                const uint32_t s =
                    ((nAdd >> shift) & 0xFF) + ((pInstanceColors[i].m_rgbAdd >> shift) & 0xFF);
                // Added colours are limited per channel, so 200 + 100 becomes 255 and does not
                // spill into the next byte.
                a |= std::min(s, 255u) << shift;
            }
            effect.m_rgbMul = m;
            effect.m_rgbAdd = a;
        }
        SetEffect(&effect, nTransparency);
        if (draw.bVertexTexture) {
            // Each instance's weights and bones in the first block.
            WriteVertexTextureInstances(
                draw, ppInstanceVariants != nullptr ? ppInstanceVariants + i : nullptr, 1);
        }
        IssueDraw(draw.nMode, nDrawCount, nType, pIndices, 1, false);
    }
    // The caller does not set the effect again between the back and front passes, so both values
    // are restored here; the front would otherwise take on the last instance's place and colours.
    SetModelViewMatrix(saved, bBack ? 1 : 0);
    S3DColorTransform restored;
    restored.m_rgbMul = nMul;
    restored.m_rgbAdd = nAdd;
    SetEffect(&restored, nTransparency);
}

// Draws a range of a vertex buffer's meshes, each with its own transform, level of detail,
// material and passes. It returns 1 without a buffer, a context or a usable resource and 0
// otherwise, even if every mesh in the range was skipped.
int MGLOpenGLDefaultShader::DrawVertexBuffer(const float* pModelView,
                                             const S3DColorTransform* pEffect,
                                             uint32_t nTransparency, MGLOpenGLVertexBuffer* pBuffer,
                                             uint32_t nFirstMesh, int32_t nEndMesh,
                                             uint32_t nInstances, const float* pInstanceMatrices,
                                             const S3DColorTransform* pInstanceColors,
                                             S3DVertexVariantBuffer* const* ppInstanceVariants) {
    MGLOpenGLContext* pContext = GetContext();
    if (pBuffer == nullptr || pContext == nullptr) {
        return 1;
    }
    MGLOpenGLVertexBuffer::GLResource* pResource = pBuffer->PrepareResource(pContext);
    if (pResource == nullptr || pResource->m_nArrayBuffer == 0) {
        return 1;
    }
    const auto& layouts = pBuffer->GetLayouts();
    const uint32_t nCount = uint32_t(layouts.size());
    // A negative end means all meshes from nFirstMesh on, and a larger end is cut to the number
    // there are: with 3 meshes an end of 10 draws up to the third. The end itself is not drawn.
    const uint32_t nEnd = nEndMesh < 0 ? nCount : std::min(uint32_t(nEndMesh), nCount);
    // Only the third row of this row-major matrix is used. Elements 8 to 10 times the model-view's
    // translation, plus element 11, give the depth of the mesh's origin, which drives the level of
    // detail, the outline and the surface offset.
    const float* pCamera = m_matCamera;
    S3DMaterial* pPreviousMaterial = nullptr;
    bool bVertexArrayUsed = false;
    for (uint32_t i = nFirstMesh; i < nEnd; ++i) {
        S3DRenderMesh* p = layouts[i].pMesh;
        if (p == nullptr || p->nKind < 0 || !p->bEnabled || p->nVertices == 0) {
            continue;
        }
        // This is checked for each mesh and not once before the loop, because a mesh drawn from
        // memory further down unbinds the buffers. The next mesh finds the record cleared and
        // binds them again.
        if (pContext->m_pBoundVertexResource != pResource) {
            DisableAttributes();
            g_mglgl.glBindBuffer(GL_ARRAY_BUFFER, pResource->m_nArrayBuffer);
            mglCheckGLCall("glBindBuffer(GL_ARRAY_BUFFER)");
            g_mglgl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, pResource->m_nElementBuffer);
            mglCheckGLCall("glBindBuffer(GL_ELEMENT_ARRAY_BUFFER)");
            pContext->m_pBoundVertexResource = pResource;
            pContext->m_nBoundMesh = -1;
        }
        // 1: model-view, effect and transparency.
        float mv[16];
        std::memcpy(mv, pModelView, sizeof mv);
        S3DColorTransform effect;
        if (pEffect != nullptr) {
            effect = *pEffect;
        }
        uint32_t nMeshTransparency = nTransparency;
        const S3DRenderSnapshot* s = p->pSnapshot;
        if (s != nullptr && !GeometryIsNeutral(*s)) {
            // The snapshot's 3x3 matrix and its offset are joined into a row-major 4x4 with the
            // offset in the last column. Multiplying it on the right of the model-view applies it
            // to the vertices first.
            const float m[16] = {float(s->matrix[0]),
                                 float(s->matrix[1]),
                                 float(s->matrix[2]),
                                 float(s->offset[0]),
                                 float(s->matrix[3]),
                                 float(s->matrix[4]),
                                 float(s->matrix[5]),
                                 float(s->offset[1]),
                                 float(s->matrix[6]),
                                 float(s->matrix[7]),
                                 float(s->matrix[8]),
                                 float(s->offset[2]),
                                 0.0f,
                                 0.0f,
                                 0.0f,
                                 1.0f};
            GeometryMultiply4(mv, pModelView, m);
            effect.Concatenate(s->color);
            nMeshTransparency = GeometryCombineTransparency(s->nTransparency, nTransparency);
        }
        SetModelViewMatrix(mv, 0);
        // 2: the mesh origin's depth in view space.
        const float z =
            pCamera[8] * mv[3] + pCamera[9] * mv[7] + pCamera[10] * mv[11] + pCamera[11];
        MeshDraw draw;
        draw.pMesh = p;
        draw.pLayout = &layouts[i];
        draw.nMesh = i;
        draw.pBuffer = pBuffer;
        draw.nMode = GeometryModeOf(uint32_t(p->nKind));
        draw.nIndexType = pResource->m_nIndexType;
        draw.nLevel = SelectLevelOfDetail(p, z);
        S3DMaterial* pMaterial =
            p->pMaterial != nullptr ? p->pMaterial : pBuffer->GetDefaultMaterial();

        // Names the list whose indices are looked up in the element buffer. A reduced list counts
        // only if the layout has an offset for it; otherwise the check is made for the full list,
        // number 0.
        const uint32_t nList =
            draw.nLevel > 0 && layouts[i].words[draw.nLevel - 1] != 0 ? draw.nLevel : 0;
        if (layouts[i].bOwnArrays != 0 || pResource->NeedsClientIndices(i, nList)) {
            // The list does not fit the element buffer's 16-bit indices (or
            // the mesh does not fit the buffers at all): it is drawn from
            // the mesh's arrays in memory.
            if (p->nMorphCapacity != 0 || p->nBones != 0) {
                // A draw from memory has no vertex stage deformation, as DrawPrimitiveList clears
                // the blend and the bones. The processor therefore makes the shape first, and the
                // current arrays are preferred over the mesh's own below.
                pBuffer->ApplyMorphing(p);
            }
            const uint32_t* pIndices =
                draw.nLevel > 0 ? p->pSubIndices[draw.nLevel - 1] : p->pIndices;
            const uint32_t nIndices =
                draw.nLevel > 0 ? p->nSubIndices[draw.nLevel - 1] : p->nIndices;
            SetEffect(&effect, nMeshTransparency);
            BindMaterial(pMaterial, false);
            DrawPrimitiveList(
                0, uint32_t(p->nKind), nIndices, p->nVertices,
                p->pCurrentPositions != nullptr ? p->pCurrentPositions : p->pPositions,
                p->pCurrentNormals != nullptr ? p->pCurrentNormals : p->pNormals,
                p->pCurrentTexCoords != nullptr ? p->pCurrentTexCoords : p->pTexCoords,
                p->pCurrentColors != nullptr ? p->pCurrentColors : p->pColors, pIndices);
            // Forgetting the material makes the next mesh bind its own again, even if it is the
            // same one.
            pPreviousMaterial = nullptr;
            continue;
        }
        // 4: geometry.
        if (!BindMeshGeometry(pBuffer, pResource, i, draw, nInstances, pInstanceMatrices,
                              pInstanceColors, ppInstanceVariants)) {
            // The vertex texture may have been bound before the geometry failed. It has to be
            // released here because this mesh never reaches the release at the end of the loop.
            if (draw.bVertexTexture) {
                UnbindVertexTexture();
            }
            continue;
        }
        bVertexArrayUsed = bVertexArrayUsed || draw.bVertexArray;
        // Set when an outline or back pass has bound the material in another form. The front pass
        // then has to bind it again although the material itself has not changed.
        bool bPassBetween = false;
        const S3DSurfaceAttribute* pSurface =
            pMaterial != nullptr ? &pMaterial->m_face.attribute : nullptr;
        // 5: outline pass.
        if (!m_bNoOutline &&
            (m_bForceOutline ||
             (pSurface != nullptr && (pSurface->nFlags & s3dSurfaceOffsetBorder) != 0))) {
            // The outline goes first, so the back and front surfaces are drawn after it.
            SetEffect(&effect, nMeshTransparency);
            SetOutline(z, true, &effect, pSurface);
            BindMaterial(pMaterial, true, 0xFF, 0,
                         uint32_t(s3dSurfaceSingleSide | s3dSurfaceTextureTriming), 0);
            DrawMesh(draw, nInstances, pInstanceMatrices, pInstanceColors, ppInstanceVariants);
            // Both uniforms return to their resting values, 1 for the normals and 0 for the
            // offset. Otherwise the surface passes would be drawn with the outline's displacement.
            CachedFloat(uni_u_fpInverseNormal, 1.0f);
            CachedFloat(uni_u_fpBorderOffset, 0.0f);
            bPassBetween = true;
        }
        // 6: effect.
        SetEffect(&effect, nMeshTransparency);
        // 7: back surface.
        if (pMaterial != nullptr && pMaterial->m_bBackEnabled) {
            // The sign turns the normals round for the back surface, whose material is bound with
            // the back flag. It is set to 1 again right after the draw, before the front pass uses
            // the same uniform.
            CachedFloat(uni_u_fpInverseNormal, -1.0f);
            BindMaterial(pMaterial, true);
            DrawMesh(draw, nInstances, pInstanceMatrices, pInstanceColors, ppInstanceVariants);
            CachedFloat(uni_u_fpInverseNormal, 1.0f);
            bPassBetween = true;
        }
        // 8: front surface.
        if (pMaterial != pPreviousMaterial || bPassBetween || pMaterial == nullptr) {
            // Consecutive meshes with the same material share one binding as long as no other pass
            // came between. A null material is bound every time.
            BindMaterial(pMaterial, false);
        }
        pPreviousMaterial = bPassBetween ? nullptr : pMaterial;
        // 9: surface offset.
        if (m_bSurfaceOffset) {
            // The offset grows with depth: at z = 1000, a width of 0.002 and a base of 0.5 give
            // 2.5. It goes back to 0 after the draw so that it does not carry over to the next
            // mesh.
            CachedFloat(uni_u_fpBorderOffset, z * m_rOutlineWidth + m_rOutlineBase);
        }
        DrawMesh(draw, nInstances, pInstanceMatrices, pInstanceColors, ppInstanceVariants);
        if (m_bSurfaceOffset) {
            CachedFloat(uni_u_fpBorderOffset, 0.0f);
        }
        // 10.
        if (draw.bVertexTexture) {
            UnbindVertexTexture();
        }
        if (draw.bVertexArray) {
            // Later attribute and element buffer calls would otherwise change this mesh's stored
            // object. With 0 bound they act on the unnamed object, the one m_nVertexMarks
            // describes.
            g_mglgl.glBindVertexArray(0);
            mglCheckGLCall("glBindVertexArray(0)");
        }
    }
    (void)bVertexArrayUsed;
    return 0;
}

}  // namespace MirelGL
