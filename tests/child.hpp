// Runs the program under test as a child process, directly, and reports what
// it did: on pipes, files and closed descriptors, or on a pseudo-terminal.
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

enum class Input {
    Pipe,            // carrying Invocation::input, then end of file
    PipeLeftOpen,    // carrying Invocation::input, its writer open until the program ends
    NonBlockingPipe, // the same, non-blocking: once the input is read, reads fail with EAGAIN
    File,            // a regular file holding Invocation::input, read from its start
    DevNull,
    Given,     // Invocation::givenIn, the test's own open file
    Closed,    // file descriptor 0 not open
    Directory, // open, but every read fails with EISDIR
};

enum class Output {
    Pipe,       // read by the test
    File,       // a regular file, read by the test once the program has ended
    Given,      // Invocation::givenOut, the test's own open file
    Closed,     // file descriptor 1 not open
    DevFull,    // every write fails with ENOSPC
    BrokenPipe, // a pipe whose read end is already closed
};

struct Invocation {
    std::string input;
    Input in = Input::Pipe;
    Output out = Output::Pipe;
    int givenIn = -1;              // Input::Given: lent for the run, not closed
    int givenOut = -1;             // Output::Given: lent for the run, not closed
    bool errorClosed = false;      // file descriptor 2 not open; else a pipe read by the test
    std::vector<std::string> args; // after argv[0]
    // The child's whole environment. Without it, the test's own, with HOME
    // and TMPDIR naming the run's directory.
    std::optional<std::vector<std::string>> env;
    // Soft limits; the hard ones stay as the test inherited them.
    rlim_t addressSpace = RLIM_INFINITY;
    // How many bytes standard output takes before writes to it fail. On
    // Output::Pipe the test then closes its end of the pipe, and only then
    // feeds the input; on Output::File it is the file-size limit.
    std::optional<std::size_t> outputRoom;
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
    // program left to the end; of a pipe, what is still in it and what the
    // test had not yet fed.
    std::string unread;
    int exitStatus = -1; // -1 when killed by a signal
    int signal = 0;      // 0 when it exited
    // What it changed and should not have, one line each: its streams' file
    // status flags, a file in the run's directory, a process still running.
    std::vector<std::string> disturbed;
};

// Every child starts in a process group of its own, its working directory
// an empty directory made for the run, with descriptors 0 to 2 and no
// others, every signal at its default but those it is asked to ignore, and
// none blocked, whatever the test inherited.
//
// A child is taken to have hung, and is killed, when it has slept for 2 s
// while the test had nothing more to give it or take from it, when it has
// used a second of CPU time and a second more a MiB of input, or after
// 120 s whatever it is doing. None of these depends on the machine's load.

// Starts `program` as `run` describes, feeds its input, waits for it to end
// and returns what it did. Throws std::runtime_error, saying why, when the
// program cannot be started, or when it hangs; it is then killed, and the
// message says what it had written.
Result runChild(const std::string& program, const Invocation& run);

class RunDirectory;

// A program on a new 80x24 pseudo-terminal, its controlling terminal, in a
// session of its own; killed when this goes if it is still running.
class Terminal {
  public:
    // Throws std::runtime_error, saying why, when no terminal can be had.
    Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal();

    // Starts `program` with the environment of a colour terminal (TERM,
    // COLORTERM and PATH), and HOME and TMPDIR naming its run's directory.
    // Each of its standard streams is the terminal
    // or, where `streams` gives one, the test's own descriptor. Throws when
    // it cannot be started.
    void start(const std::string& program, const std::array<int, 3>& streams = {-1, -1, -1});
    void type(std::string_view keys) const;

    // What the program writes until the screen ends with `tail`. Throws when
    // the program hangs first; if it ends first, returns what came.
    std::string readUntil(std::string_view tail);
    // What it writes within `period`: for checking that nothing comes.
    std::string readFor(std::chrono::milliseconds period);
    // Returns once it sleeps, waiting for input or stopped, with no signal
    // still to take, or has ended; throws if it hangs first.
    void waitUntilAsleep();
    // Its wait status once it has ended; throws when it hangs first. What it
    // writes meanwhile is kept for the next read.
    int waitForEnd();
    bool hasEnded() const { return ended_; } // as far as the reads so far have seen

    // What it changed and should not have, as in Result::disturbed: the
    // terminal's settings, its file status flags, a process still running.
    // Known once it has ended.
    const std::vector<std::string>& disturbed() const { return disturbed_; }
    // What the next program to read the terminal gets: one read of it, in
    // its own mode, waiting up to 10 s for one; "" when none comes.
    std::string nextLine() const;
    double cpuSeconds() const; // the program's CPU time so far
    pid_t pid() const { return pid_; }
    int master() const { return master_.get(); }

  private:
    bool pump(std::chrono::milliseconds timeout); // reads the screen into pending_
    std::string take();

    UniqueFd master_;
    UniqueFd slave_;
    UniqueFd pidfd_;
    pid_t pid_ = -1; // -1 once it has been reaped
    bool ended_ = false;
    std::unique_ptr<RunDirectory> dir_;
    termios settings_{};
    int flags_ = 0;
    std::string pending_; // read from the screen and not yet returned
    std::vector<std::string> disturbed_;
};

// An unnamed regular file in TMPDIR, or /tmp, holding `contents`, its
// offset at the start; gone once it is closed.
UniqueFd temporaryFile(std::string_view contents = {});
// The whole of a file, whatever its offset.
std::string contentsOf(int fd);

// The start of `text`, quoted, with bytes that are not printable ASCII escaped.
std::string excerpt(std::string_view text, std::size_t shown = 200);
