// S3DSceneComposer::Sequencer: the keyframes of one animated property and
// the operations every sequencer class shares: the key search, the easing
// curve, the keyframe XML and the factory that picks a class for a type
// code. Within the typed value operations the index is a key index; any
// index that names no key (the owners pass -1) is the default value.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/composer/s3d_composer_parameter.h"
#include "common/system/s_array.h"
#include "common/system/s_xml_document.h"

namespace MirelGL {

class QGX_EXPORT S3DSceneComposer::Sequencer : public S3DSceneComposer::Parameter {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::Sequencer)
public:
    Sequencer() { NoteEdit(); }
    Sequencer(const Sequencer& other);
    Sequencer& operator=(const Sequencer& other);
    ~Sequencer() override;

    int32_t GetMode() const { return m_nMode; }
    void SetMode(int32_t nMode) {
        m_nMode = nMode;
        NoteEdit();
    }

    // A count of the changes of every sequencer: made or destroyed, keys
    // set, inserted or removed, a key's value set, the mode set, a
    // per-frame table baked, read, allocated or written. (Default values
    // set through an index that names no key do not count.) Playback
    // records that hold copies of keys and values are valid while it stays
    // the same.
    static uint64_t GetEditCount() { return s_nEditCount.load(std::memory_order_relaxed); }
    // The keys as an array (GetKeyCount long).
    const KeyFrame* GetKeyData() const { return m_keys.GetData(); }
    uint32_t GetKeyLength() const { return m_keys.GetLength(); }
    // True while the key frames rise strictly.
    bool HasRisingKeys() const { return m_nFallingPairs == 0; }

    // --- keys ---
    // Copies key nIndex; false when it is not below the key count.
    virtual bool GetKey(int32_t nIndex, KeyFrame& key);
    // Replaces key nIndex as given (no re-sorting, value untouched).
    virtual bool SetKey(int32_t nIndex, const KeyFrame& key);
    virtual int32_t GetKeyCount();
    // Inserts the key at nIndex (past the end, or negative: appended) and,
    // in the classes that hold values, a neutral value beside it.
    virtual void InsertKey(int32_t nIndex, const KeyFrame& key);
    // Removes key nIndex and its value; nothing when out of range.
    virtual void RemoveKey(int32_t nIndex);
    // Builds the per-frame table of the table kinds; nothing here.
    virtual void Bake();

    // --- XML: the children of a "sequencer" element ---
    virtual void ReadXML(SSystem::SXMLDocument& element, int32_t nType);
    // Reads a "sequence" element; 1 here (nothing read).
    virtual int ReadSequence(SSystem::SXMLDocument& element, int32_t nType);
    virtual void WriteXML(SSystem::SXMLDocument& element, int32_t nType);
    // Fills a "sequence" element: 0 keeps it, other values discard it; 1
    // here.
    virtual int WriteSequence(SSystem::SXMLDocument& element, int32_t nType);

    // --- values at a time counted in frames ---
    virtual S3DMatrix MatrixAt(double rTime);
    virtual S3DVector VectorAt(double rTime);
    virtual double RealAt(double rTime);
    virtual int32_t IntegerAt(double rTime);
    virtual bool BooleanAt(double rTime);
    virtual const char16_t* StringAt(double rTime, int32_t nApplyMode);
    virtual PoseValue PoseAt(double rTime);
    virtual uint32_t ValueAt(void* pBuffer, uint32_t nSize, double rTime);

    // --- per-frame tables filled by tools (1: not supported) ---
    virtual int AllocateTable(int32_t nFirstFrame, int32_t nCount);
    virtual int SetTableMatrix(int32_t nFrame, const S3DMatrix& matrix);
    virtual int SetTableVector(int32_t nFrame, const S3DVector& vector);
    virtual int SetTableReal(int32_t nFrame, double rValue);
    // Slots no class implements (two answer 1, one 0).
    virtual int ReservedOperation1();
    virtual int ReservedOperation2();
    virtual int ReservedOperation3();

