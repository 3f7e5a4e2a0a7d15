#include <gtest/gtest.h>
TEST(Schema, Builds) {}
