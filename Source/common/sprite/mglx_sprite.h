// The node of the 2D sprite tree: placement parameters, images, drawer,
// filters, timers, off-screen buffer, perspective record, listeners and an
// ordered list of children, with the tree operations, the transform, bounds
// and invalidation, and the tree's lock.
//
// Views and eyes: view 0 is the right eye (or a mono view), view 1 the left
// eye, -1 no eye, as the stereo sides of images number them. A stereo
// sprite's second image (m_refImage2, the buffer's second target) is the
// image of view 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "common/sprite/mglx_object.h"
#include "common/sprite/mglx_ref_list.h"
#include "common/sprite/mglx_sprite_child_list.h"
#include "common/sprite/mglx_sprite_drawer.h"
#include "common/image/mgl_geometry.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context_interface.h"
#include "common/graphics/window/mgl_abstract_window.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SXMLDocument;
}

namespace MirelGL {

class S3DRenderContextInterface;
class MGLSpriteAction;

// Three reals.
struct MGLRealVector {
    double x, y, z;
};

// The lock source of the sprite core, handed to LockAtSource.
inline constexpr const char* kSpriteSourceFile = "Source/common/sprite/mglx_sprite";

class QGX_EXPORT MGLSprite : public MGLObject {
    VSL_DECLARE_DYNAMIC(MGLSprite)
public:
    class Buffer;
    class Action;
    class Imager;

    // Sprite flags.
    enum : uint32_t {
        flagZScale = 0x1,  // projected through the parent's perspective record
    };
    // UI flags.
    enum : uint64_t {
        uiDisabled = 0x1,
        uiKeyInputOff = 0x2,
        uiWheelInputOff = 0x4,
        uiHasFocus = 0x10,
        uiTabStop = 0x20,
        uiTransparentToHits = 0x40,
        uiNoKeyNavigation = 0x80,
        uiGroupContinues = 0x100,
        uiGroupFirst = 0x200,
        uiGroupLast = 0x400,
    };
    // RegulateCenter flags.
    enum : uint32_t {
        regCenter = 0,
        regLeft = 1,
        regRight = 2,
        regVCenter = 0,
        regTop = 0x10,
        regBottom = 0x20,
    };

    // Placement and paint parameters.
    struct Parameter {
        uint32_t nFlags = paintSmoothStretch;
        uint32_t nSpriteFlags = 0;
        MGLRealVector vDst = {0.0, 0.0, 0.0};  // where the centre lands; z is the depth
        MGLRealPoint vCenter = {0.0, 0.0};     // centre from the image origin
        MGLRealPoint vZoom = {1.0, 1.0};
        double zAngle = 0.0;    // degrees
        double xyCross = 90.0;  // degrees between the x and y axes
        int32_t nTransparency = 0;
        int32_t paramFilter = 0;
        int32_t paramFilter2 = 0;
        uint32_t rgbColorParam = 0;
        int32_t countVertex = 0;
        MGLVector2D* pVertices = nullptr;  // points into the sprite's own storage
    };

    // The projection a sprite applies to its flagZScale children.
    struct Perspective {
        float xScreen = 320.0f, yScreen = 240.0f, zScreen = 512.0f;  // screen point, distance
        float xScale = 1.0f, yScale = 1.0f;
        // Parallax a, b, c. The third is 0 until SetPerspectiveParallax
        // sets it: the value a sprite without a record hands on.
        float aParallax = 10.0f, bParallax = 1.0f, cParallax = 0.0f;
        MGLRealVector vEye = {0.0, 0.0, 0.0};
        MGLRealVector vTarget = {0.0, 0.0, 512.0};
    };

    MGLSprite();
    // A copy for Duplicate: see the source for what is copied.
    MGLSprite(const MGLSprite& other);
    MGLSprite& operator=(const MGLSprite&) = delete;
    ~MGLSprite() override;

    // ---------------------------------------------------- MGLObject
    MGLObject* Duplicate() override;
    // The sprite body: parameters, vertices, flags, clickable rectangle,
    // visibility, priority, ID, filters, timers, actions, drawer, base
    // parameters, imager, buffer, perspective record and children, the
    // attachments and children as object records. Save gives 0; Load gives
    // 1 when the buffer or perspective flag cannot be read, else 0.
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    // Resets every filter, timer and action, the drawer when it is not one
    // of the filters, the imager, and every child; 0.
    int Reset() override;

