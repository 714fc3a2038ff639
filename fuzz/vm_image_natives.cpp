// Random argument slots against every native of the image bindings, over a
// VM that holds VM images (with buffers of several formats), a paint context
// attached to one of them, a font and a memory file, and blocks of VM memory
// of random sizes: VMImageBuffer, VMPaintParam and VMFontStyle records built
// from the input (buffer descriptions with negative, zero, odd and huge
// sizes and pitches), rectangles, tone tables and counts, pointers at any
// alignment at and past the ends of blocks and image pixels. Files open from memory only; frame
// counts and font sizes are bounded so that a call never asks for gigabytes.
// The sanitizers are the oracle.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/image/mgl_image_buffer.h"
#include "common/system/s_environment_interface.h"
#include "common/system/s_file_opener.h"
#include "common/vm/vcs_context.h"
#include "common/vm_bindings/image/vcs_font_object.h"
#include "common/vm_bindings/image/vcs_image_bindings.h"
#include "common/vm_bindings/image/vcs_image_buffer_natives.h"
#include "common/vm_bindings/image/vcs_image_object.h"
#include "common/vm_bindings/image/vcs_paint_context_object.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "vm_fuzz_support.h"

using namespace VCSMirel2;

namespace {

class ImageFuzzReader {
public:
    ImageFuzzReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint32_t U32() {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) {
            n |= uint32_t(Byte()) << (8 * i);
        }
        return n;
    }
    uint64_t U64() { return uint64_t(U32()) | uint64_t(U32()) << 32; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Every path opens as the same small memory file: nothing of the file
// system is read.
class ImageFuzzEnvironment : public SSystem::SEnvironmentInterface {
public:
    SSystem::SFileInterface* OpenFile(const char16_t*, uint32_t) override {
        static uint8_t s_bytes[64] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
        return new SSystem::SMemoryReferenceFile(s_bytes, sizeof s_bytes);
    }
};

struct ImageFuzzWorld {
    vm_fuzz::FuzzVM& vm;
    std::vector<std::pair<uint64_t, uint32_t>> blocks;  // pointer, size
    std::vector<uint64_t> references;
    std::vector<uint64_t> images;
    std::vector<uint64_t> records;  // 64-byte blocks for built records
};

// A pointer somewhere near memory the VM has: a block, image pixels, or
// nothing that maps.
uint64_t ImageFuzzPointer(ImageFuzzWorld& w, ImageFuzzReader& in) {
    const uint8_t nKind = in.Byte();
    const uint32_t n = in.U32();
    switch (nKind % 4) {
        case 0:
            if (!w.blocks.empty()) {
                const auto& [p, nSize] = w.blocks[n % w.blocks.size()];
                return p + (n >> 8) % (uint64_t(nSize) + 33) - 16;
            }
            return 0;
        case 1:
            return (w.images[n % w.images.size()] & 0xFFFFFFFF00000000ull) + ((n >> 8) & 0x3FF);
        case 2:
            return 0;
        default:
            return uint64_t(0x5A000000u | (n & 0xFF)) << 32;
    }
}

int32_t ImageFuzzSide(ImageFuzzReader& in) {
    const uint32_t n = in.U32();
    switch (n % 8) {
        case 0:
            return int32_t(n);  // anything
        case 1:
            return -int32_t((n >> 8) & 0xFF);
        default:
            return int32_t((n >> 8) % 70);
    }
}

// a x b wrapped to 32 bits, as VM code computes it.
int32_t ImageFuzzTimes(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) * uint32_t(b));
}

// A width, height or pitch of an image description: mostly small, now and
// then negative, odd, at the ends of the 32-bit range or anything.
int32_t ImageFuzzExtent(ImageFuzzReader& in, int32_t nStep) {
    static const int32_t kEnds[] = {0,          1,           -1,        INT32_MIN,  INT32_MAX,
                                    0x40000000, -0x40000000, 0x8000,    0x8001,     0x7FFFFFFC,
                                    65536,      -65536,      0x1000000, 0x10000001, 3};
    const uint8_t nMode = in.Byte();
    switch (nMode % 8) {
        case 0:
            return kEnds[(nMode >> 3) % (sizeof kEnds / sizeof kEnds[0])];
        case 1:
            return int32_t(in.U32());
        case 2:
            return int32_t(uint32_t(ImageFuzzTimes(ImageFuzzSide(in), nStep)) +
                           (nMode >> 6));  // odd
        case 3:
            return ImageFuzzTimes(ImageFuzzSide(in), -nStep);
        default:
            return ImageFuzzTimes(ImageFuzzSide(in), nStep);
    }
}

