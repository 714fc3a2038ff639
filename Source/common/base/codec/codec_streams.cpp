/*
 * Instantiates the dynamic-class macro for the two abstract stream bases.
 */
#include "common/base/codec/codec_streams.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SInputStream, "SSystem::SInputStream", VSLObject)
VSL_IMPLEMENT_DYNAMIC(SSystem::SOutputStream, "SSystem::SOutputStream", VSLObject)
