// What greet's manual page and README say, held against greet: the name its
// messages give, its synopsis, its prompt, its messages, its statuses and
// the page's sections; and every example of the page and every transcript
// of the README, run as written in a shell on a terminal.

#include "greet.hpp"
#include "skips.hpp"

#include "harness/run_on_a_terminal.hpp"
#include "harness/start.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <unistd.h>

inline namespace { // inline, so that a row finds its PrintTo (harness/table.hpp)

// A document the suite run as another user may not reach, such as one in
// root's clone: it says so and skips, rather than failing on greet's behalf.
#define SKIP_IF_UNREADABLE(path)                                                                   \
    do {                                                                                           \
        if (access(path, R_OK) != 0 && errno == EACCES)                                            \
            GTEST_SKIP() << skips::cannotRead(path, std::strerror(EACCES));                        \
    } while (false)

std::vector<std::string> linesOf(const char* path, Where where = {})
{
    std::ifstream file(path);
    if (!file) {
        failAt(where, std::string("cannot read ") + path + ": " + std::strerror(errno));
        return {};
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// The conventions an editor of greet.1 keeps to, by which these tests read
// its source:
// - the .Nm of NAME is the name greet's messages begin with;
// - SYNOPSIS is .Nm alone, for greet takes no options;
// - the first two .Dq Li of DESCRIPTION quote the prompt and the greeting's start;
// - each .It "..." of DIAGNOSTICS is a message, with "reason" for the error's description;
// - each "exits N" of EXIT STATUS is a status greet exits with;
// - each .Bd -literal block of EXAMPLES is run in a shell on a terminal: its
//   lines that start with "$ " are the commands and the others the screen,
//   and a comment ".\" typed: TEXT" before a block gives what it types at
//   greet's prompt.

// The manual page's sections, by name, each the source lines after its .Sh line.
std::vector<std::pair<std::string, std::vector<std::string>>> manualSections(Where where = {})
{
    std::vector<std::pair<std::string, std::vector<std::string>>> sections;
    for (const std::string& line : linesOf(GREET_MANUAL, where)) {
        if (line.starts_with(".Sh "))
            sections.emplace_back(line.substr(4), std::vector<std::string>{});
        else if (!sections.empty())
            sections.back().second.push_back(line);
    }
    return sections;
}

std::vector<std::string> manualSection(const std::string& name, Where where = {})
{
    for (const auto& [title, lines] : manualSections(where))
        if (title == name)
            return lines;
    failAt(where, "no " + name + " section in " + GREET_MANUAL);
    return {};
}

// Text as the page shows it: its source writes a backslash as \e and a
// blank that does not break as \~.
std::string unescaped(std::string_view source)
{
    std::string text;
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source.substr(i, 2) == "\\e" || source.substr(i, 2) == "\\~")
            text += source[++i] == 'e' ? '\\' : ' ';
        else
            text += source[i];
    }
    return text;
}

// A source line as a reader reads it: a macro line without the names of
// its macros, nested ones too, but `.Nm` as greet's name and `.Pq`'s words
// in parentheses; the markup of a paragraph or a list, and a comment, as
// nothing.
std::string shownLine(const std::string& source)
{
    const std::string line = unescaped(source);
    if (!line.starts_with(".") || line.starts_with(".\\\""))
        return line.starts_with(".") ? "" : line;
    std::vector<std::string> words;
    for (std::size_t at = 1; at < line.size();) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    const std::set<std::string> markup = {"Bl", "El", "Bd", "Ed", "Pp"};
    if (words.empty() || markup.contains(words.front()))
        return "";
    bool named = false; // by .Nm, which without a name of its own shows greet's
    bool parenthesised = false;
    std::size_t first = 0;
    for (; first < words.size() && words[first].size() == 2 &&
           std::isupper(static_cast<unsigned char>(words[first][0])) != 0 &&
           std::islower(static_cast<unsigned char>(words[first][1])) != 0;
         ++first) {
        named = named || words[first] == "Nm";
        parenthesised = parenthesised || words[first] == "Pq";
    }
    // Closing punctuation at the end stays outside the parentheses.
    std::size_t last = words.size();
    while (last > first && words[last - 1].size() == 1 &&
           std::strchr(",.;:)", words[last - 1][0]) != nullptr)
        --last;
    std::string inner;
    for (std::size_t i = first; i < last; ++i)
        inner += (inner.empty() ? "" : " ") + words[i];
    if (parenthesised)
        inner = "(" + inner + ")";
    std::string shown = named && inner.empty() ? "greet" : inner;
    for (std::size_t i = last; i < words.size(); ++i)
        shown += " " + words[i];
    return shown;
}

// A section as a reader reads it, near enough to quote: its lines as
// shownLine gives them, joined, with no blank before punctuation.
std::string sectionText(const std::string& name, Where where = {})
{
    std::string text;
    for (const std::string& line : manualSection(name, where))
        text += shownLine(line) + " ";
    std::string tidy;
    for (const char c : text) {
        if (!tidy.empty() && tidy.back() == ' ' && (c == ' ' || std::strchr(",.;:)", c) != nullptr))
            tidy.pop_back();
        tidy += c;
    }
    return tidy;
}

// Its two messages, each with its reason, as greet writes them.
std::vector<std::string> messagesWritten(Where where = {})
{
    Invocation unwritable = reading("Robin\n");
    unwritable.out = Output::DevFull;
    return {runGreet(reading("", Input::Directory), where).err, runGreet(unwritable, where).err};
}

// The program the page names is the one whose messages say its name.
TEST(Docs, ItsManualNamesTheProgramItsMessagesName)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    const std::vector<std::string> name = manualSection("NAME");
    ASSERT_FALSE(name.empty()) << "the NAME section of " << GREET_MANUAL << " is empty";
    const std::vector<std::string> written = messagesWritten();
    if (HasFatalFailure())
        return;
    for (const std::string& each : written)
        EXPECT_EQ(name.front(), ".Nm " + each.substr(0, each.find(':')));
}

