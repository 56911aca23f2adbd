# Sourced by the benchmarks that need a PostgreSQL server of their own: a server in a temporary
# folder (Unix socket only, no TCP, trust authentication, as the postgres user when run as root),
# stopped and removed at the end.
#
#   pg_server_init NAME   finds initdb and pg_ctl, makes the folder, sets pg_dir, and sets the
#                         EXIT trap that stops the server and removes pg_dir and $work
#   pg_server_start       starts it (again) on its socket in $pg_dir/sock
#   pg_server_stop        stops it
#   pg PROGRAM ARGS...    one of the server's programs, as the postgres user when root

pg_server_init() {
    local name="$1" dir
    pg_bin=""
    for dir in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k5 -rn); do
        if [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ]; then
            pg_bin="$dir"
            break
        fi
    done
    [ -n "$pg_bin" ] ||
        { echo "$name: no initdb and pg_ctl under /usr/lib/postgresql/<version>/bin" >&2; exit 2; }
    # The server's folder lies outside $work, which only its owner may enter.
    pg_dir="$(mktemp -d "${TMPDIR:-/tmp}/${name}_pg.XXXXXX")"
    mkdir "$pg_dir/sock"
    as_server_user=()
    if [ "$(id -u)" -eq 0 ]; then
        id postgres >/dev/null 2>&1 ||
            { echo "$name: running as root, but there is no postgres user" >&2; exit 2; }
        chown -R postgres: "$pg_dir"
        as_server_user=(runuser -u postgres --)
    fi
    pg_up=0
    trap pg_server_cleanup EXIT
    pg initdb -D "$pg_dir/data" -A trust -U postgres -E UTF8 --no-locale --no-sync >/dev/null
}

pg() {
    local program="$1"
    shift
    (cd "$pg_dir" && "${as_server_user[@]}" "$pg_bin/$program" "$@")
}

# The server's defaults otherwise (fsync and synchronous commit on, as on a plant's server); it
# only listens on its socket.
pg_server_start() {
    pg pg_ctl -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 30 \
        -o "-c listen_addresses='' -c unix_socket_directories='$pg_dir/sock'" start >/dev/null
    pg_up=1
}

pg_server_stop() {
    pg pg_ctl -D "$pg_dir/data" -m fast -w stop >/dev/null
    pg_up=0
}

pg_server_cleanup() {
    if ((pg_up)); then pg_server_stop || true; fi
    rm -rf "$pg_dir" "${work:-}"
}
