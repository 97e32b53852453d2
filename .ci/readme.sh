# shellcheck shell=bash
# Step 2: the README. .ci/run runs its blocks alone, before the other parts,
# as they build and test in parallel themselves; the other checks of the
# README are parts of .ci/Makefile.

# The README's sh blocks, each ended by $sep: the number of its first line,
# a newline, then its text.
sep=$'\036'
sh_blocks() { # readme
    [[ -r $1 ]] || fail "cannot read $1"
    awk '/^```sh$/ { inside = 1; first = NR + 1; text = ""; next }
         inside && /^```$/ { printf "%d\n%s\036", first, text; inside = 0; next }
         inside { text = text $0 "\n" }' "$1"
}

# The apt-get install command of `readme`'s sh block, as written but for
# sudo: "apt-get install", its options and its packages.
apt_command() { # readme
    local block text found=0
    while IFS= read -r -d "$sep" block; do
        text=${block#*$'\n'}
        [[ $text == *apt-get* ]] || continue
        found=1
        sed -nE 's/.*(apt-get +install +)/\1/; T; s/ *(&&|;|\|).*//; p' <<<"$text"
    done < <(sh_blocks "$1")
    ((found)) || fail "$1 has no sh block with apt-get"
}

# The packages that the apt-get install line of `readme` names, one a line:
# the command's words after "apt-get install", but its options.
install_line() { # readme
    local command
    command=$(apt_command "$1") || exit
    sed -E 's/^apt-get +install +//' <<<"$command" | tr ' ' '\n' | grep -v '^-' | grep . || true
}

# Checks that apt-get takes the README's install command, its options as
# written, by simulating it (apt-get -s, which any user may run).
check_apt_command() { # readme
    local command said
    command=$(apt_command "$1") || exit
    [[ -n $command ]] || fail "$1's apt-get block has no apt-get install"
    # shellcheck disable=SC2086 # the command's words, as the README writes them
    said=$(apt-get -s ${command#apt-get } 2>&1) || fail "$1's $command: apt-get -s says: $(grep '^E:' <<<"$said" | head -n 3)"
    echo "apt-get -s takes $1's $command"
}

# Checks that each package that the apt-get install line of `readme` names
# is installed, or has a candidate in apt.
check_packages() { # readme
    local names pkg candidate missing=()
    command -v apt-cache >/dev/null || skip "this machine has no apt"
    names=$(install_line "$1") || exit
    for pkg in $names; do
        if installed "$pkg"; then
            echo "$pkg: installed"
            continue
        fi
        candidate=$(apt-cache policy "$pkg" 2>/dev/null | sed -n 's/^ *Candidate: //p') || candidate=
        if [[ -n $candidate && $candidate != '(none)' ]]; then
            echo "$pkg: apt has $candidate"
        else
            missing+=("$pkg")
        fi
    done
    ((${#missing[@]} == 0)) || fail "$1's apt-get line names packages apt does not know: ${missing[*]}"
}

# What a build folder that the README's commands made read from the system:
# each file its compiler read (its depfiles), each library it linked by
# path, the compiler, assembler and linker,
# cmake, make and ctest, and the C library's German messages, which the
# tests read. One path a line.
system_files() { # build folder
    local build=$1 cache=$1/CMakeCache.txt compiler tool
    [[ -r $cache ]] || fail "cannot read $cache: run the README's blocks first"
    cached() { sed -n "s/^$1:[A-Z]*=//p" "$cache"; }
    compiler=$(cached CMAKE_CXX_COMPILER)
    {
        find "$build" -name '*.o.d' -exec cat {} + | tr -s ' \\' '\n' | grep '^/' | grep -v ':$'
        find "$build" -name link.txt -exec cat {} + | tr ' ' '\n' | grep -E '^/.*\.(a|so)$'
        echo "$compiler"
        "$compiler" -print-prog-name=cc1plus
        for tool in as ld; do command -v "$tool"; done
        cached CMAKE_COMMAND
        cached CMAKE_MAKE_PROGRAM
        cached CMAKE_CTEST_COMMAND
        echo /usr/share/locale/de/LC_MESSAGES/libc.mo
    } | grep -v "^$PWD/" | sort -u
}

# Each path of those given on standard input, one a line, with the package
# that holds it, as dpkg -S finds it: "package<tab>path". A path dpkg does
# not know as given is looked up without its links, and on a merged /usr
# under its other name; one that no package holds has no package.
owners() {
    local paths path names name line pkg
    declare -A held=()
    paths=$(cat)
    # dpkg says "package: path", or "package, package: path" for a path
    # that several hold.
    while IFS= read -r line; do
        [[ $line == *': /'* && $line != 'diversion by'* ]] && held[${line#*: }]=${line%%: /*}
    done < <(tr '\n' '\0' <<<"$paths" | xargs -0 dpkg -S -- 2>/dev/null)
    while IFS= read -r path; do
        [[ -n $path ]] || continue
        names=("$path" "$(realpath -m -s "$path")" "$(realpath -m "$path")")
        for name in "${names[@]}"; do
            case $name in
            /usr/lib/* | /usr/bin/* | /usr/sbin/*) names+=("${name#/usr}") ;;
            /lib/* | /bin/* | /sbin/*) names+=("/usr$name") ;;
            esac
        done
        pkg=
        for name in "${names[@]}"; do
            if [[ -z ${held[$name]:-} ]]; then
                line=$(dpkg -S -- "$name" 2>/dev/null | grep -v '^diversion by' | head -n 1) || continue
                held[$name]=${line%%: /*}
            fi
            pkg=${held[$name]%%,*}
            pkg=${pkg%%:*}
            break
        done
        printf '%s\t%s\n' "$pkg" "$path"
    done <<<"$paths"
}

# Checks that what the README's build and tests use comes from the packages
# that its install line names, from their dependencies, or from packages
# every Debian system has (Essential, or of priority required): a missing
# package there works on a machine that happens to have it, and fails on a
# fresh one.
check_packages_suffice() { # readme, build folder
    local names closure files path pkg count=0 owners missing=() base
    names=$(install_line "$1") || exit
    # shellcheck disable=SC2086 # one package a word
    closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances $names | grep -v '^ ' | tr -d '<>' | sed 's/:any$//' | sort -u) ||
        fail "apt-cache depends fails for: $names"
    base=$(dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' | awk '$2 == "yes" || $3 == "required" { print $1 }')
    files=$(system_files "$2") || exit
    declare -A held_by=()
    while IFS=$'\t' read -r pkg path; do
        [[ -n $path ]] || continue
        [[ -n $pkg ]] || fail "no package holds $path, which $2 used"
        count=$((count + 1))
        [[ -n ${held_by[$pkg]:-} ]] || held_by[$pkg]=$path
    done < <(owners <<<"$files")
    for pkg in "${!held_by[@]}"; do
        grep -qxF -- "$pkg" <<<"$closure$nl$base" || missing+=("$pkg, which holds ${held_by[$pkg]}")
    done
    ((${#missing[@]} == 0)) || fail "these packages are not among $1's packages or their dependencies:" \
        "$(printf '%s\n' "${missing[@]}" | sort | sed -z 's/\n$//; s/\n/; /g')"
    owners=$(printf '%s\n' "${!held_by[@]}" | sort | paste -sd ' ')
    echo "the $count files $2 used from the system come from $owners: each is among $1's packages," \
        "their dependencies or every system's"
}

# Runs each sh block of `readme` but the apt-get one, in order, in this
# clone, with "Robin" on its input; a block whose last command runs greet by
# its path must end its output with the prompt and the greeting.
run_blocks() { # readme
    local block first text log output last command words ran=0
    mkdir -p "$ci/readme"
    while IFS= read -r -d "$sep" block; do
        first=${block%%$'\n'*}
        text=${block#*$'\n'}
        [[ $text == *apt-get* ]] && continue
        ran=$((ran + 1))
        log=$ci/readme/$(basename "$1")-$first.log
        echo "\$ ${text%$'\n'}"
        if ! sh -ec "$text" <<<Robin >"$log" 2>&1; then
            tail -n 40 "$log" >&2
            fail "$1's sh block at line $first failed (the end of its output above; all of it in $log)"
        fi
        # A test name or pattern of the README's must match a test: ctest
        # and GoogleTest run none and still pass when it matches none.
        if grep -qE '^No tests were found|^Total Tests: 0$|^\[==========\] 0 tests from|^\[==========\] Running 0 tests' "$log"; then
            fail "$1's sh block at line $first runs no test: $(grep -m 1 -E 'No tests were found|Total Tests: 0|0 tests from' "$log")"
        fi
        # Its last command, after its last && or ; and any assignments, starts with a path to greet.
        command=${text%$'\n'}
        command=${command##*&&}
        command=${command##*;}
        read -ra words <<<"$command"
        while [[ ${words[0]:-} =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do words=("${words[@]:1}"); done
        if [[ ${words[0]:-} == */greet ]]; then
            output=$(<"$log")
            last=${output##*$'\n'}
            [[ $last == 'Please tell me your name Hello, Robin' ]] ||
                fail "$1's sh block at line $first ends by running greet, but its output ends: $last"
            echo "$last"
        fi
    done < <(sh_blocks "$1")
    ((ran)) || fail "$1 has no sh block to run"
}

# Checks that each path `readme` names exists in this clone. A path here is
# a word of an inline code span or of an sh block that starts with ./ or ../,
# or whose first component git tracks at the top of the tree (greet.1,
# bench/run, .ci/run, tests/). So bin/greet, which the README places under
# the install's prefix, is no path here, and neither is build/, until it is
# written ./build/.
check_paths() { # readme
    local tracked line word words checked=0 missing=()
    tracked=$(git ls-files | cut -d/ -f1 | sort -u) || fail "git cannot list the tracked files"
    [[ -r $1 ]] || fail "cannot read $1"
    while IFS= read -r line; do
        read -ra words <<<"$line"
        for word in "${words[@]}"; do
            if [[ $word == ./* || $word == ../* ]] || grep -qxF -- "${word%%/*}" <<<"$tracked"; then
                checked=$((checked + 1))
                [[ -e $word ]] || missing+=("$word")
            fi
        done
    done < <(awk '/^```/ { if (fenced) fenced = 0; else { fenced = 1; sh = $0 == "```sh" }; next }
                 fenced { if (sh) print; next }
                 { prose = prose " " $0 }
                 END { while (match(prose, /`[^`]+`/)) {
                           print substr(prose, RSTART + 1, RLENGTH - 2)
                           prose = substr(prose, RSTART + RLENGTH) } }' "$1")
    ((${#missing[@]} == 0)) || fail "$1 names paths that do not exist: ${missing[*]}"
    echo "the $checked paths $1 names exist"
}

# The README's blocks, run by .ci/run with nothing beside them.
readme_blocks() {
    run_blocks README.md
    # The README promises it fully static.
    check_static build-static/greet
    rejects "a README with a block that fails" "block at line" run_blocks .ci/canaries/readme/block-fails.md
    rejects "a README whose greet greets nobody" "ends by running greet" run_blocks .ci/canaries/readme/greets-nobody.md
    rejects "a README whose ctest pattern matches no test" "runs no test: No tests were found" \
        run_blocks .ci/canaries/readme/ctest-matches-nothing.md
    rejects "a README whose GoogleTest filter matches no test" "runs no test: [==========] Running 0 tests" \
        run_blocks .ci/canaries/readme/gtest-filter-matches-nothing.md
}

# The parts that use build/ need this one: it passes if the README's blocks
# passed in this clone, when .ci/run ran them.
readme_passed() {
    local status
    [[ -r $ci/parts/readme.status ]] ||
        fail "the README's blocks have not run in this clone: .ci/run runs them first, or run" \
            "them alone with: bash .ci/part readme readme_blocks"
    read -r status _ <"$ci/parts/readme.status"
    ((status == 0)) || fail "the README's blocks failed (see $ci/logs/readme.log)"
    echo "the README's blocks passed, and made build/"
}

readme_packages() {
    check_packages README.md
    check_apt_command README.md
    rejects "a README whose install line names gtest-dev" "gtest-dev" check_packages .ci/canaries/readme/names-gtest-dev.md
    rejects "a README whose apt-get line misspells an option" "--no-install-recomends" \
        check_apt_command .ci/canaries/readme/apt-option-misspelt.md
}

readme_packages_suffice() {
    if ! command -v dpkg >/dev/null || ! command -v apt-cache >/dev/null; then
        skip "this machine has no dpkg and apt"
    fi
    check_packages_suffice README.md build
    rejects "a README whose install line lacks libgtest-dev" "libgtest-dev, which holds" \
        check_packages_suffice .ci/canaries/readme/lacks-libgtest-dev.md build
}

# Checks that `readme` states no exit status, and points to the manual for
# how greet ends: greet.1 says it, and a second statement of it here could
# only drift from it. A status is a number after "exit", "exits",
# "exiting", "status" or "code", within a few words.
check_no_status() { # readme
    local text said
    text=$(prose "$1") || exit
    said=$(grep -oiE '\b(exit|exits|exiting|exited|status|code)\b( [a-z]+){0,3} [0-9]+\b' <<<"$text" | head -n 3) || said=
    [[ -z $said ]] || fail "$1 states an exit status, which greet.1 says: ${said//$'\n'/; }"
    # shellcheck disable=SC2016 # the backquotes are the README's
    [[ $text == *'`man ./greet.1` says the rest'*'how it ends'* ]] ||
        fail "$1 no longer points to the manual for how greet ends (\"\`man ./greet.1\` says the rest ... how it ends\")"
    echo "$1 states no exit status, and points to greet.1 for how greet ends"
}

# Once the blocks have run, as the README names what they make, such as ./build/greet.
readme_paths() {
    check_paths README.md
    check_no_status README.md
    rejects "a README that states an exit status" "states an exit status" \
        check_no_status .ci/canaries/readme/states-a-status.md
    rejects "a README that names ./doc/greet.1" "./doc/greet.1" check_paths .ci/canaries/readme/names-doc-greet.1.md
}
