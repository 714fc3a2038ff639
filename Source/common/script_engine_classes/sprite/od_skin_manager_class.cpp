// "SkinManager".
#include "common/script_engine_classes/sprite/od_skin_manager_class.h"

#include "common/script/od_context.h"
#include "common/script/od_native_object.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/od_stream_reading.h"
#include "common/script_engine_classes/sprite/od_shape_sprite_classes.h"
#include "common/sprite/mglx_sprite_formed.h"
#include "common/sprite/mglx_text_style.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"

// Gives scripts a native skin manager: each method converts its script arguments, calls the
// manager and turns the result into a script value. Apart from the constructor, the methods
// resolve `this` through CheckThis first and stop when it yields null. Results differ in
// ownership: images are lent, formed pages pass to the script, and text styles are copied into a
// new object. The method table ties script names to functions, and DefineMembers registers it.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSkinManagerClass, "Ondrel::ODSkinManagerClass", Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLSkinManager;
using SSystem::SString;

namespace {

// Goes into the raised errors as the class name, so it has to match the name scripts use.
constexpr const char16_t* kSkinName = u"SkinManager";

#define SKIN_NATIVE(NAME)                                       \
    ODObject* NAME(ODContext* pContext, void*, ODObject* pThis, \
                   [[maybe_unused]] ODObject** ppArgs, [[maybe_unused]] int32_t nArgCount)

// Declares pSkin and may return from the enclosing function, so it belongs at the top, before any
// argument is read, and only in functions that return a pointer.
#define SKIN_THIS()                                                         \
    MGLSkinManager* pSkin = ODSkinManagerClass::CheckThis(pContext, pThis); \
    if (pSkin == nullptr) {                                                 \
        return nullptr;                                                     \
    }

// fStaticRsrc: argument 1 when the call passed more than one argument.
bool SkinStaticFlag(ODObject** ppArgs, int32_t nArgCount) {
    return nArgCount > 1 && odArgBoolean(ppArgs, nArgCount, 1, false);
}

SKIN_NATIVE(SkinConstruct) {
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kSkinName)) {
        // The manager is created only once `this` has passed the check, so a failed check leaves
        // nothing to free.
        odAttachOwned(pObject, new MGLSkinManager);
    }
    return nullptr;
}

SKIN_NATIVE(SkinLoadSkinFile) {
    SKIN_THIS();
    SString strFile;
    odArgString(ppArgs, nArgCount, 0, strFile);
    // LoadSkinFile reports success as 0; the comparison turns that into true for the script.
    return odNewBoolean(pContext,
                        pSkin->LoadSkinFile(strFile, SkinStaticFlag(ppArgs, nArgCount)) == 0);
}

// Both overloads: an InputStream or a RandomAccessFile.
SKIN_NATIVE(SkinReadSkinFile) {
    SKIN_THIS();
    // Both stream classes are reached through SFileInterface, which is why one body can serve both
    // overloads.
    auto* pFile = odGetNative<SSystem::SFileInterface>(odArgument(ppArgs, nArgCount, 0));
    if (pFile == nullptr) {
        odThrowArgumentClassError(pContext, kSkinName, u"readSkinFile", u"InputStream");
        return nullptr;
    }
    // Read from a memory copy of the stream's rest: an InputStream's reads
    // end at a 0x1A byte, which the archive's signature holds.
    SSystem::SSmartBuffer copy;
    // A failed copy also drops the resources of the skin loaded before, so after this false the
    // script must not count on the earlier skin. The manager supplies the size limit for the copy.
    if (!odReadStreamRest(pFile, copy, pSkin->GetMaxUnseekableBytes())) {
        pSkin->RemoveSkinResource();
        return odNewBoolean(pContext, false);
    }
    return odNewBoolean(pContext,
                        pSkin->ReadSkinFile(&copy, SkinStaticFlag(ppArgs, nArgCount)) == 0);
}

SKIN_NATIVE(SkinCleanupResource) {
    SKIN_THIS();
    pSkin->CleanupResource();
    return nullptr;
}

