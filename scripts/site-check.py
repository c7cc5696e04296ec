#!/usr/bin/env python3
"""site-check.py: opens the built site (docs/) in headless Chromium and fails on what a
reader would meet as broken (`make site-check`).

Every page is served from a local HTTP server and loaded in Chromium, driven through its
DevTools protocol over a pipe (no driver or network needed). A page fails if

  * a resource it loads (script, style sheet, image, font) fails or answers 4xx/5xx, or
    the browser logs an error or a script throws;
  * it is blank: too little text in its main part, or a screenshot with almost no ink;
  * a local link (href or src) names a file that is not in the site, or an anchor that
    the target page does not define.

Screenshots of the home page and of binom_logitnorm's help page are written to
site-check/ (their sizes are printed). Usage: python3 scripts/site-check.py [docs]
"""

import base64
import functools
import html.parser
import select
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

SITE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "docs")
SHOTS = os.path.abspath("site-check")
SCREENSHOTS = {"index.html": "home.png",
               "reference/binom_logitnorm.html": "binom_logitnorm.png"}
MIN_TEXT = 40           # characters of text in a page's main part
MIN_INK = 0.01          # share of the screenshot's pixels that differ from the background


# --- local links --------------------------------------------------------------------------

class PageParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []
        self.ids = set()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for key in ("id", "name"):
            if attrs.get(key) and (key == "id" or tag == "a"):
                self.ids.add(attrs[key])
        for key in ("href", "src"):
            if attrs.get(key) is not None:
                self.links.append((tag, key, attrs[key]))


@functools.lru_cache(maxsize=None)
def parse(path):
    parser = PageParser()
    with open(path, encoding="utf-8") as handle:
        parser.feed(handle.read())
    return parser


def local_target(page, link):
    """The file a relative link names, and its fragment; None for links elsewhere."""
    parts = urllib.parse.urlsplit(link)
    if parts.scheme or parts.netloc or link.startswith(("mailto:", "javascript:", "data:")):
        return None
    if not parts.path:
        return page, parts.fragment
    target = os.path.normpath(os.path.join(os.path.dirname(page),
                                           urllib.parse.unquote(parts.path)))
    if os.path.isdir(target):
        target = os.path.join(target, "index.html")
    return target, parts.fragment


def broken_links(pages):
    problems = []
    for page in pages:
        for tag, key, link in parse(page).links:
            found = local_target(page, link)
            if found is None:
                continue
            target, fragment = found
            where = "%s: <%s %s=\"%s\">" % (os.path.relpath(page, SITE), tag, key, link)
            if not target.startswith(SITE + os.sep) or not os.path.isfile(target):
                problems.append(where + " names a file that is not in the site")
            elif fragment and target.endswith(".html") and fragment not in parse(target).ids:
                problems.append(where + " names an anchor that the page does not define")
    return problems


# --- the browser --------------------------------------------------------------------------

