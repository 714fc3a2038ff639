// "ImageComposition" and "ImageComposition.Layer".
#include "common/script_engine_classes/graphics/od_image_composition_class.h"

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/image/mgl_codec_registry.h"
#include "common/image/mgl_geometry.h"
#include "common/script/od_context.h"
#include "common/script/od_native_object.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/graphics/od_image_class.h"
#include "common/script_engine_classes/od_debug_report.h"
#include "common/script_engine_classes/od_stream_reading.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"

// Exposes a layered PSD picture to scripts. A script object owns one engine composition through a
// holder; loading fills that composition, and the queries hand out layer objects that borrow from
// its flat list, its root list or a layer's child list. Natives start with CheckThis, which turns
// the script's `this` into the engine object or raises. Script pointers into locked layer pixels
// must be taken back before the layers go, so the loaders and the holder's destructor detach them
// first. DefineMembers binds the tables in stages, because some signatures name classes that must
// exist first.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODImageCompositionClass, "Ondrel::ODImageCompositionClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODImageCompositionClass::LayerClass,
                      "Ondrel::ODImageCompositionClass::LayerClass", Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLImageComposition;
using Layer = MirelGL::MGLImageComposition::Layer;
using SSystem::SString;

namespace {

// Takes back the locked-buffer pointers of every layer of the composition.
void CompositionDetachLayerViews(MGLImageComposition* pComposition) {
    // Walks the flat list rather than the root list, because layers inside groups are in the flat
    // list too. An empty composition leaves nothing to do.
    for (uint32_t i = 0; i < pComposition->m_arrayLayer.GetLength(); ++i) {
        odDetachImageLockViews(pComposition->m_arrayLayer.GetAt(i));
    }
}

// A holder that owns a composition and takes back its layers' locked-buffer
// pointers before the layers go.
class CompositionOwningHolder : public SSystem::SSmartObject {
public:
    // The base takes over the composition; the typed pointer beside it serves the destructor's
    // walk over the layers.
    explicit CompositionOwningHolder(MGLImageComposition* pComposition)
        : SSmartObject(pComposition), m_pComposition(pComposition) {}
    // This body runs before the base class destructor, so the layers still exist while their
    // pointers are taken back. Detaching after the base had let the composition go would walk
    // deleted layers.
    ~CompositionOwningHolder() override { CompositionDetachLayerViews(m_pComposition); }
    // A copy would run the teardown twice for one composition, so copying is ruled out.
    CompositionOwningHolder(const CompositionOwningHolder&) = delete;
    CompositionOwningHolder& operator=(const CompositionOwningHolder&) = delete;

private:
    // Not a second owner: ownership sits in the base, and this is the same address kept with its
    // type.
    MGLImageComposition* m_pComposition;
};

// A new layer object that borrows the layer (the composition owns it).
ODObject* CompositionLayerObject(ODContext* pContext, Layer* pLayer) {
    // A null layer becomes a script null without raising. The indexed queries meet it when the
    // index is out of range, getParent when the layer has no parent.
    if (pLayer == nullptr) {
        return nullptr;
    }
    // The final false leaves the layer with its composition, so dropping the script object does
    // not delete it. Two calls for one index give two script objects over the same layer.
    return odNewNativeObject(pContext, u"ImageComposition.Layer", pLayer, false);
}

// The entry at an index compared as unsigned 32 bits; null out of range.
template <class Array>
Layer* CompositionEntry(const Array& array, ODObject** ppArgs, int32_t nArgCount) {
    // A missing argument counts as index 0. With three layers, index 2 gives the last one, while
    // -1 turns into 4294967295, fails the comparison just as 3 does and gives null.
    const auto nIndex = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    return nIndex < array.GetLength() ? array.GetAt(nIndex) : nullptr;
}

// --- ImageComposition ---

ODObject* CompositionConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    // When the check refuses `this`, nothing is allocated. Otherwise the script object gets a new
    // composition, which loadPsdFile or readPsdFile fills later.
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, u"ImageComposition")) {
        pObject->m_native.SetTarget(new CompositionOwningHolder(new MGLImageComposition));
    }
    return nullptr;
}