uint64_t ImageFuzzRecord(ImageFuzzWorld& w, ImageFuzzReader& in, uint32_t nSlot, uint8_t nKind) {
    const uint64_t pRecord = w.records[nSlot];
    uint8_t bytes[64] = {};
    switch (nKind) {
        case 0: {  // VMImageBuffer
            static const uint32_t kFormats[] = {
                MirelGL::formatARGB,        MirelGL::formatRGB,
                MirelGL::formatGray,        MirelGL::formatRGB | MirelGL::formatFlagPalette,
                MirelGL::formatABGR,        MirelGL::formatDepth,
                MirelGL::formatYUV | 0x100, MirelGL::formatARGB | MirelGL::formatFlagPalette};
            static const uint32_t kDepths[] = {32, 24, 8, 4, 1, 16, 2, 64, 0, 12};
            VMImageBuffer r{};
            const uint8_t nFormat = in.Byte();
            r.m_info.format = nFormat < 200 ? kFormats[nFormat % 8] : in.U32();
            const uint8_t nDepth = in.Byte();
            r.m_info.depth = nDepth < 200 ? kDepths[nDepth % 10] : in.U32();
            const uint8_t nSizes = in.Byte();
            if (nSizes < 160) {
                r.m_info.width = ImageFuzzSide(in);
                r.m_info.height = ImageFuzzSide(in);
                r.m_info.pitchPixel = int32_t(in.Byte() % 6) - 1;
                r.m_info.pitchLine = ImageFuzzTimes(ImageFuzzSide(in), in.Byte() & 1 ? 4 : -4);
            } else {
                // Negative, zero, odd and huge sizes and pitches.
                r.m_info.width = ImageFuzzExtent(in, 1);
                r.m_info.height = ImageFuzzExtent(in, 1);
                r.m_info.pitchPixel = ImageFuzzExtent(in, 1);
                r.m_info.pitchLine = ImageFuzzExtent(in, 4);
            }
            r.m_pPalette = ImageFuzzPointer(w, in);
            r.m_pImage = ImageFuzzPointer(w, in);
            std::memcpy(bytes, &r, sizeof(r));
            break;
        }
        case 1: {  // VMPaintParam
            VMPaintParam r{};
            r.m_nFlags = in.U32();
            r.m_xPaint = ImageFuzzSide(in);
            r.m_yPaint = ImageFuzzSide(in);
            r.m_nTransparency = in.U32() % 300;
            r.m_zOrder = float(int32_t(in.U32() % 200) - 100) / 10.0f;
            r.m_rgbColorParam = in.U32();
            r.m_pAffine = ImageFuzzPointer(w, in);
            r.m_pVertices = ImageFuzzPointer(w, in);
            r.m_nVertices = in.Byte() < 240 ? in.Byte() % 12 : in.U32();
            std::memcpy(bytes, &r, sizeof(r));
            break;
        }
        case 2: {  // VMFontStyle: sizes a glyph can be drawn at
            VMFontStyle r{};
            r.m_nStyles = in.U32();
            r.m_nSize = int32_t(in.Byte() % 80) - 8;
            r.m_pFace = ImageFuzzPointer(w, in);
            std::memcpy(bytes, &r, sizeof(r));
            break;
        }
        default: {  // a rectangle or a pixel value
            for (int i = 0; i < 4; ++i) {
                const int32_t v = ImageFuzzSide(in);
                std::memcpy(bytes + 4 * i, &v, 4);
            }
            break;
        }
    }
    std::memcpy(w.vm.GetHostPointer(pRecord, 64), bytes, 64);
    return pRecord;
}

