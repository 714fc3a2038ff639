// A context's memory of recent name resolutions, so that the same
// identifier met again at the same place skips the text searches. Every
// entry is checked against what it depends on before it is used, and a
// failed check simply means the full search runs again:
// - a class name: the versions of the machine's global table and class
//   table (any definition, replacement or removal there changes them);
// - a variable: the scope entry it was found in (by the serial number each
//   pushed scope entry gets), the version of that scope's member table, and
//   that every scope entry above it is still a plain local scope of the
//   same class whose method table has not changed and whose members do not
//   hold the name.
// The cache belongs to one context and is used by its thread only.
#pragma once

#include <cstdint>

namespace Ondrel {

class ODClass;
class ODVirtualMachine;
struct ODMember;

struct ODNameCache {
    static constexpr uint32_t kSlotBits = 8;
    static constexpr uint32_t kSlotCount = 1u << kSlotBits;
    // Names longer than this are not remembered as class misses.
    static constexpr uint32_t kMaxClassNameLength = 31;

    // FindClass of a plain name gave null.
    struct ClassMiss {
        const char16_t* m_pKey = nullptr;  // the text looked up (compared too)
        ODVirtualMachine* m_pVM = nullptr;
        uint32_t m_nGlobalsVersion = 0;
        uint32_t m_nClassesVersion = 0;
        uint32_t m_nLength = 0;
        char16_t m_text[kMaxClassNameLength + 1] = {};
    };

    // LookupName found the name among the own members of a plain local
    // scope.
    struct Variable {
        const char16_t* m_pKey = nullptr;
        uint64_t m_nSerial = 0;  // of the scope entry; 0 is never cached
        ODMember* m_pRecord = nullptr;
        ODClass* m_pAboveClass = nullptr;  // class of the scopes above it
        uint32_t m_nLevel = 0;             // index of the scope entry
        uint32_t m_nVersion = 0;           // of the scope's member table
        uint32_t m_nAboveMethodsVersion = 0;
    };

    static uint32_t SlotOf(const void* pKey) {
        const auto n = reinterpret_cast<uintptr_t>(pKey);
        return static_cast<uint32_t>((n * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
    }

    ClassMiss m_classMisses[kSlotCount];
    Variable m_variables[kSlotCount];
};

}  // namespace Ondrel
