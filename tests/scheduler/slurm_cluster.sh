# Sourced: a one-node Slurm cluster under a folder of its own, and its end.
# slurm_cluster_start DIR NAME PORT PROCTRACK [FIRST] starts one, named NAME,
# whose controller listens on PORT and its node daemon on PORT + 1, its
# first job FIRST (1 unless given), with its
# munged, state, spool and logs in DIR; slurm_cluster_stop DIR stops each
# daemon it started, by its PID file, once its jobs have ended, and waits
# for each to end. A second
# cluster on the machine, even of the same name, is left be. Needs the
# helpers' within and ended.

# Prints why it cannot start here and returns 1, or returns 0.
slurm_cluster_missing() {
    ((EUID == 0)) || { echo "slurmd needs root"; return 1; }
    local daemon
    for daemon in munged mungekey slurmctld slurmd sbatch scontrol; do
        command -v "$daemon" >/dev/null || { echo "$daemon not found (Debian: slurm-wlm)"; return 1; }
    done
}

slurm_cluster_start() {
    local dir=$1 name=$2 port=$3 proctrack=$4 first=${5:-1}
    mkdir -p "$dir"
    mkdir -m 0755 "$dir/munge" "$dir/state" "$dir/spool" "$dir/log"
    chmod 0755 "$dir" # munged refuses a socket folder others cannot enter
    mungekey -c -k "$dir/munge/key"
    munged --key-file="$dir/munge/key" --socket="$dir/munge/socket" \
        --pid-file="$dir/munge/pid" --log-file="$dir/munge/log" --seed-file="$dir/munge/seed"
    cat >"$dir/slurm.conf" <<CONF
ClusterName=$name
FirstJobId=$first
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/$proctrack
TaskPlugin=task/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
JobAcctGatherType=jobacct_gather/none
MailProg=/bin/true
KillWait=5
ReturnToService=2
# Tasks share the node, and are started as soon as they are submitted.
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerParameters=bf_interval=1,sched_interval=1
$(slurmd -C | head -n 1 | sed 's/ RealMemory=[0-9]*//') NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP PriorityTier=1
# A job of this one requeues the test partition's jobs in its way.
PartitionName=urgent Nodes=ALL MaxTime=INFINITE State=UP PriorityTier=2
PreemptType=preempt/partition_prio
PreemptMode=REQUEUE
CONF
    # proctrack/cgroup reads this beside slurm.conf.
    printf '%s\n' CgroupPlugin=autodetect CgroupMountpoint=/sys/fs/cgroup >"$dir/cgroup.conf"
    SLURM_CONF=$dir/slurm.conf slurmctld -c -f "$dir/slurm.conf"
    SLURM_CONF=$dir/slurm.conf slurmd -f "$dir/slurm.conf"
    within 30 slurm_node_idle "$dir/slurm.conf" || {
        tail -n 20 "$dir"/log/*.log >&2
        return 1
    }
}

slurm_node_idle() { [[ $(SLURM_CONF=$1 sinfo -h -o %T 2>/dev/null) == idle ]]; }

# slurm_controller_forget DIR FIRST: the controller alone, stopped and
# started again with its state lost, its next job FIRST.
slurm_controller_forget() {
    local dir=$1 pid
    pid=$(cat "$dir/slurmctld.pid")
    kill "$pid"
    within 10 ended "$pid" || return 1
    find "$dir/state" -mindepth 1 -delete
    sed -i "s/^FirstJobId=.*/FirstJobId=$2/" "$dir/slurm.conf"
    SLURM_CONF=$dir/slurm.conf slurmctld -c -f "$dir/slurm.conf"
    within 30 slurm_node_idle "$dir/slurm.conf"
}

slurm_jobs_gone() { [[ -z $(SLURM_CONF=$1 squeue -h -o %i 2>/dev/null) ]]; }

# Its jobs go first: a job's processes outlive slurmd.
slurm_cluster_stop() {
    local dir=$1
    if [[ -s $dir/slurmctld.pid ]] && ! ended "$(cat "$dir/slurmctld.pid")"; then
        SLURM_CONF=$dir/slurm.conf scancel --user="$(id -un)" 2>/dev/null || true
        within 30 slurm_jobs_gone "$dir/slurm.conf" || true
    fi
    stop_by_pid_files "$dir/slurmd.pid" "$dir/slurmctld.pid" "$dir/munge/pid"
    # The node's own cgroups, empty once its jobs have ended.
    ! grep -q '^ProctrackType=proctrack/cgroup' "$dir/slurm.conf" 2>/dev/null ||
        rmdir /sys/fs/cgroup/*/"slurm_$(hostname -s)" 2>/dev/null || true
}
