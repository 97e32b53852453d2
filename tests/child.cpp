#include "child.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Pipe {
    int read;
    int write;
};

Pipe makePipe(int flags = 0)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | flags) != 0)
        fail("pipe2");
    return {fds[0], fds[1]};
}

void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// What the child sets up for itself between fork and exec.
struct ChildSetup {
    rlim_t addressSpace = RLIM_INFINITY;
    rlim_t fileSize = RLIM_INFINITY;
    std::vector<int> ignoredSignals;
    bool terminal = false; // make file descriptor 0 the controlling terminal
};

// Every signal to its default, except those the child is asked to ignore,
// and none blocked: the test may have inherited other dispositions and a
// mask (from nohup, a CI runner, a Python subprocess), and an exec keeps
// both.
bool resetSignals(const std::vector<int>& ignored)
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        action.sa_handler =
            std::find(ignored.begin(), ignored.end(), sig) != ignored.end() ? SIG_IGN : SIG_DFL;
        // SIGKILL, SIGSTOP and the C library's own signals refuse; they
        // cannot be anything but their defaults in the child anyway.
        if (sigaction(sig, &action, nullptr) != 0 && errno != EINVAL)
            return false;
    }
    sigset_t none;
    sigemptyset(&none);
    return sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

bool limit(int resource, rlim_t value)
{
    const rlimit l{value, value};
    return value == RLIM_INFINITY || setrlimit(resource, &l) == 0;
}

// What the child sends back when a step before or at exec fails; exec
// closes the pipe, so reading nothing means the program is running.
struct Failure {
    const char* step; // a string literal: the same address in both processes
    int error;
};

[[noreturn]] void failInChild(int report, const char* step)
{
    const Failure f{step, errno};
    (void)!write(report, &f, sizeof f);
    _exit(127);
}

// Only async-signal-safe calls between fork and exec. fds[i] becomes file
// descriptor i; -1 leaves it closed.
[[noreturn]] void exec(const char* path, char* const* argv, char* const* envp,
                       const std::array<int, 3>& fds, const ChildSetup& setup, int report)
{
    // A group of its own, so that whatever it starts is killed with it.
    if (setup.terminal ? setsid() < 0 : setpgid(0, 0) != 0)
        failInChild(report, setup.terminal ? "setsid" : "setpgid");
    for (int target = 0; target < 3; ++target) {
        const int fd = fds[static_cast<std::size_t>(target)];
        if (fd < 0)
            close(target);
        else if (dup2(fd, target) < 0)
            failInChild(report, "dup2");
    }
    if (setup.terminal && ioctl(0, TIOCSCTTY, 0) < 0)
        failInChild(report, "ioctl TIOCSCTTY");
    // The test ignores SIGPIPE for its own writes, among others.
    if (!resetSignals(setup.ignoredSignals))
        failInChild(report, "sigaction");
    if (!limit(RLIMIT_AS, setup.addressSpace) || !limit(RLIMIT_FSIZE, setup.fileSize))
        failInChild(report, "setrlimit");
    execve(path, argv, envp);
    failInChild(report, nullptr);
}

// A relative path is taken from the test's working directory, which is
// not always the one the user started from: say which it is.
std::string describe(const std::string& path)
{
    if (path.empty() || path.front() == '/')
        return path;
    char cwd[4096];
    return path + " (relative to " + (getcwd(cwd, sizeof cwd) ? cwd : "an unknown directory") + ")";
}

// Forks a child that runs `path`, and returns its pid once it does; if it
// cannot, throws with the path and the reason.
pid_t spawn(const std::string& path, char* const* argv, char* const* envp,
            const std::array<int, 3>& fds, const ChildSetup& setup)
{
    const Pipe report = makePipe();
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
        exec(path.c_str(), argv, envp, fds, setup, report.write);
    close(report.write);
    Failure f{};
    ssize_t n;
    while ((n = read(report.read, &f, sizeof f)) < 0 && errno == EINTR) {
    }
    close(report.read);
    if (n == 0)
        return pid;
    waitpid(pid, nullptr, 0);
    if (n != static_cast<ssize_t>(sizeof f))
        throw std::runtime_error("cannot run " + describe(path) + ": the child failed unseen");
    const std::string reason = std::strerror(f.error);
    throw std::runtime_error(f.step
                                 ? "cannot start " + describe(path) + ": " + f.step + ": " + reason
                                 : "cannot run " + describe(path) + ": " + reason);
}

