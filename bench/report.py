#!/usr/bin/env python3
"""Turns the benchmark binary's JSON output into one table (figure, library, baseline,
ratio), notes on what the numbers rest on, the goals, and a plot of the latency
distributions.

Usage: report.py RESULTS_JSON SAMPLES_DIR OUT_DIR PASS
Writes OUT_DIR/table.txt and, when matplotlib is there, OUT_DIR/latency.png.
Exits 1 when a benchmark reported an error or a figure is missing.
"""
import json
import os
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        # "burst/4096/iterations:1/manual_time" -> "burst/4096"
        key = b["name"].split("/iterations:")[0]
        runs[key] = b
    return data.get("context", {}), runs


def fmt_ns(ns):
    if ns is None:
        return "-"
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.1f us" % (ns / 1e3)
    return "%d ns" % round(ns)


def fmt_rate(r):
    if r is None:
        return "-"
    if r >= 1e6:
        return "%.2f M/s" % (r / 1e6)
    if r >= 1e3:
        return "%.1f k/s" % (r / 1e3)
    return "%.0f /s" % r


def fmt_count(n, unit=""):
    if n is None:
        return "-"
    return ("%d" % round(n)) + unit


def fmt_fraction(n):
    return "-" if n is None else "%.2f" % n


def ratio(lib, base):
    if lib is None or base is None:
        return "-"
    if base == 0:
        return "1.00x" if lib == 0 else "inf"
    return "%.2fx" % (lib / base)


class Report:
    def __init__(self, runs):
        self.runs = runs
        self.rows = []
        self.errors = []
        self.goals = []
        self.notes = []

    def get(self, key, counter):
        run = self.runs.get(key)
        if run is None:
            self.errors.append("%s: did not run" % key)
            return None
        if run.get("error_occurred"):
            message = "%s: %s" % (key, run.get("error_message", "error"))
            if message not in self.errors:
                self.errors.append(message)
            return None
        value = run.get(counter)
        if value is None:
            self.errors.append("%s: no counter %s" % (key, counter))
        return value

    def row(self, name, lib, base, fmt, value_ratio=None):
        r = value_ratio if value_ratio is not None else ratio(lib, base)
        self.rows.append((name, fmt(lib), fmt(base), r))
        return None if lib is None or base is None or base == 0 else lib / base

    def table(self):
        widths = [max(len(r[i]) for r in self.rows + [("name", "library", "baseline", "ratio")])
                  for i in range(4)]
        lines = []
        header = ("name", "library", "baseline", "ratio")
        for r in [header] + self.rows:
            lines.append("  ".join([r[0].ljust(widths[0])] +
                                   [r[i].rjust(widths[i]) for i in range(1, 4)]).rstrip())
        return "\n".join(lines)


