// "PaintContext" and "PaintContext.PaintParam".
#include "common/script_engine_classes/graphics/od_paint_context_class.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "common/base/vsl_object.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_image_object.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/script/od_arg_list.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_native_object.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"

// Lets scripts draw through the engine's paint context. A native checks `this`, turns script
// arguments into engine values, calls the interface and maps the engine's 0 for success to true.
// Points are used in place where alignment allows and copied otherwise, and a PaintParam object
// becomes a record that owns what the engine parameter points to. Attaching images also keeps
// their script objects alive, which needs the old keeps collected before the engine call and
// exchanged after it. PaintParam's prototype must offer the member names that the record reads.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODPaintContextClass, "Ondrel::ODPaintContextClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODPaintContextClass::PaintParamClass,
                      "Ondrel::ODPaintContextClass::PaintParamClass", Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLAffine;
using MirelGL::MGLDrawContextInterface;
using MirelGL::MGLImageObject;
using MirelGL::MGLPaintContextInterface;
using MirelGL::MGLRect;
using MirelGL::MGLVector2D;

// --- the paint record ---

bool ODPaintParamRecord::Convert(ODContext* pContext, ODObject* pParam) {
    // Everything is reset first, so a record can be converted again without carrying over an
    // affine or vertices. The pointers set below lead into this record, so the engine parameter
    // holds good only while the record lives and is not converted anew.
    m_param = MirelGL::MGLPaintParam{};
    m_affine = MGLAffine();
    m_vertices.clear();
    // Members are fetched by name, and the names must match those PaintParamClass::DefineMembers
    // puts on the prototype. The cast keeps the low 32 bits, so a sign-extended constant comes out
    // as its bit pattern: -2013265920 gives 0x88000000.
    m_param.nFlags = static_cast<uint32_t>(odMemberInteger(pContext, pParam, u"nFlags"));
    ODObject* pMember = nullptr;
    // On true the member comes with a count of its own, hence the release inside the branch.
    // Without a point the position stays as reset.
    if (odMemberObject(pContext, pParam, u"ptPaint", &pMember)) {
        m_param.ptPaint.x = static_cast<int32_t>(odMemberInteger(pContext, pMember, u"x"));
        m_param.ptPaint.y = static_cast<int32_t>(odMemberInteger(pContext, pMember, u"y"));
        pContext->ReleaseObject(pMember);
    }
    m_param.nTransparency =
        static_cast<uint32_t>(odMemberInteger(pContext, pParam, u"nTransparency"));
    m_param.zOrder = static_cast<float>(odMemberNumber(pContext, pParam, u"zOrder"));
    m_param.rgbColorParam =
        static_cast<uint32_t>(odMemberInteger(pContext, pParam, u"rgbColorParam"));
    // The affine is read into the record's own field, so the script object can be released before
    // the drawing happens. Without one, pAffine keeps its reset value.
    if (odMemberObject(pContext, pParam, u"pAffine", &pMember)) {
        m_affine = odReadAffine(pContext, pMember);
        m_param.pAffine = &m_affine;
        pContext->ReleaseObject(pMember);
    }
    m_param.countVertex = static_cast<uint32_t>(odMemberInteger(pContext, pParam, u"countVertex"));
    bool bUsable = true;
    // The vertices are looked up only for a non-zero count. A member that is not a typed pointer,
    // or that holds no data, does not make the record unusable.
    if (m_param.countVertex != 0 && odMemberObject(pContext, pParam, u"pVertices", &pMember)) {
        auto* pPointer = vslDynamicCast<ODTypedArrayPointer>(pMember->Dereference());
        if (pPointer != nullptr && pPointer->GetData() != nullptr) {
            // Copied only when the view holds every vertex.
            const uint64_t nBytes = uint64_t{8} * m_param.countVertex;
            // Four vertices take 8 * 4 = 32 bytes, so a view of 24 bytes is refused. The count is
            // widened before the multiplication: in 32 bits, 536870912 vertices would come out as
            // 0 bytes and pass.
            if (const uint8_t* p = pPointer->GetWindowBytes(0, nBytes)) {
                // Sized after the view check, so a huge count from a script does not cause a huge
                // allocation.
                m_vertices.resize(m_param.countVertex);
                std::memcpy(m_vertices.data(), p, nBytes);
                // Taken after the resize, which may have moved the storage.
                m_param.pVertices = m_vertices.data();
            } else {
                // The one case that makes Convert fail; drawImage and drawMesh then answer false
                // without drawing. The member is still released below.
                bUsable = false;
            }
        }
        pContext->ReleaseObject(pMember);
    }
    return bUsable;
}

// --- natives ---

namespace {

// Turns 0 into true and other codes into false, so a script learns that a call failed but not
// which code it gave.
ODObject* PaintBoolean(ODContext* pContext, int nResult) {
    return odNewBoolean(pContext, nResult == 0);
}

// The draw interface of the paint context, or null (nothing raised).
MGLDrawContextInterface* PaintDrawInterface(MGLPaintContextInterface* pPaint) {
    // Thin lines, ellipses, arcs and curves sit on a second interface, found by a dynamic cast
    // from the first. Letting null through allows callers to pass CheckThis's result directly.
    // Their one null test then covers both a refused `this` and a context without that interface.
    return pPaint != nullptr ? vslDynamicCast<MGLDrawContextInterface>(pPaint) : nullptr;
}

int32_t PaintInt(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    // A missing argument reads as 0, and integers wider than 32 bits lose their upper part.
    return static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, i, 0));
}