    // --- owners ---
    virtual void SetOwner(ParameterProperty* pOwner);
    virtual int LinkReferences(Composition* pComposition, ItemSerializer* pItem, uint32_t nFlags);

    // The index of the first key whose frame is above nFrame (the key
    // count when none is, 0 without keys), or of a key at nFrame that the
    // bisection meets. While the key frames rise strictly, the answer of
    // the previous call and the key after it are tried before the
    // bisection (playback asks for neighbouring frames); the answer is
    // always the bisection's.
    int32_t FindKey(int32_t nFrame) const;
    // The key segment nFrame falls in (the last key at or before it, the
    // first key when it lies before all) and in rFactor the eased position
    // toward the next key (0 on a key, before the first and after the last).
    int32_t EaseAt(int32_t nFrame, double& rFactor) const;
    // Asks the processor for the sequencer's first lines, and (PrefetchData,
    // once they are there) for its keys and the place its last evaluation
    // read its value from. The item's apply calls the first for every
    // sequencer before the second, so that the blocks load together rather
    // than one after the other. Nothing observable changes.
    void PrefetchObject() const {
        __builtin_prefetch(this);
        __builtin_prefetch(reinterpret_cast<const char*>(this) + 64);
    }
    void PrefetchData() const {
        __builtin_prefetch(m_keys.GetData());
        if (const void* p = m_pValueHint.load(std::memory_order_relaxed)) {
            __builtin_prefetch(p);
            __builtin_prefetch(static_cast<const char*>(p) + 64);
        }
    }
    // EaseAt's key index alone (the step kinds need no factor).
    int32_t HoldAt(int32_t nFrame) const {
        const auto nCount = static_cast<int32_t>(m_keys.GetLength());
        const int32_t i = FindKey(nFrame);
        if (i < nCount) {
            return m_keys[static_cast<uint32_t>(i)].m_nFrame == nFrame || i == 0 ? i : i - 1;
        }
        return nCount > 0 ? nCount - 1 : 0;
    }
    // The easing curve: the cubic Bezier from 0 to 1 with the inner control
    // values a / 3 and 1 - b / 3 at x.
    static double EaseCurve(double x, double a, double b) {
        constexpr double kThird = 1.0 / 3.0;
        const double p1 = a * kThird;
        const double p2 = 1.0 - b * kThird;
        const double v = 1.0 - x;
        return 3.0 * x * v * v * p1 + 3.0 * x * x * v * p2 + x * x * x;
    }

    // A new sequencer for the type code, with its mode; null for codes
    // without sequencer (12, above 15).
    static Sequencer* CreateSequencer(int32_t nType);

protected:
    // Inserts or removes one element of a value array beside the keys.
    template <class T>
    static void InsertArrayElement(SSystem::SArray<T>& array, uint32_t nIndex, const T& value) {
        const uint32_t n = array.GetLength();
        array.SetCount(n + 1);
        if (array.GetLength() != n + 1) {
            return;
        }
        if (nIndex > n) {
            nIndex = n;
        }
        for (uint32_t i = n; i > nIndex; --i) {
            array[i] = array[i - 1];
        }
        array[nIndex] = value;
    }
    template <class T>
    static void RemoveArrayElement(SSystem::SArray<T>& array, uint32_t nIndex) {
        const uint32_t n = array.GetLength();
        if (nIndex >= n) {
            return;
        }
        for (uint32_t i = nIndex; i + 1 < n; ++i) {
            array[i] = array[i + 1];
        }
        array.SetCount(n - 1);
    }
    // The position InsertKey gives nIndex.
    uint32_t InsertPosition(int32_t nIndex) const {
        const uint32_t n = m_keys.GetLength();
        return nIndex < 0 || static_cast<uint32_t>(nIndex) > n ? n : static_cast<uint32_t>(nIndex);
    }
    bool IsKeyIndex(int32_t nIndex) const {
        return nIndex >= 0 && static_cast<uint32_t>(nIndex) < m_keys.GetLength();
    }
    // Notes where an evaluation read its value, for PrefetchData to ask
    // for it before the next one (only a guess: it is never read through,
    // and a prefetch of a stale address is harmless).
    static void NoteEdit() { s_nEditCount.fetch_add(1, std::memory_order_relaxed); }
    void NoteValueRead(const void* p) const {
        if (m_pValueHint.load(std::memory_order_relaxed) != p) {
            m_pValueHint.store(p, std::memory_order_relaxed);
        }
    }

