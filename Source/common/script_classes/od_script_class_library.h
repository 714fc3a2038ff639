// The script class library's system classes: the classes of the script
// machine's groups that bind only the system layer and the environment.
//
// A host calls odRegisterScriptClassLibrary() once before it initialises its
// machines (calling it again does nothing). It registers the script
// runtime's own groups first (System, Console, Math; StringParser,
// UsageMatcher), then chains this library's classes after them:
//
//   group      flags  classes, in order
//   system     0x01   System, Console, Math (runtime), Date, File,
//                     InputStream, OutputStream, RandomAccessFile, Runnable,
//                     Thread
//   files      0x02   SmartBufferFile, PelFileArchiver, HttpInputStream
//   checksum   0x04   CRC32Context, MD5DigestContext, Randomizer,
//                     Encrypt32OutputStream, Decrypt32InputStream,
//                     EncryptRSA96OutputStream, DecryptRSA96InputStream
//                     (the ciphers derive from the system group's streams)
//
// A library of engine classes calls odRegisterScriptClassLibrary() first
// from its own entry, then chains its groups (odChainClassGroup), so the
// order is always: script runtime, system classes, engine classes.
#pragma once

#include "common/script/od_class.h"
#include "common/script/od_virtual_machine.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

// Registers the runtime's groups and chains this library's classes onto
// them; once per process.
QGX_EXPORT void odRegisterScriptClassLibrary();

// The system group's classes of this library, in their order (Date, File,
// InputStream, OutputStream, RandomAccessFile, Runnable, Thread), entered in
// the machine's
// class table.
QGX_EXPORT void odAddScriptSystemClasses(ODVirtualMachine* pVM, ODClass* pClassClass);
// The files group's classes of this library, in their order.
QGX_EXPORT void odAddScriptFileClasses(ODVirtualMachine* pVM, ODClass* pClassClass);

// The checksum group's classes, in their order.
QGX_EXPORT void odAddScriptChecksumClasses(ODVirtualMachine* pVM, ODClass* pClassClass);

}  // namespace Ondrel
