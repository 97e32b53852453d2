# shellcheck shell=bash
# Step 4: the suite on each build, and how CI reads a run of it.

# Runs shard `index` of `count` of the suite as `command`, in one process,
# with its log, its XML report and its exit status in `dir` (index.log,
# index.xml, index.status); stopped after 10 minutes at most.
run_shard() { # dir, index, count, command...
    local dir=$1 index=$2 count=$3 status
    shift 3
    rm -f "$dir/$index".*
    GTEST_TOTAL_SHARDS=$count GTEST_SHARD_INDEX=$index GTEST_OUTPUT="xml:$dir/$index.xml" GTEST_BRIEF=1 \
        timeout --foreground 600 "$@" >"$dir/$index.log" 2>&1 && status=0 || status=$?
    echo "$status" >"$dir/$index.status"
}

# Runs the whole suite as `command`, in one process, as shard 0 of 1.
run_suite() { # dir, command...
    local dir=$1
    shift
    run_shard "$dir" 0 1 "$@"
}

# The tests `binary` lists, one a line, sorted.
listed() { # binary, report to write
    "$1" --gtest_list_tests --gtest_output="xml:$2" >/dev/null 2>&1 || fail "$1 cannot list its tests"
    select_xml -t -m '//testcase' -v 'concat(../@name, ".", @name)' -n "$2" | sort ||
        fail "xmlstarlet cannot read $2"
}

# Each test in the reports, one a line: its name, a tab, and what `xpath` gives for it.
per_test() { # xpath, reports...
    local xpath=$1
    shift
    select_xml -t -m '//testcase' -v 'concat(../@name, ".", @name)' -o $'\t' -v "$xpath" -n "$@" ||
        fail "xmlstarlet cannot read the reports: $*"
}

# Checks that the reports in `dir` hold each test `binary` lists, once; a
# run stopped by a signal or by its time limit is said to be stopped.
check_ran() { # dir, binary
    local dir=$1 reports expected ran file status
    for file in "$dir"/[0-9]*.status; do
        [[ -e $file ]] || continue
        read -r status <"$file" || continue
        ((status != 124)) || fail "${file%.status}.log: the suite was stopped after 10 minutes, its time limit"
        ((status <= 128)) || fail "${file%.status}.log: the suite $(ended "$status")"
    done
    reports=("$dir"/[0-9]*.xml)
    [[ -e ${reports[0]} ]] || fail "$dir holds no report: see $dir/*.log"
    expected=$(listed "$2" "$dir/list.xml") || exit
    ran=$(per_test '@status' "${reports[@]}" | cut -f1 | sort) || exit
    [[ $ran == "$expected" ]] ||
        fail "in $dir, the tests reported are not those $2 lists, once each:" \
            "$(diff <(echo "$expected") <(echo "$ran") | grep '^[<>]' | head -n 5)"
}

# Checks that the reports ran every test they hold and disabled none.
check_none_disabled() { # reports...
    local disabled not_run
    disabled=$(select_xml -t -v 'sum(/testsuites/@disabled)' -n "$@" | awk '{ n += $1 } END { print n + 0 }') ||
        fail "xmlstarlet cannot read the reports: $*"
    not_run=$(per_test '@status' "$@" | awk -F'\t' '$2 != "run" { print $1 }') || exit
    if ((disabled != 0)) || [[ -n $not_run ]]; then
        fail "$disabled tests are disabled, and these did not run: ${not_run//$'\n'/ } (in ${1%/*})"
    fi
}

# Checks that each test that skipped is one that a run of one of the given
# kinds may skip, and said the reason it may skip for (may_skip, in lib.sh).
check_skips() { # kinds, as one word separated by commas (or ""), reports...
    local kinds=$1 skips name message kind allowed test reason
    shift
    skips=$(select_xml -t -m '//testcase[skipped]' -v 'concat(../@name, ".", @name)' -o $'\t' \
        -v "translate(substring-after(skipped/@message, '$nl'), '$nl', ' ')" -n "$@") ||
        fail "xmlstarlet cannot read the reports: $*"
    while IFS=$'\t' read -r name message; do
        [[ -n $name ]] || continue
        # A table's row adds where it is written, after its reason.
        message=${message%% Google Test trace:*}
        allowed=0
        for kind in machine ${kinds//,/ }; do
            while IFS= read -r test; do
                reason=$(skip_reason "${test#* : }") || exit
                test=${test%% : *}
                # shellcheck disable=SC2053 # the patterns are meant as patterns
                [[ $name == $test && $message == $reason ]] && allowed=1
            done <<<"${may_skip[$kind]:?no kind of run $kind}"
        done
        ((allowed)) || fail "$name skipped, saying \"$message\", which $([[ -n $kinds ]] &&
            echo "a [$kinds] run may not" || echo "this run may not: it may skip nothing")"
        echo "skipped, as a [$kinds] run may: $name: $message"
    done <<<"$skips"
}

