// What greet reads, what it writes back, and what it leaves of its input
// and its output for the next program: on pipes, files, sockets and
// /dev/null, with every kind of byte and words of any length.

#include "greet.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

inline namespace { // inline, so that a row finds its PrintTo (harness/table.hpp)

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
    return everyByteBut(" \t\n\v\f\r");
}

// Reading a regular file, greet leaves its offset right after the word, so
// `rest` is what the next reader of that file gets.
struct Word {
    const char* name;
    std::string input;
    std::string word;
    std::string rest;
    Where where = {};
};

class Greets : public Table<Word> {};

TEST_P(Greets, TheFirstWordOfItsInput)
{
    expectGreets(runGreet(reading(GetParam().input)), GetParam().word);
}

TEST_P(Greets, FromAFileLeavingTheRestUnread)
{
    const Result r = runGreet(reading(GetParam().input, Input::File));
    if (HasFatalFailure())
        return;
    expectGreets(r, GetParam().word);
    EXPECT_TRUE(sameBytes(r.unread, GetParam().rest));
}

std::vector<Word> words()
{
    return {
        Word{.name = "OneWordAndALineFeed", .input = "Robin\n", .word = "Robin", .rest = "\n"},
        Word{.name = "OnlyTheFirstOfSeveralWords",
             .input = "Robin Lark\nFinch\n",
             .word = "Robin",
             .rest = " Lark\nFinch\n"},
        Word{.name = "AfterLeadingLineFeedsBlanksAndTabs",
             .input = "\n\n  \t Robin\n",
             .word = "Robin",
             .rest = "\n"},
        Word{.name = "AWordWithNoLineFeedBeforeEndOfInput",
             .input = "Robin",
             .word = "Robin",
             .rest = ""},
        Word{.name = "AWordEndedByABlank", .input = "Robin Lark", .word = "Robin", .rest = " Lark"},
        Word{.name = "AWordEndedByATab", .input = "Robin\tLark", .word = "Robin", .rest = "\tLark"},
        Word{.name = "AWordEndedByALineFeed",
             .input = "Robin\nLark",
             .word = "Robin",
             .rest = "\nLark"},
        Word{.name = "AWordEndedByAVerticalTab",
             .input = "Robin\vLark",
             .word = "Robin",
             .rest = "\vLark"},
        Word{.name = "AWordEndedByAFormFeed",
             .input = "Robin\fLark",
             .word = "Robin",
             .rest = "\fLark"},
        Word{.name = "AWordEndedByACarriageReturnWithoutIt",
             .input = "Robin\r\n",
             .word = "Robin",
             .rest = "\r\n"},
        Word{.name = "NothingWhenInputEndsAtOnce", .input = "", .word = "", .rest = ""},
        Word{.name = "NothingWhenInputIsWhiteSpaceOnly",
             .input = " \n\t\v\f\r \n",
             .word = "",
             .rest = ""},
        Word{.name = "AUtf8NameUnchanged",
             .input = "Zoë Ångström\n",
             .word = "Zoë",
             .rest = " Ångström\n"},
        Word{.name = "EveryByteAbove127AsPartOfTheWord",
             .input = bytesAbove127() + "\n",
             .word = bytesAbove127(),
             .rest = "\n"},
        Word{.name = "ANulByteAsPartOfTheWord",
             .input = "Ro\0bin\n"s,
             .word = "Ro\0bin"s,
             .rest = "\n"},
        Word{.name = "OtherControlCharactersAsPartOfTheWord",
             .input = "\x01\x08\x0e\x1b\x7f\n",
             .word = "\x01\x08\x0e\x1b\x7f",
             .rest = "\n"},
        Word{.name = "EveryByteButTheSixWhiteSpaceBytesAsPartOfTheWord",
             .input = everyByteButWhiteSpace() + "\n",
             .word = everyByteButWhiteSpace(),
             .rest = "\n"},
        Word{.name = "AOneLetterWord", .input = "R\n", .word = "R", .rest = "\n"},
        // What a well-meaning program might tidy in a name that a person
        // typed or an editor saved, and greet leaves as it is.
        Word{.name = "ACaseKeptAsTyped",
             .input = "rOBIN lARK\n",
             .word = "rOBIN",
             .rest = " lARK\n"},
        Word{.name = "PunctuationKeptAsTyped",
             .input = "\"O'Brien-Smith,\". Lark\n",
             .word = "\"O'Brien-Smith,\".",
             .rest = " Lark\n"},
        Word{.name = "ADecomposedAccentUnnormalised",
             .input = "Zoe\u0308 Lark\n",
             .word = "Zoe\u0308",
             .rest = " Lark\n"},
        Word{.name = "UnicodeSpacesAndLineBreaksAsPartOfTheWord",
             .input = "Robin\u00a0Lark\u2003Finch\u3000Wren\u0085Jay\u2028Tit Owl\n",
             .word = "Robin\u00a0Lark\u2003Finch\u3000Wren\u0085Jay\u2028Tit",
             .rest = " Owl\n"},
        Word{.name = "InvisibleCharactersAsPartOfTheWord",
             .input = "\ufeffRo\u00adb\u200bi\u200dn\u2060\n",
             .word = "\ufeffRo\u00adb\u200bi\u200dn\u2060",
             .rest = "\n"},
        Word{.name = "AnEscapeSequenceUnchanged",
             .input = "\x1b[1;31mRobin\x1b[0m\n",
             .word = "\x1b[1;31mRobin\x1b[0m",
             .rest = "\n"},
        // Nothing in the word is a directive, an escape or an expansion.
        Word{.name = "FormatDirectivesAndBackslashesAsTyped",
             .input = "%s%n%%\\n\\t\\x41 Lark\n",
             .word = "%s%n%%\\n\\t\\x41",
             .rest = " Lark\n"},
        Word{.name = "ShellSyntaxAsTyped",
             .input = "$USER~/*?`id`$(id);|&<> Lark\n",
             .word = "$USER~/*?`id`$(id);|&<>",
             .rest = " Lark\n"},
    };
}

