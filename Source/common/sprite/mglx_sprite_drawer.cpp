/*
 * Holds the base behaviour of the objects that attach to a sprite: the drawer, timer, mouse and
 * key listeners, and the filter. The listeners' defaults mostly answer false, and a general button
 * event is split by button number into the left, right and middle handlers. The state listener
 * records each pointer's position and buttons first and then passes the event to that same split.
 * The filter maps two integer parameters through six floats into two stored values, which Save,
 * Load and Duplicate carry along with the floats.
 */
#include "common/sprite/mglx_sprite_drawer.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLSpriteDrawer, "MirelGL::MGLSpriteDrawer", MGLObject)
VSL_IMPLEMENT_DYNAMIC(MGLSpriteTimer, "MirelGL::MGLSpriteTimer", MGLObject)
VSL_IMPLEMENT_DYNAMIC(MGLSpriteMouseListener, "MirelGL::MGLSpriteMouseListener", MGLObject)
VSL_IMPLEMENT_DYNAMIC(MGLSpriteMouseStateListener, "MirelGL::MGLSpriteMouseStateListener",
                      MGLSpriteMouseListener)
VSL_IMPLEMENT_DYNAMIC(MGLSpriteKeyListener, "MirelGL::MGLSpriteKeyListener", MGLObject)
VSL_IMPLEMENT_DYNAMIC(MGLSpriteFilter, "MirelGL::MGLSpriteFilter", MGLSpriteDrawer)

namespace {

// Runs as a static initialiser. The calls are chained with &&, so a registration that answers
// false keeps the ones after it from being tried.
const bool g_bDrawersRegistered =
    MGLRegisterObjectClass<MGLSpriteDrawer>() && MGLRegisterObjectClass<MGLSpriteTimer>() &&
    MGLRegisterObjectClass<MGLSpriteMouseListener>() &&
    MGLRegisterObjectClass<MGLSpriteMouseStateListener>() &&
    MGLRegisterObjectClass<MGLSpriteKeyListener>() && MGLRegisterObjectClass<MGLSpriteFilter>();

}  // namespace

// ------------------------------------------------------------ drawer

MGLObject* MGLSpriteDrawer::Duplicate() {
    // Counts as a use of the flag, which nothing else here reads; it has no effect at run time.
    static_cast<void>(g_bDrawersRegistered);
    return new MGLSpriteDrawer();
}

int MGLSpriteDrawer::Draw(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
                          MGLImageObject* pImage) {
    // With no image or no context nothing is drawn and the result is 0; otherwise the context's
    // own result is passed on unchanged.
    if (pImage == nullptr || pContext == nullptr) {
        return 0;
    }
    return pContext->DrawImage(param, pImage, nullptr);
}

// The bounds are the whole image placed at the origin. On false *pRect is left as it was, so
// callers must test the result before reading it.
bool MGLSpriteDrawer::GetBounds(MGLRect* pRect, MGLImageObject* pImage) {
    MGLImageBufferInfo info;
    if (pImage == nullptr || pImage->GetImageInfo(&info) != 0) {
        return false;
    }
    *pRect = MGLRect{0, 0, info.width, info.height};
    return true;
}