uint32_t PaintUint(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    // Used for colours, counts and flags. The low 32 bits are kept, so a colour written as a
    // negative int keeps its pattern: -16776961 arrives as 0xFF0000FF.
    return static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, i, 0));
}

float PaintFloat(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    // Geometry narrows from the script's double to the engine's float here. Depth goes through
    // PaintDouble instead and keeps its precision.
    return static_cast<float>(odArgNumber(ppArgs, nArgCount, i, 0.0));
}

double PaintDouble(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    return odArgNumber(ppArgs, nArgCount, i, 0.0);
}

bool PaintIsNull(ODObject* pArg) {
    // Covers both a missing argument and a script null, which can arrive as an object and would
    // pass a plain pointer test.
    return pArg == nullptr || ODTypedArrayPointer::IsNullValue(pArg);
}

// The points of a vertex argument when its view holds nBytes with data.
const MGLVector2D* PaintPoints(ODObject** ppArgs, int32_t nArgCount, int32_t i, uint64_t nBytes,
                               std::vector<MGLVector2D>& copy) {
    // The result points either into the script's own buffer or into `copy`. The caller therefore
    // keeps `copy` alive and uses the points before control goes back to the script.
    ODObject* pArg = odArgument(ppArgs, nArgCount, i);
    auto* pPointer = pArg != nullptr ? vslDynamicCast<ODTypedArrayPointer>(pArg) : nullptr;
    // A wrong type, a pointer without data and a view shorter than nBytes all end in null, so
    // callers cannot tell them apart.
    if (pPointer == nullptr || pPointer->GetData() == nullptr) {
        return nullptr;
    }
    const uint8_t* p = pPointer->GetWindowBytes(0, nBytes);
    if (p == nullptr) {
        return nullptr;
    }
    // An aligned view is handed over in place, which saves copying long point lists. A view that
    // starts at an odd byte offset cannot be read as floats this way.
    if (reinterpret_cast<uintptr_t>(p) % alignof(MGLVector2D) == 0) {
        return reinterpret_cast<const MGLVector2D*>(p);
    }
    // A byte view off the float alignment is copied.
    copy.resize(nBytes / 8);
    // A point is 8 bytes and the callers pass multiples of 8, so the division above loses nothing:
    // 24 bytes make 3 points.
    std::memcpy(copy.data(), p, nBytes);
    return copy.data();
}

// A clip rectangle of drawImage and drawMesh: a typed pointer of 16 bytes.
const MGLRect* PaintClip(ODObject** ppArgs, int32_t nArgCount, int32_t i, MGLRect* pRect) {
    // A missing rectangle, or a pointer that does not give the wanted size, leads to a null clip
    // in the engine call; nothing is raised.
    const ODContext::SArgList args(ppArgs, nArgCount);
    const void* p = args.GetTypedPointerOfSize(i, sizeof(MGLRect));
    if (p == nullptr) {
        return nullptr;
    }
    // Copied into the caller's rectangle, which must live until the draw call is over because the
    // returned pointer leads there.
    std::memcpy(pRect, p, sizeof(MGLRect));
    return pRect;
}

ODObject* PaintConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    // The script object owns the new engine context. Images are attached in a later call.
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, u"PaintContext")) {
        odAttachOwned(pObject, new MirelGL::MGLPaintContext);
    }
    return nullptr;
}

ODObject* PaintImageResult(ODContext* pContext, MGLImageObject* pImage) {
    // The engine context answers with its holder of the drawing context's
    // image; a holder that holds nothing means there is none.
    auto* pHolder = pImage != nullptr ? vslDynamicCast<MirelGL::MGLImage>(pImage) : nullptr;
    // The holder test matters because a holder without an image is itself not null. Testing pImage
    // alone would give the script an Image object with nothing behind it.
    if (pImage == nullptr || (pHolder != nullptr && pHolder->GetHeldImage() == nullptr)) {
        return nullptr;
    }
    // The final false makes this a borrowed image, so dropping the script's Image does not delete
    // what the context draws on.
    return odNewNativeObject(pContext, u"Image", pImage, false);
}

ODObject* PaintGetTargetImage(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    return pPaint != nullptr ? PaintImageResult(pContext, pPaint->GetTargetImage()) : nullptr;
}

// The depth image is handed out as an ordinary Image under the same rules as the target, null
// included.
ODObject* PaintGetTargetZBuffer(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    return pPaint != nullptr ? PaintImageResult(pContext, pPaint->GetTargetZBuffer()) : nullptr;
}

