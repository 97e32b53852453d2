// A program on a new 80x24 pseudo-terminal, its controlling terminal, in a
// session of its own: typed to, its screen read, and what it leaves seen.
//
// A read waits for the program's output until what it waits for has come,
// the program has ended, or the program waits for input the test has not
// given: it and all it started asleep, with nothing typed left for them to
// read. None of these is a hang: the read returns what came, for the test to
// compare with what it expected. A program that hangs (watch.hpp) fails the
// test, as does one that cannot be started.
#pragma once

#include "harness/confine.hpp"
#include "harness/failure.hpp"
#include "harness/fd.hpp"
#include "harness/start.hpp"
#include "harness/status.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <vector>

class RunDirectory;

// How to start a program on a Terminal.
struct TerminalRun {
    std::vector<std::string> args = {};     // after argv[0]
    std::array<int, 3> streams{-1, -1, -1}; // a test's descriptor, or -1 for the terminal
    std::vector<int> ignoredSignals = {};
    // Variables set on top of the test's environment, as "NAME=value", and
    // those taken out of it, by name.
    std::vector<std::string> env = {};
    std::vector<std::string> unset = {};
    // A shell starts processes, so it cannot run confined.
    bool confined = true;
    // Whether the terminal is its controlling terminal, as for a program a
    // shell starts; if not, it is only the terminal its streams are on.
    bool controlling = true;
    // Its working directory, if not the empty one made for the run.
    std::optional<std::string> directory = std::nullopt;
    // It starts with a child it did not start (InChild::inheritedChild).
    bool inheritedChild = false;
    // A core file allowed (InChild::coresAllowed): one it dumps in its
    // working directory is taken away, and dumpedCore() says so.
    bool coresAllowed = false;
};

class Terminal {
  public:
    explicit Terminal(Where where = {});
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal(); // kills the program if it is still running

    // Starts `program` with the test's environment, the terminal of a colour
    // terminal emulator (TERM and COLORTERM), and HOME and TMPDIR naming its
    // run's directory.
    void start(const std::string& program, const TerminalRun& run = {}, Where where = {});
    void type(std::string_view keys, Where where = {}) const;
    // Types `keys` as a shell's line editor receives them before it starts
    // the program: with the terminal in raw mode, taking every byte as data,
    // not echoing, and keeping a carriage return as it comes (Return), then
    // put back as it was. The terminal then hands what arrived so over as
    // one line, without a line end of its own.
    void typeAhead(std::string_view keys, Where where = {});

    // What the program writes until the screen ends with `tail`.
    std::string readUntil(std::string_view tail, Where where = {});
    // The same, until `text` has been written anywhere.
    std::string readUntilShown(std::string_view text, Where where = {});
    // What it writes within `period`: for checking that nothing comes.
    std::string readFor(std::chrono::milliseconds period, Where where = {});
    // How many of the samples taken through `period`, at every 10 ms, found
    // it awake: running or waiting for a processor. What it writes is kept.
    int timesAwake(std::chrono::milliseconds period, Where where = {});
    // Returns once it waits for input with nothing typed left for it, or is
    // stopped, with no signal still to take, and so is all it started; or
    // once it has ended. What it writes meanwhile is kept for the next read.
    void waitUntilAsleep(Where where = {});
    // Closes the terminal, as closing a terminal emulator's window does.
    void hangUp() { master_.reset(); }
    // Ends the child it inherited, if it was started with one (TerminalRun).
    void endInheritedChild() const { inherited_.end(); }
    // How it ended, once it has; fails the test if it waits for input
    // instead. What it writes meanwhile is kept for the next read.
    Status waitForEnd(Where where = {});
    bool hasEnded() const { return ended_; } // as far as the reads so far have seen

    // Harm done, as in Result::disturbed: the terminal's settings or its file
    // status flags changed, a file or a process left. Known once it has ended.
    const std::vector<std::string>& disturbed() const { return disturbed_; }
    // Whether it dumped a core in its working directory as it ended.
    bool dumpedCore() const { return dumpedCore_; }
    // What the next program to read the terminal would get now: one read of
    // it, in its own mode; "" when there is nothing to read.
    std::string nextLine(Where where = {}) const;
    // Sends `signal` to the program; fails the test if none runs, as a kill
    // of pid -1 would reach every process the test may signal.
    void signal(int signal, Where where = {}) const;
    pid_t pid() const { return pid_; } // -1 when none runs
    int master() const { return master_.get(); }

  private:
    bool pump(std::chrono::milliseconds timeout); // reads the screen into pending_
    bool drain();                                 // reads all the screen has now
    bool waiting();
    // Pumps until `done` holds, the program has ended, or it waits; returns
    // whether `done` holds. Throws, saying it waited `forWhat`, if it hangs.
    template <typename Done>
    bool pumpUntil(Done done, const std::string& forWhat,
                   std::chrono::milliseconds tick = std::chrono::milliseconds(100));
    std::string take();

    UniqueFd master_;
    UniqueFd slave_;
    UniqueFd pidfd_; // none under valgrind
    Supervisor supervisor_;
    InheritedChild inherited_;
    bool coresAllowed_ = false;
    bool dumpedCore_ = false;
    pid_t pid_ = -1; // -1 once it has been reaped
    bool ended_ = false;
    std::unique_ptr<RunDirectory> dir_;
    termios settings_{};
    int flags_ = 0;
    std::string pending_; // read from the screen and not yet returned
    std::vector<std::string> disturbed_;
};
