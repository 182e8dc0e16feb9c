-- SPDX-License-Identifier: MIT
-- wrk script for the directory: Basic credentials and a fresh lookup from the query list per
-- request. Environment: ORDELA_BENCH_AUTH (base64 of user:password), ORDELA_BENCH_CODE (today's
-- access code), ORDELA_BENCH_QUERIES (file with one "id=...&n=..." per line).
local queries = {}
local auth = os.getenv("ORDELA_BENCH_AUTH")
local code = os.getenv("ORDELA_BENCH_CODE")
for line in io.lines(os.getenv("ORDELA_BENCH_QUERIES")) do
  if #line > 0 then queries[#queries + 1] = line end
end
-- ORDELA_BENCH_DELAY_MS paces every connection (wrk's delay()): a fixed offered load instead of
-- as many requests as the two shared cores allow.
local pause = tonumber(os.getenv("ORDELA_BENCH_DELAY_MS") or "0")
if pause > 0 then
  function delay() return pause end
end
local counter = 0
local statuses = {}

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
end

function init(args)
  index = id * 7919
end

function request()
  index = index + 1
  local q = queries[(index % #queries) + 1]
  return wrk.format("GET", "/api/brenlist/search.php?" .. q .. "&m=t&c=" .. code,
                    { ["Authorization"] = "Basic " .. auth })
end

function response(status, headers, body)
  if status ~= 200 then
    statuses[status] = (statuses[status] or 0) + 1
  end
end

function done(summary, latency, requests)
  io.write(string.format("requests/s: %.0f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("p50: %.2f ms  p90: %.2f ms  p99: %.2f ms  max: %.2f ms\n",
    latency:percentile(50) / 1000, latency:percentile(90) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000))
  io.write(string.format("errors: connect %d, read %d, write %d, timeout %d, non-2xx %d\n",
    summary.errors.connect, summary.errors.read, summary.errors.write,
    summary.errors.timeout, summary.errors.status))
end
