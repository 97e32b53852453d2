#include "child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <iterator>
#include <linux/close_range.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How often a waiting test looks at the child.
constexpr milliseconds sampling{100};
// A child that sleeps this long while the test has nothing more for it has hung.
constexpr seconds asleepLimit{2};

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe(int flags = 0)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | flags) != 0)
        fail("pipe2");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd openFile(const char* path, int flags)
{
    UniqueFd fd(open(path, flags | O_CLOEXEC));
    if (!fd)
        fail(std::string("open ") + path);
    return fd;
}

// A copy of a descriptor the test lends, so that the run can own what it holds.
UniqueFd duplicate(int fd)
{
    UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy)
        fail("duplicate descriptor " + std::to_string(fd));
    return copy;
}

void setFlag(int fd, int flag)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | flag) != 0)
        fail("fcntl");
}

// TMPDIR, or /tmp where it is unset or empty.
std::string temporaryDirectory()
{
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

void writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno != EINTR)
            fail("write");
        text.remove_prefix(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
}

// The file from its current offset to its end, or a pipe's contents up to
// the point where a read would block.
std::string readRest(int fd)
{
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EAGAIN)
            break;
        if (n < 0 && errno != EINTR)
            fail("read");
        text.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    return text;
}

} // namespace

UniqueFd temporaryFile(std::string_view contents)
{
    std::string path = temporaryDirectory() + "/greet-test-XXXXXX";
    UniqueFd fd(mkostemp(path.data(), O_CLOEXEC));
    if (!fd)
        fail("make a file in " + temporaryDirectory());
    unlink(path.c_str());
    writeAll(fd.get(), contents);
    if (lseek(fd.get(), 0, SEEK_SET) != 0)
        fail("lseek");
    return fd;
}

std::string contentsOf(int fd)
{
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) != 0) {
        if (n < 0 && errno != EINTR)
            fail("pread");
        text.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    return text;
}

// An empty directory made for one run: the child's working directory, and
// its HOME and TMPDIR unless the test gives its whole environment. It is
// removed with whatever the child left in it.
class RunDirectory {
  public:
    explicit RunDirectory(std::optional<uid_t> owner)
        : path_(temporaryDirectory() + "/greet-run-XXXXXX")
    {
        if (mkdtemp(path_.data()) == nullptr)
            fail("make a directory in " + temporaryDirectory());
        fd_ = UniqueFd(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd_ || (owner && chown(path_.c_str(), *owner, *owner) != 0)) {
            const int err = errno;
            remove();
            errno = err;
            fail("prepare " + path_);
        }
    }
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;
    ~RunDirectory() { remove(); }

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> found;
        std::transform(std::filesystem::directory_iterator(path_),
                       std::filesystem::directory_iterator(), std::back_inserter(found),
                       [](const std::filesystem::directory_entry& entry) {
                           return "left " + entry.path().filename().string() +
                                  " in its working, home and temporary directory";
                       });
        return found;
    }

  private:
    void remove() const
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    std::string path_;
    UniqueFd fd_;
};

