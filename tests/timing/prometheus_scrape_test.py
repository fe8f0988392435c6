#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A real Prometheus server scrapes two processes of the example endpoint.

Usage: prometheus_scrape_test.py PROMETHEUS_ENDPOINT TIMING_EXPORT_WRITER

Starts two processes of examples/prometheus_endpoint.cpp on 127.0.0.1, one
in each storage, recording known halves of one sequence of durations (a
service's mix: 97 % from 1 to 5 ms, 3 % from 20 to 40 ms), and a Prometheus
server (the prometheus binary on PATH, listening on 127.0.0.1 only, with a
configuration and a storage directory of its own in a temporary directory)
that scrapes both every second. Then checks, through the server's query API:
- histogram_quantile(0.99, sum by (le) (...bucket)) over both processes lies
  in the grid bucket of the exact p99 of all their durations, within 3 % of
  it;
- the summary's quantiles of each process equal its writeCsv figures, bit
  for bit, and the counts add up;
- the export writer's hostile names (timings.prom and timings.openmetrics,
  served from this script) are scraped without an error, every name a
  series of its own.
Before that, each endpoint's answer to Prometheus's Accept header and to a
plain one is checked: OpenMetrics and the text format, with their content
types, and `promtool check metrics` passes on both where promtool is
installed; another path gets 404. Every process is stopped by its PID; the whole run is bounded in
time. Exits 77 (skipped) when the prometheus binary is not installed.
"""
import http.server
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

DEADLINE = time.monotonic() + 90  # seconds for the whole run
PROMETHEUS_ACCEPT = ("application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                     "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1")
CONTENT_TYPES = {True: "application/openmetrics-text; version=1.0.0; charset=utf-8",
                 False: "text/plain; version=0.0.4; charset=utf-8"}
GRID = [float(f"{m}e{e}") for e in range(-6, 2)
        for m in ("1", "1.25", "1.6", "2", "2.5", "3.15", "4", "5", "6.3", "8")] + [100.0]
QUANTILES = {"0.5": "median_s", "0.9": "p90_s", "0.95": "p95_s", "0.99": "p99_s",
             "0.999": "p999_s"}
# Each process records its part of the sequence, in its storage.
PROCESSES = [{"first": 0, "count": 30000, "storage": []},
             {"first": 30000, "count": 20000, "storage": ["--bounded"]}]


def mix_duration(i):
    """The example's i-th duration, computed as it computes it."""
    u = math.fmod(float(i) * 0.6180339887498949, 1.0)
    return 20e-3 + 20e-3 * u if i % 100 < 3 else 1e-3 + 4e-3 * u


def remaining():
    left = DEADLINE - time.monotonic()
    if left <= 0:
        raise TimeoutError("the test ran out of time")
    return left


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(process, name):
    """SIGTERM to its PID, then SIGKILL if it lingers; its exit status."""
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()
            print(f"{name} did not stop on SIGTERM: killed")
    return process.returncode


def fetch(url, accept=None):
    request = urllib.request.Request(url, headers={"Accept": accept} if accept else {})
    with urllib.request.urlopen(request, timeout=min(5, remaining())) as answer:
        return answer.headers.get("Content-Type"), answer.read()


def query(server, promql):
    url = f"http://127.0.0.1:{server}/api/v1/query?" + urllib.parse.urlencode({"query": promql})
    _, body = fetch(url)
    answer = json.loads(body)
    if answer.get("status") != "success":
        raise RuntimeError(f"{promql}: {answer}")
    return answer["data"]["result"]


def check_endpoint(port, work, failures):
    promtool = shutil.which("promtool")
    for open_metrics, accept in ((True, PROMETHEUS_ACCEPT), (False, None)):
        content_type, body = fetch(f"http://127.0.0.1:{port}/metrics", accept)
        if content_type != CONTENT_TYPES[open_metrics]:
            failures.append(f"port {port}, Accept {accept}: Content-Type {content_type}")
        if open_metrics != body.endswith(b"# EOF\n"):
            failures.append(f"port {port}, Accept {accept}: # EOF is {'missing' if open_metrics else 'there'}")
        if promtool:
            lint = subprocess.run([promtool, "check", "metrics"], input=body,
                                  capture_output=True, timeout=min(30, remaining()))
            if lint.returncode != 0:
                failures.append(f"port {port}, Accept {accept}: promtool check metrics: "
                                f"{lint.stdout.decode()}{lint.stderr.decode()}")
    try:
        fetch(f"http://127.0.0.1:{port}/")
        failures.append(f"port {port}: GET / answered as /metrics")
    except urllib.error.HTTPError as error:
        if error.code != 404:
            failures.append(f"port {port}: GET / gave {error.code}, not 404")
    if not promtool:
        print("promtool is not installed: the endpoints' exports are not linted")


