#include "harness/watch.hpp"

#include "harness/reap.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <sstream>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;

// A child that sleeps this long while the test has nothing more for it has hung.
constexpr seconds asleepLimit{2};
// As tests/CMakeLists.txt sets it, which sets ctest's TIMEOUT above it.
constexpr seconds testTimeLimit{GREET_TEST_TIME_LIMIT};

struct Sample {
    char state = 0; // as ps shows it; 0 once it is gone
    double userSeconds = 0;
};

Sample sample(pid_t pid)
{
    const std::string stat = procFile(pid, "stat");
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return {};
    Sample s;
    std::istringstream fields(stat.substr(close + 2));
    std::string skipped;
    long long utime = 0;
    fields >> s.state;
    for (int field = 4; field < 14; ++field)
        fields >> skipped;
    fields >> utime;
    s.userSeconds = static_cast<double>(utime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return s;
}

bool asleep(char state)
{
    return state == 'S' || state == 'T' || state == 't';
}

// When the running test began, by the system clock, as GoogleTest keeps it.
std::chrono::system_clock::time_point testStart()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return test != nullptr ? std::chrono::system_clock::time_point(
                                 std::chrono::milliseconds(test->result()->start_timestamp()))
                           : std::chrono::system_clock::now();
}

// The number after `field` ("\nName:") in a /proc status file, or 0.
std::uint64_t statusField(const std::string& status, const char* field, int base)
{
    const std::size_t at = status.find(field);
    return at == std::string::npos
               ? 0
               : std::strtoull(status.c_str() + at + std::strlen(field), nullptr, base);
}

// It and the processes it started. They are bounded, so that one that keeps
// starting others cannot hold the test.
std::vector<pid_t> familyOf(pid_t pid)
{
    std::vector<pid_t> family{pid};
    for (std::size_t i = 0; i < family.size() && family.size() < 64; ++i) {
        std::istringstream children(
            procFile(family[i], "task/" + std::to_string(family[i]) + "/children"));
        for (pid_t child = 0; children >> child;)
            family.push_back(child);
    }
    return family;
}

} // namespace

bool awake(pid_t pid)
{
    const std::vector<pid_t> family = familyOf(pid);
    // A process below it that has ended only waits for it to reap it.
    return std::any_of(family.begin(), family.end(), [pid](pid_t p) {
        const char state = sample(p).state;
        return !asleep(state) && (p == pid || state != 'Z');
    });
}

std::uint64_t switches(pid_t pid)
{
    std::uint64_t total = 0;
    for (const pid_t p : familyOf(pid)) {
        std::error_code gone;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", gone)) {
            const std::string status =
                procFile(p, "task/" + task.path().filename().string() + "/status");
            total += statusField(status, "\nvoluntary_ctxt_switches:", 10) +
                     statusField(status, "\nnonvoluntary_ctxt_switches:", 10);
        }
    }
    return total;
}

bool signalPending(pid_t pid)
{
    const std::string status = procFile(pid, "status");
    return statusField(status, "\nSigPnd:", 16) != 0 || statusField(status, "\nShdPnd:", 16) != 0;
}

double userSeconds(pid_t pid)
{
    const std::vector<pid_t> family = familyOf(pid);
    return std::accumulate(family.begin(), family.end(), 0.0,
                           [](double total, pid_t p) { return total + sample(p).userSeconds; });
}

seconds userTimeFor(std::size_t inputBytes)
{
    // A sound program reads a long word at tens of megabytes a second of
    // user time, even under a sanitizer; this allows many times that.
    return seconds(1 + (inputBytes >> 20));
}

Watch::Watch(pid_t pid, std::optional<seconds> userTimeLimit)
    : pid_(pid), userTimeLimit_(userTimeLimit), deadline_(testStart() + testTimeLimit)
{
}

std::optional<std::string> Watch::hung()
{
    const auto now = Clock::now();
    if (now - checked_ < sampling)
        return std::nullopt;
    // Far longer than a sampling period since the last look: the test
    // itself did not run, and cannot tell what the child was doing.
    if (now - checked_ > 3 * sampling)
        active_ = now;
    checked_ = now;
    if (awake(pid_))
        active_ = now;
    if (now - active_ >= asleepLimit)
        return "slept for 2 s while the test had nothing more to give it or take from it";
    if (userTimeLimit_ && userSeconds(pid_) > static_cast<double>(userTimeLimit_->count()))
        return "used more than " + std::to_string(userTimeLimit_->count()) +
               " s of processor time in its own code";
    if (std::chrono::system_clock::now() >= deadline_)
        return "was still running when the test had run for " +
               std::to_string(testTimeLimit.count()) + " s";
    return std::nullopt;
}
