"""What the Python tests of the broker program on an AMQP node share: the skip status, pika (or a
skip where it is missing), and the check and wait helpers."""
import sys
import time

SKIPPED = 77

try:
    import pika  # noqa: F401  (the tests take it from here)
except ImportError:
    print("SKIPPED: python3-pika is not installed (scripts/bootstrap installs it)")
    sys.exit(SKIPPED)


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def wait_until(seconds, what, probe, pause=0.1):
    deadline = time.monotonic() + seconds
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failed("waited %ds for %s" % (seconds, what))
        time.sleep(pause)