// Lists every installed font family: slow, so only one pick in sixteen
// runs it.
bool ImageFuzzSlow(const std::u16string& name) {
    return name == u"MirelGL_Font_EnumerateFonts";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool s_bRegistered = vcsRegisterImageBindings();
    (void)s_bRegistered;
    static ImageFuzzEnvironment s_environment;
    SSystem::SEnvironmentInterface* pOldDefault = SSystem::SEnvironmentInterface::m_pDefault;
    SSystem::SEnvironmentInterface::m_pDefault = &s_environment;
    uint32_t nNatives = 0;
    const NATIVE_ENTRY* pNatives = vcsGetImageBindingNatives(&nNatives);
    std::vector<const NATIVE_ENTRY*> natives;
    for (uint32_t i = 0; i < nNatives; ++i) {
        natives.push_back(&pNatives[i]);
    }
    ImageFuzzReader in(data, size);

    {
        vm_fuzz::FuzzVM vm;
        Context c;
        c.vm = &vm;
        std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);
        ImageFuzzWorld w{vm, {}, {}, {}, {}};

        // Blocks of sizes from the input.
        const uint32_t nBlocks = 2 + in.Byte() % 4;
        for (uint32_t i = 0; i < nBlocks; ++i) {
            const uint32_t n = 1 + in.U32() % 20000;
            const uint64_t p = vm.AllocateMemory(n, 0);
            if (p != 0) {
                std::memset(vm.GetHostPointer(p, n), int(i * 37 + 1), n);
                w.blocks.emplace_back(p, n);
            }
        }
        for (int i = 0; i < 8; ++i) {
            const uint64_t p = vm.AllocateMemory(64, 0);
            if (p == 0) {
                SSystem::SEnvironmentInterface::m_pDefault = pOldDefault;
                return 0;
            }
            w.records.push_back(p);
        }
        // Images: one empty, three with buffers of several formats.
        std::vector<Object*> objects;
        const MirelGL::MGLImageBufferInfo infos[] = {
            {MirelGL::formatARGB, 32, 24, 17, {0, 0}, 0, 0, 0, 0},
            {MirelGL::formatGray, 8, 13, 9, {0, 0}, 0, 0, 0, 0},
            {MirelGL::formatRGB, 24, 7, 5, {0, 0}, 0, 0, 0, 0},
        };
        objects.push_back(new VCSImageObject());
        for (const auto& info : infos) {
            auto* pImage = new VCSImageObject();
            pImage->CreateBuffer(&info, 0, 1 + in.Byte() % 3, 0);
            objects.push_back(pImage);
        }
        auto* pPaint = new PaintContextOwnerObject();
        objects.push_back(pPaint);
        objects.push_back(new FontObject());
        static uint8_t s_file[256];
        objects.push_back(
            new FileObject(u"", new SSystem::SMemoryReferenceFile(s_file, sizeof s_file), 0, true));
        {
            WorldLock world;
            for (Object* p : objects) {
                w.references.push_back(vm.AddObject(p, 0));
            }
        }
        for (int i = 0; i < 4; ++i) {
            w.images.push_back(w.references[size_t(i)]);
        }
        pPaint->GetPaintBuffer()->AttachTargetImage(static_cast<VCSImageObject*>(objects[1]),
                                                    nullptr, nullptr);
        pPaint->KeepTargetImages(objects[1], nullptr);

        for (int nCall = 0; nCall < 48 && !in.Empty(); ++nCall) {
            const NATIVE_ENTRY* pRow = natives[in.Byte() % natives.size()];
            const std::u16string name(pRow->m_pwszName);
            if (ImageFuzzSlow(name) && in.Byte() % 16 != 0) {
                continue;
            }
            uint64_t slots[12] = {};
            for (uint32_t i = 0; i < 8; ++i) {
                const uint8_t nKind = in.Byte();
                switch (nKind % 9) {
                    case 0:
                        slots[i] = in.U64();
                        break;
                    case 1:
                        slots[i] = w.references[in.Byte() % w.references.size()];
                        break;
                    case 2:
                        slots[i] = ImageFuzzPointer(w, in);
                        break;
                    case 3:
                        slots[i] = uint32_t(ImageFuzzSide(in));
                        break;
                    case 4: {
                        const double f = double(in.Byte() % 40) / 4.0;
                        std::memcpy(&slots[i], &f, 8);
                        break;
                    }
                    default:
                        slots[i] = ImageFuzzRecord(w, in, i, uint8_t(nKind % 9 - 5));
                        break;
                }
            }
            // Bounded work: a few frames, fonts drawn at sizes a glyph has.
            if (name == u"MirelGL_Image_CreateBuffer") {
                // A description of at most 69 x 69 pixels of a real depth.
                slots[1] = ImageFuzzRecord(w, in, 1, 0);
                auto* pInfo =
                    static_cast<MirelGL::MGLImageBufferInfo*>(vm.GetHostPointer(slots[1], 40));
                static const uint32_t kDepths[] = {32, 24, 16, 8, 4, 1};
                pInfo->depth = kDepths[pInfo->depth % 6];
                pInfo->width %= 70;
                pInfo->height %= 70;
                pInfo->pitchPixel %= 5;
                pInfo->pitchLine %= 400;
                const uint8_t nHuge = in.Byte();
                if (nHuge < 16) {
                    // Sides beyond the limit, or counts of frames that
                    // together exceed the largest pixel block: refused
                    // before anything is allocated.
                    static const int32_t kBeyond[] = {MirelGL::MGL_IMAGE_MAX_SIDE + 1, INT32_MAX,
                                                      INT32_MIN, -1};
                    (nHuge & 1 ? pInfo->width : pInfo->height) = kBeyond[(nHuge >> 1) % 4];
                } else if (nHuge < 32) {
                    slots[3] = 0x8001u + in.U32() % 0xFFFF7FFFu;
                } else {
                    slots[3] %= 5;
                }
            } else if (name == u"MirelGL_Image_NormalizeFormat") {
                slots[2] %= 33;  // depth
                slots[4] %= 300;
            } else if (name == u"MirelGL_Font_SetStyle") {
                slots[1] = ImageFuzzRecord(w, in, 1, 2);
            }
            pRow->m_pfnNative(&c, slots);
        }
        pPaint->GetPaintBuffer()->DetachTargetImage();
    }
    SSystem::SEnvironmentInterface::m_pDefault = pOldDefault;
    return 0;
}
