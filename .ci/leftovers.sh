# shellcheck shell=bash
# Step 9: what CI leaves: the work tree as it found it, what git ignores,
# and nothing in its temporary folder.

# Checks that git status in `repository` is `expected`.
check_status() { # repository, expected
    local status
    status=$(git -C "$1" status --porcelain) || fail "git status fails in $1"
    [[ $status == "$2" ]] || fail "git status in $1 is not as CI found it; it now shows:$nl$status"
    echo "git status is as CI found it${2:+, though not empty}"
}

# Paths a source file of the project's may well have, which .gitignore must
# not hide, and the folders CI and the README build in, which it must.
kept=(tests/build_flags_test.cpp tests/builder.hpp build.cpp bench/build_times.md .ci/builds.sh
      tests/build/README.md)
ignored=(build/ build-static/ build-ci/ build-bench/ build-tidy/ build-clang/ build-asan-g++/
         build-asan-clang++-14/ build-libcxx/ build-static-ci/ build-hardened/ build-default/)

# Checks what the .gitignore of `repository` ignores, by git check-ignore.
check_ignores() { # repository
    local path hidden=() shown=()
    for path in "${kept[@]}"; do
        git -C "$1" check-ignore -q --no-index -- "$path" && hidden+=("$path")
    done
    for path in "${ignored[@]}"; do
        git -C "$1" check-ignore -q --no-index -- "$path" || shown+=("$path")
    done
    ((${#hidden[@]} == 0)) || fail "$1/.gitignore hides source files: ${hidden[*]}"
    ((${#shown[@]} == 0)) || fail "$1/.gitignore does not ignore the build folders ${shown[*]}"
    echo "git ignores the ${#ignored[@]} build folders, and none of ${#kept[@]} paths a source file may have"
}

# Checks that `dir` is empty.
check_empty() { # dir
    local left
    left=$(find "$1" -mindepth 1 -maxdepth 2 | head -n 10) || fail "cannot list $1"
    [[ -z $left ]] || fail "CI left these in its TMPDIR, $1: ${left//$'\n'/ }"
    echo "nothing is left in TMPDIR"
}

# Called by .ci/run once every other part has ended, with the status git
# gave when CI began and CI's TMPDIR.
leftovers() { # git status before, temporary folder
    local canary=$ci/canaries/left
    check_status . "$1"
    check_ignores .
    check_empty "$2"
    rm -rf "$canary"
    git init -q "$canary" || fail "cannot make a git tree for a canary"
    touch "$canary/stray" || fail "cannot make a file for a canary"
    rejects "a tree with a file CI left" "stray" check_status "$canary" ""
    echo 'build*' >"$canary/.gitignore"
    rejects "a .gitignore of build*" "hides source files: tests/build_flags_test.cpp" check_ignores "$canary"
    echo '/build/' >"$canary/.gitignore"
    rejects "a .gitignore of /build/ only" "does not ignore the build folders build-static/" check_ignores "$canary"
    rm -rf "$canary"
    mkdir -p "$canary" || fail "cannot make a folder for a canary"
    touch "$canary/stray" || fail "cannot make a file for a canary"
    rejects "a folder with a file left" "stray" check_empty "$canary"
    # CI's summary, on the records of a run whose last part, this one, failed.
    rm -rf "$canary"
    mkdir -p "$canary"/{parts,logs} || fail "cannot make a folder for a canary"
    echo '0 0 1' >"$canary/parts/readme.status"
    echo '77 1 2' >"$canary/parts/as-nobody.status"
    echo 'skipped: not root' >"$canary/logs/as-nobody.log"
    echo '1 2 3' >"$canary/parts/leftovers.status"
    echo '.ci/run: git status in . is not as CI found it' >"$canary/logs/leftovers.log"
    rejects "a run whose leftovers part failed" \
        "leftovers: .ci/run: git status${nl}1 passed, 1 skipped (as-nobody: not root), 1 failed" \
        summary "$canary" readme as-nobody leftovers
    rejects "a run in which a part did not run" "1 not run" summary "$canary" readme as-nobody suite-build
    rm -rf "$canary"
}
