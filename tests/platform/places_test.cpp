/*
 * Checks how the home and XDG base folders are derived from environment variables. The tests
 * change the environment of the whole process and do not restore it, so each one first sets or
 * unsets the variables it depends on.
 */
#include "platform/places.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vantori {
namespace {

TEST(Places, homeComesFromTheEnvironment) {
  setenv("HOME", "/tmp/some-home", 1);
  EXPECT_EQ(places::home(), "/tmp/some-home");
}

TEST(Places, homeFallsBackToThePasswordDatabaseWhenUnset) {
  unsetenv("HOME");
  EXPECT_FALSE(places::home().empty());
  EXPECT_TRUE(places::home().is_absolute());
}

TEST(Places, xdgFoldersFollowTheirVariablesAndIgnoreRelativeValues) {
  setenv("HOME", "/h", 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(places::dataHome(), "/h/.local/share");
  EXPECT_EQ(places::configHome(), "/h/.config");
  setenv("XDG_DATA_HOME", "/d", 1);
  // A value that is not absolute counts as unset, so the result is again the default under HOME,
  // /h/.config.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(places::dataHome(), "/d");
  EXPECT_EQ(places::configHome(), "/h/.config");
}

TEST(Places, cacheHomeFollowsItsVariableAndIgnoresRelativeValues) {
  setenv("HOME", "/h", 1);
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(places::cacheHome(), "/h/.cache");
  setenv("XDG_CACHE_HOME", "/c", 1);
  EXPECT_EQ(places::cacheHome(), "/c");
  setenv("XDG_CACHE_HOME", "relative", 1);
  EXPECT_EQ(places::cacheHome(), "/h/.cache");
}

}  // namespace
}  // namespace vantori
