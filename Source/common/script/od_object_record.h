// Object records: a script value saved as a framed binary record on a file
// or as an XML element, each kind identified by a tag byte or the element
// name, its body written and read by the value's own body operations.
// Records nest: member tables and references write their values as records.
#pragma once

#include <cstdint>

#include "common/script/od_object.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SFileInterface;
class SXMLDocument;
}  // namespace SSystem

namespace Ondrel {

class ODContext;

// Tags of the binary record.
enum ODRecordTag : uint8_t {
    odTagDynamicObject = 13,
    odTagClassInstance = 14,
    odTagNull = 255,
};

// What records ask of the class registry. By default a name resolves
// through the context (the machine's classes, then the classes scripts
// declared in scope), and only restorable classes count: the value types,
// arrays, HashMaps and classes declared by scripts; any other name reads as
// null, since making one would run a bound class's constructor on outside
// data. While a slot is empty, no name resolves to a class.
struct ODRecordServices {
    // The class of that name, or null.
    ODClass* (*m_pfnFindClass)(ODContext* pContext, const char16_t* pwszName) = nullptr;
    // A new instance of the class made with no arguments (counted), or null.
    ODObject* (*m_pfnNewInstance)(ODContext* pContext, ODClass* pClass) = nullptr;
};
QGX_EXPORT extern ODRecordServices g_odRecordServices;

// The class of that name through the registry, or null.
QGX_EXPORT ODClass* odFindClass(ODContext* pContext, const char16_t* pwszName);

// Writes the framed record: a 32-bit length, then the body. 0 on success;
// on failure the length stays 0 and the file stands after it.
QGX_EXPORT int32_t odWriteObject(ODObject* pObject, ODContext* pContext,
                                 SSystem::SFileInterface* pFile);
// Tag, class name (tag 14) and body, without the length. 0 on success.
QGX_EXPORT int32_t odWriteObjectBody(ODObject* pObject, ODContext* pContext,
                                     SSystem::SFileInterface* pFile);
// Names the element by the value ("null" for none) and fills it.
QGX_EXPORT int32_t odWriteObjectXML(ODObject* pObject, ODContext* pContext,
                                    SSystem::SXMLDocument* pElement);
// Reads a framed record and leaves the file after it, whatever the body
// reader consumed. The counted value, or null.
QGX_EXPORT ODObject* odReadObject(ODContext* pContext, SSystem::SFileInterface* pFile);
QGX_EXPORT ODObject* odReadObjectBody(ODContext* pContext, SSystem::SFileInterface* pFile);
QGX_EXPORT ODObject* odReadObjectXML(ODContext* pContext, SSystem::SXMLDocument* pElement);

// A new element appended to pParent, or null.
QGX_EXPORT SSystem::SXMLDocument* odAppendElement(SSystem::SXMLDocument* pParent);
// The first child of pElement that is an element, or null.
QGX_EXPORT SSystem::SXMLDocument* odFirstChildElement(SSystem::SXMLDocument* pElement);

}  // namespace Ondrel
