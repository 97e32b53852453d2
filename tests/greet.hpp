// What the tests of greet share: the program under test, what it writes,
// running it on the harness, and checking a run. A check takes the Where of
// its caller, so that its failure names the test's own line.
#pragma once

#include "harness/failure.hpp"
#include "harness/fd.hpp"
#include "harness/run_on_streams.hpp"
#include "harness/status.hpp"
#include "harness/table.hpp"
#include "harness/text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

// Whether the compiler that built these tests, and with them greet, used a
// sanitizer that maps shadow memory: such a greet cannot start under a low
// address-space limit, and leaves no core file. A sanitized greet that
// GREET names is not seen, and fails the tests that skip for it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GREET_SHADOW_SANITIZER
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) ||                         \
    __has_feature(thread_sanitizer)
#define GREET_SHADOW_SANITIZER
#endif
#endif

#ifdef GREET_SHADOW_SANITIZER
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

constexpr std::string_view prompt = "Please tell me your name ";

// What greet writes for `word` when its input is not a terminal: the prompt
// and the greeting on one line.
std::string greeting(const std::string& word);

// Every byte value in order, but for those in `left`.
std::string everyByteBut(std::string_view left);

// greet's messages, with the system's description of `error`.
constexpr const char* writeFailed = "cannot write to standard output";
constexpr const char* readFailed = "cannot read the name";
std::string message(const std::string& what, int error);

// The program under test: the one $GREET names, or else the one this build
// made. A relative path is taken from the test's working directory. The
// first call says which it is, so that a log of the suite shows it.
const std::string& greetPath();

// Variables a user's interactive shell may hold, in a desktop's terminal:
// its locale and language (German), the window's size, the shell's own, and
// settings that other programs read. HOME and TERM are left to the run.
std::vector<std::string> usersShellVariables();

// A user who reads German, with the C library's German messages installed
// (germanMessages, from Debian's libc-l10n): greet's messages stay as its
// manual gives them.
std::vector<std::string> germanUser();
constexpr const char* germanMessages = "/usr/share/locale/de/LC_MESSAGES/libc.mo";

// Why a core that greet dumps with cores allowed would not be found in its
// working directory, or nothing when it would: a reason to skip.
std::optional<std::string> whyNoCoreFiles();

// Why greet cannot be run as an ordinary user (Invocation::ordinaryUser),
// or nothing when it can: a reason to skip.
std::optional<std::string> whyNoOrdinaryUser();

// A run on `input`, carried by a stream of kind `in`.
Invocation reading(std::string input, Input in = Input::Pipe);
// Runs greet, which must also leave its neighbours as it found them.
Result runGreet(const Invocation& run, Where where = {});
// Runs greet once, directly: a test that starts it through another program
// does this first, so that a greet that cannot be started fails the test
// with its path and the reason, rather than with what that program says.
void startDirectly(Where where = {});

void expectNothingDisturbed(const std::vector<std::string>& disturbed, Where where = {});
// An ordinary run: the greeting, nothing on standard error, status 0.
void expectGreets(const Result& r, const std::string& word, Where where = {});
