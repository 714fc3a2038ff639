// "SkinManager": scripts load skin archives and take their resources.
//
//   SkinManager skin = new SkinManager();
//   if (skin.loadSkinFile("skins/blue.skin")) {        // resources on first use
//       Image bg = skin.getImageAs("bg");               // kept by the skin
//       TextSprite.TextStyle ts = skin.getTextStyleAs("caption");
//       Sprite page = skin.createFormedPage("title");   // owned by the script
//   }
//   skin.readSkinFile(new RandomAccessFile("b.skin", "r"), true);  // all at once
//
// An image taken with getImageAs stays the skin's: removeSkinResource (and
// the next skin) releases it, after which its methods raise
// "this が Image ではありません"; cleanupResource keeps every image that
// something, a script object included, still refers to.
#pragma once

#include "common/script/od_class.h"
#include "common/sprite/mglx_skin_manager.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODSkinManagerClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODSkinManagerClass)
public:
    explicit ODSkinManagerClass(ODClass* pClassOfClass, const char16_t* pwszName = u"SkinManager");
    ~ODSkinManagerClass() override;
    void DefineMembers(ODContext* pContext) override;

    // The skin manager behind `this`, or null after raising
    // "this が SkinManager ではありません".
    static MirelGL::MGLSkinManager* CheckThis(ODContext* pContext, ODObject* pThis);
};

}  // namespace Ondrel
