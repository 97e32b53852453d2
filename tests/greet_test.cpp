#include "child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <pwd.h>
#include <set>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// Whether the suite runs under valgrind, as ctest -T memcheck runs it.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define GREET_UNDER_VALGRIND RUNNING_ON_VALGRIND
#else
#define GREET_UNDER_VALGRIND 0
#endif

namespace {

using namespace std::string_literals;

constexpr std::string_view prompt = "Please tell me your name ";

std::string greeting(const std::string& word)
{
    std::string g(prompt);
    g.reserve(prompt.size() + word.size() + 8); // one buffer, even for a long word
    return g.append("Hello, ").append(word).append("\n");
}

// The program under test: the one $GREET names, or else the one this build
// made. A relative path is taken from the test's working directory. The
// first call says which it is, so that a log of the suite shows it.
const std::string& greetPath()
{
    static const std::string path = [] {
        const char* given = std::getenv("GREET");
        std::string p =
            std::filesystem::absolute(given != nullptr && *given != '\0' ? given : GREET_PATH);
        std::cout << "greet under test: " << p << std::endl;
        return p;
    }();
    return path;
}

// Whatever a case checks, greet must also leave its neighbours as it found them.
void expectNothingDisturbed(const std::vector<std::string>& disturbed)
{
    for (const std::string& what : disturbed)
        ADD_FAILURE() << "greet " << what;
}

Result greet(const Invocation& run)
{
    Result r = runChild(greetPath(), run);
    expectNothingDisturbed(r.disturbed);
    return r;
}

Invocation fed(std::string input, Input in = Input::Pipe)
{
    Invocation run;
    run.input = std::move(input);
    run.in = in;
    return run;
}

// Runs greet once, directly: a test that starts it through another program
// first, so that a greet that cannot be started fails the test with its path
// and the reason, rather than with what that other program says of it.
void startDirectly()
{
    greet(fed("", Input::DevNull));
}

// The test's PATH with `dir` first, as "PATH=...", for a shell that is to
// find a greet there.
std::string pathLeadingWith(const std::filesystem::path& dir)
{
    const char* inherited = std::getenv("PATH");
    return "PATH=" + dir.string() + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
}

// A case of a table prints as its name, rather than as raw bytes; with
// testing::PrintToStringParamName() that name is also the case's own.
template <typename Row>
requires requires(const Row& row)
{
    row.name;
}
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

// Equal bytes, or a failure that gives both lengths and the first offset
// that differs, with a few bytes of each around it: never the whole of a
// long string.
testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    const auto at = static_cast<std::size_t>(
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first -
        actual.begin());
    const std::size_t from = at < 20 ? 0 : at - 20;
    auto around = [from](std::string_view s) {
        return excerpt(s.substr(std::min(from, s.size())), 40);
    };
    return testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size()
           << " were expected, first differing at byte " << at << "; from byte " << from
           << ":\n  actual:   " << around(actual) << "\n  expected: " << around(expected);
}

// An ordinary run: the greeting, nothing on standard error, status 0.
void expectGreets(const Result& r, const std::string& word)
{
    EXPECT_TRUE(sameBytes(r.out, greeting(word)));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.signal, 0);
}

// --- What is read, what is written back, and what is left -----------------

std::string bytesAbove127()
{
    std::string s;
    for (int c = 128; c < 256; ++c)
        s += static_cast<char>(c);
    return s;
}

// All 256 bytes but the six that are white space, in order: a word that
// ends early at any of them, or loses or changes any, differs.
std::string everyByteButWhiteSpace()
{
    std::string s;
    for (int c = 0; c < 256; ++c)
        if (c != ' ' && (c < '\t' || c > '\r'))
            s += static_cast<char>(c);
    return s;
}

// Reading a regular file, greet leaves its offset right after the word, so
// `rest` is what the next reader of that file gets.
struct Word {
    const char* name;
    std::string input;
    std::string word;
    std::string rest;
};

class Greets : public testing::TestWithParam<Word> {};

TEST_P(Greets, TheFirstWordOfItsInput)
{
    expectGreets(greet(fed(GetParam().input)), GetParam().word);
}

TEST_P(Greets, FromAFileLeavingTheRestUnread)
{
    const Result r = greet(fed(GetParam().input, Input::File));
    expectGreets(r, GetParam().word);
    EXPECT_TRUE(sameBytes(r.unread, GetParam().rest));
}

INSTANTIATE_TEST_SUITE_P(
    Input, Greets,
    testing::Values(
        Word{"OneWordAndALineFeed", "Robin\n", "Robin", "\n"},
        Word{"OnlyTheFirstOfSeveralWords", "Robin Lark\nFinch\n", "Robin", " Lark\nFinch\n"},
        Word{"AfterLeadingLineFeedsBlanksAndTabs", "\n\n  \t Robin\n", "Robin", "\n"},
        Word{"AWordWithNoLineFeedBeforeEndOfInput", "Robin", "Robin", ""},
        Word{"AWordEndedByABlank", "Robin Lark", "Robin", " Lark"},
        Word{"AWordEndedByATab", "Robin\tLark", "Robin", "\tLark"},
        Word{"AWordEndedByALineFeed", "Robin\nLark", "Robin", "\nLark"},
        Word{"AWordEndedByAVerticalTab", "Robin\vLark", "Robin", "\vLark"},
        Word{"AWordEndedByAFormFeed", "Robin\fLark", "Robin", "\fLark"},
        Word{"AWordEndedByACarriageReturnWithoutIt", "Robin\r\n", "Robin", "\r\n"},
        Word{"NothingWhenInputEndsAtOnce", "", "", ""},
        Word{"NothingWhenInputIsWhiteSpaceOnly", " \n\t\v\f\r \n", "", ""},
        Word{"AUtf8NameUnchanged", "Zoë Ångström\n", "Zoë", " Ångström\n"},
        Word{"EveryByteAbove127AsPartOfTheWord", bytesAbove127() + "\n", bytesAbove127(), "\n"},
        Word{"ANulByteAsPartOfTheWord", "Ro\0bin\n"s, "Ro\0bin"s, "\n"},
        Word{"OtherControlCharactersAsPartOfTheWord", "\x01\x08\x0e\x1b\x7f\n",
             "\x01\x08\x0e\x1b\x7f", "\n"},
        Word{"EveryByteButTheSixWhiteSpaceBytesAsPartOfTheWord", everyByteButWhiteSpace() + "\n",
             everyByteButWhiteSpace(), "\n"},
        Word{"AOneLetterWord", "R\n", "R", "\n"},
        // What a well-meaning program might tidy in a name that a person
        // typed or an editor saved, and greet leaves as it is.
        Word{"ACaseKeptAsTyped", "rOBIN lARK\n", "rOBIN", " lARK\n"},
        Word{"PunctuationKeptAsTyped", "\"O'Brien-Smith,\". Lark\n", "\"O'Brien-Smith,\".",
             " Lark\n"},
        Word{"ADecomposedAccentUnnormalised", "Zoe\u0308 Lark\n", "Zoe\u0308", " Lark\n"},
        Word{"UnicodeSpacesAndLineBreaksAsPartOfTheWord",
             "Robin\u00a0Lark\u2003Finch\u3000Wren\u0085Jay\u2028Tit Owl\n",
             "Robin\u00a0Lark\u2003Finch\u3000Wren\u0085Jay\u2028Tit", " Owl\n"},
        Word{"InvisibleCharactersAsPartOfTheWord", "\ufeffRo\u00adb\u200bi\u200dn\u2060\n",
             "\ufeffRo\u00adb\u200bi\u200dn\u2060", "\n"},
        Word{"AnEscapeSequenceUnchanged", "\x1b[1;31mRobin\x1b[0m\n", "\x1b[1;31mRobin\x1b[0m",
             "\n"},
        // Nothing in the word is a directive, an escape or an expansion.
        Word{"FormatDirectivesAndBackslashesAsTyped", "%s%n%%\\n\\t\\x41 Lark\n",
             "%s%n%%\\n\\t\\x41", " Lark\n"},
        Word{"ShellSyntaxAsTyped", "$USER~/*?`id`$(id);|&<> Lark\n", "$USER~/*?`id`$(id);|&<>",
             " Lark\n"}),
    testing::PrintToStringParamName());

