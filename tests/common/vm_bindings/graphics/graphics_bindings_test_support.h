// The rig of the graphics binding tests: the binding rig over a VM whose
// host-call thread records the virtual calls it is asked to run, VM objects
// whose virtual tables name distinct code offsets, and a VM image object
// of the image bindings.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/graphics/s3d/s3d_geometry.h"
#include "common/image/mgl_image.h"
#include "common/vm/vm_test_support.h"
#include "common/vm_bindings/vm_bindings_test_support.h"
// The stand-in threads need the test VM first.
#include "common/vm/vm_thread_stub.h"
#include "common/vm_bindings/graphics/vcs_graphics_bindings.h"
#include "common/vm_bindings/image/vcs_image_object.h"

namespace GraphicsBindingsTest {

// The code offset that virtual function i of a recording object runs.
constexpr uint32_t kVirtualBase = 0x100;

// A VM image of the image bindings (the object VM code gets from
// "MirelGL::Image"): nWidth x nHeight ARGB pixels made by its recorded
// CreateBuffer, all zero.
inline VCSMirel2::VCSImageObject* NewVMImage(int32_t nWidth = 4, int32_t nHeight = 4) {
    auto* pImage = new VCSMirel2::VCSImageObject();
    MirelGL::MGLImageBufferInfo info{};
    MirelGL::mglInitImageBufferInfo(&info);
    info.format = MirelGL::formatARGB;
    info.depth = 32;
    info.width = nWidth;
    info.height = nHeight;
    EXPECT_EQ(pImage->CreateBuffer(&info, 0, 1, 0), 0);
    return pImage;
}

class GraphicsRig : public VmBindingsTest::BindingRig<VmTest::ThreadedTestVM> {
public:
    GraphicsRig() {
        EXPECT_TRUE(vcsRegisterGraphicsBindings());
        Vm().Initialize();
        m_pHost = static_cast<VmTest::StubThread*>(Vm().LockHostThread());
        Vm().UnlockHostThread(m_pHost);
    }
    ~GraphicsRig() {
        Vm().ResetObjectSpace(nullptr);
        Vm().Shutdown();
    }

    // A VM object with nEntries virtual functions: function i runs at
    // offset kVirtualBase + i (the stand-in answers r0 = offset + 1, or
    // fails at StubThread::kFailingOffset).
    uint64_t VirtualObject(uint32_t nEntries = 8, int32_t nFailing = -1) {
        const uint64_t p = Alloc(16 + 8 * nEntries);
        auto* pBytes = static_cast<uint8_t*>(Host(p, 16 + 8 * nEntries));
        const uint64_t nTable = p + 16;
        std::memcpy(pBytes, &nTable, 8);
        for (uint32_t i = 0; i < nEntries; ++i) {
            const uint32_t nOffset =
                int32_t(i) == nFailing ? VmTest::StubThread::kFailingOffset : kVirtualBase + i;
            const uint64_t nEntry = VCSMirel2::vcsMakePointer(0x01000000, nOffset);
            std::memcpy(pBytes + 16 + 8 * i, &nEntry, 8);
        }
        return p;
    }
    // nBytes at the very end of a memory object of their own, so that a
    // range one byte longer does not map.
    uint64_t AtEnd(uint32_t nBytes) { return Alloc(4096) + 4096 - nBytes; }
    // The virtual indices called since the last Clear.
    std::vector<uint32_t> Calls() const {
        std::vector<uint32_t> v;
        for (const auto& call : m_pHost->m_calls) {
            v.push_back(call.second - kVirtualBase);
        }
        return v;
    }
    const std::vector<uint64_t>& LastArgs() const { return m_pHost->m_args; }
    void Clear() {
        m_pHost->m_calls.clear();
        m_pHost->m_args.clear();
    }
    template <class T>
    void Put(uint64_t p, const T& value) {
        std::memcpy(Host(p, sizeof(T)), &value, sizeof(T));
    }
    template <class T>
    T Get(uint64_t p) {
        T value;
        std::memcpy(&value, Host(p, sizeof(T)), sizeof(T));
        return value;
    }
    static uint64_t Real(double r) {
        uint64_t n;
        std::memcpy(&n, &r, 8);
        return n;
    }
    static double RealOf(uint64_t n) {
        double r;
        std::memcpy(&r, &n, 8);
        return r;
    }

private:
    VmTest::StubThread* m_pHost = nullptr;
};

}  // namespace GraphicsBindingsTest
