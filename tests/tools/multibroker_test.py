#!/usr/bin/python3
"""Several brokers on one AMQP node, each standing for a machine of its own: its own IPC
namespace (unshare --ipc, so its own shared segments) and its own data folder, with durable
timers. Requests are routed to the brokers by their message-id and replies by their
correlation-id through the node's consistent-hash exchange, so each reply reaches the broker that
holds its request's timer.

A client sends REQUESTS requests (pika, on the node whose URL is in AMQP_URL_FILE) and a service
answers 90 % of them at once: every unanswered request gives exactly one timeout event, no
answered one gives any, and no reply goes to noMatch. Then the same once more while one broker is
killed (SIGKILL, every process of it) and started again: the same counts hold.

Settings (environment): BUILD_DIR (the build tree), AMQP_URL_FILE, MULTIBROKER_REQUESTS (requests
per round, default 30000; the sanitizer runs take fewer), MULTIBROKER_RATE (requests a second,
default 1500), MULTIBROKER_SERVICE_TIME (seconds the service takes to answer, default 0.2).
Exits 0 when every check holds, 77 (skipped) when pika, unshare or the node cannot be had here,
1 on a failure.
"""
import collections
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from amqp_test_support import SKIPPED, Failed, check, pika, wait_until

BROKERS = ["b1", "b2", "b3"]
INTERVAL = 20  # seconds of the timers: a request unanswered for that long times out
# The service answers a request this long after it got it (MULTIBROKER_SERVICE_TIME=0: at once).
SERVICE_TIME = float(os.environ.get("MULTIBROKER_SERVICE_TIME", "0.2"))


def flow(name):
    """The flow of every broker: requests start a timer and go on to the service's queue WORK,
    replies cancel it; a reply that matches no timer goes to NOMATCH."""
    def node(name, type_, **attributes):
        return {"name": name, "type": type_, "attributes": attributes}
    return {
        "broker": name.upper(), "queueManager": "QM",
        "queues": ["REQ", "WORK", "REP", "DONE", "NOMATCH", "TIMEOUT", "BACKOUT"],
        "executionGroups": [{"name": "g1", "durableTimers": True, "flows": [
            {"name": "Requests", "nodes": [
                node("Request", "QueueInput", queue="REQ", format="XML", backoutQueue="BACKOUT"),
                node("StartTimer", "TimerCreateNode", IntervalSeconds=str(INTERVAL),
                     TimerPopCount="1", TimerQueue="TIMEOUT"),
                node("ToService", "QueueOutput", queue="WORK")],
             "connections": [{"from": "Request", "to": "StartTimer"},
                             {"from": "StartTimer", "terminal": "out", "to": "ToService"}]},
            {"name": "Replies", "nodes": [
                node("Reply", "QueueInput", queue="REP", format="XML", backoutQueue="BACKOUT"),
                node("StopTimer", "TimerCancelNode", MatchOn="CorrelId=OldMsgId"),
                node("Done", "QueueOutput", queue="DONE"),
                node("NoMatch", "QueueOutput", queue="NOMATCH")],
             "connections": [{"from": "Reply", "to": "StopTimer"},
                             {"from": "StopTimer", "terminal": "out", "to": "Done"},
                             {"from": "StopTimer", "terminal": "noMatch", "to": "NoMatch"}]}]}]}


