// "PaintContext" and "PaintContext.PaintParam": scripts paint into an image
// through the engine's 2D paint interface: a target image and depth image, a
// stack of affine transforms with a transparency, paint flags, clearing,
// rectangles and polygons, thin lines, ellipses, arcs and Bezier curves, and
// images and image meshes described by a PaintParam object.
//
//   Image target = new Image();
//   target.createImage(320, 240);
//   PaintContext pc = new PaintContext();
//   pc.attachTargetImage(target, null);
//   pc.fillClearTarget();                             // opaque black
//   PaintContext.PaintParam pp = new PaintContext.PaintParam();
//   pp.ptPaint.x = 10;
//   pp.nFlags = PaintContext.paintSmoothStretch;
//   pc.drawImage(pp, picture);
//   pc.detachTargetImage();
//
// A PaintParam is a plain object with members (any object with the same
// members will do); drawImage and drawMesh turn it into the engine's paint
// record for the call.
#pragma once

#include <vector>

#include "common/image/paint/mgl_paint_context_interface.h"
#include "common/script/od_class.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODPaintContextClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODPaintContextClass)
public:
    // "PaintContext.PaintParam": a member-record class without methods.
    class QGX_EXPORT PaintParamClass : public ODClass {
        VSL_DECLARE_DYNAMIC(PaintParamClass)
    public:
        PaintParamClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~PaintParamClass() override;
        // The prototype: a generic object holding the members and their
        // initial values.
        void DefineMembers(ODContext* pContext) override;
    };

    explicit ODPaintContextClass(ODClass* pClassOfClass,
                                 const char16_t* pwszName = u"PaintContext");
    ~ODPaintContextClass() override;
    void DefineMembers(ODContext* pContext) override;

    // The paint interface behind `this`, or null after raising
    // "this が PaintContext ではありません".
    static MirelGL::MGLPaintContextInterface* CheckThis(ODContext* pContext, ODObject* pThis);
};

// The engine's paint record of one call, made from a PaintParam object (its
// members read by name; a missing member reads as 0). The affine and the
// vertices live in the converter, so the record is valid while it lives.
class QGX_EXPORT ODPaintParamRecord {
public:
    // False when the vertex list is given (pVertices holds an object and
    // countVertex is not 0) but does not hold 8 x countVertex bytes: the
    // call must not paint then.
    bool Convert(ODContext* pContext, ODObject* pParam);
    const MirelGL::MGLPaintParam& Get() const { return m_param; }

private:
    MirelGL::MGLPaintParam m_param{};
    MirelGL::MGLAffine m_affine;
    std::vector<MirelGL::MGLVector2D> m_vertices;
};

}  // namespace Ondrel