    // ---------------------------------------------------- frame and paint
    // Every filter's TickFilter, the timers (a timer answering true is
    // removed), then every child's TickFrame.
    virtual void TickFrame(int64_t nMilliSec);
    // Drops children that are gone; PrepareFrame of the visible children.
    virtual void PrepareFrame();
    virtual void PreparePaint(int32_t iView);
    virtual void Paint(MGLPaintContextInterface* pContext, const Perspective* pPerspective,
                       int32_t iView);
    virtual void EndPaint(int32_t iView);
    virtual void RenderBuffer(int32_t iView);
    // Marks a rectangle of the sprite's own space (null: all of it) for
    // repainting and passes it up to the window.
    virtual void Invalidate(const MGLBoundRect* pRect);
    virtual void DrawSpriteImage(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
                                 MGLImageObject* pImage);
    virtual void PrepareChildren(int32_t iView);
    virtual void PaintChildren(MGLPaintContextInterface* pContext, int32_t iView);

    // ---------------------------------------------------- transform
    // The paint record and affine of the sprite in its parent's space;
    // false when a projected sprite lies in front of the eye.
    virtual bool GetTransform(MGLPaintParam* pParam, MGLAffine* pAffine,
                              const Perspective* pPerspective, int32_t iView);
    // The sprite's area in the parent's space; false when it has none.
    virtual bool GetBounds(MGLBoundRect* pRect);
    virtual bool LocalToParent(MGLRealPoint* pPoint);
    virtual bool LocalRectToParent(MGLBoundRect* pRect);
    virtual bool ParentToLocal(MGLRealPoint* pPoint);

    // ---------------------------------------------------- tree
    // A shared entry (the caller keeps the child alive).
    virtual void AddChild(MGLSprite* pChild);
    // An owned entry (the child dies with it); a child that has another
    // parent is duplicated and the duplicate attached.
    virtual void AttachChild(MGLSprite* pChild);
    // Takes the child out; an owned child passes to the caller. Null when
    // it is not a child.
    virtual MGLSprite* RemoveChild(MGLSprite* pChild);
    virtual void RemoveAllChildren();
    virtual MGLSprite* GetParent();

    // ---------------------------------------------------- hit testing
    virtual MGLSprite* HitTestChild(MGLRealPoint* pPoint);
    virtual bool IsHit(double x, double y);
    virtual bool IsDragTargetAt(double x, double y);
    virtual bool GetFocusCentre(MGLRealPoint* pPoint);
    // Whether the pixel under the point decides a hit: 32-bit alpha (at
    // least 8), 8-bit colour-keyed (not the key) and, in mask mode, 8-bit
    // grey (at least 0x80); true for other formats inside the image.
    virtual bool HitTestImagePixel(MGLImageObject* pImage, double x, double y, bool bMask);

    // ---------------------------------------------------- off-screen buffer
    virtual int CreateBuffer(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth,
                             uint32_t nBufferFlags, bool bDepthImage, bool bStereo, int32_t nKind);
    virtual int ReleaseBuffer();
    virtual bool IsBuffered();
    virtual int SetBufferOpenGLContext(SSystem::SObject* pGLContext);
    virtual S3DRenderContextInterface* GetBufferContext();
    virtual int SetBufferRenderContext(S3DRenderContextInterface* pContext, bool bOwned);
    virtual Buffer* GetBuffer();
    virtual bool GetFillBackColor(uint32_t* pArgb);
    virtual int SetFillBackColor(uint32_t argb, bool bFill);

    // ---------------------------------------------------- widget face
    virtual SSystem::SString GetText();
    virtual void SetText(const SSystem::SString& strText);
    virtual void SetTextFont(const SSystem::SString& strFont, int32_t nSize);
    virtual bool IsEnabled();
    virtual void SetEnable(bool bEnable);
    virtual int32_t GetScrollPos(int32_t iDirection);
    virtual void SetScrollPos(int32_t nPos, int32_t iDirection);
    virtual int32_t GetScrollRange(int32_t iDirection);
    virtual void SetScrollRange(int32_t nRange, int32_t iDirection);
    virtual int32_t GetScrollPageSize(int32_t iDirection);
    virtual void SetScrollPageSize(int32_t nSize, int32_t iDirection);
    virtual bool IsButtonChecked();
    virtual void CheckButton(bool bCheck);
    virtual int ParseSkinElement(SSystem::SXMLDocument* pElement, void* pContext);
    virtual void AttachScrollBar(MGLSprite* pScrollBar, int32_t iDirection);
    virtual void DetachScrollBar(MGLSprite* pScrollBar, int32_t iDirection);

