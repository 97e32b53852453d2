/*
 * Builds the inputs, environments and expected texts for runs of greet, starts it and checks what
 * it did. A test passes an Invocation to runGreet, which reports any disturbance, and then hands
 * the Result to expectGreets. The checks add non-fatal failures, so one run can report several,
 * but they stay silent once the test has failed fatally. The two whyNo functions return the reason
 * to skip a test, or nothing when it can run.
 */
#include "greet.hpp"

#include "skips.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

std::string greeting(const std::string& word)
{
    std::string g(prompt);
    // The 8 is the seven bytes of "Hello, " and the line feed: for "Robin", 25 + 5 + 8 = 38 bytes.
    g.reserve(prompt.size() + word.size() + 8); // one buffer, even for a long word
    return g.append("Hello, ").append(word).append("\n");
}

std::string everyByteBut(std::string_view left)
{
    std::string s;
    // The counter is an int because a char cannot reach 256, so the loop would not end.
    for (int c = 0; c < 256; ++c)
        if (left.find(static_cast<char>(c)) == std::string_view::npos)
            s += static_cast<char>(c);
    return s;
}

std::string message(const std::string& what, int error)
{
    return "greet: " + what + ": " + std::strerror(error) + "\n";
}

const std::string& greetPath()
{
    // Set once per process: a later change of GREET or of the working directory has no effect. An
    // empty GREET counts as unset.
    static const std::string path = [] {
        const char* given = std::getenv("GREET");
        std::string p =
            std::filesystem::absolute(given != nullptr && *given != '\0' ? given : GREET_PATH);
        std::cout << "greet under test: " << p << std::endl;
        return p;
    }();
    return path;
}

std::vector<std::string> usersShellVariables()
{
    return {"LANG=C.UTF-8",
            "LANGUAGE=de:en",
            "COLUMNS=20",
            "LINES=5",
            "SHELL=/bin/bash",
            "SHLVL=2",
            "PWD=/home/lark",
            "OLDPWD=/tmp",
            "PS1=$ ",
            "EDITOR=vi",
            "PAGER=less",
            "LESS=-R",
            "TZ=Europe/Berlin",
            "NO_COLOR=1",
            "CLICOLOR=1",
            "CLICOLOR_FORCE=1",
            "FORCE_COLOR=1",
            "DEBUG=1",
            "VERBOSE=1",
            "DISPLAY=:0",
            "SSH_TTY=/dev/pts/0",
            "MAIL=/var/mail/lark",
            "GREETING=Hi",
            "GREET_NAME=Lark"};
}

std::vector<std::string> germanUser()
{
    return {"LC_ALL=C.UTF-8", "LANGUAGE=de"};
}

namespace {

// Whether `id` is mapped in a map of /proc/self, such as a user namespace's.
bool mapped(const char* map, unsigned id)
{
    std::ifstream lines(map);
    // Subtracting after the first test avoids the wrap that inside + count could have in unsigned
    // arithmetic. The line "0 1000 1" maps only id 0, as 65534 - 0 is not below 1. A map that
    // cannot be opened maps nothing.
    for (unsigned inside = 0, outside = 0, count = 0; lines >> inside >> outside >> count;)
        if (id >= inside && id - inside < count)
            return true;
    return false;
}

} // namespace

std::optional<std::string> whyNoCoreFiles()
{
    if (sanitized)
        return skips::sanitizerWithoutCores;
    std::ifstream file("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(file, pattern);
    // A slash leads to another directory, and a leading "|" to a program. "core.%p" passes; a file
    // that cannot be read leaves the pattern empty, which gives a reason to skip.
    if (!pattern.starts_with("core") || pattern.find('/') != std::string::npos)
        return skips::coresGoElsewhere(pattern);
    rlimit core{};
    // The hard limit decides, since a process may raise its soft limit up to it.
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_max == 0)
        return skips::noCoreFilesAllowed;
    return std::nullopt;
}

std::optional<std::string> whyNoOrdinaryUser()
{
    // The suite run as another user is that user's already.
    if (geteuid() != 0)
        return std::nullopt;
    if (getpwuid(ordinaryUserId) == nullptr)
        return skips::noSuchUser(ordinaryUserId);
    // Taking on the user needs both its user and its group id, so one missing map is enough to
    // skip.
    if (!mapped("/proc/self/uid_map", ordinaryUserId) ||
        !mapped("/proc/self/gid_map", ordinaryUserId))
        return skips::userNotMapped(ordinaryUserId);
    return std::nullopt;
}

Invocation reading(std::string input, Input in)
{
    Invocation run;
    run.input = std::move(input);
    run.in = in;
    return run;
}

Result runGreet(const Invocation& run, Where where)
{
    // The caller's `where` is passed on; left to a default, it would name this line.
    Result r = runChild(greetPath(), run, where);
    expectNothingDisturbed(r.disturbed, where);
    return r;
}

void startDirectly(Where where)
{
    // The Result is dropped, so the greeting itself is not checked here.
    runGreet(reading("", Input::DevNull), where);
}

void expectNothingDisturbed(const std::vector<std::string>& disturbed, Where where)
{
    // A run that failed the test did nothing to check.
    if (testing::Test::HasFatalFailure())
        return;
    for (const std::string& what : disturbed)
        ADD_FAILURE_AT(where.file, where.line) << "greet " << what;
}

void expectGreets(const Result& r, const std::string& word, Where where)
{
    if (testing::Test::HasFatalFailure())
        return;
    // A disturbance already reported does not stop these checks, as it is not fatal.
    if (const testing::AssertionResult same = sameBytes(r.out, greeting(word)); !same)
        ADD_FAILURE_AT(where.file, where.line) << "standard output is not the greeting of "
                                               << excerpt(word, 40) << ": " << same.message();
    if (!r.err.empty())
        ADD_FAILURE_AT(where.file, where.line) << "standard error: " << excerpt(r.err);
    if (r.status != exitedWith(0))
        ADD_FAILURE_AT(where.file, where.line)
            << "greet " << testing::PrintToString(r.status) << ", not 0";
}
