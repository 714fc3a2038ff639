/*
 * Records drawing into per-view buffers instead of drawing at once, and replays the result later
 * onto another render context. Each of the three slots holds a buffer and a possible pending
 * clear: slot 0 for view -1, which is shown to both eyes, and slots 1 and 2 for views 0 and 1.
 * SelectParallaxView points m_pRecording at the buffer of the chosen view, and the 2D paint calls,
 * geometry calls and state setters then go there. The 2D calls first stage positions, colours,
 * texture coordinates and indices in member arrays that the next paint call overwrites.
 * RenderFramesTo replays the slots, and ClearFrames empties them for the next frame. Slot changes
 * are made under the global critical section.
 */
#include "common/graphics/s3d/s3d_render_buffered_context.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/image/mgl_image_object.h"
#include "common/graphics/s3d/mgl_image_no_shade_material.h"
#include "common/graphics/s3d/mgl_matrix3d.h"
#include "common/system/s_synchronism.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DRenderBufferedContext, "MirelGL::S3DRenderBufferedContext",
                      MirelGL::S3DRenderParameterContext, MirelGL::MGLDrawContextInterface)

namespace MirelGL {

namespace {

// The top bit of a 32-bit count. A negative int passed as uint32_t has it set (-1 arrives as
// 0xFFFFFFFF), so testing this bit rejects such counts before they size an array.
constexpr uint32_t kBufferedNegative = 0x80000000u;

// Builds the attribute shared by the three 2D materials: a white multiplier and a black add colour
// leave the vertex colours unchanged, and nExtra carries the Z-buffer bits in which the materials
// differ.
S3DSurfaceAttribute BufferedMaterialAttribute(uint64_t nExtra) {
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceNoShadowObject | s3dSurfaceNoReflectObject | nExtra;
    a.rgbColorMul = 0xFFFFFF;
    a.rgbColorAdd = 0;
    return a;
}

// Per byte: a x (256 - f) / 256 + b x f / 256, saturating at 255.
uint32_t BufferedBlendColors(uint32_t a, uint32_t b, uint32_t f) {
    // The weight f runs from 0 to 255 in the callers, so f = 0 gives exactly a, while b is
    // approached but not fully reached. For one byte with a = 0, b = 255 and f = 128 the result is
    // 255 * 128 >> 8 = 127.
    uint32_t out = 0;
    for (int s = 0; s < 32; s += 8) {
        const uint32_t v = (((a >> s) & 0xFF) * (256 - f) + ((b >> s) & 0xFF) * f) >> 8;
        out |= std::min<uint32_t>(v, 255) << s;
    }
    return out;
}

// A rounded position kept inside the range the 16.16 arithmetic can hold.
int64_t BufferedRoundClamped(double v) {
    constexpr double kLimit = 1073741824.0 * 65536.0;  // 2^46
    // Written as a negated comparison because every comparison with NaN is false; a plain v <
    // -kLimit would let NaN through to llround, whose result is then unspecified.
    if (!(v > -kLimit)) {
        return static_cast<int64_t>(-kLimit);  // NaN lands here too
    }
    if (v > kLimit) {
        return static_cast<int64_t>(kLimit);
    }
    return static_cast<int64_t>(std::llround(v));
}

}  // namespace

// The three materials differ in depth use alone: full Z-buffer use, none, and test without write.
// Get2DMaterial picks among them.
S3DRenderBufferedContext::S3DRenderBufferedContext()
    : m_material2DDepth(BufferedMaterialAttribute(0)),
      m_material2DNoDepth(BufferedMaterialAttribute(s3dSurfaceNoZBuffer)),
      m_material2DDepthTest(BufferedMaterialAttribute(s3dSurfaceNoWriteZBuffer)) {
    ResetFrames();
}

S3DRenderBufferedContext::~S3DRenderBufferedContext() {
    // The slots own their buffers. m_pRecording is an alias of one of them, so it is set to null
    // and not deleted.
    for (FrameSlot& slot : m_slots) {
        delete slot.pBuffer;
        slot.pBuffer = nullptr;
    }
    m_pRecording = nullptr;
}

S3DRenderBuffer* S3DRenderBufferedContext::CreateRecordingBuffer() {
    return new S3DRenderBuffer();
}

// Testing without writing wins when both Z flags are set, and with neither flag the Z-buffer is
// not used. The returned material is a member of this context, so the caller must not delete it
// and it lives no longer than the context.
S3DMaterial* S3DRenderBufferedContext::Get2DMaterial(uint32_t nFlags) {
    if ((nFlags & paintWithZOrderNoWrite) != 0) {
        return &m_material2DDepthTest;
    }
    if ((nFlags & paintWithZOrder) != 0) {
        return &m_material2DDepth;
    }
    return &m_material2DNoDepth;
}

// ---- frames ----

void S3DRenderBufferedContext::ResetFrames() {
    // The new buffer is made before the lock is taken, which keeps its construction out of the
    // global critical section.
    S3DRenderBuffer* pNew = CreateRecordingBuffer();
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        // Deleting the buffers leaves m_pRecording dangling until it is set again below, so
        // nothing in between may record through it.
        for (FrameSlot& slot : m_slots) {
            delete slot.pBuffer;
            slot = FrameSlot();
        }
        if (pNew != nullptr) {
            pNew->EnableSortOnFlush(true);
        }
        m_slots[0].pBuffer = pNew;
        // SelectParallaxView hands a view to the base class before checking its range, so a stored
        // value outside -1 to 1 is possible and is treated as view -1 here.
        const int32_t nView = m_nView >= -1 && m_nView <= 1 ? m_nView : -1;
        m_pCurrentSlot = &m_slots[SlotOfView(nView)];
    }
    // Slot index minus one is the view number: slot 0 is view -1, slot 2 is view 1. If an eye view
    // is current, its slot was just emptied, and GetFrameBuffer creates its buffer. The lock has
    // been released by now, as GetFrameBuffer takes it itself.
    m_pRecording = GetFrameBuffer(static_cast<int32_t>(GetCurrentSlotIndex()) - 1);
    if (m_pRecording != nullptr) {
        // A fresh buffer knows nothing of the state set earlier, so the shading flag, custom
        // shader and border values kept in m_state are handed over again.
        m_pRecording->SetShadingFlag(m_state.nShadingFlag);
        m_pRecording->SetCustomShader(m_state.pCustomShader);
        m_pRecording->SetOffsetBorderColor(m_state.rgbBorderColor);
        m_pRecording->SetOffsetBorderCoefficient(m_state.rBorderCoefficient1,
                                                 m_state.rBorderCoefficient2);
    }
}

