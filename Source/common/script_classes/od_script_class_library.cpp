// Registration of the script class library's system classes.
#include "common/script_classes/od_script_class_library.h"

#include <mutex>

#include "common/script/library/od_system_classes.h"
#include "common/script/library/od_usage_matcher_class.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/system/od_checksum_classes.h"
#include "common/script_classes/system/od_cipher_stream_classes.h"
#include "common/script_classes/system/od_date_class.h"
#include "common/script_classes/system/od_file_class.h"
#include "common/script_classes/system/od_http_input_stream_class.h"
#include "common/script_classes/system/od_pel_file_archiver_class.h"
#include "common/script_classes/system/od_random_access_file_class.h"
#include "common/script_classes/system/od_stream_classes.h"
#include "common/script_classes/system/od_thread_classes.h"

namespace Ondrel {

namespace {

// A class of the group: made with the class of classes.
using PFN_LIBRARY_NEW_CLASS = ODClass* (*)(ODClass* pClassClass);

template <class T>
ODClass* LibraryNewClass(ODClass* pClassClass) {
    return new T(pClassClass);
}

// The system group's classes in their installation order. Later classes of
// the group take their places here: Date goes before File, RandomAccessFile
// after OutputStream, the thread classes after it.
constexpr PFN_LIBRARY_NEW_CLASS kLibrarySystemClasses[] = {
    &LibraryNewClass<ODDateClass>,
    &LibraryNewClass<ODFileClass>,
    &LibraryNewClass<ODInputStreamClass>,
    &LibraryNewClass<ODOutputStreamClass>,
    &LibraryNewClass<ODRandomAccessFileClass>,
    &LibraryNewClass<ODRunnableClass>,
    &LibraryNewClass<ODThreadClass>,
};

// The files group's classes of this library in their order.
constexpr PFN_LIBRARY_NEW_CLASS kLibraryFileClasses[] = {
    &LibraryNewClass<ODSmartBufferFileClass>,
    &LibraryNewClass<ODPelFileArchiverClass>,
    &LibraryNewClass<ODHttpInputStreamClass>,
};

// The checksum group's classes: the checksums and the generator, then the
// cipher streams.
constexpr PFN_LIBRARY_NEW_CLASS kLibraryChecksumClasses[] = {
    &LibraryNewClass<ODCRC32ContextClass>,
    &LibraryNewClass<ODMD5DigestContextClass>,
    &LibraryNewClass<ODRandomizerClass>,
    &LibraryNewClass<ODEncrypt32OutputStreamClass>,
    &LibraryNewClass<ODDecrypt32InputStreamClass>,
    &LibraryNewClass<ODEncryptRSA96OutputStreamClass>,
    &LibraryNewClass<ODDecryptRSA96InputStreamClass>,
};

}  // namespace

void odAddScriptSystemClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    for (PFN_LIBRARY_NEW_CLASS pfnNew : kLibrarySystemClasses) {
        pVM->RegisterDeferredClass(pfnNew(pClassClass));
    }
}

void odAddScriptFileClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    for (PFN_LIBRARY_NEW_CLASS pfnNew : kLibraryFileClasses) {
        pVM->RegisterDeferredClass(pfnNew(pClassClass));
    }
}

void odAddScriptChecksumClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    for (PFN_LIBRARY_NEW_CLASS pfnNew : kLibraryChecksumClasses) {
        pVM->RegisterDeferredClass(pfnNew(pClassClass));
    }
}

void odRegisterScriptClassLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        odRegisterSystemClasses();
        odRegisterUsageMatcherClasses();
        odChainClassGroup(ODVirtualMachine::groupSystem, &odAddScriptSystemClasses);
        odChainClassGroup(ODVirtualMachine::groupFiles, &odAddScriptFileClasses);
        odChainClassGroup(ODVirtualMachine::groupChecksum, &odAddScriptChecksumClasses);
    });
}

}  // namespace Ondrel