// Tells whether a point falls on a visible pixel. The bounds are tested first, then the kind of
// image decides what visible means: alpha, a colour key, or a grey mask when asked for. Any other
// image is hit everywhere inside its bounds.
bool mglHitTestImagePixel(MGLImageObject* pImage, double x, double y, uint32_t nAlphaThreshold,
                          bool bGreyMask) {
    // Truncated towards zero; a NaN or a point beyond the integer range is
    // outside every image.
    if (!(x > -1.0 && x < 2147483648.0 && y > -1.0 && y < 2147483648.0) || pImage == nullptr) {
        return false;
    }
    // The range test above has to come first, as converting a double that does not fit is
    // undefined. Since truncation goes towards zero, x = -0.5 becomes column 0 and still counts as
    // inside, while x = -1.0 was already refused.
    const int32_t xi = static_cast<int32_t>(x);
    const int32_t yi = static_cast<int32_t>(y);
    MGLImageBufferInfo info;
    if (pImage->GetImageInfo(&info) != 0 || xi >= info.width || yi >= info.height) {
        return false;
    }
    const bool bAlpha = info.depth == 32 && (info.format & formatFlagAlpha) != 0;
    const bool bKeyed = info.depth == 8 && (info.format & formatFlagClipping) != 0;
    const bool bGrey = bGreyMask && info.depth == 8 && info.format == formatGray;
    if (!bAlpha && !bKeyed && !bGrey) {
        return true;
    }
    // Only the one pixel is locked, so the returned pointer is that pixel and no stride is needed.
    const MGLRect rect = {xi, yi, 1, 1};
    MGLImageBufferInfo locked;
    auto* pPixel = static_cast<const uint8_t*>(pImage->LockBuffer(&locked, lockRead, &rect));
    // If the pixel cannot be read, the point counts as hit, just as for an image without
    // transparency.
    if (pPixel == nullptr) {
        return true;
    }
    // Made only after the lock has succeeded, so the return above has nothing to release, and it
    // covers the three returns below.
    MGLImageLockGuard guard(pImage, lockRead);
    if (bAlpha) {
        // The fourth byte is the alpha. With the threshold 0x80 that HitTest passes, alpha 0x80 is
        // a hit and 0x7F is not.
        return pPixel[3] >= nAlphaThreshold;
    }
    if (bKeyed) {
        return pPixel[0] != (info.colorClip & 0xFF);
    }
    // The grey mask has its own fixed limit; nAlphaThreshold plays no part here.
    return pPixel[0] >= 0x80;
}

// Grey masks are not asked for, so an 8-bit grey image without a colour key is hit anywhere inside
// its bounds.
bool MGLSpriteDrawer::HitTest(MGLImageObject* pImage, double x, double y) {
    return mglHitTestImagePixel(pImage, x, y, 0x80, false);
}

// ------------------------------------------------------------ timer

MGLObject* MGLSpriteTimer::Duplicate() {
    // A timer has no copy to give, and the listeners below answer likewise; whoever duplicates
    // attached objects must accept null.
    return nullptr;
}

bool MGLSpriteTimer::OnTimer(MGLSprite*, int64_t) {
    return true;
}

// ------------------------------------------------------------ mouse listener

MGLObject* MGLSpriteMouseListener::Duplicate() {
    return nullptr;
}

bool MGLSpriteMouseListener::OnMouseMove(MGLSprite*, double, double, uint64_t) {
    return false;
}
void MGLSpriteMouseListener::OnMouseLeave(MGLSprite*, uint64_t) {}
bool MGLSpriteMouseListener::OnMouseWheel(MGLSprite*, int32_t, double, double, uint64_t) {
    return false;
}

// Button 0 goes to the left handler, 1 to the right and 2 to the middle; any other number calls no
// handler and gives false. The five dispatchers that follow use the same numbering, so a further
// button would need a case in each.
bool MGLSpriteMouseListener::OnButtonDown(MGLSprite* p, double x, double y, uint64_t n) {
    switch (mglPointerButton(n)) {
        case 0:
            return OnLButtonDown(p, x, y, n);
        case 1:
            return OnRButtonDown(p, x, y, n);
        case 2:
            return OnMButtonDown(p, x, y, n);
        default:
            return false;
    }
}

bool MGLSpriteMouseListener::OnButtonUp(MGLSprite* p, double x, double y, uint64_t n) {
    switch (mglPointerButton(n)) {
        case 0:
            return OnLButtonUp(p, x, y, n);
        case 1:
            return OnRButtonUp(p, x, y, n);
        case 2:
            return OnMButtonUp(p, x, y, n);
        default:
            return false;
    }
}

bool MGLSpriteMouseListener::OnButtonDblClk(MGLSprite* p, double x, double y, uint64_t n) {
    switch (mglPointerButton(n)) {
        case 0:
            return OnLButtonDblClk(p, x, y, n);
        case 1:
            return OnRButtonDblClk(p, x, y, n);
        case 2:
            return OnMButtonDblClk(p, x, y, n);
        default:
            return false;
    }
}

