/*
 * Saves script values as records and builds them again, in a binary form on a file and in an XML
 * form on an element. Writing picks a tag or element name from the value and hands the body to the
 * value's own writer; reading makes an empty value from that tag or name, then lets it fill
 * itself. Names outside the built-in kinds are resolved through the global table of record
 * services, whose default finder admits only restorable classes. Framed binary records carry a
 * length in front, so a reader can step past a body it could not use. Body functions share a
 * nesting guard, which bounds how deep values inside values may go.
 */
#include "common/script/od_object_record.h"

#include <cstdint>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_nesting.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"

namespace Ondrel {

using SSystem::SFileInterface;
using SSystem::SString;
using SSystem::SXMLDocument;

namespace {

// Restoring makes an instance of a class named in outside data and runs its
// constructor; bound classes open files, windows and sockets. Only value
// types, arrays, HashMaps, classes declared by scripts and classes that
// declare themselves restorable are restored: a script-declared class is a
// plain class object that is not native.
bool IsRestorableClass(ODContext* pContext, ODClass* pClass) {
    if (pClass == nullptr) {
        return false;
    }
    if (pClass->IsRestorable()) {
        return true;
    }
    // This compares for equality rather than casting, so a class object whose own type derives
    // from ODClass does not pass here and has to qualify through one of the other tests.
    if (pClass->GetRuntimeClass() == &ODClass::m_RuntimeClass && pClass->m_flagNative == 0) {
        return true;
    }
    if (vslDynamicCast<ODArrayClass>(pClass) != nullptr) {
        return true;
    }
    // Built-in classes are recognised by identity within this context, not by name, so a different
    // class carrying the same name does not match.
    static const int32_t kValueClasses[] = {
        ODContext::classBoolean, ODContext::classInteger, ODContext::classNumber,
        ODContext::classString,  ODContext::classArray,   ODContext::classObject,
        ODContext::classHashMap,
    };
    for (int32_t nClass : kValueClasses) {
        if (pClass == pContext->GetBuiltinClass(nClass)) {
            return true;
        }
    }
    return false;
}

// Looks among the context's classes first and in script scope second, so a context class wins over
// a scope variable of the same name. If the first lookup leaves an exception pending, the second
// is skipped and the exception stays for the caller. A null class is passed on to the restorable
// test, which rejects it.
ODClass* RegistryFindClass(ODContext* pContext, const char16_t* pwszName) {
    if (pContext == nullptr) {
        return nullptr;
    }
    ODClass* pClass = pContext->FindClass(pwszName);
    if (pClass == nullptr && pContext->GetException() == nullptr) {
        // A class declared by a script is a variable of its scope.
        ODObject* pFound = pContext->LookupName(pwszName);
        // A name that is not found is an ordinary null result here, so an exception raised by the
        // scope lookup must not remain pending in the context.
        if (pContext->GetException() != nullptr) {
            pContext->ClearException();
        }
        pClass = pFound != nullptr ? vslDynamicCast<ODClass>(pFound->Dereference()) : nullptr;
        pContext->ReleaseObject(pFound);  // the scope keeps the class
    }
    return IsRestorableClass(pContext, pClass) ? pClass : nullptr;
}

// Does no restorable test of its own, so the class should be one that came from the finder.
ODObject* RegistryNewInstance(ODContext* pContext, ODClass* pClass) {
    return pClass != nullptr ? pClass->NewInstance(pContext, nullptr) : nullptr;
}

}  // namespace

// Reading reaches the registry only through these two slots. The restorable test sits inside the
// default finder, so code that replaces that slot replaces the test with it.
ODRecordServices g_odRecordServices{&RegistryFindClass, &RegistryNewInstance};

namespace {

// Stores the lowest byte first whatever the byte order of the machine: 0x01020304 goes out as 04
// 03 02 01.
bool WriteUInt32(SFileInterface* pFile, uint32_t nValue) {
    uint8_t ab[4] = {static_cast<uint8_t>(nValue), static_cast<uint8_t>(nValue >> 8),
                     static_cast<uint8_t>(nValue >> 16), static_cast<uint8_t>(nValue >> 24)};
    return pFile->Write(ab, 4) == 4;
}

// The inverse of WriteUInt32. A short read leaves nValue untouched, so callers must test the
// result before using it.
bool ReadUInt32(SFileInterface* pFile, uint32_t& nValue) {
    uint8_t ab[4];
    if (pFile->Read(ab, 4) != 4) {
        return false;
    }
    // Each byte is widened to unsigned before it is shifted; otherwise it would promote to int,
    // and a top byte of 0x80 or more would be shifted into the sign bit.
    nValue = static_cast<uint32_t>(ab[0]) | static_cast<uint32_t>(ab[1]) << 8 |
             static_cast<uint32_t>(ab[2]) << 16 | static_cast<uint32_t>(ab[3]) << 24;
    return true;
}

const char16_t* RecordClassName(ODClass* pClass) {
    if (pClass == nullptr || g_odClassServices.m_pfnGetName == nullptr) {
        return nullptr;
    }
    return g_odClassServices.m_pfnGetName(pClass);
}

ODObject* NewInstance(ODContext* pContext, ODClass* pClass) {
    if (pClass == nullptr || g_odRecordServices.m_pfnNewInstance == nullptr) {
        return nullptr;
    }
    return g_odRecordServices.m_pfnNewInstance(pContext, pClass);
}

// The empty value that a record of the tag reads its body into.
ODObject* NewForTag(ODContext* pContext, uint32_t nTag) {
    // A tag without a case gives null, which callers treat as a value that cannot be restored.
    switch (nTag) {
        case ODObject::typeNumber:
            return pContext->NewNumber(0.0);
        case ODObject::typeInteger:
            return pContext->NewInteger(0, 7);
        case ODObject::typeBoolean:
            return pContext->NewBoolean(false);
        case ODObject::typeString:
            return pContext->NewString(SString());
        case ODObject::typeArray:
            return pContext->NewArray(kODArrayDefaultMaxLength, nullptr);
        case ODObject::typeReference:
            return pContext->NewReference(nullptr);
        case ODObject::typePointer:
            return pContext->NewPointer(nullptr, nullptr);
        case odTagDynamicObject:
            return new ODDynamicObject(pContext->GetBuiltinClass(ODContext::classHashMap),
                                       ODObject::typeDynamicObject);
        default:
            return nullptr;
    }
}

}  // namespace

ODClass* odFindClass(ODContext* pContext, const char16_t* pwszName) {
    if (pwszName == nullptr || g_odRecordServices.m_pfnFindClass == nullptr) {
        return nullptr;
    }
    return g_odRecordServices.m_pfnFindClass(pContext, pwszName);
}

// The body's size is unknown until it is written, so a zero length goes first and is patched
// afterwards. With a start at 100, the body begins at 104; if it ends at 124, the value 20 is
// written at 100 and the file moves back to 124, ready for the next record.
int32_t odWriteObject(ODObject* pObject, ODContext* pContext, SFileInterface* pFile) {
    if (pFile == nullptr) {
        return 1;
    }
    uint64_t nStart = pFile->GetPosition();
    if (!WriteUInt32(pFile, 0)) {
        return 1;
    }
    uint64_t nBody = pFile->GetPosition();
    int32_t nResult = odWriteObjectBody(pObject, pContext, pFile);
    if (nResult != 0) {
        pFile->Seek(static_cast<int64_t>(nBody), SSystem::SFILE_SEEK_BEGIN);
        return nResult;
    }
    uint64_t nEnd = pFile->GetPosition();
    if (nEnd - nBody > UINT32_MAX) {
        // The length field cannot hold this body: fail rather than frame it
        // with a wrong length.
        pFile->Seek(static_cast<int64_t>(nBody), SSystem::SFILE_SEEK_BEGIN);
        return 1;
    }
    pFile->Seek(static_cast<int64_t>(nStart), SSystem::SFILE_SEEK_BEGIN);
    bool bWritten = WriteUInt32(pFile, static_cast<uint32_t>(nEnd - nBody));
    pFile->Seek(static_cast<int64_t>(nEnd), SSystem::SFILE_SEEK_BEGIN);
    return bWritten ? 0 : 1;
}

int32_t odWriteObjectBody(ODObject* pObject, ODContext* pContext, SFileInterface* pFile) {
    if (pFile == nullptr) {
        return 1;
    }
    // Null is a complete record of one byte, written before the guard so that it takes no nesting
    // level.
    if (pObject == nullptr) {
        uint8_t nTag = odTagNull;
        return pFile->Write(&nTag, 1) == 1 ? 0 : 1;
    }
    // Bodies may write further records through this function, so the guard is what ends the
    // recursion when values nest too deeply; the refusal fails the write.
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return 1;
    }
    uint8_t nTag;
    const char16_t* pwszClass = nullptr;
    if (pObject->m_idType >= ODObject::typeNumber && pObject->m_idType <= ODObject::typePointer) {
        nTag = static_cast<uint8_t>(pObject->m_idType);
    } else if (pObject->m_pClass == nullptr ||
               (pContext != nullptr &&
                pObject->m_pClass == pContext->GetBuiltinClass(ODContext::classHashMap))) {
        // Without a context the HashMap class cannot be recognised, so then only an object with no
        // class gets this tag.
        nTag = odTagDynamicObject;
    } else {
        nTag = odTagClassInstance;
        pwszClass = RecordClassName(pObject->m_pClass);
    }
    if (pFile->Write(&nTag, 1) != 1) {
        return 1;
    }
    // The name must stand between the tag and the body, because odReadObjectBody needs it to make
    // the instance before it can read the body.
    if (nTag == odTagClassInstance &&
        pFile->WriteString(SString(pwszClass != nullptr ? pwszClass : u"")) != 0) {
        return 1;
    }
    return pObject->WriteBinary(pContext, pFile);
}

