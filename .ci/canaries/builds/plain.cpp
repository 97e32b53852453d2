// canary: a program with none of what CI's builds promise: g++ builds it dynamic, unsanitized,
// lazily bound and on libstdc++, and CI also links it with -no-pie and with -z norelro
int main()
{
    return 0;
}
