#include "common/script/od_number.h"

#include <gtest/gtest.h>