// A word of `letters` letters, then `rest`: built in the test, so that only
// the case that needs megabytes allocates them.
struct LongWord {
    const char* name;
    std::size_t letters;
    std::string rest;
};

class GreetsWhole : public testing::TestWithParam<LongWord> {
  protected:
    // The input is freed before the test builds what it expects.
    static Result greetALongWord(Input in)
    {
        Invocation run;
        run.in = in;
        run.input.reserve(GetParam().letters + GetParam().rest.size());
        run.input.append(GetParam().letters, 'r').append(GetParam().rest);
        return greet(run);
    }
};

TEST_P(GreetsWhole, ALongWordFromAPipe)
{
    const Result r = greetALongWord(Input::Pipe);
    expectGreets(r, std::string(GetParam().letters, 'r'));
}

TEST_P(GreetsWhole, ALongWordFromAFileLeavingTheRestUnread)
{
    const Result r = greetALongWord(Input::File);
    expectGreets(r, std::string(GetParam().letters, 'r'));
    EXPECT_TRUE(sameBytes(r.unread, GetParam().rest));
}

INSTANTIATE_TEST_SUITE_P(Input, GreetsWhole,
                         testing::Values(
                             // More than one 4 KiB read of standard input.
                             LongWord{"OfSeveralThousandLetters", 5000, " Lark\n"},
                             LongWord{"OfSeveralMegabytes", 8 << 20, " Lark\n"}),
                         testing::PrintToStringParamName());

// It greets once the word has ended, without waiting for more input.
struct EndedWord {
    const char* name;
    Input in;
    std::string input;
    std::string word;
};

class GreetsAsSoonAsTheWordEnds : public testing::TestWithParam<EndedWord> {};