bool MGLSpriteMouseListener::AfterButtonDown(MGLSprite* p, double x, double y, uint64_t n) {
    switch (mglPointerButton(n)) {
        case 0:
            return AfterLButtonDown(p, x, y, n);
        case 1:
            return AfterRButtonDown(p, x, y, n);
        case 2:
            return AfterMButtonDown(p, x, y, n);
        default:
            return false;
    }
}

bool MGLSpriteMouseListener::AfterButtonUp(MGLSprite* p, double x, double y, uint64_t n) {
    switch (mglPointerButton(n)) {
        case 0:
            return AfterLButtonUp(p, x, y, n);
        case 1:
            return AfterRButtonUp(p, x, y, n);
        case 2:
            return AfterMButtonUp(p, x, y, n);
        default:
            return false;
    }
}

bool MGLSpriteMouseListener::AfterButtonDblClk(MGLSprite* p, double x, double y, uint64_t n) {
    switch (mglPointerButton(n)) {
        case 0:
            return AfterLButtonDblClk(p, x, y, n);
        case 1:
            return AfterRButtonDblClk(p, x, y, n);
        case 2:
            return AfterMButtonDblClk(p, x, y, n);
        default:
            return false;
    }
}

// Stamps out the default for each handler the dispatchers call, so an event that no derived class
// takes up ends as false.
#define MGL_LISTENER_FALSE(Name)                                              \
    bool MGLSpriteMouseListener::Name(MGLSprite*, double, double, uint64_t) { \
        return false;                                                         \
    }
MGL_LISTENER_FALSE(OnLButtonDown)
MGL_LISTENER_FALSE(OnLButtonUp)
MGL_LISTENER_FALSE(OnLButtonDblClk)
MGL_LISTENER_FALSE(OnRButtonDown)
MGL_LISTENER_FALSE(OnRButtonUp)
MGL_LISTENER_FALSE(OnRButtonDblClk)
MGL_LISTENER_FALSE(OnMButtonDown)
MGL_LISTENER_FALSE(OnMButtonUp)
MGL_LISTENER_FALSE(OnMButtonDblClk)
MGL_LISTENER_FALSE(AfterLButtonDown)
MGL_LISTENER_FALSE(AfterLButtonUp)
MGL_LISTENER_FALSE(AfterLButtonDblClk)
MGL_LISTENER_FALSE(AfterRButtonDown)
MGL_LISTENER_FALSE(AfterRButtonUp)
MGL_LISTENER_FALSE(AfterRButtonDblClk)
MGL_LISTENER_FALSE(AfterMButtonDown)
MGL_LISTENER_FALSE(AfterMButtonUp)
MGL_LISTENER_FALSE(AfterMButtonDblClk)
#undef MGL_LISTENER_FALSE

// ------------------------------------------------------------ mouse state listener

MGLSpriteMouseStateListener::PointerState* MGLSpriteMouseStateListener::Update(double x, double y,
                                                                               uint32_t id) {
    // Finds the pointer by its id and moves it. The button flags are left alone, so a drag keeps
    // its buttons down; a pointer not yet known is added with none down.
    for (PointerState& state : m_states) {
        if (state.id == id) {
            state.x = x;
            state.y = y;
            return &state;
        }
    }
    const uint32_t n = m_states.GetLength();
    m_states.AddElement(PointerState{x, y, id, 0, 0, 0});
    // AddElement's success is read from the length, and null is returned if the array did not
    // grow. The pointer leads into m_states, so it must not be kept past a later change of the
    // array.
    return m_states.GetLength() == n + 1 ? &m_states[n] : nullptr;
}

// Changes one button of one pointer. An id that is not listed or a button number above 2 changes
// nothing, which is why the callers run Update first.
void MGLSpriteMouseStateListener::SetButton(uint64_t nFlags, uint8_t bDown) {
    for (PointerState& state : m_states) {
        if (state.id == mglPointerId(nFlags)) {
            switch (mglPointerButton(nFlags)) {
                case 0:
                    state.left = bDown;
                    break;
                case 1:
                    state.right = bDown;
                    break;
                case 2:
                    state.middle = bDown;
                    break;
                default:
                    break;
            }
        }
    }
}

