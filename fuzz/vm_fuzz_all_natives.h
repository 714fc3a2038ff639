// Every binding library registered, and the rows of all of them: what the
// hostile-program steps of the binding targets choose their natives from.
#pragma once

#include <vector>

#include "common/vm_bindings/app/vcs_app_bindings.h"
#include "common/vm_bindings/graphics/vcs_graphics_bindings.h"
#include "common/vm_bindings/image/vcs_image_bindings.h"
#include "common/vm_bindings/media/vcs_media_bindings.h"
#include "common/vm_bindings/system/vcs_system_bindings.h"
#include "vm_fuzz_support.h"

namespace vm_fuzz {

inline const std::vector<const VCSMirel2::NATIVE_ENTRY*>& AllBindingNatives() {
    static const std::vector<const VCSMirel2::NATIVE_ENTRY*> s_natives = [] {
        vcsRegisterAppBindings();
        vcsRegisterImageBindings();
        vcsRegisterGraphicsBindings();
        vcsRegisterMediaBindings();
        return CollectNatives({&vcsGetSystemBindingNatives, &vcsGetImageBindingNatives,
                               &vcsGetGraphicsBindingNatives, &vcsGetAppBindingNatives,
                               &vcsGetMediaBindingNatives});
    }();
    return s_natives;
}

}  // namespace vm_fuzz
