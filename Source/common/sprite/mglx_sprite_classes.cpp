/*
 * Gathers the addresses of the sprite library's runtime-class records in one constant table and
 * hands that table out with its length. The long include list is there because each row needs the
 * full declaration of its class to name the static record. The one function does no registering of
 * its own: it returns the table, and the references in the rows are what tie the classes to
 * whoever calls it.
 */
#include "common/sprite/mglx_sprite_classes.h"

#include "common/sprite/mglx_edit_column.h"
#include "common/sprite/mglx_input_device.h"
#include "common/sprite/mglx_mouse_scroller.h"
#include "common/sprite/mglx_mesh_warp.h"
#include "common/sprite/mglx_object.h"
#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_action.h"
#include "common/sprite/mglx_sprite_animator.h"
#include "common/sprite/mglx_sprite_buffer.h"
#include "common/sprite/mglx_sprite_drawer.h"
#include "common/sprite/mglx_sprite_edit.h"
#include "common/sprite/mglx_sprite_filters.h"
#include "common/sprite/mglx_sprite_multi_view.h"
#include "common/sprite/mglx_sprite_rectangle.h"
#include "common/sprite/mglx_sprite_movie.h"
#include "common/sprite/mglx_sprite_text.h"
#include "common/sprite/mglx_window_sprite.h"
#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite_button.h"
#include "common/sprite/mglx_sprite_formed.h"
#include "common/sprite/mglx_sprite_message.h"
#include "common/sprite/mglx_sprite_smart_text_view.h"
#include "common/sprite/mglx_sprite_frame.h"
#include "common/sprite/mglx_sprite_progress_bar.h"
#include "common/sprite/mglx_sprite_scroll_bar.h"
#include "common/sprite/mglx_virtual_input.h"

namespace MirelGL {

namespace {

// A class new to the library needs a row here and its header above; the count follows by itself.
// Nested classes have records of their own and so rows of their own, as MGLSpriteMultiView and its
// SecondaryBuffer do. The table holds pointers to the records and copies nothing, so what a reader
// sees is the record's present content. Nothing in this file depends on the order of the rows.
const VSLRuntimeClass* const g_apSpriteClasses[] = {
    &MGLObject::m_RuntimeClass,
    &MGLSprite::m_RuntimeClass,
    &MGLSprite::Buffer::m_RuntimeClass,
    &MGLSpriteDrawer::m_RuntimeClass,
    &MGLSpriteKeyListener::m_RuntimeClass,
    &MGLSpriteMouseListener::m_RuntimeClass,
    &MGLSpriteMouseStateListener::m_RuntimeClass,
    &MGLSpriteTimer::m_RuntimeClass,
    &MGLSpriteFilter::m_RuntimeClass,
    &MGLSprite::Action::m_RuntimeClass,
    &MGLSpriteAction::m_RuntimeClass,
    &MGLSprite::Imager::m_RuntimeClass,
    &MGLSpriteAnimator::m_RuntimeClass,
    &MGLSpriteRectangle::m_RuntimeClass,
    &MGLSpriteRectangle::MGLRectDrawer::m_RuntimeClass,
    &MGLSpriteText::m_RuntimeClass,
    // the window sprite and its adapters; the movie sprite
    &MGLWindowSprite::m_RuntimeClass,
    &MGLSpriteWindowPaintInterface::m_RuntimeClass,
    &MGLSpriteWindowMouseInterface::m_RuntimeClass,
    &MGLSpriteWindowKeyInterface::m_RuntimeClass,
    &MGLSpriteMovie::m_RuntimeClass,
    &MGLResourceManager::m_RuntimeClass,
    &MGLSkinManager::m_RuntimeClass,
    &MGLSpriteButton::m_RuntimeClass,
    &MGLSpriteFormed::m_RuntimeClass,
    &MGLSpriteScrollBar::m_RuntimeClass,
    &MGLSpriteMultiView::m_RuntimeClass,
    &MGLSpriteMultiView::SecondaryBuffer::m_RuntimeClass,
    // the skinned frame and progress bar
    &MGLSpriteFrame::m_RuntimeClass,
    &MGLSpriteProgressBar::m_RuntimeClass,
    // game devices and the virtual input
    &UI::MGLJoyStick::m_RuntimeClass,
    &UI::MGLVibrator::m_RuntimeClass,
    &UI::MGLPostureSensor::m_RuntimeClass,
    &MGLVirtualInput::m_RuntimeClass,
    &MGLVirtualInput::PollingTimer::m_RuntimeClass,
    // the edit box and its line-number column
    &MGLSpriteEdit::m_RuntimeClass,
    &MGLSpriteEditColumn::m_RuntimeClass,
    // the mouse scroller
    &MGLSpriteMouseScrollerListener::m_RuntimeClass,
    &MGLSpriteMouseScroller::m_RuntimeClass,
    // the message sprite and the scrolling text view
    &MGLSpriteMessage::m_RuntimeClass,
    &MGLSpriteSmartTextView::m_RuntimeClass,
    // the sprite filters
    &MGLSpriteFilterTransparencyDrawer::m_RuntimeClass,
    &MGLSpriteFilterBlendAlpha::m_RuntimeClass,
    &MGLSpriteFilterTone::m_RuntimeClass,
    &MGLSpriteFilterShadingOff::m_RuntimeClass,
    // the mesh warp and the highlights
    &MGLSpriteFilterMeshWarp::m_RuntimeClass,
    &MGLSpriteFilterMeshWarp::Effector::m_RuntimeClass,
    &MGLSpriteMeshHighlight::m_RuntimeClass,
    &MGLSpriteWaveHighlight::m_RuntimeClass,
    &MGLSpriteWaveHighlight::Effector::m_RuntimeClass,
    &MGLSpriteWaveHighlight::WaveEffector::m_RuntimeClass,
};

}  // namespace

// The table has static storage, so the returned pointer stays good for as long as the library is
// loaded and must not be freed.
const VSLRuntimeClass* const* mglLinkSpriteClasses(uint32_t* pnCount) {
    // A caller that only wants the classes linked may pass null. One that walks the table needs
    // the count, as no null entry marks the end.
    if (pnCount != nullptr) {
        *pnCount = static_cast<uint32_t>(sizeof(g_apSpriteClasses) / sizeof(g_apSpriteClasses[0]));
    }
    return g_apSpriteClasses;
}

}  // namespace MirelGL