ODObject* PaintGetViewPort(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    if (pPaint == nullptr) {
        return nullptr;
    }
    MGLRect view{};
    // The engine is asked before the argument is looked at. A context that cannot give its view
    // port answers false even for a null argument, and the error is raised just when there is a
    // result to store.
    if (pPaint->GetViewPort(&view) != 0) {
        return odNewBoolean(pContext, false);
    }
    ODObject* pRect = odArgument(ppArgs, nArgCount, 0);
    if (PaintIsNull(pRect)) {
        pContext->ThrowError(u"PaintContext.getViewPort の引数が null です",
                             u"NullPointerException");
        return nullptr;
    }
    // Fills the caller's Rect in place, which leaves the return value free to say whether that
    // happened.
    pRect->SetMemberInteger(pContext, u"x", view.x);
    pRect->SetMemberInteger(pContext, u"y", view.y);
    pRect->SetMemberInteger(pContext, u"w", view.width);
    pRect->SetMemberInteger(pContext, u"h", view.height);
    return odNewBoolean(pContext, true);
}

// The script images behind the engine context's target and depth image are
// kept alive by the paint context's script object while the engine holds
// them: a script may drop its own variables first, and the engine context
// uses its images until it is detached or destroyed (the keeps go after the
// engine object). Each attach replaces what the previous one kept.
std::vector<ODNativeObject*> PaintKeptTargets(ODObject* pThis, MGLPaintContextInterface* pPaint) {
    // Has to be called before the engine call, because the search starts from the images the
    // context answers with at that moment. Afterwards it would look for the new ones and miss the
    // keeps to be dropped.
    std::vector<ODNativeObject*> kept;
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    auto* pSelf = pTarget != nullptr ? vslDynamicCast<ODNativeObject>(pTarget) : nullptr;
    if (pSelf == nullptr) {
        return kept;
    }
    for (MGLImageObject* pImage : {pPaint->GetTargetImage(), pPaint->GetTargetZBuffer()}) {
        auto* pEngine = pImage != nullptr ? vslDynamicCast<SSystem::SObject>(pImage) : nullptr;
        // An image without a keep on this script object is passed over, so the later removal deals
        // just with keeps that were found.
        if (ODNativeObject* pKept =
                pEngine != nullptr ? pSelf->FindKeptNativeObject(pEngine) : nullptr) {
            kept.push_back(pKept);
        }
    }
    return kept;
}

void PaintReplaceKeptTargets(ODObject* pThis, const std::vector<ODNativeObject*>& old,
                             std::initializer_list<ODObject*> images) {
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    auto* pSelf = pTarget != nullptr ? vslDynamicCast<ODNativeObject>(pTarget) : nullptr;
    if (pSelf == nullptr) {
        return;
    }
    // The new holds first: an image kept before and again stays alive.
    for (ODObject* pImage : images) {
        // The object behind the reference is kept and not the reference itself, whose variable may
        // be set to something else later.
        ODObject* pImageTarget = pImage != nullptr ? pImage->Dereference() : nullptr;
        // Null entries stand for an image that was not given and are skipped, as are objects
        // without an engine image.
        if (pImageTarget != nullptr && odGetNative<MGLImageObject>(pImageTarget) != nullptr) {
            pSelf->AddReference(pImageTarget);
        }
    }
    for (ODNativeObject* pKept : old) {
        pSelf->RemoveReference(pKept);
    }
}

ODObject* PaintAttachTargetImage(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    if (pPaint == nullptr) {
        return nullptr;
    }
    ODObject* pTargetArg = odArgument(ppArgs, nArgCount, 0);
    ODObject* pDepthArg = odArgument(ppArgs, nArgCount, 1);
    // An argument that is not an image becomes null and is passed on as null; what that means for
    // the attach is left to the engine.
    MGLImageObject* pTarget = odGetNative<MGLImageObject>(pTargetArg);
    MGLImageObject* pDepth = odGetNative<MGLImageObject>(pDepthArg);
    ODObject* pViewArg = odArgument(ppArgs, nArgCount, 2);
    MGLRect view;
    const MGLRect* pView = nullptr;
    if (!PaintIsNull(pViewArg)) {
        // The rectangle is read member by member, and the engine gets its address. Without one it
        // gets null instead, not a rectangle of zeros.
        view = odReadRectMembers(pContext, pViewArg);
        pView = &view;
    }
    // Taken while the context still answers with its previous images.
    const std::vector<ODNativeObject*> old = PaintKeptTargets(pThis, pPaint);
    // The engine context holds the images it was given whatever it answers.
    const int n = pPaint->AttachTargetImage(pTarget, pDepth, pView);
    // An argument that gave no engine image is listed as null, so no unrelated script object is
    // kept alive by mistake.
    PaintReplaceKeptTargets(
        pThis, old,
        {pTarget != nullptr ? pTargetArg : nullptr, pDepth != nullptr ? pDepthArg : nullptr});
    return PaintBoolean(pContext, n);
}

ODObject* PaintDetachTargetImage(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    if (pPaint == nullptr) {
        return nullptr;
    }
    const std::vector<ODNativeObject*> old = PaintKeptTargets(pThis, pPaint);
    const int n = pPaint->DetachTargetImage();
    // Comes after the detach, since dropping the keeps earlier could delete an image the context
    // still points to. With no new images the exchange is a plain removal.
    PaintReplaceKeptTargets(pThis, old, {});
    return PaintBoolean(pContext, n);
}

