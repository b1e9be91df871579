"""bench/compare --vs OLD_BIN_DIR: the byte tools of an old build against this build's,
every row of the chosen settings timed in pairs, and each one's private memory."""

import hashlib
import os
import statistics
import subprocess

import small
from runs import (cached_fraction, conditions, fail, median_of, median_ratio, note, paired,
                  sampled_run, stream_sha)

# The control rows: cat against itself in each setting.
CONTROLS = {"cat", "cat > G"}
# Runs sampled from /proc for each command and setting; the most they saw stands, as
# one sampler that wakes each millisecond can miss the peak of a run of 12 ms.
SAMPLED_RUNS = 3


def swap(argv, new, old):
    """argv with every tool of the new build put in place by that of the old one."""
    by_path = {new[t]: old[t] for t in old}
    return [by_path.get(x, x) for x in argv]


def file_sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def plan_inputs(plan, old):
    """The (tool, input) pairs of the plan that check_old runs, each once: those to
    /dev/null, which read every input the other settings read."""
    return sorted({(label.split()[0], path) for _, s, label, _, path, _, _ in plan
                   if label.split()[0] in old and s in ("devnull", "big")})


def check_old(a, tool_inputs, new, old):
    """Checks the old tools once on each (tool, input): rlexpand and evensift give what
    this build's give (which were checked against the input), and what the old rlepack
    makes unpacks, by this build's rlexpand, to its input."""
    scratch = os.path.join(a.work_dir, "old-packed")
    for tool, path in tool_inputs:
        if tool == "rlepack":
            with open(path, "rb") as fin, open(scratch, "wb") as fout:
                if subprocess.run([old[tool]], stdin=fin, stdout=fout).returncode != 0:
                    fail(f"{old[tool]} < {path} failed")
            ok = stream_sha([new["rlexpand"]], scratch) == file_sha(path)
            os.unlink(scratch)
        else:
            ok = stream_sha([old[tool]], path) == stream_sha([new[tool]], path)
        if not ok:
            fail(f"{old[tool]} gives wrong output on {os.path.basename(path)}")


def rows_of(plan, new, old):
    """The pairs to time: for each row of the plan of our tools, (key, old command, new
    command); for each cat row but the synced one, cat against itself."""
    rows = []
    for kind, s, label, argv, path, out, made in plan:
        if label in CONTROLS:
            rows.append(((s, kind, label), (argv, path, s, out, made),
                         (argv, path, s, out, made)))
        elif label.split()[0] in old:
            rows.append(((s, kind, label), (swap(argv, new, old), path, s, out, made),
                         (argv, path, s, out, made)))
    return rows


def memory(rows):
    """{key: ((old threads, old RssAnon KiB), (new threads, new RssAnon KiB))} for every
    row but the controls, each the most seen over SAMPLED_RUNS runs of each, old and new
    alternating."""
    out = {}
    for key, first, second in rows:
        if key[2] in CONTROLS:
            continue
        seen = [[1, 0], [1, 0]]
        for _ in range(SAMPLED_RUNS):
            for side, cmd in enumerate((first, second)):
                most, kib = sampled_run(*cmd)
                seen[side] = [max(seen[side][0], most), max(seen[side][1], kib)]
        out[key] = tuple(tuple(x) for x in seen)
    return out


