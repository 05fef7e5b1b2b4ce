#!/usr/bin/python3
"""The broker program as clients that nobody here wrote see it: pika and amqp-tools on an AMQP
broker node, talking to a request/timeout flow whose queue manager keeps its queues there.

  amqp_clients_test.py cases     ids with and without message_id, text, hex and long ids, a
                                 poison message, a failure nothing handles, foreign properties
                                 (on the node whose URL is in AMQP_URL_FILE)
  amqp_clients_test.py restart   a restart of a node of its own (scripts/amqp-server in
                                 AMQP_SERVER_DIR) under traffic: no confirmed request is lost

Settings (environment): BUILD_DIR (the build tree); AMQP_URL_FILE for "cases"; AMQP_SERVER and
AMQP_SERVER_DIR for "restart". Exits 0 when every check holds, 77 (skipped) when pika, amqp-tools
or the node cannot be had here, 1 on a failure.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from amqp_test_support import SKIPPED, Failed, check, pika, wait_until

INTERVAL = 2  # seconds of the flow's timers


FLOW = """{"broker": "CLIENTS", "queueManager": "%(qm)s",
 "queues": ["REQ", "PASSED", "TIMEOUT", "REPLY", "REPLIED", "LATE", "BACKOUT"],
 "executionGroups": [{"name": "g1", "flows": [
  {"name": "Requests", "nodes": [
    {"name": "Request", "type": "QueueInput",
     "attributes": {"queue": "REQ", "format": "XML", "backoutThreshold": "3", "backoutQueue": "BACKOUT"}},
    {"name": "StartTimer", "type": "TimerCreateNode",
     "attributes": {"IntervalSeconds": "%(interval)d", "TimerPopCount": "1",
                    "MessageData": "Root.XML.Request.Customer", "TimerQueue": "TIMEOUT"}},
    {"name": "ToService", "type": "QueueOutput", "attributes": {"queue": "PASSED"}}],
   "connections": [{"from": "Request", "to": "StartTimer"},
                   {"from": "StartTimer", "terminal": "out", "to": "ToService"}]},
  {"name": "Replies", "nodes": [
    {"name": "Reply", "type": "QueueInput", "attributes": {"queue": "REPLY", "format": "XML"}},
    {"name": "StopTimer", "type": "TimerCancelNode", "attributes": {"MatchOn": "CorrelId=OldMsgId"}},
    {"name": "ToClient", "type": "QueueOutput", "attributes": {"queue": "REPLIED"}},
    {"name": "Late", "type": "QueueOutput", "attributes": {"queue": "LATE"}}],
   "connections": [{"from": "Reply", "to": "StopTimer"},
                   {"from": "StopTimer", "terminal": "out", "to": "ToClient"},
                   {"from": "StopTimer", "terminal": "noMatch", "to": "Late"}]}]}]}
