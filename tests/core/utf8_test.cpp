// Strict UTF-8 validation.
#include <gtest/gtest.h>

#include <string>

#include "core/utf8.hpp"

namespace qmx::core {
namespace {

// Many cases sit on either side of a limit: F4 8F BF BF encodes U+10FFFF, the last valid code
// point, and F4 90 80 80 would be the next one.
TEST(Utf8, StrictValidity) {
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "n_components", true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"last BMP scalar", "\xEF\xBF\xBF", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"largest scalar", "\xF4\x8F\xBF\xBF", true},
      {"overlong two bytes", "\xC0\x80", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x80\x80", false},
      {"overlong four bytes", "\xF0\x80\x80\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"stray continuation", "a\x80", false},
      {"cut short", "\xE2\x82", false},
      {"bad continuation", "\xC3\x28", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8(std::string_view(c.text)), c.valid);
    // The C-string form stops at the first zero byte; no case contains one, so both forms see the
    // same text.
    EXPECT_EQ(valid_utf8(c.text.c_str()), c.valid);
  }
  // The cast selects the pointer overload. Null counts as invalid, whereas the empty string is
  // valid.
  EXPECT_FALSE(valid_utf8(static_cast<const char*>(nullptr)));
}

}  // namespace
}  // namespace qmx::core
