// Names of parameterised test cases: GoogleTest takes letters, digits and '_' only.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace param_names {

// `text` with every character other than a letter or a digit turned into '_'.
inline std::string test_name(std::string text) {
  for (char& ch : text) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return text;
}

// The name generator for cases that carry their own `name`.
struct ByName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return test_name(std::string(info.param.name));
  }
};

}  // namespace param_names