INSTANTIATE_TEST_SUITE_P(Input, Greets, testing::ValuesIn(words()),
                         testing::PrintToStringParamName());

// A word of `letters` letters, then `rest`: built in the test, so that only
// the case that needs megabytes allocates them.
struct LongWord {
    const char* name;
    std::size_t letters;
    std::string rest;
    Where where = {};
};

class GreetsWhole : public Table<LongWord> {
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
    if (HasFatalFailure())
        return;
    expectGreets(r, std::string(GetParam().letters, 'r'));
    EXPECT_TRUE(sameBytes(r.unread, GetParam().rest));
}

std::vector<LongWord> longWords()
{
    return {
        // More than one 4 KiB read of standard input.
        LongWord{.name = "OfSeveralThousandLetters", .letters = 5000, .rest = " Lark\n"},
        LongWord{.name = "OfSeveralMegabytes", .letters = 8 << 20, .rest = " Lark\n"},
        // Past the round sizes a cap on the word might take.
        LongWord{.name = "OfTensOfMegabytes", .letters = (40 << 20) + 1, .rest = " Lark\n"},
    };
}

INSTANTIATE_TEST_SUITE_P(Input, GreetsWhole, testing::ValuesIn(longWords()),
                         testing::PrintToStringParamName());

// As a user's greet, under that user's limits: memory that greet would
// lock, a privilege of root's, runs out long before a word of twice the
// 8 MiB such a user may lock does.
TEST(Input, GreetsALongWordAsAnOrdinaryUser)
{
    if (const auto why = whyNoOrdinaryUser())
        GTEST_SKIP() << *why;
    Invocation run;
    run.input.reserve((16 << 20) + 6);
    run.input.append(16 << 20, 'r').append(" Lark\n");
    run.ordinaryUser = true;
    const Result r = runGreet(run);
    expectGreets(r, std::string(16 << 20, 'r'));
}

// It greets once the word has ended, without waiting for more input.
struct EndedWord {
    const char* name;
    Input in;
    std::string input;
    std::string word;
    Where where = {};
};

class GreetsAsSoonAsTheWordEnds : public Table<EndedWord> {};

