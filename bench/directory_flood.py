#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Memory of ordela-directory under clients that pipeline requests and never read the answers.

    bench/directory_flood.py BUILD_DIR [--connections N] [--seconds S] [--per-address K]

Starts the service on an empty SQLite directory, opens N connections (spread over loopback source
addresses, K per address, so that a per-address connection limit does not refuse them), and on
each writes pipelined lookups as fast as the kernel takes them, reading nothing. Prints the
service's RSS every second, the bytes the clients got sent, then closes every connection and
prints the RSS once the service has let them go, with its open file count.

The requests carry no credentials: an attacker needs none to send them. It fails (exit 1) when the
service did not survive the flood or did not let the closed connections go.

With ORDELA_BENCH_SMOKE=1 (CTest, label "bench") the defaults shrink to 4 connections for 1 s: the
script runs to its end and its checks hold, nothing is measured.
"""
import argparse
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    smoke = os.environ.get("ORDELA_BENCH_SMOKE", "0") not in ("", "0")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--connections", type=int, default=4 if smoke else 8)
    parser.add_argument("--seconds", type=float, default=1 if smoke else 20)
    parser.add_argument("--per-address", type=int, default=16)
    parser.add_argument("--settle", type=float, default=2 if smoke else 5, help="seconds to wait after closing")
    parser.add_argument("--max-rss-mib", type=int, default=2048,
                        help="end the flood early when the service grows past this (a shared machine)")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    binary = os.path.join(os.path.abspath(args.build), "bin", "ordela-directory")
    work = tempfile.mkdtemp(prefix="ordela-flood-")
    port = free_port()
    deploy = os.path.join(work, "deploy.ini")
    with open(deploy, "w") as ini:
        ini.write("[Deploy]\nServiceUser=fu\nServicePassword=fp\nServiceSalt=fsalt1\n"
                  f"[Directory]\nListen=127.0.0.1:{port}\nDatabase={work}/directory.sqlite\n")
    server = subprocess.Popen([binary, "--deploy", deploy, "--quiet"], stderr=subprocess.PIPE,
                              start_new_session=True)
    try:
        line = server.stderr.readline().decode(errors="replace")
        if "serving" not in line:
            sys.exit(f"the service did not start: {line}")
        time.sleep(0.5)
        rss_start = rss_kib(server.pid)
        files_start = open_files(server.pid)

        request = (b"GET /api/brenlist/search.php?id=a1&n=b&m=t&c=0123456789abcdef0123456789abcdef "
                   b"HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        burst = request * 512
        selector = selectors.DefaultSelector()
        sockets = []
        for i in range(args.connections):
            source = f"127.0.{1 + i // (args.per_address * 250)}.{1 + (i // args.per_address) % 250}"
            client = socket.socket()
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.bind((source, 0))
            client.connect(("127.0.0.1", port))
            client.setblocking(False)
            selector.register(client, selectors.EVENT_WRITE)
            sockets.append(client)

        sent = 0
        samples = []
        started = time.monotonic()
        next_sample = started + 1
        stopped_early = False
        while time.monotonic() - started < args.seconds:
            for key, _ in selector.select(timeout=0.2):
                try:
                    sent += key.fileobj.send(burst)
                except BlockingIOError:
                    pass
                except OSError:
                    selector.unregister(key.fileobj)
            if time.monotonic() >= next_sample:
                samples.append(rss_kib(server.pid))
                next_sample += 1
                if samples[-1] > args.max_rss_mib * 1024:
                    stopped_early = True
                    break
        elapsed = time.monotonic() - started
        rss_flood = rss_kib(server.pid)
        alive = len(selector.get_map())
        for client in sockets:
            client.close()
        # The service lets every closed connection go within the settling time.
        settled = time.monotonic() + args.settle
        while open_files(server.pid) > files_start and time.monotonic() < settled:
            time.sleep(0.1)
        time.sleep(max(0.0, settled - time.monotonic()))
        rss_after = rss_kib(server.pid)
        files_after = open_files(server.pid)

        if stopped_early:
            print(f"the flood was ended after {elapsed:.0f} s: the service passed {args.max_rss_mib} MiB")
        print(f"connections: {args.connections} ({alive} still open at the end), {elapsed:.0f} s, "
              f"{sent / 1048576:.1f} MiB of requests sent, none read")
        print(f"RSS: start {rss_start} KiB  max {max(samples + [rss_flood])} KiB  "
              f"end of flood {rss_flood} KiB  {args.settle:.0f} s after closing {rss_after} KiB")
        print(f"samples (KiB, every second): {' '.join(map(str, samples))}")
        print(f"open files: {files_start} at the start, {files_after} after closing")
        failures = []
        if server.poll() is not None:
            failures.append(f"the service ended during the flood (exit {server.returncode})")
        if sent == 0:
            failures.append("no request could be sent")
        if files_after > files_start:
            failures.append(f"the service still holds {files_after - files_start} descriptors of closed connections")
        for failure in failures:
            print(f"directory_flood: {failure}", file=sys.stderr)
        if failures:
            sys.exit(1)
    finally:
        os.killpg(server.pid, 15)
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
