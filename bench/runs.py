"""Running commands as whole processes for bench/compare: one timed run, one run sampled
from /proc, the paired rounds that set two commands side by side, and what the machine
was doing meanwhile."""

import datetime
import hashlib
import os
import platform
import statistics
import subprocess
import sys
import time


def note(msg):
    print(msg, file=sys.stderr, flush=True)


def fail(msg):
    print(f"compare: {msg}", file=sys.stderr, flush=True)
    sys.exit(1)


def write_whole(path, data):
    """Writes data to a new file at path in one write (finishing a short one, which a
    regular file does not give in practice)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def output_of(argv, stdin_path=None):
    """What argv writes to standard output, from stdin_path; its failure ends the run."""
    fin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    try:
        r = subprocess.run(argv, stdin=fin, stdout=subprocess.PIPE)
    finally:
        if stdin_path:
            fin.close()
    if r.returncode != 0:
        fail(f"{' '.join(argv)} ended with status {r.returncode}")
    return r.stdout


def sha(data):
    return hashlib.sha256(data).hexdigest()


def stream_sha(argv, stdin_path):
    """The SHA-256 of what argv writes from stdin_path, read as it comes, so that a
    gigabyte of output is never held whole."""
    with open(stdin_path, "rb") as fin:
        proc = subprocess.Popen(argv, stdin=fin, stdout=subprocess.PIPE)
        h = hashlib.sha256()
        while chunk := proc.stdout.read(1 << 20):
            h.update(chunk)
        proc.stdout.close()
        if proc.wait() != 0:
            fail(f"{' '.join(argv)} ended with status {proc.returncode}")
    return h.hexdigest()


def launch(argv, fin, fout, setting):
    """Starts argv reading fin and writing fout; in the pipe setting a cat drains its
    output into fout. Returns the tool's process and the drain (None outside a pipe)."""
    if setting != "pipe":
        return subprocess.Popen(argv, stdin=fin, stdout=fout), None
    tool = subprocess.Popen(argv, stdin=fin, stdout=subprocess.PIPE)
    drain = subprocess.Popen(["cat"], stdin=tool.stdout, stdout=fout)
    tool.stdout.close()
    return tool, drain


def opened(stdin_path, out_path):
    """The run's standard input and output: stdin_path (or /dev/null) and out_path,
    truncated, (or /dev/null)."""
    fin = open(stdin_path, "rb") if stdin_path else open(os.devnull, "rb")
    fout = open(out_path, "wb") if out_path else open(os.devnull, "wb")
    return fin, fout


def check_ended(argv, stdin_path, setting, status, drained, made):
    if made:
        os.unlink(made)
    if status != 0 or drained != 0:
        fail(f"{' '.join(argv)} < {stdin_path} ({setting}) ended with {status}/{drained}")


def timed(argv, stdin_path, setting, out_path=None, made=None):
    """One whole run, started straight from here: wall seconds, the tool's own CPU
    seconds (user + sys, all its threads and the children it waited for, from wait4) and
    its minor faults. In the pipe setting a cat drains the tool's output into /dev/null
    and the time runs until both have ended; in the file setting standard output is
    out_path, truncated before the clock starts. `made`, when given, is the file the run
    creates (a named output, or out_path): it is removed after the run, outside the
    time, so that every run writes a new file."""
    fin, fout = opened(stdin_path, out_path)
    with fin, fout:
        t0 = time.perf_counter()
        tool, drain = launch(argv, fin, fout, setting)
        _, wstatus, usage = os.wait4(tool.pid, 0)
        tool.returncode = os.waitstatus_to_exitcode(wstatus)
        drained = drain.wait() if drain else 0
        t1 = time.perf_counter()
    check_ended(argv, stdin_path, setting, tool.returncode, drained, made)
    return t1 - t0, usage.ru_utime + usage.ru_stime, usage.ru_minflt


def sampled_run(argv, stdin_path, setting="devnull", out_path=None, made=None):
    """The most threads the command ran at once and the most private memory it held
    (RssAnon: its own pages, not the page cache's it maps), in KiB, from its /proc status
    sampled every millisecond or so through one more run in the given setting."""
    most, private = 1, 0
    fin, fout = opened(stdin_path, out_path)
    with fin, fout:
        tool, drain = launch(argv, fin, fout, setting)
        status_path = f"/proc/{tool.pid}/status"
        while tool.poll() is None:
            try:
                with open(status_path) as f:
                    for line in f:
                        if line.startswith("Threads:"):
                            most = max(most, int(line.split()[1]))
                        elif line.startswith("RssAnon:"):
                            private = max(private, int(line.split()[1]))
            except (OSError, ValueError):
                pass
            time.sleep(0.001)
        drained = drain.wait() if drain else 0
    check_ended(argv, stdin_path, setting, tool.returncode, drained, made)
    return most, private


