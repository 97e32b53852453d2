// Runs the program under test as a child process and collects what it does.
#pragma once

#include <optional>
#include <string>
#include <sys/resource.h>
#include <vector>

enum class Input {
    Bytes,     // a pipe carrying Invocation::input, then end of file
    Closed,    // file descriptor 0 not open
    Directory, // open, but every read fails with EISDIR
};

enum class Output {
    Captured,   // a pipe read by the test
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
};

struct Result {
    std::string out;
    std::string err;
    int exitStatus = -1; // -1 when killed by a signal
    int signal = 0;      // 0 when it exited
};

// Starts `program` as described by `run`, feeds its input, waits for it
// to end and returns its output, error output and how it ended.
Result runChild(const std::string& program, const Invocation& run);
