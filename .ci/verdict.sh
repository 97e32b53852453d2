# shellcheck shell=bash
# Step 5: the suite's verdict, under the callers and on the programs that
# change it, and under valgrind.

not_greet() {
    local dir program canary
    # true writes nothing and exits 0, which no test takes for greet.
    program=$(command -v true) || fail "no true"
    dir=$(run_dir not-greet) || exit
    GREET=$program run_suite "$dir" build/tests/greet_tests
    check_all_fail "$dir" build/tests/greet_tests
    rejects "a run in which every test failed" "tests failed, each with what it said" \
        check_run "$dir" build/tests/greet_tests "$program" ""
    # Its report, less its first test.
    canary=$(run_dir not-greet-less-a-test) || exit
    xmlstarlet ed -d '(//testcase)[1]' "$dir/0.xml" >"$canary/0.xml" || fail "cannot write $canary/0.xml"
    rejects "a report that lacks a test" "not those" check_ran "$canary" build/tests/greet_tests
    dir=$(run_dir not-greet-canary) || exit
    run_suite "$dir" build/tests/greet_tests
    rejects "a run of the suite on greet itself" "did not fail" check_all_fail "$dir" build/tests/greet_tests
}

cannot_start() {
    local dir
    # Under a low descriptor limit too: nothing a failed start opened may stay open.
    dir=$(run_dir nonexistent) || exit
    (ulimit -n 64 && GREET=/nonexistent/greet run_suite "$dir" build/tests/greet_tests)
    check_all_fail "$dir" build/tests/greet_tests 'cannot run /nonexistent/greet: No such file or directory'
    # As when a test is debugged: each failure ends its test, not the suite.
    dir=$(run_dir nonexistent-exceptions-uncaught) || exit
    GREET=/nonexistent/greet run_suite "$dir" build/tests/greet_tests --gtest_catch_exceptions=0
    check_all_fail "$dir" build/tests/greet_tests 'cannot run /nonexistent/greet: No such file or directory'
    printf 'garbage\n' >"$ci/not-a-program"
    chmod 755 "$ci/not-a-program"
    dir=$(run_dir not-a-program) || exit
    GREET=$PWD/$ci/not-a-program run_suite "$dir" build/tests/greet_tests
    check_all_fail "$dir" build/tests/greet_tests "cannot run $PWD/$ci/not-a-program: Exec format error"
    rejects "a run whose failures say another reason" "failed without saying" \
        check_all_fail "$ci/runs/nonexistent" build/tests/greet_tests 'Exec format error'
}

# build/'s suite under the caller `name` runs it as: a command before the suite's.
caller() { # name, what may skip (or ""), command...
    local name=$1 kinds=$2 dir
    shift 2
    dir=$(run_dir "$name") || exit
    run_suite "$dir" "$@" build/tests/greet_tests
    check_run "$dir" build/tests/greet_tests "$PWD/build/greet" "$kinds"
}

background_job() {
    local dir
    dir=$(run_dir background-job) || exit
    # shellcheck disable=SC2016 # for that bash to expand
    run_suite "$dir" bash -c 'sleep 600 & echo $! >"$0/job.pid"; exec "$@"' "$dir" build/tests/greet_tests
    kill "$(<"$dir/job.pid")" || fail "the suite killed its caller's background job ($dir/job.pid)"
    check_run "$dir" build/tests/greet_tests "$PWD/build/greet" ""
    echo "the suite left its caller's background job running"
}

on_a_terminal() {
    local dir
    dir=$(run_dir terminal) || exit
    run_suite "$dir" script -qec build/tests/greet_tests /dev/null
    check_run "$dir" build/tests/greet_tests "$PWD/build/greet" ""
}

