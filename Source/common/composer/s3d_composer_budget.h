// The budget of one composition document: what the document and every live
// copy of its sub-compositions may hold at once, whatever their settings
// ask for. A few hundred bytes of settings can ask for gigabytes (a face
// divided millions of times, bullets with the longest tracks fired by the
// thousand every update, sub-compositions showing each other twice over,
// noise images of the largest side): the producers take what they make from
// the budget first, and a request that would pass it makes nothing.
//
// Kinds: vertices built by the mesh controllers and beam renderers into
// mesh buffer items (given back when an item's buffer is refilled), bytes of
// live bullet records (given back as bullets go), live copies of
// sub-compositions (given back when a copy is deleted) and pixels made by
// the image procedures (kept for the document's life: the images are its
// resources).
//
// Every refusal is counted, and reported on the debug channel: the first of
// each kind, then each time the count of that kind reaches a power of two,
// so that a document refused every frame does not flood the channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT S3DComposerBudget {
public:
    enum Kind : uint32_t {
        kindBuiltVertices = 0,
        kindBulletBytes,
        kindInstances,
        kindImagePixels,
        kindCount,
    };
    // The limits of a new budget. 2^19 built vertices (about 144 bytes
    // each with the buffer's arrays) hold two grids of 512 x 512 vertices
    // or about 8,000 beams of 64 points; 64 MiB of bullet records
    // hold about 290,000 bullets of two track points or 8,000 of 128; 4096
    // live copies; 2^24 pixels (64 MiB of 32-bit pixels), four images of
    // 2048 x 2048.
    static constexpr uint64_t kMaxBuiltVertices = uint64_t(1) << 19;
    static constexpr uint64_t kMaxBulletBytes = uint64_t(64) << 20;
    static constexpr uint64_t kMaxInstances = 4096;
    static constexpr uint64_t kMaxImagePixels = uint64_t(1) << 24;

    S3DComposerBudget();
    S3DComposerBudget(const S3DComposerBudget&) = delete;
    S3DComposerBudget& operator=(const S3DComposerBudget&) = delete;
    ~S3DComposerBudget() = default;

    // Takes n of a kind: true, or false when the kind's use would pass its
    // limit (nothing is taken; the refusal is counted and reported with
    // pszWhat naming the producer).
    bool Take(Kind kind, uint64_t n, const char* pszWhat);
    // Gives n of a kind back (never below 0).
    void Give(Kind kind, uint64_t n);

    uint64_t GetUsed(Kind kind) const { return m_used[kind].load(std::memory_order_relaxed); }
    uint64_t GetLimit(Kind kind) const { return m_limits[kind].load(std::memory_order_relaxed); }
    // Tests and hosts may change a limit; what is in use stays.
    void SetLimit(Kind kind, uint64_t nLimit) {
        m_limits[kind].store(nLimit, std::memory_order_relaxed);
    }
    uint64_t GetRefusals(Kind kind) const {
        return m_refusals[kind].load(std::memory_order_relaxed);
    }
    uint64_t GetTotalRefusals() const;

    // Counts and reports a refusal that a producer made under its own limit
    // (one item's share), in the same way as Take's.
    void NoteRefusal(Kind kind, uint64_t nAsked, const char* pszWhat);
    // The same report for a producer without a document budget.
    static void ReportRefusal(Kind kind, uint64_t nAsked, uint64_t nCount, const char* pszWhat);

private:
    std::atomic<uint64_t> m_used[kindCount];
    std::atomic<uint64_t> m_limits[kindCount];
    std::atomic<uint64_t> m_refusals[kindCount];
};

using S3DComposerBudgetRef = std::shared_ptr<S3DComposerBudget>;

}  // namespace MirelGL
