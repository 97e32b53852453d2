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

# Checks that the README's uninstall, xargs rm with the install's list of
# files on its input, leaves no file under `prefix` but man-db's index.
check_uninstalled() { # prefix, the install's list
    local left
    xargs rm <"$2" || fail "xargs rm < $2 failed"
    left=$(find "$1" -type f ! -name index.db) || fail "cannot list $1"
    [[ -z $left ]] || fail "after xargs rm < $2, these are left: ${left//$'\n'/ }"
    echo "xargs rm < $2 removed all the install put in place"
}

install_check() {
    local prefix layout broken staged description installed page whatis left
    description=$(sed -n 's/^\.Nd //p' greet.1) || fail "cannot read greet.1"
    prefix=$(mktemp -d) || fail "mktemp failed"
    layout=$(mktemp -d) || fail "mktemp failed"
    broken=$(mktemp -d) || fail "mktemp failed"
    staged=$(mktemp -d) || fail "mktemp failed"
    # shellcheck disable=SC2064 # the folders as they are now
    trap "rm -rf '$prefix' '$layout' '$broken' '$staged'" EXIT
    chmod 755 "$prefix" "$broken"
    # The README's install, from build/.
    logged "$ci/install.log" cmake --install build --prefix "$prefix"
    check_installed "$prefix" bin share/man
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
    else
        echo "man as nobody: not checked, since CI does not run as root"
    fi
    # The README's uninstall; then the same with a list that lacks the page.
    check_uninstalled "$prefix" build/install_manifest.txt
    logged "$ci/install-again.log" cmake --install build --prefix "$broken"
    grep -v '/greet\.1$' build/install_manifest.txt >"$ci/install_manifest-less-the-page.txt"
    rejects "an install list that lacks the page" "greet.1" \
        check_uninstalled "$broken" "$ci/install_manifest-less-the-page.txt"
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
