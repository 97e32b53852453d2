// A whole run of a program on streams: pipes, sockets, files, /dev/null,
// /dev/full and closed descriptors: how to start it (Invocation), and what it
// did (Result): what it wrote, what it left of its input, how it ended, and
// any harm done to its neighbours. It starts the child (start.hpp), feeds it
// and reads it until it ends, watching for a hang (watch.hpp).
// run_on_a_terminal.hpp does the same for a run on a pseudo-terminal.
//
// The child gets the test's environment (with HOME and TMPDIR naming an empty
// directory made for the run, also its working directory) unless the run
// gives one, every signal at its default but those it is to ignore, none
// blocked, no core file, and the soft limits the run sets; run as an
// ordinary user, that user's hard limits too. It is confined (confine.hpp).
#pragma once

#include "harness/failure.hpp"
#include "harness/status.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

// What standard input is.
enum class Input {
    Pipe,            // the input, then the end of file
    PipeLeftOpen,    // the input, its writer open until the program ends
    NonBlockingPipe, // the input, non-blocking: once it is read, reads fail with EAGAIN
    Socket,          // a stream socket: the input, then the peer shuts down its writing
    SocketLeftOpen,  // the input, the peer's writing open until the program ends
    // A stream socket whose peer, after the input, closes with data of its
    // own unread, which resets the connection: the read after the input
    // fails with ECONNRESET. Nothing is left of it for a next reader.
    ResetSocket,
    File, // a regular file holding the input, read from its start
    DevNull,
    Given,     // Invocation::givenIn, the test's own open file
    Closed,    // file descriptor 0 not open
    Directory, // open, but every read fails with EISDIR
    WriteOnly, // /dev/null, open for writing only: every read fails with EBADF
};

// What standard output is.
enum class Output {
    Pipe,            // read by the test, up to Invocation::readerTakes bytes
    NonBlockingPipe, // the same, with O_NONBLOCK set on the program's end
    // A non-blocking pipe that the test has filled, and empties only once
    // the program has ended, so that every write fails with EAGAIN. What the
    // test filled it with is not part of Result::out.
    FullNonBlockingPipe,
    // The same, but emptied once the program waits for its input, which is
    // held until then: the prompt's write fails, the greeting's need not.
    PipeFullForThePrompt,
    Socket, // a stream socket whose peer the test reads
    File,   // a regular file, read by the test once the program has ended
    DevNull,
    Given,        // Invocation::givenOut, the test's own open file
    Closed,       // file descriptor 1 not open
    DevFull,      // every write fails with ENOSPC
    BrokenPipe,   // a pipe whose read end is already closed
    BrokenSocket, // a stream socket whose peer is already closed
};

// How the program is named when it is started.
enum class Argv0 {
    Path,     // by the path the test was given
    BareName, // by its file name alone, found through a PATH of its directory alone
    Link,     // by the path of a symbolic link to it named "hello"
    None,     // argv is empty: execve with no arguments at all
};

// An ordinary user, and the limits, soft and hard, that a login session
// gives such a user on Debian: the kernel's own 8 MiB of locked memory.
constexpr uid_t ordinaryUserId = 65534; // nobody, and nogroup
constexpr std::pair<int, rlim_t> ordinaryLimits[] = {{RLIMIT_MEMLOCK, 8 << 20}};

// How to start one run. A field that means nothing for the kinds of stream
// chosen must keep its default; runChild rejects a run where it does not.
struct Invocation {
    std::string input; // what the kinds of Input that carry input carry
    Input in = Input::Pipe;
    Output out = Output::Pipe;
    int givenIn = -1;  // Input::Given: lent for the run, not closed
    int givenOut = -1; // Output::Given: lent for the run, not closed
    // Output::Pipe: the test reads this many bytes, then closes its end of
    // the pipe, and only then feeds the input.
    std::optional<std::size_t> readerTakes;
    bool errorClosed = false; // file descriptor 2 not open; else a pipe read by the test
    int descriptor3 = -1;     // lent as file descriptor 3, as `exec 3>log` leaves one
    Argv0 argv0 = Argv0::Path;
    std::vector<std::string> args; // after argv[0]
    // The child's whole environment. Without it, the test's own, with HOME
    // and TMPDIR naming the run's directory.
    std::optional<std::vector<std::string>> env;
    // Soft limits, such as {RLIMIT_FSIZE, 10}; the hard ones stay as inherited.
    std::vector<std::pair<int, rlim_t>> limits;
    std::vector<int> ignoredSignals; // set to SIG_IGN in the child
    std::optional<uid_t> user;       // run as this user and the group of the same number
    // Run as an ordinary user is: as ordinaryUserId when the test runs as
    // root (as `user` then), under that user's usual limits (ordinaryLimits).
    bool ordinaryUser = false;
    // It starts with a child it did not start (InChild::inheritedChild),
    // which lives until it has ended.
    bool inheritedChild = false;
};

struct Result {
    std::string out;
    std::string err;
    // Standard error as the program wrote it: one string a write(2). Its pipe
    // is in packet mode (O_DIRECT), so no two writes of 4 KiB or less merge.
    std::vector<std::string> errWrites;
    // What the next reader of its input gets: of a file, from the offset the
    // program left to the end; of a pipe or a socket, what is still in it and
    // what the test had not yet fed.
    std::string unread;
    Status status;
    // Harm done to the program's neighbours (leftovers.hpp); empty when it
    // left everything as it found it.
    std::vector<std::string> disturbed;
};

// Starts `program` as `run` describes, feeds its input, waits for it to end
// and returns what it did. When the program cannot be started, or hangs, it
// fails the test at `where`, saying why and what the program had written.
Result runChild(const std::string& program, const Invocation& run, Where where = {});
