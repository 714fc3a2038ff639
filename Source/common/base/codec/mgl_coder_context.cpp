/*
 * Supplies the out-of-class half of VSL_DECLARE_DYNAMIC for both abstract coder streams, naming
 * each one's direct base.
 */
#include "common/base/codec/mgl_coder_context.h"

VSL_IMPLEMENT_DYNAMIC(Orvix::MGLAbstractDecodeContext, "Orvix::MGLAbstractDecodeContext",
                      SSystem::SInputStream)
VSL_IMPLEMENT_DYNAMIC(Orvix::MGLAbstractEncodeContext, "Orvix::MGLAbstractEncodeContext",
                      SSystem::SOutputStream)
