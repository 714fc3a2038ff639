// "PelFileArchiver": the maker's archive over a RandomAccessFile, read or
// written; itself a RandomAccessFile that reads and writes the entry opened
// with descendFile.
//
//   RandomAccessFile f = new RandomAccessFile("data.pak", "r");
//   PelFileArchiver a = new PelFileArchiver();
//   if (a.openArchive(f)) {
//       String[] names = a.listFiles("maps");
//       RandomAccessFile m = a.openFile("maps/first.txt");   // its own file
//       a.descendDirectory("maps");
//       a.descendFile("first.txt");
//       print(a.getCurrentFileInfo().nBytes, a.readLine());
//       a.ascendFile();
//       a.close();
//   }
//
// Writing: createArchive(file, root entries), then for each entry
// descendFile, write, ascendFile; createDirectory(name, entries) enters a new
// directory, ascendDirectory writes it out. Entries are described by
// PelFileArchiver.FileInfo records (nBytes, nAttribute, nEncodeType,
// dtFileTime, strFilename). Paths take '/' or '\'.
#pragma once

#include "common/script/od_class.h"
#include "platform/core/qgx_export.h"

namespace Orvix {
class MGLArchiveFile;
}  // namespace Orvix

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODPelFileArchiverClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODPelFileArchiverClass)
public:
    // "PelFileArchiver.FileInfo": a member-record class whose prototype is a
    // plain object with the five members.
    class QGX_EXPORT ODFileInfoClass : public ODClass {
        VSL_DECLARE_DYNAMIC(ODFileInfoClass)
    public:
        ODFileInfoClass(ODClass* pClassOfClass, const char16_t* pwszName = u"FileInfo");
        ~ODFileInfoClass() override;
        void DefineMembers(ODContext* pContext) override;
    };

    ODPelFileArchiverClass(ODClass* pClassOfClass, const char16_t* pwszName = u"PelFileArchiver");
    ~ODPelFileArchiverClass() override;
    // "RandomAccessFile" becomes the base class; then DefineMembers.
    void Initialize(ODContext* pContext) override;
    // An empty native object as the prototype; FileInfo, the constants and
    // the methods.
    void DefineMembers(ODContext* pContext) override;

    // The archive behind `this`, or null after raising
    // "this が PelFileArchiver ではありません" (unless one is pending).
    static Orvix::MGLArchiveFile* CheckThis(ODContext* pContext, ODObject* pThis);
};

}  // namespace Ondrel
