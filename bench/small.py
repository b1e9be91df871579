"""The small-file setting of bench/compare: each byte tool as a whole process on a small
input to /dev/null, where starting the process is most of its cost, timed in pairs
against a reference (cat, or the same tool of another build) on one processor."""

import os
import statistics

from runs import fail, median_of, median_ratio, output_of, paired, pinned, unpin, write_whole

SIZES = [4 << 10, 64 << 10]
KIND = "text"
TOOLS = ["rlepack", "rlexpand", "evensift"]
# Untimed pairs first, so that the binaries and their libraries are in the page cache.
WARM_PAIRS = 3


def size_text(size):
    return f"{size >> 10} KiB"


def inputs(work_dir, tool):
    """Writes the small inputs (each a prefix of the text kind) and their packed forms,
    checks every tool's output on them once, and returns {size: {tool: stdin path}}."""
    out = {}
    for size in SIZES:
        plain_path = os.path.join(work_dir, f"small-{size}")
        plain = output_of([tool("make_input"), KIND, str(size)])
        if len(plain) != size:
            fail(f"make_input {KIND} gave {len(plain)} bytes, not {size}")
        write_whole(plain_path, plain)
        write_whole(plain_path + ".Z", output_of([tool("rlepack")], plain_path))
        if output_of([tool("rlexpand")], plain_path + ".Z") != plain:
            fail(f"rlexpand does not give back the {size_text(size)} input")
        if output_of([tool("evensift")], plain_path) != plain[0::2]:
            fail(f"evensift gives wrong output on the {size_text(size)} input")
        out[size] = {"rlepack": plain_path, "rlexpand": plain_path + ".Z",
                     "evensift": plain_path}
    return out


def the_cpu():
    """The processor the pairs run on: the last one usable, as the first ones are where
    a Linux machine's interrupts and housekeeping land most."""
    return max(os.sched_getaffinity(0))


def run(rows, pairs, loads):
    """Runs rows (as runs.paired takes them) `pairs` times on one processor, after
    WARM_PAIRS untimed ones, noting the load average before and after."""
    before = pinned(the_cpu())
    try:
        paired(rows, WARM_PAIRS)
        loads.append(os.getloadavg()[0])
        result = paired(rows, pairs)
        loads.append(os.getloadavg()[0])
    finally:
        unpin(before)
    return result


def against_cat(ins, paths, pairs, loads):
    """Each tool against cat on the same input, to /dev/null: {(size, tool): pairs},
    cat first in each pair."""
    rows = [((size, t), (["cat"], path, "devnull"), ([paths[t]], path, "devnull"))
            for size, by_tool in ins.items() for t, path in by_tool.items()]
    return run(rows, pairs, loads)


def old_against_new(ins, old, new, pairs, loads):
    """Each tool of the old build against the same tool of the new one: {(size, tool):
    pairs}, the old first in each pair; and cat against itself on the plain input, the
    noise that a ratio of 1.0 carries."""
    rows = []
    for size, by_tool in ins.items():
        rows.append(((size, "cat (itself)"), (["cat"], by_tool["rlepack"], "devnull"),
                     (["cat"], by_tool["rlepack"], "devnull")))
        rows += [((size, t), ([old[t]], path, "devnull"), ([new[t]], path, "devnull"))
                 for t, path in by_tool.items()]
    return run(rows, pairs, loads)


def quartiles(pairs):
    """The first and third quartile over the pairs of second / first wall time."""
    ratios = [b[0] / max(a[0], 1e-12) for a, b in pairs]
    q = statistics.quantiles(ratios, n=4)
    return q[0], q[2]


def table(result, first_name, second_name):
    """Markdown lines: for each size and tool, the paired median of second / first in
    wall time (with its quartiles), in CPU time, and each side's median wall time and
    minor faults."""
    lines = [f"| input | tool | {second_name} / {first_name}, wall (paired median) | "
             f"quartiles | CPU | {first_name} wall µs | {second_name} wall µs | "
             f"{first_name} minor faults | {second_name} minor faults |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    for (size, t), ps in result.items():
        q1, q3 = quartiles(ps)
        lines.append(f"| {size_text(size)} | {t} | {median_ratio(ps):.3f} | "
                     f"{q1:.2f} to {q3:.2f} | {median_ratio(ps, 1):.2f} | "
                     f"{median_of(ps, 0) * 1e6:.0f} | {median_of(ps, 1) * 1e6:.0f} | "
                     f"{median_of(ps, 0, 2):.0f} | {median_of(ps, 1, 2):.0f} |")
    return lines
