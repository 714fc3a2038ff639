// The root of every engine object that can be copied, saved, loaded and
// reset; the class factory that makes an object from its fully qualified
// class name; the object record in which one object of any registered class
// is written to a stream and read back; and the saving mapper through which
// an object stores a reference to another object by name.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_object.h"
#include "common/system/s_sort_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// A creator: allocates one object of its class in its default state, or
// gives null when allocation fails.
using PFN_NEW_OBJECT = VSLObject* (*)();

class QGX_EXPORT MGLObject : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLObject)
public:
    MGLObject() = default;
    MGLObject(const MGLObject&) : SSystem::SObject() {}
    MGLObject& operator=(const MGLObject&) { return *this; }
    ~MGLObject() override = default;

    // A new object of the same class with the same state, or null (null
    // here).
    virtual MGLObject* Duplicate();
    // Writes the class's body; 0 on success (nothing written here).
    virtual int Save(SSystem::SFileInterface* pFile);
    // Reads the class's body; 0 on success (nothing read here).
    virtual int Load(SSystem::SFileInterface* pFile);
    // Back to the default state; 0.
    virtual int Reset();

    // The factory's map: UTF-16 class name to creator, in code-unit order.
    using NewObjectMap = SSystem::SStrSortArray<PFN_NEW_OBJECT>;
    // Null until the first registration makes it; lives for the process.
    static NewObjectMap* m_mapNewObjectFunc;

    // Registers (or replaces) the creator of a class name (plain ASCII);
    // returns the creator. Classes call it from their static initialisers.
    static PFN_NEW_OBJECT RegisterNewObjectFunc(const char* pszClassName, PFN_NEW_OBJECT pfnNew);
    // A new object of the named class, or null when the name is unknown or
    // its creator fails.
    static VSLObject* CreateObject(const char16_t* pwszClassName);

    // Writes one object record (a null object as the count 0): 0 on
    // success, 1 when the class name could not be written, otherwise the
    // result of the object's Save.
    static int WriteObject(MGLObject* pObject, SSystem::SFileInterface* pFile);
    // Reads one object record; a new object, or null (see the record's
    // rules in the source). A record nested more than kMaxRecordDepth
    // levels deep is not read: the debug output says so, and the read of
    // the outermost record fails (null) rather than give a tree cut short.
    static MGLObject* ReadObject(SSystem::SFileInterface* pFile);

    // The longest class name a record may carry, in UTF-16 units, and the
    // deepest nesting of records read on one thread.
    static constexpr uint32_t kMaxClassNameLength = 1024;
    static constexpr uint32_t kMaxRecordDepth = 256;
};

// Writes and reads references to other objects by name, through the mapper
// the calling thread installed. No implementation is part of the library:
// whoever saves or loads a tree that holds references supplies one.
class QGX_EXPORT MGLObjectSavingMapper : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLObjectSavingMapper)
public:
    MGLObjectSavingMapper() = default;
    ~MGLObjectSavingMapper() override = default;

    // The name under which the referenced object is stored (any object a
    // saved tree refers to: engine objects, shaders, buffers, images).
    virtual SSystem::SString GetObjectName(SSystem::SObject* pObject) = 0;
    // The object a stored name denotes, or null.
    virtual VSLObject* GetObjectByName(const SSystem::SString& strName) = 0;

    // The calling thread's mapper: the object stored as a VSLObject pointer
    // under the name "MGLObjectSavingMapper" in the thread's storage
    // (SSystem::SThread::SetLocalStorage), when it is a mapper; else null.
    static MGLObjectSavingMapper* GetCurrent();
    // Installs a mapper for the calling thread (null: none); returns the
    // previous one.
    static MGLObjectSavingMapper* SetCurrent(MGLObjectSavingMapper* pMapper);
    // Writes the mapper's name of the object as a string (count, units): 0,
    // or 1 when a non-null object got an empty name (no mapper: empty).
    static int WriteObjectReference(SSystem::SFileInterface* pFile, SSystem::SObject* pObject);
    // Reads a name and gives the object it denotes when it is an MGLObject,
    // or null. (References to objects of other classes are read with
    // ReadString, GetObjectByName and a checked cast to the class expected.)
    static MGLObject* ReadObjectReference(SSystem::SFileInterface* pFile);
};

// The creator of a class with a default constructor.
template <class T>
VSLObject* MGLNewObject() {
    return new T();
}

// Registers a class under the name of its runtime-class record and stores
// the creator in the record; for the static initialiser of the class's
// source file: `const bool g_bThingRegistered = MGLRegisterObjectClass<MGLThing>();`
// (a name of the file's own: the library compiles its sources in batches)
// A 32-bit little-endian word of an object record: false when the stream
// takes or gives fewer than four bytes.
QGX_EXPORT bool mglWriteRecordWord(SSystem::SFileInterface* pFile, uint32_t n);
QGX_EXPORT bool mglReadRecordWord(SSystem::SFileInterface* pFile, uint32_t& n);

template <class T>
bool MGLRegisterObjectClass() {
    T::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(T::m_RuntimeClass.m_pszClassName, &MGLNewObject<T>);
    return true;
}

}  // namespace MirelGL
