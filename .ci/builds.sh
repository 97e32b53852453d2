# shellcheck shell=bash
# Step 3: the builds, and what each greet promises.

check_sanitized() { # program
    local symbols
    symbols=$(readelf -sW "$1") || fail "readelf cannot read the symbols of $1"
    [[ $symbols == *__asan_init* ]] || fail "$1 has no AddressSanitizer (no __asan_init)"
    [[ $symbols == *__ubsan_handle_* ]] || fail "$1 has no UndefinedBehaviorSanitizer (no __ubsan_handle_)"
    echo "$1 has both sanitizers"
}

# The README promises a fully static greet: no program interpreter, no shared libraries.
check_static() { # program
    local headers dynamic
    headers=$(readelf -lW "$1") || fail "readelf cannot read the program headers of $1"
    dynamic=$(readelf -dW "$1") || fail "readelf cannot read the dynamic section of $1"
    [[ $headers != *INTERP* ]] || fail "$1 is not fully static: it has a program interpreter"
    [[ $dynamic != *NEEDED* ]] || fail "$1 is not fully static: it needs shared libraries"
    echo "$1 has no program interpreter and needs no shared library"
}

check_clang14() { # program
    local comment
    comment=$(readelf -p .comment "$1") || fail "readelf cannot read the .comment section of $1"
    [[ $comment == *'clang version 14'* ]] || fail "$1 was not compiled by clang 14"
    echo "$1 was compiled by clang 14"
}

# A program that clang compiled names clang in its .comment section, beside
# the GCC of the C library's start files.
check_gcc() { # program
    local comment
    comment=$(readelf -p .comment "$1") || fail "readelf cannot read the .comment section of $1"
    [[ $comment == *'GCC: ('* && $comment != *clang* ]] || fail "$1 was not compiled by g++"
    echo "$1 was compiled by g++"
}

check_libcxx() { # program
    local dynamic
    dynamic=$(readelf -dW "$1") || fail "readelf cannot read the dynamic section of $1"
    [[ $dynamic == *'Shared library: [libc++.so'* ]] || fail "$1 is not linked with libc++"
    echo "$1 is linked with libc++"
}

# Checks that a build configured with no build type is a Release build.
check_release() { # build folder
    local type
    type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$1/CMakeCache.txt") || fail "cannot read $1/CMakeCache.txt"
    [[ $type == Release ]] || fail "$1, configured with no build type, is a ${type:-typeless} build, not Release"
    echo "$1 is a Release build"
}

# Checks that `program` is a position-independent executable with a RELRO segment.
check_pie_relro() { # program
    local header headers dynamic
    header=$(readelf -hW "$1") || fail "readelf cannot read the ELF header of $1"
    headers=$(readelf -lW "$1") || fail "readelf cannot read the program headers of $1"
    dynamic=$(readelf -dW "$1") || fail "readelf cannot read the dynamic section of $1"
    [[ $header =~ Type:\ +DYN && $dynamic =~ FLAGS_1.*PIE ]] ||
        fail "$1 is not position-independent (its ELF type is not DYN, or it is not flagged PIE)"
    [[ $headers == *GNU_RELRO* ]] || fail "$1 has no GNU_RELRO segment"
    echo "$1 is position-independent, with a RELRO segment"
}

# Checks that main.cpp's command in the compilation database carries each of `flags`.
check_compiled_with() { # compile_commands.json, flags (separated by blanks)
    local command flag
    # greet's main.cpp, not the tests'.
    command=$(jq -r '.[] | select(.file | endswith("/main.cpp") and (endswith("/tests/main.cpp") | not)) | .command' "$1") ||
        fail "jq cannot read $1"
    [[ -n $command ]] || fail "$1 has no command for main.cpp"
    for flag in $2; do
        [[ " $command " == *" $flag "* ]] || fail "main.cpp is compiled without $flag: $command"
    done
    echo "main.cpp is compiled with $2"
}

# Checks that `program` has what a distribution's hardening gives it that
# Debian's g++ does not give by default: immediate binding and a stack protector.
check_hardened() { # program
    local dynamic symbols
    dynamic=$(readelf -dW "$1") || fail "readelf cannot read the dynamic section of $1"
    [[ $dynamic =~ FLAGS.*BIND_NOW || $dynamic =~ FLAGS_1.*NOW ]] || fail "$1 binds lazily: no -z now reached its link"
    symbols=$(readelf --dyn-syms -W "$1") || fail "readelf cannot read the symbols of $1"
    [[ $symbols == *__stack_chk_fail* ]] || fail "$1 has no stack protector (no __stack_chk_fail)"
    echo "$1 binds immediately and has a stack protector"
}

