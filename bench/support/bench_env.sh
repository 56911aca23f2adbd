# Sourced by the benchmarks' run scripts.

# build_benchmarks SOURCE BUILD TARGET...: configures a Release build of SOURCE with the
# benchmarks (-DKIMBX_BENCH=ON) in BUILD and builds the targets with -j2.
build_benchmarks() {
    local source="$1" build="$2"
    shift 2
    local tool
    for tool in cmake ninja; do
        command -v "$tool" >/dev/null 2>&1 ||
            { echo "$tool not found (bash scripts/setup.sh installs it)" >&2; exit 2; }
    done
    echo "== building the benchmarks in $build"
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIMBX_TESTS=OFF \
        -DKIMBX_BENCH=ON >/dev/null
    ninja -C "$build" -j2 "$@"
}

# private_settings NAME: private settings and runtime folders under $work (removed at exit), so
# that a benchmark neither reads nor changes the user's settings and every run starts alike.
private_settings() {
    work="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
    trap 'rm -rf "$work"' EXIT
    mkdir -m 700 "$work/runtime"
    export XDG_CONFIG_HOME="$work/config"
    export XDG_RUNTIME_DIR="$work/runtime"
    unset KIMBX_TRACE
}

# summary_table OUTPUT HEADER...: the "summary" lines of a benchmark's OUTPUT as a table.
summary_table() {
    local output="$1"
    shift
    {
        printf '%s\t' "$@"
        printf '\n'
        grep '^summary' "$output" | cut -f2-
    } | awk -F'\t' '{ printf "%-50s %14s %14s %9s %8s  %s\n", $1, $2, $3, $4, $5, $6 }'
}