# Checks that each shard's log in `dir` says it tested `greet`, and no other.
check_tested() { # dir, greet
    local log said
    for log in "$1"/[0-9]*.log; do
        said=$(sed -n 's/\r$//; s/^greet under test: //p' "$log" | sort -u)
        [[ $said == "$2" ]] || fail "$log: the suite tested ${said:-a program it did not name}, not $2"
    done
    echo "each run tested $2"
}

# Each failed test of the reports, and under it what each of its failures
# said: the file and line, then the message, as the test wrote them.
failures() { # reports...
    select_xml -t -m '//testcase[failure]' -o 'FAILED ' -v 'concat(../@name, ".", @name)' -n \
        -m failure -v '@message' -n "$@" | sed '/^FAILED /!s/^/    /' ||
        fail "xmlstarlet cannot read the reports: $*"
}

# Checks a run of the suite in `dir`: each test `binary` lists ran once, no
# shard failed, no test failed, none was disabled, each skip was one the
# given kinds of run may make, and each shard tested `greet`.
check_run() { # dir, binary, greet, kinds that may skip (comma-separated, or "")
    local dir=$1 reports statuses status file failed count total
    reports=("$dir"/[0-9]*.xml)
    statuses=("$dir"/[0-9]*.status)
    check_ran "$dir" "$2"
    failed=$(per_test 'count(failure)' "${reports[@]}" | awk -F'\t' '$2 > 0 { print $1 }') || exit
    if [[ -n $failed ]]; then
        failures "${reports[@]}" >&2
        count=$(grep -c . <<<"$failed")
        fail "in $dir, $count tests failed, each with what it said above:" \
            "$(head -n 3 <<<"$failed" | paste -sd ' ')$( ((count > 3)) && echo " and $((count - 3)) more")"
    fi
    ((${#statuses[@]} == ${#reports[@]})) || fail "in $dir, ${#statuses[@]} shards ran, but ${#reports[@]} reported"
    for file in "${statuses[@]}"; do
        read -r status <"$file" || status=missing
        [[ $status == 0 ]] || fail "${file%.status}.log: the suite $(ended "$status"), though its tests passed"
    done
    check_none_disabled "${reports[@]}"
    check_skips "$4" "${reports[@]}"
    check_tested "$dir" "$3"
    total=$(per_test '@status' "${reports[@]}" | wc -l) || exit
    echo "$total tests in ${#reports[@]} report$( ((${#reports[@]} > 1)) && echo s): none failed"
}

# Checks that in the run in `dir` every test `binary` lists failed, and, if
# given, said `what` in its failure.
check_all_fail() { # dir, binary, what each failure says (or "")
    local dir=$1 what=${3:-} reports tests name count runs text total=0 idle=0
    reports=("$dir"/[0-9]*.xml)
    check_ran "$dir" "$2"
    # Each field has a mark before it, as read joins empty fields between tabs.
    tests=$(select_xml -t -m '//testcase' -v 'concat(../@name, ".", @name)' -o $'\t' -v 'count(failure)' \
        -o $'\t' -v 'concat("runs:", properties/property[@name="runs"]/@value)' \
        -o $'\t:' -m failure -v "translate(., '$nl', ' ')" -o ' ' -b -n "${reports[@]}") ||
        fail "xmlstarlet cannot read the reports in $dir"
    while IFS=$'\t' read -r name count runs text; do
        [[ -n $name ]] || continue
        # A test that says it runs nothing, as one that reads only the manual.
        if [[ $runs == runs:nothing ]]; then
            idle=$((idle + 1))
            continue
        fi
        ((count > 0)) || fail "in $dir, $name did not fail, though the program it ran is not greet" \
            "(a test that runs no program at all says so with runsNothing())"
        [[ -z $what || $text == *"$what"* ]] || fail "in $dir, $name failed without saying: $what"
        total=$((total + 1))
    done <<<"$tests"
    echo "all $total tests that run something failed${what:+, each saying: $what}; $idle run nothing"
}

# The suite of `build` run on its own greet, or on `greet` if given.
suite_on() { # build, kinds of run that may skip (or ""), greet
    local build=$1 greet=${3:-$PWD/$1/greet} dir
    dir=$(run_dir "suite-$build${3:+-on-$(basename "$(dirname "$3")")}") || exit
    GREET=$greet run_suite "$dir" "$build/tests/greet_tests"
    check_run "$dir" "$build/tests/greet_tests" "$greet" "$2"
}

# build/'s suite, with the checks of the checks that read its reports.
suite_build() {
    suite_on build ""
    rejects "a report with a test skipped for no reason any run allows" "skipped, saying" \
        check_skips "" .ci/canaries/suite/report-skipped-for-no-reason.xml
    rejects "a sanitized build's report with a test skipped for another test's reason" \
        "WholeLeavingNothingToTheNextReader/OfAbout1KiB skipped, saying" \
        check_skips sanitizer .ci/canaries/suite/report-skipped-for-another-tests-reason.xml
    rejects "a may_skip entry for a reason tests/skips.hpp does not give" "gives no reason named noSuchReason" \
        skip_reason 'noSuchReason(*)'
    rejects "a report with a disabled test" "1 tests are disabled" \
        check_none_disabled .ci/canaries/suite/report-disabled.xml
    rejects "build/'s run, said to have tested build-libcxx/greet" "not $PWD/build-libcxx/greet" \
        check_tested "$ci/runs/suite-build" "$PWD/build-libcxx/greet"
}

# Checks ctest's view of the tests (ctest --show-only=json-v1): none is
# disabled, and none has a TIMEOUT below `limit` seconds; a test with no
# TIMEOUT has ctest's default, `default`.
check_ctest_view() { # json, limit, default
    local disabled short count
    count=$(jq '.tests | length' "$1") || fail "jq cannot read $1"
    ((count > 0)) || fail "$1 lists no test"
    disabled=$(jq -r '.tests[] | select(any(.properties[]?; .name == "DISABLED" and .value == true)) | .name' "$1") ||
        fail "jq cannot read $1"
    [[ -z $disabled ]] || fail "ctest has disabled tests: ${disabled//$'\n'/ }"
    short=$(jq -r --argjson limit "$2" --argjson default "$3" \
        '.tests[] | ([.properties[]? | select(.name == "TIMEOUT") | .value] | first // $default) as $t
         | select($t < $limit) | "\(.name) (\($t) s)"' "$1") || fail "jq cannot read $1"
    [[ -z $short ]] || fail "$(grep -c . <<<"$short") tests have a ctest TIMEOUT below the harness's limit of $2 s," \
        "such as $(head -n 3 <<<"$short" | paste -sd ' ')"
    echo "$count tests, none disabled, each with a TIMEOUT of at least $2 s"
}

ctest_view() {
    local limit default
    ctest --test-dir build --show-only=json-v1 >"$ci/ctest.json" || fail "ctest --show-only=json-v1 failed"
    limit=$(sed -n 's/^GREET_TEST_TIME_LIMIT:[A-Z]*=//p' build/CMakeCache.txt) || fail "cannot read build/CMakeCache.txt"
    [[ -n $limit ]] || fail "build/CMakeCache.txt sets no GREET_TEST_TIME_LIMIT, the harness's limit on a test"
    echo "the harness's limit: GREET_TEST_TIME_LIMIT, $limit s"
    default=$(sed -n 's/^TimeOut: *//p' build/DartConfiguration.tcl) || fail "cannot read build/DartConfiguration.tcl"
    check_ctest_view "$ci/ctest.json" "$limit" "${default:-1500}"
    rejects "a test whose TIMEOUT is 60 s" "below the harness's limit" \
        check_ctest_view .ci/canaries/suite/ctest-timeout-60-s.json "$limit" 1500
    rejects "a disabled test" "disabled tests" check_ctest_view .ci/canaries/suite/ctest-disabled.json "$limit" 1500
}