def build(runs, pass_name):
    rep = Report(runs)
    g = rep.get

    # Latency: write to return, medians and 99th percentiles.
    lat = {k: (g("latency", k + "_p50_ns"), g("latency", k + "_p99_ns"))
           for k in ("library", "transport", "handoff")}
    r_handoff = rep.row("latency-vs-handoff", lat["library"][0], lat["handoff"][0], fmt_ns)
    rep.row("latency-vs-handoff-p99", lat["library"][1], lat["handoff"][1], fmt_ns)
    r_transport = rep.row("latency-vs-transport", lat["library"][0], lat["transport"][0], fmt_ns)
    rep.row("latency-vs-transport-p99", lat["library"][1], lat["transport"][1], fmt_ns)

    # Bursts: events per second from the median burst.
    r_burst = None
    for n in (1, 16, 256, 4096):
        key = "burst/%d" % n
        r = rep.row("burst-%d" % n, g(key, "library_events_per_s"), g(key, "bare_events_per_s"),
                    fmt_rate)
        if n == 4096:
            r_burst = r

    # Idle: one window with no event.
    idle = {}
    for label, key in (("running", "idle/library/paused:0"), ("paused", "idle/library/paused:1")):
        cpu, wake = g(key, "cpu_ns"), g(key, "wakeups")
        idle[label] = (cpu, wake)
        rep.row("idle-%s-cpu" % label, cpu, g("idle/bare", "cpu_ns"), fmt_ns)
        rep.row("idle-%s-wakeups" % label, wake, g("idle/bare", "wakeups"), fmt_count)

    # Start and stop.
    rep.row("start-to-first-reading", g("start", "library_p50_ns"), g("start", "bare_p50_ns"),
            fmt_ns)
    rep.row("run-cleanup-cycle", g("cycle", "library_p50_ns"), g("cycle", "bare_p50_ns"), fmt_ns)
    rep.row("instance-cycle", g("cycle", "instance_p50_ns"), g("cycle", "bare_p50_ns"), fmt_ns)
    growth = {}
    for label, kind in (("cycle", "library"), ("instance-cycle", "instance")):
        t, f, m = (g("cycle", kind + "_thread_growth"), g("cycle", kind + "_fd_growth"),
                   g("cycle", kind + "_rss_growth_kib"))
        growth[label] = (t, f, m)
        rep.row("%s-thread-growth" % label, t, g("cycle", "bare_thread_growth"), fmt_count)
        rep.row("%s-fd-growth" % label, f, g("cycle", "bare_fd_growth"), fmt_count)
        rep.row("%s-rss-growth" % label, m, g("cycle", "bare_rss_growth_kib"),
                lambda v: fmt_count(v, " KiB"))

    # Scale: N readers, N events, until all returned.
    for n in (1, 4, 16):
        key = "scale/readers:%d" % n
        rep.row("scale-%d-readers" % n, g(key, "library_all_p50_ns"), g(key, "handoff_all_p50_ns"),
                fmt_ns)

    # The library in client processes of the sensor daemon.
    r_xproc = rep.row("xproc-latency-vs-handoff", g("xproc-latency", "library_p50_ns"),
                      g("xproc-latency", "bare_p50_ns"), fmt_ns)
    rep.row("xproc-latency-vs-handoff-p99", g("xproc-latency", "library_p99_ns"),
            g("xproc-latency", "bare_p99_ns"), fmt_ns)
    restart_p50 = g("restart", "library_p50_ns")
    restart_max = g("restart", "library_max_ns")
    restarts = g("restart", "restarts")
    rep.row("restart-recovery", restart_p50, g("restart", "bare_p50_ns"), fmt_ns)
    rep.row("restart-recovery-max", restart_max, g("restart", "bare_max_ns"), fmt_ns)
    # Every pass runs the full process counts, so the row names hold in each.
    r_fanout = {}
    for n in (64, 256):
        key = "fanout/%d" % n
        r_fanout[n] = rep.row("fanout-%d" % n, g(key, "library_p50_ns"), g(key, "bare_p50_ns"),
                              fmt_ns)
    connect_key = "clients-connect/512"
    r_connect = rep.row("clients-512-connect", g(connect_key, "library_last_p50_ns"),
                        g(connect_key, "bare_last_p50_ns"), fmt_ns)
    daemon_wake = g("daemon-process", "daemon_wakeups")
    daemon_cpu = g("daemon-process", "daemon_cpu_ns")
    rep.row("daemon-idle-wakeups", daemon_wake, g("daemon-process", "bare_wakeups"), fmt_count)
    rep.row("daemon-idle-cpu", daemon_cpu, g("daemon-process", "bare_cpu_ns"), fmt_ns)
    cpu_per_sample = (g("daemon-cpu", "daemon_ns_per_sample"), g("daemon-cpu", "bare_ns_per_sample"))
    r_cpu = rep.row("daemon-cpu-per-sample", cpu_per_sample[0], cpu_per_sample[1], fmt_ns)
    steady = (g("daemon-cpu-steady", "daemon_ns_per_sample"), g("daemon-cpu-steady", "bare_ns_per_sample"))
    r_steady = rep.row("daemon-cpu-per-sample-8-steady", steady[0], steady[1], fmt_ns)
    client_rss = g("daemon-process", "client_rss_kib")
    bare_rss = g("daemon-process", "bare_rss_kib")
    rss_added = None if client_rss is None or bare_rss is None else client_rss - bare_rss
    rep.row("client-rss-added", client_rss, bare_rss, lambda v: fmt_count(v, " KiB"),
            value_ratio="-" if rss_added is None else "+%d KiB" % rss_added)

    # als-dbus on the bus, beside iio-sensor-proxy on the same emulated sensor where that is
    # installed; without it the baseline column says so.
    have_peer = bool(g("dbus", "peer_installed"))
    no_peer = None if have_peer else "no peer"

    def peer(counter):
        return g("dbus", counter) if have_peer else None

    dbus_first = (g("dbus", "ours_first_p50_ns"), peer("peer_first_p50_ns"))
    dbus_first_max = g("dbus", "ours_first_max_ns")
    dbus_change = (g("dbus", "ours_change_mean_ns"), peer("peer_change_mean_ns"))
    dbus_idle = g("dbus", "ours_idle_wakeups")
    rep.row("dbus-first-level", dbus_first[0], dbus_first[1], fmt_ns, value_ratio=no_peer)
    rep.row("dbus-first-level-max", dbus_first_max, peer("peer_first_max_ns"), fmt_ns,
            value_ratio=no_peer)
    r_dbus_change = rep.row("dbus-change-seen", dbus_change[0], dbus_change[1], fmt_ns,
                            value_ratio=no_peer)
    rep.row("dbus-change-seen-p95", g("dbus", "ours_change_p95_ns"), peer("peer_change_p95_ns"),
            fmt_ns, value_ratio=no_peer)
    rep.row("dbus-idle-wakeups", dbus_idle, peer("peer_idle_wakeups"), fmt_count,
            value_ratio=no_peer)

    # als-backlight's controller on the simulated day, against the curve on every reading.
    bl_ours = g("backlight", "controller_writes_per_hour")
    bl_naive = g("backlight", "naive_writes_per_hour")
    r_backlight = rep.row("backlight-writes-per-hour", bl_ours, bl_naive,
                          lambda v: "-" if v is None else "%.1f /h" % v,
                          value_ratio=None if bl_ours is None or not bl_naive
                          else "%.4fx" % (bl_ours / bl_naive))
    bl_max = g("backlight", "max_brightness")
    bl_final = (g("backlight", "controller_final"), g("backlight", "naive_final"))
    bl_final_gap = (None if None in bl_final or not bl_max
                    else 100.0 * abs(bl_final[0] - bl_final[1]) / bl_max)

    # Notes.
    cycles = g("cycle", "cycles")
    samples = g("latency", "samples")
    rep.notes.append("pass: %s; latency: %s trials per subject; cycles: %s"
                     % (pass_name, fmt_count(samples), fmt_count(cycles)))
    rep.notes.append("write call alone (median): publish() %s, bare send() %s"
                     % (fmt_ns(g("latency", "library_write_p50_ns")),
                        fmt_ns(g("latency", "transport_write_p50_ns"))))
    for n in (256, 4096):
        key = "burst/%d" % n
        rep.notes.append(
            "burst-%d: library %s (publishBurst alone %s, worker on CPU %s, asleep %s times), "
            "bare %s (sends alone %s, reader on CPU %s); dropped %s"
            % (n, fmt_ns(g(key, "library_p50_ns")), fmt_ns(g(key, "library_write_p50_ns")),
               fmt_ns(g(key, "worker_cpu_p50_ns")), fmt_count(g(key, "worker_sleeps_p50")),
               fmt_ns(g(key, "bare_p50_ns")), fmt_ns(g(key, "bare_write_p50_ns")),
               fmt_ns(g(key, "bare_reader_cpu_p50_ns")), fmt_count(g(key, "dropped"))))
    rep.notes.append(
        "socket pair for %s-byte records: default send buffer %s bytes holds %s records, "
        "forced (SO_SNDBUFFORCE 8 MiB) %s bytes holds %s"
        % (fmt_count(g("socket-capacity", "record_bytes")),
           fmt_count(g("socket-capacity", "default_sndbuf_bytes")),
           fmt_count(g("socket-capacity", "default_records")),
           fmt_count(g("socket-capacity", "forced_sndbuf_bytes")),
           fmt_count(g("socket-capacity", "forced_records"))))
    for n in (4, 16):
        key = "scale/readers:%d" % n
        rep.notes.append("scale-%d-readers: first reader back after %s (library) / %s (handoff); "
                         "one event alone released %s of %d (library) / %s (handoff)"
                         % (n, fmt_ns(g(key, "library_first_p50_ns")),
                            fmt_ns(g(key, "handoff_first_p50_ns")),
                            fmt_count(g(key, "library_released_by_one_event")), n,
                            fmt_count(g(key, "handoff_released_by_one_event"))))
    lines = g("cycle", "log_lines")
    if lines is not None:
        rep.notes.append("log lines the library wrote in the whole run: %d (counted, not printed; "
                         "one per worker start)" % lines)
    rep.notes.append("start: ALSCleanup after the first reading %s, bare stop %s"
                     % (fmt_ns(g("start", "library_cleanup_p50_ns")),
                        fmt_ns(g("start", "bare_cleanup_p50_ns"))))
    wrong = sum(int(g(k, c) or 0) for k, c in (
        ("latency", "library_wrong_values"), ("latency", "handoff_wrong_values"),
        ("latency", "transport_wrong_values"), ("start", "wrong_values"),
        ("xproc-latency", "acked_wrong_values")))
    wrong += sum(int(g(k, c) or 0) for k in ("xproc-latency", "fanout/64", "fanout/256")
                 for c in ("library_wrong_values", "bare_wrong_values"))
    rep.notes.append("readings that returned another value than the one written: %d" % wrong)
    rep.notes.append("xproc-latency: %s trials each" % fmt_count(g("xproc-latency", "samples")))
    for n in (64, 256):
        key = "fanout/%d" % n
        rep.notes.append("fanout-%d: %s client processes, %s trials each, first reader back after "
                         "%s (library) / %s (bare)"
                         % (n, fmt_count(g(key, "clients")), fmt_count(g(key, "samples")),
                            fmt_ns(g(key, "library_first_p50_ns")),
                            fmt_ns(g(key, "bare_first_p50_ns"))))
    rep.notes.append("clients-512-connect: %s processes started at once, %s trials each; the "
                     "median client read after %s (library, the real daemon with its default "
                     "limits) / %s (bare)"
                     % (fmt_count(g(connect_key, "clients")), fmt_count(g(connect_key, "trials")),
                        fmt_ns(g(connect_key, "library_median_p50_ns")),
                        fmt_ns(g(connect_key, "bare_median_p50_ns"))))
    rep.notes.append("xproc-latency against the bare two hops with each record acknowledged first "
                     "on a socket to the bench, as the worker acknowledges each event before the "
                     "handoff: %s, library %s (median)"
                     % (fmt_ns(g("xproc-latency", "acked_p50_ns")),
                        ratio(g("xproc-latency", "library_p50_ns"),
                              g("xproc-latency", "acked_p50_ns"))))
    rep.notes.append("restart-recovery: %s restarts each, fastest %s (library) / %s (bare)"
                     % (fmt_count(restarts), fmt_ns(g("restart", "library_min_ns")),
                        fmt_ns(g("restart", "bare_min_ns"))))
    rep.notes.append("daemon-cpu-per-sample: the median of %s windows: %s samples delivered in %s "
                     "(bare %s); wake-ups per sample of all the daemon's threads %s, of the bare "
                     "process %s"
                     % (fmt_count(g("daemon-cpu", "windows")),
                        fmt_count(g("daemon-cpu", "daemon_samples")),
                        fmt_ns(g("daemon-cpu", "window_ns")),
                        fmt_count(g("daemon-cpu", "bare_samples")),
                        fmt_fraction(g("daemon-cpu", "daemon_wakeups_per_sample")),
                        fmt_fraction(g("daemon-cpu", "bare_wakeups_per_sample"))))
    rep.notes.append("daemon-cpu-per-sample-8-steady: %s clients, the median of %s windows of %s "
                     "samples in %s, %s readings sent to them in all the windows; wake-ups per "
                     "sample of all the daemon's threads %s"
                     % (fmt_count(g("daemon-cpu-steady", "clients")),
                        fmt_count(g("daemon-cpu-steady", "windows")),
                        fmt_count(g("daemon-cpu-steady", "samples")),
                        fmt_ns(g("daemon-cpu-steady", "window_ns")),
                        fmt_count(g("daemon-cpu-steady", "readings_in_window")),
                        fmt_fraction(g("daemon-cpu-steady", "daemon_wakeups_per_sample"))))
    client_anon = g("daemon-process", "client_anon_kib")
    bare_anon = g("daemon-process", "bare_anon_kib")
    rep.notes.append("client-rss-added: of it anonymous %s KiB (%s against %s); the client has "
                     "%s threads; the idle daemon %s threads over %s"
                     % ("-" if client_anon is None or bare_anon is None
                        else fmt_count(client_anon - bare_anon), fmt_count(client_anon, " KiB"),
                        fmt_count(bare_anon, " KiB"),
                        fmt_count(g("daemon-process", "client_threads")),
                        fmt_count(g("daemon-process", "daemon_threads")),
                        fmt_ns(g("daemon-process", "window_ns"))))

    rep.notes.append(
        "dbus: als-dbus (a client of als-sensord) against %s, on %s, sampling at %s Hz; "
        "%s first levels (median, and max), %s changes (mean, and p95), idle over %s"
        % ("iio-sensor-proxy" if have_peer else "no iio-sensor-proxy (not installed: its side "
           "is not measured)",
           "an IIO light sensor emulated by umockdev" if g("dbus", "emulated") else
           "a fake IIO tree (umockdev-run missing)",
           fmt_count(g("dbus", "rate_hz")), fmt_count(g("dbus", "first_trials")),
           fmt_count(g("dbus", "changes")), fmt_ns(g("dbus", "window_ns"))))

    rep.notes.append(
        "backlight: %s readings over %s simulated hours on a scale of %s; the controller's %s "
        "ramps end at %s, the naive one at %s; the two apart by %.2f %% of the scale on average, "
        "%.1f %% at most after the first settle"
        % (fmt_count(g("backlight", "readings")), fmt_count(g("backlight", "hours")),
           fmt_count(bl_max), fmt_count(g("backlight", "controller_ramps")),
           fmt_count(bl_final[0]), fmt_count(bl_final[1]),
           g("backlight", "mean_gap_percent") or 0, g("backlight", "max_gap_percent") or 0))

    # Goals (information only; nothing here fails a run).
    def goal(text, ok):
        rep.goals.append("%-58s %s" % (text, "-" if ok is None else ("met" if ok else "MISSED")))

    goal("latency within 1.2x of the handoff (median): %s" % ratio(lat["library"][0], lat["handoff"][0]),
         None if r_handoff is None else r_handoff <= 1.2)
    goal("latency against the bare transport (median): %s" % ratio(lat["library"][0], lat["transport"][0]),
         None)
    goal("burst-4096 at least 0.5x of the bare read loop: %s"
         % ("-" if r_burst is None else "%.2fx" % r_burst),
         None if r_burst is None else r_burst >= 0.5)
    for label in ("running", "paused"):
        cpu, wake = idle[label]
        goal("idle %s: no wake-ups, no CPU (%s, %s wake-ups)" % (label, fmt_ns(cpu), fmt_count(wake)),
             None if cpu is None or wake is None else (cpu == 0 and wake == 0))
    for label in ("cycle", "instance-cycle"):
        t, f, m = growth[label]
        known = None not in (t, f, m)
        goal("%s: no growth over %s cycles (threads %s, fds %s, RSS %s KiB)"
             % (label, fmt_count(cycles), fmt_count(t), fmt_count(f), fmt_count(m)),
             None if not known else (t == 0 and f == 0 and m <= 64))
    goal("xproc latency within 1.2x of the bare two hops (median): %s"
         % ratio(g("xproc-latency", "library_p50_ns"), g("xproc-latency", "bare_p50_ns")),
         None if r_xproc is None else r_xproc <= 1.2)
    goal("restart recovery at most 300 ms (p50 %s, max %s)" % (fmt_ns(restart_p50),
                                                               fmt_ns(restart_max)),
         None if restart_max is None else restart_max <= 300e6)
    for n in (64, 256):
        goal("fanout-%d within 1.5x of the bare sockets (median): %s"
             % (n, "-" if r_fanout[n] is None else "%.2fx" % r_fanout[n]),
             None if r_fanout[n] is None else r_fanout[n] <= 1.5)
    goal("clients-512-connect: all 512 served (%s)"
         % ("-" if r_connect is None else "%.2fx of the bare processes" % r_connect),
         None if r_connect is None else True)
    goal("daemon idle with no listener: no wake-ups (%s)" % fmt_count(daemon_wake),
         None if daemon_wake is None else daemon_wake == 0)
    goal("dbus first level at most 50 ms (median %s, max %s)"
         % (fmt_ns(dbus_first[0]), fmt_ns(dbus_first_max)),
         None if dbus_first_max is None else dbus_first_max <= 50e6)
    goal("dbus change seen no later than iio-sensor-proxy's (mean): %s"
         % ("no peer" if not have_peer else "-" if r_dbus_change is None
            else "%.2fx" % r_dbus_change),
         None if r_dbus_change is None else r_dbus_change <= 1.0)
    goal("dbus idle with no claim: no wake-ups (%s)" % fmt_count(dbus_idle),
         None if dbus_idle is None else dbus_idle == 0)
    goal("backlight writes at most 0.1x of the naive ones: %s"
         % ("-" if r_backlight is None else "%.4fx" % r_backlight),
         None if r_backlight is None else r_backlight <= 0.1)
    goal("backlight's final level within 2 %% of the naive one's: %s"
         % ("-" if bl_final_gap is None else "%.1f %%" % bl_final_gap),
         None if bl_final_gap is None else bl_final_gap <= 2.0)
    goal("daemon CPU per sample within 1.2x of the bare sampler: %s"
         % ("-" if r_cpu is None else "%.2fx" % r_cpu),
         None if r_cpu is None else r_cpu <= 1.2)
    goal("daemon CPU per sample, 8 clients in steady light, within 1.2x of a bare reader: %s"
         % ("-" if r_steady is None else "%.2fx" % r_steady),
         None if r_steady is None else r_steady <= 1.2)
    return rep