    int32_t m_nMode = modeEase;
    // Set by the table kinds' Bake when their table was built from the
    // keys as they are (no spline runs); cleared when a key's frame or
    // speeds change through SetKey or the table is read, allocated or
    // written.
    bool m_bTableFromKeys = false;

    // Whether the vector and real kinds read their keys as they are (see
    // their IsPlayedFromKeys): through a usable table baked from the keys,
    // or directly without spline runs, over at least two rising keys.
    bool PlayedFromKeys(bool bTableUsable, bool bDirect, uint32_t nPairsInRuns) const {
        if (!HasRisingKeys() || m_keys.GetLength() < 2) {
            return false;
        }
        if (bTableUsable) {
            return m_bTableFromKeys;
        }
        return bDirect && nPairsInRuns == 0;
    }

public:
    // The bisection of BisectKey over n key frames (frameAt(i) the i-th):
    // the index of a key at nFrame that it meets, else of the first key
    // above it.
    template <class FrameAt>
    static int32_t BisectFrames(uint32_t n, int32_t nFrame, FrameAt frameAt) {
        int32_t lo = 0;
        int32_t hi = static_cast<int32_t>(n) - 1;
        while (lo <= hi) {
            const int32_t mid = static_cast<int32_t>((static_cast<int64_t>(lo) + hi) / 2);
            const int64_t nKey = frameAt(static_cast<uint32_t>(mid));
            if (nKey > nFrame) {
                hi = mid - 1;
            } else if (nKey < nFrame) {
                lo = mid + 1;
            } else {
                return mid;
            }
        }
        return lo;
    }
    // The key pair that holds frame t over n >= 2 key frames (frameAt(i)
    // the i-th, rising): t clamped to the keyed range, then the index k (1
    // to n - 1) of the first key at or after it; the pair is keys k - 1 and
    // k.
    template <class FrameAt>
    static uint32_t PairEndingAt(uint32_t n, int64_t& t, FrameAt frameAt) {
        const int64_t nFirst = frameAt(0);
        const int64_t nLast = frameAt(n - 1);
        if (t > nLast) {
            t = nLast;
        }
        if (t < nFirst) {
            t = nFirst;
        }
        uint32_t lo = 0;
        uint32_t hi = n;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (frameAt(mid) < t) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        uint32_t k = lo == 0 ? 1 : lo;
        if (k >= n) {
            k = n - 1;
        }
        return k;
    }

private:
    static inline std::atomic<uint64_t> s_nEditCount{0};

    // The number of neighbouring key pairs (i, i + 1) in [nFirst, nLast]
    // whose frames do not rise.
    uint32_t CountFallingPairs(int64_t nFirst, int64_t nLast) const;
    int32_t BisectKey(int32_t nFrame) const;

    // FindKey's last answer. Lookups may run on several threads at once
    // (FindKey is const), so it is a relaxed atomic: any value is only a
    // guess that FindKey checks against the keys.
    mutable std::atomic<int32_t> m_nKeyHint{0};
    mutable std::atomic<const void*> m_pValueHint{nullptr};

protected:
    // Every change of m_keys goes through SetKey, InsertKey and RemoveKey,
    // which keep m_nFallingPairs (pairs of neighbouring keys whose frames
    // do not rise; 0: the frames rise strictly and FindKey may use its
    // hint).
    SSystem::SArray<KeyFrame> m_keys;

private:
    uint32_t m_nFallingPairs = 0;
};

}  // namespace MirelGL