TEST_P(GreetsAsSoonAsTheWordEnds, WithoutWaitingForMore)
{
    expectGreets(greet(fed(GetParam().input, GetParam().in)), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(
    Input, GreetsAsSoonAsTheWordEnds,
    testing::Values(
        // As `(echo Robin Lark; sleep 30) | greet` does: neither the end of
        // the pipe, nor a block's worth, nor the end of the line need come.
        EndedWord{"OnAPipeLeftOpenAfterABlank", Input::PipeLeftOpen, "Robin Lark", "Robin"},
        EndedWord{"OnAPipeLeftOpenAfterALineFeed", Input::PipeLeftOpen, "Robin\nLark\n", "Robin"},
        EndedWord{"OnANonBlockingPipeHoldingAWholeWord", Input::NonBlockingPipe, "Robin ",
                  "Robin"}),
    testing::PrintToStringParamName());

// An empty name, as cron jobs and scripts that start it on /dev/null get.
TEST(FromDevNull, GreetsAnEmptyName)
{
    expectGreets(greet(fed("", Input::DevNull)), "");
}

// What one run leaves of its input is what the next reader gets.
TEST(SharesItsInput, TwoRunsInTurnOnOneFileGreetTwoNames)
{
    const UniqueFd names = temporaryFile("Robin Lark\nFinch\n");
    Invocation run = fed("", Input::Given);
    run.givenIn = names.get();
    expectGreets(greet(run), "Robin");
    expectGreets(greet(run), "Lark");
}

// A pipe cannot be read back: what greet read past the word is gone. But it
// reads what it needs, not its whole input: most of a long input is still
// there for the next reader.
TEST(SharesItsInput, APipeKeepsForTheNextReaderWhatGreetDidNotNeed)
{
    std::string rest;
    while (rest.size() < (4 << 20))
        rest += "Finch Wren Jay\n";
    const Result r = greet(fed("Robin Lark\n" + rest));
    expectGreets(r, "Robin");
    EXPECT_GE(r.unread.size(), rest.size() / 2)
        << "greet took " << rest.size() - r.unread.size() << " of the " << rest.size()
        << " bytes after the word";
}

// What others write to the file that is its output stays, in order around
// the greeting: `{ echo first; greet; echo last; } > out`, or `>> out`.
struct SharedOutput {
    const char* name;
    std::string before; // what the file holds already
    int flags;          // added to the open file's
};

class SharesItsOutput : public testing::TestWithParam<SharedOutput> {};

TEST_P(SharesItsOutput, KeepingEveryOtherWritersBytesInOrder)
{
    const UniqueFd out = temporaryFile(GetParam().before);
    ASSERT_EQ(lseek(out.get(), 0, SEEK_END), static_cast<off_t>(GetParam().before.size()));
    ASSERT_EQ(fcntl(out.get(), F_SETFL, GetParam().flags), 0) << std::strerror(errno);
    ASSERT_EQ(write(out.get(), "first\n", 6), 6) << std::strerror(errno);
    Invocation run = fed("Robin\n");
    run.out = Output::Given;
    run.givenOut = out.get();
    const Result r = greet(run);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(write(out.get(), "last\n", 5), 5) << std::strerror(errno);
    EXPECT_TRUE(sameBytes(contentsOf(out.get()),
                          GetParam().before + "first\n" + greeting("Robin") + "last\n"));
}

INSTANTIATE_TEST_SUITE_P(Output, SharesItsOutput,
                         testing::Values(SharedOutput{"WithWritersBeforeAndAfterIt", "", 0},
                                         SharedOutput{"AppendedToAFileThatHoldsLines",
                                                      "earlier\nlines\n", O_APPEND}),
                         testing::PrintToStringParamName());

// Sockets are how some shells (ksh93) and runtimes (node) connect their
// children, and they behave as pipes do. On /dev/null as its output, greet
// still reads its word.
struct OtherStreams {
    const char* name;
    Input in;
    Output out;
    bool outputSeen;                 // whether the test reads what greet writes
    std::optional<std::string> rest; // what the next reader of a file gets
};

class GreetsOn : public testing::TestWithParam<OtherStreams> {};

TEST_P(GreetsOn, TheseStreamsAsOnPipes)
{
    Invocation run = fed("Robin Lark\n", GetParam().in);
    run.out = GetParam().out;
    const Result r = greet(run);
    EXPECT_TRUE(sameBytes(r.out, GetParam().outputSeen ? greeting("Robin") : ""));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.signal, 0);
    if (GetParam().rest) {
        EXPECT_TRUE(sameBytes(r.unread, *GetParam().rest));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, GreetsOn,
    testing::Values(OtherStreams{"ASocketAsInput", Input::Socket, Output::Pipe, true, std::nullopt},
                    OtherStreams{"ASocketAsOutput", Input::Pipe, Output::Socket, true,
                                 std::nullopt},
                    // Its flag is its own, and shared with whoever else holds the pipe.
                    OtherStreams{"ANonBlockingPipeAsOutputLeavingItNonBlocking", Input::Pipe,
                                 Output::NonBlockingPipe, true, std::nullopt},
                    OtherStreams{"DevNullAsOutputHavingReadTheWordOfAFile", Input::File,
                                 Output::DevNull, false, " Lark\n"}),
    testing::PrintToStringParamName());

// A descriptor its caller holds open, as `exec 3>log` or a make job server
// leaves one, is the caller's: greet neither reads it nor writes to it.
TEST(LeavesAlone, ADescriptorItsCallerHoldsOpen)
{
    const UniqueFd held = temporaryFile("token\n");
    Invocation run = fed("Robin\n");
    run.descriptor3 = held.get();
    expectGreets(greet(run), "Robin");
    EXPECT_EQ(lseek(held.get(), 0, SEEK_CUR), 0) << "greet read descriptor 3";
    EXPECT_TRUE(sameBytes(contentsOf(held.get()), "token\n")) << "greet wrote to descriptor 3";
}

// nohup starts it with hangups ignored, which it leaves so.
TEST(UnderNohup, Greets)
{
    startDirectly();
    Invocation run = fed("Robin\n");
    run.args = {greetPath()};
    const Result r = runChild("/usr/bin/nohup", run);
    expectNothingDisturbed(r.disturbed);
    expectGreets(r, "Robin");
}

// --- Nothing but standard input matters ---------------------------------

struct Setting {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> env;
    bool unprivileged = false; // run as nobody, if the test runs as root
    Argv0 argv0 = Argv0::Path;
};

constexpr uid_t nobody = 65534; // and nogroup, on Debian

// Whether `id` is mapped in a map of /proc/self, such as a user namespace's.
bool mapped(const char* map, unsigned id)
{
    std::ifstream lines(map);
    for (unsigned inside = 0, outside = 0, count = 0; lines >> inside >> outside >> count;)
        if (id >= inside && id - inside < count)
            return true;
    return false;
}

class Ignores : public testing::TestWithParam<Setting> {
  protected:
    void SetUp() override
    {
        if (!GetParam().unprivileged || geteuid() != 0)
            return;
        if (getpwuid(nobody) == nullptr)
            GTEST_SKIP() << "there is no user " << nobody << " to run greet as";
        // Where that user cannot reach greet's path, the child runs it by
        // its descriptor, and valgrind 3.19 cannot (execveat).
        if (GREET_UNDER_VALGRIND)
            GTEST_SKIP() << "run under valgrind, which cannot start greet as another user";
        if (!mapped("/proc/self/uid_map", nobody) || !mapped("/proc/self/gid_map", nobody))
            GTEST_SKIP() << "user " << nobody << " cannot be taken in this user namespace";
    }

    // Greet on `input`, with this case's arguments, environment and user.
    static Result greetInSetting(std::string input)
    {
        Invocation run = fed(std::move(input));
        run.args = GetParam().args;
        run.env = GetParam().env;
        run.argv0 = GetParam().argv0;
        // The suite run as another user is that user's already.
        if (GetParam().unprivileged && geteuid() == 0)
            run.user = nobody;
        return greet(run);
    }
};

// Arguments and environment, a UTF-8 locale among them, change nothing. A
// program that took on that locale and read wide characters would end the
// word at its ideographic space or its em space, which are white space there.
TEST_P(Ignores, ItsArgumentsAndEnvironment)
{
    expectGreets(greetInSetting("Robin\u3000Lark\u2003Finch Wren\n"), "Robin\u3000Lark\u2003Finch");
}

// An empty name stays empty: nothing fills it in from the arguments or
// the environment.
TEST_P(Ignores, ItsArgumentsAndEnvironmentOnEmptyInput)
{
    expectGreets(greetInSetting(""), "");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Ignores,
    testing::Values(
        Setting{"NoArgumentsAndTheTestsEnvironment", {}, std::nullopt},
        Setting{"AName", {"Lark"}, std::nullopt},
        Setting{"OptionsAndAName", {"--help", "-n", "Lark", "--"}, std::nullopt},
        Setting{"TheVersionOption", {"--version"}, std::nullopt},
        Setting{"TheHelpOption", {"--help"}, std::nullopt},
        // Options that quieten other programs do not drop the prompt.
        Setting{"TheShortQuietOption", {"-q"}, std::nullopt},
        Setting{"TheShortSilentOption", {"-s"}, std::nullopt},
        Setting{"TheQuietOption", {"--quiet"}, std::nullopt},
        Setting{"TheSilentOption", {"--silent"}, std::nullopt},
        // As an installed greet is started, and as a careless caller may.
        Setting{"ItsBareNameFoundThroughPath", {}, std::nullopt, false, Argv0::BareName},
        Setting{"AnEmptyArgv", {}, std::nullopt, false, Argv0::None},
        Setting{"TheUsersNames",
                {},
                std::vector<std::string>{"USER=Lark", "LOGNAME=Lark", "USERNAME=Lark", "NAME=Lark",
                                         "HOME=/home/lark"}},
        Setting{"AnEmptyEnvironment", {}, std::vector<std::string>{}},
        Setting{"AUtf8Locale", {}, std::vector<std::string>{"LC_ALL=C.UTF-8", "LANG=C.UTF-8"}},
        Setting{"ALocaleThatIsNotInstalled", {}, std::vector<std::string>{"LC_ALL=xx_YY.UTF-8"}},
        Setting{"ALangThatIsNotInstalled", {}, std::vector<std::string>{"LANG=xx_YY.UTF-8"}},
        Setting{"PosixlyCorrect", {}, std::vector<std::string>{"POSIXLY_CORRECT=1"}},
        Setting{"AnUnprivilegedUser", {}, std::nullopt, true}),
    testing::PrintToStringParamName());

// --- Faults of the standard streams -------------------------------------

std::string message(const std::string& what, int error)
{
    return "greet: " + what + ": " + std::strerror(error) + "\n";
}

constexpr const char* writeFailed = "cannot write to standard output";
constexpr const char* readFailed = "cannot read the name";

// Room for the prompt and "Hel", the start of the greeting.
constexpr std::size_t roomForHel = prompt.size() + 3;

// How greet ends: by exiting 1 after `message`, whole in one write, or by a
// signal at its default, with nothing on standard error.
struct Ending {
    int signal = 0;
    std::string message = {};
};

Ending exitsWith1(const char* what, int error)
{
    return {0, message(what, error)};
}

// With standard error closed, it has nowhere to say why.
Ending exitsWith1Unheard()
{
    return {0, ""};
}

Ending endedBy(int signal)
{
    return {signal, ""};
}

// A run on failing streams; `input` is what a pipe or a file carries, and
// must be empty for the other kinds.
struct Fault {
    const char* name;
    Input in = Input::Pipe;
    std::string input = "Robin Lark\n";
    Output out = Output::Pipe;
    std::optional<std::size_t> readerTakes = std::nullopt;   // as in Invocation
    std::optional<std::size_t> fileSizeLimit = std::nullopt; // as in Invocation
    std::vector<int> ignored = {};                           // signals greet starts with ignored
    bool errorClosed = false;
    Ending ends = {};
    std::string stdOut = {}; // what reaches standard output, if readable
    Argv0 argv0 = Argv0::Path;
};

class Fails : public testing::TestWithParam<Fault> {};

TEST_P(Fails, AsOtherFiltersDo)
{
    const Fault& f = GetParam();
    Invocation run = fed(f.input, f.in);
    run.out = f.out;
    run.readerTakes = f.readerTakes;
    run.fileSizeLimit = f.fileSizeLimit;
    run.ignoredSignals = f.ignored;
    run.errorClosed = f.errorClosed;
    run.argv0 = f.argv0;
    const Result r = greet(run);
    EXPECT_EQ(r.signal, f.ends.signal);
    if (f.ends.signal == 0) {
        EXPECT_EQ(r.exitStatus, 1);
        // Whole in one write, so that no other writer's line can land inside it.
        EXPECT_EQ(r.errWrites, f.ends.message.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{f.ends.message});
        // A failed run, too, leaves the next reader of a file what followed the word.
        if (f.in == Input::File) {
            EXPECT_EQ(r.unread, " Lark\n");
        }
    } else {
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.out, f.stdOut);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Fails,
    testing::Values(
        Fault{.name = "ExitingWith1WhenStandardOutputIsFull",
              .out = Output::DevFull,
              .ends = exitsWith1(writeFailed, ENOSPC)},
        Fault{.name = "ExitingWith1WhenStandardOutputIsFullReadingAFile",
              .in = Input::File,
              .out = Output::DevFull,
              .ends = exitsWith1(writeFailed, ENOSPC)},
        Fault{.name = "ExitingWith1WhenStandardOutputIsClosed",
              .out = Output::Closed,
              .ends = exitsWith1(writeFailed, EBADF)},
        Fault{.name = "ExitingWith1WhenNothingReadsItsOutputAndSigpipeIsIgnored",
              .out = Output::BrokenPipe,
              .ignored = {SIGPIPE},
              .ends = exitsWith1(writeFailed, EPIPE)},
        // The prompt is written; only the greeting fails.
        Fault{.name = "ExitingWith1WhenTheGreetingPassesAFileSizeLimit",
              .out = Output::File,
              .fileSizeLimit = prompt.size(),
              .ignored = {SIGXFSZ},
              .ends = exitsWith1(writeFailed, EFBIG),
              .stdOut = std::string(prompt)},
        Fault{.name = "ExitingWith1WhenTheGreetingPassesAFileSizeLimitReadingAFile",
              .in = Input::File,
              .out = Output::File,
              .fileSizeLimit = prompt.size(),
              .ignored = {SIGXFSZ},
              .ends = exitsWith1(writeFailed, EFBIG),
              .stdOut = std::string(prompt)},
        // The greeting's first write is short; what is left of it fails.
        Fault{.name = "ExitingWith1WhenAFileSizeLimitCutsTheGreetingShort",
              .out = Output::File,
              .fileSizeLimit = roomForHel,
              .ignored = {SIGXFSZ},
              .ends = exitsWith1(writeFailed, EFBIG),
              .stdOut = std::string(prompt) + "Hel"},
        Fault{.name = "ExitingWith1WhenTheReaderLeavesAfterThePromptAndSigpipeIsIgnored",
              .readerTakes = prompt.size(),
              .ignored = {SIGPIPE},
              .ends = exitsWith1(writeFailed, EPIPE),
              .stdOut = std::string(prompt)},
        Fault{.name = "ExitingWith1WhenStandardInputIsClosed",
              .in = Input::Closed,
              .input = "",
              .ends = exitsWith1(readFailed, EBADF),
              .stdOut = std::string(prompt)},
        Fault{.name = "ExitingWith1WhenStandardInputIsADirectory",
              .in = Input::Directory,
              .input = "",
              .ends = exitsWith1(readFailed, EISDIR),
              .stdOut = std::string(prompt)},
        // It does not turn to standard output to say why: that holds the prompt alone.
        Fault{.name = "ExitingWith1WhenStandardInputIsADirectoryAndStandardErrorIsClosed",
              .in = Input::Directory,
              .input = "",
              .errorClosed = true,
              .ends = exitsWith1Unheard(),
              .stdOut = std::string(prompt)},
        Fault{.name = "ExitingWith1WhenStandardInputIsNonBlockingWithNothingToRead",
              .in = Input::NonBlockingPipe,
              .input = "",
              .ends = exitsWith1(readFailed, EAGAIN),
              .stdOut = std::string(prompt)},
        // A part of a word is not a word: more of it may be on its way.
        Fault{.name = "ExitingWith1WhenStandardInputIsNonBlockingAndRunsDryInsideTheWord",
              .in = Input::NonBlockingPipe,
              .input = "Rob",
              .ends = exitsWith1(readFailed, EAGAIN),
              .stdOut = std::string(prompt)},
        Fault{.name = "ExitingWith1OnTheReadFirstWhenBothStreamsFail",
              .in = Input::Directory,
              .input = "",
              .out = Output::DevFull,
              .ends = exitsWith1(readFailed, EISDIR)},
        // Its messages name it greet, however argv[0] names it.
        Fault{.name = "ExitingWith1WhenStartedByItsBareNameAndStandardOutputIsFull",
              .out = Output::DevFull,
              .ends = exitsWith1(writeFailed, ENOSPC),
              .argv0 = Argv0::BareName},
        Fault{.name = "ExitingWith1WhenStartedWithAnEmptyArgvAndStandardInputIsADirectory",
              .in = Input::Directory,
              .input = "",
              .ends = exitsWith1(readFailed, EISDIR),
              .stdOut = std::string(prompt),
              .argv0 = Argv0::None},
        // What nobody reads it still reads, and it reports a read error.
        Fault{.name = "ExitingWith1WhenStandardInputIsADirectoryAndItsOutputIsDevNull",
              .in = Input::Directory,
              .input = "",
              .out = Output::DevNull,
              .ends = exitsWith1(readFailed, EISDIR)},
        Fault{.name = "ExitingWith1WhenNothingReadsItsSocketAndSigpipeIsIgnored",
              .out = Output::BrokenSocket,
              .ignored = {SIGPIPE},
              .ends = exitsWith1(writeFailed, EPIPE)},
        Fault{.name = "BySigpipeWhenNothingReadsItsSocket",
              .out = Output::BrokenSocket,
              .ends = endedBy(SIGPIPE)},
        Fault{.name = "BySigpipeWhenNothingReadsItsOutput",
              .out = Output::BrokenPipe,
              .ends = endedBy(SIGPIPE)},
        Fault{.name = "BySigpipeWhenTheReaderLeavesAfterThePrompt",
              .readerTakes = prompt.size(),
              .ends = endedBy(SIGPIPE),
              .stdOut = std::string(prompt)},
        // The prompt's write comes first and ends it before the read.
        Fault{.name = "BySigpipeWhenNothingReadsItsOutputAndTheReadWouldFail",
              .in = Input::Directory,
              .input = "",
              .out = Output::BrokenPipe,
              .ends = endedBy(SIGPIPE)},
        // The limit is a soft one, below the hard limit: greet could raise
        // it, and must not.
        Fault{.name = "BySigxfszWhenTheGreetingPassesAFileSizeLimit",
              .out = Output::File,
              .fileSizeLimit = prompt.size(),
              .ends = endedBy(SIGXFSZ),
              .stdOut = std::string(prompt)},
        Fault{.name = "BySigxfszWhenAFileSizeLimitCutsTheGreetingShort",
              .out = Output::File,
              .fileSizeLimit = roomForHel,
              .ends = endedBy(SIGXFSZ),
              .stdOut = std::string(prompt) + "Hel"},
        // What fits of the prompt is written, and the read never comes.
        Fault{.name = "BySigxfszWhenThePromptPassesAFileSizeLimitAndTheReadWouldFail",
              .in = Input::Directory,
              .input = "",
              .out = Output::File,
              .fileSizeLimit = 10,
              .ends = endedBy(SIGXFSZ),
              .stdOut = "Please tel"}),
    testing::PrintToStringParamName());

// --- Under an address-space limit ---------------------------------------

// Small beside what a long word needs, large beside what greet needs to start.
constexpr rlim_t memoryLimit = 32 << 20;

// A sanitizer that maps shadow memory cannot start under memoryLimit. The
// compiler that built these tests, and with them greet, says whether it used
// one; a sanitized greet that GREET names is not seen, and fails these tests.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GREET_SHADOW_SANITIZER
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) ||                         \
    __has_feature(thread_sanitizer)
#define GREET_SHADOW_SANITIZER
#endif
#endif

// Under valgrind (ctest -T memcheck), the child that sets the limit before
// it starts greet is valgrind's own, which cannot run under it.
#ifdef GREET_SHADOW_SANITIZER
#define SKIP_WHERE_THE_LIMIT_CANNOT_BE_SET()                                                       \
    GTEST_SKIP() << "built with a sanitizer, which cannot start under the address-space limit"
#else
#define SKIP_WHERE_THE_LIMIT_CANNOT_BE_SET()                                                       \
    do {                                                                                           \
        if (GREET_UNDER_VALGRIND)                                                                  \
            GTEST_SKIP() << "run under valgrind, which cannot run under the address-space limit";  \
    } while (false)
#endif

// Greet needs no more memory than its word: an ordinary name fits.
TEST(UnderAnAddressSpaceLimit, GreetsAnOrdinaryName)
{
    SKIP_WHERE_THE_LIMIT_CANNOT_BE_SET();
    Invocation run = fed("Robin Lark\n");
    run.addressSpace = memoryLimit;
    expectGreets(greet(run), "Robin");
}

// It reads what it needs of its input, not the whole: a 1 GiB sparse file
// that starts with a name is greeted under the limit.
TEST(UnderAnAddressSpaceLimit, GreetsFromALargeSparseFile)
{
    SKIP_WHERE_THE_LIMIT_CANNOT_BE_SET();
    const UniqueFd names = temporaryFile("Robin Lark\n");
    ASSERT_EQ(ftruncate(names.get(), off_t{1} << 30), 0) << std::strerror(errno);
    Invocation run = fed("", Input::Given);
    run.givenIn = names.get();
    run.addressSpace = memoryLimit;
    expectGreets(greet(run), "Robin");
}

struct Exhaustion {
    const char* name;
    Output out;
    std::string stdOut; // what reaches standard output, if readable
};

class OutOfMemory : public testing::TestWithParam<Exhaustion> {};

TEST_P(OutOfMemory, FailsWithOneMessageAndStatus1)
{
    SKIP_WHERE_THE_LIMIT_CANNOT_BE_SET();
    // A word longer than all the memory greet may have cannot be read whole.
    Invocation run = fed(std::string(memoryLimit + 1, 'r') + "\n");
    run.out = GetParam().out;
    run.addressSpace = memoryLimit;
    const Result r = greet(run);
    EXPECT_EQ(r.errWrites, std::vector<std::string>{message(readFailed, ENOMEM)});
    EXPECT_TRUE(sameBytes(r.out, GetParam().stdOut));
    EXPECT_EQ(r.exitStatus, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Memory, OutOfMemory,
    testing::Values(Exhaustion{"WhileReadingALongWord", Output::Pipe, std::string(prompt)},
                    // The failed allocation, not the write, is what is reported.
                    Exhaustion{"WhileReadingALongWordEvenWhenStandardOutputIsFull", Output::DevFull,
                               ""}),
    testing::PrintToStringParamName());

// --- On a terminal ------------------------------------------------------

using namespace std::chrono_literals;

// Greet on a pseudo-terminal, killed if a failed test leaves it running.
class OnATerminal : public testing::Test {
  protected:
    void start(const TerminalRun& run = {}) { t().start(greetPath(), run); }

    // Typing waits for this, so that nothing greet does as it starts is missed.
    void expectPrompt() { ASSERT_EQ(t().readUntil(prompt), prompt); }

    // It is waiting for input: nothing more is written and it has not ended.
    void expectWaiting()
    {
        EXPECT_EQ(t().readFor(300ms), "");
        EXPECT_FALSE(t().hasEnded());
    }

    void expectGreetsOnTheTerminal(const std::string& typed, const std::string& word)
    {
        t().type(typed);
        // The terminal echoes the line and turns each line feed into CR LF.
        EXPECT_EQ(t().readUntil("Hello, " + word + "\r\n"),
                  typed.substr(0, typed.size() - 1) + "\r\nHello, " + word + "\r\n");
    }

    // Waits for it to end, by exiting with `code`, leaving the terminal's
    // settings and all else as it found them.
    void expectExitsWith(int code)
    {
        const int status = t().waitForEnd();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == code) << "wait status " << status;
        expectNothingDisturbed(t().disturbed());
    }

    Terminal& t() { return terminal_; }

  private:
    Terminal terminal_;
};

TEST_F(OnATerminal, ShowsThePromptBeforeWaitingThenGreets)
{
    start();
    ASSERT_NO_FATAL_FAILURE(expectPrompt());
    // Having shown the prompt, it waits for the name.
    expectWaiting();
    expectGreetsOnTheTerminal("Robin Lark\n", "Robin");
    expectExitsWith(0);
}

// The rest of the typed line goes with the word: the next program to read
// the terminal, such as the shell, gets only what is typed after it.
TEST_F(OnATerminal, TakesTheWholeTypedLine)
{
    start();
    ASSERT_NO_FATAL_FAILURE(expectPrompt());
    expectGreetsOnTheTerminal("Robin Lark\n", "Robin");
    expectExitsWith(0);
    t().type("Finch\n");
    EXPECT_EQ(t().nextLine(), "Finch\n");
}

// A terminal hands over a typed line of up to 4096 bytes, its line end
// included, in one read. A reader that takes less leaves the rest of a long
// line to the shell, which runs it: a pasted line must go whole with the word.
struct TypedLine {
    const char* name;
    std::string keys;
    std::string word;
};

class TakesALongTypedLine : public OnATerminal, public testing::WithParamInterface<TypedLine> {};

TEST_P(TakesALongTypedLine, WholeLeavingNothingToTheNextReader)
{
    start();
    ASSERT_NO_FATAL_FAILURE(expectPrompt());
    const std::string& keys = GetParam().keys;
    t().type(keys);
    // The echo: each line feed as CR LF, and Ctrl-D not shown.
    std::string echo;
    for (const char c : keys)
        echo += c == '\n' ? "\r\n" : c == '\x04' ? "" : std::string(1, c);
    const std::string hello = "Hello, " + GetParam().word + "\r\n";
    EXPECT_TRUE(sameBytes(t().readUntil(hello), echo + hello));
    expectExitsWith(0);
    t().type("Finch\n");
    EXPECT_TRUE(sameBytes(t().nextLine(), "Finch\n"));
}

// "Robin", blanks, and a command, `bytes` long with the line feed.
std::string lineWithACommand(std::size_t bytes)
{
    const std::string command = "echo LEAKED\n";
    return "Robin" + std::string(bytes - 5 - command.size(), ' ') + command;
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, TakesALongTypedLine,
    testing::Values(TypedLine{"OfAbout1KiB", lineWithACommand(1036), "Robin"},
                    TypedLine{"OfAbout2KiB", lineWithACommand(2117), "Robin"},
                    TypedLine{"OfAbout4KiB", lineWithACommand(4077), "Robin"},
                    TypedLine{"AsLongAsATerminalTakes", lineWithACommand(4096), "Robin"},
                    TypedLine{"WithTheWordLastAfterMoreThan1KiBOfBlanks",
                              std::string(1100, ' ') + "Robin\n", "Robin"},
                    TypedLine{"WithAWordAcrossByte1024",
                              std::string(1000, ' ') + std::string(100, 'r') +
                                  std::string(1100, ' ') + "echo LEAKED\n",
                              std::string(100, 'r')},
                    // Ctrl-D hands the line over without a line end: the word has ended,
                    // and it greets at once.
                    TypedLine{"EndedByCtrlDAfterTheWord", "Robin echo LEAKED\x04", "Robin"}),
    testing::PrintToStringParamName());

// Only the first line goes: lines typed before greet reads reach the next reader.
TEST_F(OnATerminal, LeavesLinesTypedAheadToTheNextReader)
{
    start();
    ASSERT_NO_FATAL_FAILURE(expectPrompt());
    t().type("Robin Lark\nFinch\n");
    const std::string screen = t().readUntil("Hello, Robin\r\n");
    EXPECT_TRUE(std::string_view(screen).ends_with("Hello, Robin\r\n"))
        << testing::PrintToString(screen);
    expectExitsWith(0);
    EXPECT_EQ(t().nextLine(), "Finch\n");
}

// The prompt goes to standard output and nowhere else, even on a terminal:
// as `echo Robin | greet > /dev/null`, run from a shell on it.
TEST_F(OnATerminal, ShowsNothingWhenItsStreamsAreRedirected)
{
    const UniqueFd name = temporaryFile("Robin\n");
    const UniqueFd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(devNull) << "open /dev/null: " << std::strerror(errno);
    start({.streams = {name.get(), devNull.get(), -1}});
    expectExitsWith(0);
    EXPECT_EQ(t().readFor(300ms), "");
}

// As `greet < names` on a terminal: nothing is echoed, so the prompt and the
// greeting share one line, as on a pipe.
TEST_F(OnATerminal, SharesALineWithTheGreetingWhenItsInputIsAFile)
{
    const UniqueFd name = temporaryFile("Robin Lark\n");
    start({.streams = {name.get(), -1, -1}});
    EXPECT_EQ(t().readUntil("Hello, Robin\r\n"), std::string(prompt) + "Hello, Robin\r\n");
    expectExitsWith(0);
}

// As `greet > out` on a terminal: the prompt goes into the file with the
// greeting, and the terminal shows only the echo of what was typed.
TEST_F(OnATerminal, WritesThePromptToItsOutputWhenThatIsAFile)
{
    const UniqueFd out = temporaryFile();
    start({.streams = {-1, out.get(), -1}});
    t().waitUntilAsleep();
    t().type("Robin\n");
    expectExitsWith(0);
    EXPECT_EQ(t().readFor(300ms), "Robin\r\n");
    EXPECT_TRUE(sameBytes(contentsOf(out.get()), greeting("Robin")));
}

// With only its output failing, the prompt is lost, but it still waits for
// the name and reads it before it reports the write.
TEST_F(OnATerminal, WaitsForTheNameEvenWhenItsOutputFails)
{
    const UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full) << "open /dev/full: " << std::strerror(errno);
    start({.streams = {-1, full.get(), -1}});
    t().waitUntilAsleep();
    expectWaiting();
    t().type("Robin\n");
    const std::string report = message(writeFailed, ENOSPC);
    // The terminal turns the message's line feed into CR LF.
    const std::string shown = report.substr(0, report.size() - 1) + "\r\n";
    EXPECT_EQ(t().readUntil(shown), "Robin\r\n" + shown);
    expectExitsWith(1);
}

