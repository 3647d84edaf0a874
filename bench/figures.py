"""How the report writes a figure: a spread, a ratio."""
import statistics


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
