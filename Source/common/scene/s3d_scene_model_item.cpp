/*
 * Draws a range of a borrowed vertex buffer's meshes for a scene and supplies geometry to
 * collision passes. Render checks layer and view, lets PrepareRenderState push and set up the
 * context, sends mesh runs through DrawMeshes and then pops. Collision has its own path:
 * BuildCollision records the source's meshes in m_collision once, and RenderCollisionShape hands
 * that record over, or draws the source afresh when nothing was built. Save and Load exchange only
 * buffer names, so a saving mapper must be current around them, and the item never deletes either
 * buffer.
 */
#include "common/scene/s3d_scene_model_item.h"

#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/s3d_resource_collector.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(S3DScene::ModelItem, "MirelGL::S3DScene::ModelItem", S3DScene::Item,
                      S3DScene::LocalShader)

namespace {

// The mapper's name of the buffer (empty for none). False when the stream
// takes less.
bool ModelItemWriteName(SSystem::SFileInterface* pFile, MGLObjectSavingMapper* pMapper,
                        S3DVertexBufferInterface* pBuffer) {
    SSystem::SString strName;
    // A null buffer still writes a name, the empty one, so the stream holds two names whatever is
    // set and Load stays in step.
    if (pBuffer != nullptr) {
        strName = pMapper->GetObjectName(static_cast<S3DRenderBufferInterface*>(pBuffer));
    }
    return pFile->WriteString(strName) == 0;
}

// The vertex buffer of the name read (null for an empty name, a name the
// mapper does not know, or an object of another class). False when the
// stream ends within it.
bool ModelItemReadName(SSystem::SFileInterface* pFile, MGLObjectSavingMapper* pMapper,
                       S3DVertexBufferInterface*& pBuffer) {
    // Cleared before reading, so each failing path hands back null and not the caller's earlier
    // pointer.
    pBuffer = nullptr;
    SSystem::SString strName;
    if (pFile->ReadString(strName) != 0) {
        return false;
    }
    if (!strName.IsEmpty()) {
        pBuffer = vslDynamicCast<S3DVertexBufferInterface>(pMapper->GetObjectByName(strName));
    }
    return true;
}

}  // namespace

S3DScene::ModelItem::ModelItem() {
    m_drawLayer = s3dLayerStaticItem1;
}

S3DScene::ModelItem::~ModelItem() = default;

uint64_t S3DScene::ModelItem::GetCollisionGroupWord() const {
    uint64_t layers = m_drawLayerMask;
    // The range test keeps the shift defined for a negative layer and stops a layer of 21 or more
    // from landing in the group bits. Layer 4 with an empty layer mask and groups 3 gives 0x10 |
    // 0x600000 = 0x600010.
    if (m_drawLayer >= 0 && m_drawLayer < 21) {
        layers |= uint64_t(1) << m_drawLayer;
    }
    return (layers & 0x1FFFFF) | (uint64_t(m_collisionGroups) << 21);
}

void S3DScene::ModelItem::SetVertexBuffer(S3DVertexBufferInterface* pBuffer) {
    m_pVertexBuffer = pBuffer;
    if (pBuffer != nullptr) {
        m_flags |= s3dItemVisible;
    } else {
        m_flags &= ~uint32_t(s3dItemVisible);
    }
}

void S3DScene::ModelItem::SetCollisionSource(S3DVertexBufferInterface* pBuffer, bool bBuild) {
    m_pCollisionSource = pBuffer;
    if (pBuffer != nullptr) {
        m_flags |= s3dItemCollision;
    } else {
        m_flags &= ~uint32_t(s3dItemCollision);
    }
    if (bBuild && pBuffer != nullptr) {
        BuildCollision();
    }
}

void S3DScene::ModelItem::BuildCollision() {
    // Emptied first, so a rebuild does not pile the new meshes onto the old ones, and an item
    // without a source ends with an empty buffer marked as not built.
    m_collision.ClearBuffer();
    if (m_pCollisionSource == nullptr) {
        m_collisionBuilt = false;
        return;
    }
    // The tag is this item's address and the group word is taken at this moment. A later change of
    // the draw layer or of m_collisionGroups does not reach m_collision until the next build.
    m_collision.m_ownerTag = reinterpret_cast<uintptr_t>(this);
    m_collision.m_groups = GetCollisionGroupWord();
    m_pCollisionSource->RenderBufferTo(&m_collision, 0, 0, -1, 0, nullptr, nullptr);
    m_collisionBuilt = true;
}