// While a person thinks, it sleeps: at every look it is waiting in its read,
// neither running nor waiting for a processor, however busy the machine is.
TEST_F(OnATerminal, WaitsWithoutUsingTheProcessor)
{
    start();
    ASSERT_NO_FATAL_FAILURE(expectPrompt());
    t().waitUntilAsleep();
    EXPECT_EQ(t().timesAwake(1s), 0);
    expectWaiting();
    expectGreetsOnTheTerminal("Robin\n", "Robin");
    expectExitsWith(0);
}

// One greet waiting for a person holds up no other.
TEST_F(OnATerminal, LetsAnotherRunGreetWhileItWaits)
{
    start();
    ASSERT_NO_FATAL_FAILURE(expectPrompt());
    expectGreets(greet(fed("Finch\n")), "Finch");
    expectWaiting();
    expectGreetsOnTheTerminal("Robin\n", "Robin");
    expectExitsWith(0);
}

// Options that quieten other programs leave the prompt on a terminal too.
struct TerminalArguments {
    const char* name;
    std::vector<std::string> args;
};

class OnATerminalIgnores : public OnATerminal,
                           public testing::WithParamInterface<TerminalArguments> {};

TEST_P(OnATerminalIgnores, ItsArguments)
{
    start({.args = GetParam().args});
    ASSERT_NO_FATAL_FAILURE(expectPrompt());
    expectGreetsOnTheTerminal("Robin\n", "Robin");
    expectExitsWith(0);
}

