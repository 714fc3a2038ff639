#include "common/script/od_exception.h"

#include <gtest/gtest.h>
