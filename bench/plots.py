"""The benchmark's plots, as SVG beside its report: the blind window on
each machine, and each event's latency on the board."""
import os

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

# The same figures give the same file: no date, fixed element ids.
matplotlib.rcParams["svg.hashsalt"] = "usb-signal-relay"
matplotlib.rcParams["svg.fonttype"] = "none"
SAVE = {"metadata": {"Date": None}, "bbox_inches": "tight"}
LABELS = {"relay": "relay", "floor": "floor (system())", "shell": "shell loop",
          "direct": "floor without a shell"}


def shares(window):
    gaps = sorted(window["arrived"], key=float)
    return [float(gap) for gap in gaps], [window["arrived"][gap] / window["trials"]
                                          for gap in gaps]


def window_plot(results, userlands, board, path):
    figure, axes = plt.subplots(figsize=(7, 4))
    for userland, result in results.items():
        for build, window in result["windows"].items():
            relay = "x86-64" if build == "host" else "ARM under qemu-arm"
            axes.plot(*shares(window), marker=".",
                      label=f"{userlands[userland].split(':')[0]}: {relay}")
    if board:
        axes.plot(*shares(board["window"]), marker="o", linewidth=2,
                  label=f"the {board['name']} board (counted instructions)")
    axes.set_title("A second event of one kind, offered after a gap", fontsize="medium")
    axes.set_xscale("symlog", linthresh=10)
    axes.set_xlabel("gap between two events of one kind (ms)")
    axes.set_ylabel("share of second events caught")
    axes.set_ylim(-0.05, 1.05)
    axes.grid(True, alpha=0.3)
    axes.legend(fontsize="small")
    figure.savefig(path, **SAVE)
    plt.close(figure)


def latency_plot(board, path):
    figure, axes = plt.subplots(figsize=(7, 4))
    for name, label in LABELS.items():
        latencies = sorted(value for round_ in board["rounds"]
                           for value in round_[name]["latencies"])
        shares_ = [(i + 1) / len(latencies) for i in range(len(latencies))]
        axes.step(latencies, shares_, where="post", label=label)
    axes.set_title("Each event, handed over until PagoraApp holds its signal", fontsize="medium")
    axes.set_xlabel("latency (ms of the board's counted time)")
    axes.set_ylabel("share of events at most that")
    axes.grid(True, alpha=0.3)
    axes.legend(fontsize="small")
    figure.savefig(path, **SAVE)
    plt.close(figure)


def write(directory, results, userlands, board):
    """The plots into DIRECTORY; their file names."""
    written = [os.path.join(directory, "bench-window.svg")]
    window_plot(results, userlands, board, written[0])
    if board:
        written.append(os.path.join(directory, "bench-latency.svg"))
        latency_plot(board, written[1])
    return written