def start_endpoints(program, work, processes):
    endpoints = []
    for n, setup in enumerate(PROCESSES):
        csv_path = work / f"process{n}.csv"
        process = subprocess.Popen(
            [program, "--service", "checkout", "--first", str(setup["first"]),
             "--count", str(setup["count"]), "--csv", str(csv_path), *setup["storage"]],
            stdout=subprocess.PIPE, text=True)
        processes.append((process, f"endpoint {n}"))
        line = process.stdout.readline()  # it prints the URL once it listens
        prefix = "serving http://127.0.0.1:"
        if not line.startswith(prefix):
            raise RuntimeError(f"endpoint {n} printed {line!r}")
        port = int(line[len(prefix):].split("/")[0])
        endpoints.append({"port": port, "csv": csv_path, **setup})
    return endpoints


def read_csv_row(path):
    lines = path.read_text().splitlines()
    header = lines[0].split(",")
    for line in lines[1:]:
        fields = line.split(",")
        if fields[0] == "handle_request":
            return dict(zip(header, fields))
    raise RuntimeError(f"{path}: no handle_request row")


def wait_for_scrapes(server):
    """Until both targets are up and their series are in the server."""
    promql = 'count(function_duration_grid_seconds_count{name="handle_request"})'
    while True:
        remaining()
        try:
            result = query(server, promql)
            if result and result[0]["value"][1] == "2":
                return
        except OSError:
            pass  # not listening yet
        time.sleep(0.5)