// Returns the buffer of a view, creating it on first use so that eye buffers exist only once an
// eye view is asked for. The slot keeps ownership. A view outside -1 to 1 gives null.
S3DRenderBuffer* S3DRenderBufferedContext::GetFrameBuffer(int32_t nView) {
    if (nView < -1 || nView > 1) {
        return nullptr;
    }
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    FrameSlot& slot = m_slots[SlotOfView(nView)];
    if (slot.pBuffer == nullptr) {
        slot.pBuffer = CreateRecordingBuffer();
        if (slot.pBuffer != nullptr) {
            slot.pBuffer->EnableSortOnFlush(true);
        }
    }
    return slot.pBuffer;
}

bool S3DRenderBufferedContext::IsQueueIdle() {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    for (FrameSlot& slot : m_slots) {
        // A pending clear counts as work even when the buffer is empty, since RenderFramesTo would
        // still have to carry it out.
        if (slot.bClearPending || (slot.pBuffer != nullptr && !slot.pBuffer->IsEmpty())) {
            return false;
        }
    }
    return true;
}

// Empties the slots but keeps the buffer objects, so m_pRecording stays valid; ResetFrames, by
// contrast, replaces them.
void S3DRenderBufferedContext::ClearFrames() {
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        for (FrameSlot& slot : m_slots) {
            if (slot.pBuffer != nullptr) {
                slot.pBuffer->ClearBuffer();
            }
            slot.bClearPending = false;
        }
    }
    // The attached objects belong to this context. They are deleted after the buffers have been
    // cleared, and the array is then emptied so that no deleted pointer remains in it.
    for (SSystem::SObject* p : m_arrayAttached) {
        delete p;
    }
    m_arrayAttached.SetCount(0);
}

// Replays the recorded slots onto pTarget, in one pass if nothing is specific to an eye and
// otherwise once per eye. Returns 3 for a null target. Pending clears stay set afterwards;
// ClearFrames is what removes them.
int S3DRenderBufferedContext::RenderFramesTo(S3DRenderContextInterface* pTarget) {
    if (pTarget == nullptr) {
        return 3;
    }
    // The slots are copied under the lock so that the replay itself runs without holding it. The
    // copies hold buffer pointers, not recorded content, so the buffers must outlive this call.
    FrameSlot slots[3];
    bool bEyeMeshes[2] = {false, false};
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        for (int i = 0; i < 3; ++i) {
            slots[i] = m_slots[i];
        }
        for (int i = 0; i < 2; ++i) {
            bEyeMeshes[i] = slots[i + 1].pBuffer != nullptr && !slots[i + 1].pBuffer->IsEmpty();
        }
    }
    const FrameSlot& mono = slots[0];
    // The single pass is enough only when both eye buffers are empty and no view targets are set.
    // A clear pending in an eye slot alone does not lead to the two-eye pass. The target is left
    // on view -1.
    if (!bEyeMeshes[0] && !bEyeMeshes[1] && !m_bViewTargets) {
        pTarget->SelectParallaxView(-1);
        if (mono.bClearPending) {
            pTarget->FillClearTarget(mono.argbClear, mono.nClearFlags);
        }
        if (mono.pBuffer != nullptr) {
            mono.pBuffer->RenderBufferTo(pTarget, 0, 0, -1, 0, nullptr, nullptr);
        }
        return 0;
    }
    // The two-eye pass changes the target's view and camera for each eye, so both are saved here
    // and put back at the end.
    const int32_t nSavedView = pTarget->CurrentParallaxView();
    double savedCamera[9];
    double savedPosition[3];
    pTarget->GetCamera(savedCamera, savedPosition);
    for (int32_t nView = 0; nView <= 1; ++nView) {
        const FrameSlot& eye = slots[SlotOfView(nView)];
        pTarget->SelectParallaxView(nView);
        // One clear at most is done per eye, and that of the shared slot takes precedence over the
        // eye's own. It comes before both replays, as a later clear would wipe what they draw.
        if (mono.bClearPending) {
            pTarget->FillClearTarget(mono.argbClear, mono.nClearFlags);
        } else if (eye.bClearPending) {
            pTarget->FillClearTarget(eye.argbClear, eye.nClearFlags);
        }
        // Shared content is drawn first with the camera adapted to this eye, then the eye's own
        // content with the context's camera as it was set. The camera has to be set again between
        // the two because ApplyParallaxCamera has changed it.
        if (mono.pBuffer != nullptr) {
            ApplyParallaxCamera(pTarget, nView);
            mono.pBuffer->RenderBufferTo(pTarget, 0, 0, -1, 0, nullptr, nullptr);
        }
        if (eye.pBuffer != nullptr) {
            pTarget->SetCamera(m_camera, m_cameraPosition);
            eye.pBuffer->RenderBufferTo(pTarget, 0, 0, -1, 0, nullptr, nullptr);
        }
    }
    // The view is restored before the camera, matching the state in which the camera was read.
    pTarget->SelectParallaxView(nSavedView);
    pTarget->SetCamera(savedCamera, savedPosition);
    return 0;
}

