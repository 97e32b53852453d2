// canary: loses the only pointer to an int it allocated with new
int main()
{
    int* p = new int(42);
    p = nullptr;
    return p == nullptr ? 0 : 1;
}
