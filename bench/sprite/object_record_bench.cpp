// 10,000 objects carrying a sprite's placement fields written as object
// records (class name, body length filled in afterwards, body) and read back
// through the class factory, beside a plain binary dump of the same fields
// into and out of a byte vector. Both sides write the fields one by one,
// little-endian, into memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/sprite/mglx_object.h"
#include "common/sprite/mglx_sprite.h"

namespace {

// Measures what the record format costs over copying the same bytes without it. Both benchmarks
// start from MakeObjects and share PlacedObject::Pack and Unpack, so the bodies are identical; one
// side goes through WriteObject and ReadObject on a MemoryStream, the other packs straight into a
// vector. Each iteration writes all objects, then reads them into newly allocated ones that are
// deleted at once. The stream has a single position for both directions, so it has to be rewound
// between the two passes.
constexpr int kObjects = 10000;
// Room for the whole output on both sides (a record adds its class name and
// length word to the body), so that neither side pays for a growing vector:
// the stand-in file should not cost more than a file would.
constexpr size_t kReservedBytes = kObjects * 192;

// A file in a byte vector: writes at the end append, others overwrite.
class MemoryStream : public SSystem::SFileInterface {
public:
    std::vector<uint8_t> m_bytes;
    // Shared by reads and writes. It may lie past the end after a Seek: a read there returns 0,
    // and a write first fills the gap with zeros.
    uint64_t m_nPos = 0;

    uint32_t Read(void* p, uint32_t n) override {
        // A position past the end counts as nothing left, which keeps the unsigned subtraction
        // from wrapping. With 100 bytes stored and the position at 96, a request for 10 copies and
        // returns 4.
        const uint64_t nLeft = m_nPos < m_bytes.size() ? m_bytes.size() - m_nPos : 0;
        const uint32_t k = n < nLeft ? n : static_cast<uint32_t>(nLeft);
        std::memcpy(p, m_bytes.data() + m_nPos, k);
        m_nPos += k;
        return k;
    }
    uint32_t Write(const void* p, uint32_t n) override {
        const auto* pb = static_cast<const uint8_t*>(p);
        // Appending with insert copies the bytes once; the resize in the other branch would zero
        // them first.
        if (m_nPos == m_bytes.size()) {
            m_bytes.insert(m_bytes.end(), pb, pb + n);
        } else {
            // Covers a write that starts inside the data and runs over its end, or starts beyond
            // it: 10 bytes at position 95 of 100 grow the vector to 105.
            if (m_nPos + n > m_bytes.size()) {
                m_bytes.resize(m_nPos + n);
            }
            std::memcpy(m_bytes.data() + m_nPos, pb, n);
        }
        m_nPos += n;
        return n;
    }
    SSystem::SFileInterface* Duplicate() override { return nullptr; }
    bool IsSeekable() override { return true; }
    uint64_t GetLength() override { return m_bytes.size(); }
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override {
        // Any origin other than current or end counts from the start.
        const int64_t base = nOrigin == SSystem::SFILE_SEEK_CURRENT ? static_cast<int64_t>(m_nPos)
                             : nOrigin == SSystem::SFILE_SEEK_END
                                 ? static_cast<int64_t>(m_bytes.size())
                                 : 0;
        // A target before the start is clamped to 0, but one past the end is kept and does not
        // grow the vector until something is written.
        m_nPos = base + nOffset < 0 ? 0 : static_cast<uint64_t>(base + nOffset);
        return m_nPos;
    }
    uint64_t GetPosition() override { return m_nPos; }
    int SetEndOfFile() override {
        // Cuts the data at the current position, or extends it with zeros if the position is past
        // the end.
        m_bytes.resize(m_nPos);
        return 0;
    }
};

// The placement fields of a sprite, stored as a record body.
class PlacedObject : public MirelGL::MGLObject {
    VSL_DECLARE_DYNAMIC(PlacedObject)
public:
    MirelGL::MGLSprite::Parameter m_param;

    // Returns 0 on success and 1 on a short write; Load follows the same convention.
    int Save(SSystem::SFileInterface* pFile) override {
        uint8_t ab[kBytes];
        Pack(m_param, ab);
        return pFile->Write(ab, kBytes) == kBytes ? 0 : 1;
    }
    int Load(SSystem::SFileInterface* pFile) override {
        uint8_t ab[kBytes];
        // Checked before unpacking, so a truncated body leaves m_param as it was.
        if (pFile->Read(ab, kBytes) != kBytes) {
            return 1;
        }
        Unpack(ab, m_param);
        return 0;
    }