// Reads what is ready into `text`, and into `reads` as one string a read,
// if given; closes `fd` at its end or once `text` holds `room` bytes.
void drain(short revents, int& fd, std::string& text, std::size_t room,
           std::vector<std::string>* reads = nullptr)
{
    if (revents == 0)
        return;
    char buf[65536];
    const ssize_t n = read(fd, buf, std::min(sizeof buf, room - text.size()));
    if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        if (reads != nullptr)
            reads->emplace_back(buf, static_cast<std::size_t>(n));
    }
    if ((n < 0 && errno != EINTR) || n == 0 || text.size() == room)
        closeFd(fd);
}

// The start of `text`, with bytes that are not printable ASCII escaped.
std::string excerpt(const std::string& text)
{
    constexpr std::size_t shown = 200;
    std::string e = "\"";
    for (const char c : text.substr(0, shown)) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\') {
            e += c;
        } else {
            constexpr const char* digits = "0123456789abcdef";
            e.append("\\x").append(1, digits[u >> 4]).append(1, digits[u & 0xf]);
        }
    }
    e += '"';
    if (text.size() > shown)
        e += "... (" + std::to_string(text.size()) + " bytes in all)";
    return e;
}

using Clock = std::chrono::steady_clock;

// A sound program ends in milliseconds and reads a long word at tens of
// megabytes a second, even under a sanitizer. This allows many times that,
// yet a suite run against a program that never ends fails in minutes.
std::chrono::milliseconds deadlineFor(std::size_t inputBytes)
{
    using namespace std::chrono_literals;
    return 2s + std::chrono::milliseconds(inputBytes >> 20) * 250;
}

// An unnamed regular file, gone when its last descriptor closes.
int tempFile()
{
    const int fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("open a file in /tmp");
    return fd;
}

void writeAll(int fd, const std::string& text)
{
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR)
            fail("write");
        done += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    }
}

// The file from its current offset to its end.
std::string readRest(int fd)
{
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno != EINTR)
            fail("read");
        text.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    return text;
}

// If the test itself runs with a standard descriptor closed (CI may give it
// no standard input), a new pipe could take that number and reach the child
// as the wrong stream; keep 0 to 2 taken.
void holdStandardDescriptors()
{
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            fail("open /dev/null");
}

// The null-terminated array of C strings that execve takes.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    std::transform(strings.begin(), strings.end(), std::back_inserter(p),
                   [](std::string& s) { return s.data(); });
    p.push_back(nullptr);
    return p;
}

} // namespace

