// The versions list of an application's update source, and the choice of
// the packages in it that apply to the running application.
//
// The list is XML: a "versions" element with one "package" element per
// update package (attributes "condition", "version", "display_name",
// "description"), each with "file" children that carry a "size". A package
// applies when its condition holds for the current version; conditions are
// evaluated by MGLVersionCondition, never run as a script.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLVersionDownloader : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLVersionDownloader)
public:
    // The summary of one package.
    struct PACKAGE_INFO {
        uint32_t m_nVersion = 0;  // the low 32 bits of "version"
        SSystem::SString m_strDisplayName;
        SSystem::SString m_strDescription;
        uint32_t m_nFileCount = 0;  // "file" children
        uint64_t m_nTotalSize = 0;  // the sum of their "size" values
    };
    using PackageList = SSystem::SPointerArray<SSystem::SXMLDocument>;

    MGLVersionDownloader() = default;
    ~MGLVersionDownloader() override = default;

    // Loads the list from the path (through the default environment when one
    // is set, so an https:// address when the URL opener serves it). The
    // loader's result: 0, or non-zero when it could not be opened or read.
    int Load(const char16_t* pwszPath);
    // Fills the list (elements owned by the document) with the packages whose
    // condition holds for the version; the number selected.
    uint32_t SelectPackages(PackageList& packages, int64_t nVersion);
    // Fills the summary of one package element; 0.
    int ReadPackage(PACKAGE_INFO& info, SSystem::SXMLDocument* pPackage);

    SSystem::SXMLDocument& GetDocument() { return m_xmlVersions; }

private:
    SSystem::SXMLDocument m_xmlVersions;
};

}  // namespace MirelGL
