// canary: a file with no finding of its own, which includes a header under
// tests/ that has one.
#include "tests/finding.hpp"

int main()
{
    return answer() == 42 ? 0 : 1;
}