TEST_P(GreetsAsSoonAsTheWordEnds, WithoutWaitingForMore)
{
    expectGreets(runGreet(reading(GetParam().input, GetParam().in)), GetParam().word);
}

std::vector<EndedWord> endedWords()
{
    return {
        // As `(echo Robin Lark; sleep 30) | greet` does: neither the end of
        // the pipe, nor a block's worth, nor the end of the line need come.
        EndedWord{.name = "OnAPipeLeftOpenAfterABlank",
                  .in = Input::PipeLeftOpen,
                  .input = "Robin Lark",
                  .word = "Robin"},
        EndedWord{.name = "OnAPipeLeftOpenAfterALineFeed",
                  .in = Input::PipeLeftOpen,
                  .input = "Robin\nLark\n",
                  .word = "Robin"},
        EndedWord{.name = "OnANonBlockingPipeHoldingAWholeWord",
                  .in = Input::NonBlockingPipe,
                  .input = "Robin ",
                  .word = "Robin"},
        // As `(printf 'Robin Lark'; sleep 30) | socat - EXEC:greet` does.
        EndedWord{.name = "OnASocketLeftOpenAfterABlank",
                  .in = Input::SocketLeftOpen,
                  .input = "Robin Lark",
                  .word = "Robin"},
    };
}

INSTANTIATE_TEST_SUITE_P(Input, GreetsAsSoonAsTheWordEnds, testing::ValuesIn(endedWords()),
                         testing::PrintToStringParamName());

// An empty name, as cron jobs, and scripts that start it in the background,
// get on /dev/null.
TEST(Input, FromDevNullGreetsAnEmptyName)
{
    expectGreets(runGreet(reading("", Input::DevNull)), "");
}

// What one run leaves of its input is what the next reader gets.
TEST(Input, SharesItsInputTwoRunsInTurnOnOneFileGreetTwoNames)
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
TEST(Input, SharesItsInputAPipeKeepsForTheNextReaderWhatGreetDidNotNeed)
{
    std::string rest;
    while (rest.size() < (4 << 20))
        rest += "Finch Wren Jay\n";
    const Result r = runGreet(reading("Robin Lark\n" + rest));
    if (HasFatalFailure())
        return;
    expectGreets(r, "Robin");
    EXPECT_GE(r.unread.size(), rest.size() / 2)
        << "greet took " << rest.size() - r.unread.size() << " of the " << rest.size()
        << " bytes after the word";
}

// What others write to the file that is its output stays, in order around
// the greeting: `{ echo first; greet; echo last; } > out`, or `>> out`.
struct SharedOutput {
    const char* name;
    std::string before = {}; // what the file holds already
    int flags = 0;           // added to the open file's
    Where where = {};
};

class SharesItsOutput : public Table<SharedOutput> {};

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
    if (HasFatalFailure())
        return;
    EXPECT_EQ(r.status, exitedWith(0));
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(write(out.get(), "last\n", 5), 5) << std::strerror(errno);
    EXPECT_TRUE(sameBytes(contentsOf(out.get()),
                          GetParam().before + "first\n" + greeting("Robin") + "last\n"));
}

std::vector<SharedOutput> sharedOutputs()
{
    return {
        SharedOutput{.name = "WithWritersBeforeAndAfterIt"},
        SharedOutput{.name = "AppendedToAFileThatHoldsLines",
                     .before = "earlier\nlines\n",
                     .flags = O_APPEND},
    };
}

INSTANTIATE_TEST_SUITE_P(Input, SharesItsOutput, testing::ValuesIn(sharedOutputs()),
                         testing::PrintToStringParamName());

// Sockets are how some shells (ksh93) and runtimes (node) connect their
// children, and they behave as pipes do. On /dev/null as its output, greet
// still reads its word.
struct OtherStreams {
    const char* name;
    Input in;
    Output out;
    bool outputSeen;                                // whether the test reads what greet writes
    std::optional<std::string> rest = std::nullopt; // what the next reader of a file gets
    Where where = {};
};

class GreetsOn : public Table<OtherStreams> {};

