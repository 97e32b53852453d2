// canary: a finding of each kind CI asks cppcheck for, and an error, which it always reports
#include <string>

// warning: y is left uninitialised
struct Point {
    int x;
    int y;
    Point() : x(0) {}
};

// performance: copied, though only read
std::size_t length(std::string text)
{
    return text.size();
}

int main()
{
    // error: writes past the end of the array
    int a[2] = {0, 0};
    a[2] = 1;
    // style: the first value is never read
    int unread = 1;
    unread = 2;
    // portability: float and int differ in how they are laid out
    float f = 1.0f;
    int* bits = (int*)&f;
    Point p;
    return a[0] + p.x + static_cast<int>(length("x")) + *bits;
}