// ---- paint context ----

int S3DRenderBufferedContext::PushTransformation() {
    if (m_pRecording != nullptr) {
        m_pRecording->PushTransformation();
    }
    return S3DRenderParameterContext::PushTransformation();
}

int S3DRenderBufferedContext::PopTransformation() {
    if (m_pRecording != nullptr) {
        m_pRecording->PopTransformation();
    }
    return S3DRenderParameterContext::PopTransformation();
}

int S3DRenderBufferedContext::ResetTransformation() {
    if (m_pRecording != nullptr) {
        m_pRecording->ResetTransformation();
    }
    return S3DRenderParameterContext::ResetTransformation();
}

// Stores the clear in the slot instead of performing it, replacing any earlier one. Replay clears
// first and draws afterwards, so primitives recorded before this call must be dropped from the
// buffer or they would reappear on top of the cleared target. Returns 1 when no slot is selected.
int S3DRenderBufferedContext::FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) {
    if (m_pCurrentSlot == nullptr) {
        return 1;
    }
    if (m_pRecording != nullptr) {
        m_pRecording->ClearBuffer();
    }
    m_pCurrentSlot->bClearPending = true;
    m_pCurrentSlot->argbClear = argbColor;
    m_pCurrentSlot->nClearFlags = nClearFlags;
    return 0;
}

int S3DRenderBufferedContext::FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight,
                                            uint32_t argbColor, double z, uint32_t nFlags) {
    // The far edges are added in 64 bits, since x + nWidth can exceed the int32_t range. For x =
    // 10, y = 20, width 30 and height 40 the corners are (10,20), (40,20), (40,60) and (10,60).
    const float x1 = static_cast<float>(int64_t{x} + nWidth);
    const float y1 = static_cast<float>(int64_t{y} + nHeight);
    const MGLVector2D corners[4] = {{static_cast<float>(x), static_cast<float>(y)},
                                    {x1, static_cast<float>(y)},
                                    {x1, y1},
                                    {static_cast<float>(x), y1}};
    return FillPolygon(corners, 4, argbColor, z, nFlags);
}

// Works out the colour of one vertex as a multiplier and an add colour. With an active gradient
// that has colours, the gradient replaces argbColor and nFlags is not consulted; otherwise
// argbColor is used.
S3DColorTransform S3DRenderBufferedContext::FillColorAt(float x, float y, uint32_t argbColor,
                                                        uint32_t nFlags) const {
    const auto n = static_cast<uint32_t>(m_gradientColors.size());
    uint32_t argb = argbColor;
    if (m_nGradientMode == gradientLinear && n != 0) {
        // Projects the point on the gradient direction, which SetLinearGradient has scaled so that
        // one unit is one colour step, and keeps it as 16.16 fixed point. With three colours from
        // (0,0) to (100,0), x = 75 gives 1.5, so k = 1 and f = 128: halfway between colours 1 and
        // 2. The clamp limit of 2^46 is exact in a double.
        const double e =
            BufferedRoundClamped(((double(y) - m_gradientOrigin[1]) * m_gradientDirection[1] +
                                  (double(x) - m_gradientOrigin[0]) * m_gradientDirection[0]) *
                                 65536.0);
        const int64_t k = std::clamp<int64_t>(static_cast<int64_t>(e) >> 16, 0, n - 1);
        // Before the start the first colour stands alone.
        const uint32_t f = e < 0 ? 0 : static_cast<uint32_t>((static_cast<int64_t>(e) >> 8) & 255);
        // Beyond the end k is already the last colour and next is the same one, so the fraction
        // has no effect there.
        const int64_t next = std::min<int64_t>(k + 1, n - 1);
        argb = BufferedBlendColors(m_gradientColors[size_t(k)], m_gradientColors[size_t(next)], f);
    } else if (m_nGradientMode == gradientAngular && n != 0) {
        // A single colour needs its own branch: the modulus n - 1 below would be zero.
        if (n == 1) {
            argb = m_gradientColors[0];
        } else {
            // y is negated, so a point with a smaller y than the centre has a positive angle.
            const double angle =
                std::atan2(-(double(y) - m_gradientOrigin[1]), double(x) - m_gradientOrigin[0]);
            const int64_t p =
                BufferedRoundClamped((angle + m_rGradientAngleOffset) * double(n - 2) /
                                     (2.0 * std::numbers::pi) * 256.0);
            // Adding m after the first remainder brings a negative index into range too. k
            // therefore lies in 0 to n - 2, and k + 1 is still a valid colour.
            const int64_t m = n - 1;
            const int64_t k = (((p >> 8) % m) + m) % m;
            const auto f = static_cast<uint32_t>(p & 255);
            argb = BufferedBlendColors(m_gradientColors[size_t(k)], m_gradientColors[size_t(k + 1)],
                                       f);
        }
    } else {
        const uint32_t a = argbColor >> 24;
        uint32_t rgb = argbColor & 0xFFFFFF;
        // With one of these flag bits set the colour is scaled by (256 - a) / 256 beforehand. For
        // a = 128 a channel of 255 becomes 127.
        if ((nFlags & 0x880000u) != 0) {
            uint32_t scaled = 0;
            for (int s = 0; s < 24; s += 8) {
                scaled |= ((((rgb >> s) & 0xFF) * (256 - a)) >> 8) << s;
            }
            rgb = scaled;
        }
        // The top byte is inverted and repeated in the three channels of the multiplier, and the
        // colour itself goes into the add part. A top byte of 0x40 gives 255 - 64 = 191, so the
        // multiplier is 0xBFBFBF.
        const uint32_t m = 255 - a;
        return {m | (m << 8) | (m << 16), rgb};
    }
    const uint32_t m = 255 - (argb >> 24);
    return {m | (m << 8) | (m << 16), argb & 0xFFFFFF};
}

