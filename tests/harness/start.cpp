#include "harness/start.hpp"

#include "harness/reap.hpp"
#include "harness/watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/close_range.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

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

// The test binary, which also runs the child's half (start_in_child.hpp).
const std::string& testBinary()
{
    static const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return self;
}

// Moves `fd` to 5 or above, out of the way of the descriptors being set up.
int outOfTheWay(int fd)
{
    return fd < 0 || fd >= 5 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 5);
}

// The first half, in the forked child, which is the test's copy (under
// valgrind, still valgrind's): it sets up the session, the working
// directory and the descriptors, and runs the child's half.
[[noreturn]] void inTheForkedChild(char* const* argv, char* const* envp, const ChildSetup& setup,
                                   int report, int reportAt)
{
    if (setsid() < 0)
        reportFailure(report, Step::Session);
    if (setup.controllingTerminal >= 0 && ioctl(setup.controllingTerminal, TIOCSCTTY, 0) < 0)
        reportFailure(report, Step::ControllingTerminal);
    if (setup.directory >= 0 && fchdir(setup.directory) != 0)
        reportFailure(report, Step::WorkingDirectory);
    report = outOfTheWay(report);
    std::array<int, 3> fds{};
    for (std::size_t i = 0; i < 3; ++i)
        if ((fds[i] = outOfTheWay(setup.fds[i])) < 0 && setup.fds[i] >= 0)
            reportFailure(report, Step::Descriptors);
    const int descriptor3 = outOfTheWay(setup.descriptor3);
    if (descriptor3 < 0 && setup.descriptor3 >= 0)
        reportFailure(report, Step::Descriptors);
    for (int target = 0; target < 3; ++target) {
        const int fd = fds[static_cast<std::size_t>(target)];
        if (fd >= 0 ? dup2(fd, target) < 0 : close(target) != 0 && errno != EBADF)
            reportFailure(report, Step::Descriptors);
    }
    if ((descriptor3 >= 0 && dup2(descriptor3, 3) < 0) || dup2(report, reportAt) < 0)
        reportFailure(report, Step::Descriptors);
    report = reportAt;
    // Only these go with it, whatever the test was handed.
    if (close_range(static_cast<unsigned>(reportAt) + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        reportFailure(report, Step::Descriptors);
    execve(argv[0], argv, envp);
    reportFailure(report, Step::TestBinary);
}

// A relative path is taken from the test's working directory: say which it is.
std::string describe(const std::string& path)
{
    std::error_code ec;
    return path.empty() || path.front() == '/'
               ? path
               : path + " (relative to " + std::filesystem::current_path(ec).string() + ")";
}

// One message from the child's report: a failure, or the confinement's listener.
struct Report {
    ssize_t size = -1; // 0 at its end, when the program runs or the child has died
    StartFailure failure{};
    UniqueFd listener;
};

Report receive(int report)
{
    Report r;
    iovec data{&r.failure, sizeof r.failure};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    r.size = recvmsg(report, &message, MSG_CMSG_CLOEXEC);
    if (r.size < 0 && errno != EINTR && errno != EAGAIN)
        throwSystemError("read the child's report");
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            r.listener.reset(fd);
        }
    }
    return r;
}

// What runsNothing records: a property in the test's report.
constexpr const char* runsKey = "runs";
constexpr const char* nothing = "nothing";

bool saidItRunsNothing()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr)
        return false;
    const testing::TestResult& result = *test->result();
    for (int i = 0; i < result.test_property_count(); ++i) {
        const testing::TestProperty& property = result.GetTestProperty(i);
        if (std::string_view(property.key()) == runsKey &&
            std::string_view(property.value()) == nothing)
            return true;
    }
    return false;
}

} // namespace

void runsNothing()
{
    testing::Test::RecordProperty(runsKey, nothing);
}

