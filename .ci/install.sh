# shellcheck shell=bash
# Step 7: the install, as the README gives it and as a distribution makes it.

# Checks what an install under `prefix` holds: greet in `bindir` and the page
# in `mandir`/man1, with the modes an install gives.
check_installed() { # prefix, bindir, mandir
    local program=$1/$2/greet page=$1/$3/man1/greet.1 mode
    [[ -f $program ]] || fail "the install has no $program"
    mode=$(stat -c %a "$program") || fail "cannot stat $program"
    [[ $mode == 755 ]] || fail "$program has mode $mode, not 755"
    [[ -f $page ]] || fail "the install has no $page"
    mode=$(stat -c %a "$page") || fail "cannot stat $page"
    [[ $mode == 644 ]] || fail "$page has mode $mode, not 644"
    echo "$program (755) and $page (644)"
}

# Checks that user 65534 finds and reads the page installed under `prefix`, as the README says.
check_man_as_nobody() { # prefix, the page's description
    local found shown
    found=$(setpriv --reuid=65534 --regid=65534 --clear-groups \
        env -u MANPATH PATH="$1/bin:$PATH" man -w greet 2>&1) || fail "as nobody, man does not find greet: $found"
    [[ $found == "$1/share/man/man1/greet.1" ]] || fail "as nobody, man finds $found, not the installed page"
    shown=$(setpriv --reuid=65534 --regid=65534 --clear-groups \
        env -u MANPATH PATH="$1/bin:$PATH" MANPAGER=cat man greet 2>&1) || fail "as nobody, man greet fails: $shown"
    [[ $shown == *"$2"* ]] || fail "as nobody, man greet shows no \"$2\": $shown"
    echo "as nobody, man finds and shows the installed page"
}

# --- What the README says of the install, read from its words ---------------

# The default prefix the README names: "The default prefix, `PREFIX`,".
readme_prefix() { # readme
    local text said
    text=$(prose "$1") || exit
    # shellcheck disable=SC2016 # the backquotes are the README's
    said=$(sed -n 's/.*The *default *prefix, *`\([^`]*\)`.*/\1/p' <<<"$text")
    [[ -n $said ]] || fail "$1 no longer names the default prefix (\"The default prefix, \`PREFIX\`,\")"
    echo "$said"
}

# What the README says the install puts under the prefix, one a line:
# "`cmake --install build` installs `A` and `B` under the prefix".
readme_installs() { # readme
    local text said
    text=$(prose "$1") || exit
    # shellcheck disable=SC2016 # the backquotes are the README's
    said=$(sed -n 's/.*`cmake --install build` installs `\([^`]*\)` and `\([^`]*\)` under the prefix.*/\1\n\2/p' <<<"$text")
    [[ -n $said ]] || fail "$1 no longer says what the install puts under the prefix" \
        "(\"\`cmake --install build\` installs \`A\` and \`B\` under the prefix\")"
    echo "$said"
}

# The README's uninstall: the code span that runs rm on a list in build/.
readme_uninstall() { # readme
    local text said
    text=$(prose "$1") || exit
    # shellcheck disable=SC2016 # the backquotes are the README's
    said=$(grep -o '`[^`]*rm [^`]*< *build/[^`]*`' <<<"$text" | head -n 1 | tr -d '`')
    [[ -n $said ]] || fail "$1 no longer gives an uninstall (a code span that runs rm on a list in build/)"
    echo "$said"
}

# Checks that the README names `build`'s prefix as the default, and says the
# install puts under it what `build`'s list holds, no more and no less.
check_readme_install() { # readme, build folder made with the defaults, its install's list, its prefix
    local prefix cached named listed
    prefix=$(readme_prefix "$1") || exit
    cached=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$2/CMakeCache.txt") || fail "cannot read $2/CMakeCache.txt"
    [[ $prefix == "$cached" ]] || fail "$1 says the default prefix is $prefix; cmake's default is $cached"
    echo "the default prefix is $prefix, as $1 says"
    named=$(readme_installs "$1" | sort) || exit
    listed=$(sed "s|^$4/||" "$3" | sort) || fail "cannot read $3"
    [[ $named == "$listed" ]] || fail "$1 says the install puts ${named//$'\n'/ and } under the prefix;" \
        "it put ${listed//$'\n'/ and }"
    echo "the install puts ${named//$'\n'/ and } under the prefix, as $1 says"
}

