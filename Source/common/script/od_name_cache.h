// A context's memory of recent name resolutions, so that the same
// identifier met again at the same place skips the text searches. Every
// entry is checked against what it depends on before it is used, and a
// failed check simply means the full search runs again:
// - a class name: the versions of the machine's global table and class
//   table (any definition, replacement or removal there changes them);
// - a variable: the scope entry it was found in, by its distance from the
//   top entry (the same for every call of a function, however deep the
//   recursion), which is a plain scope object whose record at the
//   remembered index still has the name, and that every scope entry above
//   it is a plain local scope (no class, no object, no outer scope, no
//   this-object, no function frame) in which the name was not defined:
//   each such entry keeps the bits of the names its context defined in it
//   and its table's version after the last of them; a table changed
//   otherwise is searched for the name;
// - a global: the scope entry of the machine, by its distance from the top
//   entry, with every entry above it a plain local scope that does not
//   hold the name (as for a variable), and the version of the machine's
//   global table with the index of the name's record in it; the record is
//   read under the global lock, as the full search reads it;
// - a member of a this-object: the scope entry holding the object, by its
//   distance from the top entry, with every entry above it a plain local
//   scope without the name (as for a variable), its own local scope plain
//   and without the name, and the index of the member's record in the
//   object's table, whose record must still have the name (so objects of
//   one class, laid out alike, share the entry).
// The cache belongs to one context and is used by its thread only.
//
// An entry of all zero bits is empty (its key matches no name), so a new
// cache is all-zero memory: Create takes it from fresh pages of the system,
// which are neither written nor faulted in before an entry is kept in them
// (a context that resolves a few names touches a few pages of the 49 KB).
// For that the entries have no member initialisers: a cache is only ever
// made by Create.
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

    // What FindClass of a plain name gave: the class (held by one of the
    // two tables, which the versions show unchanged), or null.
    struct ClassMiss {
        const char16_t* m_pKey;  // the text looked up (compared too)
        ODVirtualMachine* m_pVM;
        uint32_t m_nGlobalsVersion;
        uint32_t m_nClassesVersion;
        uint32_t m_nLength;
        char16_t m_text[kMaxClassNameLength + 1];
        ODClass* m_pClass;  // null: no class of that name
    };

    // LookupName found the name among the own members of a plain local
    // scope.
    struct Variable {
        const void* m_pKey;    // the identifier's token, or its text
        uint64_t m_nNameBit;   // ODContext::NameBitOf of the name
        uint32_t m_nDistance;  // of the scope entry from the top entry
        uint32_t m_iRecord;    // index of the name's record in its table
    };

    // LookupName found the name among the machine's globals.
    struct Global {
        const void* m_pKey;  // the identifier's token, or its text
        ODVirtualMachine* m_pVM;
        uint64_t m_nNameBit;   // ODContext::NameBitOf of the name
        uint32_t m_nDistance;  // of the machine's scope entry from the top entry
        uint32_t m_nVersion;   // of the global table when the record was found
        uint32_t m_iRecord;    // index of the name's record in the table
    };

    // LookupName found the name among the members of a this-object.
    struct Member {
        const void* m_pKey;    // the identifier's token, or its text
        uint64_t m_nNameBit;   // ODContext::NameBitOf of the name
        uint32_t m_nDistance;  // of the object's scope entry from the top entry
        uint32_t m_iRecord;    // index of the member's record in the object's table
    };

    // A cache whose every entry is empty; never null.
    static ODNameCache* Create();
    // Gives back a cache from Create (null: nothing).
    static void Destroy(ODNameCache* pCache);

    static uint32_t SlotOf(const void* pKey) {
        const auto n = reinterpret_cast<uintptr_t>(pKey);
        return static_cast<uint32_t>((n * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
    }

    ClassMiss m_classMisses[kSlotCount];
    // The structure NewStructureRecord found last (m_pClass, a structure
    // class; null: none yet), under the same rules as a class miss.
    ClassMiss m_recordStructure;
    Variable m_variables[kSlotCount];
    Global m_globals[kSlotCount];
    Member m_members[kSlotCount];
    // Create took the cache from the system's pages (else from the heap,
    // when the system refused them).
    bool m_bPages;
};

}  // namespace Ondrel
