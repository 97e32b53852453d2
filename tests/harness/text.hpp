// Bytes shown to a person: a short quoted excerpt, and a comparison that says
// where two long strings part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

// The start of `text`, quoted, with bytes that are not printable ASCII escaped.
std::string excerpt(std::string_view text, std::size_t shown = 200);

// Equal bytes, or a failure that gives both lengths and the first offset that
// differs, with a few bytes of each around it: never the whole of a long string.
testing::AssertionResult sameBytes(std::string_view actual, std::string_view expected);
