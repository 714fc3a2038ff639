#include "common/script/od_context.h"

#include <gtest/gtest.h>