namespace {

// The children the test started and has not yet reaped; any other child is
// a stray.
std::vector<pid_t>& running()
{
    static std::vector<pid_t> pids;
    return pids;
}

void reap(pid_t pid, int* status = nullptr)
{
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    running().erase(std::remove(running().begin(), running().end(), pid), running().end());
}

std::string fileOfProcess(pid_t pid, const char* name)
{
    UniqueFd fd(open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    return fd ? readRest(fd.get()) : "";
}

// Processes that a child started and left behind come to the test, its
// subreaper, once the child has ended. Kills and reaps them, and says what each was.
std::vector<std::string> endStrays()
{
    std::vector<std::string> found;
    // Killing one hands its own children to the test in turn.
    for (int round = 0; round < 1000; ++round) {
        std::vector<pid_t> strays;
        const std::string list =
            fileOfProcess(getpid(), ("task/" + std::to_string(getpid()) + "/children").c_str());
        const char* p = list.c_str();
        for (char* end = nullptr;; p = end) {
            const long pid = std::strtol(p, &end, 10);
            if (end == p)
                break;
            if (std::find(running().begin(), running().end(), pid) == running().end())
                strays.push_back(static_cast<pid_t>(pid));
        }
        if (strays.empty())
            break;
        for (const pid_t pid : strays) {
            std::string name = fileOfProcess(pid, "comm");
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            kill(pid, SIGKILL);
            reap(pid);
            found.push_back("left a process behind: " + std::to_string(pid) + " (" + name + ")");
        }
    }
    return found;
}

// What the test needs of its own process, whatever it inherited.
void prepareTheTest()
{
    // If the test runs with a standard descriptor closed (CI may give it no
    // standard input), a new pipe could take that number and reach the child
    // as the wrong stream; keep 0 to 2 taken.
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            fail("open /dev/null");
    // An ignored SIGCHLD would have the kernel reap its children before it
    // could wait for them.
    if (std::signal(SIGCHLD, SIG_DFL) == SIG_ERR)
        fail("signal");
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        fail("prctl PR_SET_CHILD_SUBREAPER");
}

// The environment a child inherits: the test's, with HOME and TMPDIR the run's directory.
std::vector<std::string> inheritedEnvironment(const std::string& dir)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "TMPDIR=", 7) != 0)
            env.emplace_back(*e);
    env.push_back("HOME=" + dir);
    env.push_back("TMPDIR=" + dir);
    return env;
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

// What the child sets up for itself between fork and exec.
struct ChildSetup {
    std::array<int, 3> fds{-1, -1, -1}; // fds[i] becomes descriptor i; -1 leaves it closed
    int controllingTerminal = -1;       // else: a session of its own, with this terminal
    int directory = -1;
    rlim_t addressSpace = RLIM_INFINITY;
    rlim_t fileSize = RLIM_INFINITY;
    std::vector<int> ignoredSignals;
    std::optional<uid_t> user;
};

// What the child sends back when a step before or at exec fails; exec
// closes the pipe, so reading nothing means the program is running.
struct StartFailure {
    const char* step; // a string literal: the same address in both processes
    int error;
};

[[noreturn]] void failInChild(int report, const char* step)
{
    const StartFailure f{step, errno};
    (void)!write(report, &f, sizeof f);
    _exit(127);
}

// Every signal to its default, except those the child is asked to ignore,
// and none blocked: the test may have inherited other dispositions and a
// mask (from nohup, a CI runner, a Python subprocess), and an exec keeps
// both. The system call itself, since the C library refuses to touch the
// two real-time signals it keeps for itself, and a parent may have left
// those ignored too.
bool resetSignals(const std::vector<int>& ignored)
{
    for (int sig = 1; sig <= 64; ++sig) {
        const bool ignore = std::find(ignored.begin(), ignored.end(), sig) != ignored.end();
        // The kernel's struct sigaction: handler, flags, restorer and mask.
        const std::array<std::uintptr_t, 4> action{
            reinterpret_cast<std::uintptr_t>(ignore ? SIG_IGN : SIG_DFL), 0, 0, 0};
        if (sig != SIGKILL && sig != SIGSTOP &&
            syscall(SYS_rt_sigaction, sig, action.data(), nullptr, sizeof action[3]) != 0)
            return false;
    }
    const std::uint64_t none = 0;
    return syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) == 0;
}

// Lowers the soft limits and leaves the hard ones as inherited, as
// `ulimit -S` or a service manager does, so that the program could raise them again.
bool lowerSoftLimits(const ChildSetup& setup)
{
    for (const auto& [resource, value] :
         {std::pair{RLIMIT_AS, setup.addressSpace}, {RLIMIT_FSIZE, setup.fileSize}}) {
        rlimit l{};
        if (value == RLIM_INFINITY)
            continue;
        if (getrlimit(resource, &l) != 0)
            return false;
        l.rlim_cur = std::min(value, l.rlim_max);
        if (setrlimit(resource, &l) != 0)
            return false;
    }
    return true;
}