// Fills the position and colour arrays for Record2D. Gradients are evaluated at the vertices
// alone, in the caller's coordinates, before the paint transformation is applied.
void S3DRenderBufferedContext::StagePoints(const MGLVector2D* pPoints, uint32_t nCount,
                                           uint32_t argbColor, uint32_t nFlags) {
    m_positions.resize(nCount);
    m_colors.resize(nCount);
    for (uint32_t i = 0; i < nCount; ++i) {
        m_positions[i] = {pPoints[i].x, pPoints[i].y, 0.0f, 0.0f};
        m_colors[i] = FillColorAt(pPoints[i].x, pPoints[i].y, argbColor, nFlags);
    }
}

// Records what the caller has staged in the member arrays. m_pRecording must not be null and
// m_indices must hold at least nIndices entries; the callers ensure both. bColors and bTexCoords
// say which optional arrays belong to this call, as the others may hold data of an earlier one.
int S3DRenderBufferedContext::Record2D(uint32_t nKind, uint32_t nIndices, double z, uint32_t nFlags,
                                       S3DMaterial* pMaterial, bool bColors, bool bTexCoords) {
    // The paint transformation is pushed on the recording buffer alone, and the pop below removes
    // it, so it does not affect later primitives.
    m_pRecording->PushTransformation();
    ApplyPaintTransformation(z, m_pRecording, nFlags);
    const int nResult = m_pRecording->AddIndexedPrimitiveList(
        pMaterial, S3DRenderBuffer::flagFlushBefore, nKind, nIndices,
        static_cast<uint32_t>(m_positions.size()), m_positions.data(), nullptr,
        bTexCoords ? m_texCoords.data() : nullptr, bColors ? m_colors.data() : nullptr,
        m_indices.data());
    // Without paintDelayable the buffer is flushed at once, while the paint transformation is
    // still in place.
    if ((nFlags & paintDelayable) == 0) {
        Flush();
    }
    m_pRecording->PopTransformation();
    return nResult;
}

// Fills the outline as a fan of triangles around vertex 0, which suits convex shapes. Five
// vertices give the triangles 0,1,2, then 0,2,3, then 0,3,4. Fewer than three vertices, a null
// pointer or a negative count return 1.
int S3DRenderBufferedContext::FillPolygon(const MGLVector2D* pVertices, uint32_t nCount,
                                          uint32_t argbColor, double z, uint32_t nFlags) {
    if (m_pRecording == nullptr || pVertices == nullptr || nCount < 3 ||
        (nCount & kBufferedNegative) != 0) {
        return 1;
    }
    // The context's own paint flags are merged in first, so that they also influence the colours,
    // the material and the flush.
    nFlags |= static_cast<uint32_t>(m_nPaintFlags);
    StagePoints(pVertices, nCount, argbColor, nFlags);
    m_indices.clear();
    for (uint32_t i = 2; i < nCount; ++i) {
        m_indices.insert(m_indices.end(), {0, i - 1, i});
    }
    return Record2D(S3D_PRIMITIVE_TRIANGLE_LIST, static_cast<uint32_t>(m_indices.size()), z, nFlags,
                    Get2DMaterial(nFlags), true, false);
}

int S3DRenderBufferedContext::DrawPoints(const MGLVector2D* pPoints, uint32_t nCount,
                                         uint32_t argbColor, double z, uint32_t nFlags) {
    if (m_pRecording == nullptr || pPoints == nullptr || nCount == 0 ||
        (nCount & kBufferedNegative) != 0) {
        return 1;
    }
    nFlags |= static_cast<uint32_t>(m_nPaintFlags);
    StagePoints(pPoints, nCount, argbColor, nFlags);
    // The indices simply count up, because the recording call used here takes indexed primitives
    // only.
    m_indices.resize(nCount);
    for (uint32_t i = 0; i < nCount; ++i) {
        m_indices[i] = i;
    }
    return Record2D(S3D_PRIMITIVE_POINTS, nCount, z, nFlags, Get2DMaterial(nFlags), true, false);
}

// Draws nLines connected segments, so pLines must hold nLines + 1 points. The upper limit on
// nLines also keeps that sum from wrapping to zero.
int S3DRenderBufferedContext::DrawThinLines(const MGLVector2D* pLines, uint32_t nLines,
                                            uint32_t argbColor, double z, uint32_t nFlags) {
    if (m_pRecording == nullptr || pLines == nullptr || nLines == 0 ||
        nLines >= kBufferedNegative) {
        return 1;
    }
    nFlags |= static_cast<uint32_t>(m_nPaintFlags);
    const uint32_t nPoints = nLines + 1;
    StagePoints(pLines, nPoints, argbColor, nFlags);
    m_indices.resize(nPoints);
    for (uint32_t i = 0; i < nPoints; ++i) {
        m_indices[i] = i;
    }
    return Record2D(S3D_PRIMITIVE_LINE_STRIP, nPoints, z, nFlags, Get2DMaterial(nFlags), true,
                    false);
}

