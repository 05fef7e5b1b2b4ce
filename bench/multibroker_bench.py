#!/usr/bin/python3
"""Requests plus replies a second through one, two and three brokers on one AMQP node, in one run,
with the node's CPU beside them. The brokers are those of the several-brokers test
(tests/tools/multibroker_test.py: each in an IPC namespace and a data folder of its own, durable
timers, requests and replies routed by key); the node is a private one of this benchmark
(scripts/amqp-server). Run it as root inside private namespaces, from the repository:

  /work/tools/isolated bench/multibroker_bench.py [--requests N] [--build DIR]

For each count of brokers: N requests are published to the group's request exchange (faster
than the brokers take them) and timed until every one of them is on the brokers' service
queues; then N replies, timed until every one is passed on. The figure is 2N divided by the two
times. Printed as a Markdown table; nothing pops meanwhile (the timers last ten minutes).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
import multibroker_test as rig  # noqa: E402

import pika  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) / TICK


def depth(channel, queues):
    return sum(channel.queue_declare(q, passive=True).method.message_count for q in queues)


def timed(channel, node_pid, publish, queues, count):
    """Runs publish, then waits until the queues hold count messages: (seconds, node CPU s)."""
    cpu0, t0 = cpu_seconds(node_pid), time.monotonic()
    publish()
    while depth(channel, queues) < count:
        time.sleep(0.05)
    return time.monotonic() - t0, cpu_seconds(node_pid) - cpu0


def measure(url, node_pid, build, n, count, work):
    run = "bench%d-%d" % (n, os.getpid())
    rig.BROKERS = ["b%d" % (i + 1) for i in range(n)]
    work = os.path.join(work, "brokers%d" % n)
    os.makedirs(work)
    brokers = [rig.Broker(name, run, work, url) for name in rig.BROKERS]
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    try:
        for b in brokers:
            b.start()
        ids = ["%s-%06d" % (run, i) for i in range(count)]

        def requests():
            for rid in ids:
                channel.basic_publish(run + ".REQ", "REQ", b"<Request/>",
                                      pika.BasicProperties(message_id=rid, delivery_mode=2))

        def replies():
            for rid in ids:
                channel.basic_publish(run + ".REP", "REP", b"<Reply/>",
                                      pika.BasicProperties(correlation_id=rid, delivery_mode=2))

        t1, c1 = timed(channel, node_pid, requests, [b.prefix + "WORK" for b in brokers], count)
        t2, c2 = timed(channel, node_pid, replies, [b.prefix + "DONE" for b in brokers], count)
        nomatch = depth(channel, [b.prefix + "NOMATCH" for b in brokers])
        if nomatch:
            raise SystemExit("%d replies went to noMatch with %d brokers" % (nomatch, n))
        return 2 * count / (t1 + t2), (c1 + c2) / (t1 + t2), t1, t2
    finally:
        for b in brokers:
            b.stop()
        rig.delete_everything(url, run, brokers)
        connection.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=20000, help="requests per count of brokers")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"), help="the build tree")
    args = parser.parse_args()
    os.environ["BUILD_DIR"] = args.build
    rig.INTERVAL = 600
    work = tempfile.mkdtemp(prefix="multibroker-bench-")
    os.chmod(work, 0o755)  # the node runs as the rabbitmq user, which must reach its folder
    server = os.path.join(ROOT, "scripts", "amqp-server")
    env = dict(os.environ, AMQP_SERVER_DIR=os.path.join(work, "node"))
    subprocess.run([server, "start"], env=env, check=True, stdout=subprocess.DEVNULL)
    try:
        with open(os.path.join(work, "node", "url")) as f:
            url = f.readline().strip()
        with open(os.path.join(work, "node", "pid")) as f:
            node_pid = int(f.read().strip())
        rows = []
        for n in (1, 2, 3):
            rate, node_cpu, t1, t2 = measure(url, node_pid, args.build, n, args.requests, work)
            rows.append((n, rate, node_cpu, t1, t2))
            print("%d broker(s): %.0f messages/s" % (n, rate), file=sys.stderr)
        print("| brokers | requests + replies a second | ratio to one broker | node CPU (cores) "
              "| requests phase s | replies phase s |")
        print("|---|---|---|---|---|---|")
        for n, rate, node_cpu, t1, t2 in rows:
            print("| %d | %.0f | %.2f | %.2f | %.1f | %.1f |" % (n, rate, rate / rows[0][1], node_cpu, t1, t2))
    finally:
        subprocess.run([server, "stop"], env=env, stdout=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
