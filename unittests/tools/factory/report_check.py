#!/usr/bin/python3
"""Reads a factory run's report files the way other programs do, for the
front end's tests, and prints what it read as JSON on standard output.

  report_check.py schema SCHEMA REPORT      validate REPORT against SCHEMA
  report_check.py junit FILE                testcases, failures and skips of a JUnit file
  report_check.py csv FILE                  the rows of a CSV file, by header
  report_check.py page CHROMIUM HTML PNG [--no-sandbox]
                                            load HTML in headless Chromium: console
                                            errors, requests, the rows and figures
                                            as rendered, and a screenshot in PNG

Exit status 0 when it could read what it was given, 1 when not (what went
wrong on standard error), 77 when a Python module it needs is missing.
"""

import base64
import csv
import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
import zlib


def schema(schema_path, report_path):
    try:
        import jsonschema
    except ImportError:
        print("python3-jsonschema is not installed", file=sys.stderr)
        return 77
    with open(schema_path) as f:
        s = json.load(f)
    with open(report_path) as f:
        report = json.load(f)
    cls = jsonschema.validators.validator_for(s)
    cls.check_schema(s)
    errors = sorted(cls(s).iter_errors(report), key=lambda e: list(e.absolute_path))
    print(json.dumps({"errors": ["/".join(map(str, e.absolute_path)) + ": " + e.message
                                 for e in errors]}))
    return 0


def junit(path):
    root = ET.parse(path).getroot()
    suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
    cases = []
    for suite in suites:
        for case in suite.findall("testcase"):
            failure = case.find("failure")
            cases.append({"name": case.get("name"), "classname": case.get("classname"),
                          "time": case.get("time"),
                          "failure": None if failure is None else failure.get("message"),
                          "skipped": case.find("skipped") is not None})
    print(json.dumps({"tag": root.tag, "tests": root.get("tests"),
                      "failures": root.get("failures"), "skipped": root.get("skipped"),
                      "cases": cases}))
    return 0


def csv_rows(path):
    with open(path, newline="") as f:
        print(json.dumps(list(csv.DictReader(f))))
    return 0


def png_pixels(data):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("PNG of depth %d colour type %d interlace %d" % (depth, colour, interlace))
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(line)
        prev = line
    return width, height, [[tuple(r[x * bpp:x * bpp + 3]) for x in range(width)] for r in rows]


class Pipe:
    """Chrome's DevTools protocol over --remote-debugging-pipe: JSON
    messages ended by a NUL, commands on its fd 3, answers and events on 4."""

    def __init__(self, args, timeout):
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()
        # Out of the way of the numbers the child needs.
        low = [to_chrome_r, from_chrome_w]
        high = [os.dup2(fd, 100 + i, inheritable=False) for i, fd in enumerate(low)]
        for fd in low:
            os.close(fd)

        def child_fds():
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        self.proc = subprocess.Popen(args, preexec_fn=child_fds, close_fds=False,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        for fd in high:
            os.close(fd)
        self.deadline = time.monotonic() + timeout
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_chrome, json.dumps(message).encode() + b"\0")
        while True:
            m = self.receive()
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError("%s: %s" % (method, m["error"]))
                return m.get("result", {})
            self.events.append(m)

    def receive(self):
        while b"\0" not in self.buffer:
            left = self.deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_chrome], [], [], left)[0]:
                raise TimeoutError("no answer from chromium in time")
            chunk = os.read(self.from_chrome, 1 << 16)
            if not chunk:
                raise RuntimeError("chromium closed its pipe: " +
                                   self.proc.stderr.read().decode(errors="replace")[-2000:])
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def wait_event(self, method, session):
        for i, m in enumerate(self.events):
            if m.get("method") == method and m.get("sessionId") == session:
                return self.events.pop(i)
        while True:
            m = self.receive()
            if m.get("method") == method and m.get("sessionId") == session:
                return m
            self.events.append(m)

    def close(self):
        try:
            self.send("Browser.close")
        except (RuntimeError, TimeoutError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_chrome)
        os.close(self.from_chrome)


