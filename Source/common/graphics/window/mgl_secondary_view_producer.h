// The view producer of a secondary view: a further presentation of a
// window's sprite tree. While one renders, it is its thread's object
// "MGLSecondaryViewProducer::Current", where multi-view sprites find the
// view they are painted for.
#pragma once

#include "common/graphics/window/mgl_window_view_producer.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLSecondaryViewProducer : public MGLWindowViewProducer {
    VSL_DECLARE_DYNAMIC(MGLSecondaryViewProducer)
public:
    MGLSecondaryViewProducer() = default;
    ~MGLSecondaryViewProducer() override = default;

    // The calling thread's current producer ("MGLSecondaryViewProducer::
    // Current"), or null when none is rendering (or the entry holds
    // another kind of object).
    static MGLSecondaryViewProducer* GetCurrent();
    // Makes the producer (null: none, the primary view) the calling
    // thread's current one; returns the previous entry.
    static MGLSecondaryViewProducer* SetCurrent(MGLSecondaryViewProducer* pProducer);
};

// Makes a producer current on the calling thread for a scope, and restores
// the previous one.
class MGLSecondaryViewScope {
public:
    explicit MGLSecondaryViewScope(MGLSecondaryViewProducer* pProducer)
        : m_pPrevious(MGLSecondaryViewProducer::SetCurrent(pProducer)) {}
    ~MGLSecondaryViewScope() { MGLSecondaryViewProducer::SetCurrent(m_pPrevious); }
    MGLSecondaryViewScope(const MGLSecondaryViewScope&) = delete;
    MGLSecondaryViewScope& operator=(const MGLSecondaryViewScope&) = delete;

private:
    MGLSecondaryViewProducer* m_pPrevious;
};

}  // namespace MirelGL
