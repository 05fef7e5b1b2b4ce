#!/usr/bin/env python3
"""Turns the benchmarks' JSON output into bench/results.md (figures, ratios, targets, then the
hand-written bench/findings.md) and the scaling plots bench/plots/*.png (gnuplot). Run by
bench/run; the measuring is the programs' job.

usage: report.py [--e2e-only] RESULTS_DIR BENCH_DIR

With --e2e-only, only the end-to-end section of an existing results.md is written anew, from
RESULTS_DIR/e2e (bench/e2e/run's output).
"""
import datetime
import json
import os
import platform
import re
import subprocess
import sys


def load(results_dir, program):
    """Benchmark runs of one program by name (iteration and time suffixes dropped), or {}."""
    path = os.path.join(results_dir, program + ".json")
    if not os.path.exists(path):
        return {}, {}
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for run in data.get("benchmarks", []):
        if run.get("run_type") == "aggregate" or run.get("error_occurred"):
            continue
        name = re.sub(r"/(iterations|min_time):[0-9.]+|/manual_time", "", run["run_name"])
        runs[name] = run
    return runs, data.get("context", {})


def ns(run):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
    return run["real_time"] * scale


def fmt(value, digits=0):
    return "—" if value is None else f"{value:,.{digits}f}"


def verdict(ok):
    return "met" if ok else "**missed**"


def pop_rows(runs, label):
    """The pops case's rows (pops, raw puts, ratio) and its ratio, or None when it did not run."""
    pops, raw = runs.get("BM_PopsDueInOneSecond"), runs.get("BM_RawPutSameBodies")
    if not pops or not raw:
        return None
    pop_rate, raw_rate = 100000 / (ns(pops) / 1e9), 100000 / (ns(raw) / 1e9)
    return ([[label, fmt(ns(pops) / 1e9, 1), fmt(pop_rate)],
             ["raw puts of the same bodies", fmt(ns(raw) / 1e9, 1), fmt(raw_rate)],
             ["ratio", "", fmt(pop_rate / raw_rate, 2)]], pop_rate / raw_rate)