// One body serves addTransformation and setTransformation; the template flag picks the error text
// and the engine call.
template <bool Add>
ODObject* PaintTransformation(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    if (pPaint == nullptr) {
        return nullptr;
    }
    ODObject* pAffine = odArgument(ppArgs, nArgCount, 0);
    // Tested before odReadAffine so that no matrix is read from a null. The engine's
    // transformation is left as it was.
    if (PaintIsNull(pAffine)) {
        pContext->ThrowError(Add ? u"PaintContext.addTransformation の引数が null です"
                                 : u"PaintContext.setTransformation の引数が null です",
                             u"NullPointerException");
        return nullptr;
    }
    const MGLAffine a = odReadAffine(pContext, pAffine);
    const uint32_t nTransparency = PaintUint(ppArgs, nArgCount, 1);
    return PaintBoolean(pContext, Add ? pPaint->AddTransformation(a, nTransparency)
                                      : pPaint->SetTransformation(a, nTransparency));
}

ODObject* PaintCurrentAffine(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    if (pPaint == nullptr) {
        return nullptr;
    }
    MGLAffine a;
    // As in getViewPort, the engine answers first, so its failure gives false before the argument
    // is tested.
    if (pPaint->CurrentAffine(&a) != 0) {
        return odNewBoolean(pContext, false);
    }
    ODObject* pAffine = odArgument(ppArgs, nArgCount, 0);
    if (PaintIsNull(pAffine)) {
        pContext->ThrowError(u"PaintContext.currentAffine の引数が null です",
                             u"NullPointerException");
        return nullptr;
    }
    // Writes into the caller's Affine rather than returning a new one, because the return value
    // carries success or failure.
    odWriteAffine(pContext, pAffine, a);
    return odNewBoolean(pContext, true);
}

// Returns the value itself and not a success flag, so null tells the script that `this` was
// refused.
ODObject* PaintCurrentTransparency(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                   int32_t) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    return pPaint != nullptr ? odNewInteger(pContext, pPaint->CurrentTransparency()) : nullptr;
}

// The method table holds plain function addresses, so the engine method is a template argument and
// each table entry gets its own instance. It fits interface methods that take no arguments and
// answer with an int status.
template <int (MGLPaintContextInterface::*Operation)()>
ODObject* PaintPlain(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    return pPaint != nullptr ? PaintBoolean(pContext, (pPaint->*Operation)()) : nullptr;
}

ODObject* PaintSetPaintFlags(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    // The table declares no return type for this method, so null is its normal result too. A
    // refused `this` has already raised.
    if (MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis)) {
        // The flags are 64 bits wide here and in getPaintFlags, unlike the flags argument of calls
        // such as drawThinLine, which is cut to 32.
        pPaint->SetPaintFlags(static_cast<uint64_t>(odArgInteger(ppArgs, nArgCount, 0, 0)));
    }
    return nullptr;
}

ODObject* PaintGetPaintFlags(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    // The cast keeps the bit pattern, so flags with bit 63 set come out as a negative long.
    return pPaint != nullptr ? odNewInteger(pContext, static_cast<int64_t>(pPaint->GetPaintFlags()))
                             : nullptr;
}

ODObject* PaintFillClearTarget(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    if (pPaint == nullptr) {
        return nullptr;
    }
    // 0xFF000000 is both the fallback here and the default in the method table, so the two have to
    // change together. The cast turns a negative script int back into its colour pattern.
    const auto nColor = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0xFF000000));
    const auto nFlags = static_cast<uint64_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
    return PaintBoolean(pContext, pPaint->FillClearTarget(nColor, nFlags));
}

// The end points are whole numbers here, while drawThinLines takes float points.
ODObject* PaintDrawThinLine(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    MGLDrawContextInterface* pDraw =
        PaintDrawInterface(ODPaintContextClass::CheckThis(pContext, pThis));
    if (pDraw == nullptr) {
        return nullptr;
    }
    return PaintBoolean(
        pContext,
        pDraw->DrawThinLine(PaintInt(ppArgs, nArgCount, 0), PaintInt(ppArgs, nArgCount, 1),
                            PaintInt(ppArgs, nArgCount, 2), PaintInt(ppArgs, nArgCount, 3),
                            PaintUint(ppArgs, nArgCount, 4), PaintDouble(ppArgs, nArgCount, 5),
                            PaintUint(ppArgs, nArgCount, 6)));
}

ODObject* PaintDrawThinLines(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    MGLDrawContextInterface* pDraw =
        PaintDrawInterface(ODPaintContextClass::CheckThis(pContext, pThis));
    if (pDraw == nullptr) {
        return nullptr;
    }
    // nLines + 1 points, counted in 64 bits.
    const uint32_t nLines = PaintUint(ppArgs, nArgCount, 1);
    // Declared in the caller so that copied points are still there during the engine call.
    std::vector<MGLVector2D> copy;
    const MGLVector2D* pPoints =
        PaintPoints(ppArgs, nArgCount, 0, 8 * (uint64_t{nLines} + 1), copy);
    // One error covers a null, a wrong type and a view too short for the count, as PaintPoints
    // does not tell them apart.
    if (pPoints == nullptr) {
        pContext->ThrowError(u"PaintContext.drawThinLines の引数が null です",
                             u"NullPointerException");
        return nullptr;
    }
    return PaintBoolean(
        pContext,
        pDraw->DrawThinLines(pPoints, nLines, PaintUint(ppArgs, nArgCount, 2),
                             PaintDouble(ppArgs, nArgCount, 3), PaintUint(ppArgs, nArgCount, 4)));
}

