// SPDX-License-Identifier: MIT
// A job's page: follows the job by the server's events (polling once a second where they do not
// come through), counts the time and a hold's countdown down between them, and offers キャンセル,
// 続きから, the download and 削除.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const kStateText = {
    queued: "待機中", running: "実行中", holding: "待機中", completed: "完了", interrupted: "中断",
    cancelled: "キャンセル", failed: "失敗",
  };
  const jobId = decodeURIComponent(window.location.pathname.replace(/^\/jobs\//, "").replace(/\/.*$/, ""));
  const base = "/api/jobs/" + encodeURIComponent(jobId);

  let job = null;
  let receivedAt = 0;      // when `job` came, by the browser's steady clock
  let events = null;
  let pollTimer = 0;
  let quietTimer = 0;      // a stream that says nothing is given up for polling
  let busy = false;        // a button's request is under way

  function show() {
    if (!job)
      return;
    const since = (performance.now() - receivedAt) / 1000;
    const moving = job.state === "running" || job.state === "holding";
    $("job").hidden = false;
    document.title = job.list + " - Ordelaソフト";
    $("list").textContent = job.list;
    const state = $("state");
    state.textContent = job.stateText || kStateText[job.state] || job.state;
    state.className = "state state-" + job.state;
    $("why").textContent = job.state === "holding" ? Ordela.holdText(job, Date.now() - since * 1000) : (job.why || "");
    $("started").textContent = Ordela.startedText(job.started);
    $("rows").textContent = (job.rowsDone || 0) + " / " + (job.rows || 0) + " 行";
    const progress = $("progress");
    progress.max = Math.max(job.rows || 0, 1);
    progress.value = job.rowsDone || 0;
    $("counts").textContent = Ordela.countsText(job.sources);
    const elapsed = (job.elapsedSeconds || 0) + (moving ? since : 0);
    let left = job.remainingSeconds;
    if (typeof left === "number" && left >= 0 && moving)
      left = Math.max(left - since, 0);
    if (job.state === "completed")
      left = 0;
    $("times").textContent = "経過 " + Ordela.clock(elapsed) + " 残り " + Ordela.clock(left);

    const shards = job.shards || [];
    const table = $("shards");
    table.hidden = shards.length < 2;
    const body = table.querySelector("tbody");
    body.replaceChildren();
    for (const shard of shards) {
      const row = document.createElement("tr");
      const add = (text, className) => {
        const td = document.createElement("td");
        td.textContent = text;
        if (className)
          td.className = className;
        row.appendChild(td);
      };
      add(String(shard.index + 1) + " / " + shards.length, "num");
      add((shard.rowsDone || 0) + " / " + (shard.rows || 0), "num");
      const text = shard.stateText || kStateText[shard.state] || shard.state || "";
      add(shard.why ? text + " " + shard.why : text, "why");
      body.appendChild(row);
    }

    $("cancel").disabled = busy || !job.canCancel;
    $("continue").disabled = busy || !job.canContinue;
    const download = $("download");
    if (job.download) {
      download.href = job.download;
      download.hidden = false;
    } else {
      download.hidden = true;
      download.removeAttribute("href");
    }
    $("delete").disabled = busy;
  }

  function take(next) {
    job = next;
    receivedAt = performance.now();
    show();
    if (!Ordela.isActive(job))
      stopFollowing();
  }

  // ----- Following ----------------------------------------------------------------------------

  function stopFollowing() {
    clearTimeout(quietTimer);
    if (events) {
      events.close();
      events = null;
    }
    clearTimeout(pollTimer);
    pollTimer = 0;
  }

  async function poll() {
    pollTimer = 0;
    try {
      take(await Ordela.call("GET", base));
    } catch (e) {
      Ordela.showError(e);
      if (e.status === 404)
        return;
    }
    if (job && Ordela.isActive(job) && !events)
      pollTimer = setTimeout(poll, 1000);
  }

  function follow() {
    stopFollowing();
    if (typeof EventSource === "undefined") {
      poll();
      return;
    }
    events = new EventSource(base + "/events");
    // The server sends the job as soon as the stream opens; a stream still silent after a few
    // seconds waits in a queue somewhere (a busy server, a buffering proxy): ask once a second instead.
    const giveUp = () => {
      if (events) {
        events.close();
        events = null;
      }
      if (!pollTimer)
        poll();
    };
    quietTimer = setTimeout(giveUp, 5000);
    events.addEventListener("job", (event) => {
      clearTimeout(quietTimer);
      try {
        take(JSON.parse(event.data));
        Ordela.showMessage("");
      } catch (e) {
        // a broken event: the next one or the poll mends it
      }
    });
    events.addEventListener("error", () => {
      // The stream closed (a proxy that buffers, a restart of the server): poll instead.
      if (events && events.readyState === EventSource.CLOSED) {
        events = null;
        if (!pollTimer)
          poll();
      }
    });
  }

  // ----- The buttons --------------------------------------------------------------------------

  async function act(method, path, then) {
    busy = true;
    show();
    Ordela.showMessage("");
    try {
      const answer = await Ordela.call(method, path);
      await then(answer);
    } catch (e) {
      Ordela.showError(e);
    } finally {
      busy = false;
      show();
    }
  }

  function wire() {
    $("cancel").addEventListener("click", () => act("POST", base + "/cancel", async (answer) => {
      if (answer)
        take(answer);
      // The run ends within a few seconds: follow it to its end.
      if (!events && !pollTimer)
        follow();
    }));
    $("continue").addEventListener("click", () => act("POST", base + "/continue", async (answer) => {
      if (answer)
        take(answer);
      follow();
    }));
    $("delete").addEventListener("click", () => {
      if (!window.confirm("この取得と結果のファイルを削除しますか？"))
        return;
      act("DELETE", base, async () => {
        stopFollowing();
        window.location.assign("/");
      });
    });
    // The clock and a hold's countdown go on between the server's events.
    setInterval(() => {
      if (job && (job.state === "running" || job.state === "holding"))
        show();
    }, 1000);
  }

  async function main() {
    wire();
    try {
      await Ordela.start();
      take(await Ordela.call("GET", base));
    } catch (e) {
      Ordela.showError(e);
      return;
    }
    if (Ordela.isActive(job))
      follow();
  }
  main();
})();
