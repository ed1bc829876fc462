"""The processes a test started, found through /proc: what lies below a
process, how to name it in a report and how to stop it for good. A runner
that becomes a child subreaper keeps a daemon that detached itself among
its descendants, so a daemon a test left running is found as well."""
import ctypes
import os
import pwd
import signal
import time

_PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Orphans below this process (a daemon that detached, the engine
    processes of a killed daemon) become its children instead of init's.
    Such an orphan that ends stays a zombie until this process ends:
    descendants() leaves zombies out."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def _stat(pid):
    """(state, parent pid, start time) of a process, or None once it is gone."""
    # Read without Python's file objects: a scan reads every process's.
    try:
        fd = os.open("/proc/%d/stat" % pid, os.O_RDONLY)
        try:
            data = os.read(fd, 4096)
        finally:
            os.close(fd)
    except OSError:
        return None
    # The command name may hold blanks and parentheses: the fields follow
    # the last ")".
    fields = data[data.rindex(b")") + 2:].split()
    return fields[0].decode(), int(fields[1]), int(fields[19])


def descendants(root=None):
    """The live processes below root (this process by default), zombies left
    out, as {pid: start time}: the start time tells a process from a later
    one that got the same pid."""
    root = os.getpid() if root is None else root
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = _stat(int(name))
            if stat and stat[0] not in ("Z", "X"):
                children.setdefault(stat[1], []).append((int(name), stat[2]))
    found, todo = {}, [root]
    while todo:
        for pid, start in children.get(todo.pop(), []):
            found[pid] = start
            todo.append(pid)
    return found


def parents(pids):
    """{pid: parent pid} of those of the processes that still exist."""
    found = {}
    for pid in pids:
        stat = _stat(pid)
        if stat:
            found[pid] = stat[1]
    return found


def alive(pid, start=None):
    """True while the process runs (a zombie has ended); with start, only
    while it is that very process."""
    stat = _stat(pid)
    return stat is not None and stat[0] not in ("Z", "X") and (start is None or stat[2] == start)


def command_line(pid):
    """The process's command line, its arguments joined by blanks ("" once
    it is gone)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def leads_group(pid):
    """True when the process leads a process group of its own."""
    try:
        return os.getpgid(pid) == pid
    except ProcessLookupError:
        return False


def describe(pid):
    """The process as a report names it: pid, user and command line."""
    command = command_line(pid)
    uid = None
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Uid:"):
                    uid = int(line.split()[2])  # the effective one
    except OSError:
        pass
    if uid is None:
        return "%d (ended)" % pid
    try:
        user = pwd.getpwuid(uid).pw_name
    except KeyError:
        user = str(uid)
    if len(command) > 300:
        command = command[:300] + "..."
    return "%d (%s): %s" % (pid, user, command or "?")


def kill(pid, group=False):
    """SIGKILL to the process, or to its process group; quiet when gone."""
    try:
        if group:
            os.killpg(pid, signal.SIGKILL)
        else:
            os.kill(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def stop(processes, timeout=10.0):
    """Kills the processes ({pid: start time}) and waits, bounded, until
    none runs; True when none does."""
    for pid, start in processes.items():
        if alive(pid, start):
            kill(pid)
    deadline = time.monotonic() + timeout
    while any(alive(pid, start) for pid, start in processes.items()):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def settle(find, timeout=15.0):
    """What find() returns once it is empty or the time is up: processes on
    their way out (a relay after SIGTERM, the engine processes of a daemon
    that was killed) get time to end."""
    deadline = time.monotonic() + timeout
    found = find()
    while found and time.monotonic() < deadline:
        time.sleep(0.1)
        found = find()
    return found
