# SPDX-License-Identifier: MIT
"""The web front end in a real browser: Debian's chromium, headless, driven by chromedriver against
ordela-web on loopback, with the demonstration's list, its stand-in map site and the real directory
service. The result the browser downloads must be the bytes ordela-batch writes for the same list and
bindings.

  web_browser_test.py --web BIN --batch BIN --directory BIN --standin BIN --source DIR

ORDELA_WEB_SCREENSHOTS=FOLDER keeps the start page, the preview and a running job there as PNG
(docs/ holds the README's copies); ORDELA_WEBTEST_KEEP=1 keeps the temporary folder."""

import argparse
import base64
import os
import re
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webstack  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

ARGS = None

# The demonstration's list: キーNo. in column 0, 会社名 in 1, 住所 in 2, a header line.
DEMO_COUNTS = "検索 11・施設 3・サービス 3・なし 2・対象外 1"
RGB = {"company": "rgb(0, 128, 128)", "address": "rgb(128, 0, 128)", "key": "rgb(128, 128, 0)",
       "plain": "rgb(255, 255, 255)", "header": "rgb(227, 227, 227)"}
RUN_TIMEOUT = 240


class WebBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = webstack.Stack({"web": ARGS.web, "batch": ARGS.batch, "directory": ARGS.directory,
                                    "standin": ARGS.standin}, ARGS.source)
        try:
            cls.list_path = os.path.join(ARGS.source, "demo", "companies.csv")
            with open(cls.list_path, "rb") as f:
                cls.list_bytes = f.read()
            cls.reference = cls.stack.batch_reference(cls.list_path, cls.stack.path("reference.csv"))
            cls.shots = os.environ.get("ORDELA_WEB_SCREENSHOTS") or cls.stack.path("shots")
            os.makedirs(cls.shots, exist_ok=True)
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def setUp(self):
        self.downloads = tempfile.mkdtemp(prefix="downloads.", dir=self.stack.work)
        self.driver = webstack.chromium(self.downloads, tempfile.mkdtemp(prefix="profile.", dir=self.stack.work))
        self.addCleanup(webstack.quit_chromium, self.driver)

    def run(self, result=None):
        # What the server said goes with a failure: the page alone rarely tells why.
        before = (len(result.failures), len(result.errors)) if result is not None else (0, 0)
        outcome = super().run(result)
        if result is not None and (len(result.failures), len(result.errors)) != before:
            sys.stderr.write("--- ordela-web's log ---\n" + self.stack.log_tail("web") + "\n")
        return outcome

    # ----- Steps ---------------------------------------------------------------------------------

    def wait(self, condition, timeout=30, message=""):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.2).until(lambda d: condition(), message)

    def by_id(self, name):
        return self.driver.find_element(By.ID, name)

    def text(self, name):
        return self.by_id(name).text

    def log_in(self):
        d = self.driver
        d.get(self.stack.web_url + "/")
        self.wait(lambda: d.current_url.endswith("/login"), message="no session: the log-in page")
        self.by_id("name").send_keys(self.stack.USER)
        self.by_id("password").send_keys(self.stack.PASSWORD)
        self.by_id("submit").click()
        self.wait(lambda: self.text("user") == self.stack.USER, message="the start page after logging in")

    def load_by_picker(self):
        self.by_id("file").send_keys(self.list_path)
        self.wait_for_preview()

    def load_by_drop(self, name, data):
        self.driver.execute_script("""
            const [name, b64] = arguments;
            const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
            const transfer = new DataTransfer();
            transfer.items.add(new File([bytes], name, {type: "text/csv"}));
            const zone = document.getElementById("drop");
            for (const type of ["dragenter", "dragover", "drop"])
              zone.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: transfer}));
            """, name, base64.b64encode(data).decode())

    def wait_for_preview(self):
        # The grid is drawn, and drawn again once the server has checked the (unset) bindings: a
        # click before that would hit a title cell that is about to be replaced.
        self.wait(lambda: self.titles() and self.text("why"), message="the preview and why 取得開始 is off")

    def titles(self):
        return self.driver.execute_script(
            'return Array.from(document.querySelectorAll("#grid thead th")).map((th) => th.textContent);')

    def click_title(self, role, column):
        self.driver.find_element(By.CSS_SELECTOR, 'input[name="role"][value="%s"]' % role).click()
        before = self.column_colours(column)
        self.driver.find_element(By.CSS_SELECTOR, '#grid thead th[data-column="%d"]' % column).click()
        if role != "none":
            self.wait(lambda: self.column_colours(column)[-1] == RGB[role],
                      message="column %d takes the colour of %s (was %s)" % (column, role, before))

    def column_colours(self, column):
        return self.driver.execute_script("""
            const column = arguments[0];
            return Array.from(document.querySelectorAll("#grid tbody tr")).map(
              (row) => getComputedStyle(row.children[column]).backgroundColor);""", column)

    def bind_demo(self):
        """キーNo. 0, 会社名 1, 住所 2, each by a click on its title; 取得開始 comes on with the last."""
        start = self.by_id("start")
        self.assertFalse(start.is_enabled())
        self.click_title("key", 0)
        self.click_title("company", 1)
        self.assertFalse(start.is_enabled(), "no address column yet")
        self.assertTrue(self.text("why"), "取得開始 is off and says why")
        self.click_title("address", 2)
        self.wait(lambda: start.is_enabled(), message="取得開始 once company and address are bound")
        self.assertEqual(self.text("why"), "")

    def start_job(self):
        self.by_id("start").click()
        self.wait(lambda: "/jobs/" in self.driver.current_url, message="the job's page")
        self.wait(lambda: self.text("state") != "", message="the job's state")
        return self.driver.current_url.rsplit("/", 1)[-1]

    def wait_state(self, text, timeout=RUN_TIMEOUT):
        self.wait(lambda: self.text("state") == text, timeout,
                  "state %s (is %s %s, %s)" % (text, self.driver.find_element(By.ID, "state").text,
                                                self.driver.find_element(By.ID, "why").text,
                                                self.driver.find_element(By.ID, "rows").text))

    def rows_done(self):
        match = re.match(r"(\d+) / (\d+)", self.text("rows"))
        return (int(match.group(1)), int(match.group(2))) if match else (0, 0)

    def download(self):
        """The download button, as a user presses it: the file the browser saves, and its name."""
        link = self.by_id("download")
        self.wait(lambda: link.is_displayed(), message="the download button")
        link.click()
        found = []

        def saved():
            names = [n for n in os.listdir(self.downloads) if not n.endswith(".crdownload")]
            found[:] = names
            return len(names) == 1

        self.wait(saved, 30, "the downloaded file")
        with open(os.path.join(self.downloads, found[0]), "rb") as f:
            return found[0], f.read()

    def screenshot(self, name):
        self.driver.save_screenshot(os.path.join(self.shots, name))

    # ----- Cases ---------------------------------------------------------------------------------

    def test_whole_list_gives_batch_runners_bytes(self):
        d = self.driver
        # A wrong password: the server's message on the page, no session.
        d.get(self.stack.web_url + "/login")
        self.by_id("name").send_keys(self.stack.USER)
        self.by_id("password").send_keys("wrong")
        self.by_id("submit").click()
        self.wait(lambda: self.text("message") != "", message="the refusal of a wrong password")
        self.assertTrue(d.current_url.endswith("/login"))
        self.by_id("name").clear()
        self.by_id("password").clear()
        self.log_in()

        self.load_by_picker()
        self.assertEqual(self.titles(), ["【000】", "【001】", "【002】"])
        self.assertEqual(self.by_id("path").get_attribute("value"), "companies.csv")
        # Under the header option the first line is drawn as a header; the others are plain.
        self.assertEqual(self.column_colours(1)[:2], [RGB["header"], RGB["plain"]])
        self.bind_demo()
        self.assertEqual(self.column_colours(1)[:2], [RGB["header"], RGB["company"]])
        self.assertEqual(self.column_colours(2)[1], RGB["address"])
        self.assertEqual(self.column_colours(0)[1], RGB["key"])
        # The none role on a bound title unbinds exactly that column.
        self.click_title("none", 0)
        self.wait(lambda: self.column_colours(0)[1] == RGB["plain"], message="キーNo. unbound")
        self.assertEqual(self.column_colours(1)[1], RGB["company"])
        self.click_title("key", 0)
        self.screenshot("web-preview.png")

        self.start_job()
        self.wait(lambda: self.rows_done()[0] >= 2 or self.text("state") == "完了", RUN_TIMEOUT, "rows being done")
        if self.text("state") == "実行中":
            self.assertRegex(self.text("times"), r"^経過 \d\d:\d\d:\d\d 残り (\d\d:\d\d:\d\d|--:--:--)$")
            self.screenshot("web-job.png")
        self.wait_state("完了")
        self.assertEqual(self.rows_done(), (20, 20))
        self.assertEqual(self.text("counts"), DEMO_COUNTS)
        name, data = self.download()
        self.assertEqual(name, "companies_result.csv")
        self.assertEqual(data, self.reference, "the web front end's file is ordela-batch's, byte for byte")

        # The start page lists it, with its counts, state and download.
        d.get(self.stack.web_url + "/")
        row = self.wait(lambda: d.find_elements(By.CSS_SELECTOR, "#jobs tbody tr"), message="the job in the list")[0]
        cells = [td.text for td in row.find_elements(By.TAG_NAME, "td")]
        self.assertEqual(cells[0], "companies.csv")
        self.assertEqual(cells[2], "20 / 20")
        self.assertEqual(cells[3:8], ["11", "3", "3", "2", "1"])
        self.assertTrue(cells[8].startswith("完了"), cells)
        self.assertEqual(cells[9], "ダウンロード")
        self.screenshot("web-start.png")

    def test_cancel_and_continue_give_the_same_bytes(self):
        self.log_in()
        self.load_by_drop("companies.csv", self.list_bytes)
        self.wait_for_preview()
        self.bind_demo()
        job = self.start_job()
        self.wait(lambda: self.rows_done()[0] >= 3, RUN_TIMEOUT, "three rows done")
        self.wait(lambda: self.by_id("cancel").is_enabled(), message="キャンセル on while running")
        self.by_id("cancel").click()
        self.wait_state("キャンセル", 60)
        done, total = self.rows_done()
        self.assertLess(done, total, "cancelled before its end")
        self.wait(lambda: self.by_id("continue").is_enabled(), message="続きから after キャンセル")
        self.assertFalse(self.by_id("cancel").is_enabled())
        self.by_id("continue").click()
        self.wait_state("完了")
        name, data = self.download()
        self.assertEqual(data, self.reference, "cancelled and continued: the bytes of one whole run")

        # 削除: the job and its file go.
        self.driver.execute_script("window.confirm = () => true;")
        self.by_id("delete").click()
        self.wait(lambda: self.driver.current_url.rstrip("/") == self.stack.web_url, message="back to the start page")
        self.wait(lambda: self.text("user") == self.stack.USER)
        time.sleep(0.5)
        ids = [r.get_attribute("data-job") for r in self.driver.find_elements(By.CSS_SELECTOR, "#jobs tbody tr")]
        self.assertNotIn(job, ids)

    def test_hold_says_why_and_counts_down(self):
        self.log_in()
        self.load_by_drop("companies.csv", self.list_bytes)
        self.wait_for_preview()
        self.bind_demo()
        self.stack.front.refuse_with = 429
        try:
            self.start_job()
            self.wait_state("待機中", 120)
            reason = "地図サイトへのアクセスが多すぎるため拒否されました（HTTP 429）。"
            pattern = re.escape(reason) + r"(\d+)秒後に再試行します。$"
            self.wait(lambda: re.match(pattern, self.text("why")), 30, "the hold's words: " + self.text("why"))
            # The countdown moves between the server's events: some reading is below the one before.
            seen = []

            def counted_down():
                m = re.match(pattern, self.text("why"))
                if m:
                    seen.append(int(m.group(1)))
                return any(b < a for a, b in zip(seen, seen[1:]))

            self.wait(counted_down, 20, "the countdown going down")
            self.screenshot("web-hold.png")
        finally:
            self.stack.front.refuse_with = 0
        self.wait_state("完了")
        name, data = self.download()
        self.assertEqual(data, self.reference, "after the hold, the bytes of one whole run")

    def test_page_polls_when_the_server_refuses_its_stream(self):
        """Every stream the server allows taken by other followers: the page is refused one (503)
        and must follow the job by asking for it, to its end. The job runs in two shards, each
        shown with its rows, and their merge gives the bytes of one whole run."""
        self.log_in()
        self.load_by_drop("companies.csv", self.list_bytes)
        self.wait_for_preview()
        self.bind_demo()
        Select(self.by_id("shards")).select_by_visible_text("2")
        api = webstack.Api(self.stack.web_url)
        api.login(self.stack.USER, self.stack.PASSWORD)
        streams = []
        self.stack.front.refuse_with = 429
        try:
            job = self.start_job()
            self.wait_state("待機中", 120)
            port = int(self.stack.web_url.rsplit(":", 1)[1])
            while len(streams) < 200:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                streams.append(s)
                s.sendall(("GET /api/jobs/%s/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: %s\r\n\r\n"
                           % (job, api.cookie)).encode())
                if s.recv(64).startswith(b"HTTP/1.1 503"):
                    break
            else:
                self.fail("the server never refused a stream")
            self.driver.refresh()
            self.wait_state("待機中", 30)
            shard_rows = lambda: [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]  # noqa: E731
                                  for tr in self.driver.find_elements(By.CSS_SELECTOR, "#shards tbody tr")]
            self.wait(lambda: len(shard_rows()) == 2, 30, "a line per shard")
            self.assertEqual([row[0] for row in shard_rows()], ["1 / 2", "2 / 2"])
            self.assertEqual(sum(int(row[1].split(" / ")[1]) for row in shard_rows()), 20)
        finally:
            self.stack.front.refuse_with = 0
        try:
            self.wait_state("完了")
        finally:
            for s in streams:
                s.close()
        self.assertEqual(self.rows_done(), (20, 20))
        name, data = self.download()
        self.assertEqual(data, self.reference, "two shards merged: the bytes of one whole run")

    def test_refusals_show_the_servers_message(self):
        api = webstack.Api(self.stack.web_url)
        api.login(self.stack.USER, self.stack.PASSWORD)
        self.log_in()
        cases = [
            ("empty.csv", b""),
            ("book.csv", b"PK\x03\x04" + bytes(200)),
            ("binary.csv", bytes(range(0, 32)) * 20),
        ]
        for name, data in cases:
            with self.subTest(name=name):
                status, answer = api.call("POST", "/api/lists?name=" + name, raw=data)
                self.assertEqual(status, 400, answer)
                self.load_by_drop(name, data)
                self.wait(lambda: self.text("message") == answer["message"], 15,
                          "the server's words for %s: %s (page: %s)" % (name, answer["message"], self.text("message")))
                self.assertFalse(self.by_id("preview").is_displayed())
                self.assertFalse(self.by_id("start").is_enabled())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("web", "batch", "directory", "standin", "source"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.source = os.path.abspath(ARGS.source)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