// Loads by path with the engine's own reader. A file that cannot be read is reported and answered
// with false, so scripts have to test the result.
ODObject* CompositionLoadPsdFile(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    MGLImageComposition* pComposition = ODImageCompositionClass::CheckThis(pContext, pThis);
    if (pComposition == nullptr) {
        return nullptr;
    }
    SString strPath;
    odArgString(ppArgs, nArgCount, 0, strPath);
    // Has to come before LoadFile, which replaces the layers: script pointers into their pixels
    // would otherwise outlive the memory. The pointers are gone even when the load then fails, so
    // a script must lock again.
    CompositionDetachLayerViews(pComposition);
    // The engine answers 0 for success, the reverse of the boolean the script gets.
    if (pComposition->LoadFile(strPath.GetText()) != 0) {
        odReportLoadFailure(pContext, "ImageComposition.loadPsdFile", strPath.GetText(),
                            "the PSD reader does not read it");
        return odNewBoolean(pContext, false);
    }
    return odNewBoolean(pContext, true);
}

// Both readPsdFile overloads: the argument's engine object must be a file
// interface.
ODObject* CompositionReadPsdFile(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    MGLImageComposition* pComposition = ODImageCompositionClass::CheckThis(pContext, pThis);
    if (pComposition == nullptr) {
        return nullptr;
    }
    // Gives null for a missing argument as well as for an object whose engine side is not a file
    // interface. Both raise the same error and leave the layers untouched.
    auto* pFile = odGetNative<SSystem::SFileInterface>(odArgument(ppArgs, nArgCount, 0));
    if (pFile == nullptr) {
        pContext->ThrowError(u"ImageComposition.readPsdFile の引数が null です");
        return nullptr;
    }
    // Done after the argument check, so a refused argument costs the script none of its locked
    // buffers.
    CompositionDetachLayerViews(pComposition);
    // Read from a memory copy of the stream's rest: an InputStream's reads
    // end at a 0x1A byte, which the layers' data may hold.
    SSystem::SSmartBuffer copy;
    // The size of the copy is bounded by the decoder manager's limit for streams that cannot seek.
    // On failure the composition is not asked to read, so its layers stay as they were.
    if (!odReadStreamRest(pFile, copy, MirelGL::MGLImageDecoderManager::m_nMaxUnseekableBytes)) {
        return odNewBoolean(pContext, false);
    }
    return odNewBoolean(pContext, pComposition->ReadFile(&copy) == 0);
}

// Builds a new Size from the two fields, so changing the result in a script does not change the
// canvas.
ODObject* CompositionGetCanvasSize(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                   int32_t) {
    MGLImageComposition* pComposition = ODImageCompositionClass::CheckThis(pContext, pThis);
    if (pComposition == nullptr) {
        return nullptr;
    }
    const ODResultMember members[] = {{u"w", static_cast<double>(pComposition->m_nWidth), true},
                                      {u"h", static_cast<double>(pComposition->m_nHeight), true}};
    return odNewStructure(pContext, u"Size", members);
}

// This is the bound for getLayerAt and not for getLayerTreeAt, which counts another list.
ODObject* CompositionGetLayerCount(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                   int32_t) {
    MGLImageComposition* pComposition = ODImageCompositionClass::CheckThis(pContext, pThis);
    return pComposition != nullptr ? odNewInteger(pContext, pComposition->m_arrayLayer.GetLength())
                                   : nullptr;
}

// Indexes the flat list, where a group's members stand beside the group record; getType tells the
// records apart.
ODObject* CompositionGetLayerAt(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    MGLImageComposition* pComposition = ODImageCompositionClass::CheckThis(pContext, pThis);
    if (pComposition == nullptr) {
        return nullptr;
    }
    return CompositionLayerObject(pContext,
                                  CompositionEntry(pComposition->m_arrayLayer, ppArgs, nArgCount));
}

// Counts the roots of the tree. Layers inside groups are reached from there with getChildrenCount
// and getChildAt.
ODObject* CompositionGetLayerTreeCount(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                       int32_t) {
    MGLImageComposition* pComposition = ODImageCompositionClass::CheckThis(pContext, pThis);
    return pComposition != nullptr ? odNewInteger(pContext, pComposition->m_arrayRoot.GetLength())
                                   : nullptr;
}

