// The install log "uninst.log" of a folder, held as a description tree.
//
// The file is XML in UTF-8: a root element "setup" holding "directory"
// elements; a "directory" element has a "path" (a folder's absolute path
// without a trailing separator directly under "setup", else a path relative
// to its parent's) and holds "file" elements (their "path" is the file's name
// relative to the folder) and nested "directory" elements. Elements and
// attributes the log does not know are kept and written back in order.
//
// Matching: the tag "setup" ignores ASCII case; "directory" and "file" are
// exact; paths compare with only the letters a to z folded.
//
// The patch program and the environment's install-log manager share this
// tree, its file forms and its element helpers; each walks it by its own
// rules.
#pragma once

#include <cstdint>

#include "common/base/text/vsl_description.h"

class VSLFileObject;
namespace SSystem {
class SInputStream;
class SOutputStream;
}  // namespace SSystem

class EInstallLog : public EDescription {
    VSL_DECLARE_DYNAMIC(EInstallLog)

public:
    static constexpr const char16_t* kSetupTag = u"setup";
    static constexpr const char16_t* kDirectoryTag = u"directory";
    static constexpr const char16_t* kFileTag = u"file";
    static constexpr const char16_t* kPathAttribute = u"path";

    EInstallLog() = default;
    ~EInstallLog() override = default;

    // Reads the file's whole content from its position and parses it
    // (XML when it begins with "<?xml", else the plain form; UTF-8 unless the
    // declaration names another encoding). 0 when it was read without error.
    intptr_t Load(VSLFileObject* pFile);
    // Writes the tree as XML with its declaration, UTF-8, at the file's
    // position. 0.
    int Save(VSLFileObject* pFile);
    // The same over the system layer's streams: the stream's bytes to its
    // end are read; the text is written whole (1 when the stream takes
    // less).
    intptr_t Load(SSystem::SInputStream* pStream);
    int Save(SSystem::SOutputStream* pStream);

    // The first child element tagged exactly "setup"; with bCreate one is
    // appended when there is none. Null when there is none (or memory runs
    // out).
    EDescription* GetSetupElement(bool bCreate);
    // Whether the node is an element tagged exactly so.
    static bool IsTagged(const EDescription* pNode, const char16_t* pwszTag);
    // The node's "path" (empty when absent).
    static EWideString GetPath(const EDescription* pNode);
    // Appends a new element with the tag and the "path" as the parent's last
    // child; null when memory runs out.
    static EDescription* AppendElement(EDescription* pParent, const char16_t* pwszTag,
                                       const char16_t* pwszPath);

    // The "directory" element for an absolute folder path (without a
    // trailing separator) under the first "setup" element, or null.
    EDescription* FindSetupDirectory(const char16_t* pwszPath) const;
    // The "directory" element for the path among the children of the
    // element, looking into nested elements whose path is a prefix of it;
    // null when none.
    static EDescription* FindDirectory(const EDescription* pElement, const char16_t* pwszPath);
    // Makes sure that a "file" element for the name is under the directory
    // element, appending one after its last child when there is none. 0; 1
    // when memory runs out.
    static int AddFile(EDescription* pDirectory, const char16_t* pwszName);
};