# The folder a relative GREET is taken from, as the README says it: "a
# relative path is taken from `FOLDER`".
relative_to() { # readme
    local folder
    # shellcheck disable=SC2016 # the backquotes are the README's, for sed to match
    folder=$(tr '\n' ' ' <"$1" | sed -n 's/.*a relative path is taken from `\([^`]*\)`.*/\1/p') ||
        fail "cannot read $1"
    [[ -n $folder ]] || fail "$1 no longer says where a relative GREET is taken from" \
        "(\"a relative path is taken from \`FOLDER\`\")"
    echo "$folder"
}

# Through ctest, with GREET relative to the folder the README names, which
# must be where ctest runs the suite; with its own report. One test at a
# time, as one part: in parallel it would take more job slots than its
# one, and serially it takes about 12 s.
greet_relative() {
    local junit=$PWD/$ci/greet-relative.xml counts tested tests failures disabled skipped folder greet
    folder=$(relative_to README.md) || exit
    greet=$(realpath -m --relative-to="$folder" build/greet) || fail "realpath failed"
    echo "README.md says a relative GREET is taken from $folder: GREET=$greet"
    logged "$ci/greet-relative.log" env GREET="$greet" ctest --test-dir build --output-junit "$junit"
    counts=$(select_xml -t -v 'concat(/testsuite/@tests, " ", /testsuite/@failures, " ", /testsuite/@disabled, " ", /testsuite/@skipped)' "$junit") ||
        fail "xmlstarlet cannot read $junit"
    read -r tests failures disabled skipped <<<"$counts"
    ((tests > 0 && failures == 0 && disabled == 0 && skipped == 0)) ||
        fail "ctest, with GREET=$greet: $tests tests, $failures failed, $disabled disabled, $skipped skipped ($junit)"
    tested=$(select_xml -t -m '//testcase' -v system-out -n "$junit" | sed -n 's/^greet under test: //p' | sort -u) ||
        fail "xmlstarlet cannot read $junit"
    [[ $tested == "$PWD/$folder/$greet" ]] || fail "ctest, with GREET=$greet, tested: $tested"
    echo "$tests tests passed, none skipped or disabled; they tested $tested"
    rejects "a README that says a relative GREET is taken from where ctest starts" \
        "no longer says where a relative GREET is taken from" relative_to .ci/canaries/readme/relative-from-where-ctest-starts.md
}

greet_script() {
    local scripted dir
    # Where every user can reach it, for the tests that run it as nobody.
    scripted=$(mktemp -d) || fail "mktemp failed"
    # shellcheck disable=SC2064 # the folder as it is now
    trap "rm -rf '$scripted'" EXIT
    chmod 755 "$scripted"
    cp build/greet "$scripted"
    printf '#!/bin/sh\nexec "%s" "$@"\n' "$scripted/greet" >"$scripted/greet-script"
    chmod 755 "$scripted/greet-script"
    dir=$(run_dir greet-script) || exit
    GREET=$scripted/greet-script run_suite "$dir" build/tests/greet_tests
    check_run "$dir" build/tests/greet_tests "$scripted/greet-script" script
}

as_nobody() {
    local copies dir
    ((EUID == 0)) || skip "not root; the suite runs as $(id -un) already"
    # From copies, and with reports, that user can reach wherever this clone is.
    copies=$(mktemp -d) || fail "mktemp failed"
    # shellcheck disable=SC2064 # the folder as it is now
    trap "rm -rf '$copies'" EXIT
    chmod 755 "$copies"
    cp build/greet build/tests/greet_tests "$copies"
    dir=$copies/reports
    mkdir "$dir" || fail "cannot make $dir"
    chown 65534:65534 "$dir" || fail "cannot give $dir to user 65534"
    run_suite "$dir" env -C "$copies" GREET="$copies/greet" \
        setpriv --reuid=65534 --regid=65534 --clear-groups ./greet_tests
    rm -rf "$ci/runs/nobody" || fail "cannot remove $ci/runs/nobody"
    cp -r "$dir" "$ci/runs/nobody" || fail "cannot keep the reports of the run as nobody"
    check_run "$ci/runs/nobody" build/tests/greet_tests "$copies/greet" nobody
}

