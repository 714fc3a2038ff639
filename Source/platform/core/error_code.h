// Error codes of the platform layer. They carry the numbers of the system
// the engine was written for, so that a message that prints one reads the
// same on every platform.
#pragma once

#include <cstdint>
#include <string>

namespace Platform {

enum ErrorCode : uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorTooManyOpenFiles = 4,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorInvalidDrive = 15,
    kErrorNotSameDevice = 17,
    kErrorWriteProtect = 19,
    kErrorGenFailure = 31,
    kErrorSharingViolation = 32,
    kErrorHandleEof = 38,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorDiskFull = 112,
    kErrorNegativeSeek = 131,
    kErrorDirNotEmpty = 145,
    kErrorBadPathname = 161,
    kErrorBusy = 170,
    kErrorAlreadyExists = 183,
    kErrorBadExeFormat = 193,
    kErrorFilenameTooLong = 206,
    kErrorFileTooLarge = 223,
    kErrorMoreData = 234,
    kErrorNoMoreItems = 259,
    kErrorDirectoryNameInvalid = 267,
    kErrorNotOwner = 288,
    kErrorBadDatabase = 1009,
    kErrorKeyDeleted = 1018,
    kErrorIoDevice = 1117,
    kErrorInvalidThreadId = 1444,
    kErrorResourceDataNotFound = 1812,
    kErrorNotEnoughQuota = 1816,
    kErrorCantResolveFilename = 1921,
};

// The code that stands for a POSIX errno value.
uint32_t ErrorFromErrno(int errnoValue);

// The system's text for a code ("No such file or directory"), for messages
// and logs; "error N" for a code the system has no text of its own for.
std::string ErrorCodeText(uint32_t code);

}  // namespace Platform
