# shellcheck shell=bash
# What every part of CI shares: its settings and its helpers. The parts'
# checks are in the step files beside it (readme.sh, builds.sh, ...); .ci/part
# sources them all and runs one of their functions.

ci='build-ci' # CI's own logs, reports and scratch files, made afresh by .ci/run
# Passed as a flag rather than through CMAKE_COMPILE_WARNING_AS_ERROR: a CMake
# older than 3.24 only lists that among the unused variables at the end of its
# configure output, easy to miss, and builds without -Werror. Each build's
# compile commands are checked to carry -Werror itself.
werror=-Werror
sanitize='-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer'
# The warnings greet and its tests are built with: CMakeLists.txt gives
# them, on greet_warnings' line, and CI reads them there.
project_warnings() {
    sed -n 's/^ *target_compile_options(greet_warnings INTERFACE \(-W.*\))$/\1/p' CMakeLists.txt | grep . ||
        fail "CMakeLists.txt gives greet_warnings no warning flags on one line"
}
# gtest writes plain text, also on a terminal.
export GTEST_COLOR=no
nl=$'\n'

# What a run of the suite may skip, by kind of run: a line for each test
# that may skip, a pattern of its full name as bash's [[ == ]] takes it,
# then " : " and the reason it must say, by its name in tests/skips.hpp,
# which holds every reason the suite gives: NAME, or NAME(ARGUMENT, ...)
# for one that a function makes, each argument a pattern (skip_reason
# reads it there). A run of any other kind may skip nothing but what a run
# of every kind may: [machine].
declare -A may_skip=(
    [sanitizer]='Limits.UnderAnAddressSpaceLimit* : sanitizerUnderAnAddressSpaceLimit
Limits.NearTheAddressSpaceLimit* : sanitizerUnderAnAddressSpaceLimit
Terminal/EndsIt.*/CtrlBackslashBySigquitLeavingTheCoreItsLimitAllows : sanitizerWithoutCores
Limits/OutOfMemory.* : sanitizerUnderAnAddressSpaceLimit
Limits/UnderALimit.GreetsAsWithoutIt/OfFourOpenFiles : sanitizerUnderFourOpenFiles'
    [user-namespace]='Settings/Ignores.*/AnUnprivilegedUser : userNotMapped(65534)
Input.GreetsALongWordAsAnOrdinaryUser : userNotMapped(65534)'
    # Any run, on a machine that keeps core files from a test's folder.
    [machine]='Terminal/EndsIt.*/CtrlBackslashBySigquitLeavingTheCoreItsLimitAllows : coresGoElsewhere(*)
Terminal/EndsIt.*/CtrlBackslashBySigquitLeavingTheCoreItsLimitAllows : noCoreFilesAllowed'
    [nobody]='Docs.ItsManual* : cannotRead(*, Permission denied)
Docs.ItsReadme* : cannotRead(*, Permission denied)
Docs/Promises.* : cannotRead(*, Permission denied)'
    [script]='Limits/UnderALimit.GreetsAsWithoutIt/OfFourOpenFiles : scriptUnderFourOpenFiles(*)'
)
skips_header=tests/skips.hpp

