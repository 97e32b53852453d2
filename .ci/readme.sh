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

# The packages that the apt-get install line of `readme` names, one a line.
install_line() { # readme
    local block text found=0
    while IFS= read -r -d "$sep" block; do
        text=${block#*$'\n'}
        [[ $text == *apt-get* ]] || continue
        found=1
        # The words after "apt-get install" up to the end of that command, but its options.
        sed -nE 's/.*apt-get +install +//; T; s/ *(&&|;|\|).*//; p' <<<"$text" | tr ' ' '\n' | grep -v '^-' |
            grep . || true
    done < <(sh_blocks "$1")
    ((found)) || fail "$1 has no sh block with apt-get"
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
    rejects "a README with a block that fails" "block at line" run_blocks .ci/canaries/README-block.md
    rejects "a README whose greet greets nobody" "ends by running greet" run_blocks .ci/canaries/README-greeting.md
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
    rejects "a README whose install line names gtest-dev" "gtest-dev" check_packages .ci/canaries/README-package.md
}

readme_packages_suffice() {
    command -v dpkg >/dev/null && command -v apt-cache >/dev/null || skip "this machine has no dpkg and apt"
    check_packages_suffice README.md build
    rejects "a README whose install line lacks libgtest-dev" "libgtest-dev, which holds" \
        check_packages_suffice .ci/canaries/README-no-gtest.md build
}

# Once the blocks have run, as the README names what they make, such as ./build/greet.
readme_paths() {
    check_paths README.md
    rejects "a README that names ./doc/greet.1" "./doc/greet.1" check_paths .ci/canaries/README-path.md
}
