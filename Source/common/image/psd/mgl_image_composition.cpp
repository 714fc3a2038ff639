/*
 * Reads a PSD stream through PSD::FileReader and turns its flat list of layer records into a tree
 * of Layer images. ReadFile adds up the pixel counts first, then makes one Layer per record while
 * tracking the innermost open group. m_arrayLayer owns the layers; m_arrayRoot and the child
 * arrays only point to them. GetLayerBounds works apart from this, on the locked pixels of one
 * layer.
 */
#include "common/image/psd/mgl_image_composition.h"

#include <algorithm>
#include <memory>

#include "common/image/psd/mgl_psd_reader.h"
#include "common/system/s_file_opener.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLImageComposition, "MirelGL::MGLImageComposition",
                      SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLImageComposition::Layer, "MirelGL::MGLImageComposition::Layer",
                      MirelGL::MGLImage)

namespace MirelGL {

int MGLImageComposition::LoadFile(const char16_t* pwszPath) {
    if (pwszPath == nullptr) {
        return 1;
    }
    // The stream belongs to this function: the reader takes no ownership, so it is freed once,
    // after ReadFile has returned.
    std::unique_ptr<SSystem::SFileInterface> file(SSystem::vslOpenFile(pwszPath, imageOpenRead));
    if (file == nullptr) {
        return 1;
    }
    return ReadFile(file.get());
}

int MGLImageComposition::ReadFile(SSystem::SFileInterface* pStream) {
    PSD::FileReader reader;
    if (reader.Open(pStream) != 0) {
        return 1;
    }
    m_nWidth = static_cast<int32_t>(reader.GetHeader().nWidth);
    m_nHeight = static_cast<int32_t>(reader.GetHeader().nHeight);
    // The root array holds unowned pointers to the layers, so it is emptied before they go.
    m_arrayRoot.SetCount(0);
    m_arrayLayer.RemoveAll();
    const int32_t nCount = static_cast<int32_t>(reader.GetLayerCount());
    // The layers' pixels in all, before any image is made.
    uint64_t nTotalPixels = 0;
    for (int32_t i = 0; i < nCount; ++i) {
        PSD::LayerInfo info;
        if (reader.GetLayerInfo(&info, i) != 0) {
            return 1;
        }
        if (info.nWidth > 0 && info.nHeight > 0) {
            nTotalPixels += uint64_t(uint32_t(info.nWidth)) * uint32_t(info.nHeight);
            if (nTotalPixels > kMaxTotalPixels) {
                return 1;
            }
        }
    }
    Layer* pGroup = nullptr;
    for (int32_t e = 0; e < nCount; ++e) {
        // Records are taken last to first (2, 1, 0 for three), so a group start is met before its
        // members and the end marker after them.
        const int32_t i = nCount - 1 - e;
        PSD::LayerInfo info;
        if (reader.GetLayerInfo(&info, i) != 0) {
            return 1;
        }
        auto* pLayer = new Layer;
        if (reader.ReadLayerImage(pLayer, i) != 0) {
            delete pLayer;
            return 1;
        }
        pLayer->strName = info.strName;
        pLayer->nSectionType = info.nSectionType;
        pLayer->x = info.x;
        pLayer->y = info.y;
        pLayer->nBlendMode = info.nBlendMode;
        pLayer->fVisible = (info.nFlags & PSD::layerFlagHidden) == 0;
        pLayer->nTransparency = info.nTransparency;
        // An end marker gets the group it closes as parent, yet enters neither the root nor a
        // child array; m_arrayLayer alone holds it.
        pLayer->m_pParent = pGroup;
        m_arrayLayer.Add(pLayer);
        if (info.nSectionType == PSD::sectionGroupEnd) {
            // A group end with no open group closes nothing.
            if (pGroup != nullptr) {
                pGroup = pGroup->m_pParent;
            }
            continue;
        }
        if (pGroup != nullptr) {
            pGroup->m_arrayChild.Add(pLayer);
        } else {
            m_arrayRoot.Add(pLayer);
        }
        // The group opens only after it was filed under its own parent, so it does not list itself
        // as a child.
        if (info.nSectionType == PSD::sectionGroupStart) {
            pGroup = pLayer;
        }
    }
    return 0;
}

bool MGLImageComposition::GetLayerBounds(MGLBoundRect* pRect, Layer* pLayer, uint32_t nThreshold) {
    if (pRect == nullptr || pLayer == nullptr) {
        return false;
    }
    MGLImageBufferInfo info{};
    auto* pPixels = static_cast<const uint8_t*>(pLayer->LockBuffer(&info, lockRead, nullptr));
    if (pPixels == nullptr) {
        return false;  // a layer without pixels (a group marker)
    }
    MGLImageLockGuard guard(pLayer, lockRead);
    const uint32_t b = info.depth / 8;
    const bool bAlpha = (info.format & formatFlagAlpha) != 0;
    if (b != 4 && b != 3 && b != 1) {
        *pRect = {pLayer->x, pLayer->y, pLayer->x + info.width - 1, pLayer->y + info.height - 1};
        return true;
    }
    int32_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    for (int32_t y = 0; y < info.height; ++y) {
        const uint8_t* p = pPixels + int64_t{y} * info.pitchLine;
        for (int32_t x = 0; x < info.width; ++x, p += info.pitchPixel) {
            uint32_t v = 0;
            if (b == 1) {
                v = p[0];
            } else if (bAlpha) {
                v = p[3];
            } else {
                // Without alpha the three colour bytes are summed, so the threshold is held
                // against 0 to 765 instead of 0 to 255.
                v = uint32_t{p[0]} + p[1] + p[2];
            }
            if (v > nThreshold) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    // When no pixel passed, the start values still stand and right is below left; a single hit
    // makes them equal, a box of one pixel.
    if (right < left) {
        return false;
    }
    *pRect = {left + pLayer->x, top + pLayer->y, right + pLayer->x, bottom + pLayer->y};
    return true;
}

}  // namespace MirelGL