def paired(rows, rounds, on_round=None):
    """Runs each row's two commands side by side, `rounds` times. A row is (key, first,
    second), each command the arguments of timed() as a tuple. Within a row the two run
    back to back, the first first in even rounds and the second first in odd ones, so
    that neither gains from what the other leaves in the caches; the rows run in order
    in even rounds and in reverse in odd ones, so that a drift in the machine's speed
    favours no row. Returns {key: [(first's timed(), second's timed()), ...]}, one pair
    a round; on_round(n), when given, is called before round n."""
    out = {key: [] for key, _, _ in rows}
    for rnd in range(rounds):
        if on_round:
            on_round(rnd)
        for key, first, second in rows if rnd % 2 == 0 else rows[::-1]:
            if rnd % 2 == 0:
                a = timed(*first)
                b = timed(*second)
            else:
                b = timed(*second)
                a = timed(*first)
            out[key].append((a, b))
    return out


def median_ratio(pairs, field=0):
    """The median over the pairs of second / first in one field of timed() (0 wall
    seconds, 1 CPU seconds, 2 minor faults)."""
    return statistics.median(b[field] / max(a[field], 1e-12) for a, b in pairs)


def median_of(pairs, side, field=0):
    return statistics.median(p[side][field] for p in pairs)


def pinned(cpu):
    """Holds this process, and so every command it starts, to one processor; returns
    the set it was held to before, for unpin()."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    return before


def unpin(before):
    os.sched_setaffinity(0, before)


def cached_fraction(path):
    """The fraction of path's pages in the page cache, by mincore over a mapping of it;
    None where that cannot be asked."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                              ctypes.c_int, ctypes.c_long]
        libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
        size = os.path.getsize(path)
        if size == 0:
            return 1.0
        page = os.sysconf("SC_PAGE_SIZE")
        pages = (size + page - 1) // page
        fd = os.open(path, os.O_RDONLY)
        try:
            addr = libc.mmap(None, size, 1, 1, fd, 0)  # PROT_READ, MAP_SHARED
            if addr in (None, ctypes.c_void_p(-1).value):
                return None
            vec = ctypes.create_string_buffer(pages)
            ok = libc.mincore(addr, size, vec) == 0
            libc.munmap(addr, size)
        finally:
            os.close(fd)
        if not ok:
            return None
        return sum(b & 1 for b in vec.raw) / pages
    except (OSError, AttributeError):
        return None


def machine():
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (f"{model}, {os.cpu_count()} CPUs ({len(os.sched_getaffinity(0))} usable here), "
            f"Linux {platform.release()}")


def peak_rss(argv, stdin_path, scratch):
    """Peak RSS in KiB, through GNU time. A child's maxrss also counts what it held before
    exec, which for a child of this script would be the script's own size; started from
    the small time program it is the tool's own. None without /usr/bin/time."""
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    with open(stdin_path, "rb") as fin, open(os.devnull, "wb") as fout:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", scratch] + argv, stdin=fin,
                       stdout=fout, check=True)
    with open(scratch) as f:
        return int(f.read().split()[-1])


def conditions(command, loads, cache_before, cache_after):
    """The lines that say where and how the figures were taken."""
    def lowest(fractions):
        if not fractions:
            return "none (no large inputs)"
        known = [v for v in fractions.values() if v is not None]
        return f"{100 * min(known):.0f}%" if known else "not known (no mincore)"
    cpus = os.cpu_count() or 1
    busy = ([f"The load reached {max(loads):.1f} on {cpus} processors: the tools' "
             "threads were short of processors, so these figures are not comparable with "
             "those of a quieter run; only ratios taken side by side in this run are.", ""]
            if max(loads) >= cpus / 2 else [])
    return [f"Measured {datetime.date.today().isoformat()} on {machine()}.", "",
            f"Load average (1 min) before each round: {min(loads):.2f} to {max(loads):.2f}, "
            f"median {statistics.median(loads):.2f}; page-cache probe (mincore), the least "
            f"cached input: {lowest(cache_before)} before the first round, "
            f"{lowest(cache_after)} after the last.", ""] + busy + [
            f"Re-run: `{command.strip()}`" +
            (f" (held to processors {sorted(os.sched_getaffinity(0))} by the caller)"
             if len(os.sched_getaffinity(0)) < (os.cpu_count() or 1) else ""), ""]
