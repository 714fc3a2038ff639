/*
 * Ties the names of the system library's natives and constructors to the C++ functions behind them
 * and hands these tables to NativeBinding. Registration runs once per process and remembers its
 * result, while the two getters only expose the tables and register nothing. A native's slot count
 * has to cover the highest slot it reads: Synchronism_Wait uses a[0] and a[1], so its row says 2,
 * and Mutex_Create reads none, so its row says 0. An inline variant is matched to its native by
 * function pointer, not by name, and the native stays registered to answer when the variant
 * declines.
 */
#include "common/vm_bindings/system/vcs_system_bindings.h"

#include <iterator>
#include <mutex>

#include "common/vm/vcs_native_binding.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "common/vm_bindings/system/vcs_module_object.h"
#include "common/vm_bindings/system/vcs_shell_natives.h"
#include "common/vm_bindings/system/vcs_socket_object.h"
#include "common/vm_bindings/system/vcs_synchronism_object.h"

namespace {

// The rows of this library, sorted by UTF-16 code units; each native row
// declares the slots its native reads.
const VCSMirel2::NATIVE_ENTRY g_systemNatives[] = {
    {u"SSystem_ActivateWindow", &vcs_nakedcall_SSystem_ActivateWindow, 2},
    {u"SSystem_BrowseDirectoryDialog", &vcs_nakedcall_SSystem_BrowseDirectoryDialog, 5},
    {u"SSystem_BrowseOpenFileDialog", &vcs_nakedcall_SSystem_BrowseOpenFileDialog, 6},
    {u"SSystem_BrowseSaveFileDialog", &vcs_nakedcall_SSystem_BrowseSaveFileDialog, 6},
    {u"SSystem_Environment_AcceptAllFileForWriting",
     &vcs_nakedcall_SSystem_Environment_AcceptAllFileForWriting, 1},
    {u"SSystem_Environment_CanOpenAllFileForWriting",
     &vcs_nakedcall_SSystem_Environment_CanOpenAllFileForWriting, 0},
    {u"SSystem_Environment_EnableMirel2JITBoundary",
     &vcs_nakedcall_SSystem_Environment_EnableMirel2JITBoundary, 1},
    {u"SSystem_Environment_EnableMirel2JITCompiler",
     &vcs_nakedcall_SSystem_Environment_EnableMirel2JITCompiler, 1},
    {u"SSystem_Environment_GetApplicationName",
     &vcs_nakedcall_SSystem_Environment_GetApplicationName, 1},
    {u"SSystem_Environment_GetEnvironmentString",
     &vcs_nakedcall_SSystem_Environment_GetEnvironmentString, 2},
    {u"SSystem_Environment_IsEnabledMirel2JITBoundary",
     &vcs_nakedcall_SSystem_Environment_IsEnabledMirel2JITBoundary, 0},
    {u"SSystem_Environment_IsEnabledMirel2JITCompiler",
     &vcs_nakedcall_SSystem_Environment_IsEnabledMirel2JITCompiler, 0},
    {u"SSystem_Environment_SetApplicationName",
     &vcs_nakedcall_SSystem_Environment_SetApplicationName, 1},
    {u"SSystem_File_CreateDirectory", &vcs_nakedcall_SSystem_File_CreateDirectory, 2},
    {u"SSystem_File_Duplicate", &vcs_nakedcall_SSystem_File_Duplicate, 1},
    {u"SSystem_File_GetDefaultDirectory", &vcs_nakedcall_SSystem_File_GetDefaultDirectory, 3},
    {u"SSystem_File_GetFileTime", &vcs_nakedcall_SSystem_File_GetFileTime, 2},
    {u"SSystem_File_GetLength", &vcs_nakedcall_SSystem_File_GetLength, 1},
    {u"SSystem_File_GetPosition", &vcs_nakedcall_SSystem_File_GetPosition, 1},
    {u"SSystem_File_IsExistingFile", &vcs_nakedcall_SSystem_File_IsExistingFile, 1},
    {u"SSystem_File_IsSeekable", &vcs_nakedcall_SSystem_File_IsSeekable, 1},
    {u"SSystem_File_ListDirectories", &vcs_nakedcall_SSystem_File_ListDirectories, 2},
    {u"SSystem_File_ListFiles", &vcs_nakedcall_SSystem_File_ListFiles, 2},
    {u"SSystem_File_NewOpen", &vcs_nakedcall_SSystem_File_NewOpen, 2},
    {u"SSystem_File_QueryFileState", &vcs_nakedcall_SSystem_File_QueryFileState, 2},
    {u"SSystem_File_Read", &vcs_nakedcall_SSystem_File_Read, 3},
    {u"SSystem_File_RemoveDirectory", &vcs_nakedcall_SSystem_File_RemoveDirectory, 1},
    {u"SSystem_File_RemoveFile", &vcs_nakedcall_SSystem_File_RemoveFile, 1},
    {u"SSystem_File_RenameFile", &vcs_nakedcall_SSystem_File_RenameFile, 2},
    {u"SSystem_File_Seek", &vcs_nakedcall_SSystem_File_Seek, 3},
    {u"SSystem_File_SetEndOfFile", &vcs_nakedcall_SSystem_File_SetEndOfFile, 1},
    {u"SSystem_File_SetFileTime", &vcs_nakedcall_SSystem_File_SetFileTime, 2},
    {u"SSystem_File_Write", &vcs_nakedcall_SSystem_File_Write, 3},
    {u"SSystem_HttpFile_AddHeader", &vcs_nakedcall_SSystem_HttpFile_AddHeader, 2},
    {u"SSystem_HttpFile_Connect", &vcs_nakedcall_SSystem_HttpFile_Connect, 2},
    {u"SSystem_HttpFile_QueryContentDate", &vcs_nakedcall_SSystem_HttpFile_QueryContentDate, 2},
    {u"SSystem_HttpFile_QueryContentLastModified",
     &vcs_nakedcall_SSystem_HttpFile_QueryContentLastModified, 2},
    {u"SSystem_HttpFile_QueryContentLength", &vcs_nakedcall_SSystem_HttpFile_QueryContentLength, 2},
    {u"SSystem_HttpFile_QueryContentTransferEncoding",
     &vcs_nakedcall_SSystem_HttpFile_QueryContentTransferEncoding, 2},
    {u"SSystem_HttpFile_QueryContentType", &vcs_nakedcall_SSystem_HttpFile_QueryContentType, 2},
    {u"SSystem_HttpFile_QueryStatusCode", &vcs_nakedcall_SSystem_HttpFile_QueryStatusCode, 2},
    {u"SSystem_HttpFile_SendRequest", &vcs_nakedcall_SSystem_HttpFile_SendRequest, 1},
    {u"SSystem_HttpFile_SetRequest", &vcs_nakedcall_SSystem_HttpFile_SetRequest, 3},
    {u"SSystem_HttpFile_SetSendData", &vcs_nakedcall_SSystem_HttpFile_SetSendData, 3},
    {u"SSystem_MemoryReferenceFile_AttachMemory",
     &vcs_nakedcall_SSystem_MemoryReferenceFile_AttachMemory, 3},
    {u"SSystem_MessageEditBox", &vcs_nakedcall_SSystem_MessageEditBox, 5},
    {u"SSystem_Module_FindFunction", &vcs_nakedcall_SSystem_Module_FindFunction, 2},
    {u"SSystem_Module_FindVariable", &vcs_nakedcall_SSystem_Module_FindVariable, 2},
    {u"SSystem_Module_LoadModule", &vcs_nakedcall_SSystem_Module_LoadModule, 2},
    {u"SSystem_Module_ReadModule", &vcs_nakedcall_SSystem_Module_ReadModule, 2},
    {u"SSystem_Mutex_Create", &vcs_nakedcall_SSystem_Mutex_Create, 0},
    {u"SSystem_Mutex_Release", &vcs_nakedcall_SSystem_Mutex_Release, 1},
    {u"SSystem_OpenShellFile", &vcs_nakedcall_SSystem_OpenShellFile, 4},
    {u"SSystem_ProgressiveDialog_Close", &vcs_nakedcall_SSystem_ProgressiveDialog_Close, 1},
    {u"SSystem_ProgressiveDialog_Create", &vcs_nakedcall_SSystem_ProgressiveDialog_Create, 3},
    {u"SSystem_ProgressiveDialog_IsCanceled", &vcs_nakedcall_SSystem_ProgressiveDialog_IsCanceled,
     1},
    {u"SSystem_ProgressiveDialog_SetCaption", &vcs_nakedcall_SSystem_ProgressiveDialog_SetCaption,
     2},
    {u"SSystem_ProgressiveDialog_SetMessage", &vcs_nakedcall_SSystem_ProgressiveDialog_SetMessage,
     2},
    {u"SSystem_ProgressiveDialog_SetStatus", &vcs_nakedcall_SSystem_ProgressiveDialog_SetStatus, 3},
    {u"SSystem_Semaphore_Create", &vcs_nakedcall_SSystem_Semaphore_Create, 2},
    {u"SSystem_Semaphore_Release", &vcs_nakedcall_SSystem_Semaphore_Release, 1},
    {u"SSystem_SignalEvent_Create", &vcs_nakedcall_SSystem_SignalEvent_Create, 1},
    {u"SSystem_SignalEvent_ResetSignal", &vcs_nakedcall_SSystem_SignalEvent_ResetSignal, 1},
    {u"SSystem_SignalEvent_SetSignal", &vcs_nakedcall_SSystem_SignalEvent_SetSignal, 1},
    {u"SSystem_Socket_Accept", &vcs_nakedcall_SSystem_Socket_Accept, 2},
    {u"SSystem_Socket_Close", &vcs_nakedcall_SSystem_Socket_Close, 1},
    {u"SSystem_Socket_Connect", &vcs_nakedcall_SSystem_Socket_Connect, 3},
    {u"SSystem_Socket_Create", &vcs_nakedcall_SSystem_Socket_Create, 4},
    {u"SSystem_Socket_GetAcceptedCleintIP", &vcs_nakedcall_SSystem_Socket_GetAcceptedCleintIP, 2},
    {u"SSystem_Socket_GetLocalMachineIP", &vcs_nakedcall_SSystem_Socket_GetLocalMachineIP, 1},
    {u"SSystem_Socket_Listen", &vcs_nakedcall_SSystem_Socket_Listen, 2},
    {u"SSystem_Socket_Poll", &vcs_nakedcall_SSystem_Socket_Poll, 3},
    {u"SSystem_Socket_ReceiveFrom", &vcs_nakedcall_SSystem_Socket_ReceiveFrom, 5},
    {u"SSystem_Socket_SendTo", &vcs_nakedcall_SSystem_Socket_SendTo, 5},
    {u"SSystem_Synchronism_Value", &vcs_nakedcall_SSystem_Synchronism_Value, 1},
    {u"SSystem_Synchronism_Wait", &vcs_nakedcall_SSystem_Synchronism_Wait, 2},
    {u"SSystem_VolatileObject_AttachVolatileInterface",
     &vcs_nakedcall_SSystem_VolatileObject_AttachVolatileInterface, 2},
};

// Constructor rows carry no slot count, because a constructor receives a context and a class index
// instead of an argument array. The rows are in name order like those of the natives, and a new
// one belongs at its sorted place. SSystem_Synchronism has no row although natives are listed
// under that name: Value and Wait accept any object derived from SynchronismObject, while the
// objects themselves are made as a Mutex, a Semaphore or a SignalEvent.
const VCSMirel2::CONSTRUCTOR_ENTRY g_systemConstructors[] = {
    {u"SSystem_File", &vcs_new_object_SSystem_File},
    {u"SSystem_HttpFile", &vcs_new_object_SSystem_HttpFile},
    {u"SSystem_MemoryReferenceFile", &vcs_new_object_SSystem_MemoryReferenceFile},
    {u"SSystem_Module", &vcs_new_object_SSystem_Module},
    {u"SSystem_Mutex", &vcs_new_object_SSystem_Mutex},
    {u"SSystem_ProgressiveDialog", &vcs_new_object_SSystem_ProgressiveDialog},
    {u"SSystem_Semaphore", &vcs_new_object_SSystem_Semaphore},
    {u"SSystem_SignalEvent", &vcs_new_object_SSystem_SignalEvent},
    {u"SSystem_Socket", &vcs_new_object_SSystem_Socket},
    {u"SSystem_VolatileObject", &vcs_new_object_SSystem_VolatileObject},
};

// Inline variants: the natives VM loops call most, answered without leaving
// the interpreter loop when they can be.
const VCSMirel2::NativeBinding::INLINE_NATIVE_ENTRY g_systemInlineNatives[] = {
    {&vcs_nakedcall_SSystem_Synchronism_Value, &vcsInlineSynchronismValue, 1},
};

// Guards the registration below. A once_flag is initialised at compile time, so it is ready even
// if vcsRegisterSystemBindings is called while other static objects are still being constructed.
std::once_flag g_systemOnce;
// Written only inside the call_once and read only after it. Returning from call_once makes the
// write visible to every calling thread, so a plain bool is enough. It stays false when a
// registration step fails.
bool g_bSystemRegistered = false;

}  // namespace

