/*
 * Runs a program on the slave side of a pseudo-terminal while the test types and reads on the
 * master side. The constructor records the terminal's settings and flags before a program can
 * touch them, start() hands the slave over as the streams, and waitForEnd() reaps the program and
 * compares the terminal with that record. Reads go through pumpUntil(), which alternates pump()
 * with checks for an end, a wait for input or a hang. Screen text gathers in pending_, whichever
 * call took it in, until a read hands it over through take().
 */
#include "harness/run_on_a_terminal.hpp"

#include "harness/leftovers.hpp"
#include "harness/reap.hpp"
#include "harness/start.hpp"
#include "harness/text.hpp"
#include "harness/watch.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

using std::chrono::milliseconds;

namespace {

// Whether `fd` has something to read now. On a terminal, a poll first hands
// the line discipline what is still on its way (the kernel flushes its
// buffer), so "nothing" means nothing typed is left unread, and nothing
// written is left unshown.
bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 0);
    if (ready < 0 && errno != EINTR)
        throwSystemError("poll");
    // A negative fd is passed over by poll, so it counts as having nothing to read; so does a poll
    // cut short by a signal.
    return ready > 0 && (p.revents & POLLIN) != 0;
}

} // namespace

Terminal::Terminal(Where where)
{
    reportingAt(where, [this] {
        prepareTheTest();
        int masterFd = -1;
        int slaveFd = -1;
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        if (openpty(&masterFd, &slaveFd, nullptr, nullptr, &size) != 0)
            throwSystemError("open a pseudo-terminal");
        // Both ends are owned before anything below can throw, so a failure closes them. The slave
        // then stays open in the test for the Terminal's life: without it, reading the master once
        // the program has gone would fail with EIO.
        master_.reset(masterFd);
        slave_.reset(slaveFd);
        // A copy of the master kept by the program would hold the terminal open after hangUp().
        if (fcntl(masterFd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slaveFd, F_SETFD, FD_CLOEXEC) != 0)
            throwSystemError("fcntl F_SETFD");
        if (tcgetattr(slaveFd, &settings_) != 0 || (flags_ = fcntl(slaveFd, F_GETFL)) < 0)
            throwSystemError("tcgetattr");
    });
}

Terminal::~Terminal()
{
    // With pid_ at -1, killGroup() would signal process 1 and then pid -1, which stands for every
    // process the test may signal.
    if (pid_ > 0) {
        try {
            killGroup(pid_);
        } catch (const std::exception&) { // nothing left to report it to
        }
    }
}

void Terminal::start(const std::string& program, const TerminalRun& run, Where where)
{
    reportingAt(where, [&] {
        dir_ = std::make_unique<RunDirectory>();
        std::optional<UniqueFd> directory;
        if (run.directory)
            directory.emplace(openFile(run.directory->c_str(), O_RDONLY | O_DIRECTORY));
        ChildSetup setup;
        // Streams of {-1, 5, -1} put standard output on descriptor 5 and leave the other two on
        // the terminal.
        for (std::size_t i = 0; i < 3; ++i)
            setup.fds[i] = run.streams[i] >= 0 ? run.streams[i] : slave_.get();
        setup.controllingTerminal = run.controlling ? slave_.get() : -1;
        setup.directory = directory ? directory->get() : dir_->fd();
        setup.inChild.ignoredSignals = run.ignoredSignals;
        setup.inChild.confined = run.confined;
        setup.inChild.inheritedChild = run.inheritedChild;
        setup.inChild.coresAllowed = coresAllowed_ = run.coresAllowed;
        // A colour terminal emulator's, whatever the test itself runs under.
        std::vector<std::string> settings{"TERM=xterm-256color", "COLORTERM=truecolor",
                                          "HOME=" + dir_->path(), "TMPDIR=" + dir_->path()};
        settings.insert(settings.end(), run.env.begin(), run.env.end());
        std::vector<std::string> env = inheritedEnvironment(settings);
        // Removal comes last, so a name in both env and unset ends up absent, as do the defaults
        // above if named. Only the part before "=" is compared: "TERM=xterm" is matched as "TERM".
        std::erase_if(env, [&run](const std::string& var) {
            return std::find(run.unset.begin(), run.unset.end(), var.substr(0, var.find('='))) !=
                   run.unset.end();
        });
        std::vector<std::string> args{program};
        args.insert(args.end(), run.args.begin(), run.args.end());
        Child c = startProgram({program, args, env}, setup);
        // Set only once the start has succeeded; if startProgram throws, the destructor has
        // nothing to kill.
        pid_ = c.pid;
        pidfd_ = std::move(c.pidfd);
        supervisor_ = std::move(c.supervisor);
        inherited_ = std::move(c.inherited);
    });
}

void Terminal::type(std::string_view keys, Where where) const
{
    reportingAt(where, [&] { writeAll(master_.get(), keys); });
}

