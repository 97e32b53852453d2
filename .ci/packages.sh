# shellcheck shell=bash
# Step 1: the packages CI and the build use, installed when missing.

# Everything CI and the build use. The analysers are Debian 12's: clang-tidy
# and clang-format by version in their names, cppcheck checked below, and
# the rest (shellcheck, mandoc, valgrind) as Debian 12 has them.
packages=(g++ make cmake libgtest-dev clang-14 libclang-rt-14-dev libc++-14-dev libc++abi-14-dev
          clang-tidy-14 clang-format-14 cppcheck valgrind mandoc man-db shellcheck hyperfine time
          jq xmlstarlet dpkg-dev git libc-l10n)
commands=(g++ make cmake clang++-14 clang-tidy-14 clang-format-14 cppcheck valgrind mandoc man
          shellcheck hyperfine jq xmlstarlet dpkg-buildflags git)
cppcheck_version='Cppcheck 2.10'

# Installs the packages that are missing, as root with apt-get; otherwise
# names them and fails. Then checks cppcheck's version.
install_packages() {
    local pkg missing=() cmd log found
    if command -v dpkg-query >/dev/null; then
        for pkg in "${packages[@]}"; do
            installed "$pkg" || missing+=("$pkg")
        done
        if ((${#missing[@]})) && ((EUID == 0)) && command -v apt-get >/dev/null; then
            # apt's and dpkg's progress go to the log, which is shown if the install fails.
            log=$ci/apt.log
            echo "installing ${#missing[@]} packages: ${missing[*]} (apt's output in $log)"
            if ! { apt-get update && DEBIAN_FRONTEND=noninteractive \
                       apt-get install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
                tail -n 40 "$log" >&2
                fail "the install failed; above, the end of $log"
            fi
            # apt's own summary: how many packages, and how much disk they take.
            grep -E 'newly installed|After this operation' "$log" || true
        elif ((${#missing[@]})); then
            fail "these packages are missing: ${missing[*]};" \
                "run .ci/run as root to install them, or install them with apt-get"
        else
            echo "all ${#packages[@]} packages are installed"
        fi
    else
        for cmd in "${commands[@]}"; do command -v "$cmd" >/dev/null || missing+=("$cmd"); done
        ((${#missing[@]} == 0)) ||
            fail "no dpkg here, and these commands are missing: ${missing[*]}; install them," \
                "and GoogleTest, libc++ and clang's sanitizer runtime, from your system's packages"
    fi
    found=$(cppcheck --version) || fail "cppcheck --version failed"
    [[ $found == "$cppcheck_version" ]] || fail "expected $cppcheck_version (Debian 12's), found $found"
    echo "$found"
}
