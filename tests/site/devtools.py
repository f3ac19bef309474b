"""Headless Chromium driven over its DevTools protocol: a page loaded, the
errors it met and the requests it made, scripts evaluated in it, a button
pressed and the clipboard read, and screenshots taken of it."""
import base64
import json
import re
import shutil
import subprocess
import time
import urllib.request

import websocket


class Chromium:
    """One headless Chromium with one tab, for as long as the object lives."""

    def __init__(self, profile, width=1280, height=900):
        self.log = profile / "chromium.log"
        binary = shutil.which("chromium")
        if binary is None:
            raise RuntimeError("the browser test needs Debian's chromium (apt-get install chromium)")
        # Its output goes into a file that nothing needs to drain: Chromium says much there.
        with self.log.open("w", encoding="utf-8") as log:
            self.process = subprocess.Popen(
                # --no-sandbox: Chromium's sandbox refuses to start as root, as CI runs.
                # No host but this machine's resolves: a page reaches nothing else.
                [binary, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-port=0",
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                 f"--user-data-dir={profile}", f"--window-size={width},{height}", "about:blank"],
                stdout=subprocess.DEVNULL, stderr=log,
            )
        port = self._devtools_port()
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=30) as response:
            tab = next(target for target in json.load(response) if target["type"] == "page")
        self.socket = websocket.create_connection(tab["webSocketDebuggerUrl"], timeout=60, suppress_origin=True)
        self.next_id = 0
        self.events = []
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(f"{domain}.enable")

    def _devtools_port(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            match = re.search(r"DevTools listening on ws://[^:]+:(\d+)/", self.log.read_text(encoding="utf-8"))
            if match:
                return int(match[1])
            if self.process.poll() is not None:
                said = self.log.read_text(encoding="utf-8")
                raise RuntimeError(f"chromium stopped with status {self.process.returncode}: {said}")
            time.sleep(0.1)
        raise TimeoutError(f"chromium did not listen within {timeout} s")

    def close(self):
        self.socket.close()
        self.process.terminate()
        self.process.wait(timeout=30)

    def call(self, method, **params):
        """Sends a command and returns its result; events that arrive
        meanwhile are kept in self.events."""
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']['message']}")
                return message["result"]
            self.events.append(message)

    def wait_for(self, event, timeout=60):
        deadline = time.monotonic() + timeout
        while not any(message.get("method") == event for message in self.events):
            if time.monotonic() > deadline:
                raise TimeoutError(f"no {event} within {timeout} s")
            self.events.append(json.loads(self.socket.recv()))

    def load(self, url):
        """Opens url and waits until it and its images have loaded and its
        scripts have had a moment to run."""
        self.events.clear()
        self.call("Page.navigate", url=url)
        self.wait_for("Page.loadEventFired")
        self.evaluate("new Promise(done => setTimeout(done, 500))")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']['text']}")
        return result["result"].get("value")

    def errors(self, origin):
        """The console errors, uncaught exceptions and failed loads of the
        page since it was opened, but for requests to other origins than
        origin (the test has no network beyond this machine)."""
        failed_requests = {
            message["params"]["requestId"]
            for message in self.events
            if message.get("method") == "Network.loadingFailed"
        }
        requests = {
            message["params"]["requestId"]: message["params"]["request"]["url"]
            for message in self.events
            if message.get("method") == "Network.requestWillBeSent"
        }
        found = []
        for message in self.events:
            method, params = message.get("method"), message.get("params", {})
            if method == "Runtime.exceptionThrown":
                found.append(params["exceptionDetails"].get("exception", {}).get("description", "exception"))
            elif method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
                found.append(" ".join(str(arg.get("value", arg.get("description"))) for arg in params["args"]))
            elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
                url = params["entry"].get("url", origin)
                if url.startswith(origin):
                    found.append(f"{params['entry']['text']} ({url})")
            elif method == "Network.responseReceived" and params["response"]["status"] >= 400:
                found.append(f"{params['response']['status']} for {params['response']['url']}")
        found += [
            f"failed to load {requests[request]}"
            for request in failed_requests
            if requests.get(request, "").startswith(origin)
        ]
        return found

    def requests_elsewhere(self, origin):
        """The addresses the page asked for since it was opened, but for its
        own origin's and those of data it carries (data: and blob:)."""
        return [
            message["params"]["request"]["url"]
            for message in self.events
            if message.get("method") == "Network.requestWillBeSent"
            and not message["params"]["request"]["url"].startswith((origin, "data:", "blob:"))
        ]

    def press(self, selector):
        """Presses the element that selector finds first, with the mouse, as
        a reader does: the page sees a click of the user's own."""
        x, y = self.evaluate(
            f"""new Promise(done => {{
                const element = document.querySelector({selector!r});
                element.scrollIntoView({{block: "center"}});
                setTimeout(() => {{ const box = element.getBoundingClientRect();
                    done([box.x + box.width / 2, box.y + box.height / 2]); }}, 100);
            }})"""
        )
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    def allow_clipboard(self, origin):
        self.call("Browser.grantPermissions", permissions=["clipboardReadWrite", "clipboardSanitizedWrite"],
                  origin=origin.rstrip("/"))
        # The clipboard is read only by a page that has the focus.
        self.call("Emulation.setFocusEmulationEnabled", enabled=True)

    def clipboard(self):
        """The text on the clipboard, once allow_clipboard let the page read it."""
        return self.evaluate("navigator.clipboard.readText()")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        path.write_bytes(base64.b64decode(data))