user_namespace() {
    unshare -r true 2>/dev/null || skip "no user namespace can be made here"
    caller user-namespace user-namespace unshare -r
}

# --- valgrind ------------------------------------------------------------------

# Every run under valgrind. A forked child's errors never reach its exit
# status, as it execs greet; --gen-suppressions=all marks each error in the
# logs, which are counted instead.
valgrind_options=(-q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite
                  --gen-suppressions=all)
# greet's suppressions for valgrind, should it ever need any; it needs none
# today, and then the file does not exist.
suppressions=tests/valgrind.supp

# Sets `suppress`, which the caller makes local, to valgrind's option for a
# suppression file, or to nothing for greet's own if it does not exist.
suppressing() { # file
    suppress=()
    [[ $1 == "$suppressions" && ! -e $1 ]] || suppress=(--suppressions="$1")
}

# The number of errors that valgrind reported in the logs in `dir`.
valgrind_errors() { # dir
    cat "$1"/vg-*.log 2>/dev/null | awk '/^ *<insert_a_suppression_name_here>$/ { n++ } END { print n + 0 }'
}

# Checks that valgrind reported no error in the logs in `dir`.
check_no_valgrind_errors() { # dir, what ran
    local errors
    errors=$(valgrind_errors "$1")
    ((errors == 0)) || fail "valgrind reports errors in $2: $errors of them (in $1/vg-*.log)"
    echo "valgrind reports no error in $2"
}

# The suppressions of a file, one a line: the number of its first line, a
# tab, and its name.
suppressions_of() { # file
    [[ -r $1 ]] || fail "cannot read $1"
    awk '/^\{/ { inside = 1; first = NR; count = 0 }
         inside && ++count == 2 { name = $0; sub(/^[ \t]+/, "", name); print first "\t" name }
         /^\}/ { inside = 0 }' "$1"
}

# The file without its nth suppression.
without_suppression() { # file, n
    awk -v skip="$2" '/^\{/ { n++; inside = 1 } !(inside && n == skip) { print } /^\}/ { inside = 0 }' "$1"
}

# Checks that each suppression in `file` is needed: `runner`, given a
# suppression file and a fresh folder, runs something under valgrind; with
# the whole file, valgrind must report no error, and without any one of its
# suppressions, it must report one.
check_suppressions_needed() { # file, runner
    local dir errors
    dir=$(run_dir "$2-all") || exit
    "$2" "$1" "$dir" || true
    errors=$(valgrind_errors "$dir")
    ((errors == 0)) || fail "with all of $1, valgrind reports $errors errors (in $dir)"
    check_each_needed "$1" "$2"
}

# The same, once the run with the whole file has shown no error; one run at a time.
check_each_needed() { # file, runner
    local file=$1 runner=$2 entries name first n=0 dir errors
    entries=$(suppressions_of "$file") || exit
    while IFS=$'\t' read -r first name; do
        [[ -n $first ]] || continue
        n=$((n + 1))
        dir=$(run_dir "$runner-without-$n") || exit
        without_suppression "$file" "$n" >"$dir/without.supp" || fail "cannot write $dir/without.supp"
        "$runner" "$dir/without.supp" "$dir" || true
        errors=$(valgrind_errors "$dir")
        ((errors > 0)) || fail "$file:$first: the suppression \"$name\" is not needed:" \
            "without it too, valgrind reports no error ($dir)"
        echo "needed: \"$name\" ($file:$first): without it, valgrind reports $errors errors"
    done <<<"$entries"
}

# The shards that the suite under valgrind is split into, each a part of
# its own; .ci/Makefile names them.
valgrind_shards=4