// Takes an index below getLayerTreeCount. The same number given to getLayerAt can mean a different
// layer.
ODObject* CompositionGetLayerTreeAt(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                    int32_t nArgCount) {
    MGLImageComposition* pComposition = ODImageCompositionClass::CheckThis(pContext, pThis);
    if (pComposition == nullptr) {
        return nullptr;
    }
    return CompositionLayerObject(pContext,
                                  CompositionEntry(pComposition->m_arrayRoot, ppArgs, nArgCount));
}

// --- ImageComposition.Layer ---

ODObject* LayerConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    // The script may pass a reference, so the object behind it is what gets tested and filled.
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    auto* pObject = pTarget != nullptr ? vslDynamicCast<ODNativeObject>(pTarget) : nullptr;
    if (pObject == nullptr) {
        odThrowThisText(
            pContext,
            u"ImageComposition.Layer.<init> の this が ImageComposition.Layer ではありません");
        return nullptr;
    }
    // This layer is made apart from a composition and belongs to the script object. It is attached
    // as an image, so its holder takes back locked-buffer pointers before the layer is deleted.
    // The result needs no handling, as a failed attach has already deleted the layer.
    odAttachOwnedImage(pObject, new Layer);
    return nullptr;
}

// The parent is borrowed like other layers handed out by the queries. A layer without a parent
// gives null, which is how a script walking upwards knows to stop.
ODObject* LayerGetParent(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    Layer* pLayer = ODImageCompositionClass::LayerClass::CheckThis(pContext, pThis);
    return pLayer != nullptr ? CompositionLayerObject(pContext, pLayer->m_pParent) : nullptr;
}

ODObject* LayerGetName(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    Layer* pLayer = ODImageCompositionClass::LayerClass::CheckThis(pContext, pThis);
    return pLayer != nullptr ? odNewString(pContext, pLayer->strName) : nullptr;
}

// Hands over the engine's number unchanged, for comparison with the layer constants of
// ImageComposition.
ODObject* LayerGetType(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    Layer* pLayer = ODImageCompositionClass::LayerClass::CheckThis(pContext, pThis);
    return pLayer != nullptr ? odNewInteger(pContext, pLayer->nSectionType) : nullptr;
}

// Comes straight from the layer record without a look at the pixels; layerSizeOf is the query that
// measures them.
ODObject* LayerGetPosition(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    Layer* pLayer = ODImageCompositionClass::LayerClass::CheckThis(pContext, pThis);
    if (pLayer == nullptr) {
        return nullptr;
    }
    const ODResultMember members[] = {{u"x", static_cast<double>(pLayer->x), true},
                                      {u"y", static_cast<double>(pLayer->y), true}};
    return odNewStructure(pContext, u"Point", members);
}

// The value is passed on as it is, so one that matches none of the blend constants still reaches
// the script.
ODObject* LayerGetBlendMode(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    Layer* pLayer = ODImageCompositionClass::LayerClass::CheckThis(pContext, pThis);
    return pLayer != nullptr ? odNewInteger(pContext, pLayer->nBlendMode) : nullptr;
}

ODObject* LayerIsVisible(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    Layer* pLayer = ODImageCompositionClass::LayerClass::CheckThis(pContext, pThis);
    return pLayer != nullptr ? odNewBoolean(pContext, pLayer->fVisible) : nullptr;
}

ODObject* LayerGetTransparency(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    Layer* pLayer = ODImageCompositionClass::LayerClass::CheckThis(pContext, pThis);
    return pLayer != nullptr ? odNewInteger(pContext, pLayer->nTransparency) : nullptr;
}

// Counts direct children; deeper layers are counted by their own parents.
ODObject* LayerGetChildrenCount(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    Layer* pLayer = ODImageCompositionClass::LayerClass::CheckThis(pContext, pThis);
    return pLayer != nullptr ? odNewInteger(pContext, pLayer->m_arrayChild.GetLength()) : nullptr;
}

// Follows the index rule of the composition's lists, so a layer without children gives null for
// index 0.
ODObject* LayerGetChildAt(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    Layer* pLayer = ODImageCompositionClass::LayerClass::CheckThis(pContext, pThis);
    if (pLayer == nullptr) {
        return nullptr;
    }
    return CompositionLayerObject(pContext,
                                  CompositionEntry(pLayer->m_arrayChild, ppArgs, nArgCount));
}