// Returns the static table itself, not a copy: it stays valid for the life of the program and must
// not be freed. The table has no end marker, so a caller that walks it needs the count.
const VCSMirel2::NATIVE_ENTRY* vcsGetSystemBindingNatives(uint32_t* pCount) {
    // The count is optional; a caller that passes null still gets the table. It is derived from
    // the array, so adding a row needs no change here.
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_systemNatives));
    }
    return g_systemNatives;
}

// Follows the same contract as vcsGetSystemBindingNatives: a static table owned by this library,
// and a count that is written only when pCount is not null.
const VCSMirel2::CONSTRUCTOR_ENTRY* vcsGetSystemBindingConstructors(uint32_t* pCount) {
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_systemConstructors));
    }
    return g_systemConstructors;
}

// May be called repeatedly and from several threads. The first caller does the work, and callers
// arriving meanwhile block until it has finished, so none of them returns before the result is
// known.
bool vcsRegisterSystemBindings() {
    // If the registration throws, call_once passes the exception on and leaves the flag unset, so
    // the next call tries again. A plain false result, by contrast, counts as done.
    std::call_once(g_systemOnce, [] {
        // The steps run from left to right and stop at the first failure: if the constructors are
        // refused, the inline natives are not attempted and the result is false. Nothing here
        // takes back the steps that had already succeeded. The inline entries come last, after the
        // natives they stand in for have been registered.
        g_bSystemRegistered =
            VCSMirel2::NativeBinding::RegisterNatives(g_systemNatives,
                                                      uint32_t(std::size(g_systemNatives))) &&
            VCSMirel2::NativeBinding::RegisterConstructors(
                g_systemConstructors, uint32_t(std::size(g_systemConstructors))) &&
            VCSMirel2::NativeBinding::RegisterInlineNatives(
                g_systemInlineNatives, uint32_t(std::size(g_systemInlineNatives)));
    });
    // Later calls return the outcome of the first completed run, so a failed registration keeps
    // reporting false and is not repeated.
    return g_bSystemRegistered;
}
