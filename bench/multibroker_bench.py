#!/usr/bin/python3
"""Requests plus replies a second through one, two and three brokers on one AMQP node, in one run,
with the node's CPU beside them. The brokers are those of the several-brokers test
(tests/tools/multibroker_test.py: each in an IPC namespace and a data folder of its own, durable
timers, requests and replies routed by key); the node is a private one of this benchmark
(scripts/amqp-server). Run it as root inside private namespaces, from the repository:

  scripts/isolated bench/multibroker_bench.py [--requests N] [--build DIR]

For each count of brokers, clients publish N requests to the group's request exchange, at most
WINDOW of them unanswered at any time, and a service per broker answers each one at once on the
reply exchange; the figure is 2N (requests plus replies) divided by the time until every reply
is passed on. The clients and services are processes of their own, so that the brokers, not
Python, set the pace. Printed as a Markdown table; nothing pops meanwhile (the timers last ten
minutes).
"""
import argparse
import multiprocessing as mp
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


def service(url, broker, passed, stop):
    """Answers each request on the broker's WORK at once and counts its replies passed on."""
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    channel.basic_qos(prefetch_count=200)
    group = broker.prefix.split(".")[0]

    def work(ch, method, properties, body):
        ch.basic_publish(group + ".REP", "REP", b"<Reply/>",
                         pika.BasicProperties(correlation_id=properties.message_id, delivery_mode=2))
        ch.basic_ack(method.delivery_tag)

    def done(ch, method, properties, body):
        with passed.get_lock():
            passed.value += 1
        ch.basic_ack(method.delivery_tag)

    channel.basic_consume(broker.prefix + "WORK", work)
    channel.basic_consume(broker.prefix + "DONE", done)
    while not stop.is_set():
        connection.process_data_events(0.1)
    connection.close()


def client(url, run, first, count, window, sent, passed):
    """Publishes requests first..first+count-1, keeping at most window unanswered in all."""
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    for i in range(first, first + count):
        while sent.value - passed.value >= window:
            time.sleep(0.001)
        channel.basic_publish(run + ".REQ", "REQ", b"<Request/>",
                              pika.BasicProperties(message_id="%s-%07d" % (run, i), delivery_mode=2))
        with sent.get_lock():
            sent.value += 1
    connection.close()


def nomatch(url, brokers):
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    count = sum(channel.queue_declare(b.prefix + "NOMATCH", passive=True).method.message_count
                for b in brokers)
    connection.close()
    return count


def measure(url, node_pid, n, count, window, clients, work):
    run = "bench%d-%d" % (n, os.getpid())
    rig.BROKERS = ["b%d" % (i + 1) for i in range(n)]
    work = os.path.join(work, "brokers%d" % n)
    os.makedirs(work)
    brokers = [rig.Broker(name, run, work, url) for name in rig.BROKERS]
    sent, passed, stop = mp.Value("l", 0), mp.Value("l", 0), mp.Event()
    services = []
    try:
        for b in brokers:
            b.start()
        services = [mp.Process(target=service, args=(url, b, passed, stop)) for b in brokers]
        for p in services:
            p.start()
        group_pids = [pid for b in brokers for pid in b.processes() if pid != b.process.pid]
        cpu0, t0 = cpu_seconds(node_pid), time.monotonic()
        brokers0 = sum(cpu_seconds(pid) for pid in group_pids)
        share = count // clients
        senders = [mp.Process(target=client, args=(url, run, c * share, share, window, sent, passed))
                   for c in range(clients)]
        for p in senders:
            p.start()
        while passed.value < share * clients:
            time.sleep(0.02)
        seconds, node_cpu = time.monotonic() - t0, cpu_seconds(node_pid) - cpu0
        broker_cpu = sum(cpu_seconds(pid) for pid in group_pids) - brokers0
        for p in senders:
            p.join()
        unmatched = nomatch(url, brokers)
        if unmatched:
            raise SystemExit("%d replies went to noMatch with %d brokers" % (unmatched, n))
        return 2 * share * clients / seconds, node_cpu / seconds, broker_cpu / seconds / n, seconds
    finally:
        stop.set()
        for p in services:
            p.join()
        for b in brokers:
            b.stop()
        rig.delete_everything(url, run, brokers)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=20000, help="requests per count of brokers")
    parser.add_argument("--window", type=int, default=600, help="requests unanswered at most")
    parser.add_argument("--clients", type=int, default=3, help="client processes")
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
            rate, node_cpu, broker_cpu, seconds = measure(url, node_pid, n, args.requests, args.window,
                                                          args.clients, work)
            rows.append((n, rate, node_cpu, broker_cpu, seconds))
            print("%d broker(s): %.0f messages/s" % (n, rate), file=sys.stderr)
        print("| brokers | requests + replies a second | ratio to one broker | node CPU (cores) "
              "| execution-group CPU per broker (cores) | seconds |")
        print("|---|---|---|---|---|---|")
        for n, rate, node_cpu, broker_cpu, seconds in rows:
            print("| %d | %.0f | %.2f | %.2f | %.2f | %.1f |"
                  % (n, rate, rate / rows[0][1], node_cpu, broker_cpu, seconds))
    finally:
        subprocess.run([server, "stop"], env=env, stdout=subprocess.DEVNULL)
        # The Erlang port mapper that the node started outlives it.
        subprocess.run([server, "epmd-stop"], env=env, stdout=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