// The test process has one thread, so the child may make any call between
// fork and exec, not only the async-signal-safe ones; it allocates nothing.
[[noreturn]] void execChild(const char* path, char* const* argv, char* const* envp,
                            const ChildSetup& setup, int report)
{
    const bool terminal = setup.controllingTerminal >= 0;
    // A group of its own, so that whatever it starts is killed with it.
    if (terminal ? setsid() < 0 : setpgid(0, 0) != 0)
        failInChild(report, terminal ? "setsid" : "setpgid");
    if (terminal && ioctl(setup.controllingTerminal, TIOCSCTTY, 0) < 0)
        failInChild(report, "ioctl TIOCSCTTY");
    // The test keeps 0 to 2 taken, so every fds[i] is 3 or more.
    for (int target = 0; target < 3; ++target) {
        const int fd = setup.fds[static_cast<std::size_t>(target)];
        if (fd >= 0 && dup2(fd, target) < 0)
            failInChild(report, "dup2");
    }
    for (int target = 0; target < 3; ++target)
        if (setup.fds[static_cast<std::size_t>(target)] < 0)
            close(target);
    // Only its three streams go with it, whatever the test was handed; the
    // report pipe is close-on-exec already and stays open until the exec.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        failInChild(report, "close_range");
    if (setup.directory >= 0 && fchdir(setup.directory) != 0)
        failInChild(report, "fchdir");
    if (!resetSignals(setup.ignoredSignals))
        failInChild(report, "rt_sigaction");
    if (!lowerSoftLimits(setup))
        failInChild(report, "setrlimit");
    if (!setup.user || *setup.user == geteuid()) {
        execve(path, argv, envp);
        failInChild(report, nullptr);
    }
    // Opened before the privileges go, so that the user need not reach the
    // program's directory, only be allowed to run the program itself.
    const int program = open(path, O_RDONLY | O_CLOEXEC);
    if (program < 0)
        failInChild(report, nullptr);
    if (setgroups(0, nullptr) != 0 || setgid(*setup.user) != 0 || setuid(*setup.user) != 0)
        failInChild(report, "setuid");
    execveat(program, "", argv, envp, AT_EMPTY_PATH);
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

struct Child {
    pid_t pid;
    UniqueFd pidfd; // readable once it has ended
};

// Forks a child that runs `path`, and returns once it does; if it cannot,
// throws with the path and the reason.
Child spawn(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
            const ChildSetup& setup)
{
    const std::vector<char*> argv = pointers(args);
    const std::vector<char*> envp = pointers(env);
    Pipe report = makePipe();
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
        execChild(path.c_str(), argv.data(), envp.data(), setup, report.write.get());
    running().push_back(pid);
    report.write.reset();
    StartFailure f{};
    ssize_t n;
    while ((n = read(report.read.get(), &f, sizeof f)) < 0 && errno == EINTR) {
    }
    if (n == 0) {
        UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
        if (pidfd)
            return {pid, std::move(pidfd)};
        f = {"pidfd_open", errno};
        kill(pid, SIGKILL);
    }
    reap(pid);
    if (n != 0 && n != static_cast<ssize_t>(sizeof f))
        throw std::runtime_error("cannot run " + describe(path) + ": the child failed unseen");
    const std::string reason = std::strerror(f.error);
    throw std::runtime_error(f.step
                                 ? "cannot start " + describe(path) + ": " + f.step + ": " + reason
                                 : "cannot run " + describe(path) + ": " + reason);
}

void killGroup(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL); // in case it left its group
    reap(pid);
    endStrays();
}

struct Sample {
    char state = 0; // as ps shows it; 0 once it is gone
    double cpuSeconds = 0;
};

