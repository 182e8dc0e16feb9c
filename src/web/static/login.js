// SPDX-License-Identifier: MIT
// The log-in page: served without a session, so it needs nothing but itself.
"use strict";

(() => {
  const form = document.getElementById("login");
  const message = document.getElementById("message");
  const submit = document.getElementById("submit");

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    message.textContent = "";
    submit.disabled = true;
    try {
      const response = await fetch("/api/login", {
        method: "POST",
        credentials: "same-origin",
        cache: "no-store",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({
          name: document.getElementById("name").value,
          password: document.getElementById("password").value,
        }),
      });
      if (response.ok) {
        window.location.replace("/");
        return;
      }
      let text = "";
      try {
        text = (await response.json()).message || "";
      } catch (e) {
        // not JSON
      }
      message.textContent = text || "ログインできませんでした。（HTTP " + response.status + "）";
      document.getElementById("password").select();
    } catch (e) {
      message.textContent = "サーバーと通信できませんでした。しばらくしてからもう一度お試しください。";
    } finally {
      submit.disabled = false;
    }
  });
})();
