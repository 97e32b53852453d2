// Runs the program under test as a child process, directly, and reports what
// it did: on pipes, sockets, files and closed descriptors, or on a
// pseudo-terminal.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>
#include <utility>
#include <vector>

// An open file descriptor, closed when its owner goes; moved, never copied.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// What standard input is. The first five carry Invocation::input.
enum class Input {
    Pipe,            // the input, then the end of file
    PipeLeftOpen,    // the input, its writer open until the program ends
    NonBlockingPipe, // the input, non-blocking: once it is read, reads fail with EAGAIN
    Socket,          // a stream socket: the input, then the peer shuts down its writing
    File,            // a regular file holding the input, read from its start
    DevNull,
    Given,     // Invocation::givenIn, the test's own open file
    Closed,    // file descriptor 0 not open
    Directory, // open, but every read fails with EISDIR
};

// What standard output is.
enum class Output {
    Pipe,            // read by the test, up to Invocation::readerTakes bytes
    NonBlockingPipe, // the same, with O_NONBLOCK set on the program's end
    Socket,          // a stream socket whose peer the test reads
    File,            // a regular file, read by the test once the program has ended
    DevNull,
    Given,        // Invocation::givenOut, the test's own open file
    Closed,       // file descriptor 1 not open
    DevFull,      // every write fails with ENOSPC
    BrokenPipe,   // a pipe whose read end is already closed
    BrokenSocket, // a stream socket whose peer is already closed
};

// How argv[0] names the program.
enum class Argv0 {
    Path,     // the path the test was given
    BareName, // its file name alone, found through a PATH that leads with its directory
    None,     // argv is empty: execve with no arguments at all
};

// How to start one run. A field that means nothing for the kinds of stream
// chosen must keep its default; runChild rejects a run where it does not.
struct Invocation {
    std::string input; // Input::Pipe to Input::File
    Input in = Input::Pipe;
    Output out = Output::Pipe;
    int givenIn = -1;  // Input::Given: lent for the run, not closed
    int givenOut = -1; // Output::Given: lent for the run, not closed
    // Output::Pipe: the test reads this many bytes, then closes its end of
    // the pipe, and only then feeds the input.
    std::optional<std::size_t> readerTakes;
    // Output::File: the soft file-size limit, in bytes.
    std::optional<std::size_t> fileSizeLimit;
    bool errorClosed = false; // file descriptor 2 not open; else a pipe read by the test
    int descriptor3 = -1;     // lent as file descriptor 3, as `exec 3>log` leaves one
    Argv0 argv0 = Argv0::Path;
    std::vector<std::string> args; // after argv[0]
    // The child's whole environment. Without it, the test's own, with HOME
    // and TMPDIR naming the run's directory.
    std::optional<std::vector<std::string>> env;
    // The soft address-space limit; the hard one stays as the test inherited it.
    rlim_t addressSpace = RLIM_INFINITY;
    std::vector<int> ignoredSignals; // set to SIG_IGN in the child
    std::optional<uid_t> user;       // run as this user and the group of the same number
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
    int exitStatus = -1; // -1 when killed by a signal
    int signal = 0;      // 0 when it exited
    // Harm done to the program's neighbours, one sentence each, such as a
    // stream's file status flags changed, a file left behind or a process
    // still running. Empty when it left everything as it found it.
    std::vector<std::string> disturbed;
};

// Every child starts in a session and a process group of its own, with no
// controlling terminal unless it runs on a Terminal. Its working directory
// is an empty directory made for the run. It has descriptors 0 to 2 and no
// others, every signal at its default but those it is asked to ignore, none
// blocked, and a core-file limit of 0, whatever the test inherited.
//
// The kernel kills it (SIGSYS, said in Result::disturbed) if it creates,
// removes or renames a file, opens one for writing, opens a socket, starts
// a process, or leaves its process group or session. Its own streams are
// open already, so they are not affected.
//
// A child is taken to have hung, and is killed, when it and every process it
// started have slept for 2 s while the test had nothing more to give it or
// take from it; when it has used a second of CPU time, and a second more a
// MiB of input; or, as a backstop, 120 s after it started. A period in which
// the test itself did not get to run is not counted as the child's sleep, so
// none of this depends on the machine's load.

