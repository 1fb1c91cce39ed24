#!/usr/bin/env bash
# Builds the signature parsers' libFuzzer target with clang (whatever
# compiler the main build uses) and runs it briefly on a corpus of real
# Mach-O files: linked and signed by ld64.lld, universal, and signed by the
# fixture builder. Any crash or sanitizer report fails the test.
#   fuzz.sh WORK_DIRECTORY [SECONDS]
set -euo pipefail
# Sanitizer runtimes a surrounding test run preloads do not belong to the
# compiler or to the fuzzer, which brings its own.
unset LD_PRELOAD
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
work=$1
seconds=${2:-10}
mkdir -p "$work/corpus" "$work/new"

sources=(byte_source.cc macho_file.cc code_signature.cc digest.cc requirement_parser.cc)
binary="$work/fuzz_signature"
newest=$( (ls -t "$here/fuzz_signature.cc" "${sources[@]/#/$source_dir/}" "$binary" 2>/dev/null || true) | head -1)
if [ ! -x "$binary" ] || [ "$newest" != "$binary" ]; then
  clang++-14 -std=c++20 -g -O1 -D_GNU_SOURCE -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -I"$source_dir" -I"$source_dir/include" \
    "$here/fuzz_signature.cc" "${sources[@]/#/$source_dir/}" -lcrypto -o "$binary"
fi

if [ -z "$(ls -A "$work/corpus")" ]; then
  fixtures=$(mktemp -d)
  trap 'rm -rf "$fixtures"' EXIT
  node "$source_dir/fixtures/build-fixture.js" "$fixtures" >/dev/null
  node -e '
    const { link, lipo } = require(process.argv[1]);
    const dir = process.argv[2];
    const a = link(dir, "arm64", dir + "/lld-arm64");
    const x = link(dir, "x86_64", dir + "/lld-x86_64");
    lipo([a, x], dir + "/lld-universal");
  ' "$source_dir/fixtures/bundle-builder.js" "$fixtures"
  cp "$fixtures/lld-arm64" "$fixtures/lld-x86_64" "$fixtures/lld-universal" "$work/corpus/"
  cp "$fixtures/Corvantis.app/Contents/MacOS/Corvantis" "$work/corpus/app-universal"
  cp "$fixtures/Corvantis.app/Contents/Frameworks/Helper.framework/Versions/A/Helper" "$work/corpus/framework"
  printf '%s' 'identifier "com.example" and anchor apple generic and certificate leaf[subject.OU] = X' > "$work/corpus/requirement"
fi

ASAN_OPTIONS=detect_leaks=1 "$binary" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=131072 \
  -print_final_stats=1 "$work/new" "$work/corpus"