    // ---------------------------------------------------- by ID path
    virtual bool IsSpriteVisible(const char16_t* pwszPath);
    virtual void SetSpriteVisible(const char16_t* pwszPath, bool bVisible);
    virtual int32_t GetSpritePriority(const char16_t* pwszPath);
    virtual void ChangeSpritePriority(const char16_t* pwszPath, int32_t nPriority);
    virtual int32_t GetSpriteTransparency(const char16_t* pwszPath);
    virtual void SetSpriteTransparency(const char16_t* pwszPath, int32_t nTransparency);
    virtual bool GetSpriteRectangle(const char16_t* pwszPath, MGLBoundRect* pRect);
    virtual bool GetSpriteTextRect(const char16_t* pwszPath, MGLBoundRect* pRect);
    virtual SSystem::SString GetSpriteText(const char16_t* pwszPath);
    virtual void SetSpriteText(const char16_t* pwszPath, const SSystem::SString& strText);
    virtual void SetSpriteTextFont(const char16_t* pwszPath, const SSystem::SString& strFont,
                                   int32_t nSize);
    virtual void SetSpriteImage(const char16_t* pwszPath, MGLImageObject* pImage);
    virtual bool IsSpriteEnabled(const char16_t* pwszPath);
    virtual void SetSpriteEnable(const char16_t* pwszPath, bool bEnable);
    virtual int32_t GetSpriteScrollPos(const char16_t* pwszPath, int32_t iDirection);
    virtual void SetSpriteScrollPos(const char16_t* pwszPath, int32_t nPos, int32_t iDirection);
    virtual int32_t GetSpriteScrollRange(const char16_t* pwszPath, int32_t iDirection);
    virtual void SetSpriteScrollRange(const char16_t* pwszPath, int32_t nRange, int32_t iDirection);
    virtual int32_t GetSpriteScrollPageSize(const char16_t* pwszPath, int32_t iDirection);
    virtual void SetSpriteScrollPageSize(const char16_t* pwszPath, int32_t nSize,
                                         int32_t iDirection);
    virtual bool IsSpriteButtonChecked(const char16_t* pwszPath);
    virtual void CheckSpriteButton(const char16_t* pwszPath, bool bCheck);

    // ---------------------------------------------------- perspective
    virtual void SetPerspectiveScreen(float x, float y, float z, float xScale, float yScale);
    virtual void SetPerspectiveParallax(float a, float b, float c);
    virtual void SetPerspectiveCamera(const MGLRealVector& vEye, const MGLRealVector& vTarget);

