/*
 * Keeps the current secondary view producer in thread-local storage under one key, so each thread
 * has its own and no lock is needed.
 */
#include "common/graphics/window/mgl_secondary_view_producer.h"

#include "common/system/s_thread.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLSecondaryViewProducer, "MGLSecondaryViewProducer", MGLWindowViewProducer)

namespace {
constexpr const char16_t* kSecondaryViewCurrentKey = u"MGLSecondaryViewProducer::Current";
}

MGLSecondaryViewProducer* MGLSecondaryViewProducer::GetCurrent() {
    auto* pStored =
        static_cast<VSLObject*>(SSystem::SThread::GetLocalStorage(kSecondaryViewCurrentKey));
    return vslDynamicCast<MGLSecondaryViewProducer>(pStored);
}

MGLSecondaryViewProducer* MGLSecondaryViewProducer::SetCurrent(
    MGLSecondaryViewProducer* pProducer) {
    MGLSecondaryViewProducer* pPrevious = GetCurrent();
    // Stored as a VSLObject pointer because GetCurrent casts the entry back to that type before
    // its dynamic cast.
    SSystem::SThread::SetLocalStorage(kSecondaryViewCurrentKey, static_cast<VSLObject*>(pProducer));
    return pPrevious;
}

}  // namespace MirelGL
