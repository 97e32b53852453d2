// greet under the limits a careful user or a service manager sets: it needs
// little memory, stack and descriptors, and reports running out of memory
// as it reports a failed read.

#include "greet.hpp"
#include "skips.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

inline namespace { // inline, so that a row finds its PrintTo (harness/table.hpp)

// Small beside what a long word needs, large beside what greet needs to start.
constexpr rlim_t memoryLimit = 32 << 20;

// Greet needs no more memory than its word: an ordinary name fits.
TEST(Limits, UnderAnAddressSpaceLimitGreetsAnOrdinaryName)
{
    if (sanitized)
        GTEST_SKIP() << skips::sanitizerUnderAnAddressSpaceLimit;
    Invocation run = reading("Robin Lark\n");
    run.limits = {{RLIMIT_AS, memoryLimit}};
    expectGreets(runGreet(run), "Robin");
}

// It reads what it needs of its input, not the whole: a 1 GiB sparse file
// that starts with a name is greeted under the limit.
TEST(Limits, UnderAnAddressSpaceLimitGreetsFromALargeSparseFile)
{
    if (sanitized)
        GTEST_SKIP() << skips::sanitizerUnderAnAddressSpaceLimit;
    const UniqueFd names = temporaryFile("Robin Lark\n");
    ASSERT_EQ(ftruncate(names.get(), off_t{1} << 30), 0) << std::strerror(errno);
    Invocation run = reading("", Input::Given);
    run.givenIn = names.get();
    run.limits = {{RLIMIT_AS, memoryLimit}};
    expectGreets(runGreet(run), "Robin");
}

struct Exhaustion {
    const char* name;
    Output out;
    std::string stdOut; // what reaches standard output, if readable
    Where where = {};
};

class OutOfMemory : public Table<Exhaustion> {};

TEST_P(OutOfMemory, FailsWithOneMessageAndStatus1)
{
    if (sanitized)
        GTEST_SKIP() << skips::sanitizerUnderAnAddressSpaceLimit;
    // A word longer than all the memory greet may have cannot be read whole.
    Invocation run = reading(std::string(memoryLimit + 1, 'r') + "\n");
    run.out = GetParam().out;
    run.limits = {{RLIMIT_AS, memoryLimit}};
    const Result r = runGreet(run);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(r.errWrites, std::vector<std::string>{message(readFailed, ENOMEM)});
    EXPECT_TRUE(sameBytes(r.out, GetParam().stdOut));
    EXPECT_EQ(r.status, exitedWith(1));
}

std::vector<Exhaustion> exhaustions()
{
    return {
        Exhaustion{
            .name = "WhileReadingALongWord", .out = Output::Pipe, .stdOut = std::string(prompt)},
        // The failed allocation, not the write, is what is reported.
        Exhaustion{.name = "WhileReadingALongWordEvenWhenStandardOutputIsFull",
                   .out = Output::DevFull,
                   .stdOut = ""},
    };
}

INSTANTIATE_TEST_SUITE_P(Limits, OutOfMemory, testing::ValuesIn(exhaustions()),
                         testing::PrintToStringParamName());

// "As long as memory allows": a word that greet has read whole it greets,
// however little memory is left for anything else, such as a copy of the
// word. Words from a quarter of the limit to half of it, 2 MiB apart, cross
// the length past which each way of holding the word runs out (a longer word
// and the memory that reading it takes do not fit); each must be greeted, or
// fail as a read that ran out of memory does.
TEST(Limits, NearTheAddressSpaceLimitGreetsEachWordOrReportsTheLackOfMemory)
{
    if (sanitized)
        GTEST_SKIP() << skips::sanitizerUnderAnAddressSpaceLimit;
    for (std::size_t mib = memoryLimit >> 22; mib <= memoryLimit >> 21 && !HasFailure(); mib += 2) {
        const std::size_t letters = mib << 20;
        Invocation run;
        run.in = Input::File;
        run.input.reserve(letters + 1);
        run.input.append(letters, 'r').append("\n");
        run.limits = {{RLIMIT_AS, memoryLimit}};
        const Result r = runGreet(run);
        if (HasFatalFailure())
            return;
        const std::string lacking = message(readFailed, ENOMEM);
        if (r.status == exitedWith(1) && r.errWrites == std::vector<std::string>{lacking}) {
            EXPECT_TRUE(sameBytes(r.out, prompt)) << "a word of " << mib << " MiB";
            continue;
        }
        EXPECT_EQ(r.status, exitedWith(0)) << "a word of " << mib << " MiB, neither greeted nor "
                                           << "reported as " << excerpt(lacking) << "; it wrote "
                                           << excerpt(r.err) << " to standard error";
        EXPECT_EQ(r.err, "") << "a word of " << mib << " MiB";
        EXPECT_TRUE(sameBytes(r.out, greeting(std::string(letters, 'r'))))
            << "a word of " << mib << " MiB";
    }
}

// Limits as `ulimit -S` or a service manager sets them, each low but one
// that a small program lives with.
struct Limit {
    const char* name;
    int resource;
    rlim_t soft;
    const char* tooLowForASanitizer = nullptr; // why a sanitized build skips it, if it does
    bool tooLowForAScript = false;             // whether a script that GREET names skips it
    Where where = {};
};

// Whether the program starts with "#!": its interpreter runs under the limit too.
bool isScript(const std::string& path)
{
    std::ifstream file(path);
    std::string start(2, '\0');
    return file.read(start.data(), 2) && start == "#!";
}

class UnderALimit : public Table<Limit> {};

TEST_P(UnderALimit, GreetsAsWithoutIt)
{
    if (sanitized && GetParam().tooLowForASanitizer != nullptr)
        GTEST_SKIP() << GetParam().tooLowForASanitizer;
    if (GetParam().tooLowForAScript && isScript(greetPath()))
        GTEST_SKIP() << skips::scriptUnderFourOpenFiles(greetPath());
    Invocation run = reading("Robin Lark\n");
    run.limits = {{GetParam().resource, GetParam().soft}};
    expectGreets(runGreet(run), "Robin");
}

std::vector<Limit> limits()
{
    return {
        // As `ulimit -s 1024`: no large buffer on the stack.
        Limit{.name = "OfAStackOf1MiB", .resource = RLIMIT_STACK, .soft = 1 << 20},
        // Its three streams and one more, which the dynamic loader needs.
        Limit{.name = "OfFourOpenFiles",
              .resource = RLIMIT_NOFILE,
              .soft = 4,
              .tooLowForASanitizer = skips::sanitizerUnderFourOpenFiles,
              .tooLowForAScript = true},
    };
}

INSTANTIATE_TEST_SUITE_P(Limits, UnderALimit, testing::ValuesIn(limits()),
                         testing::PrintToStringParamName());

} // namespace
