#include "child.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

constexpr std::string_view prompt = "Please tell me your name ";

std::string greeting(const std::string& word)
{
    return std::string(prompt) + "Hello, " + word + "\n";
}

// The program under test: the one $GREET names, or else the one this build made.
const char* greetPath()
{
    const char* path = std::getenv("GREET");
    return path != nullptr && *path != '\0' ? path : GREET_PATH;
}

Result greet(const Invocation& run)
{
    return runChild(greetPath(), run);
}

Invocation fed(std::string input)
{
    Invocation run;
    run.input = std::move(input);
    return run;
}

// Names each case of a table after its `name` field.
struct ByName {
    template <typename T>
    std::string operator()(const testing::TestParamInfo<T>& c) const
    {
        return c.param.name;
    }
};

// An ordinary run: the greeting, nothing on standard error, status 0.
void expectGreets(const Result& r, const std::string& word)
{
    EXPECT_EQ(r.out, greeting(word));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.signal, 0);
}

// --- What is read, and what is written back -------------------------------

std::string bytesAbove127()
{
    std::string s;
    for (int c = 128; c < 256; ++c)
        s += static_cast<char>(c);
    return s;
}

struct Word {
    const char* name;
    std::string input;
    std::string word;
};
// A failing case prints as its name rather than as raw bytes.
void PrintTo(const Word& c, std::ostream* os)
{
    *os << c.name;
}

class Greets : public testing::TestWithParam<Word> {};

