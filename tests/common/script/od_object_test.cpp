#include "common/script/od_object.h"

#include <gtest/gtest.h>
