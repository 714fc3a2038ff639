// Tagged elements and the arrays that keep them sorted by tag.
//
// ETaggedElement<TTag, TValue> is its tag (it derives from the tag class) and
// owns a value object. ETagSortArray<TTag, TValue> owns such elements, keeps
// them in ascending order of their tags under a comparison that the derived
// array supplies, and finds them by binary search. EWStrTagArray<TValue> is
// the array whose tags are wide strings compared ordinally, unit by unit.
#pragma once

#include <cstdint>

#include "common/base/vsl_ptr_array.h"
#include "common/base/vsl_string.h"

template <class TTag, class TValue>
class ETaggedElement : public TTag {
public:
    // Takes ownership of the value (which may be null).
    ETaggedElement(const TTag& tag, TValue* pValue) : TTag(tag), m_pValue(pValue) {}
    ETaggedElement(TTag&& tag, TValue* pValue) : TTag(static_cast<TTag&&>(tag)), m_pValue(pValue) {}
    ETaggedElement(const ETaggedElement&) = delete;
    ETaggedElement& operator=(const ETaggedElement&) = delete;
    ~ETaggedElement() override { delete m_pValue; }

    const TTag& GetTag() const { return *this; }
    TValue* GetValue() const { return m_pValue; }
    // Replaces the value; the old one is deleted.
    void SetValue(TValue* pValue) {
        if (pValue != m_pValue) {
            delete m_pValue;
            m_pValue = pValue;
        }
    }

private:
    TValue* m_pValue;
};

template <class TTag, class TValue>
class ETagSortArray : public EObjArray<ETaggedElement<TTag, TValue>> {
public:
    using Element = ETaggedElement<TTag, TValue>;

    ETagSortArray() = default;
    ~ETagSortArray() override = default;

    Element* GetElement(uint32_t nIndex) const { return this->GetAt(nIndex); }

protected:
    // Binary search with a three-way comparison of the key against an
    // element's tag (negative: the key sorts before it). Returns the index of
    // the match, or of the place where the key belongs, with *pbFound set.
    template <class Compare>
    uint32_t LowerBound(Compare compare, bool* pbFound) const {
        uint32_t nLow = 0;
        uint32_t nHigh = this->GetCount();
        while (nLow < nHigh) {
            const uint32_t nMiddle = nLow + (nHigh - nLow) / 2;
            const int n = compare(*this->GetAt(nMiddle));
            if (n == 0) {
                *pbFound = true;
                return nMiddle;
            }
            if (n < 0) {
                nHigh = nMiddle;
            } else {
                nLow = nMiddle + 1;
            }
        }
        *pbFound = false;
        return nLow;
    }
};

// Tags are wide strings, unique, compared exactly in ordinal order of their
// UTF-16 units.
template <class TValue>
class EWStrTagArray : public ETagSortArray<EWideString, TValue> {
public:
    using Element = ETaggedElement<EWideString, TValue>;

    EWStrTagArray() = default;
    ~EWStrTagArray() override = default;

    // The index of the tag, or -1.
    int FindTagIndex(const char16_t* pszTag) const {
        bool bFound = false;
        const uint32_t n = this->LowerBound(Comparer(pszTag), &bFound);
        return bFound ? static_cast<int>(n) : -1;
    }
    // The value stored under the tag, or null.
    TValue* FindTagValue(const char16_t* pszTag) const {
        const int n = FindTagIndex(pszTag);
        return n < 0 ? nullptr : this->GetAt(static_cast<uint32_t>(n))->GetValue();
    }
    // Stores the value (ownership passes to the array) under the tag: an
    // existing element gets it (its old value is deleted), otherwise a new
    // element is inserted at its sorted place. False, with the value deleted,
    // when no element can be made.
    bool SetTagValue(const char16_t* pszTag, TValue* pValue) {
        EWideString wstrTag(pszTag != nullptr ? pszTag : u"");
        return SetTagValue(static_cast<EWideString&&>(wstrTag), pValue);
    }
    // The same with a tag whose text is taken over (it is left empty when a
    // new element was made).
    bool SetTagValue(EWideString&& wstrTag, TValue* pValue) {
        bool bFound = false;
        const uint32_t n = this->LowerBound(Comparer(wstrTag.GetText()), &bFound);
        if (bFound) {
            this->GetAt(n)->SetValue(pValue);
            return true;
        }
        Element* pElement = new Element(static_cast<EWideString&&>(wstrTag), pValue);
        if (pElement == nullptr) {
            delete pValue;
            return false;
        }
        const uint32_t nBefore = this->GetCount();
        this->InsertAt(n, pElement);
        if (this->GetCount() == nBefore) {
            delete pElement;
            return false;
        }
        return true;
    }

private:
    struct Comparer {
        const char16_t* m_pszKey;
        explicit Comparer(const char16_t* pszKey) : m_pszKey(pszKey != nullptr ? pszKey : u"") {}
        int operator()(const EWideString& tag) const {
            const char16_t* a = m_pszKey;
            const char16_t* b = tag.GetText();
            const uint32_t nLength = tag.GetLength();
            for (uint32_t i = 0;; ++i) {
                const unsigned ca = a[i];
                const unsigned cb = i < nLength ? b[i] : 0;
                if (ca != cb || ca == 0) {
                    return static_cast<int>(ca) - static_cast<int>(cb);
                }
            }
        }
    };
};
