// canary: a warning of each of the project's warning flags, which a build
// with them and -Werror must refuse: -Wall an unused variable, -Wextra an
// unused parameter, -Wpedantic a variable-length array, -Wshadow a local
// that hides another, -Wconversion a narrowing conversion.
int canary(int n, int unused)
{
    int idle = 0;
    int lengths[n];
    lengths[0] = n;
    {
        int n = 2;
        lengths[0] += n;
    }
    char narrowed = lengths[0];
    return narrowed;
}
