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
    // Asked before the streams are used: isatty sets errno, which must still
    // hold the error of a failed write when that is reported below.
    const bool terminal = isatty(STDIN_FILENO) != 0;
    // A terminal hands over at most 4096 bytes at a time: with a buffer
    // that large, each read brings what it handed over whole.
    static char handedOver[4096];
    if (terminal)
        setvbuf(stdin, handedOver, _IOFBF, sizeof handedOver);
    string myString;
    myString = getString("Please tell me your name ");
    // On a terminal, what it handed over with the word goes with it, and so
    // does each later piece until one ends a line, so that what is left for
    // the next reader, such as the shell, which would run it, starts a line.
    // A line end inside a piece (a pasted line, a quoted Return) ends
    // nothing. A piece is read whole, so it ends where the buffer does.
    if (terminal)
        for (int c = cin.get(); c != EOF; c = cin.get())
            if ((c == '\n' || c == '\r') && stdin->_IO_read_ptr == stdin->_IO_read_end)
                break;
    // cin reads through stdin's FILE (it is synchronised with stdio), so a
    // read error shows only in ferror(stdin); to the stream it looks like end
    // of input. The extraction turns a failed allocation into badbit.
    // Each message is built whole and written at once, so that a line from
    // another program sharing standard error cannot land inside it.
    if (ferror(stdin) || cin.bad()) {
        const int err = ferror(stdin) ? errno : ENOMEM;
        cerr << string("greet: cannot read the name: ") + strerror(err) + '\n';
        return 1;
    }
    cout << "Hello, " << myString << endl;
    // A failed flush of the prompt leaves cout failed too, so this one check
    // covers both writes. The prompt's write fails before the name is read,
    // and errno still holds its error here only because a read that succeeds
    // or meets the end of input sets no errno, and glibc's stdio keeps errno
    // across its own checks of a stream.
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