Sample sample(pid_t pid)
{
    const std::string stat = fileOfProcess(pid, "stat");
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return {};
    Sample s;
    std::istringstream fields(stat.substr(close + 2));
    std::string skipped;
    long long utime = 0;
    long long stime = 0;
    fields >> s.state;
    for (int field = 4; field < 14; ++field)
        fields >> skipped;
    fields >> utime >> stime;
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return s;
}

bool asleep(char state)
{
    return state == 'S' || state == 'T' || state == 't';
}

// Tells a hung child from a slow one. On a loaded machine a sound child is
// runnable, not asleep, whenever the test has nothing for it, and its CPU
// time does not grow with the load; so a child that sleeps while nothing
// happens, or that spends far more CPU time than the work needs, has hung.
class Watch {
  public:
    Watch(pid_t pid, seconds cpuLimit) : pid_(pid), cpuLimit_(cpuLimit) {}
    void activity() { active_ = Clock::now(); }

    // Why the child has hung, or nothing.
    std::optional<std::string> hung()
    {
        const auto now = Clock::now();
        if (now - checked_ < sampling)
            return std::nullopt;
        checked_ = now;
        const Sample s = sample(pid_);
        if (!asleep(s.state))
            active_ = now;
        if (now - active_ >= asleepLimit)
            return "slept for 2 s while the test had nothing more to give it or take from it";
        if (s.cpuSeconds > static_cast<double>(cpuLimit_.count()))
            return "used more than " + std::to_string(cpuLimit_.count()) + " s of CPU time";
        if (now - start_ >= wallLimit)
            return "had not ended after 120 s";
        return std::nullopt;
    }

  private:
    static constexpr seconds wallLimit{120};
    pid_t pid_;
    seconds cpuLimit_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point active_ = start_;
    Clock::time_point checked_ = start_;
};

// A sound program reads a long word at tens of megabytes a second of CPU
// time, even under a sanitizer; this allows many times that.
seconds cpuLimitFor(std::size_t inputBytes)
{
    return seconds(1 + (inputBytes >> 20));
}

// What a run left behind: files in its directory, and processes still running.
void noteLeftovers(const RunDirectory& dir, std::vector<std::string>& disturbed)
{
    const std::vector<std::string> files = dir.leftovers();
    const std::vector<std::string> strays = endStrays();
    disturbed.insert(disturbed.end(), files.begin(), files.end());
    disturbed.insert(disturbed.end(), strays.begin(), strays.end());
}

std::string describeFlags(int flags)
{
    std::string s = std::to_string(flags & O_ACCMODE);
    for (const auto& [flag, name] : {std::pair{O_APPEND, "O_APPEND"},
                                     {O_NONBLOCK, "O_NONBLOCK"},
                                     {O_DIRECT, "O_DIRECT"},
                                     {O_ASYNC, "O_ASYNC"}})
        if ((flags & flag) != 0)
            s.append("|").append(name);
    return s;
}

// Says so when the file status flags of `what` are not those it had.
void noteFlags(const std::string& what, int before, int after, std::vector<std::string>& disturbed)
{
    if (after != before)
        disturbed.push_back("changed " + what + "'s file status flags from " +
                            describeFlags(before) + " to " + describeFlags(after));
}

bool isPipe(Input in)
{
    return in == Input::Pipe || in == Input::PipeLeftOpen || in == Input::NonBlockingPipe;
}

constexpr const char* streamNames[3] = {"standard input", "standard output", "standard error"};

// Reads what is ready on `fd` into `text`, and into `reads` as one string a
// read if given; closes `fd` at its end or once `text` holds `room` bytes.
// Returns whether it read anything.
bool readSome(UniqueFd& fd, std::string& text, std::size_t room,
              std::vector<std::string>* reads = nullptr)
{
    if (!fd)
        return false;
    char buf[65536];
    const ssize_t n = read(fd.get(), buf, std::min(sizeof buf, room - text.size()));
    if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        if (reads != nullptr)
            reads->emplace_back(buf, static_cast<std::size_t>(n));
    }
    if ((n < 0 && errno != EINTR && errno != EAGAIN) || n == 0 || text.size() == room)
        fd.reset();
    return n > 0;
}

} // namespace