INSTANTIATE_TEST_SUITE_P(Terminal, OnATerminalIgnores,
                         testing::Values(TerminalArguments{"TheShortQuietOption", {"-q"}},
                                         TerminalArguments{"TheShortSilentOption", {"-s"}},
                                         TerminalArguments{"TheQuietOption", {"--quiet"}},
                                         TerminalArguments{"TheSilentOption", {"--silent"}},
                                         TerminalArguments{"TheHelpOption", {"--help"}}),
                         testing::PrintToStringParamName());

// What a person or a supervisor does to it while it waits at the prompt.
struct Disturbance {
    const char* name;
    void (*act)(const Terminal&);
    int endsBy = 0;             // the signal that ends it
    std::string screen = {};    // what the terminal shows after the prompt
    std::vector<int> ignored{}; // signals it starts with ignored
};

class WhileItWaits : public OnATerminal, public testing::WithParamInterface<Disturbance> {
  protected:
    // Starts it, waits in its read, where a signal that a handler took would
    // interrupt it, does the act, and waits until it has taken the signal:
    // typing first could end the read before it.
    void startAndAct()
    {
        start({.ignoredSignals = GetParam().ignored});
        ASSERT_NO_FATAL_FAILURE(expectPrompt());
        t().waitUntilAsleep();
        ASSERT_NO_FATAL_FAILURE(GetParam().act(t()));
        t().waitUntilAsleep();
    }
};