// drawEllipse and fillEllipse take the same arguments, so one body reads them and the flag picks
// the engine call. The script signature names the first two as the centre, so they are not a
// corner as in fillRectangle.
template <bool Fill>
ODObject* PaintEllipse(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    MGLDrawContextInterface* pDraw =
        PaintDrawInterface(ODPaintContextClass::CheckThis(pContext, pThis));
    if (pDraw == nullptr) {
        return nullptr;
    }
    const float x = PaintFloat(ppArgs, nArgCount, 0);
    const float y = PaintFloat(ppArgs, nArgCount, 1);
    const float w = PaintFloat(ppArgs, nArgCount, 2);
    const float h = PaintFloat(ppArgs, nArgCount, 3);
    const uint32_t nColor = PaintUint(ppArgs, nArgCount, 4);
    const double z = PaintDouble(ppArgs, nArgCount, 5);
    const uint32_t nFlags = PaintUint(ppArgs, nArgCount, 6);
    return PaintBoolean(pContext, Fill ? pDraw->FillEllipse(x, y, w, h, nColor, z, nFlags)
                                       : pDraw->DrawEllipse(x, y, w, h, nColor, z, nFlags));
}

// Built like PaintEllipse with two more numbers at positions 4 and 5, which moves colour, depth
// and flags on to 6, 7 and 8.
template <bool Fill>
ODObject* PaintArc(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                   int32_t nArgCount) {
    MGLDrawContextInterface* pDraw =
        PaintDrawInterface(ODPaintContextClass::CheckThis(pContext, pThis));
    if (pDraw == nullptr) {
        return nullptr;
    }
    const float x = PaintFloat(ppArgs, nArgCount, 0);
    const float y = PaintFloat(ppArgs, nArgCount, 1);
    const float w = PaintFloat(ppArgs, nArgCount, 2);
    const float h = PaintFloat(ppArgs, nArgCount, 3);
    // These are radFirst and radEnd in the script signature. They are passed on as given, without
    // being ordered or brought into a range.
    const float a0 = PaintFloat(ppArgs, nArgCount, 4);
    const float a1 = PaintFloat(ppArgs, nArgCount, 5);
    const uint32_t nColor = PaintUint(ppArgs, nArgCount, 6);
    const double z = PaintDouble(ppArgs, nArgCount, 7);
    const uint32_t nFlags = PaintUint(ppArgs, nArgCount, 8);
    return PaintBoolean(pContext, Fill ? pDraw->FillArc(x, y, w, h, a0, a1, nColor, z, nFlags)
                                       : pDraw->DrawArc(x, y, w, h, a0, a1, nColor, z, nFlags));
}

ODObject* PaintDrawBezier(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    MGLDrawContextInterface* pDraw =
        PaintDrawInterface(ODPaintContextClass::CheckThis(pContext, pThis));
    if (pDraw == nullptr) {
        return nullptr;
    }
    // The count is of points and not of segments, so nothing is added to it: 4 points take 32
    // bytes. A count of -1 asks for 34359738360 bytes instead of passing as a small number.
    const uint32_t nPoints = PaintUint(ppArgs, nArgCount, 1);
    std::vector<MGLVector2D> copy;
    const MGLVector2D* pPoints = PaintPoints(ppArgs, nArgCount, 0, 8 * uint64_t{nPoints}, copy);
    if (pPoints == nullptr) {
        pContext->ThrowError(u"PaintContext.drawBezier の引数が null です",
                             u"NullPointerException");
        return nullptr;
    }
    return PaintBoolean(
        pContext,
        pDraw->DrawBezier(pPoints, nPoints, PaintUint(ppArgs, nArgCount, 2),
                          PaintDouble(ppArgs, nArgCount, 3), PaintUint(ppArgs, nArgCount, 4)));
}

// Filling rectangles and polygons belongs to the paint interface itself, so no cast to the draw
// interface is needed and a null here means that `this` was refused.
ODObject* PaintFillRectangle(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    if (pPaint == nullptr) {
        return nullptr;
    }
    return PaintBoolean(
        pContext,
        pPaint->FillRectangle(PaintInt(ppArgs, nArgCount, 0), PaintInt(ppArgs, nArgCount, 1),
                              PaintInt(ppArgs, nArgCount, 2), PaintInt(ppArgs, nArgCount, 3),
                              PaintUint(ppArgs, nArgCount, 4), PaintDouble(ppArgs, nArgCount, 5),
                              PaintUint(ppArgs, nArgCount, 6)));
}

ODObject* PaintFillPolygon(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    if (pPaint == nullptr) {
        return nullptr;
    }
    // The engine receives a bare pointer and this count, so the view is checked against the count
    // before the call.
    const uint32_t nCount = PaintUint(ppArgs, nArgCount, 1);
    std::vector<MGLVector2D> copy;
    const MGLVector2D* pPoints = PaintPoints(ppArgs, nArgCount, 0, 8 * uint64_t{nCount}, copy);
    if (pPoints == nullptr) {
        pContext->ThrowError(u"PaintContext.fillPolygon の引数が null です",
                             u"NullPointerException");
        return nullptr;
    }
    return PaintBoolean(
        pContext,
        pPaint->FillPolygon(pPoints, nCount, PaintUint(ppArgs, nArgCount, 2),
                            PaintDouble(ppArgs, nArgCount, 3), PaintUint(ppArgs, nArgCount, 4)));
}

