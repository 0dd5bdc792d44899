#!/usr/bin/env python3
"""Whole-process figures of `veltrano --serve`, medians of several runs:

  start     from the spawn to the first answered call (GET / then a disconnected snapshot, both answered)
  idle      resident memory (VmRSS) once that call is answered and the program has settled
  session   resident memory after connect on the simulator and one full scan

Each run gets a private home in a temporary folder, so no setting of the user's is read or written.

  bench/serve/serve_start.py BUILD/src/app/veltrano [--runs 11] [--display]

--display keeps DISPLAY as it is (a serving program must not load the window libraries even when a
display answers); without it DISPLAY and WAYLAND_DISPLAY are removed.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ADDRESS = re.compile(r"^http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+)$")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


def window_libraries(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return sorted({line.split()[-1] for line in maps if re.search(r"lib(gtk|gdk|webkit|javascriptcore)", line)})


def call(port, token, name, args, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    body = json.dumps({"args": args})
    connection.request("POST", f"/api/{name}", body=body,
                       headers={"Content-Type": "application/json", "X-Veltrano-Token": token})
    response = connection.getresponse()
    answer = json.loads(response.read())
    connection.close()
    if response.status != 200 or not answer.get("ok"):
        raise RuntimeError(f"{name}: {response.status} {answer}")
    return answer["result"]


def one_run(binary, keep_display):
    home = tempfile.mkdtemp(prefix="veltrano-serve-bench.")
    env = dict(os.environ)
    for name in ("VELTRANO_MT5_TERMINAL", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)
    if not keep_display:
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
    env.update(HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_STATE_HOME=f"{home}/state",
               XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache",
               APPDATA=f"{home}/AppData/Roaming", LOCALAPPDATA=f"{home}/AppData/Local",
               VELTRANO_KEY_FILE=f"{home}/protection.key")
    started = time.monotonic()
    process = subprocess.Popen([binary, "--serve"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=env, text=True)
    try:
        line = process.stdout.readline().strip()
        match = ADDRESS.match(line)
        if not match:
            raise RuntimeError(f"no address: {line!r}")
        port, token = int(match.group(1)), match.group(2)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        connection.request("GET", "/")
        page = connection.getresponse()
        page.read()
        connection.close()
        if page.status != 200:
            raise RuntimeError(f"GET / answered {page.status}")
        if call(port, token, "snapshot", []).get("connected") is not False:
            raise RuntimeError("snapshot before connect answered connected")
        start_ms = (time.monotonic() - started) * 1000.0
        time.sleep(0.5)
        idle = rss_mib(process.pid)
        libraries = window_libraries(process.pid)
        connected = call(port, token, "connect",
                         [{"platform": "MT5", "server": "Veltrano-Demo", "login": 5001, "password": "demo"}])
        if not connected.get("connected"):
            raise RuntimeError(f"connect: {connected}")
        call(port, token, "scan", [""])
        call(port, token, "snapshot", ["Volatility 75 Index", "M5"])
        session = rss_mib(process.pid)
        return start_ms, idle, session, libraries
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--display", action="store_true")
    options = parser.parse_args()
    starts, idles, sessions = [], [], []
    libraries = []
    for _ in range(options.runs):
        start_ms, idle, session, libraries = one_run(os.path.abspath(options.binary), options.display)
        starts.append(start_ms)
        idles.append(idle)
        sessions.append(session)
    print(f"runs: {options.runs} (cores: {os.cpu_count()}, load: {os.getloadavg()[0]:.1f})")
    print(f"start to first answered call: median {statistics.median(starts):.1f} ms "
          f"(min {min(starts):.1f}, max {max(starts):.1f})")
    print(f"VmRSS at idle:                median {statistics.median(idles):.1f} MiB")
    print(f"VmRSS after connect and scan: median {statistics.median(sessions):.1f} MiB")
    print(f"window libraries mapped:      {len(libraries)}" + "".join(f"\n  {name}" for name in libraries))
    return 0


if __name__ == "__main__":
    sys.exit(main())
