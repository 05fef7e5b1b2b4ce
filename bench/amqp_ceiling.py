#!/usr/bin/python3
"""What an AMQP broker node takes from a client that is not this product's: persistent messages
published in units, each unit's confirms awaited together, to a queue declared as the queue
manager declares its queues (a maximum length that refuses further publishes, priorities 0 to 9).
Prints the rate, so that the product's event puts on the same node can be held against it.

Usage: bench/amqp_ceiling.py --url-file FILE [--messages N] [--unit N] [--rounds N] [--bare]
(FILE holds the node's URL, amqp://user:password@127.0.0.1:port/, so that the password is not
on the command line.)
"""
import argparse
import sys
import time

import pika

BODY = b"<TimerEventData><Customer>Carol</Customer></TimerEventData>"
QUEUE = "BENCH.CEILING"


class Publisher:
    def __init__(self, url, messages, unit, rounds, bare):
        self.url, self.messages, self.unit, self.rounds, self.bare = url, messages, unit, rounds, bare
        self.rates = []
        self.failure = None
        self.last_tag = 0  # the channel's delivery tags count its publishes from 1
        self.unconfirmed = set()

    def run(self):
        self.connection = pika.SelectConnection(
            pika.URLParameters(self.url), on_open_callback=self.opened,
            on_open_error_callback=lambda _c, error: self.fail(f"connecting failed: {error}"))
        self.connection.ioloop.start()
        if self.failure:
            raise SystemExit(f"amqp_ceiling: {self.failure}")
        return self.rates

    def fail(self, text):
        self.failure = text
        self.connection.ioloop.stop()

    def opened(self, connection):
        connection.channel(on_open_callback=self.channel_opened)

    def channel_opened(self, channel):
        self.channel = channel
        channel.add_on_close_callback(
            lambda _ch, reason: None if len(self.rates) == self.rounds else self.fail(f"channel closed: {reason}"))
        channel.confirm_delivery(self.confirmed, callback=lambda _frame: self.declare())

    def declare(self):
        self.channel.queue_delete(QUEUE, callback=lambda _frame: self.channel.queue_declare(
            QUEUE, durable=True, callback=lambda _frame: self.start_round(),
            arguments={"x-max-length": self.messages, "x-overflow": "reject-publish", "x-max-priority": 9}))

    def start_round(self):
        self.published = 0
        self.started = time.monotonic()
        self.publish_unit()

    def properties(self):
        if self.bare:
            return pika.BasicProperties(delivery_mode=2, priority=0)
        # As the queue manager publishes an event message: its descriptor's fields as headers, a
        # message id of its own, mandatory.
        now = time.time()
        stamp = time.gmtime(now)
        return pika.BasicProperties(
            app_id="TimerNodeTimerThread", delivery_mode=2, priority=0, timestamp=int(now),
            message_id=f"{self.last_tag + 1:048x}", headers={
                "mq-report": 0, "mq-msg-type": 8, "mq-feedback": 0, "mq-encoding": 273, "mq-ccsid": 0,
                "mq-put-appl-type": 6, "mq-format": "MQSTR   ", "mq-user": "root        ",
                "mq-appl-identity": " " * 32, "mq-put-date": time.strftime("%Y%m%d", stamp),
                "mq-put-time": time.strftime("%H%M%S00", stamp), "mq-appl-origin": "    ",
                "mq-put-ms": int(now * 1000)})

    def publish_unit(self):
        for _ in range(min(self.unit, self.messages - self.published)):
            self.channel.basic_publish("", QUEUE, BODY, self.properties(), mandatory=not self.bare)
            self.published += 1
            self.last_tag += 1
            self.unconfirmed.add(self.last_tag)

    def confirmed(self, frame):
        method = frame.method
        if method.NAME == "Basic.Nack":
            return self.fail("the node refused a message")
        if method.multiple:
            self.unconfirmed = {tag for tag in self.unconfirmed if tag > method.delivery_tag}
        else:
            self.unconfirmed.discard(method.delivery_tag)
        if self.unconfirmed:
            return
        if self.published < self.messages:
            return self.publish_unit()
        self.rates.append(self.messages / (time.monotonic() - self.started))
        if len(self.rates) == self.rounds:
            self.channel.queue_delete(QUEUE, callback=lambda _frame: self.connection.close())
            self.connection.ioloop.call_later(0.5, self.connection.ioloop.stop)
        else:
            self.channel.queue_purge(QUEUE, callback=lambda _frame: self.start_round())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url-file", required=True, help="a file whose first line is the node's AMQP URL")
    parser.add_argument("--messages", type=int, default=10000, help="messages per round (default 10000)")
    parser.add_argument("--unit", type=int, default=256, help="messages per unit of confirms (default 256)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    parser.add_argument("--bare", action="store_true",
                        help="messages with no properties but persistence and priority, not mandatory")
    args = parser.parse_args()
    if args.messages < 1 or args.unit < 1 or args.rounds < 1:
        parser.error("--messages, --unit and --rounds must be at least 1")
    try:
        with open(args.url_file, encoding="utf-8") as f:
            url = f.readline().strip()
    except OSError as error:
        parser.error(f"cannot read the URL file: {error}")
    rates = Publisher(url, args.messages, args.unit, args.rounds, args.bare).run()
    shape = "bare messages" if args.bare else "messages as the queue manager publishes them"
    for rate in rates:
        print(f"foreign client (pika), persistent, {shape}, confirms every {args.unit}: {rate:.0f} a second")
    return 0


if __name__ == "__main__":
    sys.exit(main())