// Only the mode changes; the stored gradient colours stay but are not used until a gradient is set
// again.
int S3DRenderBufferedContext::SetSolidFill() {
    m_nGradientMode = gradientNone;
    return 0;
}

// Stores the colours and a direction scaled so that projecting a point yields its colour index
// directly. A null or empty colour list switches back to the solid fill.
int S3DRenderBufferedContext::SetLinearGradient(float x0, float y0, float x1, float y1,
                                                const uint32_t* pColors, uint32_t nCount) {
    if (pColors == nullptr || nCount == 0) {
        m_nGradientMode = gradientNone;
        m_gradientColors.clear();
        return 0;
    }
    m_gradientColors.assign(pColors, pColors + nCount);
    m_nGradientMode = gradientLinear;
    m_gradientOrigin[0] = x0;
    m_gradientOrigin[1] = y0;
    double dx = double(x1) - x0;
    double dy = double(y1) - y0;
    const double l2 = dx * dx + dy * dy;
    if (l2 != 0.0) {
        // The direction is divided by its squared length and multiplied by the number of steps.
        // From (0,0) to (100,0) with three colours it becomes 100 * 2 / 10000 = 0.02 per unit,
        // which gives 2 at the end point. If both points coincide the direction stays zero and
        // every position gets the first colour.
        const double s = double(nCount - 1) / l2;
        dx *= s;
        dy *= s;
    }
    m_gradientDirection[0] = static_cast<float>(dx);
    m_gradientDirection[1] = static_cast<float>(dy);
    return 0;
}

int S3DRenderBufferedContext::SetConicGradient(float xCenter, float yCenter, float radStart,
                                               const uint32_t* pColors, uint32_t nCount) {
    if (pColors == nullptr || nCount == 0) {
        m_nGradientMode = gradientNone;
        m_gradientColors.clear();
        return 0;
    }
    m_gradientColors.assign(pColors, pColors + nCount);
    m_nGradientMode = gradientAngular;
    m_gradientOrigin[0] = xCenter;
    m_gradientOrigin[1] = yCenter;
    const double b = radStart;
    const double pi = std::numbers::pi;
    // Equals 4 pi minus the start angle reduced to one turn, so it lies between 2 pi and 4 pi.
    // Added to an atan2 result, which is at least -pi, it stays positive. A start angle of 2.5 pi
    // gives (2 + 4) pi - 2.5 pi = 3.5 pi.
    m_rGradientAngleOffset = static_cast<float>((2.0 * std::floor(b / (2.0 * pi)) + 4.0) * pi - b);
    return 0;
}

namespace {

// The image's frame rectangle (the clip taken inside it) and its unshaded
// material for the paint flags, with the material's placement of the frame;
// null when the image has no frame or no material can be made.
S3DMaterial* BufferedImageMaterial(MGLImageObject* pSource, const MGLRect* pClip, uint32_t nFlags,
                                   MGLRect* pRect, MGLRect* pPlacement) {
    MGLImageObject* pFrame = pSource->GetImageObject();
    MGLImageBufferInfo info{};
    if (pFrame == nullptr || pFrame->GetImageInfo(&info) != 0) {
        return nullptr;
    }
    *pRect = {0, 0, info.width, info.height};
    if (pClip != nullptr) {
        *pRect = {pClip->x, pClip->y, pClip->width, pClip->height};
    }
    // Smoothing is the default. Additive blending is tested first, so it keeps smoothing even when
    // paintUnsmoothStretch is set too.
    uint64_t nSurface = s3dSurfaceTextureSmoothing;
    if ((nFlags & paintMaskFunction) == paintFunctionAdd) {
        nSurface |= s3dSurfaceBlendAdd;
    } else if ((nFlags & paintUnsmoothStretch) != 0) {
        nSurface = 0;
    }
    // Follows the same precedence of the Z flags as Get2DMaterial, so images and plain shapes
    // treat depth alike.
    if ((nFlags & paintWithZOrderNoWrite) != 0) {
        nSurface |= s3dSurfaceNoWriteZBuffer;
    } else if ((nFlags & paintWithZOrder) == 0) {
        nSurface |= s3dSurfaceNoZBuffer;
    }
    // The interface takes the 64-bit surface flags as a low and a high word.
    return MGLImageNoShadeMaterialInterface::GetNoShadeMaterial(
        pFrame, pPlacement, static_cast<uint32_t>(nSurface), static_cast<uint32_t>(nSurface >> 32));
}

}  // namespace

