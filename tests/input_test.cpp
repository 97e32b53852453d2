// What greet reads, what it writes back, and what it leaves of its input
// and its output for the next program: on pipes, files, sockets and
// /dev/null, with every kind of byte and words of any length.

#include "greet.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Its rows print as their names (greet.hpp).
using ::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by its argument

using namespace std::string_literals;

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
    expectGreets(runGreet(reading(GetParam().input)), GetParam().word);
}

TEST_P(Greets, FromAFileLeavingTheRestUnread)
{
    const Result r = runGreet(reading(GetParam().input, Input::File));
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
    static Result greetALongWord(Input in, Where where = {})
    {
        Invocation run;
        run.in = in;
        run.input.reserve(GetParam().letters + GetParam().rest.size());
        run.input.append(GetParam().letters, 'r').append(GetParam().rest);
        return runGreet(run, where);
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
                             LongWord{"OfSeveralMegabytes", 8 << 20, " Lark\n"},
                             // Past the round sizes a cap on the word might take.
                             LongWord{"OfTensOfMegabytes", (40 << 20) + 1, " Lark\n"}),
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
    expectGreets(runGreet(reading(GetParam().input, GetParam().in)), GetParam().word);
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

// An empty name, as cron jobs, and scripts that start it in the background,
// get on /dev/null.
TEST(FromDevNull, GreetsAnEmptyName)
{
    expectGreets(runGreet(reading("", Input::DevNull)), "");
}

// What one run leaves of its input is what the next reader gets.
TEST(SharesItsInput, TwoRunsInTurnOnOneFileGreetTwoNames)
{
    const UniqueFd names = temporaryFile("Robin Lark\nFinch\n");
    Invocation run = reading("", Input::Given);
    run.givenIn = names.get();
    expectGreets(runGreet(run), "Robin");
    expectGreets(runGreet(run), "Lark");
}

// A pipe cannot be read back: what greet read past the word is gone. But it
// reads what it needs, not its whole input: most of a long input is still
// there for the next reader.
TEST(SharesItsInput, APipeKeepsForTheNextReaderWhatGreetDidNotNeed)
{
    std::string rest;
    while (rest.size() < (4 << 20))
        rest += "Finch Wren Jay\n";
    const Result r = runGreet(reading("Robin Lark\n" + rest));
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
    Invocation run = reading("Robin\n");
    run.out = Output::Given;
    run.givenOut = out.get();
    const Result r = runGreet(run);
    EXPECT_EQ(r.status, exitedWith(0));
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
    Invocation run = reading("Robin Lark\n", GetParam().in);
    run.out = GetParam().out;
    const Result r = runGreet(run);
    EXPECT_TRUE(sameBytes(r.out, GetParam().outputSeen ? greeting("Robin") : ""));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, exitedWith(0));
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
    Invocation run = reading("Robin\n");
    run.descriptor3 = held.get();
    expectGreets(runGreet(run), "Robin");
    EXPECT_EQ(lseek(held.get(), 0, SEEK_CUR), 0) << "greet read descriptor 3";
    EXPECT_TRUE(sameBytes(contentsOf(held.get()), "token\n")) << "greet wrote to descriptor 3";
}

// nohup starts it with hangups ignored, which it leaves so.
TEST(UnderNohup, Greets)
{
    startDirectly();
    Invocation run = reading("Robin\n");
    run.args = {greetPath()};
    const Result r = runChild("/usr/bin/nohup", run);
    expectNothingDisturbed(r.disturbed);
    expectGreets(r, "Robin");
}

} // namespace
