#include <gtest/gtest.h>
namespace vell { namespace { TEST(Placeholder, X) {} } }