Result runChild(const std::string& program, const Invocation& run)
{
    prepareTheTest();
    const RunDirectory dir(run.user);

    // The child's ends of its three streams. The test keeps them all until
    // the child has ended, to see their flags and what is left in them.
    std::array<UniqueFd, 3> child;
    UniqueFd feed; // the test's end of a pipe to standard input
    std::size_t fed = 0;
    switch (run.in) {
    case Input::Pipe:
    case Input::PipeLeftOpen:
    case Input::NonBlockingPipe: {
        Pipe p = makePipe();
        child[0] = std::move(p.read);
        feed = std::move(p.write);
        if (run.in == Input::NonBlockingPipe) {
            writeAll(feed.get(), run.input); // a pipe holds 64 KiB before a write blocks
            fed = run.input.size();
            setFlag(child[0].get(), O_NONBLOCK);
        }
        setFlag(feed.get(), O_NONBLOCK);
        break;
    }
    case Input::File:
        child[0] = temporaryFile(run.input);
        break;
    case Input::DevNull:
        child[0] = openFile("/dev/null", O_RDONLY);
        break;
    case Input::Given:
        child[0] = duplicate(run.givenIn);
        break;
    case Input::Closed:
        break;
    case Input::Directory:
        child[0] = openFile("/", O_RDONLY | O_DIRECTORY);
        break;
    }

    UniqueFd outRead;
    switch (run.out) {
    case Output::Pipe: {
        Pipe p = makePipe();
        child[1] = std::move(p.write);
        outRead = std::move(p.read);
        setFlag(outRead.get(), O_NONBLOCK);
        break;
    }
    case Output::File:
        child[1] = temporaryFile();
        break;
    case Output::Given:
        child[1] = duplicate(run.givenOut);
        break;
    case Output::Closed:
        break;
    case Output::DevFull:
        child[1] = openFile("/dev/full", O_WRONLY);
        break;
    case Output::BrokenPipe:
        child[1] = makePipe().write;
        break;
    }

    UniqueFd errRead;
    if (!run.errorClosed) {
        Pipe p = makePipe(O_DIRECT);
        child[2] = std::move(p.write);
        errRead = std::move(p.read);
        setFlag(errRead.get(), O_NONBLOCK);
    }

    std::array<int, 3> flagsBefore{};
    ChildSetup setup;
    for (std::size_t i = 0; i < 3; ++i) {
        setup.fds[i] = child[i].get();
        flagsBefore[i] = child[i] ? fcntl(child[i].get(), F_GETFL) : 0;
    }
    setup.directory = dir.fd();
    setup.addressSpace = run.addressSpace;
    const std::size_t room = run.outputRoom.value_or(SIZE_MAX);
    if (run.out == Output::File && run.outputRoom)
        setup.fileSize = room;
    setup.ignoredSignals = run.ignoredSignals;
    setup.user = run.user;
    std::vector<std::string> args{program};
    args.insert(args.end(), run.args.begin(), run.args.end());
    const Child c =
        spawn(program, std::move(args), run.env.value_or(inheritedEnvironment(dir.path())), setup);

    Result result;
    Watch watch(c.pid, cpuLimitFor(run.input.size()));
    for (bool ended = false; !ended;) {
        // While a reader with limited room is still there, the input waits.
        const bool held = run.outputRoom && outRead;
        if (run.in == Input::Pipe && feed && fed == run.input.size() && !held)
            feed.reset(); // the end of its input
        const bool feeding = feed && fed < run.input.size() && !held;
        pollfd fds[4] = {{feeding ? feed.get() : -1, POLLOUT, 0},
                         {outRead.get(), POLLIN, 0},
                         {errRead.get(), POLLIN, 0},
                         {c.pidfd.get(), POLLIN, 0}};
        const int ready = poll(fds, 4, static_cast<int>(sampling.count()));
        if (ready < 0 && errno != EINTR)
            fail("poll");
        if (ready > 0)
            watch.activity();
        if (fds[0].revents != 0) {
            const ssize_t n = write(feed.get(), run.input.data() + fed, run.input.size() - fed);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                fail("write to the child's input");
            fed += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        }
        if (fds[1].revents != 0)
            readSome(outRead, result.out, room);
        if (fds[2].revents != 0)
            readSome(errRead, result.err, SIZE_MAX, &result.errWrites);
        ended = fds[3].revents != 0;
        if (const auto why = ended ? std::nullopt : watch.hung()) {
            killGroup(c.pid);
            const std::string taken =
                isPipe(run.in) ? ", having taken " + std::to_string(fed) + " of the " +
                                     std::to_string(run.input.size()) + " bytes of its input"
                               : "";
            throw std::runtime_error("the child " + *why + ", and was killed" + taken +
                                     "; it had written " + excerpt(result.out) +
                                     " to standard output and " + excerpt(result.err) +
                                     " to standard error");
        }
    }
    // It has ended: what it wrote is all in the pipes.
    while (readSome(outRead, result.out, room)) {
    }
    while (readSome(errRead, result.err, SIZE_MAX, &result.errWrites)) {
    }
    int status = 0;
    reap(c.pid, &status);
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);

    for (std::size_t i = 0; i < 3; ++i)
        noteFlags(streamNames[i], flagsBefore[i], child[i] ? fcntl(child[i].get(), F_GETFL) : 0,
                  result.disturbed);
    noteLeftovers(dir, result.disturbed);

    if (run.in == Input::File) {
        result.unread = readRest(child[0].get());
    } else if (isPipe(run.in)) {
        setFlag(child[0].get(), O_NONBLOCK);
        result.unread = readRest(child[0].get()) + run.input.substr(fed);
    }
    if (run.out == Output::File)
        result.out = contentsOf(child[1].get());
    return result;
}

