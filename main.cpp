#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

using namespace std;

string getString(string prompt);

int main()
{
    // Before the streams are used: isatty sets errno, which must still hold
    // a failed write's error when that is reported below.
    const bool terminal = isatty(STDIN_FILENO) != 0;
    // A terminal hands over at most 4096 bytes at a time, so each read takes
    // a whole piece. Static, as stdio uses it until exit; with these
    // arguments setvbuf cannot fail.
    if (terminal) {
        static char handedOver[4096];
        (void)setvbuf(stdin, handedOver, _IOFBF, sizeof handedOver);
    }
    string myString;
    myString = getString("Please tell me your name ");
    // On a terminal, take the rest of the word's piece, and each piece after
    // it until one ends a line: what is left for the shell then starts a line.
    if (terminal)
        for (int c = cin.get(); c != EOF; c = cin.get())
            if ((c == '\n' || c == '\r') && stdin->_IO_read_ptr == stdin->_IO_read_end)
                break;
    // cin reads through stdin, so a failed read shows only in ferror(stdin);
    // a failed allocation shows as badbit.
    if (ferror(stdin) || cin.bad()) {
        const int err = ferror(stdin) ? errno : ENOMEM;
        // In one write, so that another program's line cannot land inside it.
        cerr << string("greet: cannot read the name: ") + strerror(err) + '\n';
        return 1;
    }
    cout << "Hello, " << myString << endl;
    // A failed prompt leaves cout failed too; a read that succeeds or meets
    // the end of input sets no errno, so it still holds that write's error.
    if (!cout) {
        const int err = errno;
        cerr << string("greet: cannot write to standard output: ") + strerror(err) + '\n';
        return 1;
    }
    return 0;
}

string getString(string prompt)
{
    string temp;
    cout << prompt;
    cin >> temp;
    return temp;
}
