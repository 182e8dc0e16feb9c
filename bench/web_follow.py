#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What following a job costs ordela-web: many clients watch one running job, and the server's CPU
and memory are set against the job's own (its ordela-batch and browser processes).

    bench/web_follow.py BUILD_DIR [--clients N] [--seconds S] [--mode sse|poll] [--rows R]

Starts the demonstration's stand-ins and ordela-web on loopback (tests/web/webstack.py), uploads the
demonstration's list repeated to R rows, starts it, waits for its first rows, and then measures S
seconds twice: with no client following, and with N clients following the job (sse: each holds the
job's event stream open; poll: each asks for the job once a second, as the page does without
events; a stream refused with 503 because the server keeps threads for other requests counts
as refused: the page polls then). CPU is read from /proc: the server's own utime + stime, and the sum over the job's process
tree (every descendant of the server). Prints one line per phase and the server's cost with the
clients as a share of one core; the goal is under 5 %.

It fails (exit 1) when the clients got no updates, so a stream that never speaks is not measured
as cheap. With ORDELA_BENCH_SMOKE=1 (CTest, label "bench") it runs 3 clients for 2 s: the script
runs to its end and its checks hold, nothing is measured.
"""
import argparse
import os
import selectors
import socket
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import webstack  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


def proc_stat(pid):
    """(ppid, cpu seconds, rss KiB) of one process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    # After the name: state ppid ... utime(14th field overall) stime(15th) ... rss(24th).
    ppid = int(fields[1])
    cpu = (int(fields[11]) + int(fields[12])) / TICKS
    rss = int(fields[21]) * PAGE_KIB
    return ppid, cpu, rss


def snapshot(server_pid):
    """CPU seconds and RSS of the server, and of every process below it, by pid."""
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = proc_stat(int(name))
            if stat:
                table[int(name)] = stat
    below = set()
    frontier = [server_pid]
    while frontier:
        parent = frontier.pop()
        for pid, (ppid, _, _) in table.items():
            if ppid == parent and pid not in below:
                below.add(pid)
                frontier.append(pid)
    server = table.get(server_pid, (0, 0.0, 0))
    return {"server": (server[1], server[2]), "tree": {pid: (table[pid][1], table[pid][2]) for pid in below}}


def cpu_between(before, after):
    server = after["server"][0] - before["server"][0]
    # Processes present at both ends; one that came or went in between counts from what is seen.
    tree = 0.0
    for pid, (cpu, _) in after["tree"].items():
        tree += cpu - before["tree"].get(pid, (0.0, 0))[0]
    return server, tree


class SseClients:
    """N connections each holding the job's event stream open, read by one selector thread."""

    def __init__(self, base, path, cookie, count):
        url = urllib.parse.urlsplit(base)
        self.events = 0
        self.bytes = 0
        self.heard = set()    # the clients that got at least one update
        self.refused = set()  # the clients told 503 (too many streams): the page polls instead
        self._answered = set()
        self._stop = threading.Event()
        self._selector = selectors.DefaultSelector()
        self._sockets = []
        for _ in range(count):
            s = socket.create_connection((url.hostname, url.port), timeout=10)
            s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nAccept: text/event-stream\r\nCookie: %s\r\n\r\n"
                       % (path, url.netloc, cookie)).encode())
            s.setblocking(False)
            self._selector.register(s, selectors.EVENT_READ)
            self._sockets.append(s)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop.is_set():
            for key, _ in self._selector.select(0.5):
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self._selector.unregister(key.fileobj)
                    continue
                if key.fd not in self._answered:  # the first bytes: the status line
                    self._answered.add(key.fd)
                    if data.startswith(b"HTTP/1.1 503"):
                        # Closed at once: an idle kept-alive connection would hold a server thread.
                        self.refused.add(key.fd)
                        self._selector.unregister(key.fileobj)
                        key.fileobj.close()
                        continue
                self.bytes += len(data)
                count = data.count(b"event: job")
                self.events += count
                if count:
                    self.heard.add(key.fd)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        for s in self._sockets:
            s.close()


class PollClients:
    """N clients each asking for the job once a second, as the page does without events, each on a
    new connection (CivetWeb gives a kept-alive connection a thread of its own for as long as it
    is open, so N kept-alive pollers would need N threads)."""

    def __init__(self, base, path, cookie, count):
        self.events = 0
        self.heard = set()
        self.refused = set()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._poll, args=(base, path, cookie, i / count), daemon=True)
                         for i in range(count)]
        for t in self._threads:
            t.start()

    def _poll(self, base, path, cookie, offset):
        import http.client
        url = urllib.parse.urlsplit(base)
        self._stop.wait(offset)
        while not self._stop.is_set():
            conn = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
            try:
                conn.request("GET", path, headers={"Cookie": cookie, "Connection": "close"})
                answer = conn.getresponse()
                answer.read()
                if answer.status == 200:
                    self.events += 1
                    self.heard.add(offset)
            finally:
                conn.close()
            self._stop.wait(1.0)

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(5)