TEST_P(GreetsOn, TheseStreamsAsOnPipes)
{
    Invocation run = reading("Robin Lark\n", GetParam().in);
    run.out = GetParam().out;
    const Result r = runGreet(run);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(sameBytes(r.out, GetParam().outputSeen ? greeting("Robin") : ""));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, exitedWith(0));
    if (GetParam().rest) {
        EXPECT_TRUE(sameBytes(r.unread, *GetParam().rest));
    }
}

std::vector<OtherStreams> otherStreams()
{
    return {
        OtherStreams{
            .name = "ASocketAsInput", .in = Input::Socket, .out = Output::Pipe, .outputSeen = true},
        OtherStreams{.name = "ASocketAsOutput",
                     .in = Input::Pipe,
                     .out = Output::Socket,
                     .outputSeen = true},
        // Its flag is its own, and shared with whoever else holds the pipe.
        OtherStreams{.name = "ANonBlockingPipeAsOutputLeavingItNonBlocking",
                     .in = Input::Pipe,
                     .out = Output::NonBlockingPipe,
                     .outputSeen = true},
        OtherStreams{.name = "DevNullAsOutputHavingReadTheWordOfAFile",
                     .in = Input::File,
                     .out = Output::DevNull,
                     .outputSeen = false,
                     .rest = " Lark\n"},
    };
}

INSTANTIATE_TEST_SUITE_P(Input, GreetsOn, testing::ValuesIn(otherStreams()),
                         testing::PrintToStringParamName());

// A socket greet shares with the programs after it, as an inetd service's
// script or `{ greet; echo after; } >&3` hands it on: greet leaves it open
// both ways for them, as it found it.
TEST(Input, SharesASocketAsItsOutputWithTheNextWriter)
{
    const SocketPair socket = makeSocketPair();
    Invocation run = reading("Robin\n");
    run.out = Output::Given;
    run.givenOut = socket.one.get();
    const Result r = runGreet(run);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(r.status, exitedWith(0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(send(socket.one.get(), "after\n", 6, MSG_NOSIGNAL), 6)
        << "the next writer's send failed: " << std::strerror(errno);
    setFlag(socket.other.get(), O_NONBLOCK);
    EXPECT_TRUE(sameBytes(readAvailable(socket.other.get()), greeting("Robin") + "after\n"));
}

// What followed the word may be lost with it, but what comes after greet
// has ended is the next reader's.
TEST(Input, SharesASocketAsItsInputWithTheNextReader)
{
    const SocketPair socket = makeSocketPair();
    writeAll(socket.other.get(), "Robin Lark\n");
    Invocation run = reading("", Input::Given);
    run.givenIn = socket.one.get();
    expectGreets(runGreet(run), "Robin");
    if (HasFatalFailure())
        return;
    EXPECT_EQ(send(socket.other.get(), "Finch\n", 6, MSG_NOSIGNAL), 6)
        << "the send to the next reader failed: " << std::strerror(errno);
    setFlag(socket.one.get(), O_NONBLOCK);
    const std::string next = readAvailable(socket.one.get());
    EXPECT_TRUE(next.ends_with("Finch\n")) << "the next reader got " << excerpt(next);
}

// A descriptor its caller holds open, as `exec 3>log` or a make job server
// leaves one, is the caller's: greet neither reads it nor writes to it.
TEST(Input, LeavesAloneADescriptorItsCallerHoldsOpen)
{
    const UniqueFd held = temporaryFile("token\n");
    Invocation run = reading("Robin\n");
    run.descriptor3 = held.get();
    expectGreets(runGreet(run), "Robin");
    EXPECT_EQ(lseek(held.get(), 0, SEEK_CUR), 0) << "greet read descriptor 3";
    EXPECT_TRUE(sameBytes(contentsOf(held.get()), "token\n")) << "greet wrote to descriptor 3";
}

// nohup starts it with hangups ignored, which it leaves so.
TEST(Input, UnderNohupGreets)
{
    startDirectly();
    Invocation run = reading("Robin\n");
    run.args = {greetPath()};
    const Result r = runChild("/usr/bin/nohup", run);
    expectNothingDisturbed(r.disturbed);
    expectGreets(r, "Robin");
}

} // namespace