class Broker:
    """One broker program in an IPC namespace of its own, its queue manager QM in a data folder of
    its own, its queues on the node under the prefix "<run>.<name>."."""

    def __init__(self, name, run, work, url):
        self.name = name
        self.dir = os.path.join(work, name)
        self.data = os.path.join(self.dir, "qm")
        self.prefix = "%s.%s." % (run, name)
        self.log = os.path.join(self.dir, "broker.log")
        self.flow = os.path.join(self.dir, "flow.json")
        self.process = None
        self.starts = 0
        os.makedirs(self.data, mode=0o700)
        settings = ("url = %s\nprefix = %s\ntimeout_ms = 5000\nretry_ms = 200\n"
                    "route_group = %s\nroute_members = %s\nroute_member = %s\n"
                    "route = REQ message_id\nroute = REP correlation_id\n"
                    % (url, self.prefix, run, " ".join(BROKERS), name))
        with open(os.open(os.path.join(self.data, "QM.amqp"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(settings)
        with open(self.flow, "w") as f:
            json.dump(flow(name), f)

    def start(self, wait=True):
        """Starts the broker; with wait, returns once its input nodes read their queues."""
        build = os.environ["BUILD_DIR"]
        env = dict(os.environ, QMGR_DATA_DIR=self.data)
        console = open(os.path.join(self.dir, "console.txt"), "a")
        self.process = subprocess.Popen(
            ["unshare", "--ipc", os.path.join(build, "tools/broker/broker"), "--plugin-path", build,
             "--log-file", self.log, self.flow],
            stdout=console, stderr=subprocess.STDOUT, env=env)
        self.starts += 1
        if wait:
            self.wait_reading()

    def wait_reading(self):
        wait_until(60, "broker %s to read its queues" % self.name,
                   lambda: self.reading() >= 2 * self.starts or self.ended())
        check(not self.ended(), "broker %s ended at its start (see %s)" % (self.name, self.log))

    def reading(self):
        try:
            with open(self.log, errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return 0
        return text.count(": reading REQ") + text.count(": reading REP")

    def ended(self):
        return self.process.poll() is not None

    def processes(self):
        """Every process in the broker's IPC namespace: the broker and its execution groups,
        which run in sessions of their own."""
        try:
            namespace = os.readlink("/proc/%d/ns/ipc" % self.process.pid)
        except OSError:
            return []
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/ns/ipc" % entry) == namespace:
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def kill(self):
        """Kills every process of the broker at once, as a machine that loses power."""
        doomed = self.processes()
        for pid in doomed:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()
        wait_until(30, "every process of broker %s to end" % self.name,
                   lambda: not any(os.path.exists("/proc/%d" % pid) for pid in doomed))

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()


class Traffic:
    """The client and the service on one pika connection: requests published to the group's
    request exchange, each broker's WORK answered (once per request id) on the reply exchange,
    and what comes out of the brokers counted by request id."""

    def __init__(self, url, run, brokers):
        self.run = run
        self.connection = pika.BlockingConnection(pika.URLParameters(url))
        self.channel = self.connection.channel()
        self.channel.basic_qos(prefetch_count=500)
        self.answered = set()  # request ids the service answered
        self.replies = collections.deque()  # (when, request id) of replies to send
        self.seen = collections.Counter()  # request ids the service got, with how often
        self.out = {kind: collections.Counter() for kind in ("DONE", "NOMATCH", "TIMEOUT")}
        self.where = collections.defaultdict(set)  # request id: the brokers that handled it
        for b in brokers:
            self.channel.basic_consume(b.prefix + "WORK", self.work(b.name))
            for kind in self.out:
                self.channel.basic_consume(b.prefix + kind, self.outcome(kind, b.name))

    def work(self, broker):
        def take(channel, method, properties, body):
            self.where[properties.message_id].add(broker)
            self.answer(channel, method, properties)
        return take

    def answer(self, channel, method, properties):
        rid = properties.message_id
        self.seen[rid] += 1
        if rid not in self.answered and int(rid.split("-")[1]) % 10 != 0:
            self.answered.add(rid)
            self.replies.append((time.monotonic() + SERVICE_TIME, rid))
        channel.basic_ack(method.delivery_tag)

    def process(self, seconds):
        """Takes what the node sends for up to the given time, and sends the replies due."""
        self.connection.process_data_events(seconds)
        now = time.monotonic()
        while self.replies and self.replies[0][0] <= now:
            rid = self.replies.popleft()[1]
            self.channel.basic_publish(self.run + ".REP", "REP", b"<Reply><Status>done</Status></Reply>",
                                       pika.BasicProperties(correlation_id=rid, delivery_mode=2))

    def outcome(self, kind, broker):
        def take(channel, method, properties, body):
            self.out[kind][properties.correlation_id] += 1
            self.where[properties.correlation_id].add(broker)
            channel.basic_ack(method.delivery_tag)
        return take

    def send(self, round_, count, rate, during=None):
        """Sends the round's requests at the rate; during(i) runs before request i."""
        start = time.monotonic()
        for i in range(count):
            if during:
                during(i)
            rid = "%s-%05d" % (round_, i)
            self.channel.basic_publish(self.run + ".REQ", "REQ", b"<Request><Id>%d</Id></Request>" % i,
                                       pika.BasicProperties(message_id=rid, delivery_mode=2))
            ahead = start + (i + 1) / rate - time.monotonic()
            self.process(max(ahead, 0))

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.process(0.1)

    def settle(self, round_, count, limit):
        """Waits until every request of the round has had its outcome, then a little longer for
        outcomes that must not come."""
        expected = count  # one reply passed on or one timeout event per request
        def done():
            self.process(0.1)
            return sum(n for k in ("DONE", "TIMEOUT") for rid, n in self.out[k].items()
                       if rid.startswith(round_ + "-")) >= expected
        wait_until(limit, "an outcome for each of the %d requests of round %s" % (count, round_),
                   done, pause=0)
        self.drain(3)

    def verify(self, round_, count, killed=None):
        """The round's counts. After a broker was killed, the messages it had taken but not yet
        acknowledged come to it again once it is back (at least once): such a request reaches the
        service twice, and such a reply is passed on twice, or goes to noMatch the second time
        when its cancel had been committed. Only those repeats, all at the killed broker, may
        break the counts."""
        ids = ["%s-%05d" % (round_, i) for i in range(count)]
        answered = {rid for rid in ids if int(rid.split("-")[1]) % 10 != 0}
        def of(kind):
            return {rid: n for rid, n in self.out[kind].items() if rid.startswith(round_ + "-")}
        done, nomatch, timeout = of("DONE"), of("NOMATCH"), of("TIMEOUT")
        unseen = [rid for rid in ids if rid not in self.seen]
        check(not unseen, "%d requests never reached the service, e.g. %s" % (len(unseen), unseen[:3]))
        strays = sorted(rid for rid in ids if len(self.where[rid]) > 1)
        check(not strays, "%d requests had outcomes at more than one broker, e.g. %s" % (len(strays), strays[:3]))
        twice_seen = {rid for rid in ids if self.seen[rid] > 1}
        repeats = {rid for rid in ids
                   if rid in twice_seen or (rid in done and rid in nomatch) or done.get(rid, 0) > 1}
        check(killed or not repeats, "%d messages came twice without a broker killed" % len(repeats))
        check(all(self.where[rid] == {killed} for rid in repeats),
              "a message came twice to a broker that was not killed")
        check(len(repeats) <= 200, "%d messages came twice: more than a killed broker holds" % len(repeats))
        lost = sorted(answered - set(done) - repeats)
        check(not lost, "%d answered requests' replies were not passed on, e.g. %s" % (len(lost), lost[:3]))
        wrong = sorted(set(nomatch) - repeats)
        check(not wrong, "%d replies went to noMatch, e.g. %s" % (len(wrong), wrong[:3]))
        wrong = sorted((set(timeout) & answered) - twice_seen)
        check(not wrong, "%d answered requests timed out, e.g. %s" % (len(wrong), wrong[:3]))
        missing = sorted(set(ids) - answered - set(timeout))
        check(not missing, "%d unanswered requests gave no timeout event, e.g. %s" % (len(missing), missing[:3]))
        twice = sorted(rid for rid, n in timeout.items() if n > 1)
        check(not twice, "%d requests gave more than one timeout event, e.g. %s" % (len(twice), twice[:3]))
        print("round %s: %d requests, %d replies passed on, %d timeout events, %d to noMatch; "
              "%d requests and %d replies delivered again by the killed broker's node"
              % (round_, count, len(done), len(timeout), len(nomatch), len(twice_seen),
                 len(repeats - twice_seen)))

    def close(self):
        try:
            self.connection.close()
        except Exception:
            pass


def delete_everything(url, run, brokers):
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    for b in brokers:
        for q in flow(b.name)["queues"]:
            channel.queue_delete(b.prefix + q)
    for q in ("REQ", "REP"):
        channel.exchange_delete("%s.%s" % (run, q))
        for name in BROKERS:
            channel.exchange_delete("%s.%s-%s" % (run, q, name))
    connection.close()


def main():
    if os.environ.get("MULTIBROKER_NO_SERVER"):
        print("SKIPPED: %s" % os.environ["MULTIBROKER_NO_SERVER"])
        return SKIPPED
    if not shutil.which("unshare") or subprocess.run(["unshare", "--ipc", "true"], capture_output=True).returncode != 0:
        print("SKIPPED: unshare --ipc cannot run here (it needs root or user namespaces)")
        return SKIPPED
    url_file = os.environ.get("AMQP_URL_FILE", "")
    if not os.path.isfile(url_file):
        print("SKIPPED: no AMQP node (AMQP_URL_FILE names no file)")
        return SKIPPED
    with open(url_file) as f:
        url = f.readline().strip()
    count = int(os.environ.get("MULTIBROKER_REQUESTS", "30000"))
    rate = float(os.environ.get("MULTIBROKER_RATE", "1500"))
    run = "multibroker-%d" % os.getpid()
    work = tempfile.mkdtemp(prefix="multibroker-")
    brokers = [Broker(name, run, work, url) for name in BROKERS]
    traffic = None
    began = time.monotonic()
    try:
        for b in brokers:
            b.start()
        traffic = Traffic(url, run, brokers)

        print("== %d requests through %d brokers at %d a second" % (count, len(brokers), rate))
        traffic.send("r1", count, rate)
        traffic.settle("r1", count, INTERVAL + 120)
        traffic.verify("r1", count)

        victim = brokers[1]
        def kill_and_restart(i):
            if i == count // 3:
                print("== broker %s killed after %d requests" % (victim.name, i))
                victim.kill()
            elif i == count // 3 + min(int(2 * rate), count // 3):
                print("== broker %s started again after %d requests" % (victim.name, i))
                victim.start(wait=False)
        print("== %d requests more; one broker is killed and started again meanwhile" % count)
        traffic.send("r2", count, rate, kill_and_restart)
        victim.wait_reading()
        traffic.settle("r2", count, INTERVAL + 120)
        traffic.verify("r2", count, killed=victim.name)
        for b in brokers:
            check(not b.ended(), "broker %s ended (see %s)" % (b.name, b.log))
        print("OK in %.0f s" % (time.monotonic() - began))
        return 0
    except Failed as failure:
        print("FAILED: %s" % failure)
        for b in brokers:
            for what in ("broker.log", "console.txt"):
                print("--- %s %s (last lines):" % (b.name, what))
                try:
                    with open(os.path.join(b.dir, what), errors="replace") as f:
                        print("".join(f.readlines()[-12:]))
                except FileNotFoundError:
                    pass
        return 1
    finally:
        if traffic:
            traffic.close()
        for b in brokers:
            b.stop()
        try:
            delete_everything(url, run, brokers)
        except Exception as error:
            print("could not delete the run's queues and exchanges: %s" % error)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
