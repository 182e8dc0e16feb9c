# SPDX-License-Identifier: MIT
"""The parts a web front end test stands on, each started here and ended here, also on failure:
the stand-in map site behind a front that can be told to refuse, the directory service with the
demonstration's entries, ordela-web with a temporary state folder and one user, and headless
Chromium driven by chromedriver."""

import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

# Chromium's own traffic stays off: this machine has no network but loopback.
CHROMIUM_QUIET_FLAGS = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc=None, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("%s ended with %s before it listened" % (proc.args[0], proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("nothing listens on 127.0.0.1:%d after %d s" % (port, timeout))


class Processes:
    """Every process a test starts, each in a process group of its own, so that ending it ends what
    it started too (ordela-web's ordela-batch runs and their browsers)."""

    def __init__(self):
        self._procs = []

    def start(self, args, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        proc = subprocess.Popen(args, start_new_session=True, **kwargs)
        self._procs.append(proc)
        return proc

    @staticmethod
    def _signal_group(proc, sig):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass

    def stop(self, proc, timeout=20):
        """SIGTERM to the process's group, SIGKILL after `timeout`, then the group once more: a
        child that outlived its parent is ended too."""
        if proc.poll() is None:
            self._signal_group(proc, signal.SIGTERM)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self._signal_group(proc, signal.SIGKILL)
                proc.wait(10)
        self._signal_group(proc, signal.SIGKILL)
        if proc in self._procs:
            self._procs.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self._procs)):
            self.stop(proc)


class _FrontHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        front = self.server.front
        front.requests += 1
        if front.refuse_with:
            body = b"<html><body>Too Many Requests</body></html>"
            self.send_response(front.refuse_with)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        conn = http.client.HTTPConnection(front.target_host, front.target_port, timeout=30)
        try:
            self._forward(conn)
        except OSError:
            # The stand-in went away (the test is ending): the run sees a failed load.
            self.close_connection = True
        finally:
            conn.close()

    def _forward(self, conn):
        conn.request("GET", self.path, headers={k: v for k, v in self.headers.items()
                                                if k.lower() not in ("host", "connection")})
        answer = conn.getresponse()
        body = answer.read()
        self.send_response(answer.status)
        for name, value in answer.getheaders():
            if name.lower() not in ("content-length", "connection", "transfer-encoding", "keep-alive"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class MapFront:
    """The map site as the run sees it: every request passed to the stand-in, or, while
    `refuse_with` is set, refused with that status (429: the site's usual refusal)."""

    def __init__(self, target_url):
        target = urllib.parse.urlsplit(target_url)
        self.target_host = target.hostname
        self.target_port = target.port
        self.refuse_with = 0
        self.requests = 0
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _FrontHandler)
        self._server.daemon_threads = True
        self._server.front = self
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self._server.server_address[1]

    def close(self):
        self._server.shutdown()
        self._server.server_close()


class Api:
    """The API as a script uses it, beside the browser: for what the browser must agree with."""

    def __init__(self, base):
        self.base = base
        self.cookie = ""
        self.csrf = ""

    def call(self, method, path, body=None, raw=None):
        headers = {}
        data = None
        if raw is not None:
            data = raw
            headers["Content-Type"] = "application/octet-stream"
        elif body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if self.cookie:
            headers["Cookie"] = self.cookie
        if method in ("POST", "DELETE") and self.csrf:
            headers["X-CSRF-Token"] = self.csrf
        request = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                status, text, set_cookie = answer.status, answer.read(), answer.headers.get("Set-Cookie")
        except urllib.error.HTTPError as error:
            status, text, set_cookie = error.code, error.read(), None
        if set_cookie:
            self.cookie = set_cookie.split(";", 1)[0]
        return status, (json.loads(text) if text else None)

    def login(self, name, password):
        status, answer = self.call("POST", "/api/login", {"name": name, "password": password})
        assert status == 200, (status, answer)
        self.csrf = answer["csrf"]


class Stack:
    """The stand-ins, the directory service and ordela-web, as the demonstration lays them out."""

    USER = "tanaka"
    PASSWORD = "s3cret-pass-word"

    def __init__(self, bins, source_dir, retry_wait_ms=4000, settle_ms=200, pause_ms=50, web_options=()):
        self.bins = bins
        self.source_dir = source_dir
        self.procs = Processes()
        self.work = tempfile.mkdtemp(prefix="ordela-webtest.")
        self.front = None
        self.web = None
        self.web_url = None
        self._fds = []
        try:
            self._start(retry_wait_ms, settle_ms, pause_ms, list(web_options))
        except BaseException:
            self._close_logs()
            self.close()
            raise

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def env(self):
        env = dict(os.environ)
        env.update({
            "QT_QPA_PLATFORM": "offscreen",
            "LANG": "C.UTF-8",
            "XDG_DATA_HOME": self.path("xdg-data"),
            "XDG_CONFIG_HOME": self.path("xdg-config"),
            "XDG_CACHE_HOME": self.path("xdg-cache"),
            "QTWEBENGINE_CHROMIUM_FLAGS": " ".join(CHROMIUM_QUIET_FLAGS),
        })
        return env

    def _log(self, name):
        """The log file's descriptor for a child: the child keeps its own copy, ours is closed at once."""
        fd = os.open(self.path(name + ".log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        self._fds.append(fd)
        return fd

    def _close_logs(self):
        for fd in self._fds:
            os.close(fd)
        self._fds.clear()

    def _start(self, retry_wait_ms, settle_ms, pause_ms, web_options):
        env = self.env()
        # The map site's stand-in prints its address once it listens.
        map_out = self.path("map.url")
        with open(map_out, "wb") as out:
            self.procs.start([self.bins["standin"]], stdout=out, stderr=self._log("map"), env=env)
        def printed():
            with open(map_out) as f:
                return f.read().strip()

        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not printed():
            time.sleep(0.1)
        if not printed():
            raise RuntimeError("the stand-in map site printed no address:\n" + self.log_tail("map"))
        map_url = printed().splitlines()[0]
        self.front = MapFront(map_url)

        directory_port = free_port()
        with open(self.path("deploy.ini"), "w") as ini:
            ini.write("[Deploy]\n"
                      "MapBaseUrl=%s\n"
                      "ServiceBaseUrl=http://127.0.0.1:%d\n"
                      "ServiceUser=Tw\nServicePassword=k9\nServiceSalt=Qz7Lm2\n"
                      "AccessCheckUrl=%s/maps\n"
                      "SettleMs=%d\nPauseMs=%d\nSkipPauseMs=50\n"
                      "RetryWaitMs=%d\n"
                      "[Directory]\nListen=127.0.0.1:%d\nDatabase=directory.sqlite\n"
                      % (self.front.url, directory_port, self.front.url, settle_ms, pause_ms, retry_wait_ms,
                         directory_port))
        os.chmod(self.path("deploy.ini"), 0o600)
        subprocess.run([self.bins["directory"], "import", os.path.join(self.source_dir, "demo", "directory.csv"),
                        "--deploy", self.path("deploy.ini")], check=True, env=env,
                       stdout=self._log("import"), stderr=subprocess.STDOUT, timeout=60)
        directory = self.procs.start([self.bins["directory"], "--deploy", self.path("deploy.ini"), "--quiet"],
                                     stdout=self._log("directory"), stderr=subprocess.STDOUT, env=env)
        wait_for_port(directory_port, directory)

        users = self.path("web-users")
        subprocess.run([self.bins["web"], "user", "add", self.USER, "--users", users],
                       input=(self.PASSWORD + "\n").encode(), check=True, env=env, timeout=60,
                       stdout=self._log("web-user"), stderr=subprocess.STDOUT)
        web_port = free_port()
        os.makedirs(self.path("state"), mode=0o700)
        self.web = self.procs.start([self.bins["web"], "--listen", "127.0.0.1:%d" % web_port,
                                     "--state", self.path("state"), "--deploy", self.path("deploy.ini"),
                                     "--users", users] + web_options,
                                    stdout=self._log("web"), stderr=subprocess.STDOUT, env=env)
        self._close_logs()
        wait_for_port(web_port, self.web)
        self.web_url = "http://127.0.0.1:%d" % web_port

    def batch_reference(self, list_path, output, key=0, company=1, address=2):
        """What ordela-batch writes for the list and the bindings, run as a user runs it."""
        try:
            batch = self.procs.start([self.bins["batch"], list_path, "--key", str(key), "--company", str(company),
                                      "--address", str(address), "--output", output,
                                      "--deploy", self.path("deploy.ini")],
                                     env=self.env(), stdout=self._log("batch"), stderr=subprocess.STDOUT)
        finally:
            self._close_logs()
        try:
            code = batch.wait(600)
        finally:
            self.procs.stop(batch)  # its browser process too, whatever happened
        if code != 0:
            raise RuntimeError("ordela-batch ended with %d:\n%s" % (code, self.log_tail("batch")))
        with open(output, "rb") as f:
            return f.read()

    def log_tail(self, name, limit=4000):
        try:
            with open(self.path(name + ".log"), "rb") as f:
                return f.read()[-limit:].decode("utf-8", "replace")
        except OSError:
            return ""

    def close(self):
        self.procs.stop_all()
        if self.front is not None:
            self.front.close()
            self.front = None
        if os.environ.get("ORDELA_WEBTEST_KEEP") == "1":
            print("kept", self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def chromium(download_dir, profile_dir, window=(1280, 900)):
    """Headless Debian chromium under chromedriver, downloads going to `download_dir`."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    options.add_argument("--headless")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    for flag in CHROMIUM_QUIET_FLAGS:
        options.add_argument(flag)
    options.add_argument("--user-data-dir=" + profile_dir)
    options.add_argument("--window-size=%d,%d" % window)
    options.add_argument("--lang=ja")
    options.add_experimental_option("prefs", {
        "download.default_directory": download_dir,
        "download.prompt_for_download": False,
        "intl.accept_languages": "ja",
    })
    # chromedriver in a process group of its own: the browser it starts is in it too, so that
    # quit_chromium can end whatever the driver left.
    service = Service(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver",
                      log_path=os.devnull, popen_kw={"start_new_session": True})
    driver = webdriver.Chrome(service=service, options=options)
    driver.ordela_group = service.process.pid
    try:
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": download_dir})
    except Exception:
        quit_chromium(driver)
        raise
    return driver


def quit_chromium(driver):
    """Ends the browser and its driver, then their process group: nothing of them outlives a test."""
    try:
        driver.quit()
    finally:
        try:
            os.killpg(driver.ordela_group, signal.SIGKILL)
        except ProcessLookupError:
            pass
