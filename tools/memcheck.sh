#!/usr/bin/env bash
# Runs the test suite with the library under valgrind's memcheck, and again
# with a copy of the library built with AddressSanitizer and
# UndefinedBehaviorSanitizer.  Either pass fails on an invalid read or write,
# a use of uninitialised memory, a definitely or indirectly lost block, or a
# sanitizer report whose stack involves the library (Corvane.so, CorvaneExt.so, their sources)
# or the native test helper; R's own noise is not counted.
#
# Usage: tools/memcheck.sh [all|valgrind|asan] [FILTER]
#   FILTER is a regular expression on test file names (as for run-tests.R).
#   MEMCHECK_OUT=DIR keeps the logs in DIR (default: a temporary folder,
#   removed on success).  VALGRIND_EXTRA adds options to valgrind (for
#   instance --track-origins=yes, to see where an uninitialised value came from).
# .C calls run with R's guard bytes around every argument (R_C_BOUNDS_CHECK),
# so an over- or under-run of an argument also fails the .C call itself.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-all}
filter=${2:-}
case "$mode" in all|valgrind|asan) ;; *) echo "usage: $0 [all|valgrind|asan] [FILTER]" >&2; exit 2 ;; esac

keep=${MEMCHECK_OUT:-}
out=${keep:-$(mktemp -d)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
status=0
cd "$top"
export R_C_BOUNDS_CHECK=yes

# Frames that belong to the package: the shared library, its C++ sources
# (built with -g, so frames name the file), its namespace, the test helper.
pkg_re='Corvane(Ext)?\.so|corvane_test_helper|corvane::|/src/(bridge|numerics|model|parallel|sampler|corvaneext)/|\.cpp:[0-9]+'

# count_vg LOG...: prints the valgrind error and leak records that involve
# the package and returns their number in the variable vg_count.
count_vg() {
  vg_count=$(awk -v re="$pkg_re" '
    function flush() {
      if (rec != "" && relevant && rec ~ re) { n++; print rec > "/dev/stderr" }
      rec = ""; relevant = 0
    }
    /^==[0-9]+== *$/ { flush(); next }
    /^==[0-9]+== / {
      line = $0; sub(/^==[0-9]+== /, "", line)
      # a line that is not indented (a stack frame or an address note)
      # starts a new record, also without a blank line before it
      if (line !~ /^[ \t]/) flush()
      if (rec == "") {
        if (line ~ /^(Invalid (read|write|free)|Mismatched free|Conditional jump or move depends on uninitialised|Use of uninitialised value|Syscall param .* uninitialised|Source and destination overlap|Argument .* of function .* has a fishy)/ ||
            line ~ /are (definitely|indirectly) lost in loss record/) relevant = 1
      }
      rec = rec "\n" line
    }
    END { flush(); print n + 0 }' "$@" 2>"$out/valgrind-findings.txt")
}

run_valgrind() {
  local lib="$out/lib-valgrind" start end rc=0
  bash tools/install.sh "$lib" >/dev/null
  rm -f "$out"/vg.*.log
  start=$(date +%s)
  CORVANE_UNDER_VALGRIND=1 R -d "valgrind --tool=memcheck --error-exitcode=101 --leak-check=full \
--show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
--num-callers=30 --log-file=$out/vg.%p.log ${VALGRIND_EXTRA:-}" \
    --vanilla -q -f tools/run-tests.R --args "$lib" "$filter" > "$out/valgrind-tests.txt" 2>&1 || rc=$?
  end=$(date +%s)
  count_vg "$out"/vg.*.log
  tail -n 3 "$out/valgrind-tests.txt"
  # The exit code is valgrind's 101 as soon as R's own noise counts, so the
  # records that involve the package decide, and the suite's closing line
  # tells whether it ran to its end.  R's guard-byte errors are memory
  # errors too.  Other test failures are listed but do not fail this pass:
  # valgrind's floating-point emulation is not bit-exact (a last-bit
  # difference in a uint64-to-double conversion has been seen), and the
  # plain run of the suite (make test) decides those.
  if ! grep -Eq '^[0-9]+ passed, [0-9]+ failed' "$out/valgrind-tests.txt"; then
    echo "memcheck (valgrind): the test run did not finish (exit $rc); see $out/valgrind-tests.txt"
    status=1
  fi
  if grep -Eq 'array (over|under)-run' "$out/valgrind-tests.txt"; then
    echo "memcheck (valgrind): R's guard bytes caught an over- or under-run:"
    grep -E 'array (over|under)-run' "$out/valgrind-tests.txt" | sort -u | head -20
    status=1
  fi
  if grep -Eq '^[0-9]+ passed, [1-9][0-9]* failed' "$out/valgrind-tests.txt"; then
    echo "memcheck (valgrind): note: tests failing under valgrind only (not counted):"
    grep -E "^(Failure|Error) \(" "$out/valgrind-tests.txt" | sort -u | head -20
  fi
  if [ "$vg_count" -ne 0 ]; then
    echo "memcheck (valgrind): $vg_count error/leak record(s) involve the package:"
    cat "$out/valgrind-findings.txt"
    status=1
  fi
  echo "memcheck (valgrind): $vg_count package records, $((end - start)) s"
}

run_asan() {
  local lib="$out/lib-asan" start end rc=0 asan_rt mk reports
  asan_rt=$(gcc -print-file-name=libasan.so)
  if [ ! -e "$asan_rt" ]; then echo "memcheck (asan): no libasan for gcc" >&2; status=1; return; fi
  asan_rt=$(readlink -f "$asan_rt")
  mk="$out/Makevars.asan"
  cat > "$mk" <<'EOF'
PKG_CXXFLAGS += -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
PKG_CFLAGS += -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
PKG_LIBS += -fsanitize=address,undefined
EOF
  R_MAKEVARS_USER="$mk" bash tools/install.sh "$lib" >/dev/null
  rm -f "$out"/asan.* "$out"/ubsan.*
  start=$(date +%s)
  # R itself is not instrumented: the runtime is preloaded, leaks are left
  # to valgrind (R keeps its heap until exit), huge requests return NULL so
  # that the library's own allocation-failure path runs.
  R_MAKEVARS_USER="$mk" LD_PRELOAD="$asan_rt" \
    ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=0:detect_odr_violation=0:log_path=$out/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$out/ubsan" \
    Rscript tools/run-tests.R "$lib" "$filter" > "$out/asan-tests.txt" 2>&1 || rc=$?
  end=$(date +%s)
  tail -n 3 "$out/asan-tests.txt"
  # Reports go to the log files or, for UBSan next to ASan, to stderr: a
  # report runs from its first line to the next blank line.
  reports=$(awk -v re="$pkg_re" '
    /runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: AddressSanitizer/ {
      if (rec != "" && rec ~ re) { n++; print rec > "/dev/stderr" }
      rec = $0; next }
    rec != "" && /^[[:space:]]*$/ { if (rec ~ re) { n++; print rec > "/dev/stderr" }; rec = ""; next }
    rec != "" { rec = rec "\n" $0 }
    END { if (rec != "" && rec ~ re) { n++; print rec > "/dev/stderr" }; print n + 0 }' \
    "$out/asan-tests.txt" $(ls "$out"/asan.* "$out"/ubsan.* 2>/dev/null) 2>"$out/asan-findings.txt")
  [ "$reports" -eq 0 ] || head -c 20000 "$out/asan-findings.txt"
  if [ "$rc" -ne 0 ]; then
    echo "memcheck (asan): the test suite failed or a sanitizer stopped it (exit $rc); see $out/asan-tests.txt"
    status=1
  fi
  if [ "$reports" -ne 0 ]; then
    echo "memcheck (asan): $reports sanitizer report(s) involve the package"
    status=1
  fi
  echo "memcheck (asan/ubsan): $reports package reports, $((end - start)) s"
}

case "$mode" in
  all) run_valgrind; run_asan ;;
  valgrind) run_valgrind ;;
  asan) run_asan ;;
esac

if [ "$status" -eq 0 ]; then
  echo "memcheck: passed"
  [ -n "$keep" ] || rm -rf "$out"
else
  echo "memcheck: FAILED (logs in $out)"
fi
exit "$status"