# What the page holds once rendered, read from its DOM.
READ_PAGE = r"""(() => {
  const box = e => { if (!e) return null; const r = e.getBoundingClientRect();
                     return {top: r.top, left: r.left, width: r.width, height: r.height}; };
  const points = (f, cls) => { const p = f.querySelector('svg.' + cls + ' polyline.curve');
                               return p ? p.points.numberOfItems : -1; };
  const rows = [...document.querySelectorAll('main > section.row')].map(s => {
    const badge = s.querySelector('summary .verdict');
    const reason = s.querySelector('summary .reason');
    return {
      number: Number(s.dataset.number), test: s.dataset.test, verdict: s.dataset.verdict,
      open: s.querySelector('details').open, reason: reason ? reason.textContent : null,
      box: box(s), badge: box(badge), badge_colour: getComputedStyle(badge).backgroundColor,
      measurements: s.querySelectorAll('table.measurements tbody tr').length,
      figures: [...s.querySelectorAll('figure.signal')].map(f => ({
        where: f.dataset.where, spectrum: points(f, 'spectrum'), waveform: points(f, 'waveform'),
        limits: f.querySelectorAll('svg.spectrum .limit').length, box: box(f)})),
      responses: [...s.querySelectorAll('figure.response')].map(f => ({
        name: f.dataset.name, points: points(f, 'response'),
        marks: f.querySelectorAll('svg.response circle.point').length}))
    };
  });
  return {title: document.title, summary: document.querySelector('#summary').innerText,
          viewport: {width: innerWidth, height: innerHeight}, rows};
})()"""


def page(chromium, html, png, no_sandbox):
    width, height = 1280, 1600
    with tempfile.TemporaryDirectory(prefix="aet-chromium-") as profile:
        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"]
        if no_sandbox:
            args.insert(1, "--no-sandbox")
        chrome = Pipe(args, timeout=60)
        try:
            target = chrome.send("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = chrome.send("Target.attachToTarget",
                                  {"targetId": target, "flatten": True})["sessionId"]
            for domain in ("Page", "Runtime", "Log", "Network"):
                chrome.send(domain + ".enable", session=session)
            chrome.send("Emulation.setDeviceMetricsOverride",
                        {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False},
                        session=session)
            chrome.send("Page.navigate", {"url": "file://" + os.path.abspath(html)}, session=session)
            chrome.wait_event("Page.loadEventFired", session)
            result = chrome.send("Runtime.evaluate",
                                 {"expression": READ_PAGE, "returnByValue": True}, session=session)
            if "exceptionDetails" in result:
                raise RuntimeError("reading the page: %s" % result["exceptionDetails"])
            dom = result["result"]["value"]
            shot = base64.b64decode(chrome.send("Page.captureScreenshot", {"format": "png"},
                                                session=session)["data"])
            # Whatever came in while the page loaded.
            errors, requests = [], []
            for m in chrome.events:
                method, params = m.get("method"), m.get("params", {})
                if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                    errors.append(" ".join(str(a.get("value", a.get("description")))
                                           for a in params.get("args", [])))
                elif method == "Runtime.exceptionThrown":
                    errors.append(params["exceptionDetails"].get("text", "exception"))
                elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
                    errors.append(params["entry"]["text"])
                elif method == "Network.requestWillBeSent":
                    requests.append(params["request"]["url"])
        finally:
            chrome.close()
    with open(png, "wb") as f:
        f.write(shot)
    shot_width, shot_height, pixels = png_pixels(shot)
    # The colour the screenshot shows inside each rendered verdict badge,
    # left of its text.
    for row in dom["rows"]:
        b = row["badge"]
        x, y = int(b["left"] + 3), int(b["top"] + b["height"] / 2)
        row["badge_pixel"] = list(pixels[y][x]) if b["width"] and 0 <= y < shot_height else None
    print(json.dumps({"console_errors": errors, "requests": requests,
                      "screenshot": {"width": shot_width, "height": shot_height}, **dom}))
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "schema":
        return schema(argv[2], argv[3])
    if len(argv) == 3 and argv[1] == "junit":
        return junit(argv[2])
    if len(argv) == 3 and argv[1] == "csv":
        return csv_rows(argv[2])
    if len(argv) in (5, 6) and argv[1] == "page" and argv[5:] in ([], ["--no-sandbox"]):
        return page(argv[2], argv[3], argv[4], argv[5:] == ["--no-sandbox"])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