namespace {

// Throws, saying why and what the program had written, if it has hung.
void throwIfHung(Watch& watch, const std::string& waitingFor, const std::string& written)
{
    if (const auto why = watch.hung())
        throw std::runtime_error("the program on the terminal " + *why + ", and was killed; " +
                                 "the test was waiting " + waitingFor + ", and it had written " +
                                 excerpt(written) + " since the last read");
}

} // namespace

Terminal::Terminal()
{
    prepareTheTest();
    int masterFd = -1;
    int slaveFd = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&masterFd, &slaveFd, nullptr, nullptr, &size) != 0)
        fail("cannot open a pseudo-terminal");
    master_.reset(masterFd);
    slave_.reset(slaveFd);
    if (fcntl(masterFd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slaveFd, F_SETFD, FD_CLOEXEC) != 0)
        fail("fcntl");
    if (tcgetattr(slaveFd, &settings_) != 0 || (flags_ = fcntl(slaveFd, F_GETFL)) < 0)
        fail("tcgetattr");
}

Terminal::~Terminal()
{
    if (pid_ > 0) {
        try {
            killGroup(pid_);
        } catch (const std::exception&) { // nothing left to report it to
        }
    }
}

void Terminal::start(const std::string& program, const std::array<int, 3>& streams)
{
    dir_ = std::make_unique<RunDirectory>(std::nullopt);
    ChildSetup setup;
    for (std::size_t i = 0; i < 3; ++i)
        setup.fds[i] = streams[i] >= 0 ? streams[i] : slave_.get();
    setup.controllingTerminal = slave_.get();
    setup.directory = dir_->fd();
    // A colour terminal's: what the test itself runs under must not decide
    // what the program does.
    std::vector<std::string> env{"TERM=xterm-256color", "COLORTERM=truecolor", "PATH=/usr/bin:/bin",
                                 "HOME=" + dir_->path(), "TMPDIR=" + dir_->path()};
    Child c = spawn(program, {program}, std::move(env), setup);
    pid_ = c.pid;
    pidfd_ = std::move(c.pidfd);
}