class EndsIt : public WhileItWaits {};

TEST_P(EndsIt, ByTheSignalAsOtherProgramsEnd)
{
    ASSERT_NO_FATAL_FAILURE(startAndAct());
    const int status = t().waitForEnd();
    // By the signal itself, not an exit that looks like it: a shell's loop
    // stops only when its child dies by the signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().endsBy)
        << "wait status " << status;
    expectNothingDisturbed(t().disturbed());
    const std::string& screen = GetParam().screen;
    EXPECT_EQ(screen.empty() ? t().readFor(300ms) : t().readUntil(screen), screen);
}

class LeavesItWaiting : public WhileItWaits {};

TEST_P(LeavesItWaiting, ThenItGreetsTheNameTyped)
{
    ASSERT_NO_FATAL_FAILURE(startAndAct());
    EXPECT_EQ(t().readFor(300ms), GetParam().screen);
    EXPECT_FALSE(t().hasEnded());
    expectGreetsOnTheTerminal("Robin\n", "Robin");
    expectExitsWith(0);
}

template <char Key>
void typeCtrl(const Terminal& term)
{
    term.type(std::string(1, Key & 0x1f));
}

template <int Signal>
void send(const Terminal& term)
{
    ASSERT_EQ(kill(term.pid(), Signal), 0) << std::strerror(errno);
}