    // ---------------------------------------------------- mouse, keys, commands
    virtual int SetMouseCapture();
    virtual int ReleaseMouseCapture();
    virtual void OnCaptureChanged();
    virtual MGLSprite* GetMouseCapture();
    virtual int SetKeyFocus();
    virtual int KillKeyFocus();
    virtual void OnSetFocus();
    virtual void OnKillFocus();
    virtual MGLSprite* FindMouseTarget(MGLRealPoint* pPoint, double x, double y, uint64_t nFlags);
    virtual bool OnMouseMove(double x, double y, uint64_t nFlags);
    virtual void OnMouseLeave(uint64_t nFlags);
    virtual void* GetCursorAt(double x, double y, uint64_t nFlags);
    virtual bool OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags);
    virtual bool OnButtonDown(double x, double y, uint64_t nFlags);
    virtual bool OnButtonUp(double x, double y, uint64_t nFlags);
    virtual bool OnButtonDblClk(double x, double y, uint64_t nFlags);
    virtual bool OnLButtonDown(double x, double y, uint64_t nFlags);
    virtual bool OnLButtonUp(double x, double y, uint64_t nFlags);
    virtual bool OnLButtonDblClk(double x, double y, uint64_t nFlags);
    virtual bool OnRButtonDown(double x, double y, uint64_t nFlags);
    virtual bool OnRButtonUp(double x, double y, uint64_t nFlags);
    virtual bool OnRButtonDblClk(double x, double y, uint64_t nFlags);
    virtual bool OnMButtonDown(double x, double y, uint64_t nFlags);
    virtual bool OnMButtonUp(double x, double y, uint64_t nFlags);
    virtual bool OnMButtonDblClk(double x, double y, uint64_t nFlags);
    virtual bool OnKeyDown(uint64_t nKeyCode, uint64_t nKeyFlags);
    virtual bool OnKeyUp(uint64_t nKeyCode, uint64_t nKeyFlags);
    virtual bool OnChar(char16_t wch);
    virtual bool OnStartComposition(MGLImeCompositionRequest* pRequest);
    virtual bool OnEndComposition();
    virtual bool OnCompositionString(const MGLImeComposition* pComposition);
    virtual bool PassCommandUp(const SSystem::SString& strName, int64_t nParam, int64_t nCode,
                               int32_t nPriority, bool bOverwritable);
    virtual bool OnCommand(const SSystem::SString& strName, int64_t nParam, int64_t nCode,
                           int32_t nPriority, bool bOverwritable);
    virtual bool OnFocusCommand(const SSystem::SString& strName, int64_t nParam, int64_t nCode);
    // Tab and Shift+Tab over the children: true when the focus moved or a
    // group end held it.
    virtual bool FocusNext();
    virtual bool FocusPrevious();
    // The arrow keys: the nearest tab stop of the group in the direction.
    virtual bool MoveFocus(const MGLRealPoint& vDirection);
    virtual MGLSprite* FindNearestFocusable(MGLSprite* pCurrent, const MGLRealPoint& vCentre,
                                            const MGLRealPoint& vDirection);
    // Whether the sprite (or the descendant under the point, in the
    // sprite's space) claims the point for itself, so that a press there is
    // not taken for a drag of what lies below; false here unless a child
    // under the point claims it.
    virtual bool ClaimsPoint(double x, double y);
    // Shows the image of an image reference on the descendant of a
    // backslash path of IDs; nothing here (0).
    virtual int SetItemImage(const char16_t* pwszPath, const SSystem::SString& strReference);
    // Runs ParseSkinElement on every top-level element of the XML text: 0
    // when every one was handled, otherwise (or when the text is not XML) 1.
    int InvokeCommands(const SSystem::SString& strXML);

    // ---------------------------------------------------- lock
    // 0 acquired, 4 timed out, 1 failed. Timeouts in ms, -1 without limit.
    virtual uint32_t Lock(int64_t nTimeout);
    // The same wait; the file and line only name the caller.
    virtual uint32_t LockAtSource(const char* pszFile, int32_t nLine, int64_t nTimeout);
    virtual int Unlock();
    // Releases every level the calling thread holds; returns how many.
    virtual uint32_t ReleaseLockAll();
    virtual void RestoreLock(uint32_t nDepth);
    virtual uint32_t GetLockDepth();