# Shard `index` of build-clang's suite under valgrind with the given
# suppressions, its report and valgrind's logs in `dir`.
valgrind_shard() { # index, suppression file, dir
    local suppress
    suppressing "$2"
    mkdir -p "$3"
    rm -f "$3/vg-$1-"*.log
    run_shard "$3" "$1" "$valgrind_shards" valgrind "${valgrind_options[@]}" "${suppress[@]}" \
        --log-file="$3/vg-$1-%p.log" build-clang/tests/greet_tests
}

# The whole suite under valgrind, one shard after another, for the checks
# that each suppression is needed.
valgrind_suite() { # suppression file, dir
    local i
    for ((i = 0; i < valgrind_shards; i++)); do valgrind_shard "$i" "$@"; done
}

# One shard of the suite under valgrind, as a part.
under_valgrind() { # index
    valgrind_shard "$1" "$suppressions" "$ci/runs/valgrind"
    echo "shard $1 of $valgrind_shards ran under valgrind, in $ci/runs/valgrind"
}

# The shards' reports and logs, together.
valgrind_verdict() {
    local dir=$ci/runs/valgrind
    check_run "$dir" build-clang/tests/greet_tests "$PWD/build-clang/greet" valgrind
    check_no_valgrind_errors "$dir" "the suite or the children it started"
}

# Each of greet's suppressions is needed, if it has any.
suppressions_needed() {
    if [[ -e $suppressions ]]; then
        check_each_needed "$suppressions" valgrind_suite
    else
        echo "there is no $suppressions: the run under valgrind needed none"
    fi
}

# --- Faulty greets ---------------------------------------------------------------

# What a patch of .ci/canaries/ says it is: "a greet that ...".
canary_of() { # patch
    sed -n 's/^canary: //p' "$1"
}

# Builds main.cpp as `patch` changes it, and checks that every test that its
# "rejected by:" line names, by GoogleTest filter patterns, fails against
# that greet: those tests hold the promise it breaks. Each pattern must name
# a test.
check_rejected() { # patch
    local patch=$1 dir tests test i=0 results passed
    dir=$ci/canaries/$(basename "$patch" .patch)
    { rm -rf "$dir" && mkdir -p "$dir" && cp main.cpp "$dir/main.cpp"; } || fail "cannot make $dir"
    (cd "$dir" && git apply "$OLDPWD/$patch") >"$dir/apply.log" 2>&1 ||
        fail "$patch no longer applies to main.cpp: $(head -n 1 "$dir/apply.log"); make it again from main.cpp as it is"
    logged "$dir/build.log" g++ -std=c++17 -O2 -o "$dir/greet" "$dir/main.cpp"
    tests=$(sed -n 's/^rejected by: //p' "$patch")
    [[ -n $tests ]] || fail "$patch names no test that rejects it (a line \"rejected by: TEST...\")"
    for test in $tests; do
        i=$((i + 1))
        GREET=$PWD/$dir/greet build/tests/greet_tests --gtest_filter="$test" \
            --gtest_output="xml:$dir/$i.xml" >"$dir/$i.log" 2>&1 || true
        results=$(per_test 'count(failure)' "$dir/$i.xml") || exit
        [[ -n $results ]] || fail "$patch: no test is named $test"
        passed=$(awk -F'\t' '$2 == 0 { print $1 }' <<<"$results")
        [[ -z $passed ]] || fail "$patch: these tests passed against $(canary_of "$patch"): ${passed//$'\n'/ }"
        echo "$(grep -c . <<<"$results") named $test: each failed"
    done
}

# One faulty greet, as a part.
greet_canary() { # name
    check_rejected ".ci/canaries/faulty-greets/$1.patch"
    echo "rejects $(canary_of ".ci/canaries/faulty-greets/$1.patch")"
}

# The check of the faulty greets, on greet itself.
greet_canaries_checked() {
    rejects "greet itself, with only a comment changed" "these tests passed against greet itself" \
        check_rejected .ci/canaries/faulty-greets/not-a-fault.patch
}