Result runChild(const std::string& program, const Invocation& run)
{
    holdStandardDescriptors();
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        fail("signal");

    std::vector<std::string> args{program};
    args.insert(args.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv = pointers(args);
    std::vector<std::string> env = run.env.value_or(std::vector<std::string>{});
    std::vector<char*> envp = pointers(env);

    int childIn = -1;
    int feed = -1;
    int writerKept = -1; // Input::Waiting: the pipe's write end, open until the child ends
    if (run.in == Input::Bytes) {
        const Pipe p = makePipe();
        childIn = p.read;
        feed = p.write;
        if (fcntl(feed, F_SETFL, O_NONBLOCK) != 0)
            fail("fcntl");
    } else if (run.in == Input::File) {
        childIn = tempFile();
        writeAll(childIn, run.input);
        if (lseek(childIn, 0, SEEK_SET) != 0)
            fail("lseek");
    } else if (run.in == Input::Directory) {
        childIn = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (childIn < 0)
            fail("open /");
    } else if (run.in == Input::Waiting) {
        const Pipe p = makePipe();
        childIn = p.read;
        writerKept = p.write;
        writeAll(writerKept, run.input); // a pipe holds 64 KiB before a write blocks
        // The flag belongs to the open pipe, which the child shares.
        if (fcntl(childIn, F_SETFL, O_NONBLOCK) != 0)
            fail("fcntl");
    }

    int childOut = -1;
    int outRead = -1;
    if (run.out == Output::Captured) {
        const Pipe p = makePipe();
        childOut = p.write;
        outRead = p.read;
    } else if (run.out == Output::File) {
        childOut = tempFile();
    } else if (run.out == Output::DevFull) {
        childOut = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (childOut < 0)
            fail("open /dev/full");
    } else if (run.out == Output::BrokenPipe) {
        const Pipe p = makePipe();
        childOut = p.write;
        close(p.read);
    }

    Pipe errPipe = makePipe(O_DIRECT);

    const std::size_t room = run.outputRoom.value_or(SIZE_MAX);
    ChildSetup setup;
    setup.addressSpace = run.addressSpace;
    if (run.out == Output::File && run.outputRoom)
        setup.fileSize = room;
    setup.ignoredSignals = run.ignoredSignals;
    const pid_t pid = spawn(program, argv.data(), run.env ? envp.data() : environ,
                            {childIn, childOut, errPipe.write}, setup);

    // The child shares these files, offsets and all; the test keeps them open
    // to read them once it has ended.
    int inFile = run.in == Input::File ? childIn : -1;
    int outFile = run.out == Output::File ? childOut : -1;
    if (inFile < 0)
        closeFd(childIn);
    if (outFile < 0)
        closeFd(childOut);
    closeFd(errPipe.write);
    int errRead = errPipe.read;

    Result result;
    std::size_t fed = 0;
    const auto limit = deadlineFor(run.input.size());
    const auto deadline = Clock::now() + limit;
    auto left = [deadline]() {
        return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                        std::chrono::milliseconds(0));
    };
    // Kills the child and its group, and says what it had done by then.
    auto timedOut = [&]() {
        killGroup(pid);
        for (int* fd : {&feed, &outRead, &errRead, &writerKept, &inFile, &outFile})
            closeFd(*fd);
        const std::string taken = run.in == Input::Bytes
                                      ? ", having taken " + std::to_string(fed) + " of the " +
                                            std::to_string(run.input.size()) + " bytes of its input"
                                      : "";
        throw std::runtime_error("the child had not ended after " + std::to_string(limit.count()) +
                                 " ms" + taken + ", and was killed; it had written " +
                                 excerpt(result.out) + " to standard output and " +
                                 excerpt(result.err) + " to standard error");
    };
    while (feed >= 0 || outRead >= 0 || errRead >= 0) {
        // While a reader with limited room is still there, the input waits.
        const bool held = run.outputRoom && outRead >= 0;
        if (feed >= 0 && !held && fed == run.input.size()) {
            closeFd(feed);
            continue;
        }
        pollfd fds[3] = {
            {held ? -1 : feed, POLLOUT, 0}, {outRead, POLLIN, 0}, {errRead, POLLIN, 0}};
        const auto wait = left();
        if (wait.count() == 0)
            timedOut();
        const int ready = poll(fds, 3, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR)
            fail("poll");
        if (ready <= 0)
            continue;
        if (fds[0].revents != 0) {
            const ssize_t n = write(feed, run.input.data() + fed, run.input.size() - fed);
            if (n > 0)
                fed += static_cast<std::size_t>(n);
            // EPIPE: the child stopped reading and closed its input; the rest
            // of the input is not wanted.
            if ((n < 0 && errno != EAGAIN) || fed == run.input.size())
                closeFd(feed);
        }
        drain(fds[1].revents, outRead, result.out, room);
        drain(fds[2].revents, errRead, result.err, SIZE_MAX, &result.errWrites);
    }

    // Its output is closed, but it may not have ended.
    const std::optional<int> ended = waitFor(pid, left());
    if (!ended)
        timedOut();
    const int status = *ended;
    closeFd(writerKept);
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    if (inFile >= 0) {
        result.unread = readRest(inFile);
        closeFd(inFile);
    }
    if (outFile >= 0) {
        if (lseek(outFile, 0, SEEK_SET) != 0)
            fail("lseek");
        result.out = readRest(outFile);
        closeFd(outFile);
    }
    return result;
}

void requireRunnable(const std::string& path)
{
    // What execve would refuse, checked the way it checks.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        fail("cannot run " + describe(path));
    if (!S_ISREG(st.st_mode)) {
        errno = EACCES;
        fail("cannot run " + describe(path));
    }
    if (access(path.c_str(), X_OK) != 0)
        fail("cannot run " + describe(path));
}

std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            fail("waitpid");
        if (Clock::now() >= deadline)
            return std::nullopt;
        usleep(2000);
    }
}

void killGroup(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL); // in case it left its group
    waitpid(pid, nullptr, 0);
}

Terminal startOnATerminal(const std::vector<std::string>& argv)
{
    holdStandardDescriptors();
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
        fail("cannot open a pseudo-terminal");
    if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slave, F_SETFD, FD_CLOEXEC) != 0)
        fail("fcntl");
    std::vector<std::string> args = argv;
    std::vector<char*> argp = pointers(args);
    // A colour terminal's: what the test itself runs under must not decide
    // what the program does.
    std::vector<std::string> env{"TERM=xterm-256color", "COLORTERM=truecolor",
                                 "PATH=/usr/bin:/bin"};
    std::vector<char*> envp = pointers(env);
    ChildSetup setup;
    setup.terminal = true;
    try {
        const pid_t pid = spawn(args.at(0), argp.data(), envp.data(), {slave, slave, slave}, setup);
        close(slave);
        return {pid, master};
    } catch (...) {
        close(slave);
        close(master);
        throw;
    }
}