int32_t odWriteObjectXML(ODObject* pObject, ODContext* pContext, SXMLDocument* pElement) {
    if (pElement == nullptr) {
        return 1;
    }
    pElement->SetNodeType(SXMLDocument::nodeElement);
    if (pObject == nullptr) {
        pElement->SetTag(u"null");
        return 0;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return 1;
    }
    // A value without a type name is named as its binary record tags it:
    // an object of no class reads back as a "HashMap".
    const char16_t* pwszName = pObject->GetTypeName();
    if (pwszName == nullptr && pObject->m_idType > ODObject::typePointer &&
        pObject->m_pClass == nullptr) {
        pwszName = u"HashMap";
    }
    pElement->SetTag(pwszName != nullptr ? pwszName : u"");
    return pObject->WriteXML(pContext, pElement);
}

ODObject* odReadObject(ODContext* pContext, SFileInterface* pFile) {
    uint32_t nLength;
    if (pFile == nullptr || !ReadUInt32(pFile, nLength)) {
        return nullptr;
    }
    uint64_t nBody = pFile->GetPosition();
    const uint64_t nFileLength = pFile->GetLength();
    // Testing nBody first keeps the unsigned subtraction from wrapping. In a file of 50 bytes with
    // the body at 44, a length of 10 exceeds the 6 bytes left, so the record is refused.
    if (nBody > nFileLength || nLength > nFileLength - nBody) {
        // A length past the end of the data stops reading there.
        pFile->Seek(static_cast<int64_t>(nFileLength), SSystem::SFILE_SEEK_BEGIN);
        return nullptr;
    }
    ODObject* pObject = odReadObjectBody(pContext, pFile);
    // The position comes from the stored length, not from where the body reader stopped, so a
    // record of an unknown class gives null and the next record still lines up.
    pFile->Seek(static_cast<int64_t>(nBody + nLength), SSystem::SFILE_SEEK_BEGIN);
    return pObject;
}

