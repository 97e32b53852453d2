# shellcheck shell=bash
# Step 8: bench/run, and bench/README.md's figures held against what it measured.

# How far a figure of bench/run's may stray beyond the range bench/README.md
# gives it. By processor time, on a 15-core machine, the default greet's
# start-up ratio ran from 2.53 to 3.08 in 14 runs alone, to 3.18 beside
# another bench/run and to 3.53 beside a CI run; the static one's from 1.02
# to 1.37. Throughput ran from 45 to 74 MB/s, and peak memory moved by 2 %.
# A figure twice or half what it should be stays well outside.
bench_tolerance=1.15

# Checks a bench/README.md's table of what it shows, and the word sizes it
# names, against bench/run's figures in `dir`: each figure lies within its
# range, widened by $bench_tolerance, and the static build starts faster
# than the default one, in the figures and in the table. The table's header
# names which column is which build.
check_bench_figures() { # bench README, bench/run's folder
    [[ -r $1 && -r $2/startup.tsv && -r $2/words.tsv ]] || fail "cannot read $1, $2/startup.tsv or $2/words.tsv"
    awk -F'\t' -v t="$bench_tolerance" '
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
                printf "%s: %s, within %s\n", what, value, cell
            else { printf "%s: %s, not within %s (give or take %d %%)\n", what, value, cell, (t - 1) * 100 + 0.5; bad = 1 }
        }
        function sizes_in(text, into,   n, i, words) {
            sub(/ MB.*/, "", text); gsub(/[^0-9]+/, " ", text); n = split(text, words, " ")
            for (i = 1; i <= n; i++) into[words[i] + 0] = 1
        }
        FILENAME ~ /startup\.tsv$/ { if (FNR > 1) ratio[$1] = $5; next }
        FILENAME ~ /words\.tsv$/ { if (FNR > 1) { n++; build[n] = $1; mb[n] = $2; speed[n] = $6; rss[n] = $5; size[$2] = 1 }; next }
        /^## / { shows = $0 == "## What it shows"; next }
        /^- \*\*Long words\*\* of / { line = $0; sub(/^- \*\*Long words\*\* of /, "", line); sizes_in(line, bullet); next }
        /^\|/ && shows {
            gsub(/ *\| */, "|"); k = split($0, c, "|")
            label = c[2]
            if (label ~ /^-+$/) next
            if (label == "measure") {
                for (i = 3; i < k; i++) if (c[i] ~ /^(default|static) build$/) { column[i] = c[i]; sub(/ build$/, "", column[i]) }
                next
            }
            split("", cell)
            for (i in column) cell[column[i]] = c[i]
            if (!("default" in cell) || !("static" in cell)) { print "the table has no column for the default build and one for the static build"; bad = 1; exit }
            if (label ~ /^start-up/) {
                for (b in cell) hold(b " start-up vs the baseline, by processor time", ratio[b], cell[b])
                range(cell["default"], dr); range(cell["static"], sr)
                if (sr["hi"] >= dr["lo"]) { print "the table has the static build start no faster than the default build"; bad = 1 }
                if (ratio["static"] >= ratio["default"]) { printf "the static greet started no faster than the default one: %s, against %s\n", ratio["static"], ratio["default"]; bad = 1 }
            } else if (label ~ /^long words?, throughput/) {
                for (i = 1; i <= n; i++) hold(build[i] " throughput, " mb[i] " MB word (MB per processor second)", speed[i], cell[build[i]])
            } else if (label ~ /^peak memory, /) {
                split("", named); sizes_in(substr(label, 14), named)
                for (s in named) {
                    covered[s]++
                    for (i = 1; i <= n; i++) if (mb[i] == s) hold(build[i] " peak memory, " s " MB word (MB)", rss[i], cell[build[i]])
                }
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

bench_check() {
    local dir=$ci/bench rows row column build label factor canary
    mkdir -p "$dir"
    logged "$dir/bench.log" bench/run
    cat "$dir/bench.log"
    check_bench_figures bench/README.md build-bench
    rejects "bench/README.md with a throughput ten times too high" "throughput" \
        check_bench_figures .ci/canaries/bench-README.md build-bench
    # Each figure of the table, twice and half what it is.
    rows=$(awk '/^## / { shows = $0 == "## What it shows" } shows && /^\| [a-z]/ && !/^\| measure/ { print NR }' bench/README.md)
    [[ -n $rows ]] || fail "bench/README.md has no table under \"## What it shows\""
    for row in $rows; do
        label=$(awk -F'|' -v row="$row" 'NR == row { gsub(/^ +| +$/, "", $2); print $2 }' bench/README.md)
        for column in 2 3; do
            build=$(awk -F'|' -v col="$column" '/^\| measure/ { gsub(/^ +| +$/, "", $(col + 1)); print $(col + 1); exit }' \
                bench/README.md)
            for factor in 2 0.5; do
                canary=$dir/README-$row-$column-$factor.md
                scaled_figure bench/README.md "$row" "$column" "$factor" >"$canary"
                rejects "bench/README.md with the $build's \"$label\" times $factor" "not within" \
                    check_bench_figures "$canary" build-bench
            done
        done
    done
    sed -E '/^\| measure/ { s/default build/@/; s/static build/default build/; s/@/static build/ }' bench/README.md \
        >"$dir/README-swapped.md"
    rejects "bench/README.md with the default and static labels swapped" \
        "the table has the static build start no faster" check_bench_figures "$dir/README-swapped.md" build-bench
    mkdir -p "$dir/swapped"
    cp build-bench/words.tsv "$dir/swapped/"
    awk -F'\t' -v OFS='\t' 'NR > 1 && $1 == "default" { $1 = "static"; print; next }
                            NR > 1 && $1 == "static" { $1 = "default" } { print }' build-bench/startup.tsv \
        >"$dir/swapped/startup.tsv"
    rejects "start-up figures in which the static greet starts slower" "started no faster" \
        check_bench_figures bench/README.md "$dir/swapped"
}