void stopAndContinue(const Terminal& term)
{
    ASSERT_NO_FATAL_FAILURE(send<SIGSTOP>(term));
    siginfo_t stopped{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(term.pid()), &stopped, WSTOPPED), 0)
        << std::strerror(errno);
    send<SIGCONT>(term);
}

void resizeTheWindow(const Terminal& term)
{
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    ASSERT_EQ(ioctl(term.master(), TIOCSWINSZ, &size), 0) << std::strerror(errno);
}

// The terminal echoes Ctrl-C as ^C and Ctrl-\ as ^\; greet adds nothing.
INSTANTIATE_TEST_SUITE_P(Terminal, EndsIt,
                         testing::Values(Disturbance{"CtrlCBySigint", typeCtrl<'C'>, SIGINT, "^C"},
                                         Disturbance{"CtrlBackslashBySigquit", typeCtrl<'\\'>,
                                                     SIGQUIT, "^\\"},
                                         Disturbance{"Sigterm", send<SIGTERM>, SIGTERM},
                                         Disturbance{"Sighup", send<SIGHUP>, SIGHUP}),
                         testing::PrintToStringParamName());

// A signal ignored when it starts stays ignored: `nohup greet` outlives a
// hangup, and a background job of a script outlives Ctrl-C and Ctrl-\.
INSTANTIATE_TEST_SUITE_P(
    Terminal, LeavesItWaiting,
    testing::Values(
        Disturbance{"AStopAndAContinue", stopAndContinue},
        Disturbance{"AWindowResize", resizeTheWindow},
        Disturbance{"AHangupItStartedWithIgnored", send<SIGHUP>, 0, "", {SIGHUP}},
        // A key that sends a signal also empties the terminal's queues, so
        // each is typed alone.
        Disturbance{
            "CtrlCItStartedWithIgnoredAsABackgroundJob", typeCtrl<'C'>, 0, "^C", {SIGINT, SIGQUIT}},
        Disturbance{"CtrlBackslashItStartedWithIgnoredAsABackgroundJob",
                    typeCtrl<'\\'>,
                    0,
                    "^\\",
                    {SIGINT, SIGQUIT}},
        Disturbance{"ASigtermItStartedWithIgnored", send<SIGTERM>, 0, "", {SIGTERM}}),
    testing::PrintToStringParamName());

// Greet as people start it: by its bare name, from a shell on the terminal.
class FromAShell : public OnATerminal {
  protected:
    void SetUp() override { startDirectly(); }

    static std::string name() { return std::filesystem::path(greetPath()).filename(); }

    // An interactive shell, with job control, at its first prompt.
    void startInteractive()
    {
        t().start("/bin/sh", {.args = {"-i"}, .env = shellEnvironment(), .confined = false});
        ASSERT_NO_FATAL_FAILURE(expectShown("$ "));
    }

    void startScript(const std::string& script)
    {
        t().start("/bin/sh",
                  {.args = {"-c", script}, .env = shellEnvironment(), .confined = false});
    }

    // Waits until the screen ends with `tail`, whatever the shell wrote before it.
    void expectShown(const std::string& tail)
    {
        ASSERT_TRUE(std::string_view(t().readUntil(tail)).ends_with(tail))
            << "the shell ended before it showed " << excerpt(tail);
    }

    void exitTheShell()
    {
        t().type("exit\n");
        expectExitsWith(0);
    }

  private:
    // PATH leads to greet's directory; the interactive shell's prompt is "$ ".
    static std::vector<std::string> shellEnvironment()
    {
        return {pathLeadingWith(std::filesystem::path(greetPath()).parent_path()), "PS1=$ ",
                "ENV="};
    }
};

// Ctrl-Z stops it, a job of its own in the foreground, and fg brings it back
// to its read.
TEST_F(FromAShell, StopsOnCtrlZAndFgBringsItBack)
{
    ASSERT_NO_FATAL_FAILURE(startInteractive());
    t().type(name() + "\n");
    ASSERT_NO_FATAL_FAILURE(expectShown(std::string(prompt)));
    t().type("\x1a");
    ASSERT_NO_FATAL_FAILURE(expectShown("$ "));
    t().type("fg\n");
    ASSERT_NO_FATAL_FAILURE(expectShown(name() + "\r\n"));
    expectWaiting();
    t().type("Robin\n");
    // The shell's prompt may follow at once.
    ASSERT_NO_FATAL_FAILURE(expectShown("Robin\r\nHello, Robin\r\n$ "));
    exitTheShell();
}

