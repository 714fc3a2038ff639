/*
 * Supplies the neutral answers of a view producer: notifications do nothing, queries report that
 * they have no answer, and requests are declined, so a derived producer overrides just the
 * operations it takes over.
 */
#include "common/mirelgl/window/mgl_window_view_producer.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLWindowViewProducer, "MGLWindowViewProducer", VSLObject)

uint32_t MGLWindowViewProducer::GetProducerFlags() {
    return 0;
}
void MGLWindowViewProducer::OnWindowCreated(MGLGenericWindow*) {}
void MGLWindowViewProducer::OnWindowDestroyed(MGLGenericWindow*) {}
void MGLWindowViewProducer::OnWindowMoved(MGLGenericWindow*) {}
void MGLWindowViewProducer::OnDisplaySizeChanged(MGLGenericWindow*, const MGLWindowSize&) {}
void MGLWindowViewProducer::OnClientSizeChanged(MGLGenericWindow*, const MGLWindowSize&) {}
bool MGLWindowViewProducer::GetDisplaySize(MGLWindowSize&) {
    return false;
}
bool MGLWindowViewProducer::EnterFullScreen(MGLGenericWindow*, int32_t, int32_t, bool,
                                            const char16_t*) {
    return false;
}
void MGLWindowViewProducer::LeaveFullScreen(MGLGenericWindow*) {}
int MGLWindowViewProducer::SetLayeredWindow(MGLGenericWindow*, bool) {
    // Nonzero means not handled; a producer that accepts the layered window returns 0.
    return 1;
}
int MGLWindowViewProducer::EnableZBuffer(bool) {
    return 1;
}
bool MGLWindowViewProducer::IsSupportedStereoDisplayMode(const char16_t*) {
    return false;
}
int MGLWindowViewProducer::BeginRender(MGLGenericWindow*) {
    return 1;
}
void MGLWindowViewProducer::EndRender(MGLGenericWindow*) {}
void MGLWindowViewProducer::GetViewRect(MGLGenericWindow*, MGLWindowRect& rect) {
    // The caller's rectangle is overwritten with a default one, whereas GetRenderRect leaves its
    // argument untouched and returns false.
    rect = MGLWindowRect{};
}
bool MGLWindowViewProducer::GetRenderRect(MGLGenericWindow*, MGLWindowRect&) {
    return false;
}
// Leaving the vector as it is makes view and client coordinates the same, so this and
// ViewFromClient stay inverses; override both together.
void MGLWindowViewProducer::ClientFromView(MGLGenericWindow*, MGLWindowVector&) {}
void MGLWindowViewProducer::ViewFromClient(MGLGenericWindow*, MGLWindowVector&) {}
void MGLWindowViewProducer::PaintWindow(MGLGenericWindow*) {}
VSLObject* MGLWindowViewProducer::GetDevice() {
    return nullptr;
}

}  // namespace MirelGL