// greet takes no options: its synopsis is its name alone.
TEST(Docs, ItsManualGivesASynopsisOfTheNameAlone)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    runsNothing(); // it reads the page alone
    EXPECT_EQ(manualSection("SYNOPSIS"), std::vector<std::string>{".Nm"});
}

// The texts DESCRIPTION quotes as literals are what greet writes: first its
// prompt, as it writes it before it reads, then the greeting's start.
TEST(Docs, ItsManualQuotesThePromptAndTheGreetingAsGreetWritesThem)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    std::vector<std::string> quoted;
    for (const std::string& line : manualSection("DESCRIPTION")) {
        const std::string mark = ".Dq Li \"";
        if (!line.starts_with(mark))
            continue;
        quoted.push_back(
            unescaped(line.substr(mark.size(), line.find('"', mark.size()) - mark.size())));
    }
    const std::string promptWritten = runGreet(reading("", Input::Directory)).out;
    const std::string emptyGreeting = runGreet(reading("", Input::DevNull)).out;
    if (HasFatalFailure())
        return;
    ASSERT_GE(quoted.size(), 2U) << "DESCRIPTION quotes fewer than two literals";
    EXPECT_EQ(quoted[0], promptWritten);
    EXPECT_EQ(promptWritten + quoted[1] + "\n", emptyGreeting);
}

// Its sections are a command's, in the conventional order, and none is for
// what greet does not have: it reads no file and no variable.
TEST(Docs, ItsManualHasTheSectionsOfACommandThatReadsOnlyItsInput)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    runsNothing(); // it reads the page alone
    const std::vector<std::string> order = {"NAME",
                                            "SYNOPSIS",
                                            "DESCRIPTION",
                                            "EXIT STATUS",
                                            "EXAMPLES",
                                            "DIAGNOSTICS",
                                            "SEE ALSO",
                                            "STANDARDS",
                                            "HISTORY",
                                            "AUTHORS",
                                            "CAVEATS",
                                            "BUGS",
                                            "SECURITY CONSIDERATIONS"};
    std::size_t last = 0;
    for (const auto& [title, lines] : manualSections()) {
        const auto at = std::find(order.begin(), order.end(), title);
        ASSERT_NE(at, order.end()) << "a section " << title << ", which greet has nothing for";
        EXPECT_GE(static_cast<std::size_t>(at - order.begin()), last)
            << title << " is out of the conventional order";
        last = static_cast<std::size_t>(at - order.begin());
    }
}

