// The scene's Bezier animations and the layered-parameter timer.
#include "common/scene/s3d_scene_animation.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "common/scene/s3d_scene_item.h"
#include "common/sprite/mglx_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

// Moves timers along, evaluates cubic Bezier curves and writes the results into transform blocks.
// Animation::Advance does the shared work: it resolves the block to write, moves the clock and
// loop count on, maps the time to a parameter and passes both to the virtual Apply, where a
// derived kind evaluates its own points. Finish leaves the clock alone and applies the end
// parameter at once. LayeredParamBezier stands apart, with its own clock, no loops and a direct
// write to the space. Save and Load are chained: the Animation body comes first, and a non-zero
// result from it stops the derived part, so reads must keep the order of the writes.
VSL_IMPLEMENT_DYNAMIC(S3DScene::Animation, "MirelGL::S3DScene::Animation", S3DScene::Timer)
VSL_IMPLEMENT_DYNAMIC(S3DScene::RotationBezier, "MirelGL::S3DScene::RotationBezier",
                      S3DScene::Animation)
VSL_IMPLEMENT_DYNAMIC(S3DScene::AngleBezier, "MirelGL::S3DScene::AngleBezier", S3DScene::Animation)
VSL_IMPLEMENT_DYNAMIC(S3DScene::ZoomBezier, "MirelGL::S3DScene::ZoomBezier", S3DScene::Animation)
VSL_IMPLEMENT_DYNAMIC(S3DScene::MoveBezier, "MirelGL::S3DScene::MoveBezier", S3DScene::Animation)
VSL_IMPLEMENT_DYNAMIC(S3DScene::TransparencyBezier, "MirelGL::S3DScene::TransparencyBezier",
                      S3DScene::Animation)
VSL_IMPLEMENT_DYNAMIC(S3DScene::ColorBezier, "MirelGL::S3DScene::ColorBezier", S3DScene::Animation)
VSL_IMPLEMENT_DYNAMIC(S3DScene::LayeredParamBezier, "MirelGL::S3DScene::LayeredParamBezier",
                      S3DScene::Timer)