def main():
    smoke = os.environ.get("ORDELA_BENCH_SMOKE") == "1"
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--clients", type=int, default=3 if smoke else 100)
    parser.add_argument("--seconds", type=float, default=2 if smoke else 20)
    parser.add_argument("--mode", choices=["sse", "poll"], default="sse")
    parser.add_argument("--rows", type=int, default=40 if smoke else 400)
    parser.add_argument("--web-option", action="append", default=[],
                        help="an option for ordela-web, e.g. --web-option=--threads=160")
    args = parser.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build), "bin")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    bins = {name: os.path.join(bin_dir, program) for name, program in
            (("web", "ordela-web"), ("batch", "ordela-batch"), ("directory", "ordela-directory"),
             ("standin", "ordela-map-standin"))}

    # The deployment's waits as shipped would make a row take seconds; these keep the job busy
    # (a browser loading and reading pages) for the whole measurement.
    web_options = [part for option in args.web_option for part in option.split("=", 1)]
    stack = webstack.Stack(bins, source, settle_ms=300, pause_ms=200, web_options=web_options)
    try:
        with open(os.path.join(source, "demo", "companies.csv"), "rb") as f:
            data = f.read()
        lines = data.split(b"\r\n" if b"\r\n" in data else b"\n")
        lines = [line for line in lines if line.strip()]
        header, rows = lines[0], lines[1:]
        body = b"\n".join([header] + [rows[i % len(rows)] for i in range(args.rows)]) + b"\n"
        api = webstack.Api(stack.web_url)
        api.login(stack.USER, stack.PASSWORD)
        status, listed = api.call("POST", "/api/lists?name=bench.csv", raw=body)
        assert status == 201, (status, listed)
        bindings = {"company": 1, "address": 2, "key": 0}
        status, started = api.call("POST", "/api/lists/%s/start" % listed["id"],
                                   {"bindings": bindings, "header": True, "shards": 1})
        assert status == 201, (status, started)
        job_path = "/api/jobs/%s" % started["job"]
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            status, job = api.call("GET", job_path)
            if job.get("rowsDone", 0) >= 2:
                break
            time.sleep(0.5)
        else:
            raise SystemExit("web_follow: the job did not get going: %s" % job)

        results = {}
        for phase, count in (("idle", 0), (args.mode, args.clients)):
            clients = None
            if count:
                kind = SseClients if args.mode == "sse" else PollClients
                path = job_path + "/events" if args.mode == "sse" else job_path
                clients = kind(stack.web_url, path, api.cookie, count)
                time.sleep(1.0)  # connections made and the first events out before measuring
            before = snapshot(stack.web.pid)
            t0 = time.monotonic()
            time.sleep(args.seconds)
            after = snapshot(stack.web.pid)
            wall = time.monotonic() - t0
            events = clients.events if clients else 0
            heard = len(clients.heard) if clients else 0
            refused = len(clients.refused) if clients else 0
            if clients:
                clients.close()
            server_cpu, tree_cpu = cpu_between(before, after)
            tree_rss = sum(rss for _, rss in after["tree"].values())
            results[phase] = (server_cpu / wall, tree_cpu / wall)
            print("web_follow: %-5s %3d clients %5.1f s: server CPU %5.2f %% of a core, RSS %6d KiB; "
                  "job (%d processes) CPU %6.1f %%, RSS %7d KiB; %d updates received by %d clients, %d refused"
                  % (phase, count, wall, 100 * server_cpu / wall, after["server"][1], len(after["tree"]),
                     100 * tree_cpu / wall, tree_rss, events, heard, refused))
            # A refused stream is an answer (the page polls then); a client that got nothing is not.
            if count and heard + refused < count:
                raise SystemExit("web_follow: %d of %d clients got neither an update nor a refusal"
                                 % (count - heard - refused, count))
        server, tree = results[args.mode]
        idle = results["idle"][0]
        print("web_follow: following by %d clients (%s) costs the server %.2f %% of one core (goal: under 5 %%;"
              " %.2f %% over idle); the job itself %.1f %%"
              % (args.clients, args.mode, 100 * server, 100 * (server - idle), 100 * tree))
        api.call("POST", job_path + "/cancel")
    finally:
        stack.close()


if __name__ == "__main__":
    main()