// DIAGNOSTICS lists the messages greet writes, in order, with "reason" for
// the system's description of the error.
TEST(Docs, ItsManualListsTheMessagesGreetWrites)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    std::vector<std::string> listed;
    for (const std::string& line : manualSection("DIAGNOSTICS"))
        if (line.starts_with(".It \"") && line.ends_with("\""))
            listed.push_back(line.substr(5, line.size() - 6) + "\n");
    std::vector<std::string> written = messagesWritten();
    if (HasFatalFailure())
        return;
    for (std::string& each : written)
        each.replace(each.rfind(": ") + 2, std::string::npos, "reason\n");
    EXPECT_EQ(listed, written);
}

// Every status EXIT STATUS gives is one greet exits with, and it gives both.
TEST(Docs, ItsManualGivesTheStatusesGreetExitsWith)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    std::string text;
    for (const std::string& line : manualSection("EXIT STATUS"))
        text += line + " ";
    std::set<int> stated;
    for (std::size_t at = 0; (at = text.find("exits ", at)) != std::string::npos; at += 6)
        stated.insert(static_cast<int>(std::strtol(text.c_str() + at + 6, nullptr, 10)));
    const std::set<int> exited = {runGreet(reading("Robin\n")).status.exitCode,
                                  runGreet(reading("", Input::Directory)).status.exitCode};
    if (HasFatalFailure())
        return;
    EXPECT_EQ(stated, exited);
}

// A part of the README as a reader reads it: the lines after its heading
// ("## What it does", or "# greet" for the opening lines) up to the next
// heading, joined.
std::string readmeText(const std::string& heading, Where where = {})
{
    std::string text;
    bool inPart = false;
    for (const std::string& line : linesOf(GREET_README, where)) {
        if (line.starts_with("#")) {
            if (inPart)
                break;
            inPart = line == heading;
        } else if (inPart) {
            text += line + " ";
        }
    }
    if (!inPart)
        failAt(where, "no part \"" + heading + "\" in " + GREET_README);
    return text;
}

// What a row's holes held: the words of each "{}", in order.
using Parsed = std::vector<std::string>;

// Where `text` says `says`, the words of its "{}" holes. In `says`, "..."
// stands for words the promise does not rest on, and "{}" for words the
// row's check is parsed from; neither reaches past the end of a sentence.
std::optional<Parsed> saidIn(std::string_view text, std::string_view says)
{
    std::vector<std::string_view> runs;
    std::vector<bool> kept; // whether the hole after each run but the last is a "{}"
    for (std::size_t at = 0;;) {
        const std::size_t skipped = says.find(" ... ", at);
        const std::size_t held = says.find("{}", at);
        const std::size_t hole = std::min(skipped, held);
        runs.push_back(says.substr(at, hole - at));
        if (hole == std::string_view::npos)
            break;
        kept.push_back(hole == held);
        at = hole + (hole == held ? 2 : 5);
    }
    for (std::size_t from = text.find(runs[0]); from != std::string_view::npos;
         from = text.find(runs[0], from + 1)) {
        Parsed parsed;
        std::size_t at = from + runs[0].size();
        std::size_t i = 1;
        for (; i < runs.size(); ++i) {
            const std::size_t next = text.find(runs[i], at);
            if (next == std::string_view::npos ||
                text.substr(at, next - at).find(". ") != std::string_view::npos)
                break;
            if (kept[i - 1])
                parsed.emplace_back(text.substr(at, next - at));
            at = next + runs[i].size();
        }
        if (i == runs.size())
            return parsed;
    }
    return std::nullopt;
}