namespace {

// ------------------------------------------------------------ body I/O

void AnimationWriteWord(SSystem::SFileInterface* pFile, uint32_t n) {
    // The bytes are split out by shifts, lowest first, so the stored word does not depend on the
    // byte order of the machine.
    const uint8_t ab[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    pFile->Write(ab, 4);
}

// False (and n untouched) when the stream ends first.
bool AnimationReadWord(SSystem::SFileInterface* pFile, uint32_t& n) {
    uint8_t ab[4];
    if (pFile->Read(ab, 4) != 4) {
        return false;
    }
    // Each byte is widened before its shift; shifting a promoted byte of 0x80 or more left by 24
    // would run into the sign bit of an int.
    n = static_cast<uint32_t>(ab[0]) | static_cast<uint32_t>(ab[1]) << 8 |
        static_cast<uint32_t>(ab[2]) << 16 | static_cast<uint32_t>(ab[3]) << 24;
    return true;
}

// The count, then the elements as they lie in memory (the records are
// little-endian doubles, floats and words on every target).
template <class T>
void AnimationWriteArray(SSystem::SFileInterface* pFile, const SSystem::SArray<T>& array) {
    const uint32_t n = array.GetLength();
    AnimationWriteWord(pFile, n);
    // Write takes a 32-bit byte count, which a long array could overflow. A piece is therefore at
    // most 2^30 bytes: for 8-byte doubles, 134217728 elements.
    constexpr uint32_t kChunk = 0x40000000u / sizeof(T);
    for (uint32_t i = 0; i < n;) {
        const uint32_t k = n - i < kChunk ? n - i : kChunk;
        pFile->Write(array.GetData() + i, static_cast<uint32_t>(k * sizeof(T)));
        i += k;
    }
}

// Reads a count and that many elements, in pieces, into a reading array
// that grows with what arrives: a count alone never sizes it. The elements
// that arrived whole replace the array's contents from its start; with
// bKeepLength the array never shrinks, otherwise it takes the count of
// those elements. A missing count leaves the array as it was.
template <class T>
void AnimationReadArray(SSystem::SFileInterface* pFile, SSystem::SArray<T>& array,
                        bool bKeepLength) {
    uint32_t n;
    if (!AnimationReadWord(pFile, n)) {
        return;
    }
    constexpr uint32_t kChunk = 256;
    // The bytes land here and are then copied raw, so T has to be trivially copyable. The largest
    // record used, the 32-byte quaternion, makes this 8 KB of stack.
    T chunk[kChunk];
    SSystem::SArray<T> read;
    for (uint32_t nDone = 0; nDone < n;) {
        const uint32_t nWant = n - nDone < kChunk ? n - nDone : kChunk;
        const uint32_t nBytes = pFile->Read(chunk, static_cast<uint32_t>(nWant * sizeof(T)));
        // A trailing part of an element is dropped: 100 bytes of 24-byte vectors give 4 whole
        // ones, and the last 4 bytes are ignored.
        const uint32_t nWhole = nBytes / static_cast<uint32_t>(sizeof(T));
        const uint32_t nOld = read.GetLength();
        read.SetCount(nOld + nWhole);
        if (read.GetLength() != nOld + nWhole) {
            break;  // no memory: keep what is held
        }
        if (nWhole != 0) {
            std::memcpy(static_cast<void*>(read.GetData() + nOld), chunk, nWhole * sizeof(T));
        }
        nDone += nWhole;
        // Fewer elements than asked for means the stream ended, so the loop must stop here; with
        // nothing more arriving, nDone would never reach n.
        if (nWhole != nWant) {
            break;
        }
    }
    // A stored count of 0 empties the array when bKeepLength is false and leaves it unchanged when
    // it is true.
    if (!bKeepLength || read.GetLength() >= array.GetLength()) {
        array = std::move(read);
        return;
    }
    // The array is longer than what arrived and must stay so: with 10 elements held and 4 read,
    // the first 4 are replaced and the other 6 keep their values.
    if (read.GetLength() != 0) {
        std::memcpy(static_cast<void*>(array.GetData()), read.GetData(),
                    read.GetLength() * sizeof(T));
    }
}

// ------------------------------------------------------------ curves

// The four cubic weights of u, in doubles.
struct AnimationWeights {
    double w[4];
    // The weights add up to 1, so the result is a weighted mean of the four points. At u = 0 they
    // are 1, 0, 0, 0 and at u = 1 they are 0, 0, 0, 1, which makes the curve pass through its end
    // points; u = 0.5 gives 0.125, 0.375, 0.375, 0.125.
    explicit AnimationWeights(double u) {
        const double a = 1.0 - u;
        w[0] = a * a * a;
        w[1] = 3.0 * u * a * a;
        w[2] = 3.0 * u * u * a;
        w[3] = u * u * u;
    }
};

// The first of the four points of the segment that t falls in, with u the
// parameter within it; null when the curve has too few points there.
template <class T>
const T* AnimationSegment(const SSystem::SArray<T>& points, double t, double& u) {
    // LocateBezierSegment takes u as the parameter over the whole curve and leaves in it the
    // parameter within the segment, so u has to be set from t first.
    u = t;
    const int32_t s = points.LocateBezierSegment(u);
    // Neighbouring segments share an end point, so segment s uses points 3s to 3s + 3 and needs 3s
    // + 4 in the array: segment 1 needs 7. The sum is done in 64 bits so that a large s cannot
    // wrap past the check.
    if (s < 0 || 3 * static_cast<uint64_t>(s) + 4 > points.GetLength()) {
        return nullptr;
    }
    return points.GetData() + 3 * static_cast<uint32_t>(s);
}

// Float curves: terms accumulated in single precision.
bool AnimationEvaluate(const SSystem::SArray<S3DBezierFloat3>& points, double t,
                       S3DBezierFloat3& out) {
    double u;
    const S3DBezierFloat3* p = AnimationSegment(points, t, u);
    if (p == nullptr) {
        // A curve without a value leaves out untouched. The Apply methods depend on this, since
        // what they put in beforehand serves as the fallback.
        return false;
    }
    const AnimationWeights b(u);
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    for (int k = 0; k < 4; ++k) {
        // The weight is narrowed before the multiplication, which keeps the products and sums in
        // float.
        const float w = static_cast<float>(b.w[k]);
        x += w * p[k].x;
        y += w * p[k].y;
        z += w * p[k].z;
    }
    out = {x, y, z};
    return true;
}

// Double curves: terms accumulated in double precision.
bool AnimationEvaluate(const SSystem::SArray<S3DBezierVector>& points, double t,
                       S3DBezierVector& out) {
    double u;
    const S3DBezierVector* p = AnimationSegment(points, t, u);
    if (p == nullptr) {
        return false;
    }
    const AnimationWeights b(u);
    out = {b.w[0] * p[0].x + b.w[1] * p[1].x + b.w[2] * p[2].x + b.w[3] * p[3].x,
           b.w[0] * p[0].y + b.w[1] * p[1].y + b.w[2] * p[2].y + b.w[3] * p[3].y,
           b.w[0] * p[0].z + b.w[1] * p[1].z + b.w[2] * p[2].z + b.w[3] * p[3].z};
    return true;
}

// The four components are blended independently, so the result is in general not of unit length
// even when the control points are.
bool AnimationEvaluate(const SSystem::SArray<S3DBezierQuaternion>& points, double t,
                       S3DBezierQuaternion& out) {
    double u;
    const S3DBezierQuaternion* p = AnimationSegment(points, t, u);
    if (p == nullptr) {
        return false;
    }
    const AnimationWeights b(u);
    out = {b.w[0] * p[0].w + b.w[1] * p[1].w + b.w[2] * p[2].w + b.w[3] * p[3].w,
           b.w[0] * p[0].x + b.w[1] * p[1].x + b.w[2] * p[2].x + b.w[3] * p[3].x,
           b.w[0] * p[0].y + b.w[1] * p[1].y + b.w[2] * p[2].y + b.w[3] * p[3].y,
           b.w[0] * p[0].z + b.w[1] * p[1].z + b.w[2] * p[2].z + b.w[3] * p[3].z};
    return true;
}

// Writes out as its last step and takes t by value, so a caller may pass the same variable for
// both, as LayeredParamBezier::Advance does.
bool AnimationEvaluate(const SSystem::SArray<double>& points, double t, double& out) {
    double u;
    const double* p = AnimationSegment(points, t, u);
    if (p == nullptr) {
        return false;
    }
    const AnimationWeights b(u);
    out = b.w[0] * p[0] + b.w[1] * p[1] + b.w[2] * p[2] + b.w[3] * p[3];
    return true;
}

// A float rounded to the nearest integer within 0 to nMax (NaN gives 0).
uint32_t AnimationRoundClamp(float x, uint32_t nMax) {
    // Written as a negated comparison because NaN fails any ordering test and so lands here
    // together with zero and negative values.
    if (!(x > 0.0f)) {
        return 0;
    }
    // The upper bound is tested before the rounding because lround has no defined result for a
    // value too large for its return type.
    if (x >= static_cast<float>(nMax)) {
        return nMax;
    }
    // Halves round away from zero: 2.5 gives 3, and 0.4 gives 0.
    return static_cast<uint32_t>(std::lround(x));
}

// The R, G and B bytes of a colour word from a point; the top byte stays.
uint32_t AnimationColorWord(uint32_t nOld, const S3DBezierFloat3& c) {
    // For example, nOld 0x80123456 with the point (255, 0, 16.4) gives 0x80FF0010.
    return (nOld & 0xFF000000u) | AnimationRoundClamp(c.x, 255) << 16 |
           AnimationRoundClamp(c.y, 255) << 8 | AnimationRoundClamp(c.z, 255);
}

}  // namespace

// ------------------------------------------------------------ Animation

void S3DScene::Animation::SetTargetItem(Item* pItem) {
    // The block lies inside the item, so the plain pointer in m_target is valid just as long as
    // the item lives. The reference kept beside it is what lets ResolveTarget and Save notice that
    // the item has gone.
    m_targetItem.SetTarget(pItem);
    m_bTargetIsItem = pItem != nullptr;
    m_target = pItem != nullptr ? &pItem->m_info : nullptr;
}

// Stores a plain pointer and takes no ownership; the caller must keep the block alive while it is
// the target. The reference to an earlier item stays in place, which is why Save compares
// addresses before it writes a name.
void S3DScene::Animation::SetTarget(SpaceInfo* pTarget) {
    m_target = pTarget;
}

// Called on each Advance and Finish rather than once, because the item can die between two steps.
// The result is null when there is neither a target nor a space, so an Apply must accept null.
S3DScene::SpaceInfo* S3DScene::Animation::ResolveTarget(Space* pSpace) {
    if (m_bTargetIsItem && m_targetItem.GetTarget() == nullptr) {
        // The item whose block was the target is gone: its block with it.
        m_bTargetIsItem = false;
        m_target = nullptr;
    }
    if (m_target != nullptr) {
        return m_target;
    }
    return pSpace != nullptr ? static_cast<SpaceInfo*>(pSpace) : nullptr;
}

// Returns true once the animation has ended and false while it still runs. The loop count is used
// up in place: after the last run m_loops is 0, and further calls apply the end value again until
// it is set anew.
bool S3DScene::Animation::Advance(UpdateContext* pContext, Space* pSpace, uint32_t nElapsedMs) {
    SpaceInfo* pTarget = ResolveTarget(pSpace);
    if (m_duration != 0) {
        m_time += nElapsedMs;
        if (m_loops == 0xFFFFFFFFu) {
            // The all-ones count means endless: it is never reduced, and the clock is kept below
            // the duration instead.
            m_time %= m_duration;
        } else if (m_loops != 0 && m_time >= m_duration) {
            // the runs that ended, at once (one at a time would take up to
            // 2^32 steps for a duration of 1)
            uint32_t nRuns = m_time / m_duration;
            if (nRuns > m_loops) {
                nRuns = m_loops;
            }
            // Time left over after a run carries into the next, so long steps do not slow the
            // animation. With a duration of 1000, 3 loops and a clock of 2500, two runs end at
            // once, leaving a clock of 500 and 1 loop.
            m_time -= nRuns * m_duration;
            m_loops -= nRuns;
        }
    }
    // A zero duration ends on the first step, even with an endless loop count; leaving here also
    // keeps it out of the divisions below.
    if (m_loops == 0 || m_duration == 0) {
        Apply(pContext, pTarget, FinalValue());
        return true;
    }
    // Held in 64 bits because the there-and-back mode doubles it, which would overflow 32 bits for
    // durations above 2^31.
    uint64_t t = m_time;
    // There and back: the first half of the duration runs the curve forward at double speed, the
    // second half runs it backward. With a duration of 1000, clocks of 250 and 750 both give 500.
    if (m_mode == 1) {
        if (t > m_duration / 2) {
            t = t < m_duration ? 2 * (uint64_t{m_duration} - t) : 0;
        } else {
            t = 2 * t;
        }
    }
    const uint32_t n = m_segmentDurations.GetLength();
    // Each of the n segments covers an equal 1/n of the parameter, however long it lasts. With
    // durations 200 and 800, t = 600 lies 400 into the second, giving 400 / (800 * 2) + 1/2 =
    // 0.75. A segment of duration 0 is passed over, since t < 0 cannot hold, so it is never
    // divided by.
    if (n > 0) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t g = m_segmentDurations[i];
            if (t < g) {
                Apply(pContext, pTarget,
                      static_cast<double>(t) / (static_cast<double>(g) * n) +
                          static_cast<double>(i) / n);
                return false;
            }
            t -= g;
        }
    }
    Apply(pContext, pTarget, static_cast<double>(t) / static_cast<double>(m_duration));
    return false;
}