// Records an image as a rectangle, or as the polygon in param when paintPolygonShaped is set, then
// places it with the affine from param. Returns 1 if there is no recording buffer, image or
// material, or if the polygon is unusable.
int S3DRenderBufferedContext::DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                                        const MGLRect* pClip) {
    if (m_pRecording == nullptr || pSource == nullptr) {
        return 1;
    }
    const uint32_t nFlags = param.nFlags | static_cast<uint32_t>(m_nPaintFlags);
    const bool bShaped = (nFlags & paintPolygonShaped) != 0;
    // A shaped paint reads its vertices from param, so the array and its count are checked before
    // any material is requested.
    if (bShaped && (param.pVertices == nullptr || param.countVertex < 3 ||
                    (param.countVertex & kBufferedNegative) != 0)) {
        return 1;
    }
    MGLRect rect = {0, 0, 0, 0};
    MGLRect placement = {0, 0, 0, 0};
    S3DMaterial* pMaterial = BufferedImageMaterial(pSource, pClip, nFlags, &rect, &placement);
    if (pMaterial == nullptr) {
        return 1;
    }
    if (bShaped) {
        m_positions.resize(param.countVertex);
        for (uint32_t i = 0; i < param.countVertex; ++i) {
            m_positions[i] = {param.pVertices[i].x, param.pVertices[i].y, 0.0f, 0.0f};
        }
    } else {
        const auto w = static_cast<float>(rect.width);
        const auto h = static_cast<float>(rect.height);
        // The rectangle starts at the origin in its own size; position, scale and rotation come
        // from the affine added further down.
        m_positions = {{0, 0, 0, 0}, {0, h, 0, 0}, {w, h, 0, 0}, {w, 0, 0, 0}};
    }
    const auto n = static_cast<uint32_t>(m_positions.size());
    m_texCoords.resize(size_t(n) * 2);
    for (uint32_t i = 0; i < n; ++i) {
        // Texture coordinates are the untransformed positions moved by the clip origin and the
        // frame's placement in the material. With a clip at (16,32) and a placement of (2,0), the
        // position (8,8) samples (26,40).
        m_texCoords[2 * i] = m_positions[i].x + float(rect.x + placement.x);
        m_texCoords[2 * i + 1] = m_positions[i].y + float(rect.y + placement.y);
    }
    m_indices.clear();
    for (uint32_t i = 2; i < n; ++i) {
        m_indices.insert(m_indices.end(), {0, i - 1, i});
    }

    m_pRecording->PushTransformation();
    ApplyPaintTransformation(param.zOrder, m_pRecording, nFlags);
    MGLAffine a;
    mglGetPaintParamAffine(param, a);
    // The 2D affine takes up the first two rows and columns, the third axis is left unchanged, and
    // m4 and m5 become the offset.
    const double matrix[9] = {a.m0, a.m2, 0, a.m1, a.m3, 0, 0, 0, 1};
    const double offset[3] = {a.m4, a.m5, 0};
    S3DColorTransform color;
    // A null pointer means no colour change. Adding uses a white multiplier, and multiplying uses
    // a zero add colour, so that the other half of the transform has no effect.
    const S3DColorTransform* pColor = nullptr;
    if ((nFlags & paintMaskApply) == paintApplyColorAdd) {
        color = {0xFFFFFF, param.rgbColorParam & 0xFFFFFF};
        pColor = &color;
    } else if ((nFlags & paintMaskApply) == paintApplyColorMul) {
        color = {param.rgbColorParam & 0xFFFFFF, 0};
        pColor = &color;
    }
    m_pRecording->AddMatrixTransformation(matrix, offset, pColor, param.nTransparency);
    const int nResult = m_pRecording->AddIndexedPrimitiveList(
        pMaterial, S3DRenderBuffer::flagFlushBefore, S3D_PRIMITIVE_TRIANGLE_LIST,
        static_cast<uint32_t>(m_indices.size()), n, m_positions.data(), nullptr, m_texCoords.data(),
        nullptr, m_indices.data());
    if ((nFlags & paintDelayable) == 0) {
        Flush();
    }
    m_pRecording->PopTransformation();
    return nResult;
}