// What the documents promise where no other of their tests reads it, each
// in words of one part, a section of the page (by its name) or of the README
// (by its heading), and a run of greet that keeps the promise: with the
// words of its holes, if it has any, for the check. A sentence changed, or a
// promise broken, fails its row: a row changes with its sentence, and a new
// sentence is a new row.
struct Promise {
    const char* name;
    const char* section;
    const char* says;
    void (*keptBy)(const Parsed& parsed);
    Where where = {};
};

class Promises : public Table<Promise> {};

TEST_P(Promises, KeptByGreet)
{
    const bool inReadme = std::string_view(GetParam().section).starts_with("#");
    SKIP_IF_UNREADABLE(inReadme ? GREET_README : GREET_MANUAL);
    const std::string text =
        inReadme ? readmeText(GetParam().section) : sectionText(GetParam().section);
    const std::optional<Parsed> parsed = saidIn(text, GetParam().says);
    if (!parsed) {
        ADD_FAILURE() << GetParam().section << " no longer says \"" << GetParam().says
                      << "\"; it says: " << text;
        return;
    }
    GetParam().keptBy(*parsed);
}

// What DESCRIPTION says greet does, in the order it says it.
std::vector<Promise> descriptionPromises()
{
    return {
        Promise{.name = "ToGreetAsSoonAsTheWordHasEndedOnAPipeOrASocket",
                .section = "DESCRIPTION",
                .says = "a pipe or a socket, greet greets as soon as the word has ended: it does "
                        "not wait for the rest of the line or for the end of the input",
                .keptBy =
                    [](const Parsed&) {
                        expectGreets(runGreet(reading("Robin Lark", Input::PipeLeftOpen)), "Robin");
                        expectGreets(runGreet(reading("Robin Lark", Input::SocketLeftOpen)),
                                     "Robin");
                    }},
    };
}

// How EXIT STATUS says greet ends.
std::vector<Promise> exitStatusPromises()
{
    return {
        Promise{.name = "ToEndBySigpipeWhenNobodyReadsItsOutput",
                .section = "EXIT STATUS",
                .says = "A write to a pipe or a socket that nobody reads ends greet by SIGPIPE",
                .keptBy =
                    [](const Parsed&) {
                        for (const Output out : {Output::BrokenPipe, Output::BrokenSocket}) {
                            Invocation run = reading("Robin\n");
                            run.out = out;
                            const Status status = runGreet(run).status;
                            if (testing::Test::HasFatalFailure())
                                return;
                            EXPECT_EQ(status, killedBy(SIGPIPE));
                        }
                    }},
    };
}

// When DIAGNOSTICS says greet reports, and what it then writes.
std::vector<Promise> diagnosticsPromises()
{
    return {
        Promise{.name = "ToReportOnlyTheReadErrorWhenBothStreamsFail",
                .section = "DIAGNOSTICS",
                .says = "When both streams fail, only the read error is reported",
                .keptBy =
                    [](const Parsed&) {
                        Invocation run = reading("", Input::Directory);
                        run.out = Output::DevFull;
                        const Result r = runGreet(run);
                        if (testing::Test::HasFatalFailure())
                            return;
                        EXPECT_EQ(r.err, message(readFailed, EISDIR));
                        EXPECT_EQ(r.status, exitedWith(1));
                    }},
        Promise{.name = "NotToTakeTheEndOfInputForAnError",
                .section = "DIAGNOSTICS",
                .says = "The end of input is not an error",
                .keptBy =
                    [](const Parsed&) { expectGreets(runGreet(reading("", Input::DevNull)), ""); }},
    };
}

// Every row, a part's after the part before it.
std::vector<Promise> promises()
{
    std::vector<Promise> all;
    for (std::vector<Promise> (*part)() :
         {descriptionPromises, exitStatusPromises, diagnosticsPromises})
        for (const Promise& row : part())
            all.push_back(row);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Docs, Promises, testing::ValuesIn(promises()),
                         testing::PrintToStringParamName());