bool MGLSpriteMouseStateListener::OnMouseMove(MGLSprite*, double x, double y, uint64_t nFlags) {
    Update(x, y, mglPointerId(nFlags));
    return false;
}

void MGLSpriteMouseStateListener::OnMouseLeave(MGLSprite*, uint64_t nFlags) {
    const uint32_t id = mglPointerId(nFlags);
    // The array is rebuilt without the pointer that left, and its button flags go with it. If it
    // comes back with a button still held, it counts as up until the next button-down event.
    SSystem::SArray<PointerState> kept;
    for (const PointerState& state : m_states) {
        if (state.id != id) {
            kept.AddElement(state);
        }
    }
    m_states = kept;
}

bool MGLSpriteMouseStateListener::OnButtonDown(MGLSprite* pSprite, double x, double y,
                                               uint64_t nFlags) {
    // Update must precede SetButton: the first event of a new touch may be the press itself, and
    // only Update adds the entry. The base dispatch comes last, so the button handlers already see
    // the new state.
    Update(x, y, mglPointerId(nFlags));
    SetButton(nFlags, 1);
    return MGLSpriteMouseListener::OnButtonDown(pSprite, x, y, nFlags);
}

bool MGLSpriteMouseStateListener::OnButtonUp(MGLSprite* pSprite, double x, double y,
                                             uint64_t nFlags) {
    // A release clears the button but keeps the entry; only OnMouseLeave removes it.
    Update(x, y, mglPointerId(nFlags));
    SetButton(nFlags, 0);
    return MGLSpriteMouseListener::OnButtonUp(pSprite, x, y, nFlags);
}

// Points are appended and the array is not emptied first, so the result is its total length: an
// array that holds two points gives 3 when one pointer has its left button down.
uint32_t MGLSpriteMouseStateListener::EnumerateLButtonDownPoints(
    SSystem::SArray<MGLRealPoint>& points) {
    for (const PointerState& state : m_states) {
        if (state.left != 0) {
            points.AddElement(MGLRealPoint{state.x, state.y});
        }
    }
    return points.GetLength();
}

// ------------------------------------------------------------ key listener

MGLObject* MGLSpriteKeyListener::Duplicate() {
    return nullptr;
}
bool MGLSpriteKeyListener::OnKeyDown(MGLSprite*, uint64_t, uint64_t) {
    return false;
}
bool MGLSpriteKeyListener::OnKeyUp(MGLSprite*, uint64_t, uint64_t) {
    return false;
}
bool MGLSpriteKeyListener::OnChar(MGLSprite*, char16_t) {
    return false;
}
bool MGLSpriteKeyListener::OnStartComposition(MGLSprite*, MGLImeCompositionRequest*) {
    return false;
}
bool MGLSpriteKeyListener::OnEndComposition(MGLSprite*) {
    return false;
}
bool MGLSpriteKeyListener::OnCompositionString(MGLSprite*, const MGLImeComposition*) {
    return false;
}
bool MGLSpriteKeyListener::OnCommand(MGLSprite*, const SSystem::SString&, int64_t, int64_t, int32_t,
                                     bool) {
    return false;
}

// ------------------------------------------------------------ filter

namespace {

// A float rounded to the nearest integer (ties to even), held to 32 bits.
int32_t FilterRoundToInt(float v) {
    // NaN is the one value unequal to itself. It would pass both limit tests below, and converting
    // it to an integer is undefined.
    if (!(v == v)) {
        return 0;
    }
    v = std::nearbyint(v);
    // As a float this limit is 2147483648, one more than INT32_MAX. The test therefore has to be
    // >=, and the largest float below it, 2147483520, still converts exactly.
    if (v >= 2147483647.0f) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0f) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

}  // namespace