void Terminal::signal(int signal, Where where) const
{
    reportingAt(where, [&] {
        if (pid_ <= 0)
            throw std::runtime_error("no program runs on the terminal to take " +
                                     signalName(signal));
        if (kill(pid_, signal) != 0)
            throwSystemError("kill");
    });
}

void Terminal::typeAhead(std::string_view keys, Where where)
{
    reportingAt(where, [&] {
        termios editing = settings_;
        // Without ISIG a typed byte 3 stays data instead of raising SIGINT, and without ICANON
        // bytes count as readable before any line end.
        editing.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        editing.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
        editing.c_cc[VMIN] = 1;
        editing.c_cc[VTIME] = 0;
        if (tcsetattr(slave_.get(), TCSANOW, &editing) != 0)
            throwSystemError("tcsetattr");
        writeAll(master_.get(), keys);
        // Once the line discipline holds what the test typed, or all it has
        // room for, and not before, the mode goes back. A poll would not
        // wait for the rest once some of it has come.
        const int expected = static_cast<int>(std::min<std::size_t>(keys.size(), 4095));
        // FIONREAD is asked while ICANON is still off, as in canonical mode it would count only
        // finished lines. For 10 keys the loop ends at n = 10; for 5000 it ends at 4095; for none
        // it never runs.
        for (int n = 0, tries = 0; n < expected; ++tries) {
            if (ioctl(slave_.get(), FIONREAD, &n) != 0)
                throwSystemError("ioctl FIONREAD");
            if (n < expected && tries == 10000)
                throw std::runtime_error("the terminal took " + std::to_string(n) + " of the " +
                                         std::to_string(expected) +
                                         " bytes typed ahead within 10 s");
            if (n < expected)
                usleep(1000);
        }
        // TCSANOW leaves the queued bytes in place, where TCSAFLUSH would discard them. What
        // returns is the mode the constructor recorded, not one set since.
        if (tcsetattr(slave_.get(), TCSANOW, &settings_) != 0)
            throwSystemError("tcsetattr");
    });
}

// Returns whether any descriptor was ready, which an end or a supervisor request also makes true:
// it does not mean that text came.
bool Terminal::pump(milliseconds timeout)
{
    // Once the end has been seen, the pidfd is left out with -1; it would stay ready and make
    // every later poll return at once.
    pollfd fds[3] = {{master_.get(), POLLIN, 0},
                     {ended_ || !pidfd_ ? -1 : pidfd_.get(), POLLIN, 0},
                     {supervisor_.fd(), POLLIN, 0}};
    const int ready = poll(fds, 3, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR)
        throwSystemError("poll");
    if (fds[2].revents != 0)
        supervisor_.serve();
    if (fds[0].revents != 0) {
        char buf[4096];
        const ssize_t n = read(master_.get(), buf, sizeof buf);
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            throwSystemError("read the terminal");
        pending_.append(buf, transferred(n));
    }
    // Without a pidfd the look does not reap, so the pid stays valid for waitForEnd(). Text may
    // still be in the terminal when ended_ turns true.
    if (!ended_ && (pidfd_ ? fds[1].revents != 0 : ::hasEnded(pid_)))
        ended_ = true;
    return ready > 0;
}

bool Terminal::drain()
{
    bool any = false;
    while (readable(master_.get())) {
        char buf[4096];
        const ssize_t n = read(master_.get(), buf, sizeof buf);
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            throwSystemError("read the terminal");
        pending_.append(buf, transferred(n));
        any = any || n > 0;
    }
    return any;
}

// Whether it, and all it started, wait for what the test has not given.
// It is asleep before and after the looks at the terminal, which show
// nothing typed left for it and nothing more written.
bool Terminal::waiting()
{
    if (awake(pid_) || signalPending(pid_) || supervisor_.serve())
        return false;
    // Keys left unread mean the program still has something to do. Text that drain() finds also
    // makes this false, so pumpUntil() tests its condition on that text before it may give up.
    if (readable(slave_.get()) || drain())
        return false;
    return !awake(pid_) && !signalPending(pid_);
}

template <typename Done>
bool Terminal::pumpUntil(Done done, const std::string& forWhat, milliseconds tick)
{
    Watch watch(pid_, userTimeFor(0));
    // The condition is tested before the first pump, so text kept from an earlier call can satisfy
    // a read without waiting.
    while (!done()) {
        // Waiting only after a tick in which nothing came and none of it ran:
        // a program on its way out, such as one whose leak check has stopped
        // its threads, can look asleep for a moment.
        const std::uint64_t before = switches(pid_);
        const bool quiet = !pump(tick);
        if (!quiet)
            watch.activity();
        if (done())
            return true;
        // The last output can arrive after the pump that saw the end, so it is drained before the
        // final answer.
        if (ended_) {
            drain();
            return done();
        }
        if (quiet && switches(pid_) == before && waiting())
            return done();
        // pid_ stays set when this throws, so the destructor still kills and reaps the program.
        if (const auto why = watch.hung())
            throw std::runtime_error(
                "the program on the terminal " + *why + ", and was killed; the test was waiting " +
                forWhat + ", and it had written " + excerpt(pending_) + " since the last read");
    }
    return true;
}

