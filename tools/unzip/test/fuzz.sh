#!/usr/bin/env bash
# Runs the central directory reader's libFuzzer target briefly from a corpus
# of archives that the test archive writer makes: plain, with links and
# metadata entries, with a comment, and with 64-bit records, beside the
# inputs that once found a fault (fuzz-regressions/). Any crash or
# sanitizer report fails the test.
#   fuzz.sh FUZZ_BINARY WORK_DIRECTORY [SECONDS]
set -euo pipefail
# Sanitizer runtimes a surrounding test run preloads belong to neither the
# fuzzer nor the archive writer.
unset LD_PRELOAD
here=$(cd "$(dirname "$0")" && pwd)
binary=$1
work=$2
seconds=${3:-10}
mkdir -p "$work/corpus" "$work/new"

if [ -z "$(ls -A "$work/corpus")" ]; then
  python3 "$here/make_archive.py" <<JSON
[
  {"path": "$work/corpus/plain.zip", "entries": [
    {"name": "Corvantis.app/", "kind": "dir"},
    {"name": "Corvantis.app/Contents/Info.plist", "data": "<plist/>"}]},
  {"path": "$work/corpus/links.zip", "comment": "corvantis", "entries": [
    {"name": "Corvantis.app/", "kind": "dir"},
    {"name": "Corvantis.app/a", "data": "a", "compress": "stored"},
    {"name": "Corvantis.app/l", "kind": "symlink", "data": "a"},
    {"name": "__MACOSX/Corvantis.app/._a", "data": "metadata"}]},
  {"path": "$work/corpus/zip64.zip", "zip64": true, "entries": [
    {"name": "Corvantis.app/", "kind": "dir"},
    {"name": "Corvantis.app/b", "data": "b"}]}
]
JSON
fi

ASAN_OPTIONS=detect_leaks=1 "$binary" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=65536 \
  -print_final_stats=1 "$work/new" "$work/corpus" "$here/fuzz-regressions"