# Compiles `source` as the compilation database in `build` compiles greet's
# main.cpp: with the project's flags and the build's own.
compiled_as_greet() { # compile_commands.json, source, object
    local command directory
    command=$(jq -r '.[] | select(.file | endswith("/main.cpp") and (endswith("/tests/main.cpp") | not)) | .command' "$1") ||
        fail "jq cannot read $1"
    directory=$(jq -r '.[] | select(.file | endswith("/main.cpp") and (endswith("/tests/main.cpp") | not)) | .directory' "$1")
    [[ -n $command ]] || fail "$1 has no command for main.cpp"
    command=$(sed -E "s| -o [^ ]+| -o $3|; s| -c [^ ]+| -c $2|" <<<"$command")
    # shellcheck disable=SC2086 # the command's words
    (cd "$directory" && $command)
}

# Checks that a build with the project's warnings and -Werror refuses
# .ci/canaries/builds/a-warning-of-each-flag.cpp, which holds a warning of each flag.
check_warnings_refused() { # compile_commands.json, name of the canary's object
    mkdir -p "$ci/canaries"
    rejects "a file with a warning of each of the project's flags, built as greet is in ${1%/*}" \
        $'unused-variable\nunused-parameter\nvla\nshadow\nconversion\nerror:' \
        compiled_as_greet "$1" "$PWD/.ci/canaries/builds/a-warning-of-each-flag.cpp" "$PWD/$ci/canaries/$2.o"
}

# .ci/canaries/builds/plain.cpp built into $ci/canaries/`name` with the given flags.
plain_canary() { # name, flags...
    local name=$1
    shift
    mkdir -p "$ci/canaries"
    g++ -o "$ci/canaries/$name" "$@" .ci/canaries/builds/plain.cpp || fail "cannot build the canary $name"
}

build_asan() { # compiler
    local dir=build-asan-$1
    configure "$dir" -DCMAKE_CXX_COMPILER="$1" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$werror $sanitize"
    compile "$dir"
    check_compiled_with "$dir/compile_commands.json" -Werror
    check_sanitized "$dir/greet"
    # A report of UndefinedBehaviorSanitizer's must end the run with a failure.
    mkdir -p "$ci/canaries"
    # shellcheck disable=SC2086 # one flag a word
    "$1" $sanitize -o "$ci/canaries/undefined-$1" .ci/canaries/builds/signed-overflow.cpp || fail "cannot build the canary undefined-$1"
    rejects "a program with a signed overflow, built with CI's sanitizer flags" "runtime error: signed integer overflow" \
        "$ci/canaries/undefined-$1"
    plain_canary "unsanitized-$1"
    rejects "a greet with no sanitizer" "no AddressSanitizer" check_sanitized "$ci/canaries/unsanitized-$1"
}

# Release, whatever the default: valgrind 3.19 cannot read the DWARF 5 that
# clang 14 writes with -g, and the suite runs under valgrind from this build.
build_clang() {
    local warnings
    configure build-clang -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="$werror" \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    # Without its greet, building the tests alone must make it.
    rm -f build-clang/greet
    compile build-clang greet_tests
    [[ -x build-clang/greet ]] || fail "building greet_tests alone did not build greet"
    echo "building greet_tests built greet"
    compile build-clang
    check_clang14 build-clang/greet
    plain_canary by-g++
    rejects "a greet compiled by g++" "not compiled by clang 14" check_clang14 "$ci/canaries/by-g++"
    warnings=$(project_warnings) || exit
    check_compiled_with build-clang/compile_commands.json "-Werror $warnings"
    check_warnings_refused build-clang/compile_commands.json warnings-clang
    rejects "a compile command without -Wconversion" "without -Wconversion" \
        check_compiled_with .ci/canaries/builds/compile-command-without-flags.json "$warnings"
    rejects "a compile command without -Werror" "without -Werror" \
        check_compiled_with .ci/canaries/builds/compile-command-without-flags.json -Werror
    rejects "a build log of a make that did not reach the jobserver" "did not share make's job slots" \
        shared_slots .ci/canaries/builds/make-outside-the-jobserver.log
    rejects "a build log of a make given a -j of its own" "forced in submake" \
        shared_slots <(echo 'make[1]: warning: -j4 forced in submake: resetting jobserver mode.')
}

build_libcxx() {
    configure build-libcxx -DCMAKE_CXX_COMPILER=clang++-14 -DBUILD_TESTING=OFF \
        -DCMAKE_CXX_FLAGS="$werror -stdlib=libc++"
    compile build-libcxx
    check_compiled_with build-libcxx/compile_commands.json -Werror
    check_libcxx build-libcxx/greet
    plain_canary on-libstdc++
    rejects "a greet on libstdc++" "not linked with libc++" check_libcxx "$ci/canaries/on-libstdc++"
}

# A static build as the README's, with -Werror and its tests, in a folder of
# its own, apart from the README's.
build_static() {
    configure build-static-ci -DGREET_STATIC=ON -DCMAKE_CXX_FLAGS="$werror"
    compile build-static-ci
    check_compiled_with build-static-ci/compile_commands.json -Werror
    check_static build-static-ci/greet
    plain_canary dynamic
    rejects "a dynamically linked greet" "not fully static" check_static "$ci/canaries/dynamic"
}