def run(a, command, new, old, plan, inputs):
    """Checks the old tools, times every row of the plan old against new and the small
    setting too when chosen, samples their memory, and writes vs.md."""
    if os.path.realpath(os.path.dirname(old["rlepack"])) == \
            os.path.realpath(os.path.dirname(new["rlepack"])):
        note("note: the old and the new tools are the same files; every ratio is noise")
    check_old(a, plan_inputs(plan, old), new, old)
    rows = rows_of(plan, new, old)
    cache_before = {path: cached_fraction(path) for path in inputs}
    loads = []

    def on_round(rnd):
        loads.append(os.getloadavg()[0])
        note(f"round {rnd + 1}/{a.rounds}, load {loads[-1]:.2f}")

    timed_pairs = paired(rows, a.rounds, on_round) if rows else {}
    if rows:
        loads.append(os.getloadavg()[0])
    cache_after = {path: cached_fraction(path) for path in inputs}
    few = None
    if "small" in a.settings:
        note(f"small setting, {a.pairs} pairs on processor {small.the_cpu()}")
        ins = small.inputs(a.work_dir, lambda t: new[t])
        check_old(a, [(t, path) for by_tool in ins.values() for t, path in by_tool.items()],
                  new, old)
        few = small.old_against_new(ins, old, new, a.pairs, loads)
    note("sampling memory")
    mem = memory(rows)
    lines = conditions(command, loads, cache_before, cache_after)
    lines.append(f"Old tools: `{os.path.dirname(old['rlepack'])}`; new tools: "
                 f"`{os.path.dirname(new['rlepack'])}`.")
    lines.append("")
    lines += table(a, timed_pairs, mem)
    if few:
        lines.append(f"Small setting, `tool < F > /dev/null` on the first bytes of the "
                     f"{small.KIND} input (rlexpand on their packed form), {a.pairs} pairs of "
                     f"old and new back to back in alternate order, on processor "
                     f"{small.the_cpu()} alone; cat against itself is the noise:")
        lines.append("")
        lines += small.table(few, "old", "new")
        lines.append("")
    text = "\n".join(lines)
    print(text)
    os.makedirs(a.out_dir, exist_ok=True)
    out_path = os.path.join(a.out_dir, "vs.md")
    with open(out_path, "w") as f:
        f.write("# bench/compare --vs results\n\n" + text)
    note(f"wrote {out_path}")


def table(a, timed_pairs, mem):
    """The rows' lines: new / old in wall and CPU time (paired medians, with the wall
    ratios' quartiles), each side's median wall time and minor faults, and each side's
    threads and private memory; then the range of the ratios beside the controls'."""
    if not timed_pairs:
        return []
    lines = [f"Each row {a.rounds} pairs, old and new back to back in alternate order, the "
             "rows interleaved, every other round in reverse; ratios are new / old in time "
             "(below 1.0 the new build is faster), the median of each pair's ratio; wall "
             "ms and minor faults are medians; threads and private RSS (RssAnon, the most "
             f"seen over {SAMPLED_RUNS} sampled runs each, in the row's setting) are old / "
             "new. Inputs of "
             f"{a.size / 2**20:.0f} MiB, {a.big_size / 2**20:.0f} MiB in the big setting.", "",
             "| setting | input | tool | new / old, wall | quartiles | CPU | old ms | new ms | "
             "minor faults | threads | private RSS MiB |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    ours, controls = [], []
    for key, ps in timed_pairs.items():
        s, kind, label = key
        ratio = median_ratio(ps)
        (controls if label in CONTROLS else ours).append((ratio, key))
        q = statistics.quantiles([b[0] / max(x[0], 1e-12) for x, b in ps], n=4)
        cells = [s, kind, label + (" (itself)" if label in CONTROLS else ""), f"{ratio:.3f}",
                 f"{q[0]:.2f} to {q[2]:.2f}", f"{median_ratio(ps, 1):.2f}",
                 f"{median_of(ps, 0) * 1e3:.1f}", f"{median_of(ps, 1) * 1e3:.1f}",
                 f"{median_of(ps, 0, 2):.0f} / {median_of(ps, 1, 2):.0f}"]
        if key in mem:
            (t_old, k_old), (t_new, k_new) = mem[key]
            cells += [f"{t_old} / {t_new}", f"{k_old / 1024:.1f} / {k_new / 1024:.1f}"]
        else:
            cells += ["", ""]
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    if ours:
        lo, hi = min(ours), max(ours)
        lines.append(f"New / old over the tools' rows: {lo[0]:.3f} ({' '.join(lo[1])}) to "
                     f"{hi[0]:.3f} ({' '.join(hi[1])}), median "
                     f"{statistics.median(r for r, _ in ours):.3f}.")
    if controls:
        lines.append(f"cat against itself: {min(controls)[0]:.3f} to {max(controls)[0]:.3f}.")
    lines.append("")
    return lines
