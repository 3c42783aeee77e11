#!/usr/bin/env python3
"""Korvel end to end, in the real window, as a new user meets it.

The reference drive server runs on loopback with a fresh data folder; Korvel
runs as `korvel --automation` in a private HOME and is driven through
WebKitWebDriver with the W3C WebDriver protocol (plain HTTP and JSON). The
user signs in with a one-time code, starts sync in the offered folder, sees
a file from another device arrive, brings back a file deleted on the
computer, deletes another on the drive through the confirmation dialog, and
pauses and continues. A second, shorter pass repeats the screens with the
desktop in dark mode and cancels a deletion instead. A third runs a copy of
Korvel installed where the user cannot write: the server publishes a signed
newer version, and the window offers the download page and opens it.

Every screen is saved as a PNG under <build>/e2e-artifacts/ for people to
look at; the logs of the server and of each driver session go there too.

Needs: KORVEL_BUILD_DIR (korvel and korvel-server built there), a display,
a session bus with an unlocked keyring (scripts/with-test-session), and
WebKitWebDriver (Debian's webkit2gtk-driver), and minisign for the release.
Only the standard library.
"""

import base64
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import traceback
import urllib.parse
import urllib.error
import urllib.request
from pathlib import Path

from webdriver import (  # noqa: F401 (the tabs test imports these from here)
    SCREEN_LIMIT,
    Driver,
    Failure,
    Processes,
    WebDriverError,
    check,
    free_port,
    wait_for,
    xpath_text,
)