// Starts `program` as `run` describes, feeds its input, waits for it to end
// and returns what it did. Throws std::runtime_error, saying why, when the
// program cannot be started, or when it hangs; it is then killed, and the
// message says what it had written.
Result runChild(const std::string& program, const Invocation& run);

class RunDirectory;

// How to start a program on a Terminal.
struct TerminalRun {
    std::vector<std::string> args = {};     // after argv[0]
    std::array<int, 3> streams{-1, -1, -1}; // a test's descriptor, or -1 for the terminal
    std::vector<int> ignoredSignals = {};
    // Variables set on top of the test's environment, as "NAME=value".
    std::vector<std::string> env = {};
    // A shell starts processes, so it cannot run confined as runChild's
    // children do.
    bool confined = true;
};

// A program on a new 80x24 pseudo-terminal, its controlling terminal, in a
// session of its own; killed when this goes if it is still running.
class Terminal {
  public:
    // Throws std::runtime_error, saying why, when no terminal can be had.
    Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal();

    // Starts `program` with the test's environment, the terminal of a colour
    // terminal emulator (TERM and COLORTERM), and HOME and TMPDIR naming its
    // run's directory. Throws when it cannot be started.
    void start(const std::string& program, const TerminalRun& run = {});
    void type(std::string_view keys) const;

    // What the program writes until the screen ends with `tail`. Throws when
    // the program hangs first; if it ends first, returns what came.
    std::string readUntil(std::string_view tail);
    // The same, until `text` has been written anywhere.
    std::string readUntilShown(std::string_view text);
    // What it writes within `period`: for checking that nothing comes.
    std::string readFor(std::chrono::milliseconds period);
    // How many of the samples taken through `period`, at every 10 ms, found
    // it awake: running or waiting for a processor. What it writes is kept.
    int timesAwake(std::chrono::milliseconds period);
    // Returns once it sleeps, waiting for input or stopped, with no signal
    // still to take, and so does every process it started, or once it has
    // ended; throws if it hangs first.
    void waitUntilAsleep();
    // Its wait status once it has ended; throws when it hangs first. What it
    // writes meanwhile is kept for the next read.
    int waitForEnd();
    bool hasEnded() const { return ended_; } // as far as the reads so far have seen

    // Harm done, as in Result::disturbed: the terminal's settings or its file
    // status flags changed, a file or a process left. Known once it has ended.
    const std::vector<std::string>& disturbed() const { return disturbed_; }
    // What the next program to read the terminal gets: one read of it, in
    // its own mode, waiting up to 10 s for one; "" when none comes.
    std::string nextLine() const;
    pid_t pid() const { return pid_; }
    int master() const { return master_.get(); }

  private:
    bool pump(std::chrono::milliseconds timeout); // reads the screen into pending_
    // Pumps until `done` holds; throws, saying it waited `forWhat`, if the
    // program hangs first.
    template <typename Done>
    void pumpUntil(Done done, const std::string& forWhat,
                   std::chrono::milliseconds tick = std::chrono::milliseconds(100));
    std::string take();

    UniqueFd master_;
    UniqueFd slave_;
    UniqueFd pidfd_; // none where the kernel, or valgrind, has no pidfd_open
    pid_t pid_ = -1; // -1 once it has been reaped
    std::chrono::steady_clock::time_point started_;
    bool ended_ = false;
    std::unique_ptr<RunDirectory> dir_;
    termios settings_{};
    int flags_ = 0;
    std::string pending_; // read from the screen and not yet returned
    std::vector<std::string> disturbed_;
};

// An unnamed regular file in the temporary directory (TMPDIR, or /tmp)
// holding `contents`, its offset at the start; gone once it is closed.
UniqueFd temporaryFile(std::string_view contents = {});
// The whole of a file, whatever its offset.
std::string contentsOf(int fd);

// The start of `text`, quoted, with bytes that are not printable ASCII escaped.
std::string excerpt(std::string_view text, std::size_t shown = 200);
