// "MovieSprite": a sprite that plays a movie file through a media player,
// its frames drawn through the sprite tree or straight into the window.
//
//   MovieSprite m = new MovieSprite();  window.addChild(m);
//   if (m.openMovieFile("intro.kve")) { m.setMovieLoop(); m.playMovie(); }
//   ...  if (m.hasEndedOfDuration()) { m.resetEndOfDuration(); ... }
//
// Without an open movie every player method answers false, 0 or nothing.
// getVolume and setVolume handle at most as many channels as the array has
// elements.
#pragma once

#include "common/script/od_class.h"
#include "common/sprite/mglx_sprite_movie.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODMovieSpriteClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODMovieSpriteClass)
public:
    explicit ODMovieSpriteClass(ODClass* pClassOfClass, const char16_t* pwszName = u"MovieSprite");
    ~ODMovieSpriteClass() override;
    void Initialize(ODContext* pContext) override;
    void DefineMembers(ODContext* pContext) override;

    // The sprite behind `this`, or null after raising
    // "this が MovieSprite ではありません".
    static MirelGL::MGLSpriteMovie* CheckThis(ODContext* pContext, ODObject* pThis);
};

}  // namespace Ondrel
