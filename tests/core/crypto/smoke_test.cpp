/*
 * Builds and links the test binary with a test that always passes.
 */
#include <gtest/gtest.h>
TEST(Smoke, Links) { SUCCEED(); }