// Jumps to the end value whatever the clock says; m_time and m_loops are not changed.
bool S3DScene::Animation::Finish(UpdateContext* pContext, Space* pSpace) {
    Apply(pContext, ResolveTarget(pSpace), FinalValue());
    return true;
}

void S3DScene::Animation::Apply(UpdateContext*, SpaceInfo*, double) {}

int S3DScene::Animation::Save(SSystem::SFileInterface* pFile) {
    MGLObjectSavingMapper* pMapper = MGLObjectSavingMapper::GetCurrent();
    // The same check as in ResolveTarget, needed here because the item may have died since the
    // last step, and m_target is compared and tested below.
    if (m_bTargetIsItem && m_targetItem.GetTarget() == nullptr) {
        m_bTargetIsItem = false;
        m_target = nullptr;
    }
    if (m_target != nullptr && pMapper == nullptr) {
        AnimationWriteWord(pFile, m_autoDelete ? 1 : 0);
        return 1;
    }
    SSystem::SString strName;
    if (m_target != nullptr && m_bTargetIsItem) {
        auto* pItem = vslDynamicCast<Item>(m_targetItem.GetTarget());
        // SetTarget may have pointed m_target at another block since the item was set. The name is
        // written just when the target still is this item's own block; otherwise it stays empty.
        if (pItem != nullptr && m_target == &pItem->m_info) {
            strName = pMapper->GetObjectName(pItem);
        }
    }
    AnimationWriteWord(pFile, m_autoDelete ? 1 : 0);
    pFile->WriteString(strName);
    AnimationWriteWord(pFile, strName.IsEmpty() ? 0 : kItemBlockOffset);
    AnimationWriteArray(pFile, m_segmentDurations);
    // Clock and remaining loops are saved along with the settings, so a loaded animation resumes
    // where it stood.
    AnimationWriteWord(pFile, m_duration);
    AnimationWriteWord(pFile, m_time);
    AnimationWriteWord(pFile, m_mode);
    AnimationWriteWord(pFile, m_loops);
    return 0;
}

