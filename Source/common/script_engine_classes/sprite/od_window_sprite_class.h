// "WindowSprite": a game window whose client area is a sprite tree. It is a
// "Sprite" (the root of the tree) and a "Window" at once.
//
//   WindowSprite w = new WindowSprite();
//   w.createWindow("Game", 640, 480, WindowSprite.flagAllowClose);
//   w.lock();  ... change the tree ...  w.unlock();
//   w.postUpdate();                       // the whole window
//   w.postUIThread(new Runnable() { void run() { ... } });
//
// Structure arguments (Size, Point, Rect, Vector2D, UpdateParameter) count
// as null unless they hold at least the structure's bytes. lock, unlock and
// testLocked act on the window's recursive mutex; on anything that is no
// WindowSprite they raise the this-error and act on the process-wide mutex.
// unlock releases nothing when the calling thread does not hold the mutex.
#pragma once

#include "common/script/od_class.h"
#include "common/script/od_structure.h"
#include "common/sprite/mglx_window_sprite.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODWindowSpriteClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODWindowSpriteClass)
public:
    // "WindowSprite.UpdateParameter": the window's update record, 32 bytes.
    class QGX_EXPORT UpdateParameterClass : public ODStructuredPointerClass {
        VSL_DECLARE_DYNAMIC(UpdateParameterClass)
    public:
        UpdateParameterClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~UpdateParameterClass() override;
        void DefineMembers(ODContext* pContext) override;
    };
    // "WindowSprite.Stereo3D": the names of the stereo display methods.
    class QGX_EXPORT Stereo3DClass : public ODClass {
        VSL_DECLARE_DYNAMIC(Stereo3DClass)
    public:
        Stereo3DClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~Stereo3DClass() override;
        void DefineMembers(ODContext* pContext) override;
    };

    explicit ODWindowSpriteClass(ODClass* pClassOfClass,
                                 const char16_t* pwszName = u"WindowSprite");
    ~ODWindowSpriteClass() override;
    // "Sprite" becomes the base class and "Window" an interface; then
    // DefineMembers.
    void Initialize(ODContext* pContext) override;
    void DefineMembers(ODContext* pContext) override;

    // The window sprite behind `this`, or null after raising
    // "this が WindowSprite ではありません".
    static MirelGL::MGLWindowSprite* CheckThis(ODContext* pContext, ODObject* pThis);
    // The rectangle postUpdate passes for a script Rect: the inclusive
    // corners left, top, right, bottom in the record's x, y, w, h.
    static MirelGL::MGLWindowRect InclusiveUpdateRect(const MirelGL::MGLWindowRect& rect);
};

}  // namespace Ondrel
