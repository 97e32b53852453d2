/*
 * Records a fatal GoogleTest failure at the caller's Where, then throws to end the test.
 */
#include "failure.hpp"

#include <gtest/gtest.h>

void failAt(const Where& where, const std::string& what)
{
    const testing::TestPartResult result(testing::TestPartResult::kFatalFailure, where.file,
                                         where.line, what.c_str());
    // GTEST_FAIL_AT returns from its enclosing function; the lambda takes that return, so the
    // throw below still runs.
    [&] { GTEST_FAIL_AT(where.file, where.line) << what; }();
    throw testing::AssertionException(result);
}

void failAt(const Where& where, const std::exception_ptr& caught)
{
    try {
        std::rethrow_exception(caught);
    } catch (const testing::AssertionException&) {
        throw;
    } catch (const std::exception& e) {
        failAt(where, e.what());
    }
}