ODObject* LayerSizeOf(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                      int32_t nArgCount) {
    Layer* pLayer = ODImageCompositionClass::LayerClass::CheckThis(pContext, pThis);
    if (pLayer == nullptr) {
        return nullptr;
    }
    MirelGL::MGLBoundRect bounds{};
    // Without an argument the threshold is 0. The cast makes a negative one huge: -1 becomes
    // 4294967295.
    const auto nThreshold = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    // A layer for which no bounds are found gives null without raising, so scripts must test the
    // result before using it.
    if (!MGLImageComposition::GetLayerBounds(&bounds, pLayer, nThreshold)) {
        return nullptr;
    }
    // The edges are inclusive, hence the + 1: left 10 and right 19 make a width of 10. Widening to
    // 64 bits first keeps the subtraction from overflowing for edges as far apart as -2000000000
    // and 2000000000.
    const int64_t nWidth = int64_t{bounds.right} - bounds.left + 1;
    const int64_t nHeight = int64_t{bounds.bottom} - bounds.top + 1;
    const ODResultMember members[] = {{u"x", static_cast<double>(bounds.left), true},
                                      {u"y", static_cast<double>(bounds.top), true},
                                      {u"w", static_cast<double>(nWidth), true},
                                      {u"h", static_cast<double>(nHeight), true}};
    return odNewStructure(pContext, u"Rect", members);
}

// --- tables ---

ODClass* CompositionNewLayerClass(ODClass* pClassOfClass, const char16_t* pwszName) {
    return new ODImageCompositionClass::LayerClass(pClassOfClass, pwszName);
}

// Pairs the nested name with its factory, which is how ImageComposition.Layer comes to exist when
// the outer class declares its members.
constexpr ODNestedClassEntry kCompositionNested[] = {{u"Layer", &CompositionNewLayerClass}};

// Scripts compare the blend values with getBlendMode and the layer values with getType. Both
// methods return engine numbers unconverted, so neither set can be renumbered here alone. The
// blend values stay below 0x80000000 and are therefore positive in a script int.
constexpr ODIntegerConstantEntry kCompositionConstants[] = {
    {u"blendPass", 0x70617373},
    {u"blendNormal", 0x6E6F726D},
    {u"blendDarken", 0x6461726B},
    {u"blendLighten", 0x6C697465},
    {u"blendHue", 0x68756520},
    {u"blendSat", 0x73617420},
    {u"blendColor", 0x636F6C72},
    {u"blendLuminosity", 0x6C756D20},
    {u"blendMultiply", 0x6D756C20},
    {u"blendDivision", 0x64697620},
    {u"blendAddition", 0x6C646467},
    {u"blendSubtraction", 0x66737562},
    {u"blendScreen", 0x7363726E},
    {u"blendDissolve", 0x64697373},
    {u"blendOverlay", 0x6F766572},
    {u"blendHardLight", 0x684C6974},
    {u"blendSoftLight", 0x734C6974},
    {u"blendDifference", 0x64696666},
    {u"layerNormal", 0},
    {u"layerBackground", 1},
    {u"layerGroup", 2},
    {u"layerEndOfGroup", 3},
};

// The argument text fixes the positions the natives read, so text and native change together. The
// queries are marked const; the constructor and the loaders, which change the object, are plain.
constexpr ODNativeMethodEntry kCompositionMethods[] = {
    {u"<init>", nullptr, u"", &CompositionConstruct, kODMethodPlain},
    {u"loadPsdFile", u"boolean", u"String file", &CompositionLoadPsdFile, kODMethodPlain},
    {u"readPsdFile", u"boolean", u"InputStream is", &CompositionReadPsdFile, kODMethodPlain},
    {u"getCanvasSize", u"Size", u"", &CompositionGetCanvasSize, kODMethodConst},
    {u"getLayerCount", u"int", u"", &CompositionGetLayerCount, kODMethodConst},
    {u"getLayerAt", u"ImageComposition.Layer", u"int index", &CompositionGetLayerAt,
     kODMethodConst},
    {u"getLayerTreeCount", u"int", u"", &CompositionGetLayerTreeCount, kODMethodConst},
    {u"getLayerTreeAt", u"ImageComposition.Layer", u"int index", &CompositionGetLayerTreeAt,
     kODMethodConst},
};

