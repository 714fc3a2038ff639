// Tagged elements and the arrays that keep them sorted by tag.
//
// ETaggedElement<TTag, TValue> is a tag (the element itself is the tag
// string) carrying an owned value; deleting the element deletes the value.
// ETagSortArray<TTag, TValue> owns such elements and keeps them in ascending
// order of their tags. The order comes from ETagOrder<TTag>::Compare: the tag
// class's static CompareTags when it has one, else the ordinal comparison of
// the texts.
#pragma once

#include <cstdint>

#include "common/base/vsl_ptr_array.h"

// The order of the tags of a sorted array: negative, 0 or positive like
// strcmp.
template <class TTag>
struct ETagOrder {
    static int Compare(const TTag& a, const TTag& b) {
        if constexpr (requires { TTag::CompareTags(a, b); }) {
            return TTag::CompareTags(a, b);
        } else {
            return a.Compare(b.GetText());
        }
    }
};

template <class TTag, class TValue>
class ETaggedElement : public TTag {
public:
    ETaggedElement(const TTag& tag, TValue* pValue) : TTag(tag), m_pValue(pValue) {}
    ETaggedElement(const ETaggedElement&) = delete;
    ETaggedElement& operator=(const ETaggedElement&) = delete;
    ~ETaggedElement() override { delete m_pValue; }

    const TTag& GetTag() const { return *this; }
    TValue* GetValue() const { return m_pValue; }
    // Deletes the value held before and keeps the given one.
    void ReplaceValue(TValue* pValue) {
        if (pValue != m_pValue) {
            delete m_pValue;
            m_pValue = pValue;
        }
    }

    TValue* m_pValue;  // owned
};

template <class TTag, class TValue>
class ETagSortArray : public EObjArray<ETaggedElement<TTag, TValue>> {
public:
    using Element = ETaggedElement<TTag, TValue>;

    ETagSortArray() = default;
    ~ETagSortArray() override = default;

    // Binary search: the index of the first element whose tag is not below
    // the name; *pbEqual tells whether that element's tag equals it.
    uint32_t LowerBound(const TTag& name, bool* pbEqual = nullptr) const {
        uint32_t nLow = 0;
        uint32_t nHigh = this->GetCount();
        while (nLow < nHigh) {
            uint32_t nMiddle = nLow + (nHigh - nLow) / 2;
            if (ETagOrder<TTag>::Compare(*this->GetAt(nMiddle), name) < 0) {
                nLow = nMiddle + 1;
            } else {
                nHigh = nMiddle;
            }
        }
        if (pbEqual != nullptr) {
            *pbEqual =
                nLow < this->GetCount() && ETagOrder<TTag>::Compare(*this->GetAt(nLow), name) == 0;
        }
        return nLow;
    }

    // The value of the element whose tag equals the name, or null.
    TValue* Find(const TTag& name) const {
        bool bEqual = false;
        uint32_t nIndex = LowerBound(name, &bEqual);
        return bEqual ? this->GetAt(nIndex)->m_pValue : nullptr;
    }

    // Replaces the value of the element with an equal tag (the old value is
    // deleted), or inserts a new element at its sorted place. Returns the
    // index, or -1 when the array cannot grow (the value is then deleted).
    int SetTagged(TValue* pValue, const TTag& name) {
        bool bEqual = false;
        uint32_t nIndex = LowerBound(name, &bEqual);
        if (bEqual) {
            this->GetAt(nIndex)->ReplaceValue(pValue);
            return int(nIndex);
        }
        return InsertElementAt(nIndex, pValue, name);
    }

    // Inserts a new element at its sorted place, in front of any element
    // with an equal tag. Returns the index, or -1 when the array cannot grow
    // (the value is then deleted).
    int InsertTagged(TValue* pValue, const TTag& name) {
        return InsertElementAt(LowerBound(name), pValue, name);
    }

    // Deletes the element at the index, if any, and puts the given one there;
    // an index at or beyond the end grows the array (with nulls in between).
    // False when the array cannot grow (the element is then deleted).
    bool SetAt(uint32_t nIndex, Element* pElement) {
        if (nIndex >= this->GetCount()) {
            if (!this->SetSize(nIndex + 1)) {
                delete pElement;
                return false;
            }
        }
        Element* pOld = this->GetAt(nIndex);
        EPtrArray::SetAt(nIndex, pElement);
        delete pOld;
        return true;
    }

private:
    int InsertElementAt(uint32_t nIndex, TValue* pValue, const TTag& name) {
        Element* pElement = new Element(name, pValue);
        if (pElement == nullptr) {
            delete pValue;
            return -1;
        }
        uint32_t nCount = this->GetCount();
        this->InsertAt(nIndex, pElement);
        if (this->GetCount() != nCount + 1) {
            delete pElement;
            return -1;
        }
        return int(nIndex);
    }
};
