"""Headless Chromium driven over the DevTools protocol on a pipe.

Chromium started with --remote-debugging-pipe reads JSON messages, each
ended by a NUL byte, on its fd 3 and writes its own on fd 4. Only the
standard library is needed.
"""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time


class CdpError(RuntimeError):
    pass


class Chromium:
    def __init__(self, binary=None, width=1280, height=900):
        binary = binary or shutil.which("chromium") or shutil.which("chromium-browser")
        if not binary:
            raise CdpError("chromium not found (Debian package chromium)")
        self.profile = tempfile.mkdtemp(prefix="pic2-web-chromium-")
        to_child_r, self._to_child = os.pipe()
        self._from_child, from_child_w = os.pipe()
        # Moved out of the way of 3 and 4 before they are put there.
        hi_r = os.dup2(to_child_r, 100, inheritable=False)
        hi_w = os.dup2(from_child_w, 101, inheritable=False)
        for fd in (to_child_r, from_child_w):
            os.close(fd)

        # Set up after the fork: close_fds would close them again.
        def child_fds():
            os.dup2(hi_r, 3)
            os.dup2(hi_w, 4)

        args = [
            binary, "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-default-apps", "--disable-extensions", "--mute-audio",
            f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
            "--remote-debugging-pipe",
        ]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.proc = subprocess.Popen(args, close_fds=False, preexec_fn=child_fds,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env)
        os.close(hi_r)
        os.close(hi_w)
        self._next = 1
        self._lock = threading.Condition()
        self._replies = {}
        self.events = []  # (method, params, sessionId) in arrival order
        self._listeners = []
        self._closed = False
        threading.Thread(target=self._reader, daemon=True).start()

    def _reader(self):
        buf = b""
        while True:
            try:
                chunk = os.read(self._from_child, 1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                with self._lock:
                    self._closed = True
                    self._lock.notify_all()
                return
            buf += chunk
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                msg = json.loads(raw)
                if "id" in msg:
                    with self._lock:
                        self._replies[msg["id"]] = msg
                        self._lock.notify_all()
                else:
                    event = (msg.get("method"), msg.get("params", {}), msg.get("sessionId"))
                    for listener in list(self._listeners):
                        listener(*event)
                    with self._lock:
                        self.events.append(event)
                        self._lock.notify_all()

    def on(self, listener):
        """Calls listener(method, params, session) for every event, on the reader thread."""
        self._listeners.append(listener)

    def send(self, method, params=None, session=None, timeout=60):
        with self._lock:
            mid = self._next
            self._next += 1
        msg = {"id": mid, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self._to_child, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self._lock:
            while mid not in self._replies:
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    raise CdpError(f"{method}: no reply" + (" (browser gone)" if self._closed else ""))
                self._lock.wait(left)
            reply = self._replies.pop(mid)
        if "error" in reply:
            raise CdpError(f"{method}: {reply['error'].get('message')}")
        return reply.get("result", {})

    def wait_event(self, match, timeout=60, since=0):
        """The first event from number `since` on for which match(method,
        params, session) holds."""
        deadline = time.monotonic() + timeout
        with self._lock:
            seen = since
            while True:
                for event in self.events[seen:]:
                    if match(*event):
                        return event
                seen = len(self.events)
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    raise CdpError("an awaited event did not come")
                self._lock.wait(left)

    def close(self):
        try:
            self.send("Browser.close", timeout=10)
        except CdpError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._to_child)
        shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    """One tab, attached in flat mode; its workers are attached too, paused
    at their start until Network is enabled on them, so that no request of
    theirs goes unseen."""

    def __init__(self, browser):
        self.b = browser
        self.requests = []  # every URL the page or its workers asked for
        browser.on(self._event)
        target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = browser.send("Target.attachToTarget",
                                    {"targetId": target, "flatten": True})["sessionId"]
        for method in ("Page.enable", "Runtime.enable", "Network.enable"):
            self.send(method)
        self.send("Target.setAutoAttach",
                  {"autoAttach": True, "waitForDebuggerOnStart": True, "flatten": True})

    def _event(self, method, params, session):
        if method == "Network.requestWillBeSent":
            self.requests.append(params["request"]["url"])
        elif method == "Target.attachedToTarget":
            child = params["sessionId"]
            # Sent from the reader thread: no waiting for the replies here.
            for m in ("Network.enable", "Runtime.runIfWaitingForDebugger"):
                msg = {"id": -1, "method": m, "params": {}, "sessionId": child}
                os.write(self.b._to_child, json.dumps(msg).encode() + b"\0")

    def send(self, method, params=None, timeout=60):
        return self.b.send(method, params, self.session, timeout)

    def navigate(self, url):
        self.send("Page.navigate", {"url": url})

    def eval(self, expression, timeout=60):
        r = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                           "returnByValue": True}, timeout)
        if "exceptionDetails" in r:
            d = r["exceptionDetails"]
            raise CdpError(f"in the page: {d.get('exception', {}).get('description') or d.get('text')}")
        return r["result"].get("value")

    def wait_for(self, expression, timeout=60, what=None):
        deadline = time.monotonic() + timeout
        while True:
            value = self.eval(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise CdpError(f"timed out waiting for {what or expression}")
            time.sleep(0.05)

    def set_files(self, selector, paths):
        root = self.send("DOM.getDocument", {"depth": 0})["root"]["nodeId"]
        node = self.send("DOM.querySelector", {"nodeId": root, "selector": selector})["nodeId"]
        if not node:
            raise CdpError(f"no {selector} on the page")
        self.send("DOM.setFileInputFiles", {"nodeId": node, "files": [str(p) for p in paths]})

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": False})
        with open(path, "wb") as f:
            f.write(base64.b64decode(data["data"]))
