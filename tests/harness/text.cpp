/*
 * Renders bytes as plain ASCII for failure messages; sameBytes finds where two strings part and
 * quotes a window of each through excerpt.
 */
#include "harness/text.hpp"

#include <algorithm>

std::string excerpt(std::string_view text, std::size_t shown)
{
    std::string e = "\"";
    for (const char c : text.substr(0, shown)) {
        // Unsigned, since a char above 127 may be negative and would then index outside digits.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\') {
            e += c;
        } else {
            constexpr const char* digits = "0123456789abcdef";
            e.append("\\x").append(1, digits[u >> 4]).append(1, digits[u & 0xf]);
        }
    }
    e += '"';
    if (text.size() > shown)
        e += "... (" + std::to_string(text.size()) + " bytes in all)";
    return e;
}

testing::AssertionResult sameBytes(std::string_view actual, std::string_view expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    // Given both ends, mismatch stops at the shorter string's, so a prefix differs at its own
    // length.
    const auto at = static_cast<std::size_t>(
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first -
        actual.begin());
    // Up to 20 bytes lead in to the difference: at 50, the window is bytes 30 to 69.
    const std::size_t from = at < 20 ? 0 : at - 20;
    auto around = [from](std::string_view s) {
        return excerpt(s.substr(std::min(from, s.size())), 40);
    };
    return testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size()
           << " were expected, first differing at byte " << at << "; from byte " << from
           << ":\n  actual:   " << around(actual) << "\n  expected: " << around(expected);
}
