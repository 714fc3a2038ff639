/*
 * Supplies the neutral behaviour of a view producer, so that a derived one overrides just the
 * operations it supports. Notifications do nothing, queries answer false, null or a neutral value,
 * and the int operations answer 1 where a producer that takes the call answers 0. With no render
 * context from here, the view framework's Render paints nothing. The two static transform
 * functions do real arithmetic, which derived producers use to move points between display and
 * client coordinates.
 */
#include "common/graphics/window/mgl_window_view_producer.h"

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
// size is not written, so a caller must not read it after false.
bool MGLWindowViewProducer::GetDisplaySize(MGLWindowSize&) {
    return false;
}
bool MGLWindowViewProducer::EnterFullScreen(MGLGenericWindow*, int32_t, int32_t, bool,
                                            const char16_t*) {
    return false;
}
void MGLWindowViewProducer::LeaveFullScreen(MGLGenericWindow*) {}
int MGLWindowViewProducer::SetLayeredWindow(MGLGenericWindow*, bool) {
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
// The void return cannot signal a refusal, so the rectangle is emptied instead of being left
// unset.
void MGLWindowViewProducer::GetViewRect(MGLGenericWindow*, MGLWindowRect& rect) {
    rect = MGLWindowRect{};
}
bool MGLWindowViewProducer::GetRenderRect(MGLGenericWindow*, MGLWindowRect&) {
    return false;
}
// The identity map agrees with the two point conversions below, which leave the point as it is; a
// producer that overrides one of the three must keep the others in step.
void MGLWindowViewProducer::GetViewTransform(MGLWindowTransform& t) {
    t = MGLWindowTransform{};
}
void MGLWindowViewProducer::ClientFromView(MGLGenericWindow*, MGLWindowVector&) {}
void MGLWindowViewProducer::ViewFromClient(MGLGenericWindow*, MGLWindowVector&) {}
MGLRenderContext* MGLWindowViewProducer::BeginPaint(MGLGenericWindow*, uint32_t,
                                                    const MGLWindowRect*, MGLImageObject*,
                                                    MGLImageObject*, MGLImageObject*,
                                                    MGLImageObject*) {
    return nullptr;
}
void MGLWindowViewProducer::EndPaint(MGLGenericWindow*, MGLRenderContext*, uint32_t) {}
MGLRenderContext* MGLWindowViewProducer::BeginDirectPaint(MGLGenericWindow*, uint32_t,
                                                          const MGLWindowRect*, MGLImageObject*,
                                                          MGLImageObject*, MGLImageObject*,
                                                          MGLImageObject*) {
    return nullptr;
}
void MGLWindowViewProducer::EndDirectPaint(MGLGenericWindow*, MGLRenderContext*, uint32_t) {}
void MGLWindowViewProducer::Present(MGLGenericWindow*, bool, uint32_t) {}
int MGLWindowViewProducer::SetStereoDisplayMode(MGLGenericWindow*, const char16_t*, uint64_t) {
    return 1;
}
bool MGLWindowViewProducer::IsStereoView() {
    return false;
}

// Both results are computed before v is written, because y needs the old v.x. With m11 = m22 = 2,
// dx = 10 and dy = 0, the point 5, 7 becomes 20, 14.
void MGLWindowViewProducer::ApplyTransform(const MGLWindowTransform& t, MGLWindowVector& v) {
    double x = t.m11 * v.x + t.m21 * v.y + t.dx;
    double y = t.m12 * v.x + t.m22 * v.y + t.dy;
    v = MGLWindowVector{x, y};
}

// Takes off the translation, then applies the inverse of the 2 x 2 part. For the map above d is 4
// and e 0.25, and 20, 14 returns to 5, 7.
void MGLWindowViewProducer::ApplyInverseTransform(const MGLWindowTransform& t, MGLWindowVector& v) {
    double d = t.m11 * t.m22 - t.m21 * t.m12;
    // Within 1e-8 of zero the determinant is used as it is, which avoids a division by zero; a map
    // whose four factors are 0 then yields 0, 0.
    double e = (d > 1e-8 || d < -1e-8) ? 1.0 / d : d;
    double x = e * (t.m22 * (v.x - t.dx) - t.m21 * (v.y - t.dy));
    double y = e * (t.m11 * (v.y - t.dy) - t.m12 * (v.x - t.dx));
    v = MGLWindowVector{x, y};
}
S3DRenderDevice* MGLWindowViewProducer::GetRenderDevice() {
    return nullptr;
}

}  // namespace MirelGL
