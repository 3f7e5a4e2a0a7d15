"""Waiting for particular messages in a stream that also carries others (a program's polls, its
keep-alives, answers to earlier requests), under one overall deadline.

A loop of `next()` calls that skips what it does not want never ends while the program keeps
sending something else: each `next()` succeeds, so its own time-out never fires, and the test
runs to CTest's hang guard. These helpers end such a wait at its deadline, stretched by the time
scale like every wait for something that should happen, and fail with what was awaited and what
came instead."""
import collections
import queue
import time

from time_scale import TIME_SCALE, plain_time

SHOWN = 12  # the last items shown in a failure
SHOWN_LEN = 300  # characters of each


def _show(item):
    text = repr(item)
    return text if len(text) <= SHOWN_LEN else text[:SHOWN_LEN] + "..."


class Deadline:
    """One overall deadline for a loop: `seconds`, stretched by the time scale, from now; `what`
    names what the loop waits for.

        deadline = Deadline(10, "two neighbour queries")
        while len(asks) < 2:
            req = deadline.next(cloud.next)

    `next(get)` takes the next item from `get(timeout)`, a wait that stretches its own time-out
    and raises TimeoutError, raises queue.Empty or returns None when nothing came; it fails once
    the deadline has passed. `check()` fails then too, for loops that poll. A failure names what
    was awaited and the last items that came."""

    def __init__(self, seconds, what):
        self.seconds = seconds
        self.what = what
        self.end = time.monotonic() + seconds * TIME_SCALE
        self.seen = collections.deque(maxlen=SHOWN)
        self.count = 0

    def expired(self):
        return time.monotonic() >= self.end

    def left(self):
        """What remains, in the unit of the waits that stretch their own time-out."""
        return max(0.0, plain_time(self.end - time.monotonic()))

    def saw(self, item):
        """Keeps item for the failure message (the loops that take items themselves)."""
        self.seen.append(item)
        self.count += 1

    def fail(self):
        more = " (the last %d of %d)" % (SHOWN, self.count) if self.count > SHOWN else ""
        shown = "\n".join("  " + _show(item) for item in self.seen)
        raise AssertionError("no %s within %ss (waits stretched by %s); what came%s:\n%s"
                             % (self.what, self.seconds, TIME_SCALE, more, shown or "  nothing"))

    def check(self):
        if self.expired():
            self.fail()

    def next(self, get):
        left = self.left()
        if left <= 0:
            self.fail()
        try:
            item = get(left)
        except (TimeoutError, queue.Empty):
            item = None
        if item is None:
            self.fail()
        self.saw(item)
        return item


def collect(get, match, count=1, timeout=10.0, what="matching message"):
    """The first `count` items from `get` (as for Deadline.next) for which `match(item)` is true,
    in their order, skipping the others, under one overall deadline of `timeout` seconds."""
    deadline = Deadline(timeout, what)
    found = []
    while len(found) < count:
        item = deadline.next(get)
        if match(item):
            found.append(item)
    return found


def next_matching(get, match, timeout=10.0, what="matching message"):
    """The next item for which `match(item)` is true, skipping others; see collect."""
    return collect(get, match, 1, timeout, what)[0]


def answer_to(cloud, id, timeout=10.0):
    """The answer the hub sent up to the cloud emulator's request `id`. The programs' own requests
    to the cloud (polls) carry ids the hub numbers, so they may share it: only an object without a
    method is an answer."""
    return next_matching(cloud.next, lambda r: isinstance(r.obj, dict) and r.obj.get("id") == id
                         and "method" not in r.obj, timeout, "answer to id %d" % id)
