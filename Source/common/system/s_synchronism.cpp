#include "common/system/s_synchronism.h"

#include "platform/thread_local_slot.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SCriticalSection, "SSystem::SCriticalSection", VSLObject)

namespace SSystem {

bool SCriticalSection::IsLockedByCurrentThread() const {
    return m_cs.OwnerThreadId() == Platform::GetCurrentThreadId();
}

namespace {
SCriticalSection* GlobalCriticalSection() {
    // Made once, on first use, and never destroyed: objects destroyed at exit
    // may still take it.
    static SCriticalSection* const s_pcs = new SCriticalSection;
    return s_pcs;
}
}  // namespace

constinit const SProcessGlobal<SCriticalSection> g_csmutexGlobal(&GlobalCriticalSection);

}  // namespace SSystem
