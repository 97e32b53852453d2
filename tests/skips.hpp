// Why a test may skip: every reason the suite gives, in one place. CI reads
// the reasons here, by their names, and lets each kind of its runs skip
// only the tests it names beside a reason (may_skip, in .ci/lib.sh); a
// reason that no kind of CI's runs may give is for machines that CI makes
// sure it is not: it installs what they lack. CI takes a constant's text,
// or a function's one return of string literals and its parameters joined
// by +, so keep each reason in that form.
#pragma once

#include <string>

namespace skips {

// A sanitizer maps shadow memory, which the limit leaves no room for.
constexpr const char* sanitizerUnderAnAddressSpaceLimit =
    "built with a sanitizer, which cannot start under the address-space limit";
// A sanitizer's runtime sets the core-file limit to 0 (disable_coredump).
constexpr const char* sanitizerWithoutCores =
    "built with a sanitizer, whose runtime turns off core files";
// A sanitizer's runtime opens a pipe of its own.
constexpr const char* sanitizerUnderFourOpenFiles =
    "built with a sanitizer, whose runtime needs two more descriptors for a pipe";

// A script that GREET names runs its interpreter under the limit too.
inline std::string scriptUnderFourOpenFiles(const std::string& path)
{
    return path + " is a script, whose interpreter needs more descriptors";
}

// The suite run as another user, or in a user namespace.
inline std::string noSuchUser(unsigned id)
{
    return "there is no user " + std::to_string(id) + " to run greet as";
}
inline std::string userNotMapped(unsigned id)
{
    return "user " + std::to_string(id) + " cannot be taken in this user namespace";
}
// A document that the suite, run as another user, may not read, such as one
// in root's clone.
inline std::string cannotRead(const std::string& path, const std::string& reason)
{
    return "cannot read " + path + ": " + reason;
}

// The kernel names and places a core as /proc/sys/kernel/core_pattern says:
// one piped to a program ("|..."), sent to another directory or named
// otherwise than "core..." is not left in greet's working directory.
inline std::string coresGoElsewhere(const std::string& pattern)
{
    return "the kernel sends cores to " + pattern +
           " (its core_pattern), not to a file named core in greet's working directory";
}
// A hard core-file limit of 0 allows no core at all.
constexpr const char* noCoreFilesAllowed = "the hard core-file limit is 0: no core is allowed";

// Debian's libc-l10n holds them.
inline std::string noGermanMessages(const std::string& path)
{
    return "the C library's German messages are not installed (" + path +
           ", in Debian's libc-l10n)";
}

} // namespace skips