"""


class Run:
    """A broker program on a queue manager whose queues are on the node of `url`, under a prefix
    of this run's own, and a pika connection to that node."""

    def __init__(self, url, work):
        self.url = url
        self.work = work
        self.prefix = "clients-%d." % os.getpid()
        self.qm = "CLIENTS.QM"
        self.log = os.path.join(work, "broker.log")
        os.environ["QMGR_DATA_DIR"] = os.path.join(work, "qm")
        os.makedirs(os.environ["QMGR_DATA_DIR"], mode=0o700)
        settings = os.path.join(os.environ["QMGR_DATA_DIR"], self.qm + ".amqp")
        with open(os.open(settings, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("url = %s\nprefix = %s\ntimeout_ms = 3000\nretry_ms = 200\n" % (url, self.prefix))
        self.flow = os.path.join(work, "flow.json")
        with open(self.flow, "w") as f:
            f.write(FLOW % {"qm": self.qm, "interval": INTERVAL})
        self.broker = None
        self.connection = None
        self.channel = None

    def start_broker(self):
        build = os.environ["BUILD_DIR"]
        console = open(os.path.join(self.work, "console.txt"), "w")
        self.broker = subprocess.Popen(
            [os.path.join(build, "tools/broker/broker"), "--plugin-path", build, "--log-file", self.log, self.flow],
            stdout=console, stderr=subprocess.STDOUT)
        wait_until(60, "the input nodes to read their queues",
                   lambda: self.log_text().count(": reading ") >= 2)

    def stop_broker(self):
        if self.broker and self.broker.poll() is None:
            self.broker.terminate()
            try:
                self.broker.wait(30)
            except subprocess.TimeoutExpired:
                self.broker.kill()
                self.broker.wait()
        self.broker = None

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def connect(self):
        params = pika.URLParameters(self.url)
        params.connection_attempts = 1
        self.connection = pika.BlockingConnection(params)
        self.channel = self.connection.channel()
        self.channel.confirm_delivery()

    def disconnect(self):
        try:
            if self.connection and self.connection.is_open:
                self.connection.close()
        except Exception:
            pass
        self.connection = None

    def queue(self, name):
        return self.prefix + name

    def publish(self, queue, body, **properties):
        properties.setdefault("delivery_mode", 2)
        self.channel.basic_publish("", self.queue(queue), body, pika.BasicProperties(**properties), mandatory=True)

    def take(self, queue):
        """The next message of the queue (method, properties, body), or None."""
        method, properties, body = self.channel.basic_get(self.queue(queue), auto_ack=True)
        return None if method is None else (method, properties, body)

    def take_all(self, queue, count, seconds=30):
        got = []

        def enough():
            while True:
                m = self.take(queue)
                if m is None:
                    break
                got.append(m)
            return len(got) >= count

        wait_until(seconds, "%d messages on %s (%d came)" % (count, queue, len(got)), enough, 0.2)
        return got

    def ready(self, queue):
        return self.channel.queue_declare(self.queue(queue), passive=True).method.message_count

    def amqp_publish(self, queue, body):
        """Publishes with Debian's amqp-publish, which cannot set a message-id. Its --authfile
        does not read (0.11), so the test node's URL goes on its command line."""
        url = self.url[:-1] if self.url.endswith("/") else self.url  # "/": the default vhost, there ""
        done = subprocess.run(["amqp-publish", "--url", url, "-r", self.queue(queue), "-p", "-b", body])
        check(done.returncode == 0, "amqp-publish failed with status %d" % done.returncode)


def request(customer):
    return "<Request><Customer>%s</Customer></Request>" % customer


def cases(run):
    run.connect()
    run.start_broker()
    consumers = run.channel.queue_declare(run.queue("REQ"), passive=True).method.consumer_count
    check(consumers == 1, "the input node is not a consumer of its queue (%d consumers)" % consumers)

    # Ids as clients send them: none, empty, text, hex of either case, long ones sharing their
    # first 24 bytes. Each request is passed on with a message_id (its own when it had one) and
    # its timeout event's correlation_id is the same text.
    long_a = "order-" + "x" * 18 + "-first!!!"
    long_b = "order-" + "x" * 18 + "-second!!"
    upper = "0A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2021"
    sent = [("none", None), ("empty", ""), ("order-17", "order-17"), ("upper", upper),
            ("long-a", long_a), ("long-b", long_b)]
    for customer, message_id in sent:
        kwargs = {} if message_id is None else {"message_id": message_id}
        run.publish("REQ", request(customer), **kwargs)
    run.amqp_publish("REQ", request("amqp-publish"))
    passed = run.take_all("PASSED", len(sent) + 1)
    by_customer = {}
    for _, properties, body in passed:
        customer = re.search(rb"<Customer>(.*?)</Customer>", body).group(1).decode()
        by_customer[customer] = properties
    for customer, message_id in sent + [("amqp-publish", None)]:
        properties = by_customer.get(customer)
        check(properties is not None, "request of %s was not passed on" % customer)
        check(properties.message_id, "request of %s passed on without a message_id" % customer)
        if message_id:
            check(properties.message_id == message_id,
                  "%s: sent message_id %r, passed on as %r" % (customer, message_id, properties.message_id))
    ids = [p.message_id for p in by_customer.values()]
    check(len(set(ids)) == len(ids), "two requests passed on with the same message_id: %s" % ids)

    # A reply to one of the long ids cancels its timer only; every other request times out with
    # its own id as correlation_id.
    run.publish("REPLY", "<Reply/>", correlation_id=long_a)
    replied = run.take_all("REPLIED", 1)
    check(replied[0][1].correlation_id == long_a, "the reply went out as %r" % replied[0][1].correlation_id)
    events = run.take_all("TIMEOUT", len(sent), seconds=INTERVAL + 20)
    time.sleep(1)
    events += [m for m in iter(lambda: run.take("TIMEOUT"), None)]
    correlations = sorted(p.correlation_id for _, p, _ in events)
    expected = sorted(by_customer[c].message_id for c in by_customer if c != "long-a")
    check(correlations == expected, "timeout events for %s, expected %s" % (correlations, expected))
    for _, properties, body in events:
        check(properties.content_type == "application/xml",
              "a timeout event has content_type %r" % properties.content_type)
        check(body.startswith(b"<TimerEventData>"), "a timeout event's body is %r" % body)
        for key, value in (properties.headers or {}).items():
            text = value.decode(errors="replace") if isinstance(value, bytes) else value
            check(not isinstance(text, str) or text.strip("\0"), "a timeout event's header %s is NULs only" % key)
    print("ok: ids with and without message_id, text, hex and long ids pass on and come back as sent")

    # Foreign properties travel with the request passed on.
    run.publish("REQ", request("props"), message_id="props-1", content_type="text/xml",
                content_encoding="utf-8", type="order.created", headers={"customer": "c-42", "attempt": 3})
    _, properties, _ = run.take_all("PASSED", 1)[0]
    check(properties.message_id == "props-1", "passed on as %r" % properties.message_id)
    check((properties.content_type, properties.content_encoding, properties.type) ==
          ("text/xml", "utf-8", "order.created"),
          "content_type, content_encoding, type passed on as %r" %
          ((properties.content_type, properties.content_encoding, properties.type),))
    headers = properties.headers or {}
    check(headers.get("customer") in ("c-42", b"c-42") and headers.get("attempt") == 3,
          "headers passed on as %r" % headers)
    run.take_all("TIMEOUT", 1, seconds=INTERVAL + 20)
    print("ok: content_type, content_encoding, type and headers are passed on")

    # A poison message (not XML) and a request whose failure nothing handles (no Customer for the
    # timer's MessageData): both reach BACKOUT after three tries, without holding up the valid
    # request behind them, and the log names their ids.
    run.publish("REQ", "not <xml", message_id="poison-1")
    run.publish("REQ", "<Request><Item>no customer</Item></Request>")
    run.publish("REQ", request("after-poison"), message_id="after-poison")
    after = run.take_all("PASSED", 1, seconds=30)
    check(after[0][1].message_id == "after-poison", "expected after-poison, got %r" % after[0][1].message_id)
    backout = run.take_all("BACKOUT", 2, seconds=60)
    backout_ids = [p.message_id for _, p, _ in backout]
    check("poison-1" in backout_ids, "the poison message is not on BACKOUT: %s" % backout_ids)
    log = run.log_text()
    for message_id in backout_ids:
        hexid = message_id.encode().hex().upper().ljust(48, "0") if message_id == "poison-1" else message_id.upper()
        check(re.search("message %s backed out 3 times; moved to BACKOUT" % hexid, log),
              "the log does not name %s (%s) as moved to BACKOUT" % (message_id, hexid))
    check(len(re.findall("backed out \\(backout count", log)) <= 6,
          "more backouts logged than the thresholds allow")
    check("is not attached in message flow" in log, "message 8 is not in the log")
    run.take_all("TIMEOUT", 1, seconds=INTERVAL + 20)
    print("ok: a poison message and an unhandled failure reach BACKOUT after 3 tries; the log names them")


def restart(run, server):
    """Requests published with confirms while the node is killed and started again: every
    confirmed request is passed on, some more than once."""
    run.start_broker()
    total = 300
    confirmed = set()
    next_id = 0
    killed = False
    started = time.monotonic()
    while len(confirmed) < total:
        try:
            if run.connection is None:
                run.connect()
            while len(confirmed) < total:
                message_id = "req-%d" % next_id
                next_id += 1
                run.publish("REQ", request(message_id), message_id=message_id)
                confirmed.add(message_id)
                if len(confirmed) == total // 3 and not killed:
                    killed = True
                    subprocess.run([server, "kill"], check=True)
                    subprocess.run([server, "start"], check=True, stdout=subprocess.DEVNULL)
        except (pika.exceptions.AMQPError, pika.exceptions.StreamLostError, ConnectionError):
            run.disconnect()
            time.sleep(0.5)
            check(time.monotonic() - started < 120, "could not publish again after the restart")
    check(killed, "the node was never restarted")
    run.connect()
    seen = {}

    def all_passed():
        while True:
            m = run.take("PASSED")
            if m is None:
                break
            seen[m[1].message_id] = seen.get(m[1].message_id, 0) + 1
        return confirmed <= set(seen)

    try:
        wait_until(120, "every confirmed request on PASSED", all_passed, 0.5)
    except Failed:
        missing = sorted(confirmed - set(seen))
        raise Failed("%d confirmed requests never passed on, for example %s" % (len(missing), missing[:5]))
    time.sleep(2)
    all_passed()
    twice = sorted(k for k, n in seen.items() if n > 1)
    unconfirmed = sorted(set(seen) - confirmed)
    print("ok: %d requests confirmed across a restart of the node, all passed on; %d passed on more "
          "than once (their unit of work was cut by the restart: %s), %d published but never confirmed "
          "passed on too" % (len(confirmed), len(twice), ", ".join(twice[:10]) or "none", len(unconfirmed)))


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(sys.argv) == 2 else 2
    mode = sys.argv[1]
    if not shutil.which("amqp-publish"):
        print("SKIPPED: amqp-tools is not installed (scripts/bootstrap installs it)")
        return SKIPPED
    server = None
    if mode == "restart":
        server = os.environ["AMQP_SERVER"]
        if os.geteuid() != 0 or not (shutil.which("rabbitmq-server") or os.path.exists("/usr/sbin/rabbitmq-server")):
            print("SKIPPED: the node needs rabbitmq-server and root")
            return SKIPPED
        os.environ["PATH"] += ":/usr/sbin"
        subprocess.run([server, "start"], check=True, stdout=subprocess.DEVNULL)
        url_file = os.path.join(os.environ["AMQP_SERVER_DIR"], "url")
    elif mode == "cases":
        url_file = os.environ["AMQP_URL_FILE"]
    else:
        print(__doc__)
        return 2
    with open(url_file) as f:
        url = f.readline().strip()
    work = tempfile.mkdtemp(prefix="amqp-clients-")
    run = Run(url, work)
    try:
        if mode == "cases":
            cases(run)
        else:
            restart(run, server)
        run.stop_broker()
        return 0
    except Failed as failure:
        print("FAILED: %s" % failure)
        print("--- broker log (last lines):")
        print("\n".join(run.log_text().splitlines()[-30:]))
        return 1
    finally:
        run.stop_broker()
        try:
            if run.connection is None:
                run.connect()
            for name in ("REQ", "PASSED", "TIMEOUT", "REPLY", "REPLIED", "LATE", "BACKOUT"):
                run.channel.queue_delete(run.queue(name))
        except Exception:
            pass
        run.disconnect()
        if server:
            subprocess.run([server, "stop"], stdout=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
