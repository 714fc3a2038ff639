// Helpers of the composer tests: XML from text, XML checked by xmllint,
// UTF-16 text compared with narrow text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"
#include "support/temp_directory.h"

namespace composer_test {

inline std::string Narrow(const char16_t* p) {
    std::string s;
    for (; p != nullptr && *p != 0; ++p) {
        s.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
    }
    return s;
}

inline std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// The document read from the text (its root element is the first child).
inline std::unique_ptr<SSystem::SXMLDocument> ReadXml(const std::string& text) {
    auto p = std::make_unique<SSystem::SXMLDocument>();
    p->ReadBytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    return p;
}

// The first child element of a document.
inline SSystem::SXMLDocument* RootElement(SSystem::SXMLDocument& document) {
    for (uint32_t i = 0; i < document.GetChildCount(); ++i) {
        SSystem::SXMLDocument* p = document.GetChildAt(i);
        if (p != nullptr && p->GetNodeType() == SSystem::SXMLDocument::nodeElement) {
            return p;
        }
    }
    return nullptr;
}

inline std::string XmlText(const SSystem::SXMLDocument& element) {
    SSystem::SString str;
    element.ToString(str);
    return Narrow(str.GetText());
}

// Whether xmllint reads the element's text as well-formed XML (skipped
// when xmllint is missing).
inline ::testing::AssertionResult XmllintAccepts(const SSystem::SXMLDocument& element) {
    if (std::system("xmllint --version >/dev/null 2>&1") != 0) {
        return ::testing::AssertionSuccess() << "xmllint is not installed";
    }
    qgx_test::TempDirectory dir;
    const std::string path = dir / "written.xml";
    std::ofstream(path, std::ios::binary) << XmlText(element);
    if (std::system(("xmllint --noout " + path).c_str()) != 0) {
        return ::testing::AssertionFailure() << XmlText(element);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace composer_test