void S3DScene::ModelItem::EnumerateResources(S3DResourceCollector* pCollector, intptr_t) {
    if (pCollector == nullptr || m_pVertexBuffer == nullptr) {
        return;
    }
    S3DModelBuffer* pModel = vslDynamicCast<S3DModelBuffer>(m_pVertexBuffer);
    // A buffer of another class has no texture library to walk, so it is reported whole. For a
    // model buffer the inner render buffer is reported in its place, after its images.
    if (pModel == nullptr) {
        pCollector->CollectObject(static_cast<S3DRenderBufferInterface*>(m_pVertexBuffer), 0, 0);
        return;
    }
    const uint32_t nTextures = pModel->m_textureLibrary.GetTextureCount();
    for (uint32_t i = 0; i < nTextures; ++i) {
        pCollector->CollectImage(pModel->m_textureLibrary.GetTexture(static_cast<int32_t>(i)), 10,
                                 0);
    }
    pCollector->CollectObject(static_cast<S3DRenderBufferInterface*>(pModel->GetRenderBuffer()), 10,
                              0);
}

void S3DScene::ModelItem::RenderCollisionShape(S3DScene*, S3DRenderBufferInterface* pCollision) {
    if (m_pCollisionSource == nullptr || pCollision == nullptr) {
        return;
    }
    S3DCollision* pTarget = vslDynamicCast<S3DCollision>(pCollision);
    if (pTarget != nullptr) {
        // The pass keeps its own low 21 layer bits and takes this item's groups above them. The
        // word is not put back afterwards; each model item with a source writes its own groups
        // before adding its shape.
        pTarget->m_groups = (pTarget->m_groups & 0x1FFFFF) | (uint64_t(m_collisionGroups) << 21);
        if (m_collisionBuilt) {
            pTarget->AddColliderShape(&m_collision, nullptr, 0);
            return;
        }
    }
    // Reached for a target that is not an S3DCollision, which cannot take a nested collider, and
    // for an item whose collision buffer was not built.
    m_pCollisionSource->RenderBufferTo(pCollision, 0, 0, -1, 0, nullptr, nullptr);
}

void S3DScene::ModelItem::PrepareRenderState(S3DRenderContextInterface* pContext,
                                             RenderState& state) {
    // The push stays open when this method returns; the caller must match it with
    // PopTransformation, as Render does after its last mesh.
    pContext->PushTransformation();
    state.m_oldShadingFlags = pContext->GetShadingFlag();
    const uint32_t w = m_info.m_shadingOverride;
    // The low half of the word holds the switches and the high half cancels them bit by bit. With
    // 0x00020003 the high half is 2, so 3 & ~2 leaves 1 and only toon shading is turned on.
    const uint32_t s = (w & ~(w >> 16)) & 0xFFFF;
    // The four flags are cleared before the switches are added, so the item replaces what the
    // context had for them while every other flag passes through.
    uint64_t flags = state.m_oldShadingFlags &
                     ~(kToonShading | kOffsetBorder | kEmissiveTarget | kNoOffsetBorder);
    if ((s & 0x1) != 0) {
        flags |= kToonShading;
    }
    if ((s & 0x2) != 0) {
        flags |= kOffsetBorder;
    }
    if ((s & 0x4) != 0) {
        flags |= kEmissiveTarget;
    }
    if ((s & 0x10) != 0) {
        flags |= kNoOffsetBorder;
    }
    state.m_newShadingFlags = flags;
    // Without a shader of its own the item makes no call, and the shader already set on the
    // context stays in force.
    if (m_customShader != nullptr) {
        pContext->SetCustomShader(m_customShader);
    }
    if (flags != state.m_oldShadingFlags) {
        pContext->SetShadingFlag(flags);
    }
    ApplyParameters(pContext);
    // When this is off, the border colour and coefficients already on the context, such as those
    // from ApplyEnvironment, remain.
    if (m_offsetBorderEnabled) {
        pContext->SetOffsetBorderColor(m_offsetBorderColor);
        pContext->SetOffsetBorderCoefficient(m_offsetBorderCoefficient[0],
                                             m_offsetBorderCoefficient[1]);
    }
}

void S3DScene::ModelItem::DrawMeshes(S3DRenderContextInterface* pContext, uint64_t nFlags,
                                     uint32_t nFirst, int32_t nEnd) {
    m_pVertexBuffer->RenderBufferTo(static_cast<S3DRenderBufferInterface*>(pContext), nFlags,
                                    nFirst, nEnd, 0, nullptr, nullptr);
}