    // ---------------------------------------------------- non-virtual
    const Parameter& GetParameter() const { return m_param; }
    void SetParameter(const Parameter& param);
    int SetPosition(double x, double y);
    int SetCenterPosition(double x, double y);
    int SetZoom(double x, double y);
    bool RegulateCenter(uint32_t nFlags, double xOffset, double yOffset);
    int32_t GetPriority() const { return m_priority; }
    void ChangePriority(int32_t nPriority);
    bool IsVisible() const { return m_visible; }
    void SetVisible(bool bVisible);
    void SetImage(MGLImageObject* pImage, MGLImageObject* pImage2 = nullptr);
    MGLImageObject* GetImage() const { return m_refImage.Get(); }
    MGLImageObject* GetImage2() const { return m_refImage2.Get(); }
    MGLSize GetImageSize();
    void SetMouseListener(MGLSpriteMouseListener* pListener);
    void SetKeyListener(MGLSpriteKeyListener* pListener);
    MGLSpriteMouseListener* GetMouseListener() const { return m_refMouseListener.Get(); }
    MGLSpriteKeyListener* GetKeyListener() const { return m_refKeyListener.Get(); }
    // Appends a shared entry when the timer is not in the list yet.
    void AddTimer(MGLSpriteTimer* pTimer);
    // Removes the first entry whose target is the timer.
    void RemoveTimer(MGLSpriteTimer* pTimer);
    // A shared filter entry at the end of the list.
    void AddFilter(MGLSpriteFilter* pFilter);
    // The drawer (null: none), owned or not; a previous owned one dies.
    void SetDrawer(MGLSpriteDrawer* pDrawer, bool bOwned);
    MGLSpriteDrawer* GetDrawer() const { return m_drawer; }
    // The sprite a backslash path of IDs leads to from here, or null: each
    // step the first child in the list's order with that ID (an empty step
    // is the ID ""; an empty or null path is this sprite).
    MGLSprite* FindItemByPath(const char16_t* pwszPath);
    // Visible: asks the parent to invalidate the sprite's bounds.
    void InvalidateBounds();
    const SSystem::SString& GetID() const { return m_id; }
    // Also tells the parent's child list, which finds children by ID.
    void SetID(const SSystem::SString& strID);
    uint64_t GetUIFlags() const { return m_flags; }
    void ModifyUIFlags(uint64_t nRemove, uint64_t nAdd) { m_flags = (m_flags & ~nRemove) | nAdd; }
    const Perspective* GetPerspective() const { return m_perspective; }
    // The repaint state: 0 clean, 1 the rectangle, 2 everything.
    int32_t GetDirty(MGLBoundRect* pRect = nullptr) const {
        if (pRect != nullptr) {
            *pRect = m_rectDirty;
        }
        return m_dirty;
    }
    void ClearDirty() {
        m_dirty = 0;
        m_rectDirty = MGLBoundRect{0, 0, -1, -1};
    }
    uint32_t GetChildCount() const { return m_children.GetLength(); }
    MGLSprite* GetChild(uint32_t i) const { return m_children.Get<MGLSprite>(i); }
    bool IsChildOwned(uint32_t i) const { return m_children.IsOwned(i); }
    uint32_t GetTimerCount() const { return m_timers.GetLength(); }
    uint32_t GetFilterCount() const { return m_filters.GetLength(); }
    MGLSpriteFilter* GetFilter(uint32_t i) const { return m_filters.Get<MGLSpriteFilter>(i); }
    bool IsFilterOwned(uint32_t i) const { return m_filters.IsOwned(i); }

    // ---------------------------------------------------- actions
    // Re-bases every action on the current parameters, appends the action
    // (the sprite owns it) and applies the actions at time 0.
    void AddAction(Action* pAction);
    // A new action from the current values to the transparency, and to the
    // position and zoom when given, over the duration; added, and returned.
    MGLSpriteAction* SetActionLinearTo(uint32_t nDuration, uint32_t nTransparency,
                                       const MGLRealPoint* pPosition, const MGLRealPoint* pZoom,
                                       double a0 = 0.0, double a1 = 0.0);
    // Puts every action at its end at once and destroys them all.
    void FlushAction();
    bool IsAction();
    void PauseAllAction();
    void RestartAllAction();
    // Advances the actions from the base parameters and makes the result
    // current; finished actions are destroyed. (No lock of its own.)
    void RunActions(int64_t nMilliSec);
    uint32_t GetActionCount() const { return m_actions.GetLength(); }
    Action* GetAction(uint32_t i) const {
        return i < m_actions.GetLength() ? m_actions[i] : nullptr;
    }
    const Parameter& GetBaseParameter() const { return m_paramBase; }

    // ---------------------------------------------------- imager
    // Replaces the imager (the sprite owns it; the old one dies) and lets
    // it show its images.
    void SetImager(Imager* pImager);
    Imager* GetImager() const { return m_imager; }
    // An animator of the file's frames as the imager: 0, or 1 (nothing
    // changed) when the file cannot be loaded.
    int LoadImage(const SSystem::SString& strPath);
    // An animator over the image (a rectangle of it when given; null: no
    // image) as the imager.
    void AttachAnimation(MGLImageObject* pImage, const MGLRect* pRect);
    SSystem::SMutex* GetLockObject() const { return m_pLock; }
    void SetLockObject(SSystem::SMutex* pLock) { m_pLock = pLock; }

protected:
    // The affine step of GetTransform for the point (x, y) and scale k.
    void ComposeAffine(MGLAffine* pAffine, double x, double y, double k) const;
    // The perspective record the mapping operations use: the parent's when
    // the sprite has flagZScale and a parent.
    const Perspective* MappingPerspective();
    // The priority position of a new child.
    uint32_t PriorityPosition(int32_t nPriority) const;
    // Drops a child's place in the hover list, focus and capture.
    void ForgetChild(MGLSprite* pChild, bool bNotify);
    // Points a parameter record's vertices into this sprite's own storage,
    // its count held to what the storage holds (none without vertices).
    void AnchorVertices(Parameter& param) const;
    Perspective* PerspectiveRecord();

