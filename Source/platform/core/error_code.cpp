/*
 * Translates between POSIX errno values, the platform layer's error codes and readable text.
 * ErrorFromErrno folds several errno values into one code, so the way back in ErrorCodeText picks
 * one errno for each code and borrows the C library's message for it. Codes without an errno
 * counterpart get fixed texts or their number.
 */
#include "platform/core/error_code.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace Platform {

uint32_t ErrorFromErrno(int errnoValue) {
    switch (errnoValue) {
        case 0:
            return kErrorSuccess;
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        // These three share one code, so the distinction is lost: EPERM becomes
        // kErrorAccessDenied, whose text is later that of EACCES.
        case EACCES:
        case EPERM:
        case EISDIR:
            return kErrorAccessDenied;
        case EROFS:
            return kErrorWriteProtect;
        case EEXIST:
            return kErrorFileExists;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        case ENOSPC:
        case EDQUOT:
            return kErrorDiskFull;
        case ENAMETOOLONG:
            return kErrorFilenameTooLong;
        case EFBIG:
            return kErrorFileTooLarge;
        case EBADF:
            return kErrorInvalidHandle;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case EINVAL:
            return kErrorInvalidParameter;
        case ENOTEMPTY:
            return kErrorDirNotEmpty;
        case EXDEV:
            return kErrorNotSameDevice;
        case EBUSY:
        case ETXTBSY:
            return kErrorBusy;
        case EIO:
            return kErrorIoDevice;
        case ELOOP:
            return kErrorCantResolveFilename;
        // An errno without a case still yields a nonzero code, so a failure is not mistaken for
        // success.
        default:
            return kErrorGenFailure;
    }
}

std::string ErrorCodeText(uint32_t code) {
    // kErrorFileExists and kErrorAlreadyExists both use EEXIST here, although ErrorFromErrno
    // produces only the first.
    static constexpr std::pair<uint32_t, int> kErrnoOf[] = {
        {kErrorSuccess, 0},
        {kErrorFileNotFound, ENOENT},
        {kErrorPathNotFound, ENOTDIR},
        {kErrorAccessDenied, EACCES},
        {kErrorWriteProtect, EROFS},
        {kErrorFileExists, EEXIST},
        {kErrorAlreadyExists, EEXIST},
        {kErrorTooManyOpenFiles, EMFILE},
        {kErrorDiskFull, ENOSPC},
        {kErrorFilenameTooLong, ENAMETOOLONG},
        {kErrorFileTooLarge, EFBIG},
        {kErrorInvalidHandle, EBADF},
        {kErrorNotEnoughMemory, ENOMEM},
        {kErrorInvalidParameter, EINVAL},
        {kErrorDirNotEmpty, ENOTEMPTY},
        {kErrorNotSameDevice, EXDEV},
        {kErrorBusy, EBUSY},
        {kErrorIoDevice, EIO},
        {kErrorCantResolveFilename, ELOOP},
    };
    for (const auto& [known, errnoValue] : kErrnoOf) {
        if (known == code) {
            // Zero is answered here without asking strerror. Other messages are copied into the
            // returned string at once, so the caller does not depend on the C library's buffer.
            return errnoValue == 0 ? "Success" : std::strerror(errnoValue);
        }
    }
    switch (code) {
        case kErrorSharingViolation:
            return "The file is in use";
        case kErrorBadDatabase:
            return "The data is damaged";
        case kErrorNotEnoughQuota:
            return "Too large";
        case kErrorResourceDataNotFound:
            return "No such resource";
        case kErrorBadExeFormat:
            return "Not an executable file";
        default:
            // A code with neither an errno nor a fixed text ends here; kErrorGenFailure, for
            // example, gives "error 31".
            return "error " + std::to_string(code);
    }
}

}  // namespace Platform
