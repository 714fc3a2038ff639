// The scene renderer's passes: the pre-pass over the tree, the view from a
// camera item, the hand-over of lights, shadow maps and environment to a
// render context, the walk of the twenty-one draw layers and the frame
// driver around them.
#include <cmath>
#include <cstring>

#include "common/graphics/s3d/mgl_matrix3d.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/scene/s3d_scene.h"
#include "common/scene/s3d_scene_item.h"
#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_space.h"

namespace MirelGL {

namespace {

// The running flags and layer bits of an item that counts: visible and not
// passed over.
bool RendererItemCounts(const S3DScene::Item* pItem, bool bVisible) {
    // Comparing both bits at once demands that visible is set and skipped is clear; an item with
    // both set fails because the masked value then differs from the visible bit alone.
    return bVisible && (pItem->m_flags & (s3dItemVisible | s3dItemSkipped)) == s3dItemVisible;
}

void RendererOrItemBits(const S3DScene::Item* pItem, uint32_t& nFlags, uint32_t& nLayers) {
    nFlags |= pItem->m_flags & 3u;
    // The item's own layer and its extra mask are joined, so the walk also reaches its space for
    // layers in which the item merely wants to be visited.
    nLayers |= s3dDrawLayerBit(pItem->m_drawLayer) | pItem->m_drawLayerMask;
}

// The look-at view of three points, as S3D records.
void RendererLookAt(S3DMatrix& matrix, S3DVector& translation, const S3DVector& target,
                    const S3DVector& eye, const S3DVector& up) {
    mglMakeLookAtMatrix(matrix.Data(), translation.Data(), target.Data(), eye.Data(), up.Data());
}

}  // namespace

// ------------------------------------------------------------ pre-pass

void S3DScene::PrepareSpace(Space* pSpace, bool bVisible) {
    // Works depth first: a space's effective flags and layers are stored only after its whole
    // subtree is done, which lets DrawLayer drop a branch with one bit test. The scene's light and
    // layered-space lists are only added to here, so the caller must empty them before the walk,
    // as RenderFrame does.
    if (pSpace == nullptr) {
        return;
    }
    pSpace->m_effectors.SetCount(0);
    uint32_t nFlags = 0;
    uint32_t nLayers = 0;
    for (uint32_t i = 0; i < pSpace->m_spaces.GetLength(); ++i) {
        Space* pChild = pSpace->m_spaces.GetAt(i);
        // An ignored child is left out entirely. A hidden one is still walked with bVisible false:
        // its items add no layers or lights, but its cameras can be found and its Prepare calls
        // still run.
        if (pChild == nullptr || (pChild->m_spaceFlags & s3dSpaceIgnored) != 0) {
            continue;
        }
        PrepareSpace(pChild, bVisible && (pChild->m_spaceFlags & s3dSpaceHidden) == 0);
        // The bits in 0x1E00 stay with the child; its other effective flags rise to the parent.
        nFlags |= pChild->m_effectiveFlags & ~0x1E00u;
        nLayers |= pChild->m_effectiveLayerMask;
    }
    for (uint32_t i = 0; i < pSpace->m_items.GetLength(); ++i) {
        Item* pItem = pSpace->m_items.GetAt(i);
        if (pItem == nullptr) {
            continue;
        }
        if (RendererItemCounts(pItem, bVisible)) {
            RendererOrItemBits(pItem, nFlags, nLayers);
            if (pItem->m_drawLayer == s3dLayerLight) {
                if (auto* pLight = vslDynamicCast<Light>(pItem)) {
                    // The position in m_lights becomes the light's index in m_lightEntries and in
                    // the shadow map calls, so the order of this list matters.
                    m_lights.Add(pLight);
                    S3DMatrix m;
                    S3DVector p;
                    pLight->GetWorldTransform(m, p);
                    AddLightAtCamera(m, p, pLight->m_lightEntry);
                }
                pItem->OnLayerPass(this, s3dLayerLight);
            } else if (pItem->m_drawLayer == s3dLayerCamera) {
                pItem->OnLayerPass(this, s3dLayerCamera);
            }
        }
        // Visibility is not asked, so a hidden camera also qualifies. Child spaces are walked
        // before a space's own items, so a camera in a child space wins over one beside it in the
        // parent.
        if (m_firstCamera == nullptr && pItem->m_drawLayer == s3dLayerCamera) {
            m_firstCamera = vslDynamicCast<Camera>(pItem);
        }
        if ((pItem->m_flags & s3dItemPrepare) != 0) {
            pItem->Prepare(this);
            // Prepare may have changed the item's flags or layers, so they are merged again. Bits
            // merged before the call stay, since merging only adds.
            if (RendererItemCounts(pItem, bVisible)) {
                RendererOrItemBits(pItem, nFlags, nLayers);
            }
        }
    }
    pSpace->m_effectiveFlags = pSpace->m_spaceFlags | nFlags;
    // Layers named in m_layeredLayerMask are taken out because DrawLayeredSpaces draws them; left
    // in, they would be drawn a second time by the normal walk. With merged layers 0b0110 and a
    // layered mask of 0b0100, 0b0010 remains.
    pSpace->m_effectiveLayerMask =
        (pSpace->m_forcedLayerMask | nLayers) & ~pSpace->m_layeredLayerMask;
    // Called after the masks are stored, so the space's Prepare can read this frame's values for
    // itself and its subtree.
    if ((pSpace->m_spaceFlags & s3dSpacePrepare) != 0) {
        pSpace->Prepare(this);
    }
    if ((pSpace->m_forcedLayerMask & s3dDrawLayerBit(s3dLayerLayeredSpace)) != 0) {
        // after every entry of a priority not below its own
        uint32_t k = 0;
        // The list stays in falling priority: adding 4 to 5, 3 gives 5, 4, 3, and a second 4 goes
        // behind the first. Equal priorities therefore keep the order of the walk, in which nested
        // spaces come before their parent.
        while (k < m_layeredSpaces.GetLength() &&
               m_layeredSpaces.GetAt(k)->m_layeredPriority >= pSpace->m_layeredPriority) {
            ++k;
        }
        m_layeredSpaces.InsertAt(k, pSpace);
    }
}

// Adds to m_cameraLightSum what one light contributes at the current camera, with the light's
// local position and direction first carried to world space. The camera must be set before the
// pre-pass, or distances are not measured from it.
void S3DScene::AddLightAtCamera(const S3DMatrix& matrix, const S3DVector& position,
                                const S3DLightEntry& e) {
    S3DVector camera;
    if (m_currentCamera != nullptr) {
        m_currentCamera->GetWorldPosition(camera);
    }
    const S3DVector local(e.vPosition[0], e.vPosition[1], e.vPosition[2]);
    const S3DVector light = matrix * local + position;
    const double rBrightness = e.rStrength;
    const double rPower = e.rAttenuation;
    switch (e.nKind) {
        case s3dLightDirectional:
            m_cameraLightSum += rBrightness;
            break;
        case s3dLightPoint:
            // Brightness falls as strength times distance to the minus power: strength 8 with
            // power 1 gives 2 at distance 4. The distance has a floor of 1e-8, so a camera
            // standing on the light does not produce an infinite sum. A power of 0 or less adds
            // the full strength.
            if (rPower > 0.0) {
                const double d = (light - camera).Length();
                m_cameraLightSum += rBrightness * std::pow(d > 1e-8 ? d : 1e-8, -rPower);
            } else {
                m_cameraLightSum += rBrightness;
            }
            break;
        case s3dLightSpot: {
            S3DVector dir = matrix * S3DVector(e.vDirection[0], e.vDirection[1], e.vDirection[2]);
            const double rLength = dir.Length();
            // A zero direction cannot be normalised and is left as it is, which avoids a division
            // by zero.
            if (rLength > 0.0) {
                dir = dir * (1.0 / rLength);
            }
            const S3DVector toCamera = camera - light;
            const double d = toCamera.Length();
            // A camera at the light's position has no direction from it, so the spot adds nothing.
            // Written as a negated comparison, the test also stops a distance that is not a
            // number.
            if (!(d > 1e-8)) {
                break;
            }
            // The beam direction has length 1 and toCamera has length d, so this is the cosine of
            // the angle between the beam and the line to the camera: 1 straight ahead, 0 at the
            // side.
            const double c = toCamera.Dot(dir) / d;
            const double rCutOff = e.rConeCosine;
            const double rGradation = e.rConeFadeWidth;
            if (!(c > rCutOff + rGradation)) {
                break;
            }
            double f = 1.0;
            if (c < rCutOff) {
                f = (rCutOff - c) / rGradation + 1.0;
            }
            m_cameraLightSum += rBrightness * std::pow(d, -rPower) * f;
            break;
        }
        default:
            break;
    }
}

// ------------------------------------------------------------ view

void S3DScene::SetCamera(Camera* pCamera) {
    // Null clears only the camera and the origin offset. The eye, target, up vector and view
    // matrices keep the values of the camera set before.
    if (pCamera == nullptr) {
        m_currentCamera = nullptr;
        m_originOffset = S3DVector();
        return;
    }
    m_currentCamera = pCamera;
    S3DVector framePosition;
    // Target and position are points in the camera's frame and take its rotation and translation.
    // The up vector is a direction, so only the rotation is applied.
    pCamera->GetFrameTransform(m_cameraFrame, framePosition);
    m_targetWorld = m_cameraFrame * pCamera->m_target + framePosition;
    m_eyeWorld = m_cameraFrame * pCamera->m_info.m_position + framePosition;
    m_upWorld = m_cameraFrame * pCamera->m_top;
    RendererLookAt(m_viewMatrix, m_viewTranslation, m_targetWorld, m_eyeWorld, m_upWorld);
    // A view rotation without an inverse (non-finite camera fields) gives
    // the identity rather than non-finite camera axes.
    if (m_viewMatrix.IsInvertible()) {
        m_viewMatrix.GetInverse(m_cameraMatrix);
    } else {
        m_cameraMatrix.SetIdentity();
    }
    // With the camera kept at the origin, the drawn world is shifted by the negated eye: an eye at
    // (1000, 0, 0) gives (-1000, 0, 0), so geometry near the eye reaches the context with small
    // coordinates.
    m_originOffset = m_cameraAtOrigin ? m_eyeWorld * -1.0 : S3DVector();
}

void S3DScene::RenderView(S3DRenderContextInterface* pContext, Camera* pCamera, bool bClear,
                          uint32_t a, uint32_t b, uint64_t nLayers) {
    if (pContext == nullptr) {
        return;
    }
    // Remembered so that a view drawn from another camera, such as a nested one, does not change
    // the scene's current camera. The call at the end also recomputes the view fields for it when
    // it is not null.
    Camera* pRemembered = m_currentCamera;
    SetCamera(pCamera);
    S3DMatrix view;
    S3DVector translation;
    // The view is built again and m_viewTranslation is not used, because that one belongs to the
    // unshifted world. Eye and target move by the same offset that the layer drawing applies, so
    // the picture is unchanged.
    RendererLookAt(view, translation, m_targetWorld + m_originOffset, m_eyeWorld + m_originOffset,
                   m_upWorld);
    pContext->SetCamera(view.Data(), translation.Data());
    ApplyLights(pContext);
    pContext->Begin3DRenderer(0);
    if (bClear) {
        pContext->FillClearTarget(m_clearColor, 0);
    }
    Space* pRoot = m_pRootSpace;
    // Bit i of the mask asks for layer i, and shifting it out each round ends the loop after the
    // last wanted layer: 0b101 handles layers 0 and 2 and stops.
    for (int32_t i = 0; i < s3dDrawLayerCount && nLayers != 0; ++i, nLayers >>= 1) {
        if ((nLayers & 1) == 0) {
            continue;
        }
        if (i == s3dLayerLayeredSpace) {
            DrawLayeredSpaces(pContext, a, b, 0);
        } else if (i >= s3dLayerBackscape && i <= s3dLayerEffect2) {
            // Only the layers from backscape to effect 2 are drawn through the tree. The remaining
            // ones, other than the layered spaces, just notify the root, and only when something
            // in the tree uses them.
            DrawLayer(pContext, pRoot, i, a, b, 0);
        } else if (pRoot != nullptr && (pRoot->m_effectiveLayerMask & s3dDrawLayerBit(i)) != 0) {
            m_currentLayer = i;
            pRoot->OnLayerPass(this, i);
        }
    }
    pContext->End3DRenderer(0);
    pContext->Finish();
    pContext->DetachTargetImage();
    SetCamera(pRemembered);
}

// ------------------------------------------------------------ hand-over

void S3DScene::ApplyLights(S3DRenderContextInterface* pContext) {
    // Uses the lists left by the last RenderFrame, so the lights in them must still exist when a
    // view is drawn separately. The shadow slot k is the light's index, which matches its entry
    // because both lists are filled in the same order.
    pContext->SetLightEntries(m_lightEntries.GetData(), m_lightEntries.GetLength());
    for (uint32_t i = 0; i < m_shadowLights.GetLength(); ++i) {
        const uint32_t k = m_shadowLights[i];
        Light* pLight = m_lights.GetAt(k);
        if (pLight == nullptr) {
            continue;
        }
        // A light holds two maps: a larger count hands over those two.
        const uint32_t nMaps = pLight->m_shadowMapCount < 2 ? pLight->m_shadowMapCount : 2;
        for (uint32_t j = 0; j < nMaps; ++j) {
            pContext->SetShadowMap(
                k, &pLight->m_shadowImages[j],
                reinterpret_cast<const uint32_t*>(&pLight->m_shadowAttributes[j]), nullptr);
        }
    }
}

// The first source that applies wins: none on request, the alternate image, the map requested for
// this frame, then the scene's own image. Every branch sets both the first and the second map, so
// neither keeps an image from an earlier call.
void S3DScene::ApplyEnvironment(S3DRenderContextInterface* pContext, bool bNoEnvironment) {
    pContext->EnableFog(m_fogEnabled);
    if (m_fogEnabled) {
        pContext->SetFog(m_fogColor, m_fogParameters[0], m_fogParameters[1]);
    }
    if (bNoEnvironment) {
        pContext->SetEnvironmentMappingImage(nullptr, 0);
        pContext->SetEnvironmentMappingImage(nullptr, kS3DSecondEnvironmentMap);
    } else if (m_altEnvEnabled && m_altEnvImage != nullptr) {
        const S3DFloatMatrix identity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        pContext->SetEnvironmentMappingMatrix(identity);
        pContext->SetEnvironmentMappingImage(m_altEnvImage, 2);
        pContext->SetEnvironmentMappingImage(m_altEnvImage, 2 | kS3DSecondEnvironmentMap);
    } else if (m_envMapRequest.m_bPresent && m_envMapRequest.m_pColorImage != nullptr) {
        // the map an item asked for this frame, as seen from its centre
        const S3DFloatMatrix identity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        pContext->SetEnvironmentMappingMatrix(identity);
        pContext->SetEnvironmentMappingImage(m_envMapRequest.m_pColorImage, m_envFlags);
        pContext->SetEnvironmentMappingImage(m_envMapRequest.m_pColorImage,
                                             m_envFlags | kS3DSecondEnvironmentMap);
    } else if (m_envImage != nullptr) {
        pContext->SetEnvironmentMappingMatrix(m_envMatrix);
        pContext->SetEnvironmentMappingImage(m_envImage, m_envFlags);
        pContext->SetEnvironmentMappingImage(m_envImage, m_envFlags | kS3DSecondEnvironmentMap);
    } else {
        pContext->SetEnvironmentMappingImage(nullptr, 0);
        pContext->SetEnvironmentMappingImage(nullptr, kS3DSecondEnvironmentMap);
    }
    pContext->SetOffsetBorderColor(m_offsetBorderColor);
    pContext->SetOffsetBorderCoefficient(m_offsetBorderCoefficient[0],
                                         m_offsetBorderCoefficient[1]);
    // The 0x400 bit is added to the scene's flags whatever they hold.
    pContext->SetShadingFlag(uint64_t{m_sceneShadingFlags | 0x400u});
}

// ------------------------------------------------------------ layers

void S3DScene::DrawLayer(S3DRenderContextInterface* pContext, Space* pSpace, int32_t nLayer,
                         uint32_t a, uint32_t b, uint32_t nShadingOverride) {
    if (pSpace == nullptr || (pSpace->m_effectiveLayerMask & s3dDrawLayerBit(nLayer)) == 0) {
        return;
    }
    // Set before the space renders, because items compare it with their own layer to decide
    // whether to draw.
    m_currentLayer = nLayer;
    pContext->PushTransformation();
    const S3DMatrix identity;
    // Only the origin offset is added here, with no rotation. It lies inside the push, so it ends
    // with this layer and does not add up over the passes.
    pContext->AddMatrixTransformation(identity.Data(), m_originOffset.Data(), nullptr, 0);
    pSpace->Render(this, pContext, nShadingOverride, nLayer, a, b);
    pContext->PopTransformation();
    // The layer's drawing is flushed before the next layer begins, which keeps the layers in
    // order.
    pContext->Flush();
}

void S3DScene::DrawLayeredSpaces(S3DRenderContextInterface* pContext, uint32_t a, uint32_t b,
                                 uint32_t nShadingOverride) {
    // The space is the outer loop and the layer the inner one, the reverse of the normal walk, so
    // all layers of one space are finished before the next space starts. The list order puts
    // higher priorities first.
    for (uint32_t k = 0; k < m_layeredSpaces.GetLength(); ++k) {
        Space* pSpace = m_layeredSpaces.GetAt(k);
        if (pSpace == nullptr || pSpace->m_layeredLayerMask == 0) {
            continue;
        }
        S3DMatrix m;
        S3DVector p;
        // The space is drawn without walking down from the root, so its owner's world transform is
        // fetched to supply the frame that the walk would have built up.
        if (Space* pOwner = pSpace->GetOwnerSpace()) {
            pOwner->GetWorldTransform(m, p);
        }
        p += m_originOffset;
        uint32_t nMask = pSpace->m_layeredLayerMask;
        for (int32_t i = s3dLayerBackscape; i <= s3dLayerEffect2 && nMask != 0; ++i) {
            const uint32_t nBit = s3dDrawLayerBit(i);
            if ((nMask & nBit) == 0) {
                continue;
            }
            m_currentLayer = i;
            pContext->PushTransformation();
            pContext->SetMatrixTransformation(m.Data(), p.Data(), nullptr, 0);
            pSpace->Render(this, pContext, nShadingOverride, i, a, b);
            pContext->PopTransformation();
            pContext->Flush();
            // Clearing the finished bit ends the loop early once no wanted layer is left. Bits
            // outside backscape to effect 2 match no round and are passed over.
            nMask &= ~nBit;
        }
    }
}

// ------------------------------------------------------------ frame

void S3DScene::RenderFrame(S3DRenderContextInterface* pContext, bool bClear, uint32_t a,
                           uint32_t b) {
    if (pContext == nullptr) {
        return;
    }
    // The pre-pass only appends to these lists and adds to the light sum, so without this reset
    // every frame would repeat the lights and layered spaces of the one before.
    m_lights.SetCount(0);
    m_layeredSpaces.SetCount(0);
    m_aboveEffectors.SetCount(0);
    m_belowEffectors.SetCount(0);
    m_cameraLightSum = 0.0;
    Camera* pRemembered = m_currentCamera;
    // The scene's camera is made current before the walk because AddLightAtCamera measures from
    // it; the earlier one is put back afterwards.
    SetCamera(m_camera);
    if (m_pRootSpace != nullptr) {
        // PrepareSpace tests the hidden flag of child spaces only, so the root's own flag has to
        // be tested here.
        PrepareSpace(m_pRootSpace, (m_pRootSpace->m_spaceFlags & s3dSpaceHidden) == 0);
    }
    SetCamera(pRemembered);

    // The entries in world space: position and direction carried by each
    // light's world transform.
    const uint32_t nLights = m_lights.GetLength();
    m_lightEntries.SetCount(nLights);
    m_shadowLights.SetCount(0);
    uint32_t nEntries = 0;
    // The second condition keeps writes inside the entry array should it hold fewer than nLights;
    // the final SetCount then trims it to the entries written.
    for (uint32_t k = 0; k < nLights && nEntries < m_lightEntries.GetLength(); ++k) {
        Light* pLight = m_lights.GetAt(k);
        // A copy is transformed, so the item's entry stays local; changing it in place would move
        // the light further each frame. A local position (0, 0, 1) on an unrotated light at (5, 0,
        // 0) becomes (5, 0, 1), while the direction is only rotated.
        S3DLightEntry e = pLight->m_lightEntry;
        S3DMatrix m;
        S3DVector p;
        pLight->GetWorldTransform(m, p);
        const S3DVector position =
            m * S3DVector(e.vPosition[0], e.vPosition[1], e.vPosition[2]) + p;
        const S3DVector direction =
            m * S3DVector(e.vDirection[0], e.vDirection[1], e.vDirection[2]);
        for (int c = 0; c < 3; ++c) {
            e.vPosition[c] = static_cast<float>(position.Data()[c]);
            e.vDirection[c] = static_cast<float>(direction.Data()[c]);
        }
        m_lightEntries[nEntries++] = e;
        // A light is listed only when its casting bit is set and it holds at least one map. Its
        // index k is also the index of the entry just written, since each round writes exactly
        // one.
        if ((pLight->GetKindWord() & 0x80000000u) != 0 && pLight->m_shadowMapCount > 0) {
            m_shadowLights.AddElement(k);
        }
    }
    m_lightEntries.SetCount(nEntries);
    ApplyEnvironment(pContext, false);
    RenderView(pContext, m_camera, bClear, a, b, kAllLayers);
}

void S3DScene::SetProjection(const float* pRecord, S3DRenderContextInterface* pDevice) {
    if (pDevice == nullptr) {
        return;
    }
    // Without a record the scene's own seven values are used; a record passed in must hold at
    // least seven floats. It is not stored, so it affects only this call.
    const float* r = pRecord != nullptr ? pRecord : m_projection;
    S3DProjectionScreen screen;
    screen.xCenter = r[0];
    screen.yCenter = r[1];
    screen.rDistance = r[2];
    pDevice->SetProjectionScreen(screen, r[3], r[4]);
    pDevice->SetZClipRange(r[5], r[6]);
}

void S3DScene::CompleteProjection(S3DRenderContextInterface* pDevice) {
    float m[16];
    // The matrix is read into a local array first, so a failed query leaves the one kept by the
    // scene as it was.
    if (pDevice != nullptr && pDevice->GetPerspectiveMatrix(m)) {
        std::memcpy(m_projectionMatrix, m, sizeof(m));
    }
}

}  // namespace MirelGL
