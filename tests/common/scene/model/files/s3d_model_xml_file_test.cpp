// The XML model file.
#include <gtest/gtest.h>

namespace {}  // namespace