int S3DScene::Animation::Load(SSystem::SFileInterface* pFile) {
    uint32_t n;
    // A missing word leaves its field as it was, here and in the reads below, so a body that ends
    // early keeps the values held before the load for the rest.
    if (AnimationReadWord(pFile, n)) {
        m_autoDelete = (n & 1) != 0;
    }
    SSystem::SString strName;
    if (pFile->ReadString(strName) == 0 && !strName.IsEmpty()) {
        MGLObjectSavingMapper* pMapper = MGLObjectSavingMapper::GetCurrent();
        if (pMapper == nullptr) {
            // The rest of the body is still unread at this point, so a derived Load must not go on
            // to read its points.
            return 1;
        }
        // A name that the mapper does not resolve to an Item leaves the current target in place,
        // and the load goes on.
        if (Item* pItem = vslDynamicCast<Item>(pMapper->GetObjectByName(strName))) {
            SetTargetItem(pItem);
        }
    }
    AnimationReadWord(pFile, n);  // the offset word: an item's block is the only kind named
    AnimationReadArray(pFile, m_segmentDurations, false);
    AnimationReadWord(pFile, m_duration);
    AnimationReadWord(pFile, m_time);
    AnimationReadWord(pFile, m_mode);
    AnimationReadWord(pFile, m_loops);
    return 0;
}