TEST_P(Greets, TheFirstWordOfItsInput)
{
    expectGreets(greet(fed(GetParam().input)), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(
    Input, Greets,
    testing::Values(Word{"OneWordAndALineFeed", "Robin\n", "Robin"},
                    Word{"OnlyTheFirstOfSeveralWords", "Robin Lark\n", "Robin"},
                    Word{"AfterLeadingLineFeedsBlanksAndTabs", "\n\n  \t Robin\n", "Robin"},
                    Word{"AWordWithNoLineFeedBeforeEndOfInput", "Robin", "Robin"},
                    Word{"AWordEndedByABlank", "Robin Lark", "Robin"},
                    Word{"AWordEndedByATab", "Robin\tLark", "Robin"},
                    Word{"AWordEndedByALineFeed", "Robin\nLark", "Robin"},
                    Word{"AWordEndedByAVerticalTab", "Robin\vLark", "Robin"},
                    Word{"AWordEndedByAFormFeed", "Robin\fLark", "Robin"},
                    Word{"AWordEndedByACarriageReturnWithoutIt", "Robin\r\n", "Robin"},
                    Word{"NothingWhenInputEndsAtOnce", "", ""},
                    Word{"NothingWhenInputIsWhiteSpaceOnly", " \n\t\v\f\r \n", ""},
                    Word{"AUtf8NameUnchanged", "Zoë Ångström\n", "Zoë"},
                    Word{"EveryByteAbove127AsPartOfTheWord", bytesAbove127() + "\n",
                         bytesAbove127()},
                    Word{"ANulByteAsPartOfTheWord", "Ro\0bin\n"s, "Ro\0bin"s},
                    Word{"OtherControlCharactersAsPartOfTheWord", "\x01\x08\x0e\x1b\x7f\n",
                         "\x01\x08\x0e\x1b\x7f"},
                    Word{"AWordOfSeveralThousandLettersWhole", std::string(5000, 'r') + "\n",
                         std::string(5000, 'r')},
                    Word{"AWordOfSeveralMegabytesWhole", std::string(8 << 20, 'r') + " Lark\n",
                         std::string(8 << 20, 'r')}),
    ByName());

// --- Nothing but standard input matters ---------------------------------

struct Setting {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> env;
};
void PrintTo(const Setting& c, std::ostream* os)
{
    *os << c.name;
}

class Ignores : public testing::TestWithParam<Setting> {};

// A non-breaking space would end the word if the program took a UTF-8
// locale from the environment.
TEST_P(Ignores, ItsArgumentsAndEnvironment)
{
    Invocation run = fed("Robin\u00a0Lark Finch\n");
    run.args = GetParam().args;
    run.env = GetParam().env;
    expectGreets(greet(run), "Robin\u00a0Lark");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Ignores,
    testing::Values(
        Setting{"NoArgumentsAndTheTestsEnvironment", {}, std::nullopt},
        Setting{"AName", {"Lark"}, std::nullopt},
        Setting{"OptionsAndAName", {"--help", "-n", "Lark", "--"}, std::nullopt},
        Setting{"AnEmptyEnvironment", {}, std::vector<std::string>{}},
        Setting{"AUtf8Locale", {}, std::vector<std::string>{"LC_ALL=C.UTF-8", "LANG=C.UTF-8"}},
        Setting{"PosixlyCorrect", {}, std::vector<std::string>{"POSIXLY_CORRECT=1"}}),
    ByName());

// --- Faults of the standard streams -------------------------------------

struct Fault {
    const char* name;
    Input in;
    Output out;
    std::string err;    // the one line on standard error
    std::string stdOut; // what reaches standard output, when it is readable
};
void PrintTo(const Fault& c, std::ostream* os)
{
    *os << c.name;
}

std::string message(const std::string& what, int error)
{
    return "greet: " + what + ": " + std::strerror(error) + "\n";
}

class Fails : public testing::TestWithParam<Fault> {};

TEST_P(Fails, WithOneMessageAndStatus1)
{
    const Fault& f = GetParam();
    Invocation run = fed("Robin\n");
    run.in = f.in;
    run.out = f.out;
    const Result r = greet(run);
    EXPECT_EQ(r.err, f.err);
    EXPECT_EQ(r.out, f.stdOut);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.signal, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Fails,
    testing::Values(Fault{"WhenStandardOutputIsFull", Input::Bytes, Output::DevFull,
                          message("cannot write to standard output", ENOSPC), ""},
                    Fault{"WhenStandardOutputIsClosed", Input::Bytes, Output::Closed,
                          message("cannot write to standard output", EBADF), ""},
                    Fault{"WhenStandardInputIsClosed", Input::Closed, Output::Captured,
                          message("cannot read the name", EBADF), std::string(prompt)},
                    Fault{"WhenStandardInputIsADirectory", Input::Directory, Output::Captured,
                          message("cannot read the name", EISDIR), std::string(prompt)},
                    Fault{"OnTheReadFirstWhenBothStreamsFail", Input::Directory, Output::DevFull,
                          message("cannot read the name", EISDIR), ""}),
    ByName());

TEST(Fails, WhenMemoryRunsOutWhileTheWordIsRead)
{
#ifdef GREET_SHADOW_SANITIZER
    GTEST_SKIP() << "greet's sanitizer reserves far more address space than the limit allows";
#endif
    // The word is twice the whole address space the program may have, so
    // the read cannot succeed; the limit still leaves room to start.
    Invocation run = fed(std::string(128 << 20, 'r') + "\n");
    run.addressSpace = 64 << 20;
    const Result r = greet(run);
    EXPECT_EQ(r.err, message("cannot read the name", ENOMEM));
    EXPECT_EQ(r.out, prompt);
    EXPECT_EQ(r.exitStatus, 1);
}

TEST(EndsBySigpipe, WhenNothingReadsItsOutput)
{
    Invocation run = fed("Robin\n");
    run.out = Output::BrokenPipe;
    const Result r = greet(run);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
}

// --- On a terminal ------------------------------------------------------

// Reads from the terminal's master side until `done` holds for what was
// read, the other side closes, or nothing comes for `wait`.
template <typename Done>
std::string readScreen(int master, std::chrono::milliseconds wait, Done done)
{
    std::string screen;
    while (!done(screen)) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0)
            break;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) // EIO once the program has ended
            break;
        screen.append(buf, static_cast<std::size_t>(n));
    }
    return screen;
}

TEST(OnATerminal, ShowsThePromptBeforeWaitingThenGreets)
{
    const char* program = greetPath();
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    using namespace std::chrono_literals;
    auto endsInPrompt = [](const std::string& s) {
        return s.size() >= prompt.size() &&
               s.compare(s.size() - prompt.size(), prompt.size(), prompt) == 0;
    };
    EXPECT_EQ(readScreen(master, 5s, endsInPrompt), prompt);

    // Having shown the prompt, it waits for the name: nothing more is
    // written and it has not ended.
    EXPECT_EQ(readScreen(master, 300ms, [](const std::string&) { return false; }), "");
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);

    const std::string typed = "Robin Lark\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // The terminal echoes the line and turns each line feed into CR LF.
    EXPECT_EQ(readScreen(master, 5s, [](const std::string&) { return false; }),
              "Robin Lark\r\nHello, Robin\r\n");

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(master);
}

} // namespace