// In the background it shows its prompt and stops at its read; brought to
// the foreground, it waits for the name.
TEST_F(FromAShell, StartedInTheBackgroundWaitsOnceInTheForeground)
{
    ASSERT_NO_FATAL_FAILURE(startInteractive());
    t().type(name() + " &\n");
    t().readUntilShown(prompt);
    // Stopped at its read, with the shell waiting for a command.
    t().waitUntilAsleep();
    t().type("fg\n");
    ASSERT_NO_FATAL_FAILURE(expectShown(name() + "\r\n"));
    t().waitUntilAsleep();
    expectWaiting();
    t().type("Robin\n");
    // The shell's prompt may follow at once.
    ASSERT_NO_FATAL_FAILURE(expectShown("Robin\r\nHello, Robin\r\n$ "));
    exitTheShell();
}

TEST_F(FromAShell, GreetsAndTheScriptGoesOn)
{
    startScript(name() + "; echo after");
    ASSERT_NO_FATAL_FAILURE(expectPrompt());
    t().type("Robin\n");
    EXPECT_EQ(t().readUntil("after\r\n"), "Robin\r\nHello, Robin\r\nafter\r\n");
    expectExitsWith(0);
}

// Ctrl-C ends it, and the script with it.
TEST_F(FromAShell, EndsWithTheScriptOnCtrlC)
{
    startScript(name() + "; echo after");
    ASSERT_NO_FATAL_FAILURE(expectPrompt());
    t().type("\x03");
    const int status = t().waitForEnd();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
    expectNothingDisturbed(t().disturbed());
    EXPECT_EQ(t().readFor(300ms), "^C");
}

// --- What its manual says -----------------------------------------------

// The source lines of the manual page's section `name`, after its .Sh line.
std::vector<std::string> manualSection(const std::string& name)
{
    std::ifstream page(GREET_MANUAL);
    if (!page)
        throw std::runtime_error(std::string("cannot read ") + GREET_MANUAL + ": " +
                                 std::strerror(errno));
    std::vector<std::string> lines;
    bool in = false;
    for (std::string line; std::getline(page, line);) {
        if (line.starts_with(".Sh "))
            in = line == ".Sh " + name;
        else if (in)
            lines.push_back(line);
    }
    return lines;
}

// Its two messages, each with its reason, as greet writes them.
std::vector<std::string> messagesWritten()
{
    Invocation unwritable = fed("Robin\n");
    unwritable.out = Output::DevFull;
    return {greet(fed("", Input::Directory)).err, greet(unwritable).err};
}

// The program the page names is the one whose messages say its name.
TEST(ItsManual, NamesTheProgramItsMessagesName)
{
    const std::vector<std::string> name = manualSection("NAME");
    ASSERT_FALSE(name.empty()) << "no NAME section in " << GREET_MANUAL;
    for (const std::string& written : messagesWritten())
        EXPECT_EQ(name.front(), ".Nm " + written.substr(0, written.find(':')));
}

// DIAGNOSTICS lists the messages greet writes, in order, with "reason" for
// the system's description of the error.
TEST(ItsManual, ListsTheMessagesGreetWrites)
{
    std::vector<std::string> listed;
    for (const std::string& line : manualSection("DIAGNOSTICS"))
        if (line.starts_with(".It \"") && line.ends_with("\""))
            listed.push_back(line.substr(5, line.size() - 6) + "\n");
    std::vector<std::string> written = messagesWritten();
    for (std::string& each : written)
        each.replace(each.rfind(": ") + 2, std::string::npos, "reason\n");
    EXPECT_EQ(listed, written);
}

// Every status EXIT STATUS gives is one greet exits with, and it gives both.
TEST(ItsManual, GivesTheStatusesGreetExitsWith)
{
    std::string text;
    for (const std::string& line : manualSection("EXIT STATUS"))
        text += line + " ";
    std::set<int> stated;
    for (std::size_t at = 0; (at = text.find("exits ", at)) != std::string::npos; at += 6)
        stated.insert(static_cast<int>(std::strtol(text.c_str() + at + 6, nullptr, 10)));
    const std::set<int> exited = {greet(fed("Robin\n")).exitStatus,
                                  greet(fed("", Input::Directory)).exitStatus};
    EXPECT_EQ(stated, exited);
}

// Each example of EXAMPLES, run as written in a shell on a terminal, shows
// what the page shows. A comment that the page does not show gives what an
// example has typed at the prompt.
TEST(ItsManual, ShowsExamplesThatRunAsWritten)
{
    startDirectly();
    struct Example {
        std::string typed, script, screen;
    };
    std::vector<Example> examples;
    std::string typed;
    bool inBlock = false;
    for (const std::string& source : manualSection("EXAMPLES")) {
        // The page writes a backslash as \e.
        std::string line;
        for (std::size_t i = 0; i < source.size(); ++i)
            line += source.compare(i, 2, "\\e") == 0 ? source[i++] : source[i];
        if (line.starts_with(".\\\" typed: ")) {
            typed = line.substr(11);
        } else if (line.starts_with(".Bd -literal")) {
            examples.push_back({std::exchange(typed, ""), "", ""});
            inBlock = true;
        } else if (line == ".Ed") {
            inBlock = false;
        } else if (inBlock && line.starts_with("$ ")) {
            examples.back().script += line.substr(2) + "\n";
        } else if (inBlock) {
            examples.back().screen += line + "\n";
        }
    }
    ASSERT_FALSE(examples.empty()) << "no examples in " << GREET_MANUAL;
    // The examples call it greet, whatever the program under test is called.
    class NamedGreet {
      public:
        NamedGreet()
        {
            std::string name = std::filesystem::temp_directory_path() / "greet-examples-XXXXXX";
            if (mkdtemp(name.data()) == nullptr)
                throw std::runtime_error("make " + name + ": " + std::strerror(errno));
            dir_ = name;
            std::filesystem::create_symlink(greetPath(), dir_ / "greet");
        }
        NamedGreet(const NamedGreet&) = delete;
        NamedGreet& operator=(const NamedGreet&) = delete;
        ~NamedGreet()
        {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
        const std::filesystem::path& dir() const { return dir_; }

      private:
        std::filesystem::path dir_;
    } named;
    const std::string path = pathLeadingWith(named.dir());
    for (const Example& example : examples) {
        SCOPED_TRACE(example.script);
        Terminal term;
        term.start("/bin/sh", {.args = {"-c", example.script}, .env = {path}, .confined = false});
        std::string screen;
        if (!example.typed.empty()) {
            screen = term.readUntil(prompt);
            term.type(example.typed + "\n");
        }
        const int status = term.waitForEnd();
        EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
        screen += term.readFor(300ms);
        for (std::size_t at = 0; (at = screen.find("\r\n", at)) != std::string::npos; ++at)
            screen.erase(at, 1);
        EXPECT_EQ(screen, example.screen);
    }
}

} // namespace
