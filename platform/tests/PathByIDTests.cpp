/*
 * Checks path() with no lookup installed, with one, and once an empty function has cleared it.
 */
#include "platform/PathByID.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(PathByID, NothingIsFoundUnlessALookupIsInstalled) {
  EXPECT_FALSE(Platform::PathByID::path(1, 2));
  Platform::PathByID::setLookup([](std::uint64_t, std::uint64_t inode) -> std::optional<std::string> {
    if (inode != 2) return std::nullopt;
    // The length 9 keeps the NUL and what follows it; path() must stop at the NUL.
    return std::string("/a/b\0tail", 9);
  });
  EXPECT_EQ(Platform::PathByID::path(1, 2), "/a/b");
  EXPECT_FALSE(Platform::PathByID::path(1, 3));
  Platform::PathByID::setLookup({});
  EXPECT_FALSE(Platform::PathByID::path(1, 2));
}

}  // namespace