    // The fields a frame reads (transform, bounds, invalidation) come
    // first and together: a tree of thousands of sprites is read sprite
    // after sprite, and each sprite's first touch misses the cache.
    Parameter m_param;
    MGLRealPoint m_ptOrigin = {0.0, 0.0};

private:
    // A few words behind a sequence count, so that readers on several
    // threads (the transform is read without the tree's lock) see either a
    // whole entry or none. The count is odd while a writer fills the words,
    // and 0 while nothing was stored.
    template <uint32_t N>
    struct CachedWords {
        std::atomic<uint32_t> nSequence{0};
        std::atomic<uint64_t> an[N];
        // The words after the first K when there is a whole entry whose
        // first K words are the key; false otherwise.
        template <uint32_t K>
        bool Find(const uint64_t (&anKey)[K], uint64_t* pRest) const;
        // Stores an entry, unless another thread is storing one.
        void Store(const uint64_t* pWords);
    };
    // The last rectangle LocalRectToParent mapped: the affine's floats in
    // pairs, the rectangle and the mapped rectangle.
    mutable CachedWords<3 + 2 + 2> m_rectCache;

protected:
    int32_t m_dirty = 0;
    MGLBoundRect m_rectDirty = {0, 0, -1, -1};
    bool m_visible = true;
    MGLSpriteDrawer* m_drawer = nullptr;
    Buffer* m_buffer = nullptr;
    SSystem::SMutex* m_pLock;
    MGLReferenceList m_filters;
    SSystem::SSmartReference<MGLImageObject> m_refImage;
    SSystem::SSmartReference<MGLSprite> m_refParent;

private:
    // The linear part of the last turned or sheared affine ComposeAffine
    // made (an upright one needs no trigonometry, nor this entry): the bit
    // patterns of the scales and angles it was made from, then its four
    // floats in pairs. A sprite's transform is asked for several times a
    // frame (the frame, its bounds, its invalidation) and mostly stays the
    // same from frame to frame; comparing the values themselves means no
    // writer of the parameters has to remember to drop the entry, and the
    // result is the same to the bit.
    static constexpr uint32_t kAffineKeyWords = 4;
    mutable CachedWords<kAffineKeyWords + 2> m_affineCache;

protected:
    // The rest.
    SSystem::SArray<MGLVector2D> m_vertices;
    uint64_t m_flags = 0;
    MGLRect m_rectClickable = {0, 0, 0, 0};
    int32_t m_priority = 0;
    SSystem::SString m_id;
    bool m_drawerOwned = false;
    MGLReferenceList m_timers;
    Parameter m_paramBase;
    SSystem::SSmartReference<MGLImageObject> m_refImage2;
    Perspective* m_perspective = nullptr;
    MGLSpriteChildList m_children;
    MGLReferenceList m_hover;
    SSystem::SSmartReference<MGLSprite> m_refFocus;
    SSystem::SSmartReference<MGLSprite> m_refCapture;
    SSystem::SSmartReference<MGLSpriteMouseListener> m_refMouseListener;
    SSystem::SSmartReference<MGLSpriteKeyListener> m_refKeyListener;
    // Owned actions (null entries only while RunActions closes them up).
    SSystem::SArray<Action*> m_actions;
    Imager* m_imager = nullptr;  // owned

private:
    // Sets one pair of placement values; the bounds before and after are
    // invalidated when the pair changes.
    int SetPlacementPair(double& rx, double& ry, double x, double y);
};

// Holds a sprite's lock for a scope (LockAtSource without limit, Unlock).
// A thread that holds the lock already (the window's frame, an operation
// calling another) keeps its level: a nested level taken and given back in
// the same scope would change nothing.
class MGLSpriteLockScope {
public:
    MGLSpriteLockScope(MGLSprite* pSprite, int32_t nLine) : m_pSprite(pSprite) {
        m_bLocked = m_pSprite->GetLockDepth() == 0 &&
                    m_pSprite->LockAtSource(kSpriteSourceFile, nLine, -1) == 0;
    }
    ~MGLSpriteLockScope() {
        if (m_bLocked) {
            m_pSprite->Unlock();
        }
    }
    MGLSpriteLockScope(const MGLSpriteLockScope&) = delete;
    MGLSpriteLockScope& operator=(const MGLSpriteLockScope&) = delete;

private:
    MGLSprite* m_pSprite;
    bool m_bLocked;
};

}  // namespace MirelGL