// ------------------------------------------------------------ kinds

void S3DScene::RotationBezier::Apply(UpdateContext*, SpaceInfo* pTarget, double t) {
    if (pTarget == nullptr) {
        return;
    }
    // Stays all zero if the curve has no value, and the matrix is overwritten even then.
    S3DBezierQuaternion q = {0.0, 0.0, 0.0, 0.0};
    AnimationEvaluate(m_points, t, q);
    S3DQuaternion(q.w, q.x, q.y, q.z).GetMatrix(pTarget->m_matrix);
}

int S3DScene::RotationBezier::Save(SSystem::SFileInterface* pFile) {
    // A failed base save has written just the auto-delete word, so adding points would give a body
    // that Load cannot follow.
    if (Animation::Save(pFile) != 0) {
        return 1;
    }
    AnimationWriteArray(pFile, m_points);
    return 0;
}

int S3DScene::RotationBezier::Load(SSystem::SFileInterface* pFile) {
    if (Animation::Load(pFile) != 0) {
        return 1;
    }
    AnimationReadArray(pFile, m_points, false);
    return 0;
}

namespace {

S3DMatrix AnimationZeroMatrix() {
    S3DMatrix m;
    for (auto& row : m.m) {
        row[0] = row[1] = row[2] = 0.0;
    }
    return m;
}

// 72 bytes are the nine doubles of the 3 by 3 matrix, written as they lie in memory.
void AnimationWriteMatrix(SSystem::SFileInterface* pFile, const S3DMatrix& m) {
    pFile->Write(m.Data(), 72);
}

void AnimationReadMatrix(SSystem::SFileInterface* pFile, S3DMatrix& m) {
    double a[9];
    // Read through a local buffer so that a short read leaves the matrix whole instead of partly
    // replaced.
    if (pFile->Read(a, 72) == 72) {
        std::memcpy(m.Data(), a, 72);
    }
}

}  // namespace

