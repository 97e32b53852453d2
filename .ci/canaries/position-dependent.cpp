// canary: nothing wrong in the source; CI links it with -no-pie, and once with -z norelro, which the check of the default build must reject
int main()
{
    return 0;
}