// Records an image stretched over a grid of widthMesh by heightMesh cells. Points are stored row
// by row with widthMesh + 1 in each row, so a 4 by 3 grid needs 20 points and yields 72 indices.
// Returns 3 for unusable arguments and 1 when no material is available.
int S3DRenderBufferedContext::DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh,
                                       uint32_t widthMesh, uint32_t heightMesh,
                                       const MGLPaintParam& param, MGLImageObject* pSource,
                                       const MGLRect* pClip) {
    // Sizes in 64 bits: a negative count of the caller or a grid beyond the
    // cap is refused before anything is read.
    const uint64_t nCells = uint64_t{widthMesh} * heightMesh;
    const uint64_t nPoints = (uint64_t{widthMesh} + 1) * (uint64_t{heightMesh} + 1);
    // The top-bit tests matter for the arithmetic as well: with both sizes at 0xFFFFFFFF the point
    // count would wrap to 0 in 64 bits and pass the cap.
    if (nCells == 0 || (widthMesh & kBufferedNegative) != 0 ||
        (heightMesh & kBufferedNegative) != 0 || nPoints > kMaxMeshPoints ||
        m_pRecording == nullptr || pDstMesh == nullptr || pSource == nullptr) {
        return 3;
    }
    const uint32_t nFlags = param.nFlags | static_cast<uint32_t>(m_nPaintFlags);
    MGLRect rect = {0, 0, 0, 0};
    MGLRect placement = {0, 0, 0, 0};
    S3DMaterial* pMaterial = BufferedImageMaterial(pSource, pClip, nFlags, &rect, &placement);
    if (pMaterial == nullptr) {
        return 1;
    }
    const uint32_t nColumns = widthMesh;
    const uint32_t nRows = heightMesh;
    const auto n = static_cast<size_t>(nPoints);
    m_positions.resize(n);
    m_texCoords.resize(n * 2);
    for (size_t k = 0; k < n; ++k) {
        m_positions[k] = {pDstMesh[k].x, pDstMesh[k].y, 0.0f, 0.0f};
        float u;
        float v;
        // Points of a source mesh are used as given, with only the placement added below. Without
        // one, the rectangle is divided evenly: a width of 100 over 4 columns puts column 2 at
        // rect.x + 50.
        if (pSrcMesh != nullptr) {
            u = pSrcMesh[k].x;
            v = pSrcMesh[k].y;
        } else {
            // Recovers column and row from the running index: with 4 columns, k = 7 is column 2 of
            // row 1.
            const auto j = static_cast<uint32_t>(k % (nColumns + 1));
            const auto i = static_cast<uint32_t>(k / (nColumns + 1));
            u = float(rect.x) + float(rect.width) / float(nColumns) * float(j);
            v = float(rect.y) + float(rect.height) / float(nRows) * float(i);
        }
        m_texCoords[2 * k] = u + float(placement.x);
        m_texCoords[2 * k + 1] = v + float(placement.y);
    }
    m_indices.clear();
    m_indices.reserve(static_cast<size_t>(nCells) * 6);
    for (uint32_t i = 0; i < nRows; ++i) {
        for (uint32_t j = 0; j < nColumns; ++j) {
            // k is the cell's first corner, and k + nColumns + 1 is the point one row further on.
            // The two triangles share the diagonal: with 4 columns, the cell in row 1, column 2
            // gives 7,12,13 and 7,13,8.
            const uint32_t k = i * (nColumns + 1) + j;
            m_indices.insert(m_indices.end(),
                             {k, k + nColumns + 1, k + nColumns + 2, k, k + nColumns + 2, k + 1});
        }
    }

    // From here on the steps match DrawImage: paint transformation, then affine and colour, then
    // the primitives, with the pop undoing both transformations.
    m_pRecording->PushTransformation();
    ApplyPaintTransformation(param.zOrder, m_pRecording, nFlags);
    MGLAffine a;
    mglGetPaintParamAffine(param, a);
    const double matrix[9] = {a.m0, a.m2, 0, a.m1, a.m3, 0, 0, 0, 1};
    const double offset[3] = {a.m4, a.m5, 0};
    S3DColorTransform color;
    const S3DColorTransform* pColor = nullptr;
    if ((nFlags & paintMaskApply) == paintApplyColorAdd) {
        color = {0xFFFFFF, param.rgbColorParam & 0xFFFFFF};
        pColor = &color;
    } else if ((nFlags & paintMaskApply) == paintApplyColorMul) {
        color = {param.rgbColorParam & 0xFFFFFF, 0};
        pColor = &color;
    }
    m_pRecording->AddMatrixTransformation(matrix, offset, pColor, param.nTransparency);
    const int nResult = m_pRecording->AddIndexedPrimitiveList(
        pMaterial, S3DRenderBuffer::flagFlushBefore, S3D_PRIMITIVE_TRIANGLE_LIST,
        static_cast<uint32_t>(m_indices.size()), static_cast<uint32_t>(n), m_positions.data(),
        nullptr, m_texCoords.data(), nullptr, m_indices.data());
    if ((nFlags & paintDelayable) == 0) {
        Flush();
    }
    m_pRecording->PopTransformation();
    return nResult;
}

// Flushes the buffer of the current view only. Nothing reaches a target here; that happens in
// RenderFramesTo.
int S3DRenderBufferedContext::Flush() {
    return m_pRecording != nullptr ? m_pRecording->Flush() : 0;
}

int S3DRenderBufferedContext::Finish() {
    return 0;
}

// ---- render context ----

void S3DRenderBufferedContext::SetCamera(const double* pMatrix, const double* pPosition) {
    if (m_pRecording != nullptr) {
        m_pRecording->SetViewOrientation(pMatrix, pPosition);
    }
    S3DRenderParameterContext::SetCamera(pMatrix, pPosition);
}

// The whole record is reset before the values are set, so nothing of the caller's old content
// survives. A null pointer is ignored.
void S3DRenderBufferedContext::GetRenderingCapacity(S3DRenderingCapacity* pCapacity) {
    if (pCapacity == nullptr) {
        return;
    }
    *pCapacity = S3DRenderingCapacity();
    pCapacity->nFlags = 3;
    pCapacity->nWord[0] = 1;
}

int S3DRenderBufferedContext::SelectParallaxView(int32_t nView) {
    // The view is stored, and its target attached when view targets are set.
    S3DRenderParameterContext::SelectParallaxView(nView);
    // For a view out of range the slot and the recording buffer stay as they were, so recording
    // continues in the previous view.
    if (nView < -1 || nView > 1) {
        return 1;
    }
    {
        // The lock covers only the slot change and is released before GetFrameBuffer, which takes
        // it again for itself.
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        m_pCurrentSlot = &m_slots[SlotOfView(nView)];
    }
    m_pRecording = GetFrameBuffer(nView);
    return 0;
}

int S3DRenderBufferedContext::SetRenderingBufferSize(uint32_t nVertices) {
    if (m_pRecording != nullptr) {
        // Multiplied in 64 bits and capped, so that a huge count saturates instead of wrapping to
        // a small size: 100,000,000 vertices would need 4,800,000,000, which is cut to 0xFFFFFFFF.
        const uint64_t n = uint64_t{48} * nVertices;
        m_pRecording->SetBufferUnitSize(static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu)));
    }
    return 0;
}

// ---- geometry sink ----

void S3DRenderBufferedContext::SetShadingFlag(uint64_t nFlag) {
    if (m_pRecording != nullptr) {
        m_pRecording->SetShadingFlag(nFlag);
    }
    S3DRenderParameterContext::SetShadingFlag(nFlag);
}