BUILD_DIR = Path(os.environ.get("KORVEL_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
KORVEL = BUILD_DIR / "korvel"
SERVER = BUILD_DIR / "korvel-server"
KORVELCTL = BUILD_DIR / "korvelctl"
ARTIFACTS = BUILD_DIR / "e2e-artifacts"
WEBDRIVER = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"

# Upper bound of the waits for a sync (the page's is SCREEN_LIMIT). A first
# sync or a local change takes a few seconds; the limit only keeps a broken
# build from hanging the run.
SYNC_LIMIT = 90


# ---------------------------------------------------------------- server --


class DriveServer:
    """The reference server on a free loopback port, with its admin commands
    and a small client for what another device does through the API."""

    def __init__(self, processes, data_dir, releases):
        self.data_dir = data_dir
        self.releases = releases
        releases.mkdir(parents=True, exist_ok=True)
        log = ARTIFACTS / "server.log"
        self._process = processes.start(
            [SERVER, "--data", data_dir, "--listen", "127.0.0.1:0", "--pbkdf2-iterations", "1000",
             "--releases", releases],
            log=log,
        )

        def listening():
            if self._process.poll() is not None:
                raise Failure(f"korvel-server ended with {self._process.returncode}: {log.read_text(errors='replace')}")
            for line in log.read_text(errors="replace").splitlines():
                if line.startswith("listening on "):
                    return line.removeprefix("listening on ").strip()
            return None

        self.address = wait_for("the server's address", listening)
        check(self.address.startswith("http://127.0.0.1:"), f"unexpected server address {self.address!r}")

    def admin(self, *args, stdin=None):
        result = subprocess.run(
            [str(SERVER), "admin", "--data", str(self.data_dir), "--pbkdf2-iterations", "1000", *map(str, args)],
            input=stdin,
            capture_output=True,
            text=True,
            timeout=60,
        )
        if result.returncode != 0:
            raise Failure(f"korvel-server admin {args[0]} failed: {result.stderr.strip()}")
        return result.stdout

    def add_user_with_codes(self, email, password):
        self.admin("add-user", email, "-", stdin=password + "\n")
        self.admin("enable-totp", email)

    def totp_now(self, email):
        return self.admin("totp-now", email).strip()

    def last_mail_code(self, email):
        return self.admin("last-mail-code", email).strip()

    def tree(self, email):
        """The user's live drive: {path: (kind, size)}."""
        nodes = {}
        for line in self.admin("tree", email).splitlines():
            kind, size, _digest, path = line.split("\t", 3)
            nodes[path] = (kind, int(size))
        return nodes

    def request(self, method, path, token=None, body=None, raw=None):
        headers = {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        elif raw is not None:
            data = raw
            headers["Content-Type"] = "application/octet-stream"
        if token:
            headers["Authorization"] = "Bearer " + token
        request = urllib.request.Request(self.address + "/api/v1" + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                text = answer.read()
        except urllib.error.HTTPError as error:
            raise Failure(f"{method} {path}: HTTP {error.code}: {error.read().decode(errors='replace')}") from None
        return json.loads(text) if text else None

    def sign_in_device(self, email, password):
        """Another device of the same user: its token."""
        answer = self.request(
            "POST",
            "/devices/login",
            body={"email": email, "password": password, "totp": self.totp_now(email), "name": "Телефон", "platform": "test"},
        )
        return answer["token"]

    def upload(self, token, name, content):
        """A new file at the top of the user's drive, through an upload session."""
        session = self.request("POST", "/uploads", token, {"name": name, "size": len(content), "parent_id": None, "if_absent": True})
        part_bytes = session["part_bytes"]
        for n in range(session["parts"]):
            self.request("PUT", f"/uploads/{session['id']}/parts/{n}", token, raw=content[n * part_bytes : (n + 1) * part_bytes])
        self.request("POST", f"/uploads/{session['id']}/complete", token, raw=b"")


# ------------------------------------------------------------- webdriver --


class Window(Driver):
    """One WebDriver session with Korvel's window."""

    NAME = "WebKitWebDriver"

    def open(self, binary):
        """Starts a session whose browser is `binary --automation`."""
        capabilities = {
            "capabilities": {
                "alwaysMatch": {"webkitgtk:browserOptions": {"binary": str(binary), "args": ["--automation"]}}
            }
        }
        value = self._call("POST", "/session", capabilities)
        self._session = value["sessionId"]

    def headline(self):
        found = self.find_all("//*[contains(@class,'status-message')]")
        return self.text(found[0]) if found else None

    def wait_headline(self, text, limit=SYNC_LIMIT):
        try:
            wait_for(f"the status «{text}»", lambda: self.headline() == text, limit)
        except Failure as failure:
            raise Failure(f"{failure}; it reads «{self.headline()}»") from None



# ----------------------------------------------------------------- passes --


class Pass:
    """One person's run: a private HOME with Korvel in it, driven through its
    own WebKitWebDriver, and the screenshots of that run."""

    def __init__(self, processes, server, theme, email, binary=KORVEL, extra_env=None):
        self.processes = processes
        self.binary = binary
        self.extra_env = extra_env or {}
        self.server = server
        self.theme = theme
        self.email = email
        self.password = "Пароль-" + secrets.token_hex(6)
        self.root = Path(tempfile.mkdtemp(prefix=f"korvel-e2e-{theme}-"))
        self.home = self.root / "home"
        self.folder = self.home / "Korvel"
        self.shots = []
        self.window = None
        self._driver = None
        self._env = None

    def environment(self):
        runtime = self.root / "runtime"
        for path in (self.home, runtime, self.home / ".local/share", self.home / ".config", self.home / ".cache"):
            path.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        env = dict(os.environ)
        env.update(
            HOME=str(self.home),
            XDG_DATA_HOME=str(self.home / ".local/share"),
            XDG_CONFIG_HOME=str(self.home / ".config"),
            XDG_CACHE_HOME=str(self.home / ".cache"),
            # Korvel's single-instance socket lives here: tests running side
            # by side must not meet.
            XDG_RUNTIME_DIR=str(runtime),
        )
        env.pop("GTK_THEME", None)
        if self.theme == "dark":
            # WebKitGTK reports prefers-color-scheme: dark for a ":dark" theme.
            env["GTK_THEME"] = "Adwaita:dark"
        env.update(self.extra_env)
        return env

    def start(self):
        port = free_port()
        self._env = self.environment()
        # The device token goes to the Secret Service, which is one per
        # session bus: each run gets a bus and an unlocked keyring of its own,
        # so no other Korvel (another pass, another test) hands it a token.
        in_own_session = (
            'printf korvel-e2e | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0" "$@"'
        )
        self._driver = self.processes.start(
            ["dbus-run-session", "--", "sh", "-c", in_own_session, WEBDRIVER, f"--port={port}"],
            env=self._env,
            log=ARTIFACTS / f"{self.theme}-driver.log",
        )
        self.window = Window(port)
        self.window.wait_ready(self._driver)
        self.window.open(self.binary)

    def finish(self):
        if self.window:
            self.window.close()
        if self._driver:
            self.processes.stop(self._driver)
        shutil.rmtree(self.root, ignore_errors=True)

    def shoot(self, name):
        """Saves the window as <theme>-<nn>-<name>.png once it has settled."""
        wait_for("the page to settle before a screenshot", self.window.settled)
        path = ARTIFACTS / f"{self.theme}-{len(self.shots) + 1:02d}-{name}.png"
        png = self.window.screenshot()
        check(png.startswith(b"\x89PNG"), f"the screenshot {name} is not a PNG")
        path.write_bytes(png)
        self.shots.append(path)

    # Steps shared by both passes.

    def check_look(self):
        """The page follows the desktop's colour scheme and uses its own font."""
        dark = self.window.script("return matchMedia('(prefers-color-scheme: dark)').matches")
        check(dark == (self.theme == "dark"), f"{self.theme} pass: the page reports prefers-color-scheme dark={dark}")
        background = self.window.script("return getComputedStyle(document.body).backgroundColor")
        expected = "rgb(15, 26, 44)" if self.theme == "dark" else "rgb(245, 248, 253)"
        check(background == expected, f"{self.theme} pass: page background {background}, expected {expected}")
        wait_for("the page's fonts", self.window.settled)
        montserrat = self.window.script(
            "return [...document.fonts].some(f => f.family.includes('Montserrat') && f.status === 'loaded')"
        )
        check(montserrat, "the Montserrat font carried with the page did not load")

    def sign_in(self):
        w = self.window
        w.heading("Вход")
        self.check_look()
        # A build that names no drive shows the address field open already.
        if w.find_all("//button[normalize-space()='Другой адрес диска']"):
            w.press("Другой адрес диска")
        w.replace(w.wait("//input[@id='login-server']", "the field «Адрес диска»"), self.server.address)
        w.type(w.wait("//input[@id='login-email']", "the field «Почта»"), self.email)
        w.type(w.wait("//input[@id='login-password']", "the field «Пароль»"), self.password)
        self.shoot("sign-in")
        w.press("Войти")

        # The account asks for a one-time code: the same screen in code mode,
        # with no error shown.
        w.heading("Код из приложения")
        check(not w.find_all("//*[@role='alert' and contains(@class,'error')]"), "the code mode shows an error")
        code_field = w.wait("//input[@id='login-code']", "the code field")
        check(w.prop(w.button("Войти", enabled=False), "disabled"), "«Войти» is usable with no code typed")
        self.shoot("code")
        code = self.server.totp_now(self.email)
        # People type the code as the phone shows it, "123 456"; the field
        # keeps the digits only.
        w.type(code_field, code[:3] + " " + code[3:])
        check(w.prop(code_field, "value") == code, f"the code field holds {w.prop(code_field, 'value')!r}, not {code!r}")
        w.press("Войти")

    def choose_folder(self):
        w = self.window
        w.heading("Папка на компьютере")
        # The native chooser cannot be driven; the offered folder is the
        # default one, inside the private HOME.
        w.wait(f"//*[@title={xpath_text(str(self.folder))}]", f"the offered folder {self.folder}")
        self.shoot("folder-setup")
        w.press("Начать синхронизацию")
        w.wait_headline("Всё синхронизировано")
        check(self.folder.is_dir(), f"the sync folder {self.folder} was not created")
        footer = w.wait("//footer//*[contains(@class,'path-left')]", "the footer's folder")
        check(w.attr(footer, "title") == str(self.folder), "the footer does not show the sync folder")

    def wait_on_disk(self, name, content, limit=SYNC_LIMIT):
        path = self.folder / name
        wait_for(f"{name} on disk", lambda: path.is_file() and path.read_bytes() == content, limit)

    def pending_row(self, name):
        return (
            "//li[contains(@class,'pending-row')]"
            f"[.//*[contains(@class,'pending-path') and @title={xpath_text(name)}]]"
        )

    def delete_locally(self, *names):
        w = self.window
        for name in names:
            (self.folder / name).unlink()
        for name in names:
            w.wait(self.pending_row(name), f"«{name}» under «Удалено на компьютере»", SYNC_LIMIT)
        w.wait_headline("Есть удалённое на компьютере")
        card = w.wait("//*[contains(@class,'status-card')]", "the status card")
        check(w.attr(card, "data-tone") == "yellow", "the status card is not yellow with pending deletions")

    def open_deletion(self, name):
        w = self.window
        w.click(w.wait(self.pending_row(name) + "//button[@aria-label='Удалить на диске']", f"«Удалить на диске» for {name}"))
        dialog = w.wait("//*[@role='dialog']", "the confirmation dialog")
        heading = w.wait("//*[@role='dialog']//h2", "the dialog's heading")
        check(w.text(heading) == "Удалить на диске", f"the dialog is headed «{w.text(heading)}»")
        check(name in w.text(dialog), f"the dialog does not name {name}")
        # The server asks the account password first.
        w.wait("//*[@role='dialog']//input[@id='factor-password']", "the password step")
        current = w.wait("//*[@role='dialog']//li[@data-state='current']", "the highlighted step")
        check(w.text(current) == "Пароль", f"the first step is «{w.text(current)}», not «Пароль»")

    def confirm_every_step(self):
        """Answers each factor the dialog asks for, in its order, until it
        shows the outcome; answers the factors asked."""
        w = self.window
        codes = {
            "password": lambda: self.password,
            "totp": lambda: self.server.totp_now(self.email),
            "email": lambda: self.server.last_mail_code(self.email),
        }
        asked = []
        while (field := self.next_factor()) is not None:
            factor_id = w.attr(field, "id")
            factor = factor_id.removeprefix("factor-")
            check(factor in codes, f"the dialog asks for an unknown factor {factor}")
            check(factor not in asked, f"the dialog asks for {factor} again")
            asked.append(factor)
            w.type(field, codes[factor]())
            w.press("Подтвердить")
            self.wait_step_taken(factor_id)
            done = [w.text(step) for step in w.find_all("//*[@role='dialog']//li[@data-state='done']")]
            check(len(done) == len(asked), f"after {asked} the steps done are {done}")
        w.wait(
            "//*[@role='dialog']//p[normalize-space()='Удалено на диске. Файлы лежат в корзине диска 30 дней.']",
            "the completed confirmation",
        )
        return asked

    def keep_last_picture(self):
        if not self.window:
            return
        try:
            (ARTIFACTS / f"{self.theme}-failed.png").write_bytes(self.window.screenshot())
            text = self.window.script("return document.body.innerText")
            print(f"the window at the failure:\n{text}", file=sys.stderr)
        except Exception as error:  # the window may be gone; the failure itself matters more
            print(f"no picture of the failure: {error}", file=sys.stderr)
        # The backend's own view of sync, through its local socket.
        if KORVELCTL.exists() and self._env:
            state = subprocess.run([str(KORVELCTL), "state"], env=self._env, capture_output=True, text=True, timeout=30)
            print(f"korvelctl state: {state.stdout.strip()} {state.stderr.strip()}", file=sys.stderr)

    def next_factor(self):
        """The input of the dialog's current step, or None once it shows an
        outcome."""
        w = self.window
        inputs = "//*[@role='dialog']//input[starts-with(@id,'factor-')]"
        outcome = "//*[@role='dialog']//*[contains(@class,'outcome')]"
        found = wait_for("the dialog's next step", lambda: w.find_all(inputs) or w.find_all(outcome))
        return None if w.find_all(outcome) else found[0]

    def wait_step_taken(self, factor_id):
        """Waits until the step's input is replaced; a red error fails."""
        w = self.window

        def taken():
            errors = w.find_all("//*[@role='dialog']//*[@role='alert']")
            if errors:
                raise Failure(f"the dialog refused {factor_id}: {w.text(errors[0])}")
            return not w.find_all(f"//*[@role='dialog']//input[@id='{factor_id}']")

        wait_for(f"the step {factor_id} to be taken", taken)

    def show_conflicts(self, copies):
        """Writes a conflict copy holding `content` beside each file named in
        `copies`, as a pass names them, and opens the card that lists them."""
        for name, content in copies.items():
            stem, _, ext = name.rpartition(".")
            (self.folder / f"{stem} (конфликт, ПК 2026-12-15 10-00).{ext}").write_bytes(content)
        w = self.window
        head = f"//button[contains(normalize-space(),'Конфликты: {len(copies)}')]"
        w.click(w.wait(head, f"the card «Конфликты: {len(copies)}»", SYNC_LIMIT))
        w.wait("//li[contains(@class,'summary')]//button[normalize-space()='Оставить обе']", "the pairs of the card")
        w.script("document.querySelector('.conflicts-card').scrollIntoView({block: 'start'})")

    def pause_and_continue(self, while_paused=None, after="Всё синхронизировано"):
        w = self.window
        w.press("Пауза")
        w.wait_headline("Синхронизация на паузе", SCREEN_LIMIT)
        w.button("Продолжить")
        check(w.prop(w.button("Проверить", enabled=False), "disabled"), "«Проверить» is usable while paused")
        self.shoot("paused")
        if while_paused:
            while_paused()
        w.press("Продолжить")
        w.wait_headline(after)


def drive(run, steps):
    """Runs `steps` in a fresh Korvel; on a failure the window's last picture
    and text are kept for the report."""
    try:
        run.start()
        steps(run)
        return run.shots
    except BaseException:
        run.keep_last_picture()
        raise
    finally:
        run.finish()


def light_pass(processes, server):
    """The whole road of a new user, in the light theme."""
    run = Pass(processes, server, "light", "anna@example.com")
    server.add_user_with_codes(run.email, run.password)
    phone = server.sign_in_device(run.email, run.password)
    before = {"план.txt": b"plan\n", "вернуть.txt": "вернуть меня\n".encode(), "удалить.txt": b"delete me\n"}
    for name, content in before.items():
        server.upload(phone, name, content)
    opened = run.root / "folder-opener.log"
    install_browser(run.home, opened, types=("inode/directory",))

    def steps(run):
        w = run.window
        run.sign_in()
        run.choose_folder()
        for name, content in before.items():
            run.wait_on_disk(name, content)
        checked = w.wait("//*[starts-with(normalize-space(),'Проверено в ')]", "«Проверено в …» in the status card")
        check(w.text(checked)[len("Проверено в ") :].strip(), "«Проверено в» without a time")
        account = w.wait("//header//span[@class='account']", "the account in the header")
        check(w.text(account) == "anna", f"the header shows «{w.text(account)}» for the account")
        # «Недавние изменения» lists what came from the drive; a click on a
        # row opens the folder that holds the file.
        plan = ("//section[contains(@class,'recent-card')]//li[contains(normalize-space(),'план.txt')"
                " and contains(normalize-space(),'Получено с диска')]")
        w.wait(plan, "план.txt received in «Недавние изменения»", SYNC_LIMIT)
        run.shoot("sync-idle")
        w.click(w.wait(plan + "//button", "the row of план.txt"))
        wait_for("the folder of план.txt to open", lambda: opened_path(opened))
        check(os.path.realpath(opened_path(opened)) == os.path.realpath(run.folder),
              f"the row opened {opened_path(opened)!r}, not the sync folder")

        # A file put on the drive from another device arrives; «Проверить»
        # starts the next cycle at once.
        note = "заметка с телефона\n".encode()
        server.upload(phone, "с телефона.txt", note)
        w.press("Проверить")
        run.wait_on_disk("с телефона.txt", note)
        w.wait_headline("Всё синхронизировано")

        # Two files deleted on the computer wait under «Удалено на компьютере».
        run.delete_locally("вернуть.txt", "удалить.txt")
        w.button("Вернуть всё")
        w.button("Удалить всё на диске")
        run.shoot("pending")

        # One comes back from the drive.
        w.click(w.wait(run.pending_row("вернуть.txt") + "//button[@aria-label='Вернуть на компьютер']",
                       "«Вернуть на компьютер»"))
        run.wait_on_disk("вернуть.txt", before["вернуть.txt"])
        w.wait_gone(run.pending_row("вернуть.txt"), "«вернуть.txt» to leave the list", SYNC_LIMIT)

        # The other is deleted on the drive with the password and the codes.
        run.open_deletion("удалить.txt")
        run.shoot("confirm-dialog")
        asked = run.confirm_every_step()
        check(asked[0] == "password" and "email" in asked, f"the confirmation asked for {asked}")
        run.shoot("confirm-done")
        w.press("Готово")
        w.wait_gone("//*[@role='dialog']", "the dialog to close")
        wait_for("удалить.txt to leave the drive", lambda: "удалить.txt" not in server.tree(run.email))
        w.wait_gone("//*[contains(@class,'pending-card')]", "the pending list to empty", SYNC_LIMIT)
        w.wait_headline("Всё синхронизировано")
        check(not (run.folder / "удалить.txt").exists(), "удалить.txt came back to the computer")
        check("вернуть.txt" in server.tree(run.email), "вернуть.txt was deleted on the drive too")

        # Pause, write a file meanwhile, continue: it reaches the drive.
        written = b"written while paused\n"
        run.pause_and_continue(lambda: (run.folder / "в паузе.txt").write_bytes(written))
        wait_for(
            "the file written during the pause on the drive",
            lambda: server.tree(run.email).get("в паузе.txt") == ("file", len(written)),
            SYNC_LIMIT,
        )

        # Two conflicts: the drive's version of one is kept (the computer's
        # goes to the trash), both of the other under a name of its own.
        run.show_conflicts({"план.txt": b"my plan\n", "с телефона.txt": "моя заметка\n".encode()})
        run.shoot("conflicts")
        plan_row = "//li[.//span[normalize-space()='план.txt']]"
        w.click(w.wait(plan_row + "//button[normalize-space()='Оставить с диска']", "«Оставить с диска» for план.txt"))
        w.wait("//button[contains(normalize-space(),'Конфликты: 1')]", "one conflict left", SYNC_LIMIT)
        check((run.folder / "план.txt").read_bytes() == before["план.txt"], "план.txt lost the drive's content")
        w.press("Оставить обе")
        run.wait_on_disk("с телефона 2.txt", "моя заметка\n".encode())
        w.wait_gone("//*[contains(@class,'conflicts-card')]", "the conflicts card to go", SYNC_LIMIT)

    return drive(run, steps)


def dark_pass(processes, server):
    """The same screens with the desktop in dark mode; the deletion is
    cancelled this time and nothing leaves the drive."""
    run = Pass(processes, server, "dark", "boris@example.com")
    server.add_user_with_codes(run.email, run.password)
    phone = server.sign_in_device(run.email, run.password)
    server.upload(phone, "отчёт.txt", b"report\n")

    def steps(run):
        w = run.window
        run.sign_in()
        run.choose_folder()
        run.wait_on_disk("отчёт.txt", b"report\n")
        run.shoot("sync-idle")

        run.delete_locally("отчёт.txt")
        check(not w.find_all("//button[normalize-space()='Вернуть всё']"), "«Вернуть всё» is offered for one item")
        run.shoot("pending")

        run.open_deletion("отчёт.txt")
        run.shoot("confirm-dialog")
        w.press("Отмена")
        w.wait_gone("//*[@role='dialog']", "the dialog to close")
        w.wait(run.pending_row("отчёт.txt"), "«отчёт.txt» still listed after «Отмена»")
        check("отчёт.txt" in server.tree(run.email), "the cancelled deletion removed отчёт.txt from the drive")

        run.pause_and_continue(after="Есть удалённое на компьютере")

        (run.folder / "смета.txt").write_bytes(b"estimate\n")
        run.show_conflicts({"смета.txt": b"my estimate\n"})
        run.shoot("conflicts")
        w.press("Оставить обе")
        run.wait_on_disk("смета 2.txt", b"my estimate\n")

    return drive(run, steps)


def publish_release(server, folder, version, content):
    """Signs `content` with a new minisign key and publishes it as `version`
    for linux-x86_64; answers the Base64 of the public-key file."""
    key = folder / "release.pub"
    secret = folder / "release.key"
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", key, "-s", secret], check=True, capture_output=True)
    name = f"korvel-{version}"
    (server.releases / name).write_bytes(content)
    signature = folder / f"{name}.minisig"
    subprocess.run(["minisign", "-S", "-s", secret, "-m", server.releases / name, "-x", signature,
                    "-t", f"korvel {version} linux-x86_64"], check=True, capture_output=True)
    manifest = {
        "version": version,
        "notes": "",
        "pub_date": "2026-12-01T10:00:00Z",
        "platforms": {
            "linux-x86_64": {
                "url": f"{server.address}/downloads/{name}",
                "signature": base64.b64encode(signature.read_bytes()).decode(),
            }
        },
    }
    (server.releases / "latest.json").write_text(json.dumps(manifest))
    return base64.b64encode(key.read_bytes()).decode()


def install_browser(home, log, types=("x-scheme-handler/http", "x-scheme-handler/https")):
    """Makes a recorder the desktop's web browser in the private HOME (or,
    with other `types`, the program that opens those): it writes the address
    it is given into `log`."""
    applications = home / ".local/share/applications"
    applications.mkdir(parents=True, exist_ok=True)
    recorder = applications / "korvel-e2e-browser.sh"
    recorder.write_text(f"#!/bin/sh\nprintf '%s' \"$1\" > '{log}.part' && mv '{log}.part' '{log}'\n")
    recorder.chmod(0o755)
    (applications / "korvel-e2e-browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Browser\n"
        f"Exec={recorder} %u\nMimeType={''.join(t + ';' for t in types)}\n"
    )
    config = home / ".config"
    config.mkdir(parents=True, exist_ok=True)
    (config / "mimeapps.list").write_text(
        "[Default Applications]\n" + "".join(f"{t}=korvel-e2e-browser.desktop\n" for t in types)
    )


def opened_path(log):
    """The local path a recorder of install_browser was given, or None."""
    if not log.exists() or not log.read_text():
        return None
    given = log.read_text()
    return urllib.parse.unquote(urllib.parse.urlparse(given).path) if given.startswith("file:") else given


def seal(folder, sealed):
    """Makes `folder` one the user cannot write, as a package manager's is.
    The super-user writes anywhere, so for it the folder is made immutable."""
    if os.geteuid() == 0:
        subprocess.run(["chattr", "+i" if sealed else "-i", folder], check=True)
    else:
        folder.chmod(0o555 if sealed else 0o755)


def update_pass(processes, server):
    """Korvel installed where the user cannot write finds a newer signed
    version and offers its download page instead of installing it."""
    work = Path(tempfile.mkdtemp(prefix="korvel-e2e-update-"))
    program = work / "program"
    program.mkdir()
    shutil.copy2(KORVEL, program / "korvel")
    key = publish_release(server, work, "0.4.2", b"#!/bin/sh\nexit 0\n")
    run = Pass(processes, server, "update", "vera@example.com", binary=program / "korvel",
               extra_env={"KORVEL_UPDATE_BASE": server.address, "KORVEL_UPDATE_KEY": key})
    server.add_user_with_codes(run.email, run.password)
    opened = run.root / "browser.log"
    install_browser(run.home, opened)
    seal(program, True)

    def steps(run):
        w = run.window
        run.sign_in()
        run.choose_folder()
        # The first check comes 20 seconds after start-up.
        bar = w.wait("//*[contains(@class,'update-bar')]", "the update bar", limit=90)
        text = ("Вышла версия 0.4.2. Скачайте новый пакет на сайте и установите его так же, как этот.")
        check(w.text(bar).startswith(text), f"the update bar reads «{w.text(bar)}»")
        version = w.wait("//footer//*[contains(@class,'footer-version')]", "the version in the footer")
        check(w.text(version) == "Версия 0.4.1", f"the footer reads «{w.text(version)}»")
        run.shoot("update-bar")
        w.press("Открыть сайт")
        wait_for("the download page in the browser", lambda: opened.exists() and opened.read_text())
        check(opened.read_text() == f"{server.address}/downloads/", f"the browser got {opened.read_text()!r}")
        check((program / "korvel").read_bytes() == KORVEL.read_bytes(), "the installed program was replaced")

    try:
        return drive(run, steps)
    finally:
        seal(program, False)
        shutil.rmtree(work, ignore_errors=True)


def run_passes(passes, needed=()):
    """Runs each (name, pass) in turn against one reference server; answers
    the exit status. `needed` are further files the passes need."""
    for path in (KORVEL, SERVER, Path(WEBDRIVER), *needed):
        if not path.exists():
            print(f"missing {path}", file=sys.stderr)
            return 1
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("run under scripts/with-test-session (needs a display and a session bus)", file=sys.stderr)
        return 1
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    for old in list(ARTIFACTS.glob("*.png")) + list(ARTIFACTS.glob("*.log")):
        old.unlink()

    processes = Processes()
    # A stop from CTest (time-out) or the user still ends every process.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda number, _frame: sys.exit(128 + number))
    server_root = Path(tempfile.mkdtemp(prefix="korvel-e2e-server-"))
    try:
        server = DriveServer(processes, server_root / "data", server_root / "releases")
        shots = []
        for name, one_pass in passes:
            print(f"== {name} pass", flush=True)
            shots += one_pass(processes, server)
        print("screenshots:", *[str(p) for p in shots], sep="\n  ")
        print("ok")
        return 0
    except (Failure, WebDriverError, subprocess.CalledProcessError) as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        traceback.print_exc()
        print(f"logs and screenshots so far: {ARTIFACTS}", file=sys.stderr)
        return 1
    finally:
        processes.stop_all()
        shutil.rmtree(server_root, ignore_errors=True)


def main():
    return run_passes((("light", light_pass), ("dark", dark_pass), ("update", update_pass)))


if __name__ == "__main__":
    sys.exit(main())