SKIN_NATIVE(SkinRemoveSkinResource) {
    SKIN_THIS();
    pSkin->RemoveSkinResource();
    return nullptr;
}

SKIN_NATIVE(SkinGetImageAs) {
    SKIN_THIS();
    SString strID;
    odArgString(ppArgs, nArgCount, 0, strID);
    // A lookup that finds no image gives the script null and raises nothing.
    MirelGL::MGLImageObject* pImage = pSkin->GetImage(strID.GetText());
    // Borrowed: the skin keeps the image.
    return pImage != nullptr ? odNewNativeObject(pContext, u"Image", pImage, false) : nullptr;
}

SKIN_NATIVE(SkinGetTextStyleAs) {
    SKIN_THIS();
    SString strID;
    odArgString(ppArgs, nArgCount, 0, strID);
    const SSystem::SXMLDocument* pElement = pSkin->FindStyle(strID.GetText());
    if (pElement == nullptr) {
        return nullptr;
    }
    // The face name is read into strFace, apart from the record, so the holder has to live until
    // TextStyleFromRecord has run.
    MirelGL::MGLTextStyle style;
    SString strFace;
    MirelGL::MGLTextStyle::ReadXML(&style, strFace, pElement);
    // The script gets a copy made from the local record: changing the object leaves the skin's own
    // style element as it was, and a second call starts from the element again.
    ODObject* pObject = pContext->NewObject(u"TextSprite.TextStyle");
    if (pObject != nullptr) {
        ODTextSpriteClass::TextStyleFromRecord(pContext, style, pObject);
    }
    return pObject;
}

SKIN_NATIVE(SkinCreateFormedPage) {
    SKIN_THIS();
    SString strID;
    odArgString(ppArgs, nArgCount, 0, strID);
    // The page is wrapped as a plain "Sprite", so scripts handle it with the Sprite methods.
    MirelGL::MGLSpriteFormed* pPage = pSkin->CreateFormedPage(strID.GetText());
    // Owned by the new script object.
    return pPage != nullptr ? odNewNativeObject(pContext, u"Sprite", pPage, true) : nullptr;
}

#undef SKIN_THIS
#undef SKIN_NATIVE

// The signature strings declare the parameters and defaults that scripts see, while the functions
// pick arguments by position. A change in parameter order or default must therefore be made in
// both places.
constexpr ODNativeMethodEntry kSkinMethods[] = {
    {u"<init>", nullptr, u"", &SkinConstruct, kODMethodPlain},
    {u"loadSkinFile", u"boolean", u"String file, boolean fStaticRsrc = false", &SkinLoadSkinFile,
     kODMethodPlain},
    {u"readSkinFile", u"boolean", u"InputStream is, boolean fStaticRsrc = false", &SkinReadSkinFile,
     kODMethodPlain},
    {u"readSkinFile", u"boolean", u"RandomAccessFile raf, boolean fStaticRsrc = false",
     &SkinReadSkinFile, kODMethodPlain},
    {u"cleanupResource", nullptr, u"", &SkinCleanupResource, kODMethodPlain},
    {u"removeSkinResource", nullptr, u"", &SkinRemoveSkinResource, kODMethodPlain},
    {u"getImageAs", u"Image", u"String id", &SkinGetImageAs, kODMethodConst},
    {u"getTextStyleAs", u"TextSprite.TextStyle", u"String id", &SkinGetTextStyleAs, kODMethodConst},
    {u"createFormedPage", u"Sprite", u"String id", &SkinCreateFormedPage, kODMethodPlain},
};

}  // namespace

ODSkinManagerClass::ODSkinManagerClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODSkinManagerClass::~ODSkinManagerClass() = default;

void ODSkinManagerClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    // Only the methods are filled in; this class declares nothing else.
    declaration.methods = kSkinMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

MGLSkinManager* ODSkinManagerClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLSkinManager>(pContext, pThis, kSkinName);
}

}  // namespace Ondrel
