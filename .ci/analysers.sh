# shellcheck shell=bash
# Step 6: the analysers, each on the project's files and on a canary that
# holds a finding of each kind it is asked for.

# greet, or `program`, under valgrind on what comes on standard input, with
# the given suppressions, its log in `dir`.
valgrind_on() { # program, suppression file, dir
    local suppress
    suppressing "$2"
    mkdir -p "$3"
    valgrind "${valgrind_options[@]}" "${suppress[@]}" --log-file="$3/vg-%p.log" "$1" >/dev/null
}

# Checks `program` under valgrind on what comes on standard input: valgrind
# counts no error in its log, as in the suite's runs, and exits 0.
memcheck_program() { # program, what the input is, dir
    local status
    valgrind_on "$1" "$suppressions" "$3" && status=0 || status=$?
    check_no_valgrind_errors "$3" "$1 on $2" >/dev/null
    ((status == 0)) || fail "valgrind $(ended "$status") on $1 on $2, but reported no error ($3/vg-*.log)"
}

# greet under valgrind with the given suppressions, leaving its log in `dir`.
valgrind_greet() { # suppression file, dir
    echo Robin | valgrind_on build-default/greet "$@"
}

valgrind_on_greet() {
    local input n=0 dir
    for input in 'Robin\n' 'Robin Lark\n' '\n\n  Robin' '' ' \n\t '; do
        n=$((n + 1))
        dir=$(run_dir "valgrind-greet-$n") || exit
        printf '%b' "$input" | memcheck_program build-default/greet "input '$input'" "$dir"
    done
    dir=$(run_dir valgrind-greet-long) || exit
    head -c 1000000 /dev/zero | tr '\0' r | memcheck_program build-default/greet "a long word" "$dir"
    echo "no errors, no definite leaks"
    mkdir -p "$ci/canaries"
    g++ -O0 -o "$ci/canaries/leak" .ci/canaries/analysers/leak.cpp || fail "cannot build the leak canary"
    dir=$(run_dir valgrind-leak) || exit
    rejects "a program that leaks an int it allocated with new" "valgrind reports errors in" \
        memcheck_program "$ci/canaries/leak" "no input" "$dir" </dev/null
    rejects "a suppression that a run without errors does not need" "is not needed" \
        check_suppressions_needed .ci/canaries/analysers/valgrind-unneeded.supp valgrind_greet
}

# --- clang-tidy ------------------------------------------------------------------

# The families of checks .clang-tidy enables, each of which the canary must
# show at work.
tidy_families=(bugprone cert clang-analyzer misc performance)

# build-tidy's compilation database, for clang-tidy.
configure_tidy() {
    configure build-tidy -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
}

# greet passes all its values by value, getString's prompt among them: for
# main.cpp, clang-tidy and cppcheck do not ask for a reference instead.
tidy_off_for_main=-performance-unnecessary-value-param

# clang-tidy on `file`, with .clang-tidy's checks; every finding is an error,
# whatever .clang-tidy says.
tidy() { # file, log
    local off=()
    [[ $1 == main.cpp ]] && off=(--checks="$tidy_off_for_main")
    analysed clang-tidy "$1" ': (warning|error): .*\[[a-z][^]]*\]$' "$2" \
        clang-tidy-14 -p build-tidy --quiet --warnings-as-errors='*' "${off[@]}" "$1"
}

tidy_file() { # file
    mkdir -p "$ci/clang-tidy"
    tidy "$1" "$ci/clang-tidy/${1//\//-}.log"
    echo "$1: nothing found"
}

tidy_canary() {
    local family why=
    mkdir -p "$ci/clang-tidy"
    for family in "${tidy_families[@]}"; do why+="[$family-$nl"; done
    rejects "a file with a finding of each family, .ci/canaries/analysers/clang-tidy-each-family.cpp" "${why%"$nl"}" \
        tidy .ci/canaries/analysers/clang-tidy-each-family.cpp "$ci/clang-tidy/canary.log"
    echo "the findings in $ci/clang-tidy/canary.log are of each family: ${tidy_families[*]}"
    # The suite's headers are checked where the files that include them are.
    rejects "a header under tests/ with a finding, .ci/canaries/analysers/clang-tidy-header/tests/finding.hpp" \
        "tests/finding.hpp:" tidy .ci/canaries/analysers/clang-tidy-header/header.cpp "$ci/clang-tidy/header-canary.log"
}

# --- The others --------------------------------------------------------------------

# The tests' table members are read through GetParam() in macros cppcheck does not see through.
cppcheck_files() { # files...
    analysed cppcheck "$*" ': (error|warning|style|performance|portability|information): ' "$ci/cppcheck.log" \
        cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ \
        --library=googletest --error-exitcode=1 --inline-suppr --quiet -I tests \
        --suppress=unusedStructMember:'tests/*_test.cpp' --suppress=passedByValue:main.cpp "$@"
}
run_cppcheck() {
    cppcheck_files main.cpp tests/*.cpp tests/harness/*.cpp
    echo "nothing found"
    rejects "a file with an error and a finding of each kind cppcheck is asked for" \
        $': error: \n: warning: \n: style: \n: performance: \n: portability: ' cppcheck_files .ci/canaries/analysers/cppcheck-each-kind.cpp
}

formatted() { # files...
    analysed clang-format "$*" 'code should be clang-formatted' "$ci/clang-format.log" \
        clang-format-14 --dry-run --Werror "$@"
}
run_clang_format() {
    formatted main.cpp tests/*.cpp tests/*.hpp tests/harness/*.cpp tests/harness/*.hpp bench/baseline.c
    echo "nothing to change"
    rejects "a file laid out against .clang-format" "code should be clang-formatted" formatted .ci/canaries/analysers/misformatted.cpp
}

shell_checked() { # files...
    analysed shellcheck "$*" 'SC[0-9]+' "$ci/shellcheck.log" shellcheck "$@"
}
run_shellcheck() {
    # .ci/part sources every step file: -a checks them there, with what they share.
    shell_checked -x -a .ci/part
    shell_checked -x .ci/run bench/run
    echo "nothing found"
    rejects "a script that expands a variable unquoted" "SC2086" shell_checked .ci/canaries/analysers/shellcheck-unquoted.sh
}

# mandoc's findings at its strictest, but its note that it found a page on
# disk that its database, which this machine may not have, lacks: a .Xr to
# a page that is not there it reports as "referenced manual not found".
lint() { # page
    local said status
    said=$(mandoc -T lint -W all "$1" 2>&1) && status=0 || status=$?
    ((status <= 128)) || fail "mandoc $(ended "$status") while it read $1: that is no finding"
    said=$(grep -vE '^mandoc: outdated mandoc\.db lacks [^ ]+ entry, run makewhatis ' <<<"$said") || true
    if ((status != 0)) || [[ -n $said ]]; then
        fail "mandoc -T lint -W all on $1: ${said:-exit status $status}"
    fi
}
run_mandoc() {
    lint greet.1
    echo "mandoc finds nothing in greet.1"
    rejects "a page with a lower-case title" "STYLE: lower case character in document title" lint .ci/canaries/analysers/mandoc-lower-case-title.1
}
