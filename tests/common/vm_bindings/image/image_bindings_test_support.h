// The rig of the image binding tests: the binding rig with the image
// bindings and the host's PNG and JPEG codecs registered, VM images made
// through the natives, and image buffers in VM memory described by
// VMImageBuffer records beside engine copies of the same pixels.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/image/mgl_image_buffer.h"
#include "common/vm_bindings/image/vcs_image_bindings.h"
#include "common/vm_bindings/image/vcs_image_buffer_natives.h"
#include "common/vm_bindings/image/vcs_image_object.h"
#include "common/vm_bindings/vm_bindings_test_support.h"

namespace ImageBindingsTest {

using MirelGL::MGLImageBufferInfo;

inline MGLImageBufferInfo InfoOf(uint32_t nFormat, uint32_t nDepth, int32_t w, int32_t h) {
    MGLImageBufferInfo info{};
    info.format = nFormat;
    info.depth = nDepth;
    info.width = w;
    info.height = h;
    return info;
}

class ImageRig : public VmBindingsTest::BindingRig<> {
public:
    ImageRig() {
        EXPECT_TRUE(vcsRegisterImageBindings());
        MirelGL::RegisterStandardImageCodecs();
    }

    // A VM image made by its constructor and registered; its reference.
    uint64_t NewImage() { return Add(new VCSMirel2::VCSImageObject()); }
    // A VM image with one buffer of the description, made by CreateBuffer.
    uint64_t NewImageWithBuffer(const MGLImageBufferInfo& info, uint32_t nFrames = 1) {
        const uint64_t hImage = NewImage();
        const uint64_t pInfo = Alloc(sizeof(info));
        std::memcpy(Host(pInfo, sizeof(info)), &info, sizeof(info));
        EXPECT_EQ(Call(u"MirelGL::Image::CreateBuffer", {hImage, pInfo, 0, nFrames, 0}), u"<null>");
        EXPECT_EQ(R0(), 0u);
        return hImage;
    }
    // A zeroed block of exactly nBytes of VM memory (a multiple of 4): the
    // pixels of a one-column image, addressed through the image's handle.
    // Blocks of the VM's heaps lie in larger memory objects.
    uint64_t ExactBlock(uint32_t nBytes) {
        MGLImageBufferInfo info = InfoOf(MirelGL::formatARGB, 32, 1, int32_t(nBytes / 4));
        info.pitchPixel = 4;
        info.pitchLine = 4;
        const uint64_t hImage = NewImageWithBuffer(info);
        const uint64_t p = hImage & 0xFFFFFFFF00000000ull;
        EXPECT_EQ(Host(p, nBytes + 1), nullptr);
        void* pHost = Host(p, nBytes);
        EXPECT_NE(pHost, nullptr);
        if (pHost != nullptr) {
            std::memset(pHost, 0, nBytes);
        }
        return p;
    }
    VCSMirel2::VCSImageObject* Image(uint64_t hImage) {
        return ObjectOf<VCSMirel2::VCSImageObject>(hImage);
    }
    // A VMImageBuffer record in VM memory over a pixel pointer.
    uint64_t BufferRecord(const MGLImageBufferInfo& info, uint64_t pPixels, uint64_t pPalette = 0) {
        VCSMirel2::VMImageBuffer record{info, pPalette, pPixels};
        const uint64_t p = Alloc(sizeof(record));
        std::memcpy(Host(p, sizeof(record)), &record, sizeof(record));
        return p;
    }
};

// A random block of pixels described twice: as an engine record over host
// memory and as a VMImageBuffer record over a copy of the same bytes in VM
// memory.
struct TwinBuffer {
    TwinBuffer(ImageRig& rig, uint32_t nFormat, uint32_t nDepth, int32_t w, int32_t h,
               std::mt19937& random)
        : m_rig(rig) {
        MGLImageBufferInfo info = InfoOf(nFormat, nDepth, w, h);
        info.pitchPixel = int32_t((nDepth + 7) / 8);
        info.pitchLine = int32_t((uint32_t(w) * info.pitchPixel + 3) & ~3u);
        m_nBytes = uint32_t(info.pitchLine) * uint32_t(h);
        m_host.resize(m_nBytes);
        for (uint8_t& b : m_host) {
            b = uint8_t(random());
        }
        MirelGL::mglInitEmptyImageBuffer(&m_engine);
        MirelGL::mglInitImageBufferFromInfo(&m_engine, &info);
        m_engine.pImage = m_host.data();
        m_pPixels = rig.Alloc(m_nBytes);
        std::memcpy(rig.Host(m_pPixels, m_nBytes), m_host.data(), m_nBytes);
        m_pRecord = rig.BufferRecord(info, m_pPixels);
    }
    // The VM copy's bytes now.
    std::vector<uint8_t> VMBytes() const {
        const auto* p = static_cast<const uint8_t*>(m_rig.Host(m_pPixels, m_nBytes));
        return std::vector<uint8_t>(p, p + m_nBytes);
    }

    ImageRig& m_rig;
    MirelGL::MGLImageBuffer m_engine;
    std::vector<uint8_t> m_host;
    uint32_t m_nBytes = 0;
    uint64_t m_pPixels = 0;
    uint64_t m_pRecord = 0;
};

}  // namespace ImageBindingsTest
