// Nothing but its standard input matters to greet: not its arguments, its
// name, its environment, its locale or its user.

#include "greet.hpp"
#include "skips.hpp"

#include <unistd.h>

inline namespace { // inline, so that a row finds its PrintTo (harness/table.hpp)

struct Setting {
    const char* name;
    std::vector<std::string> args = {};
    std::optional<std::vector<std::string>> env = std::nullopt;
    bool unprivileged = false;   // run as an ordinary user (Invocation::ordinaryUser)
    bool inheritedChild = false; // started with a child it did not start
    Argv0 argv0 = Argv0::Path;
    Where where = {};
};

class Ignores : public Table<Setting> {
  protected:
    void SetUp() override
    {
        if (GetParam().unprivileged)
            if (const auto why = whyNoOrdinaryUser())
                GTEST_SKIP() << *why;
    }

    // Greet on `input`, with this case's arguments, environment and user.
    static Result greetInSetting(std::string input, Where where = {})
    {
        Invocation run = reading(std::move(input));
        run.args = GetParam().args;
        run.env = GetParam().env;
        run.argv0 = GetParam().argv0;
        run.ordinaryUser = GetParam().unprivileged;
        run.inheritedChild = GetParam().inheritedChild;
        return runGreet(run, where);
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

std::vector<Setting> settings()
{
    return {
        Setting{.name = "NoArgumentsAndTheTestsEnvironment"},
        Setting{.name = "AName", .args = {"Lark"}},
        Setting{.name = "OptionsAndAName", .args = {"--help", "-n", "Lark", "--"}},
        Setting{.name = "TheVersionOption", .args = {"--version"}},
        Setting{.name = "TheHelpOption", .args = {"--help"}},
        // Options that quieten other programs do not drop the prompt.
        Setting{.name = "TheShortQuietOption", .args = {"-q"}},
        Setting{.name = "TheShortSilentOption", .args = {"-s"}},
        Setting{.name = "TheQuietOption", .args = {"--quiet"}},
        Setting{.name = "TheSilentOption", .args = {"--silent"}},
        // What other programs answer with a version, a usage or chatter.
        Setting{.name = "TheShortVersionOption", .args = {"-V"}},
        Setting{.name = "TheShortHelpOption", .args = {"-h"}},
        Setting{.name = "TheShortVerboseOption", .args = {"-v"}},
        Setting{.name = "TheUsageOptions", .args = {"-?", "--usage"}},
        // As an installed greet is started, and as a careless caller may.
        Setting{.name = "ItsBareNameFoundThroughPath", .argv0 = Argv0::BareName},
        Setting{.name = "ALinkNamedHello", .argv0 = Argv0::Link},
        Setting{.name = "AnEmptyArgv", .argv0 = Argv0::None},
        Setting{.name = "TheUsersNames",
                .env = std::vector<std::string>{"USER=Lark", "LOGNAME=Lark", "USERNAME=Lark",
                                                "NAME=Lark", "HOME=/home/lark"}},
        Setting{.name = "AnEmptyEnvironment", .env = std::vector<std::string>{}},
        Setting{.name = "AUtf8Locale",
                .env = std::vector<std::string>{"LC_ALL=C.UTF-8", "LANG=C.UTF-8"}},
        Setting{.name = "ALocaleThatIsNotInstalled",
                .env = std::vector<std::string>{"LC_ALL=xx_YY.UTF-8"}},
        Setting{.name = "ALangThatIsNotInstalled",
                .env = std::vector<std::string>{"LANG=xx_YY.UTF-8"}},
        Setting{.name = "PosixlyCorrect", .env = std::vector<std::string>{"POSIXLY_CORRECT=1"}},
        Setting{.name = "AUsersShellVariables", .env = usersShellVariables()},
        Setting{.name = "AnUnprivilegedUser", .unprivileged = true},
        // As `sh -c 'sleep 60 & exec greet'` starts it: a child of its own
        // that it did not start, and does not wait for.
        Setting{.name = "AChildItDidNotStart", .inheritedChild = true},
    };
}

INSTANTIATE_TEST_SUITE_P(Settings, Ignores, testing::ValuesIn(settings()),
                         testing::PrintToStringParamName());

// Any option a letter or a digit names, given alone, as a user tries one:
// greet has none, so each is an argument it ignores.
TEST(Settings, IgnoresEveryShortOptionGivenAlone)
{
    std::string names = "?";
    for (char c = 'a'; c <= 'z'; ++c)
        names.append(1, c).append(1, static_cast<char>(c - 'a' + 'A'));
    for (char c = '0'; c <= '9'; ++c)
        names += c;
    for (const char c : names) {
        Invocation run = reading("Robin\n");
        run.args = {std::string("-") + c};
        const Result r = runGreet(run);
        if (HasFatalFailure())
            return;
        if (r.out != greeting("Robin") || !r.err.empty() || r.status != exitedWith(0)) {
            ADD_FAILURE() << "greet -" << c << " wrote " << excerpt(r.out) << " and "
                          << excerpt(r.err) << " to standard error and "
                          << testing::PrintToString(r.status)
                          << ", not the greeting of Robin alone";
            return;
        }
    }
}

} // namespace
