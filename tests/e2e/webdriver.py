"""A W3C WebDriver client over plain HTTP and JSON, and the helpers the
end-to-end tests share: waits, the processes a test starts, XPath literals.
Only the standard library; the window's tests drive WebKitWebDriver with it,
the drive pages' test chromedriver."""

import base64
import ctypes
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

# The WebDriver protocol's key for an element reference.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"

# Upper bound of a wait for the page; it only keeps a broken build from
# hanging the run.
SCREEN_LIMIT = 30


class Failure(Exception):
    """A check of the test did not hold."""


class WebDriverError(Exception):
    """The driver answered an error."""


def _is_stale(error):
    return "stale element" in str(error)


class Element(str):
    """An element reference that remembers how it was found, so a read or a
    click on an element the page has redrawn meanwhile can find it again."""

    def __new__(cls, reference, xpath, index):
        found = super().__new__(cls, reference)
        found.xpath = xpath
        found.index = index
        return found


def wait_for(what, probe, limit=SCREEN_LIMIT, every=0.25):
    """Polls `probe` until it answers something true, at most `limit` seconds.

    A stale element (the page redrew it meanwhile) counts as "not yet".
    """
    deadline = time.monotonic() + limit
    last_error = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except WebDriverError as error:
            if not _is_stale(error) and "no such element" not in str(error):
                raise
            last_error = error
        if time.monotonic() > deadline:
            hint = f" (last: {last_error})" if last_error else ""
            raise Failure(f"waited {limit} s for {what}{hint}")
        time.sleep(every)


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _die_with_parent():
    """Runs in each child before exec: it gets SIGKILL when this script dies,
    even when the script itself is killed without a chance to clean up."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Processes:
    """The processes this test started, each in a process group of its own
    (the driver's group also holds the korvel it launches); all are ended,
    newest first, on every way out."""

    def __init__(self):
        self._started = []

    def start(self, args, env=None, log=None):
        out = open(log, "ab") if log else subprocess.DEVNULL
        try:
            process = subprocess.Popen(
                [str(a) for a in args],
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT if log else subprocess.DEVNULL,
                start_new_session=True,
                preexec_fn=_die_with_parent,
            )
        finally:
            if log:
                out.close()
        self._started.append(process)
        return process

    def stop(self, process):
        if process not in self._started:
            return
        self._started.remove(process)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(process.pid, sig)
            except ProcessLookupError:
                break
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                process.poll()  # reaps the leader, so only live members count
                try:
                    os.killpg(process.pid, 0)
                except ProcessLookupError:
                    return
                time.sleep(0.1)
        process.poll()

    def stop_all(self):
        for process in reversed(list(self._started)):
            self.stop(process)


class Driver:
    """One WebDriver session: finding, clicking, typing, reading and
    screenshots. `NAME` is the driver program's name for messages."""

    NAME = "the driver"

    def __init__(self, port):
        self._base = f"http://127.0.0.1:{port}"
        self._session = None

    def _call(self, method, path, body=None, timeout=120):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(
            self._base + path, data=data, method=method, headers={"Content-Type": "application/json; charset=utf-8"}
        )
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return json.load(answer).get("value")
        except urllib.error.HTTPError as error:
            text = error.read().decode(errors="replace")
            try:
                value = json.loads(text)["value"]
                text = f"{value.get('error')}: {value.get('message')}"
            except (ValueError, KeyError, TypeError, AttributeError):
                pass
            raise WebDriverError(f"{method} {path}: {text}") from None

    def _s(self, method, path, body=None):
        return self._call(method, f"/session/{self._session}{path}", body)

    def wait_ready(self, driver):
        def ready():
            if driver.poll() is not None:
                raise Failure(f"{self.NAME} ended with {driver.returncode} (port taken?)")
            try:
                return self._call("GET", "/status", timeout=5).get("ready")
            except (urllib.error.URLError, ConnectionError, WebDriverError):
                return False

        wait_for(f"{self.NAME} to listen", ready)

    def close(self):
        if self._session:
            try:
                self._call("DELETE", f"/session/{self._session}", timeout=30)
            except (WebDriverError, urllib.error.URLError, OSError):
                pass
            self._session = None

    # Elements.

    def find_all(self, xpath):
        found = self._s("POST", "/elements", {"using": "xpath", "value": xpath})
        return [Element(item[ELEMENT_KEY], xpath, i) for i, item in enumerate(found)]

    def _on(self, element, action, limit=SCREEN_LIMIT):
        """Runs `action` on the element. When the page has redrawn it (a stale
        reference), finds it again by the way it was found and retries until
        the deadline."""
        try:
            return action(element)
        except WebDriverError as error:
            if not _is_stale(error) or not isinstance(element, Element):
                raise

        def again():
            found = self.find_all(element.xpath)
            if len(found) <= element.index:
                return None
            return (action(found[element.index]),)

        return wait_for(f"the element {element.xpath} again", again, limit)[0]

    def wait(self, xpath, what, limit=SCREEN_LIMIT):
        return wait_for(what, lambda: (self.find_all(xpath) or [None])[0], limit)

    def wait_gone(self, xpath, what, limit=SCREEN_LIMIT):
        wait_for(what, lambda: not self.find_all(xpath), limit)

    def text(self, element):
        """The element's rendered text. (WebKit's own "element text" answers
        an empty text for some visible elements, such as a span cut with an
        ellipsis.)"""
        return (self.prop(element, "innerText") or "").strip()

    def prop(self, element, name):
        return self._on(element, lambda e: self._s("GET", f"/element/{e}/property/{name}"))

    def attr(self, element, name):
        return self._on(element, lambda e: self._s("GET", f"/element/{e}/attribute/{name}"))

    def click(self, element):
        self._on(element, lambda e: self._s("POST", f"/element/{e}/click", {}))

    def type(self, element, text):
        self._s("POST", f"/element/{element}/value", {"text": text})

    def replace(self, element, text):
        """Empties the field, types `text` and checks that the field holds it."""
        self._s("POST", f"/element/{element}/clear", {})
        self.type(element, text)
        held = self.prop(element, "value")
        check(held == text, f"a field holds {held!r} after typing {text!r}")

    def script(self, body, *args):
        return self._s("POST", "/execute/sync", {"script": body, "args": list(args)})

    def script_async(self, body, *args):
        return self._s("POST", "/execute/async", {"script": body, "args": list(args)})

    def screenshot(self):
        # Two animation frames first, so the picture shows the page as it is
        # now and not the last frame painted before the latest change.
        self.script_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
        return base64.b64decode(self._s("GET", "/screenshot"))

    # Page-level helpers.

    def button(self, label, enabled=True, limit=SCREEN_LIMIT):
        xpath = f"//button[normalize-space()={xpath_text(label)}]"
        if enabled:
            xpath += "[not(@disabled)]"
        return self.wait(xpath, f"the button «{label}»" + (" usable" if enabled else ""), limit)

    def press(self, label, limit=SCREEN_LIMIT):
        self.click(self.button(label, limit=limit))

    def heading(self, text):
        return self.wait(f"//h1[normalize-space()={xpath_text(text)}]", f"the heading «{text}»")

    def settled(self):
        """Fonts loaded and nothing waiting for a frame: ready for a picture."""
        return self.script(
            "return document.fonts.status === 'loaded' && document.readyState === 'complete'"
        )


def xpath_text(text):
    """A string literal for XPath 1.0, which has no escapes."""
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    parts = text.split("'")
    return "concat(" + ", \"'\", ".join(f"'{p}'" for p in parts) + ")"
