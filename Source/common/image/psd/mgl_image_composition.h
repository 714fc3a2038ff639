// The layers of a layered picture file as a tree of images: each layer is a
// forwarding image that owns its pixels and carries its name, position,
// blend key, visibility and transparency; groups hold their members. The
// composition does not blend the layers; its users draw them.
#pragma once

#include <cstdint>

#include "common/image/mgl_geometry.h"
#include "common/image/mgl_image.h"
#include "common/system/s_array.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLImageComposition : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLImageComposition)
public:
    class QGX_EXPORT Layer : public MGLImage {
        VSL_DECLARE_DYNAMIC(Layer)
    public:
        Layer() = default;
        ~Layer() override = default;

        Layer* m_pParent = nullptr;
        SSystem::SString strName;
        int32_t nSectionType = 0;
        int32_t x = 0;
        int32_t y = 0;
        uint32_t nBlendMode = 0x6E6F726D;  // "norm"
        bool fVisible = true;
        uint32_t nTransparency = 0;
        SSystem::SPointerArray<Layer> m_arrayChild;  // not owned
    };

    MGLImageComposition() = default;
    ~MGLImageComposition() override = default;
    MGLImageComposition(const MGLImageComposition&) = delete;
    MGLImageComposition& operator=(const MGLImageComposition&) = delete;

    // Opens the path for reading and reads it; 1 when it cannot be opened.
    int LoadFile(const char16_t* pwszPath);
    // The most pixels the layers of one composition may have in all.
    static constexpr uint64_t kMaxTotalPixels = uint64_t{1} << 28;

    // Reads a PSD stream, replacing every layer; 0, or 1 when the file or a
    // layer is refused (the layers read so far stay). Layers of more than
    // kMaxTotalPixels pixels in all are refused before any is read.
    int ReadFile(SSystem::SFileInterface* pStream);
    // Inclusive bounding box, on the canvas, of the layer's pixels above the
    // threshold; true when there is one.
    static bool GetLayerBounds(MGLBoundRect* pRect, Layer* pLayer, uint32_t nThreshold);

    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
    SSystem::SObjectArray<Layer> m_arrayLayer;  // top of the stack first, owned
    SSystem::SPointerArray<Layer> m_arrayRoot;  // not owned
};

}  // namespace MirelGL