// With the zero base, Apply writes a zero matrix whatever the angles are; a base has to be set or
// loaded before the animation shows an orientation.
S3DScene::AngleBezier::AngleBezier() : m_baseMatrix(AnimationZeroMatrix()) {}

void S3DScene::AngleBezier::Apply(UpdateContext*, SpaceInfo* pTarget, double t) {
    if (pTarget == nullptr) {
        return;
    }
    S3DBezierFloat3 v = {0.0f, 0.0f, 0.0f};
    AnimationEvaluate(m_points, t, v);
    constexpr double kPi = 3.141592653589793;
    // The curve holds degrees, and the standard sine and cosine take radians: 90 becomes about
    // 1.5708.
    const double ax = static_cast<double>(v.x) * kPi / 180.0;
    const double ay = static_cast<double>(v.y) * kPi / 180.0;
    const double az = static_cast<double>(v.z) * kPi / 180.0;
    // Four entries are written per matrix; the other five must come from default construction as
    // those of the identity for the result to be a rotation.
    S3DMatrix rz;
    rz.m[0][0] = std::cos(az);
    rz.m[0][1] = -std::sin(az);
    rz.m[1][0] = std::sin(az);
    rz.m[1][1] = std::cos(az);
    S3DMatrix rx;
    rx.m[1][1] = std::cos(ax);
    rx.m[1][2] = std::sin(ax);
    rx.m[2][1] = -std::sin(ax);
    rx.m[2][2] = std::cos(ax);
    S3DMatrix ry;
    ry.m[0][0] = std::cos(ay);
    ry.m[0][2] = std::sin(ay);
    ry.m[2][0] = -std::sin(ay);
    ry.m[2][2] = std::cos(ay);
    // The product starts from the stored base and not from the target's current matrix, so
    // repeated steps do not accumulate. Matrix products do not commute: the order of the factors
    // is part of the result.
    pTarget->m_matrix = rz * rx * ry * m_baseMatrix;
}