// The overload over the random-access file class, declared when that class
// is installed.
constexpr ODNativeMethodEntry kCompositionRandomAccessMethods[] = {
    {u"readPsdFile", u"boolean", u"RandomAccessFile file", &CompositionReadPsdFile, kODMethodPlain},
};

// Pixel methods are not listed, because the class gets them from its base, Image. getChildrenCount
// returns an int and can stand here, while getChildAt names the layer class and waits in the next
// table.
constexpr ODNativeMethodEntry kLayerMethods[] = {
    {u"<init>", nullptr, u"", &LayerConstruct, kODMethodPlain},
    {u"getName", u"String", u"", &LayerGetName, kODMethodConst},
    {u"getType", u"int", u"", &LayerGetType, kODMethodConst},
    {u"getPosition", u"Point", u"", &LayerGetPosition, kODMethodConst},
    {u"getBlendMode", u"int", u"", &LayerGetBlendMode, kODMethodConst},
    {u"isVisible", u"boolean", u"", &LayerIsVisible, kODMethodConst},
    {u"getTransparency", u"int", u"", &LayerGetTransparency, kODMethodConst},
    {u"getChildrenCount", u"int", u"", &LayerGetChildrenCount, kODMethodConst},
    {u"layerSizeOf", u"Rect", u"int nThreshold = 0", &LayerSizeOf, kODMethodConst},
};

// The layer methods that return layers: declared once the layer class is
// defined as "ImageComposition.Layer", so that their return type resolves.
constexpr ODNativeMethodEntry kLayerTreeMethods[] = {
    {u"getParent", u"ImageComposition.Layer", u"", &LayerGetParent, kODMethodConst},
    {u"getChildAt", u"ImageComposition.Layer", u"int index", &LayerGetChildAt, kODMethodConst},
};

}  // namespace

// --- ImageComposition.Layer ---

ODImageCompositionClass::LayerClass::LayerClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODImageCompositionClass::LayerClass::~LayerClass() = default;

// The base has to be set before ODClass::Initialize runs, so that the set-up starts with Image in
// place. Image must be known to the context by then; if it is not, the class is initialized
// without that base.
void ODImageCompositionClass::LayerClass::Initialize(ODContext* pContext) {
    if (ODClass* pImage = pContext != nullptr ? pContext->FindClass(u"Image") : nullptr) {
        SetBaseClass(pContext, pImage);
    }
    ODClass::Initialize(pContext);
}

// Leaves out the methods whose signatures name the layer class itself; the outer class adds them
// once that name can be found.
void ODImageCompositionClass::LayerClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.methods = kLayerMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

// Asks for Layer and not for MGLImageObject, since the natives read fields such as strName and
// m_arrayChild that belong to a layer.
Layer* ODImageCompositionClass::LayerClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<Layer>(pContext, pThis, u"ImageComposition.Layer");
}

// --- ImageComposition ---

ODImageCompositionClass::ODImageCompositionClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODImageCompositionClass::~ODImageCompositionClass() = default;

// The order counts: the first declaration creates the nested layer class, and the lookups after it
// depend on what the context knows at that point.
void ODImageCompositionClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.nested = kCompositionNested;
    declaration.integers = kCompositionConstants;
    declaration.methods = kCompositionMethods;
    odDeclareClassMembers(this, pContext, declaration);
    // The lookup uses the full nested name. If it fails, getParent and getChildAt are left out and
    // the other members remain.
    if (ODClass* pLayer = pContext->FindClass(u"ImageComposition.Layer")) {
        ODClassDeclaration tree;
        tree.methods = kLayerTreeMethods;
        odDeclareClassMembers(pLayer, pContext, tree);
    }
    // The overload's signature names RandomAccessFile, so it is added just when that class is
    // known at this moment. Both overloads lead to CompositionReadPsdFile, which works on the
    // engine's file interface.
    if (pContext->FindClass(u"RandomAccessFile") != nullptr) {
        ODClassDeclaration randomAccess;
        randomAccess.methods = kCompositionRandomAccessMethods;
        odDeclareClassMembers(this, pContext, randomAccess);
    }
}

// Null means that an error is already raised, so the natives return at once and add no message.
MGLImageComposition* ODImageCompositionClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLImageComposition>(pContext, pThis, u"ImageComposition");
}

}  // namespace Ondrel
