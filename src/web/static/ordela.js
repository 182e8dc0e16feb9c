// SPDX-License-Identifier: MIT
// What every page after the log-in shares: the session, API calls with the CSRF token, the server's
// messages, and the window's ways of writing times and counts.
"use strict";

const Ordela = (() => {
  let csrf = "";
  let userName = "";

  // Said when the server cannot be reached or answers without a message of its own.
  const kNoServer = "サーバーと通信できませんでした。しばらくしてからもう一度お試しください。";

  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  function toLogin() {
    window.location.replace("/login");
  }

  async function messageOf(response) {
    try {
      const body = await response.json();
      if (body && typeof body.message === "string" && body.message)
        return body.message;
    } catch (e) {
      // not JSON: a proxy's page or a dropped connection
    }
    return kNoServer + "（HTTP " + response.status + "）";
  }

  // One API call. Changes (POST, DELETE) carry the CSRF token; a body that is not a Blob goes as
  // JSON. Answers with the parsed JSON (or null for 204); a refusal throws ApiError with the server's
  // message; an ended session goes to the log-in page.
  async function call(method, path, body) {
    const headers = {};
    const init = { method, headers, credentials: "same-origin", cache: "no-store" };
    if (method !== "GET" && method !== "HEAD")
      headers["X-CSRF-Token"] = csrf;
    if (body instanceof Blob) {
      headers["Content-Type"] = "application/octet-stream";
      init.body = body;
    } else if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (e) {
      throw new ApiError(0, kNoServer);
    }
    if (response.status === 401) {
      toLogin();
      throw new ApiError(401, await messageOf(response));
    }
    if (!response.ok)
      throw new ApiError(response.status, await messageOf(response));
    if (response.status === 204)
      return null;
    const type = response.headers.get("Content-Type") || "";
    return type.includes("json") ? response.json() : null;
  }

  // The session's name and CSRF token; without a session, the log-in page.
  async function start() {
    const session = await call("GET", "/api/session");
    csrf = session.csrf;
    userName = session.name;
    const who = document.getElementById("user");
    if (who)
      who.textContent = userName;
    const out = document.getElementById("logout");
    if (out) {
      out.addEventListener("click", async () => {
        try {
          await call("POST", "/api/logout");
        } catch (e) {
          // the session is gone either way
        }
        toLogin();
      });
    }
    return session;
  }

  // The one place a page says what went wrong: the server's own words.
  function showMessage(text) {
    const box = document.getElementById("message");
    if (box)
      box.textContent = text || "";
  }
  function showError(error) {
    showMessage(error instanceof ApiError ? error.message : kNoServer);
  }

  function pad2(n) {
    return String(n).padStart(2, "0");
  }

  // "00:01:05": the window's and the batch runner's clock form; unknown: "--:--:--".
  function clock(seconds) {
    if (seconds === undefined || seconds === null || seconds < 0 || !isFinite(seconds))
      return "--:--:--";
    const s = Math.floor(seconds);
    return pad2(Math.floor(s / 3600)) + ":" + pad2(Math.floor(s / 60) % 60) + ":" + pad2(s % 60);
  }

  // "45秒", "2分30秒", "1時間5分": how the window says a wait.
  function japaneseDuration(seconds) {
    const s = Math.max(Math.ceil(seconds), 1);
    if (s < 60)
      return s + "秒";
    const hours = Math.floor(s / 3600);
    const minutes = Math.floor(s % 3600 / 60);
    const rest = s % 60;
    let text = "";
    if (hours > 0)
      text += hours + "時間";
    if (minutes > 0)
      text += minutes + "分";
    if (rest > 0 && hours === 0)
      text += rest + "秒";
    return text;
  }

  // "検索 5・施設 2・サービス 1・なし 3・対象外 1", as the window's status line.
  function countsText(sources) {
    const s = sources || {};
    const n = (k) => (s[k] || 0);
    return "検索 " + n("search") + "・施設 " + n("place") + "・サービス " + n("service") + "・なし " + n("none")
      + "・対象外 " + n("skipped");
  }

  // "2026/12/13 21:00" in the browser's time zone.
  function startedText(iso) {
    if (!iso)
      return "";
    const d = new Date(iso);
    if (isNaN(d.getTime()))
      return iso;
    return d.getFullYear() + "/" + pad2(d.getMonth() + 1) + "/" + pad2(d.getDate()) + " " + pad2(d.getHours()) + ":"
      + pad2(d.getMinutes());
  }

  // Seconds until the held query goes out again: the server's own count when it sends one (the
  // browser's clock may be off), else its time.
  function holdSecondsLeft(job, receivedAtMs) {
    if (typeof job.nextTrySeconds === "number")
      return job.nextTrySeconds - (Date.now() - receivedAtMs) / 1000;
    if (job.nextTryAt) {
      const at = Date.parse(job.nextTryAt);
      if (!isNaN(at))
        return (at - Date.now()) / 1000;
    }
    return null;
  }

  // A holding job's words, as the window's status line: why, and when it tries again.
  function holdText(job, receivedAtMs) {
    const why = job.why || "";
    const left = holdSecondsLeft(job, receivedAtMs);
    if (left === null)
      return why;
    return why + japaneseDuration(Math.max(left, 0)) + "後に再試行します。";
  }

  const kActive = ["queued", "running", "holding"];
  function isActive(job) {
    return kActive.includes(job.state);
  }

  return {
    ApiError, call, start, showMessage, showError, clock, japaneseDuration, countsText, startedText, holdText,
    isActive, get csrf() { return csrf; },
  };
})();