ODObject* PaintDrawImage(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    if (pPaint == nullptr) {
        return nullptr;
    }
    ODObject* pParam = odArgument(ppArgs, nArgCount, 0);
    // The record needs an object to read from, so a null raises. A missing source image or clip
    // does not; it goes on to the engine as null.
    if (PaintIsNull(pParam)) {
        pContext->ThrowError(u"PaintContext.drawImage の引数が null です", u"NullPointerException");
        return nullptr;
    }
    // Stays in scope through the draw call, because the parameter from Get points at the affine
    // and the vertices inside it.
    ODPaintParamRecord record;
    // False means that the vertex view holds fewer points than countVertex asks for, and nothing
    // is drawn.
    if (!record.Convert(pContext, pParam)) {
        return odNewBoolean(pContext, false);
    }
    MGLImageObject* pSource = odGetNative<MGLImageObject>(odArgument(ppArgs, nArgCount, 1));
    MGLRect clip;
    // `clip` is uninitialized until PaintClip fills it. That is sound because pClip is null
    // whenever it was not filled.
    const MGLRect* pClip = PaintClip(ppArgs, nArgCount, 2, &clip);
    return PaintBoolean(pContext, pPaint->DrawImage(record.Get(), pSource, pClip));
}

// Checks run in order: sizes, destination points, then the paint parameter. A mesh of 4 by 2 cells
// has 5 * 3 = 15 points and so needs 120 bytes in a view.
ODObject* PaintDrawMesh(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    MGLPaintContextInterface* pPaint = ODPaintContextClass::CheckThis(pContext, pThis);
    if (pPaint == nullptr) {
        return nullptr;
    }
    // (w + 1) x (h + 1) points counted in 64 bits; negative sizes fail.
    const int32_t nWidth = PaintInt(ppArgs, nArgCount, 2);
    const int32_t nHeight = PaintInt(ppArgs, nArgCount, 3);
    // Tested while the sizes are still signed. After the conversion to unsigned, -1 would look
    // like a very wide mesh.
    if (nWidth < 0 || nHeight < 0) {
        return nullptr;
    }
    const uint64_t nBytes = 8 * (uint64_t(nWidth) + 1) * (uint64_t(nHeight) + 1);
    // Two buffers, because both point lists may need copying and both are in use during the same
    // engine call.
    std::vector<MGLVector2D> dstCopy;
    std::vector<MGLVector2D> srcCopy;
    const MGLVector2D* pDst = PaintPoints(ppArgs, nArgCount, 0, nBytes, dstCopy);
    // The destination points are required. Without them the script gets null with no error raised
    // here.
    if (pDst == nullptr) {
        return nullptr;
    }
    // The source points may be null: the result is not tested, and the call is made with null in
    // their place.
    const MGLVector2D* pSrc = PaintPoints(ppArgs, nArgCount, 1, nBytes, srcCopy);
    ODObject* pParam = odArgument(ppArgs, nArgCount, 4);
    if (PaintIsNull(pParam)) {
        pContext->ThrowError(u"PaintContext.drawMesh の引数が null です", u"NullPointerException");
        return nullptr;
    }
    ODPaintParamRecord record;
    if (!record.Convert(pContext, pParam)) {
        return odNewBoolean(pContext, false);
    }
    // Not tested here either, so an argument that is not an image reaches the engine as null.
    MGLImageObject* pSource = odGetNative<MGLImageObject>(odArgument(ppArgs, nArgCount, 5));
    MGLRect clip;
    const MGLRect* pClip = PaintClip(ppArgs, nArgCount, 6, &clip);
    return PaintBoolean(
        pContext, pPaint->DrawMesh(pDst, pSrc, static_cast<uint32_t>(nWidth),
                                   static_cast<uint32_t>(nHeight), record.Get(), pSource, pClip));
}

// --- tables ---

ODClass* PaintNewParamClass(ODClass* pClassOfClass, const char16_t* pwszName) {
    return new ODPaintContextClass::PaintParamClass(pClassOfClass, pwszName);
}

// Makes the class that the signatures of drawImage and drawMesh name as PaintContext.PaintParam.
constexpr ODNestedClassEntry kPaintNested[] = {{u"PaintParam", &PaintNewParamClass}};

// The 32-bit patterns with bit 31 set are sign-extended.
constexpr int64_t PaintSigned(uint32_t n) {
    // The pattern 0x80000000 becomes -2147483648, the value a signed 32-bit int with the same bits
    // has, so the two compare equal. Left unsigned it would be 2147483648, which no such int can
    // hold.
    return static_cast<int64_t>(static_cast<int32_t>(n));
}