class Browser:
    """Headless Chromium over --remote-debugging-pipe: commands on fd 3, replies on fd 4."""

    def __init__(self, executable):
        self.profile = tempfile.mkdtemp(prefix="site-check-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def wire():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.process = subprocess.Popen(
            [executable, "--headless", "--no-sandbox", "--disable-gpu",
             "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check",
             "--hide-scrollbars", "--remote-debugging-pipe",
             "--user-data-dir=" + self.profile, "--window-size=1280,1000", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=wire, close_fds=False)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Network", "Runtime", "Log"):
            self.call(domain + ".enable", session=True)

    def send(self, method, params=None, session=False):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.next_id

    def read(self, timeout):
        deadline = time.time() + timeout
        while b"\0" not in self.buffer:
            if time.time() > deadline:
                raise TimeoutError("no answer from the browser")

            ready, _, _ = select.select([self.from_browser], [], [], 0.5)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise RuntimeError("the browser closed its pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=False, timeout=60):
        wanted = self.send(method, params, session)
        while True:
            message = self.read(timeout)
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            self.events.append(message)

    def wait_for(self, method, timeout=60):
        for i, event in enumerate(self.events):
            if event.get("method") == method:
                return self.events.pop(i)
        while True:
            message = self.read(timeout)
            if message.get("method") == method:
                return message
            self.events.append(message)

    def drain(self, quiet):
        """Collects events until none arrives for `quiet` seconds."""
        while True:
            try:
                self.events.append(self.read(quiet))
            except TimeoutError:
                return

    def close(self):
        try:
            self.send("Browser.close")
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()
        shutil.rmtree(self.profile, ignore_errors=True)


def load_problems(events):
    problems = []
    urls = {}
    for event in events:
        method, params = event.get("method"), event.get("params", {})
        if method == "Network.requestWillBeSent":
            urls[params["requestId"]] = params["request"]["url"]
        elif method == "Network.loadingFailed" and not params.get("canceled"):
            problems.append("failed to load %s (%s)" % (urls.get(params["requestId"], "?"),
                                                         params.get("errorText")))
        elif method == "Network.responseReceived" and params["response"]["status"] >= 400:
            problems.append("%s answered %d" % (params["response"]["url"],
                                                params["response"]["status"]))
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            problems.append("browser log: " + params["entry"]["text"] +
                            (" (" + params["entry"]["url"] + ")" if params["entry"].get("url") else ""))
        elif method == "Runtime.exceptionThrown":
            details = params["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            problems.append("script error: " + str(text))
        elif method == "Runtime.consoleAPICalled" and params["type"] == "error":
            problems.append("console error: " +
                            " ".join(str(a.get("value", a.get("description", "")))
                                     for a in params["args"]))
    return problems


# --- blank pages --------------------------------------------------------------------------

def png_ink(data):
    """Share of pixels (every fourth, on every row) that differ from the commonest colour,
    read from an 8-bit RGB or RGBA PNG such as Chromium writes."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return 0.0
    position, chunks, header = 8, [], None
    while position < len(data):
        length = int.from_bytes(data[position:position + 4], "big")
        kind = data[position + 4:position + 8]
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            chunks.append(body)
        position += 12 + length
    width, height = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    depth, colour = header[8], header[9]
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None:
        return 1.0  # a layout this reader does not decode: the text test decides
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    previous = bytearray(stride)
    counts, position = {}, 0
    for _ in range(height):
        kind = raw[position]
        line = bytearray(raw[position + 1:position + 1 + stride])
        position += 1 + stride
        # Undo the row's PNG filter (none, sub, up, average, Paeth).
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                corner = previous[i - channels] if i >= channels else 0
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else
                                      up if pb <= pc else corner)) & 255
        for x in range(0, stride, channels * 4):
            pixel = bytes(line[x:x + 3])
            counts[pixel] = counts.get(pixel, 0) + 1
        previous = line
    return 1.0 - max(counts.values()) / sum(counts.values())


# --- the run ------------------------------------------------------------------------------

def main():
    if not os.path.isfile(os.path.join(SITE, "index.html")):
        sys.exit("site-check: no site in %s; run `make site` first" % SITE)
    executable = shutil.which("chromium") or shutil.which("chromium-browser")
    if executable is None:
        sys.exit("site-check: Chromium is missing (Debian's chromium); `make site-check` "
                 "installs it")
    pages = sorted(os.path.join(root, name) for root, _, names in os.walk(SITE)
                   for name in names if name.endswith(".html"))
    problems = broken_links(pages)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=SITE)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d/" % server.server_address[1]

    os.makedirs(SHOTS, exist_ok=True)
    browser = Browser(executable)
    try:
        for page in pages:
            relative = os.path.relpath(page, SITE).replace(os.sep, "/")
            if relative == "404.html":
                continue  # its links are relative to wherever the server shows it
            browser.events = []
            browser.call("Page.navigate", {"url": base + relative}, session=True)
            browser.wait_for("Page.loadEventFired")
            browser.drain(0.3)
            found = ["%s: %s" % (relative, p) for p in load_problems(browser.events)]
            text = browser.call("Runtime.evaluate", {
                "expression": "(document.querySelector('main') || document.body).innerText.length",
                "returnByValue": True}, session=True)["result"].get("value", 0)
            if text < MIN_TEXT:
                found.append("%s: blank (%d characters of text in its main part)" %
                             (relative, text))
            if relative in SCREENSHOTS:
                shot = base64.b64decode(browser.call(
                    "Page.captureScreenshot", {"format": "png"}, session=True)["data"])
                path = os.path.join(SHOTS, SCREENSHOTS[relative])
                with open(path, "wb") as handle:
                    handle.write(shot)
                ink = png_ink(shot)
                print("site-check: %s: screenshot %s, %d bytes, %.1f%% of it ink" %
                      (relative, os.path.relpath(path), len(shot), 100 * ink))
                if ink < MIN_INK:
                    found.append("%s: blank screenshot (%.2f%% ink)" % (relative, 100 * ink))
            problems += found
    finally:
        browser.close()
        server.shutdown()

    for problem in problems:
        print("site-check: " + problem)
    print("site-check: %d pages, %d problems" % (len(pages), len(problems)))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
