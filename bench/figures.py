"""How the report writes a figure: a spread, a ratio, the rows both halves
show."""
import statistics

# Every target the report checks, in one table: the bound each figure must
# stay within.
TARGETS = {
    "latency/floor": 1.05,  # this PC, the relay's latency over the floor's
    "relay PSS KiB": 320,
    "tree PSS/shell": 0.9,  # the device's userland, the whole tree's
    "board latency/floor": 1.02,
    "board tree CPU/floor": 1.02,
    # The launcher's start and stop: the shell launcher it replaced took
    # 2,310 and 5,930 ms.
    "board start ms": 500,
    "board stop ms": 1000,
    "board steps off": 0.10,  # the steps' sum against the measured event
    "board boots apart %": 2,  # two boots, on every figure
}


# The rows that both halves of the report show, as the same figure on this
# PC and on the board: (label, key, form).
LATENCY_ROW = ("latency, median of a round (ms)", "latency", "{:.2f}")
PSS_ROW = ("PSS of the candidate's own processes (KiB)", "pss", "{:.0f}")
PSS_TREE_ROW = ("PSS of the whole tree (KiB)", "pss_tree", "{:.0f}")


def spread(values, form):
    """median (min–max)"""
    low, mid, high = min(values), statistics.median(values), max(values)
    return f"{form.format(mid)} ({form.format(low)}–{form.format(high)})"


def ratio(rounds, key, other):
    """The median over rounds of the per-round ratio."""
    ratios = [r["relay"][key] / r[other][key] for r in rounds if r[other][key]]
    return statistics.median(ratios) if ratios else float("nan")


def times(value):
    return f"{value:.2f}x"
