#include "harness/failure.hpp"

void failAt(const Where& where, const std::string& what)
{
    // GTEST_FAIL_AT records the failure and returns, here from the lambda.
    [&] { GTEST_FAIL_AT(where.file, where.line) << what; }();
}