    // 16 + 72 + 16 = 104 bytes: two flag words and two zero words, nine doubles, then four 32-bit
    // values. Pack and Unpack both hard-code these offsets, so a new field means changing all
    // three together.
    static constexpr uint32_t kBytes = 4 * 4 + 8 * 9 + 4 * 4;
    static void Pack(const MirelGL::MGLSprite::Parameter& p, uint8_t* pOut) {
        const uint32_t an[] = {p.nFlags, p.nSpriteFlags};
        const double ar[] = {p.vDst.x,  p.vDst.y,  p.vDst.z, p.vCenter.x, p.vCenter.y,
                             p.vZoom.x, p.vZoom.y, p.zAngle, p.xyCross};
        const int32_t an2[] = {p.nTransparency,
                               p.paramFilter,
                               p.paramFilter2,
                               static_cast<int32_t>(p.rgbColorParam),
                               0,
                               0};
        std::memcpy(pOut, an, sizeof(an));
        // The last two elements of an2 are the zeros that fill bytes 8 to 15, so no uninitialised
        // stack bytes reach the output. Unpack skips them.
        std::memcpy(pOut + 8, &an2[4], 8);
        std::memcpy(pOut + 16, ar, sizeof(ar));
        // Copies only the first four elements of an2, to bytes 88 to 103.
        std::memcpy(pOut + 16 + sizeof(ar), an2, 16);
    }
    // Sets just the fields that Pack stores and leaves any others in out untouched. It copies
    // through local arrays because p points into raw bytes and need not be aligned for doubles.
    static void Unpack(const uint8_t* p, MirelGL::MGLSprite::Parameter& out) {
        uint32_t an[2];
        double ar[9];
        int32_t an2[4];
        std::memcpy(an, p, 8);
        std::memcpy(ar, p + 16, sizeof(ar));
        std::memcpy(an2, p + 16 + sizeof(ar), 16);
        out.nFlags = an[0];
        out.nSpriteFlags = an[1];
        out.vDst = {ar[0], ar[1], ar[2]};
        out.vCenter = {ar[3], ar[4]};
        out.vZoom = {ar[5], ar[6]};
        out.zAngle = ar[7];
        out.xyCross = ar[8];
        out.nTransparency = an2[0];
        out.paramFilter = an2[1];
        out.paramFilter2 = an2[2];
        out.rgbColorParam = static_cast<uint32_t>(an2[3]);
    }
};

VSL_IMPLEMENT_DYNAMIC(PlacedObject, "SpriteBench::PlacedObject", MirelGL::MGLObject)
const bool g_bRegistered = MirelGL::MGLRegisterObjectClass<PlacedObject>();

// The caller owns the objects and must delete them. The values follow from the index, so both
// benchmarks get equal data: object 400 is placed at (600, 100, 0) with angle 40.
std::vector<PlacedObject*> MakeObjects() {
    std::vector<PlacedObject*> v;
    for (int i = 0; i < kObjects; ++i) {
        auto* p = new PlacedObject();
        p->m_param.vDst = {i * 1.5, i * 0.25, 0};
        p->m_param.zAngle = i % 360;
        v.push_back(p);
    }
    return v;
}

void BM_ObjectRecordsWriteRead(benchmark::State& state) {
    // Does no work: the registration ran in the initialiser of g_bRegistered, and this only counts
    // as a use of it.
    static_cast<void>(g_bRegistered);
    std::vector<PlacedObject*> objects = MakeObjects();
    for (auto _ : state) {
        MemoryStream file;
        file.m_bytes.reserve(kReservedBytes);
        for (PlacedObject* p : objects) {
            MirelGL::MGLObject::WriteObject(p, &file);
        }
        // Writing left the position at the end, where every read would return 0 bytes.
        file.m_nPos = 0;
        for (int i = 0; i < kObjects; ++i) {
            MirelGL::MGLObject* p = MirelGL::MGLObject::ReadObject(&file);
            benchmark::DoNotOptimize(p);
            delete p;
        }
    }
    for (PlacedObject* p : objects) {
        delete p;
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_ObjectRecordsWriteRead)->Unit(benchmark::kMicrosecond);

void BM_PlainDumpWriteRead(benchmark::State& state) {
    std::vector<PlacedObject*> objects = MakeObjects();
    for (auto _ : state) {
        std::vector<uint8_t> bytes;
        bytes.reserve(kReservedBytes);
        for (PlacedObject* p : objects) {
            uint8_t ab[PlacedObject::kBytes];
            PlacedObject::Pack(p->m_param, ab);
            bytes.insert(bytes.end(), ab, ab + sizeof(ab));
        }
        // The bound admits whole bodies only; 1,040,000 bytes give 10,000 passes.
        for (size_t at = 0; at + PlacedObject::kBytes <= bytes.size(); at += PlacedObject::kBytes) {
            // One heap object per body, so that this side also pays for allocation and deletion.
            auto* p = new PlacedObject();
            PlacedObject::Unpack(bytes.data() + at, p->m_param);
            benchmark::DoNotOptimize(p);
            delete p;
        }
    }
    for (PlacedObject* p : objects) {
        delete p;
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_PlainDumpWriteRead)->Unit(benchmark::kMicrosecond);

}  // namespace