int S3DScene::AngleBezier::Save(SSystem::SFileInterface* pFile) {
    if (Animation::Save(pFile) != 0) {
        return 1;
    }
    AnimationWriteMatrix(pFile, m_baseMatrix);
    AnimationWriteArray(pFile, m_points);
    return 0;
}

int S3DScene::AngleBezier::Load(SSystem::SFileInterface* pFile) {
    if (Animation::Load(pFile) != 0) {
        return 1;
    }
    // The matrix comes before the points, as Save wrote it.
    AnimationReadMatrix(pFile, m_baseMatrix);
    AnimationReadArray(pFile, m_points, false);
    return 0;
}

S3DScene::ZoomBezier::ZoomBezier() : m_baseMatrix(AnimationZeroMatrix()) {}

void S3DScene::ZoomBezier::Apply(UpdateContext*, SpaceInfo* pTarget, double t) {
    if (pTarget == nullptr) {
        return;
    }
    // Without a curve value the factors stay 0, which collapses the target's matrix to zero.
    S3DBezierFloat3 v = {0.0f, 0.0f, 0.0f};
    AnimationEvaluate(m_points, t, v);
    const double s[3] = {v.x, v.y, v.z};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // A factor scales a whole row of the base: (2, 1, 1) doubles the first row and copies
            // the other two. Working from the base keeps the scale from compounding from step to
            // step.
            pTarget->m_matrix.m[r][c] = s[r] * m_baseMatrix.m[r][c];
        }
    }
}

int S3DScene::ZoomBezier::Save(SSystem::SFileInterface* pFile) {
    if (Animation::Save(pFile) != 0) {
        return 1;
    }
    AnimationWriteMatrix(pFile, m_baseMatrix);
    AnimationWriteArray(pFile, m_points);
    return 0;
}

int S3DScene::ZoomBezier::Load(SSystem::SFileInterface* pFile) {
    if (Animation::Load(pFile) != 0) {
        return 1;
    }
    AnimationReadMatrix(pFile, m_baseMatrix);
    AnimationReadArray(pFile, m_points, false);
    return 0;
}

void S3DScene::MoveBezier::Apply(UpdateContext*, SpaceInfo* pTarget, double t) {
    S3DBezierVector v;
    // The order of the tests matters: v has no initial value and is read just after a successful
    // evaluation. Without one the position stays as it was, unlike the matrix kinds, which write
    // their fallback.
    if (pTarget != nullptr && AnimationEvaluate(m_points, t, v)) {
        pTarget->m_position = S3DVector(v.x, v.y, v.z);
    }
}

int S3DScene::MoveBezier::Save(SSystem::SFileInterface* pFile) {
    if (Animation::Save(pFile) != 0) {
        return 1;
    }
    AnimationWriteArray(pFile, m_points);
    return 0;
}

int S3DScene::MoveBezier::Load(SSystem::SFileInterface* pFile) {
    if (Animation::Load(pFile) != 0) {
        return 1;
    }
    AnimationReadArray(pFile, m_points, false);
    return 0;
}

void S3DScene::TransparencyBezier::Apply(UpdateContext*, SpaceInfo* pTarget, double t) {
    if (pTarget == nullptr) {
        return;
    }
    // The parameter lies between 0 and 1, so without a curve the result rounds to 0 or 1. Control
    // points are therefore given on the 0 to 256 scale itself: a value of 127.6 is stored as 128.
    double x = t;
    if (m_points.GetLength() > 3) {
        AnimationEvaluate(m_points, t, x);
    }
    pTarget->m_transparency = AnimationRoundClamp(static_cast<float>(x), 256);
}

int S3DScene::TransparencyBezier::Save(SSystem::SFileInterface* pFile) {
    if (Animation::Save(pFile) != 0) {
        return 1;
    }
    AnimationWriteArray(pFile, m_points);
    return 0;
}

