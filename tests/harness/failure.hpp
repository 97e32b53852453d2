// How the harness fails a test: as GoogleTest's own helpers do, by recording
// a fatal failure at the test's line and returning, so that the test runs on
// to its end as it does after a failed ASSERT in a helper. Once the test has
// failed so, the harness does nothing more in it, and the checks built on it
// add nothing, so the first failure is the one reported.
#pragma once

#include "harness/where.hpp"

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

// Records a fatal failure of the running test at `where`, saying `what`.
void failAt(const Where& where, const std::string& what);

// Runs `f`, turning what it throws into a failure of the test at `where`,
// and then returns an empty value; runs nothing once the test has failed.
template <typename F>
auto reportingAt(const Where& where, F&& f) -> decltype(std::forward<F>(f)())
{
    using Value = decltype(std::forward<F>(f)());
    if (!testing::Test::HasFatalFailure()) {
        try {
            return std::forward<F>(f)();
        } catch (const std::exception& e) {
            failAt(where, e.what());
        }
    }
    if constexpr (!std::is_void_v<Value>)
        return Value{};
}
