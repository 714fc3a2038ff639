// What one model load may make beyond the data of its file. The loaders'
// readers size lists from counts the file declares; a small hostile file
// could declare gigabytes. A load therefore has
// - a fill budget: the bytes of zeros that lists sized by a record may get
//   where their chunk (or text) holds less, about the file's own size;
// - a morph-slot budget: the vertex slots that morph targets make on the
//   meshes they apply to (every target holds a copy of its mesh's vertex
//   arrays), tied to the file's size as well.
// A reader that would pass either refuses what asked for it, says so on the
// debug channel and counts the refusal; the load's entry point then reports
// failure (1) with whatever the rest of the file gave.
//
// The budget of a load in progress is the thread's current one; a section
// reader called on its own makes one of its own.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "common/scene/model/s3d_model_buffer.h"
#include "common/system/s_string.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

class S3DModelLoadBudget {
public:
    // Zeros a load may add beyond its file: the file's size and this much.
    static constexpr uint64_t kFillBase = uint64_t{4} << 20;
    // Morph target slots: one for every two bytes of the file and this many.
    static constexpr uint64_t kMorphSlotBase = uint64_t{1} << 18;

    explicit S3DModelLoadBudget(uint64_t nFileBytes)
        : m_nFillBytes(kFillBase + nFileBytes), m_nMorphSlots(kMorphSlotBase + nFileBytes / 2) {}

    // Takes the bytes from the fill budget; false (nothing taken) when they
    // are not left.
    bool TakeFill(uint64_t nBytes) {
        if (nBytes > m_nFillBytes) {
            return false;
        }
        m_nFillBytes -= nBytes;
        return true;
    }
    // The same for morph target slots.
    bool TakeMorphSlots(uint64_t nSlots) {
        if (nSlots > m_nMorphSlots) {
            return false;
        }
        m_nMorphSlots -= nSlots;
        return true;
    }
    // Counts a refusal and writes its line to the debug channel.
    void Refuse(const char* pszFormat, ...) __attribute__((format(printf, 2, 3))) {
        ++m_nRefusals;
        char text[512];
        va_list args;
        va_start(args, pszFormat);
        std::vsnprintf(text, sizeof(text), pszFormat, args);
        va_end(args);
        vslDebugPrintf("model load: %s\n", text);
    }
    uint32_t GetRefusals() const { return m_nRefusals; }

    // Appends the name to the mesh's morph names once: a name the mesh
    // already ends with (the same morph listing the mesh again) is not
    // added twice; a new target that the slot budget cannot hold is refused.
    // True when the mesh holds the name afterwards.
    bool AddMorphName(S3DModelBuffer::MeshRecord* pMesh, uint32_t nMesh,
                      const SSystem::SString& name) {
        const uint32_t nNames = pMesh->m_morphNames.GetLength();
        const SSystem::SString* pLast =
            nNames != 0 ? pMesh->m_morphNames.GetAt(nNames - 1) : nullptr;
        if (pLast != nullptr && *pLast == name) {
            return true;
        }
        if (!TakeMorphSlots(uint64_t{pMesh->m_vertexCount} + 1)) {
            SSystem::SArray<uint8_t> ansi;
            const uint8_t* psz = name.ToAnsi(ansi);
            Refuse("morph '%s' on mesh %u passes the morph target budget",
                   psz != nullptr ? reinterpret_cast<const char*>(psz) : "", nMesh);
            return false;
        }
        pMesh->m_morphNames.Add(new SSystem::SString(name));
        return true;
    }

    // The thread's budget of the load in progress, or null.
    static S3DModelLoadBudget* Current() { return s_pCurrent; }

private:
    uint64_t m_nFillBytes;
    uint64_t m_nMorphSlots;
    uint32_t m_nRefusals = 0;
    static inline thread_local S3DModelLoadBudget* s_pCurrent = nullptr;
    friend class S3DModelLoadScope;
};

// Makes a budget the thread's current one while it lives.
class S3DModelLoadScope {
public:
    explicit S3DModelLoadScope(uint64_t nFileBytes)
        : m_budget(nFileBytes), m_pPrevious(S3DModelLoadBudget::s_pCurrent) {
        S3DModelLoadBudget::s_pCurrent = &m_budget;
    }
    ~S3DModelLoadScope() { S3DModelLoadBudget::s_pCurrent = m_pPrevious; }
    S3DModelLoadScope(const S3DModelLoadScope&) = delete;
    S3DModelLoadScope& operator=(const S3DModelLoadScope&) = delete;
    S3DModelLoadBudget& Budget() { return m_budget; }

private:
    S3DModelLoadBudget m_budget;
    S3DModelLoadBudget* m_pPrevious;
};

}  // namespace MirelGL