int S3DScene::TransparencyBezier::Load(SSystem::SFileInterface* pFile) {
    if (Animation::Load(pFile) != 0) {
        return 1;
    }
    AnimationReadArray(pFile, m_points, false);
    return 0;
}

void S3DScene::ColorBezier::Apply(UpdateContext*, SpaceInfo* pTarget, double t) {
    if (pTarget == nullptr) {
        return;
    }
    // The two curves are evaluated separately, and one without a value writes 0 into the R, G and
    // B bytes of its colour word.
    S3DBezierFloat3 mul = {0.0f, 0.0f, 0.0f};
    S3DBezierFloat3 add = {0.0f, 0.0f, 0.0f};
    AnimationEvaluate(m_mulPoints, t, mul);
    AnimationEvaluate(m_addPoints, t, add);
    pTarget->m_colorMul = AnimationColorWord(pTarget->m_colorMul, mul);
    pTarget->m_colorAdd = AnimationColorWord(pTarget->m_colorAdd, add);
}

int S3DScene::ColorBezier::Save(SSystem::SFileInterface* pFile) {
    if (Animation::Save(pFile) != 0) {
        return 1;
    }
    // Both arrays have the same element type, so nothing but this order tells them apart on
    // loading.
    AnimationWriteArray(pFile, m_mulPoints);
    AnimationWriteArray(pFile, m_addPoints);
    return 0;
}

int S3DScene::ColorBezier::Load(SSystem::SFileInterface* pFile) {
    if (Animation::Load(pFile) != 0) {
        return 1;
    }
    AnimationReadArray(pFile, m_mulPoints, false);
    AnimationReadArray(pFile, m_addPoints, false);
    return 0;
}

// ------------------------------------------------------------ layered parameter

bool S3DScene::LayeredParamBezier::Advance(UpdateContext*, Space* pSpace, uint32_t nElapsedMs) {
    m_time += nElapsedMs;
    // A clock at or past the end gives 1.0, which also covers a duration of 0 without dividing by
    // it. With fewer than four points this fraction is itself the value written.
    double v = m_time < m_duration ? static_cast<double>(m_time) / m_duration : 1.0;
    if (m_points.GetLength() >= 4) {
        AnimationEvaluate(m_points, v, v);
    }
    // The clock has already moved on, so the timer runs to its end even without a space to write
    // to.
    if (pSpace != nullptr) {
        pSpace->m_layeredParam = static_cast<float>(v);
    }
    return m_time >= m_duration;
}

// Writes the same value as the last Advance would, without touching m_time.
bool S3DScene::LayeredParamBezier::Finish(UpdateContext*, Space* pSpace) {
    double v = 1.0;
    if (m_points.GetLength() >= 4) {
        AnimationEvaluate(m_points, 1.0, v);
    }
    if (pSpace != nullptr) {
        pSpace->m_layeredParam = static_cast<float>(v);
    }
    return true;
}

int S3DScene::LayeredParamBezier::Save(SSystem::SFileInterface* pFile) {
    AnimationWriteWord(pFile, m_autoDelete ? 1 : 0);
    AnimationWriteWord(pFile, m_duration);
    AnimationWriteWord(pFile, m_time);
    AnimationWriteArray(pFile, m_points);
    return 0;
}

int S3DScene::LayeredParamBezier::Load(SSystem::SFileInterface* pFile) {
    uint32_t n;
    if (AnimationReadWord(pFile, n)) {
        m_autoDelete = (n & 1) != 0;
    }
    AnimationReadWord(pFile, m_duration);
    AnimationReadWord(pFile, m_time);
    // Passing true keeps the array at least as long as it was, so a short list read from the
    // stream replaces just the leading points.
    AnimationReadArray(pFile, m_points, true);
    return 0;
}

}  // namespace MirelGL
