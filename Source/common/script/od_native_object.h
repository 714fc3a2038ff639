// The script object through which bound classes expose an engine object: it
// holds the engine object through a synchronised reference (unwrapping a
// smart-object holder, through which the script side owns it) and keeps a
// list of further script objects alive for as long as it lives.
#pragma once

#include <cstdint>

#include "common/script/od_generic_object.h"
#include "common/script/od_object.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class QGX_EXPORT ODNativeObject : public ODGenericObject {
    VSL_DECLARE_DYNAMIC(ODNativeObject)
public:
    // Type id 15, no members, attached to the engine object (an SObject, or
    // an SSmartObject holder that owns it; null: nothing).
    ODNativeObject(SSystem::SObject* pNative, ODClass* pClass);
    // Detaches (deleting an owned engine object), then releases the kept
    // objects, which the engine object may use until it is gone.
    ~ODNativeObject() override;

    bool Equals(ODObject* pOther) override;
    void Reset(ODContext* pContext) override;
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;

    // The engine object: a holder's wrapped object, else the attached object
    // itself; null when nothing is held. Read without the global lock, for
    // a caller that goes on to use the object: it dereferences only what
    // the caller's use dereferences, so it is as safe as that use (another
    // thread must not close or re-attach this object, nor destroy a
    // borrowed engine object, while it runs). Comparisons that never use
    // the object (Equals, FindKeptNativeObject) unwrap under the lock, and
    // so does an empty reference before null is given.
    SSystem::SObject* GetNativeObject() const;

    // Keeps the object alive (one more count); it may be kept more than once.
    void AddReference(ODObject* pObject);
    // Lets go of the first hold on that very object; nothing when none.
    void RemoveReference(ODObject* pObject);
    // Makes the script object the owner of the engine object through a new
    // holder.
    void SetOwnedNativeObject(VSLObject* pNative);
    // Takes an owned engine object back out of its holder (which then no
    // longer deletes it); a held object that is no SObject is deleted and
    // null given. An object owned elsewhere is returned as it is.
    SSystem::SObject* DetachOwnedNativeObject();
    // The first kept object that is a sound player's listener, or null.
    ODObject* FindKeptSoundListener() const;
    // The first kept native object that holds that engine object, or null.
    ODNativeObject* FindKeptNativeObject(SSystem::SObject* pNative) const;

    // The runtime-class record of the sound player's listener objects, set
    // by the class library that defines them (null until then).
    static void SetSoundListenerClass(const VSLRuntimeClass* pClass);
    static const VSLRuntimeClass* GetSoundListenerClass();

    // The number of holds in the keep-alive list.
    uint32_t GetKeptCount() const { return m_keepAlive.GetCount(); }
    ODObject* GetKeptAt(uint32_t i) const { return m_keepAlive.GetAt(i); }

    SSystem::SSyncReference m_native;
    ODObjectRefArray m_keepAlive;
    uint32_t m_reserved = 0;

private:
    // The unwrapped engine object, with no lock taken (the caller holds it
    // or keeps the object alive).
    SSystem::SObject* UnwrapHeld() const;
    // The same under the global lock.
    SSystem::SObject* UnwrapLocked() const;
};

}  // namespace Ondrel