// The base class is told even without a recording buffer, while the result comes from the buffer,
// or is 0 if there is none.
int S3DRenderBufferedContext::SetCustomShader(SSystem::SObject* pShader) {
    S3DRenderParameterContext::SetCustomShader(pShader);
    return m_pRecording != nullptr ? m_pRecording->SetCustomShader(pShader) : 0;
}

SSystem::SObject* S3DRenderBufferedContext::GetCustomShader() {
    return m_pRecording != nullptr ? m_pRecording->GetCustomShader()
                                   : S3DRenderParameterContext::GetCustomShader();
}

int S3DRenderBufferedContext::AddMatrixTransformation(const double* pMatrix, const double* pOffset,
                                                      const S3DColorTransform* pColor,
                                                      uint32_t nTransparency) {
    if (m_pRecording != nullptr) {
        m_pRecording->AddMatrixTransformation(pMatrix, pOffset, pColor, nTransparency);
    }
    return S3DRenderParameterContext::AddMatrixTransformation(pMatrix, pOffset, pColor,
                                                              nTransparency);
}

int S3DRenderBufferedContext::SetMatrixTransformation(const double* pMatrix, const double* pOffset,
                                                      const S3DColorTransform* pColor,
                                                      uint32_t nTransparency) {
    if (m_pRecording != nullptr) {
        m_pRecording->SetMatrixTransformation(pMatrix, pOffset, pColor, nTransparency);
    }
    return S3DRenderParameterContext::SetMatrixTransformation(pMatrix, pOffset, pColor,
                                                              nTransparency);
}

int S3DRenderBufferedContext::SetShaderParameter(const char16_t* pszName, uint32_t nType,
                                                 const void* pValues, uint32_t nCount) {
    if (m_pRecording != nullptr) {
        m_pRecording->SetShaderParameter(pszName, nType, pValues, nCount);
    }
    return 1;
}

// Shader parameters go to the recording buffer alone and are not among the values that ResetFrames
// hands to a new buffer. Returns 1 without a buffer.
int S3DRenderBufferedContext::ClearShaderParameters() {
    return m_pRecording != nullptr ? m_pRecording->ClearShaderParameters() : 1;
}

// The border colour and coefficients are given to both the buffer and the base class; ResetFrames
// later passes the values in m_state on to a new buffer.
void S3DRenderBufferedContext::SetOffsetBorderColor(uint32_t rgbColor) {
    if (m_pRecording != nullptr) {
        m_pRecording->SetOffsetBorderColor(rgbColor);
    }
    S3DRenderParameterContext::SetOffsetBorderColor(rgbColor);
}

void S3DRenderBufferedContext::SetOffsetBorderCoefficient(float r1, float r2) {
    if (m_pRecording != nullptr) {
        m_pRecording->SetOffsetBorderCoefficient(r1, r2);
    }
    S3DRenderParameterContext::SetOffsetBorderCoefficient(r1, r2);
}

int S3DRenderBufferedContext::SetOptionalFeature(uint32_t nFeature, uint32_t nArgument,
                                                 const void* pRecord, size_t nSize) {
    if (m_pRecording != nullptr) {
        m_pRecording->SetOptionalFeature(nFeature, nArgument, pRecord, nSize);
    }
    return S3DRenderParameterContext::SetOptionalFeature(nFeature, nArgument, pRecord, nSize);
}

// This and the following calls hand geometry to the current view's buffer as it is. Unlike the 2D
// calls they add no paint transformation and do not flush, and they return 1 when there is no
// buffer.
int S3DRenderBufferedContext::AddIndexedTriangleList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nTriangles, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    if (m_pRecording == nullptr) {
        return 1;
    }
    return m_pRecording->AddIndexedTriangleList(pMaterial, nPrimitiveFlags, nTriangles, nVertices,
                                                pPositions, pNormals, pTexCoords, pColors,
                                                pIndices);
}

int S3DRenderBufferedContext::AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                               uint32_t nTriangles,
                                               const S3DFloatVector4* pPositions,
                                               const S3DFloatVector4* pNormals,
                                               const float* pTexCoords,
                                               const S3DColorTransform* pColors) {
    if (m_pRecording == nullptr) {
        return 1;
    }
    return m_pRecording->AddTriangleStrip(pMaterial, nPrimitiveFlags, nTriangles, pPositions,
                                          pNormals, pTexCoords, pColors);
}

// nIndices counts indices, not primitives, as the 2D calls show: a line strip of 3 segments passes
// 4.
int S3DRenderBufferedContext::AddIndexedPrimitiveList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind, uint32_t nIndices,
    uint32_t nVertices, const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
    const float* pTexCoords, const S3DColorTransform* pColors, const uint32_t* pIndices) {
    if (m_pRecording == nullptr) {
        return 1;
    }
    return m_pRecording->AddIndexedPrimitiveList(pMaterial, nPrimitiveFlags, nKind, nIndices,
                                                 nVertices, pPositions, pNormals, pTexCoords,
                                                 pColors, pIndices);
}

int S3DRenderBufferedContext::AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                              S3DVertexBufferInterface* pBuffer,
                                              uint32_t nFirstMesh, int32_t nMeshes,
                                              uint32_t nInstances, const float* pInstanceMatrices,
                                              const S3DColorTransform* pInstanceColors) {
    if (m_pRecording == nullptr) {
        return 1;
    }
    return m_pRecording->AddVertexBuffer(pMaterial, nPrimitiveFlags, pBuffer, nFirstMesh, nMeshes,
                                         nInstances, pInstanceMatrices, pInstanceColors);
}

}  // namespace MirelGL