// The copy takes the transform and the two computed values but not the work image, which
// PrepareWorkImage creates when the copy first needs one.
MGLObject* MGLSpriteFilter::Duplicate() {
    auto* pCopy = new MGLSpriteFilter();
    pCopy->SetParameterTransform(m_transform);
    pCopy->m_nValue = m_nValue;
    pCopy->m_nValue2 = m_nValue2;
    return pCopy;
}

// Writes the floats of the transform as their raw 32-bit patterns, then the two values, in the
// order Load expects. The first failed write ends it with 1, leaving the earlier words in the
// file.
int MGLSpriteFilter::Save(SSystem::SFileInterface* pFile) {
    for (float v : m_transform) {
        uint32_t n;
        std::memcpy(&n, &v, 4);
        if (!mglWriteRecordWord(pFile, n)) {
            return 1;
        }
    }
    if (!mglWriteRecordWord(pFile, static_cast<uint32_t>(m_nValue)) ||
        !mglWriteRecordWord(pFile, static_cast<uint32_t>(m_nValue2))) {
        return 1;
    }
    return 0;
}

int MGLSpriteFilter::Load(SSystem::SFileInterface* pFile) {
    uint32_t an[8] = {};
    // Every word is read before any member is changed, so a short or failing file leaves the
    // filter as it was.
    for (uint32_t& n : an) {
        if (!mglReadRecordWord(pFile, n)) {
            return 1;
        }
    }
    for (uint32_t i = 0; i < 6; ++i) {
        std::memcpy(&m_transform[i], &an[i], 4);
    }
    m_nValue = static_cast<int32_t>(an[6]);
    m_nValue2 = static_cast<int32_t>(an[7]);
    return 0;
}

bool MGLSpriteFilter::IsSelfDrawing() {
    return false;
}

// Returns an image owned by the filter and reused between calls. If the size still matches, the
// old pixels are left in it, so a caller that needs a blank image must clear it. Null means the
// buffer could not be created.
MGLImageObject* MGLSpriteFilter::PrepareWorkImage(const MGLImageBufferInfo& info) {
    MGLImageBufferInfo current;
    const bool bHave =
        m_imageWork.GetImageBuffer() != nullptr && m_imageWork.GetImageInfo(&current) == 0;
    // The order of the tests matters: without a buffer, current has not been filled in, and !bHave
    // keeps it from being read.
    if (!bHave || current.width != info.width || current.height != info.height) {
        MGLImageBufferInfo wanted = {};
        wanted.format = info.format;
        wanted.depth = info.depth;
        wanted.width = info.width;
        wanted.height = info.height;
        if (m_imageWork.CreateBuffer(&wanted, 0, 1, 0) != 0) {
            return nullptr;
        }
    }
    return &m_imageWork;
}

void MGLSpriteFilter::ApplyFilter(MGLPaintContextInterface*, MGLImageObject*) {}

// The transform is a 2x3 matrix stored by columns, with the offsets last. For {2, 0, 0, 1, 5, 0}
// the parameters 10 and 7 give 2*10 + 0*7 + 5 = 25 and 0*10 + 1*7 + 0 = 7. Parameters pass through
// float, so beyond 2^24 they may lose their lowest bits.
void MGLSpriteFilter::SetFilterParameters(int32_t nParam, int32_t nParam2) {
    const float p1 = static_cast<float>(nParam);
    const float p2 = static_cast<float>(nParam2);
    const float* t = m_transform;
    const float first = t[0] * p1 + t[2] * p2 + t[4];
    const float second = t[1] * p1 + t[3] * p2 + t[5];
    m_nValue = FilterRoundToInt(first);
    m_nValue2 = FilterRoundToInt(second);
}

void MGLSpriteFilter::TickFilter(MGLSprite*, int64_t) {}

// Copies six floats, so pTransform must point to at least that many. Values already computed stay
// as they are until SetFilterParameters is called again.
void MGLSpriteFilter::SetParameterTransform(const float* pTransform) {
    for (uint32_t i = 0; i < 6; ++i) {
        m_transform[i] = pTransform[i];
    }
}

}  // namespace MirelGL