void S3DScene::ModelItem::Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext,
                                 uint32_t a, uint32_t b) {
    // A space may visit the item for other layers too, because m_drawLayerMask is merged into the
    // space's layers. The meshes are drawn only in the item's own layer, or without a layer test
    // when there is no renderer.
    const bool bOwnLayer = pRenderer == nullptr || pRenderer->m_currentLayer == m_drawLayer;
    if (m_pVertexBuffer != nullptr && pContext != nullptr && bOwnLayer &&
        m_pVertexBuffer->IsInView(pContext, 0.5f, 1.0f)) {
        RenderState state;
        PrepareRenderState(pContext, state);
        // The two halves form one 64-bit flag word, a below and b above: b = 0x10 sets bit 36. The
        // item's forced flags are then added and cannot be switched off by the caller.
        const uint64_t flags = ((uint64_t(b) << 32) | a) | m_forcedShadingFlags;
        if (m_materialMask == 0) {
            DrawMeshes(pContext, flags, m_firstMesh, m_endMesh);
        } else {
            const uint32_t n = m_pVertexBuffer->GetMeshCount();
            if (m_firstMesh < n) {
                const int64_t first = m_firstMesh;
                // Both ends are widened to 64 bits so that a negative end compares as negative and
                // not as a huge unsigned number. An end below the first mesh, or not below n,
                // means up to the last mesh: first 2, end -1 and 5 meshes give 2 to 4.
                const int64_t endMesh = m_endMesh;
                const uint32_t end =
                    (first <= endMesh && endMesh < int64_t(n)) ? static_cast<uint32_t>(endMesh) : n;
                // Neighbouring kept meshes are joined into one draw call; -1 means no run is open.
                // If meshes 1, 2 and 4 of 0 to 4 are kept, the calls are [1, 3) and [4, 5).
                int64_t runStart = -1;
                for (uint32_t i = m_firstMesh; i < end; ++i) {
                    S3DMeshInfo info;
                    bool bKept = false;
                    // A mesh whose info cannot be read, or that has no material, counts as not
                    // kept and so closes an open run.
                    if (m_pVertexBuffer->GetMeshInfoAt(&info, i, 0) == 0 &&
                        info.pMaterial != nullptr) {
                        S3DSurfaceAttribute attribute;
                        info.pMaterial->GetSurfaceAttribute(&attribute);
                        bKept = (attribute.nFlags & m_materialMask) != 0;
                    }
                    if (bKept) {
                        if (runStart < 0) {
                            runStart = i;
                        }
                    } else if (runStart >= 0) {
                        DrawMeshes(pContext, flags, static_cast<uint32_t>(runStart),
                                   static_cast<int32_t>(i));
                        runStart = -1;
                    }
                }
                // A run that reaches the end of the range meets no rejected mesh to close it, so
                // it is drawn here.
                if (runStart >= 0) {
                    DrawMeshes(pContext, flags, static_cast<uint32_t>(runStart),
                               static_cast<int32_t>(end));
                }
            }
        }
        pContext->PopTransformation();
    }
    // This stands outside the drawing test, so the listener is called on each visit, even when the
    // layer differs or the buffer is out of view.
    if (m_listener != nullptr) {
        m_listener->OnRender(pRenderer, pContext, a, b);
    }
}

int S3DScene::ModelItem::Save(SSystem::SFileInterface* pFile) {
    Item::Save(pFile);
    MGLObjectSavingMapper* pMapper = MGLObjectSavingMapper::GetCurrent();
    if (pMapper == nullptr) {
        return 1;
    }
    // The order is part of the format: the vertex buffer's name first, then the collision
    // source's, as Load reads them. A failed first name stops the second from being written.
    if (!ModelItemWriteName(pFile, pMapper, m_pVertexBuffer) ||
        !ModelItemWriteName(pFile, pMapper, m_pCollisionSource)) {
        return 2;
    }
    return 0;
}

int S3DScene::ModelItem::Load(SSystem::SFileInterface* pFile) {
    Item::Load(pFile);
    MGLObjectSavingMapper* pMapper = MGLObjectSavingMapper::GetCurrent();
    if (pMapper == nullptr) {
        return 1;
    }
    S3DVertexBufferInterface* pBuffer = nullptr;
    S3DVertexBufferInterface* pSource = nullptr;
    const bool bRead =
        ModelItemReadName(pFile, pMapper, pBuffer) && ModelItemReadName(pFile, pMapper, pSource);
    // The pointers are stored directly because SetVertexBuffer and SetCollisionSource would
    // overwrite the visible and collision flags just loaded. After a short read, a name that was
    // not reached leaves its pointer null.
    m_pVertexBuffer = pBuffer;
    m_pCollisionSource = pSource;
    return bRead ? 0 : 2;
}

}  // namespace MirelGL