std::string Terminal::take()
{
    return std::exchange(pending_, std::string());
}

std::string Terminal::readUntil(std::string_view tail, Where where)
{
    return reportingAt(where, [&] {
        // The match is against all the text not yet returned, so a tail split over two reads is
        // still found: ">" and then " " end with "> ".
        pumpUntil([&] { return std::string_view(pending_).ends_with(tail); },
                  "for " + excerpt(tail) + " at the end of the screen");
        return take();
    });
}

std::string Terminal::readUntilShown(std::string_view text, Where where)
{
    return reportingAt(where, [&] {
        // Text after the match is returned too: waiting for "ab" when "xaby" has come gives
        // "xaby".
        pumpUntil([&] { return pending_.find(text) != std::string::npos; }, "for " + excerpt(text));
        return take();
    });
}

std::string Terminal::readFor(milliseconds period, Where where)
{
    return reportingAt(where, [&] {
        // Rounding up turns a remaining 0.4 ms into 1 ms; rounded down to 0, the loop would spin
        // until the period was over.
        for (const auto end = Clock::now() + period; Clock::now() < end;)
            pump(std::chrono::ceil<milliseconds>(end - Clock::now()));
        drain();
        return take();
    });
}

int Terminal::timesAwake(milliseconds period, Where where)
{
    return reportingAt(where, [&] {
        int times = 0;
        for (const auto end = Clock::now() + period; Clock::now() < end;) {
            // Ten milliseconds is the longest wait: output ends it early. A silent program gets
            // about 20 samples in 200 ms.
            pump(milliseconds(10));
            if (!ended_ && awake(pid_))
                ++times;
        }
        return times;
    });
}

void Terminal::waitUntilAsleep(Where where)
{
    // The condition never holds, so the pumping stops only when the program waits or has ended.
    reportingAt(where,
                [this] { pumpUntil([] { return false; }, "for it to sleep", milliseconds(10)); });
}

Status Terminal::waitForEnd(Where where)
{
    return reportingAt(where, [this] {
        if (!pumpUntil([this] { return ended_; }, "for it to end"))
            throw std::runtime_error(
                "the program on the terminal did not end: it waits for input, with nothing "
                "typed left for it; it had written " +
                excerpt(pending_) + " since the last read");
        int waitStatus = 0;
        reap(pid_, &waitStatus);
        // Once reaped, the number may go to another process, so neither signal() nor the
        // destructor may use it again.
        pid_ = -1;
        inherited_.reap();

        termios now{};
        // A terminal that was closed has no settings left to compare.
        if (master_ && tcgetattr(slave_.get(), &now) != 0)
            throwSystemError("tcgetattr");
        // A program that turned ECHO off and ended without restoring it shows up here in c_lflag.
        if (master_ &&
            (now.c_iflag != settings_.c_iflag || now.c_oflag != settings_.c_oflag ||
             now.c_cflag != settings_.c_cflag || now.c_lflag != settings_.c_lflag ||
             cfgetispeed(&now) != cfgetispeed(&settings_) ||
             cfgetospeed(&now) != cfgetospeed(&settings_) ||
             !std::equal(std::begin(now.c_cc), std::end(now.c_cc), std::begin(settings_.c_cc))))
            disturbed_.emplace_back("changed the terminal's settings");
        // Status flags belong to the open file that copies of a descriptor share, so O_NONBLOCK
        // set by the program on its stream shows on the test's slave.
        noteFlags("the terminal", flags_, fcntl(slave_.get(), F_GETFL), disturbed_);
        disturbed_.insert(disturbed_.end(), supervisor_.refused().begin(),
                          supervisor_.refused().end());
        noteKilledBySigsys(waitStatus, disturbed_);
        // WCOREDUMP means something only for a death by signal. The core is taken before the
        // leftovers are noted, so that it is not counted among them.
        if (coresAllowed_ && WIFSIGNALED(waitStatus) && WCOREDUMP(waitStatus))
            dumpedCore_ = takeCoreFile(*dir_);
        noteLeftovers(*dir_, disturbed_);
        return statusOf(waitStatus);
    });
}

std::string Terminal::nextLine(Where where) const
{
    return reportingAt(where, [this] {
        // A read of an empty terminal would block the test.
        if (!readable(slave_.get()))
            return std::string();
        char buf[4096];
        // The read consumes what it returns. In canonical mode it stops at a line end: with "ab"
        // and "cd" typed as two lines, the first call gives "ab" and its newline.
        const ssize_t n = read(slave_.get(), buf, sizeof buf);
        return std::string(buf, transferred(n));
    });
}
