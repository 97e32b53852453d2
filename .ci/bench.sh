# shellcheck shell=bash
# Step 8: bench/run, and bench/README.md's figures held against what it
# measured: those that hold on any machine, as bench/README.md says which.

# The tolerance is bench/README.md's own words, "give or take N %", which
# says why; CI reads it there and nowhere else.
bench_tolerance() { # bench README
    local pct
    pct=$(sed -n 's/.*give or take \([0-9][0-9]*\) %.*/\1/p' "$1" | head -n 1) || fail "cannot read $1"
    [[ -n $pct ]] || fail "$1 names no tolerance for its figures (\"give or take N %\")"
    echo "$pct"
}

# Checks bench/README.md's table against bench/run's figures in `dir`. CI
# holds only what does not depend on the processor: ratios of two things
# measured side by side in the same run (start-up against the baseline's,
# the static build's against the default's, a long word's processor time
# against a shorter one's by the same program) and peak memory against the
# word. Each lies within its range, widened by the README's tolerance; the
# static build starts faster than the default one, in the figures and in
# the table; and the table's "held by CI" column says which rows CI holds
# and which are the machine's own (times and speeds), which it reports and
# never holds. The table's header names which column is which build.
check_bench_figures() { # bench README, bench/run's folder
    local pct
    [[ -r $1 && -r $2/startup.tsv && -r $2/words.tsv ]] || fail "cannot read $1, $2/startup.tsv or $2/words.tsv"
    pct=$(bench_tolerance "$1") || exit
    awk -F'\t' -v pct="$pct" '
        function range(cell, r) {   # "about X ..." or "A to B ..." -> r["lo"], r["hi"]
            if (match(cell, /[0-9.]+ to [0-9.]+/)) {
                split(substr(cell, RSTART, RLENGTH), parts, / to /); r["lo"] = parts[1]; r["hi"] = parts[2]
            } else if (match(cell, /about [0-9.]+/)) {
                r["lo"] = r["hi"] = substr(cell, RSTART + 6, RLENGTH - 6)
            } else { print "cannot read a range in: " cell; bad = 1; return 0 }
            return 1
        }
        function hold(what, value, cell,   r) {
            if (!range(cell, r)) return
            if (value >= r["lo"] / t && value <= r["hi"] * t)
                printf "%s: %.3g, within %s\n", what, value, cell
            else { printf "%s: %.3g, not within %s (give or take %d %%)\n", what, value, cell, pct; bad = 1 }
        }
        function mid(a, k,   i, j, x) {
            for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { x = a[j]; a[j] = a[j - 1]; a[j - 1] = x }
            return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
        }
        # The median over the rounds of the ratio of p'"'"'s processor time to q'"'"'s.
        function ratio(p, q,   r, a) {
            for (r = 1; r <= rounds; r++) a[r] = cpu[p, r] / cpu[q, r]
            return mid(a, rounds)
        }
        function sizes_in(text, into,   n, i, words) {
            sub(/ MB.*/, "", text); gsub(/[^0-9]+/, " ", text); n = split(text, words, " ")
            for (i = 1; i <= n; i++) into[words[i] + 0] = 1
        }
        function held(label, yes) {
            if (yes && c[heldcol] !~ /^yes/) { print "CI holds \"" label "\", but the table says: " c[heldcol]; bad = 1 }
            if (!yes && c[heldcol] !~ /^no/) { print "\"" label "\" is the machine'"'"'s own, which CI does not hold, but the table says: " c[heldcol]; bad = 1 }
            return yes
        }
        BEGIN { t = 1 + pct / 100 }
        FILENAME ~ /startup\.tsv$/ { if (FNR > 1) { cpu[$1, $2] = $4; if ($2 > rounds) rounds = $2 }; next }
        FILENAME ~ /words\.tsv$/ { if (FNR > 1) { n++; build[n] = $1; mb[n] = $2; rss[n] = $5; size[$2] = 1; time[$1, $2] = $4 }; next }
        /^## / { shows = $0 == "## What it shows"; next }
        /^- \*\*Long words\*\* of / { line = $0; sub(/^- \*\*Long words\*\* of /, "", line); sizes_in(line, bullet); next }
        /^\|/ && shows {
            gsub(/ *\| */, "|"); k = split($0, c, "|")
            label = c[2]
            if (label ~ /^-+$/) next
            if (label == "measure") {
                for (i = 3; i < k; i++) {
                    if (c[i] ~ /^(default|static) build$/) { column[i] = c[i]; sub(/ build$/, "", column[i]) }
                    if (c[i] == "held by CI") heldcol = i
                }
                next
            }
            split("", cell)
            for (i in column) cell[column[i]] = c[i]
            if (!("default" in cell) || !("static" in cell) || !heldcol) { print "the table has no column for the default build, one for the static build and one that says what CI holds"; bad = 1; exit }
            if (label ~ /^start-up, processor time vs the baseline/) {
                if (!held(label, 1)) next
                for (b in cell) hold(b " start-up vs the baseline, by processor time", ratio(b, "baseline"), cell[b])
                range(cell["default"], dr); range(cell["static"], sr)
                if (sr["hi"] >= dr["lo"]) { print "the table has the static build start no faster than the default build"; bad = 1 }
            } else if (label ~ /^start-up, processor time vs the default build/) {
                held(label, 1)
                hold("static start-up vs the default build, by processor time", ratio("static", "default"), cell["static"])
                if (ratio("static", "default") >= 1) { printf "the static greet started no faster than the default one: %.3g times its processor time\n", ratio("static", "default"); bad = 1 }
            } else if (match(label, /^processor time, [0-9]+ MB word vs [0-9]+ MB/)) {
                held(label, 1)
                split("", named); sizes_in(label, named); split(label, w, /[^0-9]+/)
                big = w[2] + 0; small = w[3] + 0
                if (!((big in size) && (small in size))) { print "the table names a word that bench/run does not measure: " label; bad = 1; next }
                for (b in cell) hold(b " processor time, " big " MB word vs " small " MB", time[b, big] / time[b, small], cell[b])
            } else if (label ~ /^peak memory vs the word, /) {
                held(label, 1)
                split("", named); sizes_in(substr(label, 26), named)
                for (s in named) {
                    covered[s]++
                    for (i = 1; i <= n; i++) if (mb[i] == s) hold(build[i] " peak memory vs a " s " MB word", rss[i] / s, cell[build[i]])
                }
            } else if (label ~ /^(start-up, processor time|long words, throughput)/) {
                held(label, 0)
                print "not held, the machine'"'"'s own: " label
            } else { print "CI does not know how to hold this row against bench/run: " label; bad = 1 }
        }
        END {
            if (bad && !length(column)) exit 1
            for (s in size) {
                if (covered[s] != 1) { print "the table gives peak memory for a " s " MB word " covered[s] + 0 " times, not once"; bad = 1 }
                if (!(s in bullet)) { print "bench/run measures a " s " MB word, which the Long words item does not name"; bad = 1 }
            }
            for (s in covered) if (!(s in size)) { print "the table names a " s " MB word, which bench/run does not measure"; bad = 1 }
            for (s in bullet) if (!(s in size)) { print "the Long words item names a " s " MB word, which bench/run does not measure"; bad = 1 }
            if (n == 0) { print "bench/run measured no word"; bad = 1 }
            if (rounds == 0) { print "bench/run measured no start-up"; bad = 1 }
            exit bad
        }' "$2/startup.tsv" "$2/words.tsv" "$1" || fail "$1's figures do not hold against bench/run's (above)"
}

# `readme` with the figures of the table's row `row` (its line number) and
# column `column` (from 1, the measure's) multiplied by `factor`.
scaled_figure() { # readme, row, column, factor
    awk -v row="$2" -v col="$3" -v f="$4" -F'|' -v OFS='|' '
        NR == row { cell = $(col + 1); out = ""
                    while (match(cell, /[0-9]+(\.[0-9]+)?/)) {
                        out = out substr(cell, 1, RSTART - 1) sprintf("%g", substr(cell, RSTART, RLENGTH) * f)
                        cell = substr(cell, RSTART + RLENGTH) }
                    $(col + 1) = out cell }
        { print }' "$1"
}

# The rows of the table that CI holds: their line numbers.
held_rows() { # bench README
    awk -F'|' '/^## / { shows = $0 == "## What it shows" }
               shows && /^\| measure/ { for (i = 2; i < NF; i++) if ($i ~ /^ *held by CI *$/) col = i; next }
               shows && /^\| [a-z]/ && col && $col ~ /^ *yes/ { print NR }' "$1"
}

# bench/README.md held against bench/run's figures in `dir`, and each fault
# planted in it, or in those figures, rejected.
hold_bench() { # bench/run's folder
    local figures=$1 dir=$ci/bench rows row column build label factor canary
    mkdir -p "$dir"
    check_bench_figures bench/README.md "$figures"
    # Each figure that CI holds, twice and half what it is.
    rows=$(held_rows bench/README.md)
    [[ -n $rows ]] || fail "bench/README.md has no row that CI holds under \"## What it shows\""
    for row in $rows; do
        label=$(awk -F'|' -v row="$row" 'NR == row { gsub(/^ +| +$/, "", $2); print $2 }' bench/README.md)
        for column in 2 3; do
            build=$(awk -F'|' -v col="$column" '/^\| measure/ { gsub(/^ +| +$/, "", $(col + 1)); print $(col + 1); exit }' \
                bench/README.md)
            # A cell with no figure, as the default build's against itself.
            awk -F'|' -v row="$row" -v col="$column" 'NR == row && $(col + 1) ~ /[0-9]/ { found = 1 } END { exit !found }' \
                bench/README.md || continue
            for factor in 2 0.5; do
                canary=$dir/README-$row-$column-$factor.md
                scaled_figure bench/README.md "$row" "$column" "$factor" >"$canary"
                rejects "bench/README.md with the $build's \"$label\" times $factor" "not within" \
                    check_bench_figures "$canary" "$figures"
            done
        done
    done
    sed -E '/^\| long words, throughput/ s/\| no:[^|]*\|$/| yes: side by side |/' bench/README.md \
        >"$dir/README-holds-throughput.md"
    rejects "bench/README.md that says CI holds the throughput" "is the machine's own, which CI does not hold" \
        check_bench_figures "$dir/README-holds-throughput.md" "$figures"
    sed 's/give or take [0-9]* %/give or take a little/' bench/README.md >"$dir/README-no-tolerance.md"
    rejects "bench/README.md that names no tolerance" "names no tolerance" \
        check_bench_figures "$dir/README-no-tolerance.md" "$figures"
    sed -E '/^\| measure/ { s/default build/@/; s/static build/default build/; s/@/static build/ }' bench/README.md \
        >"$dir/README-swapped.md"
    rejects "bench/README.md with the default and static labels swapped" \
        "the table has the static build start no faster" check_bench_figures "$dir/README-swapped.md" "$figures"
    rm -rf "$dir/swapped"
    mkdir -p "$dir/swapped"
    cp "$figures/words.tsv" "$dir/swapped/"
    awk -F'\t' -v OFS='\t' 'NR > 1 && $1 == "default" { $1 = "static"; print; next }
                            NR > 1 && $1 == "static" { $1 = "default" } { print }' "$figures/startup.tsv" \
        >"$dir/swapped/startup.tsv"
    rejects "start-up figures in which the static greet starts slower" "started no faster" \
        check_bench_figures bench/README.md "$dir/swapped"
}

bench_check() {
    mkdir -p "$ci/bench"
    logged "$ci/bench/bench.log" bench/run
    cat "$ci/bench/bench.log"
    hold_bench build-bench
}
