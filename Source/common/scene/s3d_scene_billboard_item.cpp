/*
 * Draws a set of quads cut from one shared image and keeps them in a saved body. Render brings the
 * camera's axes into the item's own frame, pads the frame indices to one per position and hands
 * the arrays to the mesh shaper, with the render context as the buffer that takes the triangles.
 * Save and Load mirror each other step by step: base item, image name, parameter record, shading
 * flags, then the five counted arrays. Both need a current saving mapper, since the image is
 * stored by name and not by content.
 */
#include "common/scene/s3d_scene_billboard_item.h"

#include <cstring>

#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/image/mgl_image_object.h"
#include "common/scene/s3d_resource_collector.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(S3DScene::BillboardItem, "MirelGL::S3DScene::BillboardItem", S3DScene::Item)

namespace {

// Entries a read step takes at most: the arrays grow with the data that
// arrives, whatever count the body gives.
constexpr uint32_t kBillboardReadStep = 4096;

bool BillboardWriteAll(SSystem::SFileInterface* pFile, const void* p, uint32_t nBytes) {
    return nBytes == 0 || pFile->Write(p, nBytes) == nBytes;
}

template <class T>
bool BillboardWriteArray(SSystem::SFileInterface* pFile, const SSystem::SArray<T>& array) {
    // The entries go out as they lie in memory, so the size and layout of T are part of the saved
    // format.
    return mglWriteRecordWord(pFile, array.GetLength()) &&
           BillboardWriteAll(pFile, array.GetData(),
                             static_cast<uint32_t>(array.GetLength() * sizeof(T)));
}

// Reads a count and that many entries, a step at a time; false when the
// stream ends first or the array cannot grow (the entries read are kept).
template <class T>
bool BillboardReadArray(SSystem::SFileInterface* pFile, SSystem::SArray<T>& array) {
    array.SetCount(0);
    uint32_t nCount = 0;
    if (!mglReadRecordWord(pFile, nCount)) {
        return false;
    }
    uint32_t nDone = 0;
    while (nDone < nCount) {
        // A count of 10000 is read as 4096, 4096 and 1808 entries.
        const uint32_t nStep =
            nCount - nDone < kBillboardReadStep ? nCount - nDone : kBillboardReadStep;
        array.SetCount(nDone + nStep);
        // The length tells whether the array grew; if not, it is set back to the entries already
        // read, so no unread ones stay at the end.
        if (array.GetLength() != nDone + nStep) {
            array.SetCount(nDone);
            return false;
        }
        const uint32_t nBytes = static_cast<uint32_t>(nStep * sizeof(T));
        const uint32_t nRead = pFile->Read(array.GetData() + nDone, nBytes);
        if (nRead != nBytes) {
            // An entry that arrived in part is dropped: 10 bytes of 4-byte floats keep 2 entries.
            array.SetCount(nDone + nRead / static_cast<uint32_t>(sizeof(T)));
            return false;
        }
        nDone += nStep;
    }
    return true;
}

}  // namespace

void S3DScene::BillboardItem::EnumerateResources(S3DResourceCollector* pCollector, intptr_t) {
    if (pCollector != nullptr && m_parameter.pImage != nullptr) {
        pCollector->CollectImage(m_parameter.pImage, 0, 0);
    }
}

void S3DScene::BillboardItem::Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext,
                                     uint32_t a, uint32_t) {
    if ((m_shadingFlags & a) != 0 || m_positions.GetLength() == 0 || pContext == nullptr ||
        pRenderer == nullptr) {
        return;
    }
    S3DMatrix w;
    S3DVector p;
    GetWorldTransform(w, p);
    if (!w.IsInvertible()) {
        // a flat or broken item matrix has no frame to face the camera in
        return;
    }
    S3DMatrix inverse;
    w.GetInverse(inverse);
    // The camera matrix turns camera axes to world axes, and the inverse of the item's matrix
    // turns those into item axes. The quads are built in item coordinates, so this product is what
    // lets them face the camera however the item is turned.
    const S3DMatrix m = inverse * pRenderer->m_cameraMatrix;
    S3DFloatMatrix view;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            view.m[r][c] = static_cast<float>(m.m[r][c]);
        }
        view.m[r][3] = 0.0f;
    }
    const float eye[3] = {static_cast<float>(pRenderer->m_eyeWorld.x),
                          static_cast<float>(pRenderer->m_eyeWorld.y),
                          static_cast<float>(pRenderer->m_eyeWorld.z)};
    const uint32_t n = m_positions.GetLength();
    m_frameScratch.SetCount(n);
    // Without room for an index per position nothing is drawn, as the shaper is given n entries to
    // read.
    if (m_frameScratch.GetLength() != n) {
        return;
    }
    const uint32_t nFrames = m_frameIndices.GetLength() < n ? m_frameIndices.GetLength() : n;
    for (uint32_t i = 0; i < n; ++i) {
        // With 5 positions and 3 indices, entries 0 to 2 are copied and entries 3 and 4 become 0.
        m_frameScratch[i] = i < nFrames ? static_cast<int32_t>(m_frameIndices[i]) : 0;
    }
    // These three arrays are passed whole or as null and are not padded: 4 colours for 5 positions
    // give null, so the shaper is not handed an array shorter than the count.
    const S3DColorTransform* pColors = m_colors.GetLength() >= n ? m_colors.GetData() : nullptr;
    const float* pScales = m_scales.GetLength() >= n ? m_scales.GetData() : nullptr;
    const S3DFloatVector4* pOrientations =
        m_orientations.GetLength() >= n ? m_orientations.GetData() : nullptr;
    m_shaper.AddFrameBillboards(static_cast<S3DRenderBufferInterface*>(pContext), view, eye,
                                m_shadingFlags, m_parameter, n, m_positions.GetData(),
                                m_frameScratch.GetData(), pColors, pScales, pOrientations);
}

