#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

using namespace std;

string getString(string prompt);

int main()
{
    string myString;
    myString = getString("Please tell me your name ");
    // cin reads through stdin's FILE (it is synchronised with stdio), so a
    // read error shows only in ferror(stdin); to the stream it looks like end
    // of input. The extraction turns a failed allocation into badbit.
    // The reason is taken before anything else can change errno, and each
    // message is built whole and written at once, so that a line from another
    // program sharing standard error cannot land inside it.
    if (ferror(stdin) || cin.bad()) {
        const int err = ferror(stdin) ? errno : ENOMEM;
        cerr << string("greet: cannot read the name: ") + strerror(err) + '\n';
        return 1;
    }
    cout << "Hello, " << myString << endl;
    // A failed flush of the prompt leaves cout failed too, so this one check
    // covers both writes.
    if (!cout) {
        const int err = errno;
        cerr << string("greet: cannot write to standard output: ") + strerror(err) + '\n';
        return 1;
    }
    return 0;
}

// The prompt is taken by value: the function works on a copy of its own.
// cppcheck-suppress passedByValue
string getString(string prompt) // NOLINT(performance-unnecessary-value-param)
{
    string temp;
    cout << prompt;
    cin >> temp;
    return temp;
}