# The pattern of what a test that skips for `reason` says, as tests/skips.hpp
# makes it: a constant's text, or what a function returns, its string
# literals as they are and each of its parameters as the argument given.
skip_reason() { # NAME or NAME(ARGUMENT, ...)
    local name=${1%%(*} args=
    [[ $1 == *'('* ]] && args=${1#*(} && args=${args%)}
    [[ -r $skips_header ]] || fail "cannot read $skips_header"
    sed 's|//.*||' "$skips_header" | tr '\n' ' ' | awk -v name="$name" -v args="$args" '
        function literal(s) { sub(/^ *"/, "", s); sub(/" *$/, "", s); return s }
        {
            if (match($0, "constexpr const char\\* " name " = *\"[^\"]*\"")) {
                s = substr($0, RSTART, RLENGTH); sub(/^[^"]*/, "", s); print literal(s); found = 1; exit
            }
            if (match($0, "inline std::string " name "\\([^)]*\\) *\\{ *return [^;]*;")) {
                def = substr($0, RSTART, RLENGTH)
                params = def; sub(/^[^(]*\(/, "", params); sub(/\).*/, "", params)
                n = split(params, p, ","); split(args, a, ", *")
                for (i = 1; i <= n; i++) { sub(/.* /, "", p[i]); value[p[i]] = (i in a) ? a[i] : "*" }
                expr = def; sub(/^.*return /, "", expr); sub(/;$/, "", expr)
                k = split(expr, part, / \+ /); out = ""
                for (i = 1; i <= k; i++) {
                    t = part[i]; gsub(/^ +| +$/, "", t)
                    if (t ~ /^"/) out = out literal(t)
                    else { sub(/^std::to_string\(/, "", t); sub(/\)$/, "", t); out = out ((t in value) ? value[t] : "*") }
                }
                print out; found = 1; exit
            }
        }
        END { exit !found }' || fail "$skips_header gives no reason named $name"
}

fail() {
    echo ".ci/run: $*" >&2
    exit 1
}

# Ends a part that this user or this machine cannot run, saying why;
# .ci/part records it as skipped, apart from those that passed.
skip() { # reason
    echo "skipped: $*"
    exit 77
}

# Counts the parts named by what each recorded in `folder` (.ci/part's
# parts/NAME.status and logs/NAME.log): passed, skipped (with the reason each said) and failed
# (with the last line in which each said why), and names those with no
# record, which make did not run as a part they need failed. Returns 1 if
# any failed or did not run.
summary() { # folder, part names...
    local folder=$1 name status said passed=0 skipped=() failed=() not_run=()
    shift
    for name; do
        if ! read -r status _ 2>/dev/null <"$folder/parts/$name.status"; then
            not_run+=("$name")
            continue
        fi
        said=$(grep -h '^\.ci/run: \|^skipped: ' "$folder/logs/$name.log" 2>/dev/null | tail -n 1) || said=
        case $status in
        0) passed=$((passed + 1)) ;;
        77) skipped+=("$name: ${said#skipped: }") ;;
        *) failed+=("$name: ${said:-(no word: see $folder/logs/$name.log)}") ;;
        esac
    done
    ((${#failed[@]} == 0)) || printf 'FAILED %s\n' "${failed[@]}"
    ((${#not_run[@]} == 0)) || echo "not run, as a part each needs failed (make said which, above): ${not_run[*]}"
    local skips=
    ((${#skipped[@]} == 0)) || skips=" ($(printf '%s; ' "${skipped[@]}" | sed 's/; $//'))"
    echo "parts: $passed passed, ${#skipped[@]} skipped$skips, ${#failed[@]} failed${not_run:+, ${#not_run[@]} not run}"
    ((${#failed[@]} == 0 && ${#not_run[@]} == 0))
}

# Runs a check on a known-bad input, in a subshell that its failure ends;
# fails if the check lets the input through, or rejects it without saying
# `why`, which shows it rejected it for the fault planted there. A `why` of
# several lines asks for each of them: one for each fault planted.
rejects() { # what the input is, what the check must say, check...
    local what=$1 why=$2 said line lines unsaid=()
    shift 2
    if said=$( ("$@") 2>&1); then
        fail "a check let through $what: $*"
    fi
    while IFS= read -r line; do
        [[ $said == *"$line"* ]] || unsaid+=("\"$line\"")
    done <<<"$why"
    if ((${#unsaid[@]})); then
        mapfile -t lines <<<"$said"
        printf '    %s\n' "${lines[@]}" >&2
        fail "a check rejected $what, but without saying ${unsaid[*]} (what it said is above)"
    fi
    echo "rejects $what"
}

# How a command that exited with `status` ended, as bash gives it: 128 and
# more is a signal.
ended() { # status
    if (($1 > 128)) && kill -l "$(($1 - 128))" >/dev/null 2>&1; then
        echo "was killed by SIG$(kill -l "$(($1 - 128))")"
    else
        echo "exited with $1"
    fi
}

# Runs an analyser with its output in `log`, and passes if it exits 0. If it
# fails and its output holds a finding (a line that matches `finding`), it
# shows its output and fails, saying it found that; a tool killed by a
# signal, or one that failed and said no finding, is said to have done that,
# and is never taken to have found something.
analysed() { # tool's name, what it read, pattern of a finding (grep -E), log, command...
    local tool=$1 what=$2 finding=$3 log=$4 status
    shift 4
    "$@" >"$log" 2>&1 && return 0 || status=$?
    if ((status > 128)); then
        tail -n 5 "$log" >&2
        fail "$tool $(ended "$status") while it read $what: that is no finding" \
            "(the end of its output above; all of it in $log)"
    fi
    if grep -qE -- "$finding" "$log"; then
        cat "$log" >&2
        fail "$tool found the above in $what"
    fi
    tail -n 20 "$log" >&2
    fail "$tool $(ended "$status") on $what, and reported no finding (the end of its output above, in $log)"
}

# xmlstarlet sel, but selecting nothing, for which it exits 1, is no error.
select_xml() {
    xmlstarlet sel "$@" && return 0
    (($? == 1))
}

# A document's prose on one line, for the sentences that a fill breaks.
prose() { # document
    [[ -r $1 ]] || fail "cannot read $1"
    tr '\n' ' ' <"$1"
}

# Whether dpkg has `package` installed.
installed() { # package
    local status
    status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || return 1
    [[ $status == 'install ok installed' ]]
}

# Runs a command with its output in a log; on failure shows the log's end and fails.
logged() { # log, command...
    local log=$1 status
    shift
    "$@" >"$log" 2>&1 && return 0 || status=$?
    tail -n 40 "$log" >&2
    fail "$* $(ended "$status") (the end of its output above; all of it in $log)"
}

# Configures `dir` with the given cmake arguments.
configure() { # dir, cmake arguments...
    local dir=$1
    shift
    mkdir -p "$ci/builds"
    echo "\$ cmake -S . -B $dir $*"
    # Each build's compilation database, for the checks of its flags.
    logged "$ci/builds/${dir//\//-}.configure.log" cmake -S . -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@"
}

# Builds the given targets in `dir`, or all of them. With no -j: the make
# that cmake runs takes its job slots from the make that runs this part,
# whose recipe hands it the jobserver (`+` in .ci/Makefile); alone, it
# builds one file at a time. A make that could not reach the jobserver says
# so in the log, and the build fails.
compile() { # dir, targets...
    local dir=$1 target=() log
    shift
    (($#)) && target=(--target "$@")
    log=$ci/builds/${dir//\//-}.build${1:+-$1}.log
    mkdir -p "$ci/builds"
    logged "$log" cmake --build "$dir" "${target[@]}"
    shared_slots "$log"
}

# Checks that the make whose output is in `log` took part in its caller's
# jobserver, rather than running alone or with a -j of its own.
shared_slots() { # log
    local said
    said=$(grep -E 'jobserver unavailable|forced in submake' "$1") || return 0
    fail "a build did not share make's job slots: $said (in $1)"
}

# A fresh folder for a run.
run_dir() { # name
    local dir=$ci/runs/$1
    rm -rf "$dir" || fail "cannot remove $dir"
    mkdir -p "$dir" || fail "cannot make $dir"
    echo "$dir"
}