int S3DScene::BillboardItem::Save(SSystem::SFileInterface* pFile) {
    MGLObjectSavingMapper* pMapper = MGLObjectSavingMapper::GetCurrent();
    if (pMapper == nullptr) {
        return 1;
    }
    Item::Save(pFile);
    SSystem::SString strName;
    if (m_parameter.pImage != nullptr) {
        // Without an image the name stays empty, which Load turns back into a null image.
        strName = pMapper->GetObjectName(m_parameter.pImage);
    }
    // Six 4-byte floats after the 4-byte image slot make 28 bytes. They are copied one by one, so
    // the pointer's size in memory does not change the record.
    uint8_t ab[kSavedParameterBytes] = {};
    std::memcpy(ab + 4, &m_parameter.xOrigin, 4);
    std::memcpy(ab + 8, &m_parameter.yOrigin, 4);
    std::memcpy(ab + 12, &m_parameter.xScale, 4);
    std::memcpy(ab + 16, &m_parameter.yScale, 4);
    std::memcpy(ab + 20, &m_parameter.rAngle, 4);
    std::memcpy(ab + 24, &m_parameter.rDistanceOffset, 4);
    // The order of this chain is the file format and must match the one in Load. The first failure
    // stops it, with the parts before it already written.
    const bool bWritten =
        pFile->WriteString(strName) == 0 && BillboardWriteAll(pFile, ab, sizeof(ab)) &&
        mglWriteRecordWord(pFile, m_shadingFlags) && BillboardWriteArray(pFile, m_positions) &&
        BillboardWriteArray(pFile, m_frameIndices) && BillboardWriteArray(pFile, m_colors) &&
        BillboardWriteArray(pFile, m_scales) && BillboardWriteArray(pFile, m_orientations);
    return bWritten ? 0 : 2;
}

int S3DScene::BillboardItem::Load(SSystem::SFileInterface* pFile) {
    MGLObjectSavingMapper* pMapper = MGLObjectSavingMapper::GetCurrent();
    if (pMapper == nullptr) {
        return 1;
    }
    Item::Load(pFile);
    // The arrays are emptied before the first read that can fail, so an early return leaves no old
    // quads beside a new image.
    m_positions.SetCount(0);
    m_frameIndices.SetCount(0);
    m_colors.SetCount(0);
    m_scales.SetCount(0);
    m_orientations.SetCount(0);
    SSystem::SString strName;
    if (pFile->ReadString(strName) != 0) {
        return 2;
    }
    // A named object that is not an image also ends as null here.
    m_parameter.pImage = strName.IsEmpty()
                             ? nullptr
                             : vslDynamicCast<MGLImageObject>(pMapper->GetObjectByName(strName));
    uint8_t ab[kSavedParameterBytes];
    // On a short record the old shape values stay, though the image is already replaced.
    if (pFile->Read(ab, sizeof(ab)) != sizeof(ab)) {
        return 2;
    }
    // Bytes 0 to 3 are skipped: the image pointer comes from the name read above.
    std::memcpy(&m_parameter.xOrigin, ab + 4, 4);
    std::memcpy(&m_parameter.yOrigin, ab + 8, 4);
    std::memcpy(&m_parameter.xScale, ab + 12, 4);
    std::memcpy(&m_parameter.yScale, ab + 16, 4);
    std::memcpy(&m_parameter.rAngle, ab + 20, 4);
    std::memcpy(&m_parameter.rDistanceOffset, ab + 24, 4);
    // After a failure the arrays later in the chain are still empty from the clearing above.
    const bool bRead =
        mglReadRecordWord(pFile, m_shadingFlags) && BillboardReadArray(pFile, m_positions) &&
        BillboardReadArray(pFile, m_frameIndices) && BillboardReadArray(pFile, m_colors) &&
        BillboardReadArray(pFile, m_scales) && BillboardReadArray(pFile, m_orientations);
    return bRead ? 0 : 2;
}

}  // namespace MirelGL
