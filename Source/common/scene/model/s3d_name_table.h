// Insertion into the name-sorted tables of models, poses and libraries:
// unlike SetAt, a name that is already present gets a second entry, placed
// in front of every entry of that name.
#pragma once

#include <cstdint>

#include "common/system/s_sort_array.h"

namespace MirelGL {

// The index of the first entry of the name, or where the name belongs.
template <class Table>
int32_t s3dLowerNameIndex(const Table& table, const char16_t* pwszName) {
    int32_t i = table.FindInsertIndex(pwszName);
    while (i > 0 &&
           table.GetAt(static_cast<uint32_t>(i - 1))->m_strName.CompareText(pwszName) == 0) {
        --i;
    }
    return i;
}

// Inserts {name, value} in front of any equal name; the table owns the
// value from then on. Returns the index, or -1 when no entry could be made
// (the value is then deleted).
template <class T, class Name>
int32_t s3dInsertBeforeEqual(SSystem::SStrSortObjectArray<T, Name>& table, const char16_t* pwszName,
                             T* pValue) {
    using Element = typename SSystem::SStrSortObjectArray<T, Name>::Element;
    const int32_t i = s3dLowerNameIndex(table, pwszName != nullptr ? pwszName : u"");
    Element* p = SSystem::SortArrayDetail::NewElement<Element>();
    if (p == nullptr) {
        if (pValue != nullptr) {
            SSystem::SDeleteArrayElement(pValue);
        }
        return -1;
    }
    p->m_strName.AssignText(pwszName != nullptr ? pwszName : u"", -1);
    p->m_value = pValue;
    const uint32_t nOld = table.GetLength();
    table.InsertAt(static_cast<uint32_t>(i), p);
    if (table.GetLength() != nOld + 1) {
        p->m_value = nullptr;
        SSystem::SortArrayDetail::DeleteElement(p);
        if (pValue != nullptr) {
            SSystem::SDeleteArrayElement(pValue);
        }
        return -1;
    }
    return i;
}

}  // namespace MirelGL