# Runs the README's uninstall, its build/ read as `dir`, and checks that it
# leaves no file under `prefix` but man-db's index.
check_uninstalled() { # readme, build folder, prefix
    local command left
    command=$(readme_uninstall "$1") || exit
    command=${command//build\//$2/}
    sh -c "$command" || fail "the uninstall $command failed"
    left=$(find "$3" -type f ! -name index.db) || fail "cannot list $3"
    [[ -z $left ]] || fail "after $command, these are left: ${left//$'\n'/ }"
    echo "$command removed all the install put in place"
}

install_check() {
    local prefix spaced layout broken staged description installed page whatis built=$ci/install-build said reachable
    description=$(sed -n 's/^\.Nd //p' greet.1) || fail "cannot read greet.1"
    prefix=$(mktemp -d) || fail "mktemp failed"
    spaced=$(mktemp -d) || fail "mktemp failed"
    layout=$(mktemp -d) || fail "mktemp failed"
    broken=$(mktemp -d) || fail "mktemp failed"
    staged=$(mktemp -d) || fail "mktemp failed"
    # shellcheck disable=SC2064 # the folders as they are now
    trap "rm -rf '$prefix' '$spaced' '$layout' '$broken' '$staged'" EXIT
    chmod 755 "$prefix" "$broken"
    # The README's install, from a build of CI's own, configured as the
    # README's build/ is: CI writes nothing in build/.
    configure "$built" -DBUILD_TESTING=OFF
    compile "$built"
    logged "$ci/install.log" cmake --install "$built" --prefix "$prefix"
    check_installed "$prefix" bin share/man
    check_readme_install README.md "$built" "$built/install_manifest.txt" "$prefix"
    installed=$(echo Robin | "$prefix/bin/greet") || fail "the installed greet failed"
    [[ $installed == 'Please tell me your name Hello, Robin' ]] || fail "the installed greet wrote: $installed"
    echo "the installed greet greets"
    # As the README says: man finds the page once the prefix's bin is on PATH.
    page=$(env -u MANPATH PATH="$prefix/bin:$PATH" man -w greet) || fail "man does not find greet"
    [[ $page == "$prefix/share/man/man1/greet.1" ]] || fail "man finds $page, not the installed page"
    mandb -q "$prefix/share/man" || fail "mandb could not index $prefix/share/man"
    whatis=$(MANPATH=$prefix/share/man whatis greet) || fail "whatis does not know greet"
    [[ $whatis == *" - $description" ]] || fail "whatis says: $whatis"
    echo "man and whatis find the installed page: $whatis"
    if ((EUID == 0)); then
        check_man_as_nobody "$prefix" "$description"
        cp -a "$prefix/." "$broken"
        chmod 600 "$broken/share/man/man1/greet.1"
        rejects "an install whose page is rw-------" "not 644" check_installed "$broken" bin share/man
        rejects "an install whose page nobody may read" "as nobody, man" check_man_as_nobody "$broken" "$description"
        # As the README says: as another user, the default prefix refuses the
        # install. From a build that user can read wherever this clone is,
        # such as in root's home.
        reachable=$(mktemp -d) || fail "mktemp failed"
        chmod 755 "$reachable"
        cp main.cpp CMakeLists.txt greet.1 "$reachable" || fail "cannot copy the sources to $reachable"
        logged "$ci/install-reachable.log" cmake -S "$reachable" -B "$reachable/build" -DBUILD_TESTING=OFF
        logged "$ci/install-reachable-build.log" cmake --build "$reachable/build" --target greet
        if said=$(setpriv --reuid=65534 --regid=65534 --clear-groups cmake --install "$reachable/build" 2>&1); then
            rm -rf "$reachable"
            fail "as nobody, cmake --install to the default prefix succeeded: $said"
        fi
        rm -rf "$reachable"
        [[ $said == *'Permission denied'* ]] || fail "as nobody, cmake --install to the default prefix failed, but not with Permission denied: $said"
        grep -q 'fails there with Permission denied' README.md || fail "README.md no longer says an install as a user fails with Permission denied"
        echo "as nobody, the install to the default prefix fails with Permission denied, as README.md says"
    else
        echo "man as nobody, and an install as nobody: not checked, since CI does not run as root"
    fi
    # The README's uninstall, twice; then with a prefix that holds a space.
    check_uninstalled README.md "$built" "$prefix"
    check_uninstalled README.md "$built" "$prefix"
    mkdir "$spaced/a prefix" || fail "cannot make $spaced/a prefix"
    logged "$ci/install-spaced.log" cmake --install "$built" --prefix "$spaced/a prefix"
    check_installed "$spaced/a prefix" bin share/man
    check_uninstalled README.md "$built" "$spaced/a prefix"
    # And with a list that lacks the page.
    logged "$ci/install-again.log" cmake --install "$built" --prefix "$broken"
    mkdir -p "$ci/less-the-page"
    grep -v '/greet\.1$' "$built/install_manifest.txt" >"$ci/less-the-page/install_manifest.txt"
    rejects "an install list that lacks the page" "greet.1" check_uninstalled README.md "$ci/less-the-page" "$broken"
    # The README's claims, each made false.
    rejects "a README that says the default prefix is /usr" "says the default prefix is /usr;" \
        check_readme_install .ci/canaries/readme/default-prefix-usr.md "$built" "$built/install_manifest.txt" "$prefix"
    rejects "a README that says the page installs as greet.1.gz" "share/man/man1/greet.1.gz" \
        check_readme_install .ci/canaries/readme/page-gzipped.md "$built" "$built/install_manifest.txt" "$prefix"
    logged "$ci/install-again.log" cmake --install "$built" --prefix "$broken"
    rejects "a README that names build/install-manifest.txt" "install-manifest.txt" \
        check_uninstalled .ci/canaries/readme/install-manifest-misnamed.md "$built" "$broken"
    logged "$ci/install-spaced.log" cmake --install "$built" --prefix "$spaced/a prefix"
    rejects "a README whose uninstall splits a prefix with a space" "failed" \
        check_uninstalled .ci/canaries/readme/uninstall-splits-spaces.md "$built" "$spaced/a prefix"
    # build-default installs greet in programs/ and its page in manuals/man1/.
    logged "$ci/install-layout.log" cmake --install build-default --prefix "$layout"
    check_installed "$layout" programs manuals
    rejects "an install in GNUInstallDirs' default layout" "no $prefix/programs/greet" \
        check_installed "$prefix" programs manuals
    # A distribution's: build type None, staged under DESTDIR.
    echo "build-hardened (build type None), staged under DESTDIR as a distribution's package installs:"
    DESTDIR=$staged logged "$ci/install-hardened.log" cmake --install build-hardened --prefix /usr
    check_installed "$staged/usr" bin share/man
}
