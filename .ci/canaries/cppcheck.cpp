// canary: writes past the end of an array
int main()
{
    int a[2] = {0, 0};
    a[2] = 1;
    return a[0];
}