def check_through_server(server, endpoints, failures):
    durations = sorted(mix_duration(i) for e in endpoints
                       for i in range(e["first"], e["first"] + e["count"]))
    p99 = durations[min(len(durations) - 1, len(durations) * 99 // 100)]
    result = query(server, "histogram_quantile(0.99, sum by (le) ("
                   'function_duration_grid_seconds_bucket{name="handle_request"}))')
    estimate = float(result[0]["value"][1])
    upper = next(b for b in GRID if p99 <= b)
    lower = max([0.0] + [b for b in GRID if b < p99])
    print(f"histogram_quantile(0.99) over both processes: {estimate!r}; exact p99 {p99!r}; "
          f"error {100 * (estimate / p99 - 1):+.2f} %; grid bucket ({lower}, {upper}]")
    if not lower < estimate <= upper or abs(estimate / p99 - 1) > 0.03:
        failures.append(f"histogram_quantile(0.99) {estimate!r} is not within 3 % of the p99 "
                        f"{p99!r} in its grid bucket ({lower}, {upper}]")

    by_port = {e["port"]: e for e in endpoints}
    seen = set()
    for series in query(server, 'function_duration_seconds{name="handle_request"}'):
        labels = series["metric"]
        endpoint = by_port[int(labels["instance"].rsplit(":", 1)[1])]
        row = read_csv_row(endpoint["csv"])
        field = QUANTILES[labels["quantile"]]
        if float(series["value"][1]) != float(row[field]):
            failures.append(f"port {endpoint['port']} quantile {labels['quantile']}: "
                            f"{series['value'][1]}, writeCsv {field} {row[field]}")
        if labels.get("service") != "checkout":
            failures.append(f"series without the constant label: {labels}")
        seen.add((endpoint["port"], labels["quantile"]))
    if len(seen) != len(endpoints) * len(QUANTILES):
        failures.append(f"summary quantiles scraped: {sorted(seen)}")
    total = query(server, 'sum(function_duration_grid_seconds_count{name="handle_request"})')
    if float(total[0]["value"][1]) != len(durations):
        failures.append(f"the counts add up to {total[0]['value'][1]}, not {len(durations)}")


def serve_file(path, content_type):
    """An HTTP server on 127.0.0.1 that answers every GET with the file; its port."""
    body = path.read_bytes()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def check_hostile_targets(server, hostile, failures):
    """Both hostile targets up, each name of the text format a series."""
    targets = json.loads(fetch(f"http://127.0.0.1:{server}/api/v1/targets")[1])
    for target in targets["data"]["activeTargets"]:
        if target["labels"]["job"] != "timing" and \
                (target["health"] != "up" or target["lastError"]):
            failures.append(f"{target['labels']['job']}: {target['health']} {target['lastError']}")
    names = len([line for line in (hostile / "timings.prom").read_bytes().split(b"\n")
                 if line.startswith(b"function_duration_grid_seconds_bucket{") and
                 b'le="+Inf"' in line])
    for job, promql in (("hostile_text", "function_duration_grid_seconds_bucket"),
                        ("hostile_openmetrics", "function_duration_grid_seconds_bucket")):
        result = query(server, f'count({promql}{{job="{job}",le="+Inf"}})')
        got = result[0]["value"][1] if result else "0"
        if got != str(names):
            failures.append(f"{job}: {got} series of the +Inf bucket, not {names}")


def wait_for_hostile(server):
    while True:
        remaining()
        result = query(server, 'count by (job) (up{job=~"hostile.*"} == 1)')
        if len(result) == 2 and query(server, 'count(function_duration_grid_seconds_bucket'
                                      '{job=~"hostile.*",le="+Inf"}) > 0'):
            return
        time.sleep(0.5)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: prometheus_scrape_test.py PROMETHEUS_ENDPOINT TIMING_EXPORT_WRITER")
    prometheus = shutil.which("prometheus")
    if prometheus is None:
        print("the prometheus binary is not installed (Debian: apt-get install prometheus): "
              "skipping the scrape by a real Prometheus server")
        return 77
    failures = []
    processes = []
    with tempfile.TemporaryDirectory(prefix="gradient-test-") as temporary:
        work = Path(temporary)
        try:
            endpoints = start_endpoints(sys.argv[1], work, processes)
            for endpoint in endpoints:
                check_endpoint(endpoint["port"], work, failures)
            hostile = work / "hostile"
            hostile.mkdir()
            subprocess.run([sys.argv[2], str(hostile)], check=True, timeout=remaining())
            hostile_ports = {
                "hostile_text": serve_file(hostile / "timings.prom", CONTENT_TYPES[False]),
                "hostile_openmetrics": serve_file(hostile / "timings.openmetrics",
                                                  CONTENT_TYPES[True])}
            server = free_port()
            targets = ", ".join(f"'127.0.0.1:{e['port']}'" for e in endpoints)
            config = ("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                      "scrape_configs:\n  - job_name: timing\n"
                      f"    static_configs:\n      - targets: [{targets}]\n")
            for job, port in hostile_ports.items():
                config += (f"  - job_name: {job}\n"
                           f"    static_configs:\n      - targets: ['127.0.0.1:{port}']\n")
            (work / "prometheus.yml").write_text(config)
            with open(work / "prometheus.log", "wb") as log:
                server_process = subprocess.Popen(
                    [prometheus, f"--config.file={work / 'prometheus.yml'}",
                     f"--storage.tsdb.path={work / 'data'}",
                     f"--web.listen-address=127.0.0.1:{server}"],
                    stdout=log, stderr=subprocess.STDOUT, cwd=work)
            processes.append((server_process, "prometheus"))
            wait_for_scrapes(server)
            check_through_server(server, endpoints, failures)
            wait_for_hostile(server)
            check_hostile_targets(server, hostile, failures)
        except (OSError, RuntimeError, TimeoutError, subprocess.SubprocessError) as error:
            failures.append(f"{type(error).__name__}: {error}")
        finally:
            for process, name in reversed(processes):
                status = stop(process, name)
                if name != "prometheus" and status != 0:
                    failures.append(f"{name} exited with status {status}")
            if failures and (work / "prometheus.log").exists():
                print("prometheus's log:")
                print((work / "prometheus.log").read_text(errors="replace")[-3000:])
    for message in failures:
        print(message)
    if failures:
        return 1
    print("a real Prometheus server scraped both endpoints (quantiles and buckets agree) "
          "and both hostile exports")
    return 0


if __name__ == "__main__":
    sys.exit(main())
