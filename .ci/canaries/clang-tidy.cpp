// canary: divides by a variable that is always zero, which of clang-tidy's checks only clang-analyzer-* reports
int main(int argc, char** argv)
{
    (void)argv;
    int zero = 0;
    return argc / zero;
}
