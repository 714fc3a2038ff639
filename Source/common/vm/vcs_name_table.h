// Names by position with a sorted index for lookups: the class-name and
// native-name tables of modules and of the VM.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class QGX_EXPORT NameTable {
public:
    NameTable() = default;
    NameTable(const NameTable&) = delete;
    NameTable& operator=(const NameTable&) = delete;
    ~NameTable();

    uint32_t GetCount() const { return m_names.GetLength(); }
    // The name at a position, or null.
    const SSystem::SString* GetName(uint32_t nIndex) const { return m_names.GetAt(nIndex); }
    // Position of the name, searched in the index as it stands; -1 when
    // missing.
    int32_t Find(const char16_t* pwszName) const;
    // Appends the name and files its position in the index (rebuilt first
    // when stale); its position, or -1 when out of memory.
    int32_t Add(const char16_t* pwszName);
    // The name's position, appended when missing.
    int32_t FindOrAdd(const char16_t* pwszName);
    // Appends without touching the index (a list taken as it is, duplicates
    // included); the index is rebuilt by the next Add.
    int32_t Append(const char16_t* pwszName, int nLength = -1);
    void RemoveAll();
    // Sorts the index again after Append, so Find sees every name.
    void RebuildIndex();

private:
    // Where the name belongs in the index; bFound when it is there.
    uint32_t Search(const char16_t* pwszName, bool& bFound) const;

    SSystem::SObjectArray<SSystem::SString> m_names;
    SSystem::SArray<uint32_t> m_index;  // positions in ordinal name order
    bool m_bIndexStale = false;
};

}  // namespace VCSMirel2
