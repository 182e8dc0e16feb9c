// SPDX-License-Identifier: MIT
// The start page: the user's jobs, a list loaded by the picker or by a drop, its preview with the
// title cells to bind, and 取得開始.
"use strict";

(() => {
  const kRoleClass = { company: "company", address: "address", key: "key" };
  const $ = (id) => document.getElementById(id);

  let list = null;                                   // the loaded list as the server read it
  let bindings = { company: -1, address: -1, key: -1 };
  let ready = false;
  let answerWhy = "";                                // why 取得開始 is off, in the server's words
  let jobsTimer = 0;

  // ----- The jobs -----------------------------------------------------------------------------

  function cell(row, text, className) {
    const td = document.createElement("td");
    td.textContent = text;
    if (className)
      td.className = className;
    row.appendChild(td);
    return td;
  }

  function stateCell(row, job) {
    const td = cell(row, "", "why");
    const state = document.createElement("span");
    state.className = "state state-" + job.state;
    state.textContent = job.stateText || "";
    td.appendChild(state);
    const why = job.state === "holding" ? Ordela.holdText(job, Date.now()) : (job.why || "");
    if (why)
      td.appendChild(document.createTextNode(" " + why));
  }

  function showJobs(jobs) {
    const body = $("jobs").querySelector("tbody");
    body.replaceChildren();
    for (const job of jobs) {
      const row = document.createElement("tr");
      row.dataset.job = job.id;
      const name = cell(row, "");
      const link = document.createElement("a");
      link.href = "/jobs/" + encodeURIComponent(job.id);
      link.textContent = job.list;
      name.appendChild(link);
      cell(row, Ordela.startedText(job.started));
      cell(row, (job.rowsDone || 0) + " / " + (job.rows || 0), "num");
      const s = job.sources || {};
      for (const k of ["search", "place", "service", "none", "skipped"])
        cell(row, String(s[k] || 0), "num");
      stateCell(row, job);
      const result = cell(row, "");
      if (job.download) {
        const a = document.createElement("a");
        a.href = job.download;
        a.textContent = "ダウンロード";
        a.setAttribute("download", "");
        result.appendChild(a);
      }
      body.appendChild(row);
    }
    $("nojobs").hidden = jobs.length > 0;
  }

  async function loadJobs() {
    clearTimeout(jobsTimer);
    try {
      const answer = await Ordela.call("GET", "/api/jobs");
      const jobs = answer.jobs || [];
      showJobs(jobs);
      // While something runs the list follows it; every two seconds is enough for a summary.
      if (jobs.some(Ordela.isActive))
        jobsTimer = setTimeout(loadJobs, 2000);
    } catch (e) {
      Ordela.showError(e);
    }
  }

  // ----- The list and its preview -------------------------------------------------------------

  function titleText(column) {
    return "【" + String(column).padStart(3, "0") + "】";
  }

  function roleOf(column) {
    // The window's order: company, then address, then key.
    if (bindings.company === column)
      return "company";
    if (bindings.address === column)
      return "address";
    if (bindings.key === column)
      return "key";
    return "";
  }

  function drawGrid() {
    const grid = $("grid");
    const head = grid.querySelector("thead");
    const body = grid.querySelector("tbody");
    head.replaceChildren();
    body.replaceChildren();
    if (!list)
      return;
    const titles = document.createElement("tr");
    for (let c = 0; c < list.columns; ++c) {
      const th = document.createElement("th");
      th.textContent = titleText(c);
      th.dataset.column = String(c);
      th.scope = "col";
      titles.appendChild(th);
    }
    head.appendChild(titles);
    const header = $("header").checked;
    list.preview.forEach((line, r) => {
      const row = document.createElement("tr");
      if (r === 0 && header)
        row.className = "header";
      for (let c = 0; c < list.columns; ++c) {
        const td = document.createElement("td");
        td.textContent = c < line.length ? line[c] : "";
        td.title = td.textContent;
        const role = roleOf(c);
        if (role)
          td.className = kRoleClass[role];
        row.appendChild(td);
      }
      body.appendChild(row);
    });
  }

  // 取得開始 stays off until the bindings are complete, and the line beside it says why.
  function showReady() {
    $("start").disabled = !ready;
    $("why").textContent = ready || !list ? "" : answerWhy;
  }

  function takeBindAnswer(answer) {
    bindings = answer.bindings || bindings;
    ready = !!answer.ready;
    answerWhy = answer.why || "";
    if (answer.message)
      Ordela.showMessage(answer.message);
    drawGrid();
    showReady();
  }

  // A click on a title (role and column), or without them only the check of the bindings as they
  // are, e.g. after the header option changed.
  async function bind(role, column) {
    if (!list)
      return;
    try {
      Ordela.showMessage("");
      const body = { bindings, header: $("header").checked };
      if (role !== undefined) {
        body.role = role;
        body.column = column;
      }
      const answer = await Ordela.call("POST", "/api/lists/" + encodeURIComponent(list.id) + "/bind", body);
      takeBindAnswer(answer);
    } catch (e) {
      Ordela.showError(e);
    }
  }

  function selectedRole() {
    const checked = document.querySelector('input[name="role"]:checked');
    return checked ? checked.value : "none";
  }

  async function upload(file) {
    Ordela.showMessage("");
    $("path").value = file.name;
    try {
      const answer = await Ordela.call("POST", "/api/lists?name=" + encodeURIComponent(file.name), file);
      list = answer;
      bindings = { company: -1, address: -1, key: -1 };
      ready = false;
      $("preview").hidden = false;
      drawGrid();
      // The server says whether the bindings (all unset now) allow a start, and why not.
      await bind();
    } catch (e) {
      // A list that cannot be read leaves no preview, as the window empties its grid.
      list = null;
      ready = false;
      $("preview").hidden = true;
      drawGrid();
      showReady();
      Ordela.showError(e);
    }
  }

  // ----- Wiring --------------------------------------------------------------------------------

  function wire() {
    $("pick").addEventListener("click", () => {
      $("file").value = "";
      $("file").click();
    });
    $("file").addEventListener("change", () => {
      const file = $("file").files[0];
      if (file)
        upload(file);
    });

    const drop = document.documentElement;
    const zone = $("drop");
    drop.addEventListener("dragover", (event) => {
      if (!event.dataTransfer || !Array.from(event.dataTransfer.types).includes("Files"))
        return;
      event.preventDefault();
      event.dataTransfer.dropEffect = "copy";
      zone.classList.add("over");
    });
    drop.addEventListener("dragleave", (event) => {
      if (!event.relatedTarget)
        zone.classList.remove("over");
    });
    drop.addEventListener("drop", (event) => {
      event.preventDefault();
      zone.classList.remove("over");
      const files = event.dataTransfer ? event.dataTransfer.files : null;
      // As the window: the first file only, and only a .csv; anything else just empties the path.
      const file = files && files.length > 0 ? files[0] : null;
      $("path").value = "";
      if (file && /\.csv$/i.test(file.name))
        upload(file);
    });

    $("grid").addEventListener("click", (event) => {
      const th = event.target.closest("th[data-column]");
      if (th)
        bind(selectedRole(), Number(th.dataset.column));
    });

    const header = $("header");
    header.checked = localStorage.getItem("ordela.header") !== "0";
    header.addEventListener("change", () => {
      localStorage.setItem("ordela.header", header.checked ? "1" : "0");
      drawGrid();
      bind();
    });

    $("start").addEventListener("click", async () => {
      if (!list || !ready)
        return;
      $("start").disabled = true;
      try {
        const answer = await Ordela.call("POST", "/api/lists/" + encodeURIComponent(list.id) + "/start",
          { bindings, header: $("header").checked, shards: Number($("shards").value) || 1 });
        window.location.assign("/jobs/" + encodeURIComponent(answer.job));
      } catch (e) {
        Ordela.showError(e);
        showReady();
      }
    });
  }

  async function main() {
    wire();
    try {
      await Ordela.start();
    } catch (e) {
      Ordela.showError(e);
      return;
    }
    loadJobs();
  }
  main();
})();