ODObject* odReadObjectBody(ODContext* pContext, SFileInterface* pFile) {
    uint8_t nTag;
    // The pointers are tested before the read, so a call without a context consumes nothing. A
    // null result can mean a stored null as well as a failure.
    if (pContext == nullptr || pFile == nullptr || pFile->Read(&nTag, 1) != 1 ||
        nTag == odTagNull) {
        return nullptr;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return nullptr;
    }
    ODObject* pObject;
    if (nTag <= ODObject::typePointer || nTag == odTagDynamicObject) {
        pObject = NewForTag(pContext, nTag);
    } else {
        SString strClass;
        if (pFile->ReadString(strClass) != 0) {
            return nullptr;
        }
        // An unresolved name passes through as a null class and gives a null object; the body then
        // stays unread, and only the frame handled by odReadObject skips it.
        pObject = NewInstance(pContext, odFindClass(pContext, strClass.GetText()));
    }
    if (pObject != nullptr) {
        // A body that fails leaves the value as far as it was read.
        pObject->ReadBinary(pContext, pFile);
    }
    return pObject;
}

ODObject* odReadObjectXML(ODContext* pContext, SXMLDocument* pElement) {
    if (pContext == nullptr || pElement == nullptr) {
        return nullptr;
    }
    const SString& strName = pElement->GetTag();
    if (strName == u"null") {
        return nullptr;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return nullptr;
    }
    // The value types read back by their type names, as their binary
    // records do by tag; a Boolean element (its class is named "boolean")
    // reads back as a Boolean.
    ODObject* pObject = nullptr;
    {
        // Fixed names are tested before the registry, so a script class called "Array" cannot take
        // the place of the built-in kind.
        if (strName == u"Number") {
            pObject = NewForTag(pContext, ODObject::typeNumber);
        } else if (strName == u"Integer") {
            pObject = NewForTag(pContext, ODObject::typeInteger);
        } else if (strName == u"Boolean" || strName == u"boolean") {
            pObject = NewForTag(pContext, ODObject::typeBoolean);
        } else if (strName == u"String") {
            pObject = NewForTag(pContext, ODObject::typeString);
        } else if (strName == u"Array") {
            pObject = NewForTag(pContext, ODObject::typeArray);
        } else if (strName == u"HashMap" || strName == u"Object") {
            pObject = NewForTag(pContext, odTagDynamicObject);
        } else if (strName == u"Pointer") {
            pObject = pContext->NewPointer(nullptr, nullptr);
        } else if (strName == u"Reference") {
            pObject = pContext->NewReference(nullptr);
        } else if (ODClass* pClass = odFindClass(pContext, strName.GetText())) {
            pObject = NewInstance(pContext, pClass);
        }
    }
    if (pObject == nullptr) {
        return nullptr;
    }
    // Unlike the binary reader, a failed body discards the value here. The new object's reference
    // has to be released because the caller receives only null.
    if (pObject->ReadXML(pContext, pElement) != 0) {
        pContext->ReleaseObject(pObject);
        return nullptr;
    }
    return pObject;
}

SXMLDocument* odAppendElement(SXMLDocument* pParent) {
    // Tested before the allocation, so that a missing parent leaves no unattached element behind.
    if (pParent == nullptr) {
        return nullptr;
    }
    auto* pChild = new SXMLDocument();
    if (pChild == nullptr) {
        return nullptr;
    }
    pChild->SetNodeType(SXMLDocument::nodeElement);
    return pParent->AppendChild(pChild);
}

// Children of other node types are passed over: with a text node at index 0 and an element at
// index 1, the one at index 1 is returned.
SXMLDocument* odFirstChildElement(SXMLDocument* pElement) {
    if (pElement == nullptr) {
        return nullptr;
    }
    uint32_t n = pElement->GetChildCount();
    for (uint32_t i = 0; i < n; ++i) {
        SXMLDocument* pChild = pElement->GetChildAt(i);
        if (pChild != nullptr && pChild->GetNodeType() == SXMLDocument::nodeElement) {
            return pChild;
        }
    }
    return nullptr;
}

}  // namespace Ondrel
