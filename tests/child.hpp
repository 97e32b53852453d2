// Runs the program under test as a child process and collects what it does.
#pragma once

#include <chrono>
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
    // A non-blocking pipe holding Invocation::input, its writer kept open:
    // once that is read, every read fails with EAGAIN.
    Waiting,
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
    // Standard error as the program wrote it: one string a write(2). Its pipe
    // is in packet mode (O_DIRECT), so no two writes of 4 KiB or less merge.
    std::vector<std::string> errWrites;
    std::string unread;  // Input::File: the file from where the program left its offset to its end
    int exitStatus = -1; // -1 when killed by a signal
    int signal = 0;      // 0 when it exited
};

// Every child starts in a process group of its own, with every signal at
// its default but those it is asked to ignore, and none blocked, whatever
// the test inherited.

// Starts `program` as described by `run`, feeds its input, waits for it
// to end and returns its output, error output and how it ended. Throws
// std::runtime_error, saying why, when the program cannot be started, or
// when it has not ended by a deadline (a few seconds, more for a long
// input); it is then killed, and the message shows what it had written.
Result runChild(const std::string& program, const Invocation& run);

// Throws std::runtime_error with the same message as runChild when `path`
// cannot be run, for the tests that hand it to another program to start.
void requireRunnable(const std::string& path);

struct Terminal {
    pid_t pid;  // the child
    int master; // the terminal's master side, for the test to type into and read
};

// Starts argv[0] with `argv` on a new 80x24 pseudo-terminal, which is its
// controlling terminal and all three of its standard streams, with the
// environment of a colour terminal (TERM, COLORTERM and PATH only). Throws
// std::runtime_error, saying why, when either cannot be had.
Terminal startOnATerminal(const std::vector<std::string>& argv);

// Waits up to `limit` for `pid` to end; its wait status, or nothing if it
// has not ended by then.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit);

// Kills `pid` and its process group, and reaps it.
void killGroup(pid_t pid);
