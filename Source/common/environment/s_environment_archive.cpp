// Opening the archives that an environment mounts.
#include "common/environment/s_environment.h"

namespace SSystem {

SFileOpener* SEnvironment::ArchiveAsDomain(Orvix::MGLArchiveFile*) {
    return nullptr;
}

Orvix::MGLArchiveFile* SEnvironment::OpenArchive(const char16_t*, const char16_t*, bool, int32_t) {
    return nullptr;
}

}  // namespace SSystem