Child startProgram(const Command& command, const ChildSetup& setup)
{
    const std::string& path = command.path;
    if (saidItRunsNothing())
        throw std::runtime_error("cannot run " + describe(path) +
                                 ": the test says it runs nothing");
    prepareTheTest();
    // The report goes where the program's descriptors end, and closes when it runs.
    const int reportAt = setup.descriptor3 >= 0 ? 4 : 3;
    std::vector<std::string> inChild =
        inChildArguments(testBinary(), reportAt, setup.inChild, path, command.argv);
    std::vector<std::string> environment = command.env;
    const std::vector<char*> argv = pointers(inChild);
    const std::vector<char*> envp = pointers(environment);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        throwSystemError("socketpair");
    const UniqueFd report(ends[0]);
    UniqueFd childsEnd(ends[1]);
    Child c;
    c.pid = fork();
    if (c.pid < 0)
        throwSystemError("fork");
    if (c.pid == 0)
        inTheForkedChild(argv.data(), envp.data(), setup, childsEnd.get(), reportAt);
    track(c.pid);
    childsEnd.reset();
    StartFailure failure{};
    bool failed = false;
    // A child that cannot go on must not hold the test. Until the program
    // runs, what runs is the harness's own code, which a loaded machine or
    // one short of memory slows but cannot make loop: it has no budget of
    // processor time.
    Watch watch(c.pid, std::nullopt);
    for (pollfd p{report.get(), POLLIN, 0};;) {
        if (poll(&p, 1, static_cast<int>(sampling.count())) > 0) {
            Report r = receive(report.get());
            if (r.size == 0)
                break;
            if (r.listener) {
                c.supervisor = Supervisor(std::move(r.listener));
            } else if (r.size == static_cast<ssize_t>(sizeof(pid_t))) {
                pid_t inherited = -1;
                std::memcpy(&inherited, &r.failure, sizeof inherited);
                c.inherited = InheritedChild(inherited);
            } else if (r.size == static_cast<ssize_t>(sizeof failure)) {
                failure = r.failure;
                failed = true;
            }
        }
        if (const auto why = watch.hung()) {
            kill(c.pid, SIGKILL);
            reap(c.pid);
            throw std::runtime_error("cannot start " + describe(path) + ": the child " + *why +
                                     " before it could run it");
        }
    }
    if (!failed) {
        if (underValgrind())
            return c;
        c.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0)));
        if (c.pidfd)
            return c;
        failure = {-1, errno};
        kill(c.pid, SIGKILL);
    }
    reap(c.pid);
    const std::string reason = std::strerror(failure.error);
    const auto step = static_cast<Step>(failure.step);
    if (failure.step < 0)
        throw std::runtime_error("cannot watch " + describe(path) + ": pidfd_open: " + reason);
    if (step != Step::Program)
        throw std::runtime_error("cannot start " + describe(path) + ": " + nameOf(step) + ": " +
                                 reason);
    // Run by a link, it is the program linked to that cannot run.
    std::error_code notALink;
    const std::filesystem::path target = std::filesystem::read_symlink(path, notALink);
    if (notALink)
        throw std::runtime_error("cannot run " + describe(path) + ": " + reason);
    throw std::runtime_error("cannot run " + describe(target) + ": " + reason + " (by the link " +
                             path + ")");
}

InheritedChild::InheritedChild(pid_t pid)
    : pid_(pid), pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)))
{
    // Without a pidfd (under valgrind), its pid names it: it cannot be
    // reused while the program has not reaped it, and a sound one never does.
    if (!pidfd_ && !underValgrind())
        throwSystemError("pidfd_open the child it inherits");
    // The test's, for reap.hpp, though it is the program's child for now.
    track(pid);
}

InheritedChild& InheritedChild::operator=(InheritedChild&& other) noexcept
{
    reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    return *this;
}

namespace {

bool sendTo(pid_t pid, const UniqueFd& pidfd, int signal)
{
    // Never 0 or -1, which kill takes for a whole group or every process.
    if (pid <= 0) {
        errno = ESRCH;
        return false;
    }
    return (pidfd ? syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0)
                  : kill(pid, signal)) == 0;
}

// Whether it has ended: a zombie, or gone.
bool ended(pid_t pid, const UniqueFd& pidfd)
{
    pollfd p{pidfd.get(), POLLIN, 0};
    if (pidfd)
        return poll(&p, 1, 0) == 1;
    const std::string stat = procFile(pid, "stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

} // namespace

void InheritedChild::end() const
{
    if (!sendTo(pid_, pidfd_, SIGTERM))
        throwSystemError("end the child it inherits");
    for (int tries = 0; !ended(pid_, pidfd_); ++tries) {
        if (tries == 10000)
            throw std::runtime_error("the child it inherits did not end within 10 s of SIGTERM");
        usleep(1000);
    }
}

void InheritedChild::reap()
{
    if (pid_ <= 0)
        return;
    (void)sendTo(pid_, pidfd_, SIGKILL);
    // Reaped already if the program waited for it; else the test's now.
    ::reap(std::exchange(pid_, -1));
    pidfd_.reset();
}

std::vector<std::string> inheritedEnvironment(const std::vector<std::string>& settings)
{
    auto isSet = [&settings](std::string_view var) {
        return std::any_of(settings.begin(), settings.end(), [var](std::string_view s) {
            return var.substr(0, var.find('=') + 1) == s.substr(0, s.find('=') + 1);
        });
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (!isSet(*e))
            env.emplace_back(*e);
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

std::string pathOf(const std::filesystem::path& dir)
{
    return "PATH=" + dir.string();
}

std::string pathLeadingWith(const std::filesystem::path& dir)
{
    std::string standard(confstr(_CS_PATH, nullptr, 0), '\0');
    if (standard.empty() || confstr(_CS_PATH, standard.data(), standard.size()) == 0)
        standard = "/bin:/usr/bin";
    standard.pop_back(); // the terminating null
    return pathOf(dir) + ":" + standard;
}

bool underValgrind()
{
    // Valgrind preloads its own libraries into the program it runs.
    static const bool found = [] {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find("/vgpreload_") != std::string::npos)
                return true;
        return false;
    }();
    return found;
}
