// Where a test called the harness, and how the harness fails the test there.
//
// A harness call that can fail takes a Where, which by default is the file
// and line the call is written on. A helper that calls the harness takes one
// too and passes it on, so that a failure names the test's own line.
#pragma once

#include <exception>
#include <string>
#include <utility>

// The defaults are taken where a Where is made: at the call, for a default
// argument.
struct Where {
    const char* file = __builtin_FILE();
    int line = __builtin_LINE();
};

// Fails the running test at `where`, saying `what`, and ends it: GoogleTest
// takes the exception it throws for a failure reported already.
[[noreturn]] void failAt(const Where& where, const std::string& what);
// The same for a caught exception; one that ended the test already passes on.
[[noreturn]] void failAt(const Where& where, const std::exception_ptr& caught);

// Runs `f`, turning what it throws into a failure of the test at `where`.
template <typename F>
decltype(auto) reportingAt(const Where& where, F&& f)
{
    try {
        return std::forward<F>(f)();
    } catch (...) {
        failAt(where, std::current_exception());
    }
}
