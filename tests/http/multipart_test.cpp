/*
 * A single empty test, passing once the route table header compiles.
 */
#include "http/route_table.hpp"

#include <gtest/gtest.h>

namespace {
TEST(RouteTable, Placeholder) {}
}  // namespace
