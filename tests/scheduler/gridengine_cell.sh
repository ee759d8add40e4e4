# Sourced: a one-node Grid Engine cell under a folder of its own, and its
# end. gridengine_cell_start DIR CELL PORT starts one, named CELL, under
# SGE_ROOT DIR/root, its qmaster on PORT and its execution daemon on
# PORT + 1, its spools in DIR, with a queue test.q of 16 slots on this
# host; gridengine_cell_stop DIR kills each job's process group, then stops
# the daemons by their PID files and waits for each to end. gridengine_env
# DIR CELL PORT exports what the cell's commands need. Another cell on the
# machine, even of the same name, is left be. Needs the helpers' within,
# ended and fail.
sge=/usr/lib/gridengine

# Prints why it cannot start here and returns 1, or returns 0.
gridengine_cell_missing() {
    ((EUID == 0)) || { echo "the execution daemon needs root"; return 1; }
    local program
    for program in sge_qmaster sge_execd sge_shepherd qsub qconf spoolinit spooldefaults; do
        [[ -x $sge/$program ]] || {
            echo "$sge/$program not found (Debian: gridengine-master, gridengine-exec, gridengine-client)"
            return 1
        }
    done
}

gridengine_env() {
    export SGE_ROOT=$1/root SGE_CELL=$2 SGE_QMASTER_PORT=$3 SGE_EXECD_PORT=$(($3 + 1))
}

# The host's name to the cell: where its address names another host
# (localhost), that name, its own an alias; else the daemons would take each
# other for strangers.
gridengine_host() {
    local host address named
    host=$(hostname)
    address=$(getent ahostsv4 "$host" | awk 'NR == 1 { print $1 }')
    # A name on loopback (Debian's 127.0.1.1) is reached from 127.0.0.1.
    [[ $address != 127.* ]] || address=127.0.0.1
    named=$("$sge/gethostbyaddr" -name "$address" 2>/dev/null || true)
    if [[ -n $named && $named != "$host" ]]; then
        echo "$named $host"
    else
        echo "$host"
    fi
}

gridengine_cell_start() {
    local dir=$1 cell=$2 port=$3 root=$1/root common=$1/root/$2/common hosts host out
    mkdir -p "$common" "$dir/qmaster" "$dir/execd" "$dir/tmp"
    chmod 0755 "$dir"
    # Debian's binaries, classic spooling, no admin user.
    for sub in bin lib utilbin; do
        mkdir "$root/$sub"
        ln -s "$sge" "$root/$sub/lx-amd64"
    done
    ln -s /usr/share/gridengine/util "$root/util"
    cat >"$common/bootstrap" <<CONF
admin_user              none
default_domain          none
ignore_fqdn             true
spooling_method         classic
spooling_lib            libspoolc
spooling_params         $common;$dir/qmaster
binary_path             $root/bin
qmaster_spool_dir       $dir/qmaster
security_mode           none
listener_threads        2
worker_threads          2
scheduler_threads       1
jvm_threads             0
CONF
    hosts=$(gridengine_host)
    host=${hosts%% *}
    [[ $hosts == "$host" ]] || echo "$hosts" >"$common/host_aliases"
    echo "$host" >"$common/act_qmaster"
    (
        gridengine_env "$dir" "$cell" "$port"
        "$sge/spoolinit" classic libspoolc "$common;$dir/qmaster" init
        # Jobs of root's, no mail, the shebang counts, accounting written at
        # once, a rerun job let go as soon as its host reports the last run
        # gone (the load report's interval, 40 s by default).
        sed -e "s|^execd_spool_dir .*|execd_spool_dir        $dir/execd|" \
            -e 's|^mailer .*|mailer                 /bin/true|' \
            -e 's|^min_uid .*|min_uid                0|' \
            -e 's|^min_gid .*|min_gid                0|' \
            -e 's|^shell_start_mode .*|shell_start_mode       unix_behavior|' \
            -e 's|flush_time=[0-9:]*|flush_time=00:00:01|' \
            -e 's|^load_report_time .*|load_report_time       00:00:02|' \
            /usr/share/gridengine/default-configuration >"$dir/configuration"
        "$sge/spooldefaults" configuration "$dir/configuration"
        "$sge/spooldefaults" complexes "$root/util/resources/centry"
        "$sge/spooldefaults" usersets "$root/util/resources/usersets"
        "$sge/spooldefaults" managers root
        "$sge/spooldefaults" operators root
        gridengine_daemon sge_qmaster
        within 30 gridengine_qmaster_up || { cat "$dir/qmaster/messages" >&2; fail "the qmaster did not come up"; }
        gridengine_quietly "$sge/qconf" -as "$host"
        # A look every second.
        "$sge/qconf" -ssconf | sed -e 's/^schedule_interval .*/schedule_interval 0:0:1/' \
            -e 's/^flush_submit_sec .*/flush_submit_sec 1/' \
            -e 's/^flush_finish_sec .*/flush_finish_sec 1/' >"$dir/scheduler"
        gridengine_quietly "$sge/qconf" -Msconf "$dir/scheduler"
        # Sixteen slots; -notify's warning 5 s before the kill; a run gone
        # wrong fails at 64 MiB instead of filling the disk (a job asks for
        # more).
        "$sge/qconf" -sq | sed -e 's/^qname .*/qname test.q/' -e "s/^hostlist .*/hostlist $host/" \
            -e 's/^slots .*/slots 16/' -e 's/^shell_start_mode .*/shell_start_mode unix_behavior/' \
            -e 's/^notify .*/notify 00:00:05/' -e 's/^load_thresholds .*/load_thresholds NONE/' \
            -e 's/^pe_list .*/pe_list NONE/' -e "s|^tmpdir .*|tmpdir $dir/tmp|" \
            -e 's/^h_fsize .*/h_fsize 1G/' >"$dir/queue"
        gridengine_quietly "$sge/qconf" -Aq "$dir/queue"
        echo "-l h_fsize=64M" >"$common/sge_request"
        gridengine_daemon sge_execd
        within 60 gridengine_queue_up || {
            tail -n 20 "$dir/qmaster/messages" "$dir"/execd/*/messages >&2
            fail "the one-node cell did not come up"
        }
    )
}

gridengine_daemon() {
    env -i SGE_ROOT="$SGE_ROOT" SGE_CELL="$SGE_CELL" SGE_QMASTER_PORT="$SGE_QMASTER_PORT" \
        SGE_EXECD_PORT="$SGE_EXECD_PORT" PATH=/usr/sbin:/usr/bin:/sbin:/bin "$sge/$1"
}
gridengine_qmaster_up() { "$sge/qconf" -sh >/dev/null 2>&1; }
gridengine_queue_up() {
    [[ $("$sge/qstat" -f -q test.q 2>/dev/null | awk '$1 ~ /^test.q@/ { print $NF }') == lx-amd64 ]]
}
# COMMAND...: quiet unless it fails.
gridengine_quietly() {
    local out
    out=$("$@" 2>&1) || fail "$*: $out"
}

# A shepherd outlives its execution daemon, and the job with it, so the
# jobs go first.
gridengine_cell_stop() {
    local dir=$1 file shepherd job
    for file in "$dir"/execd/*/execd.pid; do
        [[ -s $file ]] || continue
        for shepherd in $(pgrep -P "$(cat "$file")" || true); do
            for job in $(pgrep -P "$shepherd" || true); do
                kill -KILL -- "-$job" 2>/dev/null || true
            done
        done
    done
    stop_by_pid_files "$dir"/execd/*/execd.pid "$dir/qmaster/qmaster.pid"
}