class Report:
    def __init__(self, results_dir, bench_dir):
        self.results_dir = results_dir
        self.plots_dir = os.path.join(bench_dir, "plots")
        os.makedirs(self.plots_dir, exist_ok=True)
        self.lines = []
        self.targets = []
        self.context = {}

    def add(self, *lines):
        self.lines.extend(lines)

    def table(self, header, rows):
        self.add("| " + " | ".join(header) + " |", "|" + "---|" * len(header))
        for row in rows:
            self.add("| " + " | ".join(row) + " |")
        self.add("")

    def plot(self, name, title, xlabel, ylabel, series):
        """series: list of (label, [(x, y), ...]); log-log lines with points, one PNG."""
        data_path = os.path.join(self.results_dir, name + ".dat")
        with open(data_path, "w") as f:
            for label, points in series:
                f.write(f"# {label}\n")
                for x, y in points:
                    f.write(f"{x} {y}\n")
                f.write("\n\n")
        plots = ", ".join(
            f"'{data_path}' index {i} with linespoints lw 2 pt 7 title '{label}'"
            for i, (label, points) in enumerate(series) if points)
        if not plots:
            return
        script = "\n".join([
            "set terminal pngcairo size 900,560 font 'sans,11'",
            f"set output '{os.path.join(self.plots_dir, name + '.png')}'",
            f"set title '{title}'", f"set xlabel '{xlabel}'", f"set ylabel '{ylabel}'",
            "set logscale xy", "set grid", "set key top left", "set format x '%.0s%c'", "set format y '%.0s%c'",
            f"plot {plots}", ""])
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
        self.add(f"![{title}](plots/{name}.png)", "")

    def heap(self):
        runs, context = load(self.results_dir, "heap_peers_bench")
        self.context = self.context or context
        self.add("## Shared-memory heap against Boost.Interprocess and malloc", "",
                 "Pairs of one free of a random live block and one allocation of a random size "
                 "(32..4096 bytes), after 200 000 untimed pairs; the shared heap and the "
                 "Interprocess segment each take their process-shared lock around every call. "
                 "Tree columns: the shared heap's free tree at the end of the run.", "")
        if not runs:
            self.add("Not measured (heap_peers_bench did not run).", "")
            return
        allocators = ["SharedHeap", "Interprocess", "Malloc"]
        cases = [f"RandomMix/fill:{f}" for f in (10, 50, 90)] + \
                [f"Scaling/blocks:{b}" for b in (1024, 4096, 16384, 65536, 262144)]
        rows, curves = [], {a: [] for a in allocators}
        worst_mix, worst_size = 0.0, (0.0, None)
        for case in cases:
            times = {a: ns(runs[f"{a}/{case}"]) if f"{a}/{case}" in runs else None for a in allocators}
            heap_run = runs.get(f"SharedHeap/{case}", {})
            ratio = times["SharedHeap"] / times["Interprocess"] if times["SharedHeap"] and times["Interprocess"] else None
            if case.startswith("RandomMix") and ratio is not None:
                worst_mix = max(worst_mix, ratio)
            if case.startswith("Scaling"):
                blocks = int(case.split(":")[1])
                if ratio is not None:
                    worst_size = max(worst_size, (ratio, blocks))
                for a in allocators:
                    if times[a]:
                        curves[a].append((blocks, times[a]))
            rows.append([case] + [fmt(times[a]) for a in allocators] +
                        [fmt(ratio, 2), fmt(times["SharedHeap"] / times["Malloc"], 1) if times["SharedHeap"] and times["Malloc"] else "—",
                         fmt(heap_run.get("freeBlocks")), fmt(heap_run.get("treeMeanDepth"), 1),
                         fmt(heap_run.get("treeMaxDepth")),
                         f"{fmt(heap_run.get('sameSizeRun'))} × {fmt(heap_run.get('sameSizeRunSize'))} B"])
        self.table(["case", "SharedHeap ns/pair", "Interprocess ns/pair", "malloc ns/pair",
                    "SharedHeap / Interprocess", "SharedHeap / malloc", "free blocks",
                    "tree mean depth", "tree max depth", "longest same-size run"], rows)

        def growth(a):
            c = curves[a]
            return c[-1][1] / c[0][1] if len(c) >= 2 else None
        heap_growth, peer_growth = growth("SharedHeap"), growth("Interprocess")
        self.add(f"Growth from {curves['SharedHeap'][0][0] if curves['SharedHeap'] else '?'} to "
                 f"{curves['SharedHeap'][-1][0] if curves['SharedHeap'] else '?'} live blocks: shared heap "
                 f"{fmt(heap_growth, 2)}×, Interprocess {fmt(peer_growth, 2)}×, malloc {fmt(growth('Malloc'), 2)}×.", "")
        self.targets.append(("4", "random mix within 1.5× Interprocess", f"worst {worst_mix:.2f}×",
                             verdict(worst_mix <= 1.5)))
        # The growth figures above are information: the cost at each size decides.
        if worst_size[1] is not None:
            self.targets.append(("4", "pair within 1.5× Interprocess at every number of live blocks",
                                 f"worst {worst_size[0]:.2f}× ({fmt(worst_size[1])} blocks)",
                                 verdict(worst_size[0] <= 1.5)))
        self.plot("heap_scaling", "Shared heap: free plus allocation pair against live blocks",
                  "live blocks", "ns per pair", [(a, curves[a]) for a in allocators])

    def store(self):
        runs, context = load(self.results_dir, "store_peers_bench")
        self.context = self.context or context
        self.add("## Timer store against libuv's timer heap", "",
                 "Each pair stops the oldest live timer and schedules a new one due at a random "
                 "second within the hour, in two tiers. Like for like: the store's alarm chain "
                 "alone (records already allocated and chained, the oldest disarmed and armed again, "
                 "then the earliest due second asked for) against bare libuv, which reuses the "
                 "stopped handle and needs no lookup. Whole store: allocating the record, the "
                 "node's instance chain, the alarm chain, indexing its three keys and finding it "
                 "again by MsgId, against keyed libuv, which finds the handle by MsgId in a hash map "
                 "(std::unordered_map) as a caller that cancels by id must.", "")
        if not runs:
            self.add("Not measured (store_peers_bench did not run).", "")
            return
        rows, alarm_curve, store_curve, uv_curve, keyed_curve = [], [], [], [], []
        at_max = {}
        for live in (1000, 10000, 100000, 1000000):
            a, s = runs.get(f"StoreAlarm/Rearm/{live}"), runs.get(f"Store/ScheduleStop/{live}")
            u, k = runs.get(f"Libuv/ScheduleStop/{live}"), runs.get(f"LibuvKeyed/ScheduleStop/{live}")
            if not u:
                continue
            uv_curve.append((live, ns(u)))
            for run, curve in ((a, alarm_curve), (s, store_curve), (k, keyed_curve)):
                if run:
                    curve.append((live, ns(run)))
            ratios = {"alarm": ns(u) / ns(a) if a else None, "bare": ns(u) / ns(s) if s else None,
                      "keyed": ns(k) / ns(s) if s and k else None}
            if live == 1000000:
                at_max = ratios
            rows.append([fmt(live), fmt(ns(a)) if a else "—", fmt(ns(u)), fmt(ratios["alarm"], 2),
                         fmt(ns(s)) if s else "—", fmt(ns(k)) if k else "—", fmt(ratios["keyed"], 2),
                         fmt(ratios["bare"], 2)])
        self.table(["live timers", "alarm chain ns/pair", "libuv ns/pair", "alarm chain speed / libuv speed",
                    "whole store ns/pair", "libuv keyed ns/pair", "whole store speed / keyed libuv speed",
                    "whole store speed / bare libuv speed"], rows)
        # The store is judged against libuv doing the same job (a timer found by its MsgId); the
        # bare libuv figures above are information.
        if at_max.get("keyed") is not None:
            self.targets.append(("2", "whole store (record, three key indexes, cancel by MsgId) at least 2× "
                                 "libuv keyed by MsgId at 1 000 000 live", f"{at_max['keyed']:.2f}×",
                                 verdict(at_max["keyed"] >= 2)))
        self.plot("store_scaling", "Timer store against libuv: schedule plus stop",
                  "live timers", "ns per pair",
                  [("store alarm chain", alarm_curve), ("libuv", uv_curve), ("whole store", store_curve),
                   ("libuv keyed by MsgId", keyed_curve)])

    def evaluate(self):
        runs, context = load(self.results_dir, "engine_bench")
        self.context = self.context or context
        self.add("## Execution-group scope through evaluate", "",
                 "A TimerCreate node makes a timer from a request and a TimerCancel node "
                 "(CorrelId=OldMsgId) cancels it with the reply. What a pair includes: building "
                 "each message from its descriptor (15 fields) and its XML body, as the input node "
                 "builds it, the delivery with fresh destination and exception lists, the node's "
                 "evaluate (ids read from the tree, the store's work under its lock) and the "
                 "propagation to the out terminal, whose node only counts the message. On built "
                 "messages: the same pair on a request and a reply built once, their ids set in place. "
                 "Whole store: "
                 "the store's pair alone (store_peers_bench, same run). Create-only: the new timers "
                 "are cancelled outside the timing every 1 000 creates. Bytes per timer: heap growth "
                 "(malloc's count) per timer added on the way to that count.", "")
        if not runs:
            self.add("Not measured (engine_bench did not run).", "")
            return
        store_runs, _ = load(self.results_dir, "store_peers_bench")
        build = runs.get("BM_BuildRequestAndReply")
        if build:
            self.add(f"Building a request and a reply alone (no delivery): {fmt(ns(build))} ns.", "")
        rows, pair_curve, create_curve, store_ratios = [], [], [], []
        for live in (1000, 10000, 100000, 1000000):
            p, c = runs.get(f"BM_CreateCancelPair/{live}"), runs.get(f"BM_CreateOnly/{live}")
            b = runs.get(f"BM_CreateCancelPairOnBuiltMessages/{live}")
            s = store_runs.get(f"Store/ScheduleStop/{live}")
            if p:
                pair_curve.append((live, ns(p)))
            if c:
                create_curve.append((live, ns(c)))
            if p and s:
                store_ratios.append(ns(p) / ns(s))
            rows.append([fmt(live), fmt(ns(p)) if p else "—",
                         fmt(ns(p) / pair_curve[0][1], 2) if p and pair_curve else "—",
                         fmt(ns(s)) if s else "—", fmt(ns(p) / ns(s), 2) if p and s else "—",
                         fmt(ns(b)) if b else "—", fmt(ns(b) / ns(s), 2) if b and s else "—",
                         fmt(ns(c)) if c else "—", fmt((p or {}).get("bytesPerTimer"), 1)])
        self.table(["live timers", "create+cancel ns", "against 1 000", "whole store ns/pair",
                    "against the whole store", "pair on built messages ns", "built pair against the whole store",
                    "create-only ns", "bytes per timer added"], rows)
        if store_ratios:
            worst = max(store_ratios)
            self.targets.append(("1", "pair through evaluate at most 4× the whole-store pair (same run)",
                                 f"worst {worst:.2f}×", verdict(worst <= 4)))
        if len(pair_curve) == 4:
            growth = pair_curve[-1][1] / pair_curve[0][1]
            self.targets.append(("1", "pair at 1 000 000 at most 1.5× the pair at 1 000", f"{growth:.2f}×",
                                 verdict(growth <= 1.5)))
        big = runs.get("BM_CreateCancelPair/1000000", {}).get("bytesPerTimer")
        if big is not None:
            self.targets.append(("6", "at most 300 bytes per live timer (execution group)",
                                 f"{big:.0f} bytes (growth 100 000 → 1 000 000)", verdict(big <= 300)))
        self.plot("evaluate_scaling", "Through evaluate: cost against live timers", "live timers",
                  "ns per operation", [("create + cancel", pair_curve), ("create only", create_curve)])

    def pops(self):
        runs, context = load(self.results_dir, "pops_bench")
        self.context = self.context or context
        self.add("## Pops: 100 000 timers due in the same second", "",
                 "From the due second's start (manual clock advanced) until every timer event message "
                 "is on the queue, against one connection putting the same body with the same "
                 "descriptor and the timers' CorrelIds (persistent, under syncpoint, a commit every "
                 "256 messages as the alarm thread's batches) into the same store.", "")
        measured = pop_rows(runs, "pops through the alarm thread")
        if not measured:
            self.add("Not measured (pops_bench did not run).", "")
            return
        rows, ratio = measured
        self.table(["", "seconds for 100 000", "messages per second"], rows)
        self.targets.append(("3", "pops at least 0.7 of the raw put rate", f"{ratio:.2f}", verdict(ratio >= 0.7)))

    def durable(self):
        runs, context = load(self.results_dir, "durable_bench")
        self.context = self.context or context
        self.add("## Durable timers", "",
                 "Request/reply through the broker program, a broker process of its own per case on the "
                 "embedded queue manager: 5 000 persistent requests (committed 100 at a time) each start a "
                 "timer, the client answers every request the broker forwards, and each reply cancels its "
                 "timer; timed from the first request to the last reply past the cancel node. With durable "
                 "timers each create and each cancel also changes the timer's journal record, in the input "
                 "node's unit of work. Pops: the pops case above run again with TIMER_DURABLE_TIMERS=1, "
                 "each pop also removing its journal record in its event's unit of work, against the raw "
                 "puts of the same run.", "")
        off, on = runs.get("BM_RequestReplyThroughBroker/durable:0"), runs.get("BM_RequestReplyThroughBroker/durable:1")
        rows = []
        if off and on:
            off_rate, on_rate = 5000 / (ns(off) / 1e9), 5000 / (ns(on) / 1e9)
            rows += [["request/reply, durable timers off", fmt(ns(off) / 1e9, 1), fmt(off_rate)],
                     ["request/reply, durable timers on", fmt(ns(on) / 1e9, 1), fmt(on_rate)],
                     ["ratio on / off", "", fmt(on_rate / off_rate, 2)]]
            self.targets.append(("9", "request/reply with durable timers at least 0.5 of the throughput without",
                                 f"{on_rate / off_rate:.2f}", verdict(on_rate / off_rate >= 0.5)))
        measured = pop_rows(load(self.results_dir, "pops_bench_durable")[0], "100 000 pops, durable timers on")
        if measured:
            rows += measured[0]
            self.targets.append(("9", "pops with durable timers at least 0.7 of the raw put rate",
                                 f"{measured[1]:.2f}", verdict(measured[1] >= 0.7)))
        if not rows:
            self.add("Not measured (durable_bench and the durable pops run did not run).", "")
            return
        self.table(["", "seconds", "per second"], rows)

    def broker_scope(self):
        runs, context = load(self.results_dir, "broker_scope_bench")
        eg_runs, _ = load(self.results_dir, "engine_bench")
        self.context = self.context or context
        self.add("## Broker scope through evaluate", "",
                 "Create-plus-cancel pairs with the timers in this run's own Broker segment, whose global "
                 "indexes are hash tables in the segment. Against the execution-group pair: the same pair "
                 "in execution-group scope at the same count (engine_bench, same run). Segment bytes per "
                 "timer: the heap's free total consumed per timer added, index tables included.", "")
        rows, curve, eg_curve, ratios = [], [], [], []
        for live in (1000, 100000, 1000000):
            run = runs.get(f"BM_BrokerCreateCancelPair/{live}")
            if not run:
                continue
            curve.append((live, ns(run)))
            eg = eg_runs.get(f"BM_CreateCancelPair/{live}")
            against_eg = ns(run) / ns(eg) if eg else None
            if eg:
                eg_curve.append((live, ns(eg)))
            ratios.append((live, ns(run) / curve[0][1], against_eg, run.get("segmentBytesPerTimer")))
            rows.append([fmt(live), fmt(ns(run) / 1e3, 1), fmt(ns(run) / curve[0][1], 2),
                         fmt(against_eg, 2) if against_eg else "-", fmt(run.get("segmentBytesPerTimer"))])
        if not rows:
            self.add("Not measured (broker_scope_bench did not run).", "")
            return
        self.table(["live timers", "create+cancel µs", "against 1 000", "against execution group",
                    "segment bytes per timer"], rows)
        large = [r for r in ratios if r[0] >= 100000]
        if large:
            worst_growth = max(r[1] for r in large)
            eg_known = [r[2] for r in large if r[2] is not None]
            worst_eg = max(eg_known) if eg_known else None
            self.targets.append(("5", "Broker pair at 100 000 and 1 000 000 at most 1.5× the pair at 1 000",
                                 f"worst {worst_growth:.2f}×", verdict(worst_growth <= 1.5)))
            self.targets.append(("5", "Broker pair at most 3× the execution-group pair at the same count",
                                 f"worst {worst_eg:.2f}×" if worst_eg else "not measured",
                                 verdict(worst_eg is not None and worst_eg <= 3)))
        worst_bytes = max(r[3] for r in ratios if r[3] is not None)
        self.targets.append(("5", "at most 400 segment bytes per live timer", f"worst {worst_bytes:.0f} bytes",
                             verdict(worst_bytes <= 400)))
        series = [("Broker scope", curve)]
        if eg_curve:
            series.append(("execution group", eg_curve))
        self.plot("broker_scope_scaling", "Broker scope: create plus cancel against live timers",
                  "live timers", "ns per pair", series)

    def punctuality(self):
        runs, context = load(self.results_dir, "punctuality_bench")
        self.context = self.context or context
        self.add("## Punctuality at 1 000 000 live timers", "",
                 "200 000 timers due over 20 seconds (10 000 a second) among 1 000 000 live, real clock. "
                 "Lateness: put time minus due second, in whole seconds (the put time's resolution). "
                 "Evaluate latency: each create and each cancel of a pair made every millisecond "
                 "until the last message was on the queue.", "")
        run = runs.get("BM_Punctuality")
        if not run:
            self.add("Not measured (punctuality_bench did not run).", "")
            return
        self.table(["lateness p50 s", "p99 s", "max s", "missing", "duplicated",
                    "evaluate p50 µs", "p99 µs", "max µs", "evaluate calls"],
                   [[fmt(run.get("latenessP50")), fmt(run.get("latenessP99")), fmt(run.get("latenessMax")),
                     fmt(run.get("missing")), fmt(run.get("duplicated")), fmt(run.get("evaluateP50us"), 1),
                     fmt(run.get("evaluateP99us"), 1), fmt(run.get("evaluateMaxUs"), 0), fmt(run.get("evaluateCalls"))]])
        sound = run.get("missing") == 0 and run.get("duplicated") == 0
        self.targets.append(("7", "lateness p99 at most 1 s, max at most 2 s, none missing or duplicated",
                             f"p99 {fmt(run.get('latenessP99'))} s, max {fmt(run.get('latenessMax'))} s, "
                             f"{fmt(run.get('missing'))} missing, {fmt(run.get('duplicated'))} duplicated",
                             verdict(run.get("latenessP99", 99) <= 1 and run.get("latenessMax", 99) <= 2 and sound)))

    def listing(self):
        runs, context = load(self.results_dir, "inspect_bench")
        self.context = self.context or context
        self.add("## Listing live timers while the store works", "",
                 "The `timers` program lists every live timer of one execution group to a file through the "
                 "group's control channel, while the group keeps evaluating creates (each cancelled again) and "
                 "every evaluate is timed. Quiet: the same evaluates in the second before the listing.", "")
        rows, million = [], None
        for name, run in sorted(runs.items(), key=lambda item: item[1].get("live", 0)):
            if not name.startswith("BM_ListWhileEvaluating/"):
                continue
            rows.append([fmt(run.get("live")), fmt(run.get("list_s"), 2), fmt(run.get("list_cpu_s"), 2),
                         fmt(run.get("evaluates")), fmt(run.get("p50_ms"), 3), fmt(run.get("p99_ms"), 3),
                         fmt(run.get("max_ms"), 2), fmt(run.get("quiet_p99_ms"), 3)])
            if run.get("live") == 1_000_000:
                million = run
        if not rows:
            self.add("Not measured (inspect_bench did not run).", "")
            return
        self.table(["live timers", "listing s", "timers program CPU s", "evaluates during it", "evaluate p50 ms",
                    "p99 ms", "max ms", "quiet p99 ms"], rows)
        if million:
            self.targets.append(("8", "listing 1 000 000 live timers to a file at most 5 s, evaluate p99 during it "
                                 "at most 2 ms", f"{million['list_s']:.2f} s, p99 {million['p99_ms']:.3f} ms",
                                 verdict(million["list_s"] <= 5 and million["p99_ms"] <= 2)))

    # The end-to-end cases: one JSON line per run in results/e2e (bench/e2e/run).
    SERVERS = [
        ("product-sqlite", "this product, embedded store", "yes, by the request's id"),
        ("product-amqp", "this product, queues on RabbitMQ", "yes, by the request's id"),
        ("rabbitmq", "RabbitMQ per-message TTL + dead-letter queue", "no: the client drops answered timeouts"),
        ("activemq", "ActiveMQ scheduler (delayed messages, STOMP)",
         "no: its job ids are made by the broker, not the request; the client drops answered timeouts"),
    ]

    def end_to_end(self):
        """Returns the end-to-end section as lines (empty when bench/e2e/run did not run)."""
        e2e_dir = os.path.join(self.results_dir, "e2e")
        runs = {}
        if os.path.isdir(e2e_dir):
            for name in os.listdir(e2e_dir):
                if name.endswith(".json"):
                    with open(os.path.join(e2e_dir, name)) as f:
                        row = json.loads(f.read() or "{}")
                    runs[row.get("name", name[:-5])] = row
        if not runs:
            return []
        saved, self.lines = self.lines, []
        self.add(E2E_BEGIN, "## End to end: W1, request/reply", "",
                 "`bench/e2e/run`: 50 000 persistent requests with a 30 s timeout each, nine in ten answered, "
                 "every client committing every 50 messages or when it has nothing more to do; a requester, a "
                 "service and a collector, each a thread with its own connection, in one client process. "
                 "*max*: as fast as a window of 2 000 unanswered requests allows (messages per second = "
                 "requests + replies over the time to the last reply); *paced*: 15 000 requests offered at "
                 "1 000 per second, for the reply latency (from the request's send to the reply's receipt). "
                 "Server CPU and largest resident memory over the run: the broker and its execution group "
                 "(and the AMQP node they use), the AMQP node, or the ActiveMQ broker's JVM (1 GB heap, KahaDB "
                 "store and scheduler store on disk; its clients speak STOMP with client transactions, each "
                 "commit confirmed by a receipt). Servers on 127.0.0.1, one after the other.", "")
        self.table(["server", "cancels a pending timeout"], [[label, cancels] for _, label, cancels in self.SERVERS])
        rows = []
        for key, label, cancels in self.SERVERS:
            for mode in ("max", "paced"):
                r = runs.get(f"w1-{key}-{mode}")
                if not r:
                    continue
                rows.append([label, mode, fmt(r.get("messages_per_second")),
                             fmt(r.get("latency_p50_ms"), 1), fmt(r.get("latency_p99_ms"), 1),
                             fmt(r.get("latency_max_ms"), 1), f"{fmt(r.get('replies'))} / {fmt(r.get('expected_replies'))}",
                             fmt(r.get("server_cpu_seconds"), 1), fmt(r.get("server_rss_max_mb"), 0),
                             fmt(r.get("client_cpu_seconds"), 1), fmt(r.get("seconds"), 1)])
        self.table(["server", "run", "messages/s", "latency p50 ms", "p99 ms", "max ms",
                    "replies", "server CPU s", "server RSS MB", "client CPU s", "run s"], rows)
        ours, peer = runs.get("w1-product-sqlite-max"), runs.get("w1-rabbitmq-max")
        paced = runs.get("w1-product-sqlite-paced")
        targets = []
        if ours and peer:
            targets.append(["W1 messages per second at least RabbitMQ TTL + dead-letter's, same run",
                            f"{fmt(ours.get('messages_per_second'))} against {fmt(peer.get('messages_per_second'))}",
                            verdict(ours.get("messages_per_second", 0) >= peer.get("messages_per_second", 1))])
        if paced:
            targets.append(["W1 reply latency p99 at most 20 ms at 1 000 requests per second offered",
                            f"p99 {fmt(paced.get('latency_p99_ms'), 1)} ms",
                            verdict(paced.get("latency_p99_ms", 1e9) <= 20)])
        self.w2(runs, targets)
        self.w3(runs)
        if targets:
            self.add("### Targets of the embedded store", "")
            self.table(["target", "measured", ""], targets)
        self.add(E2E_END)
        section, self.lines = self.lines, saved
        return section

    def w2(self, runs, targets):
        rows = []
        for key, label, cancels in self.SERVERS:
            for name in sorted((n for n in runs if n.startswith(f"w2-{key}-")),
                               key=lambda n: (runs[n].get("background", 0), bool(runs[n].get("second_reader")))):
                r = runs[name]
                rows.append([label, fmt(r.get("background")), "yes" if r.get("second_reader") else "no",
                             f"{fmt(r.get('popped'))} / {fmt(r.get('due'))}", fmt(r.get("duplicates")),
                             fmt(r.get("early")), fmt(r.get("lateness_min_ms")), fmt(r.get("lateness_p50_ms")),
                             fmt(r.get("lateness_p99_ms")), fmt(r.get("lateness_max_ms")),
                             fmt(r.get("server_cpu_seconds"), 1), fmt(r.get("server_rss_max_mb"), 0),
                             fmt(r.get("client_cpu_seconds"), 1)])
                if key == "product-sqlite" and r.get("second_reader") and r.get("background", 0) >= 100000:
                    ok = (r.get("early") == 0 and r.get("lateness_p99_ms", 1e9) <= 100 and
                          r.get("lateness_max_ms", 1e9) <= 1000 and r.get("missing") == 0 and r.get("duplicates") == 0)
                    targets.append([f"W2 at {fmt(r.get('background'))} live with a second reader: never early, "
                                    "p99 at most 100 ms, max at most 1 s, none lost or duplicated",
                                    f"{fmt(r.get('early'))} early (earliest {fmt(r.get('lateness_min_ms'))} ms), "
                                    f"p99 {fmt(r.get('lateness_p99_ms'))} ms, max {fmt(r.get('lateness_max_ms'))} ms, "
                                    f"{fmt(r.get('missing'))} missing, {fmt(r.get('duplicates'))} duplicated",
                                    verdict(ok)])
        if not rows:
            return
        self.add("## End to end: W2, punctuality among live timers", "",
                 "The live timers (due in an hour) are created first; then 1 000 timers a second for 15 s, each "
                 "due 10 s after its request was sent. Lateness: an event's receipt by a reader minus its "
                 "request's send plus 10 s (negative: early). With a second reader, two connections take the "
                 "event queue's messages at once. RabbitMQ: per-message TTL on a queue per delay (one for the "
                 "live timers, one for the due ones: TTL expires only at a queue's head), dead-lettered into "
                 "the event queue. ActiveMQ: each timer a message delayed by the broker's scheduler "
                 "(AMQ_SCHEDULED_DELAY), on a new broker for each run. This product on RabbitMQ: the broker "
                 "with its queues (requests and events) on the AMQP node, a new broker and queues for each run.", "")
        self.table(["server", "live", "second reader", "popped", "duplicated", "early", "lateness min ms",
                    "p50 ms", "p99 ms", "max ms", "server CPU s", "server RSS MB", "client CPU s"], rows)

    def w3(self, runs):
        rows = []
        for key, label, cancels in self.SERVERS:
            r = runs.get(f"w3-{key}")
            if r:
                rows.append([label, fmt(r.get("due")), fmt(r.get("popped")), fmt(r.get("duplicates")),
                             fmt(r.get("early")), fmt(r.get("lateness_p50_ms")), fmt(r.get("lateness_max_ms"))])
        if not rows:
            return
        self.add("## End to end: W3, timers across a stop and start", "",
                 "10 000 timers due 20 to 30 s after their request; the server is stopped (the broker with "
                 "SIGTERM, the AMQP node and the ActiveMQ broker with SIGKILL, their data kept) and started again; "
                 "events counted for 40 s after the last is due. The broker runs with durable timers "
                 "(`\"durableTimers\": true` on its execution group: each timer journaled in the queue "
                 "manager's store); on AMQP its node is also killed and started again while the broker is "
                 "stopped. Without durable timers (the default) a stop loses every execution-group timer. Lateness: "
                 "an event's receipt minus its request's send plus 20 s.", "")
        self.table(["server", "timers", "popped after the restart", "duplicated", "early", "lateness p50 ms",
                    "max ms"], rows)

    def write(self, bench_dir):
        body = self.lines
        ctx = self.context
        head = ["# Benchmark results", "",
                f"Written by `bench/run` on {datetime.date.today().isoformat()}: {ctx.get('num_cpus', '?')} CPUs at "
                f"{ctx.get('mhz_per_cpu', '?')} MHz, load average {', '.join(f'{x:.1f}' for x in ctx.get('load_avg', []))}, "
                f"{platform.system()} {platform.release()}, Release build. Each comparison runs both sides in "
                "the same program, case by case. Times are wall-clock per operation.", "",
                "## Targets", ""]
        target_rows = ["| case | target | measured | |", "|---|---|---|---|"] + \
                      [f"| {c} | {t} | {m} | {v} |" for c, t, m, v in sorted(self.targets, key=lambda t: t[0])] + [""]
        # The analysis of the missed targets is written by hand beside the figures.
        findings_path = os.path.join(bench_dir, "findings.md")
        findings = open(findings_path).read().splitlines() if os.path.exists(findings_path) else []
        with open(os.path.join(bench_dir, "results.md"), "w") as f:
            f.write("\n".join(head + target_rows + body + self.end_to_end() + findings) + "\n")

    def write_end_to_end_only(self, bench_dir):
        """Replaces the end-to-end section of an existing results.md (or appends it)."""
        path = os.path.join(bench_dir, "results.md")
        text = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
        section = "\n".join(self.end_to_end())
        if E2E_BEGIN in text and E2E_END in text:
            before, rest = text.split(E2E_BEGIN, 1)
            text = before + section + rest.split(E2E_END, 1)[1]
        else:
            marker = "\n## Causes of the missed targets"
            at = text.find(marker)
            text = text + "\n" + section + "\n" if at < 0 else text[:at] + "\n" + section + "\n" + text[at:]
        with open(path, "w") as f:
            f.write(text)


E2E_BEGIN = "<!-- end-to-end cases: written by bench/report.py -->"
E2E_END = "<!-- end of the end-to-end cases -->"


def main():
    args = sys.argv[1:]
    only_e2e = "--e2e-only" in args
    args = [a for a in args if a != "--e2e-only"]
    if len(args) != 2 or args[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if args and args[0] in ("-h", "--help") else 2
    report = Report(args[0], args[1])
    if only_e2e:
        report.write_end_to_end_only(args[1])
        return 0
    report.evaluate()
    report.store()
    report.pops()
    report.heap()
    report.broker_scope()
    report.punctuality()
    report.listing()
    report.durable()
    report.write(args[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
