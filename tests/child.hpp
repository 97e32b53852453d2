// Runs the program under test as a child process and collects what it does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

enum class Input {
    Bytes,     // a pipe carrying Invocation::input, then end of file
    File,      // a regular file holding Invocation::input, read from its start
    Closed,    // file descriptor 0 not open
    Directory, // open, but every read fails with EISDIR
    Waiting,   // a non-blocking pipe kept open and empty: every read fails with EAGAIN
};

enum class Output {
    Captured,   // a pipe read by the test
    File,       // a regular file, read by the test once the program has ended
    Closed,     // file descriptor 1 not open
    DevFull,    // every write fails with ENOSPC
    BrokenPipe, // a pipe whose read end is already closed
};

struct Invocation {
    std::string input;
    Input in = Input::Bytes;
    Output out = Output::Captured;
    std::vector<std::string> args; // after argv[0]
    // The child's whole environment; without it, the test's own.
    std::optional<std::vector<std::string>> env;
    rlim_t addressSpace = RLIM_INFINITY;
    // How many bytes standard output takes before writes to it fail. On
    // Output::Captured the test then closes its end of the pipe, and only
    // then feeds the input; on Output::File it is the file-size limit.
    std::optional<std::size_t> outputRoom;
    std::vector<int> ignoredSignals; // set to SIG_IGN in the child
};

struct Result {
    std::string out;
    std::string err;
    std::string unread;  // Input::File: the file from where the program left its offset to its end
    int exitStatus = -1; // -1 when killed by a signal
    int signal = 0;      // 0 when it exited
};

// Starts `program` as described by `run`, feeds its input, waits for it
// to end and returns its output, error output and how it ended. Throws
// std::runtime_error, saying why, when the program cannot be started.
Result runChild(const std::string& program, const Invocation& run);

struct Terminal {
    pid_t pid;  // the child
    int master; // the terminal's master side, for the test to type into and read
};

// Starts argv[0] with `argv` on a new pseudo-terminal, which is its
// controlling terminal and all three of its standard streams. Throws
// std::runtime_error, saying why, when either cannot be had.
Terminal startOnATerminal(const std::vector<std::string>& argv);
