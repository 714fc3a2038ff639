// Base of the buffer interfaces of an image buffer record.
#include "common/mirelgl/image/mgl_image_buffer_interface.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLImageBufferInterface, "MirelGL::MGLImageBufferInterface",
                      VSLObject)