void Terminal::type(std::string_view keys) const
{
    writeAll(master_.get(), keys);
}

bool Terminal::pump(milliseconds timeout)
{
    pollfd fds[2] = {{master_.get(), POLLIN, 0}, {ended_ ? -1 : pidfd_.get(), POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR)
        fail("poll");
    if (fds[0].revents != 0) {
        char buf[4096];
        const ssize_t n = read(master_.get(), buf, sizeof buf);
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            fail("read the terminal");
        pending_.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    if (fds[1].revents != 0)
        ended_ = true;
    return ready > 0;
}

std::string Terminal::take()
{
    return std::exchange(pending_, std::string());
}

std::string Terminal::readUntil(std::string_view tail)
{
    Watch watch(pid_, cpuLimitFor(0));
    auto quiet = Clock::now();
    while (pending_.size() < tail.size() ||
           pending_.compare(pending_.size() - tail.size(), tail.size(), tail) != 0) {
        if (pump(sampling)) {
            watch.activity();
            quiet = Clock::now();
        }
        // Once it has ended, what it wrote last may still be on its way.
        if (ended_ && Clock::now() - quiet >= asleepLimit)
            break;
        if (!ended_)
            throwIfHung(watch, "for " + excerpt(tail), pending_);
    }
    return take();
}

std::string Terminal::readFor(milliseconds period)
{
    for (const auto end = Clock::now() + period; Clock::now() < end;)
        pump(std::chrono::ceil<milliseconds>(end - Clock::now()));
    return take();
}

namespace {

// Whether a signal sent to `pid` has yet to be taken.
bool signalPending(pid_t pid)
{
    const std::string status = fileOfProcess(pid, "status");
    for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
        const std::size_t at = status.find(field);
        if (at != std::string::npos &&
            std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16) != 0)
            return true;
    }
    return false;
}

} // namespace

void Terminal::waitUntilAsleep()
{
    Watch watch(pid_, cpuLimitFor(0));
    while (!ended_ && (!asleep(sample(pid_).state) || signalPending(pid_))) {
        pump(milliseconds(10));
        throwIfHung(watch, "for it to sleep", pending_);
    }
}

int Terminal::waitForEnd()
{
    Watch watch(pid_, cpuLimitFor(0));
    while (!ended_) {
        if (pump(sampling))
            watch.activity();
        if (!ended_)
            throwIfHung(watch, "for it to end", pending_);
    }
    int status = 0;
    reap(pid_, &status);
    pid_ = -1;

    termios now{};
    if (tcgetattr(slave_.get(), &now) != 0)
        fail("tcgetattr");
    if (now.c_iflag != settings_.c_iflag || now.c_oflag != settings_.c_oflag ||
        now.c_cflag != settings_.c_cflag || now.c_lflag != settings_.c_lflag ||
        cfgetispeed(&now) != cfgetispeed(&settings_) ||
        cfgetospeed(&now) != cfgetospeed(&settings_) ||
        !std::equal(std::begin(now.c_cc), std::end(now.c_cc), std::begin(settings_.c_cc)))
        disturbed_.emplace_back("changed the terminal's settings");
    noteFlags("the terminal", flags_, fcntl(slave_.get(), F_GETFL), disturbed_);
    noteLeftovers(*dir_, disturbed_);
    return status;
}

std::string Terminal::nextLine() const
{
    pollfd p{slave_.get(), POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
        return "";
    char buf[4096];
    const ssize_t n = read(slave_.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

double Terminal::cpuSeconds() const
{
    return sample(pid_).cpuSeconds;
}

std::string excerpt(std::string_view text, std::size_t shown)
{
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