// An example as a document shows it: the commands after "$ ", what is typed
// at greet's prompt, and the screen, which the commands' lines are not part of.
struct Example {
    std::string typed;
    std::string script;
    std::string screen;
};

// A directory holding greet as the documents call it: `greet`, on the PATH,
// and `./build/greet`, whatever the program under test is called.
class NamedGreet {
  public:
    NamedGreet()
    {
        std::filesystem::create_directory(dir() / "build");
        std::filesystem::create_symlink(greetPath(), dir() / "greet");
        std::filesystem::create_symlink(greetPath(), dir() / "build" / "greet");
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    TemporaryDirectory dir_{"greet-examples"};
};

// Runs each example with sh on a terminal, in a directory of its own, and
// expects the screen it shows.
void expectExamplesRunAsShown(const std::vector<Example>& examples, const std::string& document,
                              Where where = {})
{
    if (examples.empty()) {
        failAt(where, "no examples in " + document);
        return;
    }
    startDirectly(where);
    std::optional<NamedGreet> named;
    reportingAt(where, [&named] { named.emplace(); });
    if (!named)
        return; // the test has failed, saying why
    const std::string path = pathLeadingWith(named->dir());
    for (const Example& example : examples) {
        SCOPED_TRACE(document + ", the example of\n" + example.script);
        Terminal term(where);
        term.start("/bin/sh",
                   {.args = {"-c", example.script},
                    .env = {path},
                    .confined = false,
                    .directory = named->dir().string()},
                   where);
        std::string screen;
        if (!example.typed.empty()) {
            screen = term.readUntil(prompt, where);
            term.type(example.typed + "\n", where);
        }
        const Status status = term.waitForEnd(where);
        if (testing::Test::HasFatalFailure())
            return;
        if (status.exitCode < 0)
            ADD_FAILURE_AT(where.file, where.line)
                << "the example's shell " << testing::PrintToString(status);
        screen += term.readFor(std::chrono::milliseconds(0), where);
        for (std::size_t at = 0; (at = screen.find("\r\n", at)) != std::string::npos; ++at)
            screen.erase(at, 1);
        if (screen != example.screen)
            ADD_FAILURE_AT(where.file, where.line) << "the example shows\n"
                                                   << example.screen << "but it ran as\n"
                                                   << screen;
    }
}

// Each example of EXAMPLES, run as written, shows what the page shows. The
// comment `.\" typed: TEXT`, which the page does not show, gives what the
// next example types at greet's prompt.
TEST(Docs, ItsManualShowsExamplesThatRunAsWritten)
{
    SKIP_IF_UNREADABLE(GREET_MANUAL);
    std::vector<Example> examples;
    std::string typed;
    bool inBlock = false;
    for (const std::string& source : manualSection("EXAMPLES")) {
        const std::string line = unescaped(source);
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
    expectExamplesRunAsShown(examples, GREET_MANUAL);
}

// Each transcript of the README, a ```console block, run as written, shows
// what the README shows. The comment `<!-- typed: TEXT -->`, which a reader
// does not see, gives what the next transcript types at greet's prompt.
TEST(Docs, ItsReadmeShowsTranscriptsThatRunAsWritten)
{
    SKIP_IF_UNREADABLE(GREET_README);
    std::vector<Example> examples;
    std::string typed;
    bool inBlock = false;
    const std::string typedMark = "<!-- typed: ";
    for (const std::string& line : linesOf(GREET_README)) {
        if (line.starts_with(typedMark) && line.ends_with(" -->")) {
            typed = line.substr(typedMark.size(), line.size() - typedMark.size() - 4);
        } else if (line == "```console") {
            examples.push_back({std::exchange(typed, ""), "", ""});
            inBlock = true;
        } else if (inBlock && line == "```") {
            inBlock = false;
        } else if (inBlock && line.starts_with("$ ")) {
            examples.back().script += line.substr(2) + "\n";
        } else if (inBlock) {
            examples.back().screen += line + "\n";
        }
    }
    expectExamplesRunAsShown(examples, GREET_README);
}

} // namespace
