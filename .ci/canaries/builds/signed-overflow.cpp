// canary: a signed overflow, which UndefinedBehaviorSanitizer reports; with
// CI's sanitizer flags the report ends the program with a failure.
#include <climits>

int main(int argc, char**)
{
    int sum = INT_MAX;
    sum += argc;
    return sum == 0;
}
