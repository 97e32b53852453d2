// canary: a header under a folder named tests/, as the suite's are, with a
// finding that clang-tidy reports only if .clang-tidy's HeaderFilterRegex
// takes in the suite's headers.
#pragma once

// misc-definitions-in-headers: a function defined, not inline, in a header
int answer()
{
    return 42;
}
