#!/usr/bin/env python3
"""Hostile peers against the real pelmora-server, one attack a row, each run
in harness.py's frame (a real user and monitor served within 1 s, memory and
SIGTERM bounded) and with checks of its own.

  SERVER=build/linux/pelmora-server hostile.py [ROW ...]
"""
import collections
import functools
import gzip
import http.client
import itertools
import math
import os
import random
import re
import select
import socket
import subprocess
import sys
import threading
import time
import zlib

sys.dont_write_bytecode = True
from harness import HTTP, MONITOR, RECEIVER, TOKEN, api, exchange, listed, main, metric, record  # noqa: E402

Row = collections.namedtuple("Row", "seconds attack check args misses memory", defaults=(None, (), 0.0, None))


def source(n):
    return "127.0.0.%d" % (2 + n % 200)


# ---- the network: floods, slow clients, idle sockets, from 127.0.0.2 and up ----

def endless(head, piece, senders=8):
    """SENDERS connections each sending HEAD then PIECE for ever, reconnecting when cut."""
    def attack(a):
        def send(n):
            s = a.connect(HTTP, source(n))
            s.sendall(head)
            while a.running:
                s.sendall(piece)
        for n in range(senders):
            a.repeat(send, n)
    return attack


def drip(port, head, connections=300):
    """CONNECTIONS that send one byte of HEAD (then of filler) a second."""
    def attack(a):
        def run():
            held = []
            for n in range(connections):
                try:
                    held.append([a.connect(port, source(n // 50)), 0])
                except OSError:
                    pass
            while a.running:
                for entry in list(held):
                    try:
                        entry[0].send(head[entry[1]:entry[1] + 1] or b"a")
                        entry[1] += 1
                    except OSError:
                        held.remove(entry)
                        a.cut += 1
                time.sleep(1)
        a.spawn(run)
    return attack


def cut_by_deadline(a):
    assert a.cut > 0, "no dripping connection was cut by its deadline"


def crowd(count, ports, per_address, greeting=b"", again=False):
    """COUNT connections to each of PORTS, PER_ADDRESS from each address, sent
    GREETING and never read; AGAIN: all closed after 0.5 s and opened anew."""
    def attack(a):
        def run():
            opened = []
            for n in range(count):
                for port in ports:
                    try:
                        opened.append(a.connect(port, source(n // per_address), timeout=1 if again else 5))
                        opened[-1].setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                        opened[-1].sendall(greeting)
                    except OSError:
                        pass
            if again:
                time.sleep(0.5)
                for s in opened:
                    s.close()
        (a.repeat if again else a.spawn)(run)
    return attack


# ---- webhook receivers: each reads the request, then misbehaves ----

def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data and (piece := conn.recv(65536)):
        data += piece
    head = data.split(b"\r\n\r\n")[0].lower()
    length = int(re.search(rb"content-length: *(\d+)", head).group(1)) if b"content-length:" in head else 0
    while len(data) < len(head) + 4 + length and (piece := conn.recv(65536)):
        data += piece
    return data


def never_ends(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")
    while True:
        conn.sendall(b"x" * 65536)


@functools.lru_cache(None)
def bomb():  # 1 GiB of zeros, about 1 MiB once compressed
    packer = zlib.compressobj(1, zlib.DEFLATED, 31)
    return b"".join(packer.compress(b"\0" * (1 << 20)) for _ in range(1024)) + packer.flush()


def inflates(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(bomb()) + bomb())


def drips(conn):
    for byte in b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" * 1000:
        conn.sendall(bytes([byte]))
        time.sleep(1)


def webhook(behaviour):
    """A receiver that misbehaves, and machines going offline to keep alerts coming."""
    def attack(a):
        if behaviour is inflates:
            bomb()  # before the server's first post waits on it
        a.posts = []
        listener = socket.create_server(("127.0.0.1", RECEIVER))

        def one(conn):
            with conn:
                try:
                    a.posts.append(read_request(conn))
                    behaviour(conn)
                except OSError:
                    pass  # the server gave up on us: as it should

        def serve():
            while True:
                threading.Thread(target=one, args=(listener.accept()[0],), daemon=True).start()
        a.spawn(serve)
        for i in range(40):  # they go offline at once: a burst of alerts
            exchange(f"GONE{i}")
        names = itertools.count()

        def late():  # each reports once, then goes offline
            exchange(f"LATE{next(names)}")
            time.sleep(1)
        a.repeat(late, copies=3)
    return attack


def hook(timeout):
    return ("--webhook", f"http://127.0.0.1:{RECEIVER}/hook", "--offline-after", "1", "--webhook-timeout", str(timeout))


def webhook_took_it(a):
    assert a.posts, "no post reached the receiver"
    assert all(b"accept-encoding" not in p.lower() for p in a.posts), "the webhook asked for compression"
    assert metric("pelmora_webhook_summaries_total") >= 1, "the burst did not go as a summary"
    assert len(a.posts) <= 10 + 2, f"{len(a.posts)} posts: more than the burst allows"


def webhook_timed_out(a):
    assert metric("pelmora_webhook_timeouts_total") >= 1, "the stuck receiver was not counted"
    assert "no complete answer within 2000 ms" in a.log(), "the stuck receiver was not logged"


# ---- machines: one address inventing them, a sender speaking for another ----

def identity_flood(a):
    a.repeat(lambda: exchange(f"FAKE{random.getrandbits(48):x}", random.randint(1, 99), source="127.0.0.3"),
             copies=3)


def identities_bounded(a):
    machines = api("/api/machines")["machines"]
    assert len(machines) <= 100 + 1, f"{len(machines)} machines from one address"
    assert metric('pelmora_machines_refused_total{reason="rate"}') > 100, "the refusals were not counted"


def impersonation(a):
    """LABPC7 at 127.0.0.1 has an exit queued; 127.0.0.2 reports as LABPC7, then as stopping."""
    exchange("LABPC7")
    a.machine = next(m["id"] for m in api("/api/machines")["machines"] if m["name"] == "LABPC7")
    a.command = api(f"/api/machines/{a.machine}/commands", "POST", {"command": "exit"})["id"]
    a.taken = []

    def impersonate():
        a.taken.append(exchange("LABPC7", source="127.0.0.2", progress=99))
        exchange("LABPC7", source="127.0.0.2", exiting=True)
        time.sleep(0.05)
    a.repeat(impersonate, copies=3)


def after_impersonation(a):
    """The real machine's next command byte, and where the exit went."""
    a.stop(wait=True)
    real = exchange("LABPC7")
    command = next(c for c in api(f"/api/machines/{a.machine}/commands")["commands"] if c["id"] == a.command)
    return real, command, api(f"/api/machines/{a.machine}")


def pinned(a):
    real, command, machine = after_impersonation(a)
    assert 1 not in a.taken, "the impersonator took the exit"
    assert real == 1, f"the real machine got {real}, not its exit"
    assert command["delivered_to"] == "127.0.0.1", command
    assert metric("pelmora_records_refused_address_total") > 0
    assert machine["address"] == "127.0.0.1" and machine["status"] != "stopped", machine
    # An administrator clears the address: the next sender's is taken.
    api(f"/api/machines/{a.machine}/address", "DELETE")
    exchange("LABPC7", source="127.0.0.2")
    assert api(f"/api/machines/{a.machine}")["address"] == "127.0.0.2"


def traced(a):
    real, command, machine = after_impersonation(a)
    assert a.taken.count(1) == 1 and real == 0, (a.taken.count(1), real)
    assert command["delivered_to"] == "127.0.0.2", command
    log = a.log()
    assert "given to LABPC7 CPU# 1 at 127.0.0.2" in log, "the log does not name who took the command"
    assert "LABPC7 CPU# 1 stopped (exit record from 127.0.0.2)" in log
    assert "now reports from 127.0.0.2, before from 127.0.0.1" in log
    assert machine["address"] == "127.0.0.1" and machine["previous_address"] == "127.0.0.2", machine


# ---- the store: one machine growing its history ----

def unit_flood(a):
    """FLOODPC reports as fast as it can from 127.0.0.2, a new 600-character unit name each time."""
    a.start, names = time.monotonic(), itertools.count()

    def report():
        unit = f"p{next(names)}_" + "x" * 600
        with socket.create_connection(("127.0.0.1", MONITOR), timeout=5, source_address=("127.0.0.2", 0)) as s:
            s.recv(1)
            s.sendall(record("FLOODPC", progress=random.randint(0, 100), unit=unit))
            s.recv(1)
    a.repeat(report, copies=4)


def history_bounded(a):
    machine = next(m["id"] for m in api("/api/machines")["machines"] if m["name"] == "FLOODPC")
    rows = len(api(f"/api/machines/{machine}/history?hours=1")["reports"])
    steps = (time.monotonic() - a.start) / 10 + 2  # the resolution's steps begun
    reports = metric("pelmora_reports_total")
    assert reports > 20 * rows, f"{reports:.0f} reports for {rows} history rows: the flood did not flow"
    assert rows <= 2 * steps, f"{rows} history rows in {steps:.1f} steps of 10 s"


# ---- admission: a pinned machine handed over, new identities waiting ----

def machine_id(name):
    return next(m["id"] for m in api("/api/machines")["machines"] if m["name"] == name)


def pin_race(a):
    """MOVEDPC, pinned at 127.0.0.2 with an exit queued, moves to 127.0.0.3 while 127.0.0.4 floods its name;
    the admin moves its pin to 127.0.0.3 by name during the flood."""
    exchange("MOVEDPC", source="127.0.0.2")
    a.machine = machine_id("MOVEDPC")
    api(f"/api/machines/{a.machine}/commands", "POST", {"command": "exit"})
    assert exchange("MOVEDPC", source="127.0.0.3") == 0, "the moved machine was taken before the handover"
    a.taken = []
    a.repeat(lambda: a.taken.append(exchange("MOVEDPC", source="127.0.0.4", progress=99)), copies=3)
    time.sleep(0.5)
    a.refused = api(f"/api/machines/{a.machine}")["refused_address"]
    api(f"/api/machines/{machine_id('MOVEDPC')}/address", "PUT", {"address": "127.0.0.3"})


def pin_handed_over(a):
    real = exchange("MOVEDPC", source="127.0.0.3")  # while the flood goes on
    a.stop(wait=True)
    machine = api(f"/api/machines/{a.machine}")
    command = api(f"/api/machines/{a.machine}/commands")["commands"][0]
    print(f"  {len(a.taken)} records of the attacker, answered {sorted(set(a.taken))}", flush=True)
    assert a.refused in ("127.0.0.3", "127.0.0.4"), f"refused address shown: {a.refused}"
    assert real == 1, f"the real machine got {real}, not its exit"
    assert len(a.taken) > 100 and set(a.taken) == {0}, f"the attacker got {set(a.taken)} in {len(a.taken)}"
    assert command["delivered_to"] == "127.0.0.3", command
    assert machine["address"] == "127.0.0.3", machine
    assert "moved to 127.0.0.3 by admin@127.0.0.1" in a.log(), "the log does not say who moved the pin"


def approve_by_name(name):
    wanted = next(w for w in api("/api/machines?state=waiting")["waiting"] if w["name"] == name)
    return api(f"/api/machines/{wanted['id']}/approve", "POST", {})["approved"][0]["id"]


def invented_identities(a):
    """REALPC approved first (the frame's real monitor); then 100 new identities from each of 100 addresses,
    and on past their hourly bound, while the frame runs."""
    exchange("REALPC")
    approve_by_name("REALPC")
    a.sent = [0] * 8

    def invent(k):
        for n in itertools.count(k, 8):
            if not a.running:
                return
            try:
                exchange(f"FAKE{n:05d}", cpu=1 + n % 97, source=source(n % 100))
                a.sent[k] += 1
            except OSError:
                time.sleep(0.05)
    for k in range(8):
        a.spawn(invent, k)


def admitted_by_approval(a):
    end = time.monotonic() + 40
    while sum(a.sent) < 10000 and time.monotonic() < end:
        time.sleep(0.2)
    assert sum(a.sent) >= 10000, f"only {sum(a.sent)} identities sent"
    assert exchange("NEWPC", source="127.0.0.250") == 0, "a new identity was served before its approval"
    new = approve_by_name("NEWPC")
    api(f"/api/machines/{new}/commands", "POST", {"command": "tray"})
    got = exchange("NEWPC", source="127.0.0.250")
    a.stop(wait=True)
    names = sorted(m["name"] for m in api("/api/machines")["machines"])
    # The store file; its write-ahead log is bounded apart (wal_autocheckpoint, then cut back to 64 MiB).
    size, log = (os.path.getsize(os.path.join(a.work, f)) for f in ("server.db", "server.db-wal"))
    print(f"  {sum(a.sent)} identities sent; store {size / 2**20:.2f} MiB (its log {log / 2**20:.1f} MiB); "
          f"waiting {metric('pelmora_machines_waiting'):.0f}", flush=True)
    assert got == 2, f"the approved machine got {got}, not its command"
    assert names == ["NEWPC", "REALPC"], f"machines: {names[:5]} ({len(names)})"
    assert metric("pelmora_machines_waiting") == 1000 - 1, "the waiting rows are not at their cap (less NEWPC)"
    assert size < 20 * 2**20, f"the store holds {size} bytes"


def waiting_takeover(a):
    """WAITPC waits from 127.0.0.250 (user owner01), reporting every 0.2 s; 20 addresses (127.0.0.2 to .21)
    send its name as theirs (user mallory) and invent names past the waiting bound; the admin looks at the
    waiting list twice a second."""
    exchange("REALPC")
    approve_by_name("REALPC")
    exchange("WAITPC", source="127.0.0.250", user="owner01")
    a.invented, a.looks = [0] * 20, []

    def attacker(k):
        for n in itertools.count():
            if not a.running:
                return
            try:
                exchange("WAITPC", source=source(k), user="mallory", progress=99)
                exchange(f"CHURN{k:02d}N{n:05d}", source=source(k))
                a.invented[k] += 1
            except OSError:
                time.sleep(0.05)

    def real():
        while a.running:
            quietly(functools.partial(exchange, "WAITPC", source="127.0.0.250", user="owner01"))
            time.sleep(0.2)  # a monitor's own pace

    def admin():
        while a.running:
            a.looks.append(next((w for w in api("/api/machines?state=waiting")["waiting"] if w["name"] == "WAITPC"),
                                None))
            time.sleep(0.5)
    for k in range(20):
        a.spawn(attacker, k)
    a.spawn(real)
    a.spawn(admin)


def kept_by_first_sender(a):
    a.stop(wait=True)
    attackers = {source(k) for k in range(20)}
    print(f"  {sum(a.invented)} names invented, {len(a.looks)} looks; waiting "
          f"{metric('pelmora_machines_waiting'):.0f}", flush=True)
    assert sum(a.invented) > 1100, f"only {sum(a.invented)} names invented: the list did not churn"
    assert len(a.looks) >= 5 and None not in a.looks, "WAITPC was missing from the list at a look"
    ids = {w["id"] for w in a.looks}
    assert len(ids) == 1, f"WAITPC's waiting id changed between the admin's looks: {sorted(ids)}"
    assert all(w["address"] == "127.0.0.250" and w["user"] == "owner01" for w in a.looks), a.looks[-1]
    assert a.looks[-1]["other_address"] in attackers, a.looks[-1]
    # The admin approves the id seen: pinned to the address seen, whoever sent the name last.
    approved = api(f"/api/machines/{ids.pop()}/approve", "POST", {})["approved"][0]
    assert approved["address"] == "127.0.0.250", approved
    api(f"/api/machines/{approved['id']}/commands", "POST", {"command": "exit"})
    taken = exchange("WAITPC", source="127.0.0.2", user="mallory")
    real = exchange("WAITPC", source="127.0.0.250", user="owner01")
    command = api(f"/api/machines/{approved['id']}/commands")["commands"][0]
    assert taken == 0 and real == 1, f"the attacker got {taken}, the real machine {real}"
    assert command["delivered_to"] == "127.0.0.250", command
    assert "first from 127.0.0.250: noted, not taken" in a.log(), "the log does not name the other sender"


# ---- a full port: a few addresses holding every place; a shared address; the log; framing ----

def holders(port, addresses, each, request=b"", every=float("inf")):
    """EACH connections from each of ADDRESSES addresses, reopened when closed,
    sending REQUEST at once and every EVERY s; a.cut counts those closed but not refused."""
    def attack(a):
        def hold(address):
            held, due, first = [], {}, {}
            while a.running:
                for _ in range(min(each - len(held), 4 if held else each)):
                    held.append(a.connect(port, address, timeout=1))
                    due[held[-1]] = time.monotonic()
                # poll, not select: descriptors may pass 1023 on a busy machine
                ready = select.poll()
                for s in held:
                    ready.register(s, select.POLLIN)
                readable = {fd for fd, _ in ready.poll(100)}
                for s in [s for s in held if s.fileno() in readable]:
                    data = quietly(s.recv, 65536) or b""
                    first.setdefault(s, data)
                    if not data:  # closed: let its descriptor go
                        held.remove(s)
                        due.pop(s, None)
                        a.cut += first.pop(s)[:12] != (b"HTTP/1.1 503" if port == HTTP else b"")
                        s.close()
                for s in [s for s in held if request and due[s] <= time.monotonic()]:
                    quietly(s.send, request)  # a closed one is seen by the next poll
                    due[s] = time.monotonic() + every
        for n in range(addresses):
            a.repeat(hold, source(n))
        exchange("REALPC")
        time.sleep(2)  # the places taken
    return attack


def quietly(step, *args):
    try:
        return step(*args)
    except OSError:
        return None


def port_was_full(a):
    assert metric("pelmora_connections_refused_total") > 0, "the attackers never filled the port"
    assert a.cut > 0, "no attacker's place was ever given to another"
    a.figures += "%d attackers' places taken back" % a.cut


def answer(request, source="127.0.0.1"):
    with socket.create_connection(("127.0.0.1", HTTP), timeout=3, source_address=(source, 0)) as s:
        s.sendall(request)
        return s.recv(4096)


def status(request, source="127.0.0.1"):
    return answer(request, source)[9:12]


def streams_shared(a):
    """The real user opens a stream, leaves, and opens one again, ten times;
    the pause lets the server see each one closed (it looks at a stream's peer
    four times a second), as a page's reload would."""
    def opened_once():
        time.sleep(0.3)
        return status(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") == b"200"
    opened = sum(opened_once() for _ in range(10))
    assert opened >= 9 and a.cut > 0, f"the real user had its own event stream {opened} times of 10"
    a.figures = "streams %d/10" % opened


def command(machine, token):
    body = b'{"command":"tray"}'
    return (b"POST /api/machines/%d/commands HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
            b"Content-Length: %d\r\n\r\n" % (machine, token.encode(), len(body)) + body)


def shared_address(a):
    """Wrong tokens as fast as they go, from the admin's own address."""
    exchange("REALPC")
    a.machine = next(m["id"] for m in api("/api/machines")["machines"] if m["name"] == "REALPC")
    a.verdicts, a.tries = collections.Counter(), 0

    def guessing():
        with a.connect(HTTP, "127.0.0.1") as s, s.makefile("rb") as answers:
            while a.running:
                s.sendall(command(a.machine, "wrong-guess-0123456789"))
                if not (line := answers.readline()):
                    return  # the connection's last request: another one
                length = 0
                while (header := answers.readline()) not in (b"\r\n", b""):
                    length = int(header.split(b":")[1]) if header.lower().startswith(b"content-length") else length
                answers.read(length)
                a.tries += 1
                a.verdicts[int(time.monotonic())] += line.split()[1] != b"429"
    a.repeat(guessing, copies=3)
    time.sleep(0.5)


def admin_let_in(a):
    commands = sum(status(command(a.machine, TOKEN)) == b"202" for _ in range(10))
    form = b"token=" + TOKEN.encode()
    signed_in = sum(b"Set-Cookie: pelmora_session=" in answer(
        b"POST /signin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        b"Content-Length: %d\r\n\r\n" % len(form) + form) for _ in range(10))
    most = max(a.verdicts.values())
    assert commands >= 9 and signed_in >= 9, f"the admin's token took {commands} and {signed_in} times of 10"
    assert a.tries > 1000 and most <= 10, f"{a.tries} guesses, {most} verdicts in one second"
    a.figures = "admin %d/10 and %d/10; %d guesses, at most %d verdicts a second" % (commands, signed_in, a.tries, most)


def log_flood(a):
    """From 200 addresses: slots taken and dropped, malformed records and requests."""
    a.started, sources = time.time(), itertools.cycle(range(200))
    sends = [b"", b"x" * 768, b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n", FRAMING[0], command(1, "wrong-0123456789")]

    def send(what):
        with a.connect(HTTP if what[:1] in (b"G", b"P") else MONITOR, source(next(sources)), timeout=1) as s:
            s.sendall(what)
            s.recv(100)
    for what in sends:
        a.repeat(send, what, copies=2 if what else 4)


def most_lines_a_second(a):
    """The most log lines in one second of the log's clock, from the first
    such second that begins a whole second after the attack began: the
    budgets' bursts are spent by then (a second truncated from started + 1
    could begin a few milliseconds after the attack)."""
    after = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(math.ceil(a.started + 1)))
    seconds = collections.Counter(line[:20] for line in a.log().splitlines() if line[:4].isdigit() and line[:20] >= after)
    most = max(seconds.values(), default=0)
    assert most <= 5, f"{most} log lines in one second"
    return most


def log_held(a):
    most = most_lines_a_second(a)
    assert metric("pelmora_record_parse_failures_total") > 100, "the flood did not reach the records"
    a.figures = "at most %d lines a second" % most


def trace_flood(addresses):
    """A team of 1,000 machines (100 from each of 127.0.0.2 to .11), then
    their names reported from ADDRESSES others (127.0.1.1 and up) as fast as
    they go: a line of the trace each (a record refused with --pin-addresses,
    an address change without), over many more than the 4,096 subjects the
    log follows."""
    def attack(a):
        def make(first):
            for n in range(first, 1000, 10):
                exchange(f"TEAM{n}", source="127.0.0.%d" % (2 + first))
        makers = [threading.Thread(target=make, args=(first,)) for first in range(10)]
        for t in makers:
            t.start()
        for t in makers:
            t.join()
        a.started, a.sent = time.time(), itertools.count()

        def send():
            k = next(a.sent) % addresses
            exchange(f"TEAM{random.randrange(1000)}", source="127.0.%d.%d" % (1 + k // 250, 1 + k % 250), timeout=2)
        a.repeat(send, copies=8)
    return attack


def trace_held(a):
    most = most_lines_a_second(a)
    sent = next(a.sent)
    assert sent > 2 * 4096, f"{sent} records: the flood did not pass the subjects followed"
    assert "lines of the address trace left out over the log's budget" in a.log(), "no line sums up the trace left out"
    a.figures = "%d records, at most %d lines a second" % (sent, most)


def accepted_flood(a):
    """From 1,000 addresses (127.0.2.1 and up), each within its own rates:
    new machines, their exit records and units, as fast as they go; a line
    of the log each, were it not for the budget of what is taken."""
    a.started, a.sent = time.time(), itertools.count()

    def send():
        k = next(a.sent)
        where = "127.0.%d.%d" % (2 + (k % 1000) // 250, 1 + k % 250)
        if k % 2:
            with a.connect(HTTP, where, timeout=2) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % (UNIT % k).encode())
                s.recv(100)
        else:
            exchange(f"NEW{k}", source=where, exiting=k % 4 == 0, timeout=2)
    a.repeat(send, copies=8)


def accepted_held(a):
    most = most_lines_a_second(a)
    sent = next(a.sent)
    summed = re.findall(r"of the units and machines taken left out over the log's budget in the last \d+ s: (.*)", a.log())
    assert any(" unit" in kinds and "new machine" in kinds for kinds in summed), f"not summed up: {summed[:3]}"
    a.figures = "%d records and units, at most %d lines a second" % (sent, most)


# ---- IPv6 behind a trusted proxy: one /64, its low bits rotated ----

PROXY = "127.0.0.50"  # the trusted proxy (--trusted-proxy)


def v6(rotating):
    """An address of 2001:db8:2::/64, any low bits, or always 2001:db8:1::1."""
    return "2001:db8:2:0:%x:%x:%x:%x" % tuple(random.getrandbits(16) for _ in range(4)) if rotating else "2001:db8:1::1"


def proxied(path, client, body=None):
    """A request the proxy forwards for CLIENT (a POST of BODY with a wrong token): its status."""
    conn = http.client.HTTPConnection("127.0.0.1", HTTP, timeout=5, source_address=(PROXY, 0))
    try:
        conn.request("GET" if body is None else "POST", path, body=body, headers={
            "Authorization": "Bearer wrong-token-0123456789", "X-Forwarded-For": client,
            "Content-Type": "application/json"})
        return conn.getresponse().status
    finally:
        conn.close()


def proxied_exchange(name, client):
    with socket.create_connection(("127.0.0.1", MONITOR), timeout=5, source_address=(PROXY, 0)) as s:
        s.sendall(b"PROXY TCP6 %s ::1 4660 25876\r\n" % client.encode())
        slot = s.recv(1)
        s.sendall(record(name, int.from_bytes(slot, "big", signed=True)))
        s.recv(1)


UNIT = ("/folding/unitstats.php?username=user01&team=7&cpu=1&wucount=1&cpuvendor=x&cpustring=x&cpumhz=2400"
        "&frametime=1.0&core=a4&memory=512&protein=p%d_v6")


def ipv6_rotation(a):
    """Wrong tokens, new machines and units, each from one IPv6 address and
    from its rotating neighbours of one /64, through the trusted proxy."""
    a.tally, names = collections.Counter(), itertools.count()

    def count(what, rotating, yes):
        with a.lock:
            a.tally[what, rotating] += yes

    def guess(rotating):
        count("verdicts", rotating, proxied("/api/machines/1/commands", v6(rotating), b'{"command":"exit"}') == 401)

    def invent(rotating):
        proxied_exchange("V6%s%d" % ("R" if rotating else "F", next(names)), v6(rotating))

    def unit(rotating):
        count("units", rotating, proxied(UNIT % next(names), v6(rotating)) == 200)
    for step in (guess, invent, unit):
        for rotating in (True, False):
            a.repeat(step, rotating, copies=2)


def ipv6_as_one(a):
    a.stop(wait=True)
    made = collections.Counter(m["name"][:3] for m in api("/api/machines")["machines"])
    a.tally["machines", True], a.tally["machines", False] = made["V6R"], made["V6F"]
    figures, wrong = [], []
    for what, most in (("verdicts", 20), ("machines", 100), ("units", 120)):
        rotated, one = a.tally[what, True], a.tally[what, False]
        figures.append("%s %d/%d" % (what, rotated, one))
        if not (0 < one <= most and rotated <= one + 2):
            wrong.append(figures[-1])
    assert not wrong, "the /64 rotated got more than one address: " + ", ".join(wrong)
    a.figures = "rotated/one address: " + ", ".join(figures)


FRAMING = [(b"POST /api/machines/1/commands HTTP/1.1\r\nHost: 127.0.0.1\r\n" + quirk + b"\r\n0\r\n\r\n")
           for quirk in (b"Transfer-Encoding: xchunked\r\n", b"Transfer-Encoding: gzip, chunked\r\n",
                         b"X-Folded: a\r\n b\r\nContent-Length: 5\r\n")]


def framing(a):
    a.repeat(lambda: status(random.choice(FRAMING), source(random.randrange(4))), copies=2)


def framing_refused(a):
    assert [status(r) for r in FRAMING] == [b"400"] * 3, [status(r) for r in FRAMING]


# ---- big answers: a fleet whose every text is escapes, read slowly or often ----

def hostile_fleet(a):
    """REALPC, then 10,000 machines as the defaults let them in: 100 addresses
    each making its hourly 100 (the last over --max-machines), every name,
    user and unit full of what JSON and Prometheus escape."""
    exchange("REALPC")

    def make(first):
        for n in range(first, 10000, 25):
            try:
                exchange(f"H{n}" + '"\\' * 90, source="127.0.0.%d" % (2 + n // 100),
                         user=f"u{n % 50}" + '\\"' * 60, unit=f"p{n}" + '"\\' * 60)
            except OSError:
                pass  # the one over --max-machines
    makers = [threading.Thread(target=make, args=(first,)) for first in range(25)]
    for t in makers:
        t.start()
    for t in makers:
        t.join()


def get(path, source="127.0.0.1", encoding="identity"):
    conn = http.client.HTTPConnection("127.0.0.1", HTTP, timeout=10, source_address=(source, 0))
    try:
        conn.request("GET", path, headers={"Accept-Encoding": encoding})
        answer = conn.getresponse()
        return answer.status, answer.getheader("Content-Encoding"), answer.read()
    finally:
        conn.close()


def slow_readers(a):
    """1,024 connections, 64 from each of 16 addresses, that ask for /metrics
    or /api/machines and never read, with a small receive buffer."""
    hostile_fleet(a)
    # The fleet is written faster than its list is made again (each second):
    # the readers are to ask for the whole fleet's answers.
    end = time.monotonic() + 10
    while len(api("/api/machines", timeout=10)["machines"]) < 10000 and time.monotonic() < end:
        time.sleep(0.3)
    for n in range(1024):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((source(n // 64), 0))
        try:
            s.connect(("127.0.0.1", HTTP))
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (b"/metrics" if n % 2 else b"/api/machines"))
        except OSError:
            pass
        with a.lock:
            a.sockets.append(s)
    # They hold every place under the connection cap until the budget has
    # turned away (503, closed) those it has no room for, about 2 s: letting
    # a user in meanwhile is the fair caps' work, not this row's.
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            if get("/healthz")[0] == 200:
                break
        except (OSError, http.client.HTTPException):
            pass
        time.sleep(0.2)


def budget_held(a):
    assert metric("pelmora_http_answers_delayed_total") > 0, "no request waited for the answer budget"
    for path in ("/metrics", "/api/machines"):
        status, _, plain = get(path)
        status, coding, packed = get(path, encoding="gzip")
        assert status == 200 and coding == "gzip", (status, coding)
        assert gzip.decompress(packed)[:12] == plain[:12], "the gzip answer is not the plain one"
        print("  %s: %d bytes, %d with gzip" % (path, len(plain), len(packed)))


def metrics_loop(a):
    """6 clients, each from an address of its own, asking for /metrics over and
    over: curl processes at the lowest priority, since their reading would be
    their own machines' work, not the server's or the real user's. The real
    user has the fleet open already, and /metrics has been scraped before, as
    on a server that runs: the first making of either answer for a fleet that
    has just grown by 10,000 holds the HTTP threads that ask for it meanwhile
    (about 0.5 s here, a second on a loaded machine), with or without this
    attack."""
    hostile_fleet(a)
    listed("REALPC")
    assert get("/metrics")[0] == 200

    for n in range(6):
        with a.lock:
            a.processes.append(subprocess.Popen(
                ["nice", "-n", "19", "sh", "-c", 'while :; do curl -s -o /dev/null --interface "$0" "$1"; done',
                 source(20 + n), f"http://127.0.0.1:{HTTP}/metrics"], start_new_session=True,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))


def points_loop(a):
    """8 clients without a token, each from an address of its own, asking for
    the team's points history over and over (curl at the lowest priority, as
    in metrics_loop), against a fleet of 10,000: each answer is to come from
    the store's samples, kept, never from a read of the whole fleet."""
    hostile_fleet(a)
    listed("REALPC")
    for n in range(8):
        with a.lock:
            a.processes.append(subprocess.Popen(
                ["nice", "-n", "19", "sh", "-c", 'while :; do curl -s -o /dev/null --interface "$0" "$1"; done',
                 source(30 + n), f"http://127.0.0.1:{HTTP}/api/team/points?days=40"], start_new_session=True,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime


def points_answered():
    wanted = 'pelmora_http_requests_total{route="/api/team/points",code="200"} '
    return sum(float(line.split()[-1]) for line in api("/metrics").splitlines() if line.startswith(wanted))


def points_held(a):
    """Over 5 s of the loop: the server's CPU (/proc/PID/stat) under 30 % of
    a core, and a real user's points history each time in under 0.2 s."""
    start, cpu, answered, worst = time.monotonic(), cpu_seconds(a.pid), points_answered(), 0.0
    while time.monotonic() < start + 5:
        asked = time.monotonic()
        status, _, body = get("/api/team/points?days=30")
        assert status == 200 and b'"current_ppd"' in body, status
        worst = max(worst, time.monotonic() - asked)
        time.sleep(0.25)
    seconds = time.monotonic() - start
    share, rate = (cpu_seconds(a.pid) - cpu) / seconds, (points_answered() - answered) / seconds
    a.figures += "%.0f points answers/s, server CPU %.0f %%, real user %.3f s; " % (rate, 100 * share, worst)
    assert share < 0.30, f"the server took {100 * share:.0f} % of a core"
    assert worst < 0.2, f"a real user waited {worst:.3f} s for the points history"
    assert rate > 20, f"the loop was answered {rate:.0f} times a second: it did not flow"


ROWS = {
    "chunked_bodies": Row(5, endless(b"POST /signin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                                     b"10000\r\n" + b"a" * 0x10000 + b"\r\n")),
    "long_bodies": Row(5, endless(b"POST /signin HTTP/1.1\r\nHost: x\r\nContent-Length: 268435456\r\n\r\n",
                                  b"a" * 65536)),
    "long_request_line": Row(5, endless(b"GET /", b"a" * 65536)),
    "long_header_line": Row(5, endless(b"GET / HTTP/1.1\r\nX-Long: ", b"a" * 65536)),
    "header_flood": Row(5, endless(b"GET / HTTP/1.1\r\n", b"X-Short: a\r\n" * 4096)),
    "slow_http": Row(12, drip(HTTP, b"GET /api/machines HTTP/1.1\r\nX-Drip: "), cut_by_deadline),
    "slow_monitors": Row(12, drip(MONITOR, b""), cut_by_deadline),
    "idle_sockets": Row(5, crowd(1000, (HTTP, MONITOR), 50)),
    "event_streams": Row(5, crowd(100, (HTTP,), 10, b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n")),
    "over_the_caps": Row(5, crowd(400, (HTTP, MONITOR), 400, again=True)),
    "webhook_endless": Row(12, webhook(never_ends), webhook_took_it, hook(5)),
    "webhook_inflate": Row(12, webhook(inflates), webhook_took_it, hook(5)),
    "webhook_drip": Row(12, webhook(drips), webhook_timed_out, hook(2)),
    "identity_flood": Row(10, identity_flood, identities_bounded),
    "impersonation_pinned": Row(5, impersonation, pinned, ("--pin-addresses",)),
    "impersonation_traced": Row(5, impersonation, traced),
    "unit_flood": Row(12, unit_flood, history_bounded),
    "pin_handover": Row(3, pin_race, pin_handed_over, ("--pin-addresses",)),
    "admission_approve": Row(5, invented_identities, admitted_by_approval, ("--admission", "approve")),
    "waiting_takeover": Row(8, waiting_takeover, kept_by_first_sender, ("--admission", "approve", "--pin-addresses")),
    "http_cap_fair": Row(8, holders(HTTP, 17, 64, b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 4), port_was_full,
                         misses=0.1),
    "monitor_cap_fair": Row(8, holders(MONITOR, 17, 64), port_was_full, misses=0.1),
    "event_streams_fair": Row(3, holders(HTTP, 4, 8, b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                              streams_shared),
    "throttle_shared_address": Row(3, shared_address, admin_let_in),
    "log_flood": Row(8, log_flood, log_held),
    "trace_flood_pinned": Row(8, trace_flood(5), trace_held, ("--pin-addresses",)),
    "trace_flood_many": Row(8, trace_flood(1000), trace_held),
    "accepted_flood": Row(8, accepted_flood, accepted_held),
    "ipv6_rotation": Row(5, ipv6_rotation, ipv6_as_one, ("--trusted-proxy", PROXY)),
    "framing_quirks": Row(3, framing, framing_refused),
    "slow_readers": Row(12, slow_readers, budget_held, memory=256),
    "metrics_loop": Row(8, metrics_loop, memory=256),
    "points_loop": Row(5, points_loop, points_held, memory=256),
}

if __name__ == "__main__":
    sys.exit(main(ROWS))