def plot(samples_dir, out_path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    series = []
    for name, label in (("library", "library (ALSReadSensor)"),
                        ("handoff", "baseline (b): epoll + read + condvar handoff"),
                        ("transport", "baseline (a): epoll + read")):
        path = os.path.join(samples_dir, "latency-%s.txt" % name)
        if not os.path.exists(path):
            continue
        with open(path) as f:
            values = sorted(int(line) / 1000.0 for line in f if line.strip())
        if values:
            series.append((label, values))
    if not series:
        return False
    fig, ax = plt.subplots(figsize=(8, 4.5), dpi=110)
    for label, values in series:
        n = len(values)
        ys = [(i + 1) / n for i in range(n)]
        median = values[n // 2]
        ax.step(values, ys, where="post", label="%s, median %.1f us" % (label, median))
    ax.set_xscale("log")
    # The far tail (scheduler stalls of the machine) would squeeze the rest; 99.9% is shown.
    low = min(v[0] for _, v in series)
    high = max(v[min(len(v) - 1, int(len(v) * 0.999))] for _, v in series)
    ax.set_xlim(low * 0.9, high * 1.3)
    ax.set_xlabel("write to reader's return (us, log scale)")
    ax.set_ylabel("fraction of trials")
    ax.set_title("Event-to-reader latency, %d trials each" % len(series[0][1]))
    ax.axhline(0.5, color="grey", lw=0.5, ls=":")
    ax.axhline(0.99, color="grey", lw=0.5, ls=":")
    ax.grid(True, which="both", lw=0.3, alpha=0.5)
    ax.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(out_path)
    plt.close(fig)
    return True


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    results, samples_dir, out_dir, pass_name = sys.argv[1:]
    context, runs = load(results)
    rep = build(runs, pass_name)
    text = [rep.table(), "", "notes:"]
    text += ["  " + n for n in rep.notes]
    text += ["", "goals (medians; information only):"]
    text += ["  " + g for g in rep.goals]
    if rep.errors:
        text += ["", "errors:"] + ["  " + e for e in rep.errors]
    text += ["", "machine: %s CPUs at %s MHz, load average %s; %s" % (
        context.get("num_cpus", "?"), context.get("mhz_per_cpu", "?"),
        " ".join("%.2f" % x for x in context.get("load_avg", [])), context.get("date", ""))]
    out = "\n".join(text) + "\n"
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "table.txt"), "w") as f:
        f.write(out)
    sys.stdout.write(out)
    png = os.path.join(out_dir, "latency.png")
    if plot(samples_dir, png):
        print("plot: %s" % png)
    else:
        print("plot: skipped (matplotlib missing or no samples)")
    return 1 if rep.errors else 0


if __name__ == "__main__":
    sys.exit(main())