# A distribution's build: its hardening flags in the environment, as
# dpkg-buildflags gives them, CPPFLAGS with CXXFLAGS as debhelper passes
# them, and the build type None, as Debian's packaging configures, so that
# only those flags choose how it is optimised. It compiles with g++, whose
# warnings are checked here, clang++'s in build-clang.
hardened_flags() { # variable
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" || fail "dpkg-buildflags --get $1 failed"
}
build_hardened() {
    local cxxflags cppflags ldflags warnings
    cxxflags=$(hardened_flags CXXFLAGS) || exit
    cppflags=$(hardened_flags CPPFLAGS) || exit
    ldflags=$(hardened_flags LDFLAGS) || exit
    # CMake reads the environment's flags only when it first configures a folder.
    rm -rf build-hardened
    echo "CXXFLAGS='$cxxflags $cppflags $werror' LDFLAGS='$ldflags'"
    CXXFLAGS="$cxxflags $cppflags $werror" LDFLAGS=$ldflags \
        configure build-hardened -DCMAKE_BUILD_TYPE=None -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    compile build-hardened
    check_gcc build-hardened/greet
    mkdir -p "$ci/canaries"
    clang++-14 -o "$ci/canaries/by-clang++" .ci/canaries/builds/plain.cpp || fail "cannot build the canary by-clang++"
    rejects "a greet compiled by clang++" "not compiled by g++" check_gcc "$ci/canaries/by-clang++"
    warnings=$(project_warnings) || exit
    check_compiled_with build-hardened/compile_commands.json "$cxxflags $cppflags -Werror $warnings"
    check_warnings_refused build-hardened/compile_commands.json warnings-g++
    check_hardened build-hardened/greet
    check_pie_relro build-hardened/greet
    rejects "a compile command without the hardening flags" "compiled without" \
        check_compiled_with .ci/canaries/builds/compile-command-without-flags.json "$cxxflags $cppflags"
    plain_canary unhardened
    rejects "a greet built without the hardening flags" "binds lazily" check_hardened "$ci/canaries/unhardened"
}

# The defaults, with none of the environment's flags, but for where greet
# installs: a layout other than GNUInstallDirs' default, for the install step.
build_default() {
    mkdir -p "$ci/builds"
    echo "\$ cmake -S . -B build-default -DBUILD_TESTING=OFF -DCMAKE_INSTALL_BINDIR=programs -DCMAKE_INSTALL_MANDIR=manuals"
    logged "$ci/builds/build-default.configure.log" env -u CXXFLAGS -u CPPFLAGS -u LDFLAGS \
        cmake -S . -B build-default -DBUILD_TESTING=OFF -DCMAKE_INSTALL_BINDIR=programs -DCMAKE_INSTALL_MANDIR=manuals
    compile build-default
}

# What the default build promises.
default_build() {
    check_release build-default
    check_pie_relro build-default/greet
    rejects "a Debug build" "not Release" check_release .ci/canaries/builds/debug-build
    plain_canary no-pie -no-pie
    plain_canary no-relro -Wl,-z,norelro
    rejects "a greet linked with -no-pie" "not position-independent" check_pie_relro "$ci/canaries/no-pie"
    rejects "a greet linked with -z norelro" "no GNU_RELRO" check_pie_relro "$ci/canaries/no-relro"
}

# Checks that `git archive` of HEAD, with the attributes in `attributes`
# if given (as a .gitattributes would set them), extracted in a folder of
# its own, configures, builds, and passes its suite.
check_archive() { # attributes file (or ""), folder
    local tree=$2/greet dir
    mkdir -p "$tree" || fail "cannot make $tree"
    git ${1:+-c core.attributesFile="$1"} archive HEAD | tar -x -C "$tree" || fail "git archive HEAD cannot be extracted"
    echo "\$ git archive HEAD | tar -x; cmake -S greet -B greet/build && cmake --build greet/build"
    mkdir -p "$ci/builds"
    logged "$ci/builds/archive-${2##*/}.configure.log" cmake -S "$tree" -B "$tree/build" -DCMAKE_CXX_FLAGS="$werror"
    compile "$tree/build"
    [[ -x $tree/build/tests/greet_tests ]] || fail "the archive's build made no tests/greet_tests"
    dir=$(run_dir "archive-${2##*/}") || exit
    run_suite "$dir" "$tree/build/tests/greet_tests"
    check_run "$dir" "$tree/build/tests/greet_tests" "$tree/build/greet" ""
}

# What a user who takes the release tarball gets: the source without git.
archive() {
    local scratch
    scratch=$(mktemp -d) || fail "mktemp failed"
    # shellcheck disable=SC2064 # the folder as it is now
    trap "rm -rf '$scratch'" EXIT
    check_archive "" "$scratch/head"
    echo "git archive HEAD configures, builds, and passes its suite"
    echo '/tests export-ignore' >"$scratch/attributes"
    rejects "an archive made with /tests export-ignore" 'given source "tests" which is not an existing directory' \
        check_archive "$scratch/attributes" "$scratch/ignored"
}
