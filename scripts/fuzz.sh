#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz": GCC with AddressSanitizer+UBSan and
# coverage callbacks, libFuzzer's runtime from Debian's clang) and runs each
# for a while on a fresh copy of its seed corpus in fuzz/corpus/, so a run
# never changes the repository. Not part of the test command.
#
#   scripts/fuzz.sh [--merge] [SECONDS-PER-TARGET] [TARGET...]
#
# SECONDS-PER-TARGET defaults to 300; the targets default to all of them.
# At most FUZZ_JOBS (default 3) targets run at once. --merge adds the inputs
# of this run that reach new coverage to fuzz/corpus/<target>/.
# Prints one summary line a target and fails when any run found a crash,
# a leak, a time-out or an out-of-memory; the inputs are kept in the run's
# folder (build/fuzz/runs/<time>/<target>/artifacts/).
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(json_strict ipc_request http_answer owner_file deep_link)
declare -A max_len=(
    [json_strict]=8192
    [ipc_request]=8192
    [http_answer]=8192
    [owner_file]=4096
    [deep_link]=4096
)

merge=0
seconds=300
targets=()
for arg in "$@"; do
    case "$arg" in
        --merge) merge=1 ;;
        -h | --help) sed -n '2,15p' "$0"; exit 0 ;;
        *[!0-9]*)
            if [[ -z "${max_len[$arg]+x}" ]]; then
                echo "fuzz.sh: unknown target $arg (targets: ${all_targets[*]})" >&2
                exit 2
            fi
            targets+=("$arg")
            ;;
        *) seconds=$arg ;;
    esac
done
((${#targets[@]} > 0)) || targets=("${all_targets[@]}")
jobs=${FUZZ_JOBS:-3}

# What the build needs, and libFuzzer's runtime, only when missing.
scripts/install-deps.sh
if ! compgen -G "$(clang -print-resource-dir)/lib/*/libclang_rt.fuzzer*.a" >/dev/null; then
    sudo_cmd=()
    if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
    "${sudo_cmd[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends libclang-rt-dev
fi

cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}")

bin=build/fuzz/fuzz
run_dir=build/fuzz/runs/$(date +%Y%m%d-%H%M%S)
mkdir -p "$run_dir"
echo "fuzz.sh: ${#targets[@]} target(s), ${seconds} s each, ${jobs} at once; logs in $run_dir"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64:malloc_context_size=20}
# abort_on_error: UBSan then ends by a signal, and libFuzzer keeps the input.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:abort_on_error=1}

run_target() {
    local target=$1 dir=$run_dir/$1
    mkdir -p "$dir/corpus" "$dir/artifacts"
    cp fuzz/corpus/"$target"/* "$dir/corpus/" 2>/dev/null || true
    local started=$SECONDS
    set +e
    "$bin/fuzz_$target" "$dir/corpus" \
        -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 -rss_limit_mb=2048 \
        -use_value_profile=1 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
        >"$dir/log" 2>&1
    echo $? >"$dir/status"
    set -e
    echo $((SECONDS - started)) >"$dir/seconds"
}

running=0
for target in "${targets[@]}"; do
    run_target "$target" &
    running=$((running + 1))
    if ((running >= jobs)); then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true

failed=0
for target in "${targets[@]}"; do
    dir=$run_dir/$target
    log=$dir/log
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    features=$( (grep -o 'ft: [0-9]*' "$log" || true) | tail -1 | cut -d' ' -f2)
    blocks=$(sed -n 's/^coverage: \([0-9]*\) blocks.*/\1/p' "$log" | tail -1)
    corpus=$(find "$dir/corpus" -type f | wc -l)
    seeds=$(find fuzz/corpus/"$target" -type f | wc -l)
    crashes=$(find "$dir/artifacts" -type f | wc -l)
    status=$(cat "$dir/status")
    if ((crashes > 0 || status != 0)); then failed=1; fi
    printf '%-12s time=%ss execs=%s blocks=%s features=%s corpus=%s (seeds %s) crashes=%s exit=%s\n' \
        "$target" "$(cat "$dir/seconds")" "${execs:-?}" "${blocks:-?}" "${features:-?}" "$corpus" "$seeds" \
        "$crashes" "$status"
    if ((crashes > 0)); then
        find "$dir/artifacts" -type f -printf '    %p\n'
    fi
done

if ((merge)); then
    for target in "${targets[@]}"; do
        before=$(find fuzz/corpus/"$target" -type f | wc -l)
        "$bin/fuzz_$target" -merge=1 -max_len="${max_len[$target]}" fuzz/corpus/"$target" "$run_dir/$target/corpus" \
            >"$run_dir/$target/merge.log" 2>&1
        after=$(find fuzz/corpus/"$target" -type f | wc -l)
        echo "merged $target: $((after - before)) new input(s) in fuzz/corpus/$target"
    done
fi

exit "$failed"
