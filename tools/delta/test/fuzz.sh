#!/usr/bin/env bash
# Builds the delta reader's libFuzzer target with clang (whatever compiler
# the main build uses) and runs it briefly on a corpus of real deltas made
# by corvantis-delta from small bundles. Any crash, hang or sanitizer
# report fails the test.
#   fuzz.sh WORK_DIRECTORY CORVANTIS_DELTA [SECONDS]
set -euo pipefail
# Sanitizer runtimes a surrounding test run preloads belong to neither the
# compiler nor the fuzzer, which brings its own.
unset LD_PRELOAD
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../src" && pwd)
top=$(cd "$here/../../.." && pwd)
work=$1
program=$2
seconds=${3:-10}
mkdir -p "$work/corpus" "$work/new"

sources=(delta_format.c delta_reader.c bundle_rules.c frame_reader.c patcher.c payload.c page_hashes.c)
common_sources=(bundle_names.c name_table.c resolved_path.c full_io.c)
binary="$work/fuzz_delta"
newest=$( (ls -t "$here/fuzz_delta.c" "${sources[@]/#/$source_dir/}" "${common_sources[@]/#/$top/common/}" "$binary" 2>/dev/null || true) | head -1)
if [ ! -x "$binary" ] || [ "$newest" != "$binary" ]; then
  clang-14 -std=c17 -g -O1 -D_GNU_SOURCE -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -I"$source_dir" -I"$top/common" -I"$top/platform/commoncrypto/include" \
    "$here/fuzz_delta.c" "${sources[@]/#/$source_dir/}" "${common_sources[@]/#/$top/common/}" \
    "$top/platform/commoncrypto/sha256.c" \
    -lzstd -lcrypto -o "$binary"
fi

if [ -z "$(ls -A "$work/corpus")" ]; then
  trees=$(mktemp -d)
  trap 'rm -rf "$trees"' EXIT
  node -e '
    const { writeTree } = require(process.argv[1]);
    const dir = process.argv[2];
    const code = Buffer.alloc(20000);
    for (let i = 0; i < code.length; i++) code[i] = (i * 131) & 0xff;
    const moved = Buffer.concat([Buffer.from("inserted"), code]);
    writeTree(dir + "/a/Corvantis.app", { "Contents/MacOS/Corvantis": code, "Contents/Info.plist": "<plist/>", "Contents/l": { link: "Info.plist" } });
    writeTree(dir + "/b/Corvantis.app", { "Contents/MacOS/Corvantis": moved, "Contents/Info.plist": "<plist/>", "Contents/new.txt": "new", "Contents/l": { link: "new.txt" } });
  ' "$here/fixtures.js" "$trees"
  "$program" create "$trees/a/Corvantis.app" "$trees/b/Corvantis.app" "$work/corpus/small" >/dev/null
  node "$top/platform/security/fixtures/build-fixture.js" "$trees/signed" >/dev/null
  mkdir -p "$trees/empty/Corvantis.app"
  "$program" create "$trees/empty/Corvantis.app" "$trees/signed/Corvantis.app" "$work/corpus/signed" >/dev/null
fi

ASAN_OPTIONS=detect_leaks=1 "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=1024 -max_len=65536 \
  -print_final_stats=1 "$work/new" "$work/corpus"