// Two 8-bit fields fill the upper half: paintMaskApply covers bits 16 to 23, paintMaskFunction
// bits 24 to 31, and the shifters move them down, as in 0x820000 >> 16 = 0x82. The other paint
// flags are single bits below them. The clear constants are a separate set for fillClearTarget:
// clearTargetZBuffer and paintWithZOrder are both 2, so the sets must not be mixed.
constexpr ODIntegerConstantEntry kPaintConstants[] = {
    {u"paintApplyColorAdd", 0x800000},
    {u"paintApplyColorMul", 0x820000},
    {u"paintApplyAlphaMul", 0x880000},
    {u"paintApplyColorMask", 0x890000},
    {u"paintMaskApply", 0xFF0000},
    {u"paintApplyShifter", 16},
    {u"paintFunctionAdd", PaintSigned(0x80000000)},
    {u"paintFunctionSub", PaintSigned(0x81000000)},
    {u"paintFunctionMul", PaintSigned(0x82000000)},
    {u"paintFunctionDiv", PaintSigned(0x83000000)},
    {u"paintFunctionMax", PaintSigned(0x84000000)},
    {u"paintFunctionMin", PaintSigned(0x85000000)},
    {u"paintFunctionMove", PaintSigned(0x88000000)},
    {u"paintMultipleByAlpha", PaintSigned(0x89000000)},
    {u"paintDstAlphaMask", PaintSigned(0x8A000000)},
    {u"paintMaskFunction", PaintSigned(0xFF000000)},
    {u"paintFunctionShifter", 24},
    {u"paintNoBlendAlpha", PaintSigned(0x88000000)},
    {u"paintNoProductOfAlpha", 0x880000},
    {u"paintWithZOrder", 2},
    {u"paintWithZOrderNoWrite", 4},
    {u"paintSmoothStretch", 16},
    {u"paintUnsmoothStretch", 32},
    {u"paintFixedPosition", 64},
    {u"paintPolygonShaped", 128},
    {u"paintDelayable", 256},
    {u"paintOrderNoCare", 512},
    {u"clearTargetColor", 1},
    {u"clearTargetZBuffer", 2},
};

// Shared by drawEllipse and fillEllipse. The order must match the positions 0 to 6 that
// PaintEllipse reads.
constexpr const char16_t* kPaintEllipseArguments =
    u"double xCenter, double yCenter, double rWidth, double rHeight, int argb, double z = 0.0, "
    u"int flags = 0";
// Shared by drawArc and fillArc, with the positions 0 to 8 that PaintArc reads. z and flags come
// last because they have defaults.
constexpr const char16_t* kPaintArcArguments =
    u"double xCenter, double yCenter, double rWidth, double rHeight, double radFirst, "
    u"double radEnd, int argb, double z = 0.0, int flags = 0";

// The argument text fixes which position a native reads, so text and native change together.
// Defaults such as z = 0.0 stand here and again as fallbacks in the argument readers. A null
// return type marks the constructor and setPaintFlags, which give nothing back.
constexpr ODNativeMethodEntry kPaintMethods[] = {
    {u"<init>", nullptr, u"", &PaintConstruct, kODMethodPlain},
    {u"getTargetImage", u"Image", u"", &PaintGetTargetImage, kODMethodConst},
    {u"getTargetZBuffer", u"Image", u"", &PaintGetTargetZBuffer, kODMethodConst},
    {u"getViewPort", u"boolean", u"Rect rctView", &PaintGetViewPort, kODMethodConst},
    {u"attachTargetImage", u"boolean", u"Image pImage, Image pZBuffer, Rect pView = null",
     &PaintAttachTargetImage, kODMethodPlain},
    {u"detachTargetImage", u"boolean", u"", &PaintDetachTargetImage, kODMethodPlain},
    {u"addTransformation", u"boolean", u"Affine af, int nTransparency", &PaintTransformation<true>,
     kODMethodPlain},
    {u"setTransformation", u"boolean", u"Affine af, int nTransparency", &PaintTransformation<false>,
     kODMethodPlain},
    {u"currentAffine", u"boolean", u"Affine af", &PaintCurrentAffine, kODMethodConst},
    {u"currentTransparency", u"int", u"", &PaintCurrentTransparency, kODMethodConst},
    {u"pushTransformation", u"boolean", u"",
     &PaintPlain<&MGLPaintContextInterface::PushTransformation>, kODMethodPlain},
    {u"popTransformation", u"boolean", u"",
     &PaintPlain<&MGLPaintContextInterface::PopTransformation>, kODMethodPlain},
    {u"resetTransformation", u"boolean", u"",
     &PaintPlain<&MGLPaintContextInterface::ResetTransformation>, kODMethodPlain},
    {u"setPaintFlags", nullptr, u"long nFlags", &PaintSetPaintFlags, kODMethodPlain},
    {u"getPaintFlags", u"long", u"", &PaintGetPaintFlags, kODMethodPlain},
    {u"fillClearTarget", u"boolean", u"int argb = 0xFF000000, long flags = 0",
     &PaintFillClearTarget, kODMethodPlain},
    {u"drawThinLine", u"boolean",
     u"int x0, int y0, int x1, int y1, int argb, double z = 0.0, int flags = 0", &PaintDrawThinLine,
     kODMethodPlain},
    {u"drawThinLines", u"boolean",
     u"Vector2D pLines, int nLines, int argb, double z = 0.0, int flags = 0", &PaintDrawThinLines,
     kODMethodPlain},
    {u"drawEllipse", u"boolean", kPaintEllipseArguments, &PaintEllipse<false>, kODMethodPlain},
    {u"drawArc", u"boolean", kPaintArcArguments, &PaintArc<false>, kODMethodPlain},
    {u"drawBezier", u"boolean",
     u"Vector2D pPoints, int nPoints, int argb, double z = 0.0, int flags = 0", &PaintDrawBezier,
     kODMethodPlain},
    {u"fillRectangle", u"boolean",
     u"int x, int y, int width, int height, int argb, double z = 0.0, int flags = 0",
     &PaintFillRectangle, kODMethodPlain},
    {u"fillPolygon", u"boolean",
     u"Vector2D vertices, int count, int argb, double z = 0.0, int flags = 0", &PaintFillPolygon,
     kODMethodPlain},
    {u"fillEllipse", u"boolean", kPaintEllipseArguments, &PaintEllipse<true>, kODMethodPlain},
    {u"fillArc", u"boolean", kPaintArcArguments, &PaintArc<true>, kODMethodPlain},
    {u"drawImage", u"boolean",
     u"PaintContext.PaintParam ppPaint, Image pSrcImage, Rect pSrcClip = null", &PaintDrawImage,
     kODMethodPlain},
    {u"drawMesh", u"boolean",
     u"Vector2D pDstMesh, Vector2D pSrcMesh, int widthMesh, int heightMesh, "
     u"PaintContext.PaintParam ppPaint, Image pSrcImage, Rect pSrcClip = null",
     &PaintDrawMesh, kODMethodPlain},
    {u"flush", u"boolean", u"", &PaintPlain<&MGLPaintContextInterface::Flush>, kODMethodPlain},
    {u"finish", u"boolean", u"", &PaintPlain<&MGLPaintContextInterface::Finish>, kODMethodPlain},
};

