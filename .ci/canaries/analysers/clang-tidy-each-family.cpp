// canary: a finding for each family of checks .clang-tidy enables, each
// reported by that family alone
#include <cstdlib>
#include <string>

// performance-unnecessary-value-param: copied, though only read
std::size_t length(std::string text)
{
    return text.size();
}

// misc-redundant-expression: both sides are the same
bool same(int a)
{
    return a == a;
}

int main(int argc, char** argv)
{
    // cert-err33-c: the result of a function that can fail is ignored
    std::getenv("HOME");
    // bugprone-branch-clone: both branches do the same
    int twice = 0;
    if (argc > 1)
        twice = 2;
    else
        twice = 2;
    // clang-analyzer-core.DivideZero: divides by a variable that is always zero
    int zero = 0;
    return static_cast<int>(length(argv[0])) + same(argc) + twice + argc / zero;
}