// Defines a member of the prototype (the value's count is taken over).
void PaintDefineMember(ODContext* pContext, ODObject* pPrototype, const char16_t* pwszName,
                       ODObject* pValue) {
    // The defined member comes back with a count for the caller. It is dropped at once, as the
    // prototype holds the member itself.
    ODObject* pMember = pPrototype->DefineMember(pContext, pwszName, pValue);
    if (pMember != nullptr) {
        pContext->ReleaseObject(pMember);
    }
}

}  // namespace

// --- PaintContext.PaintParam ---

ODPaintContextClass::PaintParamClass::PaintParamClass(ODClass* pClassOfClass,
                                                      const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODPaintContextClass::PaintParamClass::~PaintParamClass() = default;

// A PaintParam has no engine object behind it, so its prototype is a generic object with plain
// members. Convert reads them by these names, and a renamed member here would no longer be found
// there.
void ODPaintContextClass::PaintParamClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODGenericObject(this);
    ODObject* pOld = m_pPrototype;
    // The new prototype is in place before the old one is released, so the field does not point at
    // a released object in between.
    m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
    // The integers are made 64 bits wide, and Convert narrows them to 32 when it fills the engine
    // parameter.
    PaintDefineMember(pContext, pPrototype, u"nFlags",
                      pContext->NewInteger(0, ODInteger::widthS64));
    // Starts with a Point object behind it, so a script can set ptPaint.x straight away. pAffine
    // below starts as null and has to be given an Affine first.
    PaintDefineMember(
        pContext, pPrototype, u"ptPaint",
        pContext->NewPointer(pContext->NewObject(u"Point"), pContext->FindClass(u"Point")));
    PaintDefineMember(pContext, pPrototype, u"nTransparency",
                      pContext->NewInteger(0, ODInteger::widthS64));
    PaintDefineMember(pContext, pPrototype, u"zOrder", pContext->NewNumber(0.0));
    PaintDefineMember(pContext, pPrototype, u"rgbColorParam",
                      pContext->NewInteger(0, ODInteger::widthS64));
    PaintDefineMember(pContext, pPrototype, u"pAffine",
                      pContext->NewPointer(nullptr, pContext->FindClass(u"Affine")));
    // Starts as a Float32Pointer object. While countVertex is 0, Convert does not look at it, so
    // it needs no data until a script sets a count.
    PaintDefineMember(pContext, pPrototype, u"pVertices", pContext->NewObject(u"Float32Pointer"));
    PaintDefineMember(pContext, pPrototype, u"countVertex",
                      pContext->NewInteger(0, ODInteger::widthS64));
}

// --- PaintContext ---

ODPaintContextClass::ODPaintContextClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODPaintContextClass::~ODPaintContextClass() = default;

void ODPaintContextClass::DefineMembers(ODContext* pContext) {
    // The prototype comes first, so the class already has one when its members are declared.
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.nested = kPaintNested;
    declaration.integers = kPaintConstants;
    declaration.methods = kPaintMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

// Asks for the interface and not for the MGLPaintContext class the constructor makes, so the
// natives rest on the interface alone.
MGLPaintContextInterface* ODPaintContextClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLPaintContextInterface>(pContext, pThis, u"PaintContext");
}

}  // namespace Ondrel
