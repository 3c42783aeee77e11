#!/usr/bin/env python3
"""The drive's own web pages in a real browser, beside a headless Korvel.

The reference server runs with --demo on loopback; Debian's Chromium is
driven headless through chromedriver with the W3C WebDriver protocol
(webdriver.py). Korvel runs as `korvel --headless` in a private HOME with a
session bus and keyring of its own, and korvelctl drives it. The user signs in
on /login with a one-time code (a wrong one first), sees the file Korvel
synced, makes a folder and opens it, uploads a file twice and sees each
version arrive in Korvel's folder, makes the earlier version current again
and sees Korvel download it, downloads the file and the folder as a ZIP,
renames and moves on the web and sees Korvel follow, deletes through the
confirmation with the demo's mailed code and sees Korvel move the file to the
desktop trash, switches «Сейф» on in the browser and opens it in Korvel with
the phrase and with the recovery key, opens it in the browser (a wrong phrase
first) and downloads byte for byte what Korvel put there, uploads a file that
Korvel downloads byte for byte, is refused a tampered file, opens it with the
recovery key and changes the phrase, which Korvel then opens it with; none of
the phrases, the recovery key, the plain names or the plain contents reaches
the server's files or any request the page sent. Last it disconnects another
device and then Korvel's own, which then asks to sign in again.

Screenshots and logs go to <build>/e2e-artifacts/drive-pages/.

Needs: KORVEL_BUILD_DIR (korvel, korvelctl and korvel-server built there),
chromium and chromedriver, dbus-run-session and gnome-keyring-daemon. Only
the standard library.
"""

import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import traceback
import urllib.request
import zipfile
from pathlib import Path

import window_e2e
from webdriver import ELEMENT_KEY, Driver, Failure, Processes, WebDriverError, check, free_port, wait_for, xpath_text
from window_e2e import KORVEL, KORVELCTL, SERVER, DriveServer

ARTIFACTS = window_e2e.ARTIFACTS / "drive-pages"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
SYNC_LIMIT = 90

# What Chromium needs to run headless as root in a container, and to stay
# off the network.
CHROMIUM_ARGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
    "--window-size=1280,900",
]


class DemoServer(DriveServer):
    """The reference server started with --demo."""

    def __init__(self, processes, data_dir):
        self.data_dir = data_dir
        log = ARTIFACTS / "server.log"
        self._process = processes.start(
            [SERVER, "--data", data_dir, "--listen", "127.0.0.1:0", "--pbkdf2-iterations", "1000", "--demo"], log=log
        )

        def listening():
            if self._process.poll() is not None:
                raise Failure(f"korvel-server ended with {self._process.returncode}: {log.read_text(errors='replace')}")
            for line in log.read_text(errors="replace").splitlines():
                if line.startswith("listening on "):
                    return line.removeprefix("listening on ").strip()
            return None

        self.address = wait_for("the server's address", listening)


class Chromium(Driver):
    """One chromedriver session with a headless Chromium."""

    NAME = "chromedriver"

    def open(self, profile, downloads):
        options = {
            "binary": CHROMIUM,
            "args": [*CHROMIUM_ARGS, f"--user-data-dir={profile}"],
            "prefs": {"download.default_directory": str(downloads), "download.prompt_for_download": False},
        }
        # The performance log holds every request the page sends, with its body.
        capabilities = {"browserName": "chrome", "goog:chromeOptions": options, "goog:loggingPrefs": {"performance": "ALL"}}
        value = self._call("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}})
        self._session = value["sessionId"]

    def go(self, url):
        self._s("POST", "/url", {"url": url})

    def url(self):
        return self._s("GET", "/url")

    def sent_requests(self):
        """What the page sent since the last call: URL, headers and body text of each request."""
        sent = []
        for entry in self._s("POST", "/se/log", {"type": "performance"}):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.requestWillBeSent":
                request = message["params"]["request"]
                sent.append(json.dumps([request.get("url"), request.get("headers"), request.get("postData")], ensure_ascii=False))
        return sent

    def field(self, css, what):
        return wait_for(what, lambda: (self.find_css(css) or [None])[0])

    def find_css(self, css):
        found = self._s("POST", "/elements", {"using": "css selector", "value": css})
        return [item[ELEMENT_KEY] for item in found]

    def entry(self, name):
        """The row of the file list with this name, found by its text."""
        return self.wait(f"//tr[.//*[contains(@class,'entry-name') and normalize-space()={xpath_text(name)}]]", f"«{name}» in the list")

    def entry_button(self, name, label):
        row = f"//tr[.//*[contains(@class,'entry-name') and normalize-space()={xpath_text(name)}]]"
        return self.wait(f"{row}//*[self::button or self::a][normalize-space()={xpath_text(label)}]", f"«{label}» of «{name}»")

    def open_folder(self, name):
        self.click(self.wait(f"//button[contains(@class,'entry-name') and normalize-space()={xpath_text(name)}]", f"the folder «{name}»"))


class Korvel:
    """`korvel --headless` in a private HOME, driven by korvelctl."""

    def __init__(self, processes, root):
        self.root = root
        self.home = root / "home"
        self.folder = self.home / "Korvel"
        runtime = root / "runtime"
        for path in (self.home / ".local/share", self.home / ".config", self.home / ".cache", runtime):
            path.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        self.env = dict(os.environ)
        self.env.update(
            HOME=str(self.home),
            XDG_DATA_HOME=str(self.home / ".local/share"),
            XDG_CONFIG_HOME=str(self.home / ".config"),
            XDG_CACHE_HOME=str(self.home / ".cache"),
            XDG_RUNTIME_DIR=str(runtime),
        )
        in_own_session = (
            'printf korvel-e2e | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0" "$@"'
        )
        self._process = processes.start(
            ["dbus-run-session", "--", "sh", "-c", in_own_session, KORVEL, "--headless"],
            env=self.env,
            log=ARTIFACTS / "korvel.log",
        )
        wait_for("korvel --headless to answer", lambda: self._try("state") is not None)

    def _try(self, command, args=None):
        if self._process.poll() is not None:
            raise Failure(f"korvel --headless ended with {self._process.returncode}")
        argv = [str(KORVELCTL), command] + ([json.dumps(args, ensure_ascii=False)] if args is not None else [])
        result = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            return None
        return json.loads(result.stdout) if result.stdout.strip() else True

    def call(self, command, args=None):
        argv = [str(KORVELCTL), command] + ([json.dumps(args, ensure_ascii=False)] if args is not None else [])
        result = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise Failure(f"korvelctl {command}: {result.stderr.strip() or result.stdout.strip()}")
        return json.loads(result.stdout) if result.stdout.strip() else None

    def trash(self):
        return self.home / ".local/share/Trash/files"


def zip_holds(path, name, content):
    try:
        with zipfile.ZipFile(path) as archive:
            return archive.testzip() is None and archive.read(name) == content
    except (zipfile.BadZipFile, KeyError, OSError):
        return False


def screenshot(browser, name, shots):
    path = ARTIFACTS / f"{len(shots) + 1:02d}-{name}.png"
    path.write_bytes(browser.screenshot())
    shots.append(path)


def wait_file(path, content, what):
    wait_for(what, lambda: path.is_file() and path.read_bytes() == content, SYNC_LIMIT)


def password_pair(browser, scope, what):
    """The two password fields of a new phrase and its repeat, under the CSS `scope`."""

    def pair():
        found = browser.find_css(scope + "input[type=password]")
        return found if len(found) == 2 else None

    return wait_for(what, pair)


def fetch_stored(server, token, node_id):
    """A node's content as the server keeps it."""
    request = urllib.request.Request(
        f"{server.address}/api/v1/nodes/{node_id}/download", headers={"Authorization": "Bearer " + token}
    )
    with urllib.request.urlopen(request, timeout=30) as answer:
        return answer.read()


def upload_version(server, token, name, parent_id, content):
    """New content for the file `name` in the folder, through an upload session."""
    session = server.request("POST", "/uploads", token, {"name": name, "size": len(content), "parent_id": parent_id})
    part_bytes = session["part_bytes"]
    for n in range(session["parts"]):
        server.request("PUT", f"/uploads/{session['id']}/parts/{n}", token, raw=content[n * part_bytes : (n + 1) * part_bytes])
    server.request("POST", f"/uploads/{session['id']}/complete", token, raw=b"")


def safe_item(korvel, folder_id, name):
    items = korvel.call("safe_list", {"folderId": folder_id})["items"]
    found = [item for item in items if item["name"] == name]
    check(len(found) == 1, f"«{name}» in Korvel's listing of the Safe: {items}")
    return found[0]


def safe_both_ways(browser, korvel, server, phone, root, downloads, phrase, recovery, shots):
    """«Сейф» opened in the browser beside Korvel; answers the new phrase."""
    # Korvel puts a file of two chunks and a folder into the Safe.
    root_id = korvel.call("safe_list", {"folderId": None})["root_id"]
    marker = b"PLAIN-" + secrets.token_hex(8).encode()
    from_korvel = marker + secrets.token_bytes(1048576 + 4000)
    korvel_name = "секрет из Korvel.bin"
    local = root / "safe-out" / korvel_name
    local.parent.mkdir()
    local.write_bytes(from_korvel)
    check(korvel.call("safe_upload", {"folderId": root_id, "paths": [str(local)]}) == 1, "Korvel's Safe upload")
    korvel.call("safe_mkdir", {"folderId": root_id, "name": "Папка в сейфе"})
    folder_id = safe_item(korvel, root_id, "Папка в сейфе")["id"]

    # The browser opens it: a wrong phrase is refused in Russian, then the
    # plain names are listed and the file downloads byte for byte.
    browser.press("Файлы")
    browser.press("Сейф")
    secret = browser.field("#safe-secret", "the phrase field")
    browser.type(secret, phrase + "!")
    browser.press("Открыть")
    browser.wait("//*[@role='alert' and normalize-space()='Фраза не подходит']", "«Фраза не подходит»")
    browser.replace(browser.field("#safe-secret", "the phrase field"), phrase)
    browser.press("Открыть")
    browser.entry(korvel_name)
    browser.entry("Папка в сейфе")
    screenshot(browser, "safe", shots)
    browser.click(browser.entry_button(korvel_name, "Скачать"))
    wait_file(downloads / korvel_name, from_korvel, "the Safe's file downloaded in the browser")

    # A file sealed in the browser, in a folder opened by its name, opens in Korvel.
    browser.open_folder("Папка в сейфе")
    browser.wait("//nav[contains(@class,'crumbs')]//*[normalize-space()='Папка в сейфе']", "the Safe's folder in the breadcrumbs")
    from_web = marker + secrets.token_bytes(2 * 1048576 + 77)
    web_name = "из браузера в сейф.bin"
    local = root / "safe-in" / web_name
    local.parent.mkdir()
    local.write_bytes(from_web)
    browser.type(browser.field("input[data-upload]", "the Safe's upload input"), str(local))
    browser.entry(web_name)
    item = safe_item(korvel, folder_id, web_name)
    check(item["size"] == len(from_web), f"Korvel lists the browser's file at {item['size']} bytes")
    back = root / "safe-back"
    back.mkdir()
    saved = korvel.call(
        "safe_download", {"nodeId": item["id"], "name": web_name, "storedSize": item["stored_size"], "folder": str(back)}
    )
    check(Path(saved).read_bytes() == from_web, "Korvel's download of the browser's file differs")

    # Tampered: another device sends the same stored bytes with one flipped
    # as the file's next version; the browser refuses it and saves nothing.
    browser.click(browser.wait("//nav[contains(@class,'crumbs')]//button[normalize-space()='Сейф']", "«Сейф» in the breadcrumbs"))
    stored_item = safe_item(korvel, root_id, korvel_name)
    stored = bytearray(fetch_stored(server, phone, stored_item["id"]))
    stored[72 + 1000] ^= 1
    stored_name = next(
        node["name"]
        for node in server.request("GET", f"/folders/{root_id}", phone)["items"]
        if node["id"] == stored_item["id"]
    )
    upload_version(server, phone, stored_name, root_id, bytes(stored))
    before = sorted(p.name for p in downloads.iterdir())
    browser.click(browser.entry_button(korvel_name, "Скачать"))
    browser.wait("//*[@role='alert' and contains(normalize-space(),'Файл повреждён или изменён')]", "the tampered file refused")
    screenshot(browser, "safe-tampered", shots)
    check(sorted(p.name for p in downloads.iterdir()) == before, "something of the tampered file was saved")

    # Closed, opened with the recovery key, and given a new phrase.
    browser.press("Закрыть «Сейф»")
    browser.press("Забыли фразу? Ключ восстановления")
    browser.type(browser.field("#safe-secret", "the recovery key field"), recovery.lower())
    browser.press("Открыть")
    browser.entry(korvel_name)
    browser.press("Сменить фразу")
    new_phrase = "новая фраза сейфа " + secrets.token_hex(3)
    for field in password_pair(browser, "[role=dialog] ", "the new phrase and its repeat"):
        browser.type(field, new_phrase)
    browser.click(browser.wait("//*[@role='dialog']//button[normalize-space()='Сменить фразу'][not(@disabled)]", "«Сменить фразу»"))
    browser.wait("//*[starts-with(normalize-space(),'Фраза изменена')]", "«Фраза изменена»")
    screenshot(browser, "safe-new-phrase", shots)
    korvel.call("safe_lock")
    try:
        korvel.call("safe_unlock", {"secret": phrase, "recovery": False})
        raise Failure("the old phrase still opens the Safe")
    except Failure as failure:
        check("Фраза не подходит" in str(failure), f"the old phrase: {failure}")
    korvel.call("safe_unlock", {"secret": new_phrase, "recovery": False})
    check(korvel.call("safe_state")["open"], "the Safe did not open in Korvel with the new phrase")
    check(safe_item(korvel, folder_id, web_name)["id"] == item["id"], "the files changed with the phrase")
    korvel.call("safe_lock")
    korvel.call("safe_unlock", {"secret": recovery, "recovery": True})

    # Nothing secret reached the server: not its database, content store or
    # log, and not a request the page sent; nor does the browser keep it.
    sent = "\n".join(browser.sent_requests())
    kept = browser.script("return JSON.stringify([{...localStorage}, {...sessionStorage}, document.cookie])")
    check("/web/vault/phrase" in sent and '\\"previous\\"' in sent, "the page's requests were not logged with their bodies")
    secret_texts = [phrase, new_phrase, recovery, korvel_name, web_name, "Папка в сейфе", marker.decode()]
    for text in secret_texts:
        check(text not in sent, f"a request of the page carried {text!r}")
        check(text not in kept, f"the browser's storage or cookies keep {text!r}")
    seen_stored_name = False
    for path in [*Path(server.data_dir).rglob("*"), ARTIFACTS / "server.log"]:
        if path.is_file():
            held = path.read_bytes()
            seen_stored_name |= stored_name.encode() in held
            for text in secret_texts:
                check(text.encode() not in held, f"the server's {path.name} holds {text!r}")
    check(seen_stored_name, "the server's files were not read: the stored name is in none of them")
    return new_phrase


def run(processes, root):
    shots = []
    server = DemoServer(processes, root / "server")
    email = "web@example.com"
    password = "Пароль-" + secrets.token_hex(6)
    server.add_user_with_codes(email, password)

    # Korvel signs in and syncs a folder with a file already in it.
    korvel = Korvel(processes, root / "korvel")
    korvel.folder.mkdir(parents=True)
    (korvel.folder / "из-korvel.txt").write_bytes(b"synced by Korvel\n")
    korvel.call("login", {"server": server.address, "email": email, "password": password, "totp": server.totp_now(email)})
    korvel.call("set_folder", {"folder": str(korvel.folder)})
    wait_for("из-korvel.txt on the drive", lambda: "из-korvel.txt" in server.tree(email), SYNC_LIMIT)
    phone = server.sign_in_device(email, password)

    port = free_port()
    driver = processes.start([CHROMEDRIVER, f"--port={port}"], log=ARTIFACTS / "chromedriver.log")
    browser = Chromium(port)
    browser.wait_ready(driver)
    downloads = root / "downloads"
    downloads.mkdir()
    browser.open(root / "profile", downloads)
    try:
        # No page without a session: the drive sends the browser to /login.
        browser.go(server.address + "/")
        wait_for("/login", lambda: browser.url().endswith("/login"))
        browser.type(browser.field("input[type=email]", "the e-mail field"), email)
        browser.type(browser.field("input[type=password]", "the password field"), password)
        browser.press("Войти")
        code = browser.field("input[autocomplete=one-time-code]", "the one-time code field")
        screenshot(browser, "code", shots)
        wrong = "000000" if server.totp_now(email) != "000000" else "111111"
        browser.type(code, wrong)
        browser.press("Войти")
        browser.wait("//*[@role='alert' and normalize-space()='Неверный код']", "«Неверный код»")
        browser.type(browser.field("input[autocomplete=one-time-code]", "the code field"), server.totp_now(email))
        browser.press("Войти")

        # The file Korvel synced is listed by its name.
        browser.entry("из-korvel.txt")
        screenshot(browser, "files", shots)

        # A new folder, opened by a click on its name, with breadcrumbs.
        browser.press("Новая папка")
        browser.type(browser.field("#name-input", "the folder name"), "Из браузера")
        browser.press("Создать")
        browser.open_folder("Из браузера")
        browser.wait("//nav[contains(@class,'crumbs')]//*[normalize-space()='Из браузера']", "the folder in the breadcrumbs")
        made = korvel.folder / "Из браузера"
        wait_for("the new folder in Korvel's folder", made.is_dir, SYNC_LIMIT)

        # An upload by the button's file input arrives in Korvel's folder;
        # a second upload of the same name is a new version.
        first = b"first version " + secrets.token_bytes(64000)
        second = b"second version " + secrets.token_bytes(1000)
        for n, content in enumerate((first, second)):
            local = root / f"v{n}" / "с-веба.txt"
            local.parent.mkdir()
            local.write_bytes(content)
            browser.type(browser.field("input[data-upload]", "the upload input"), str(local))
            browser.entry("с-веба.txt")
            wait_file(made / "с-веба.txt", content, f"version {n + 1} in Korvel's folder")
        screenshot(browser, "uploaded", shots)

        # The earlier version made current again comes down to Korvel.
        browser.click(browser.entry_button("с-веба.txt", "Версии"))
        versions = "//*[@role='dialog']//li[@data-version]"
        wait_for("both versions", lambda: len(browser.find_all(versions)) == 2)
        browser.wait(f"({versions})[2]//*[contains(@class,'version-sender') and normalize-space()='Браузер']", "the sender «Браузер»")
        screenshot(browser, "versions", shots)
        browser.click(browser.wait(f"({versions})[2]//button[normalize-space()='Сделать текущей']", "«Сделать текущей»"))
        wait_for("three versions", lambda: len(browser.find_all(versions)) == 3)
        browser.press("Закрыть")
        wait_file(made / "с-веба.txt", first, "the earlier version back in Korvel's folder")

        # Download: the same bytes land in the browser's download folder.
        browser.click(browser.entry_button("с-веба.txt", "Скачать"))
        wait_file(downloads / "с-веба.txt", first, "the downloaded file")

        # «Скачать папкой»: the folder as a ZIP.
        browser.click(browser.wait("//nav[contains(@class,'crumbs')]//button[normalize-space()='Мой диск']", "«Мой диск»"))
        browser.click(browser.entry_button("Из браузера", "Скачать папкой"))
        archive = downloads / "Из браузера.zip"
        wait_for("the folder's ZIP", lambda: archive.is_file() and zip_holds(archive, "Из браузера/с-веба.txt", first))
        browser.open_folder("Из браузера")

        # Rename, then move to the top; Korvel follows both.
        browser.click(browser.entry_button("с-веба.txt", "Переименовать"))
        name_field = browser.field("#name-input", "the name field")
        browser.replace(name_field, "переименован.txt")
        browser.press("Сохранить")
        browser.entry("переименован.txt")
        wait_file(made / "переименован.txt", first, "the renamed file in Korvel's folder")
        browser.click(browser.entry_button("переименован.txt", "Переместить"))
        browser.click(browser.wait("//*[@role='dialog']//button[normalize-space()='..']", "the way up in the move dialog"))
        browser.press("Переместить сюда")
        browser.wait_gone("//tr[.//*[normalize-space()='переименован.txt']]", "the moved file to leave the folder")
        browser.click(browser.wait("//nav[contains(@class,'crumbs')]//button[normalize-space()='Мой диск']", "«Мой диск»"))
        browser.entry("переименован.txt")
        wait_file(korvel.folder / "переименован.txt", first, "the moved file in Korvel's folder")

        # Delete with the codes; the demo server shows the mailed one.
        browser.click(browser.entry_button("переименован.txt", "Удалить"))
        # The server asks for the password, the app's code and the mailed code, in that order.
        for factor in ("password", "totp", "email"):
            field = browser.field(f"[role=dialog] input#factor-{factor}", f"the step «{factor}»")
            if factor == "password":
                browser.type(field, password)
            elif factor == "totp":
                browser.type(field, server.totp_now(email))
            else:
                shown = browser.wait("//*[@data-demo-code]", "the demo's mailed code")
                screenshot(browser, "mailed-code", shots)
                mailed = browser.attr(shown, "data-demo-code")
                check(mailed == server.last_mail_code(email), "the page shows another code than was mailed")
                browser.type(field, mailed)
            browser.press("Подтвердить")
        browser.wait("//*[@role='dialog']//p[starts-with(normalize-space(),'Удалено на диске.')]", "the deletion's outcome")
        browser.press("Готово")
        wait_for("the file to leave the drive", lambda: "переименован.txt" not in server.tree(email), SYNC_LIMIT)
        wait_file(korvel.trash() / "переименован.txt", first, "the deleted file in the desktop trash")
        check(not (korvel.folder / "переименован.txt").exists(), "the deleted file is still in Korvel's folder")

        # «Сейф» switched on in the browser opens in Korvel with the phrase
        # and with the recovery key shown once.
        browser.press("Сейф")
        wait_for("/vault", lambda: browser.url().endswith("/vault"))
        phrase = "длинная фраза для сейфа " + secrets.token_hex(3)
        for field in password_pair(browser, "", "the phrase and its repeat"):
            browser.type(field, phrase)
        browser.click(browser.wait("//button[starts-with(normalize-space(),'Включить')][not(@disabled)]", "«Включить»"))
        shown = browser.wait("//*[@data-recovery-key]", "the recovery key")
        recovery = browser.text(shown)
        check(recovery == browser.attr(shown, "data-recovery-key") and len(recovery) == 52, f"recovery key {recovery!r}")
        screenshot(browser, "recovery-key", shots)
        check(server.request("GET", "/vault", phone) is None, "the key material was stored before «Я сохранил ключ»")
        browser.press("Я сохранил ключ")
        browser.wait("//*[starts-with(normalize-space(),'«Сейф» включён')]", "«Сейф» включён")
        korvel.call("safe_unlock", {"secret": phrase, "recovery": False})
        check(korvel.call("safe_state")["open"], "the Safe did not open with the phrase")
        korvel.call("safe_lock")
        korvel.call("safe_unlock", {"secret": recovery, "recovery": True})
        check(korvel.call("safe_state")["open"], "the Safe did not open with the recovery key")
        safe_both_ways(browser, korvel, server, phone, root, downloads, phrase, recovery, shots)

        # Devices: «Отключить» ends the phone's token.
        browser.press("Устройства")
        phone_row = "//li[@data-device='Телефон']"
        browser.wait(phone_row, "the phone among the devices")
        screenshot(browser, "devices", shots)
        browser.click(browser.wait(f"{phone_row}//button[normalize-space()='Отключить']", "«Отключить» of the phone"))
        browser.wait_gone(phone_row, "the phone to leave the list")
        try:
            server.request("GET", "/devices", phone)
            raise Failure("the disconnected phone's token still works")
        except Failure as failure:
            check("HTTP 401" in str(failure), f"the phone's token: {failure}")
        # Korvel's own device: it finds its token gone and asks to sign in.
        browser.click(browser.wait("//li[@data-device]//button[normalize-space()='Отключить']", "«Отключить» of Korvel"))
        browser.wait_gone("//li[@data-device]", "Korvel to leave the list")
        korvel.call("sync_now")
        wait_for("Korvel's sign-in screen", lambda: korvel.call("state")["state"] == "login", SYNC_LIMIT)
    except (Failure, WebDriverError):
        try:
            (ARTIFACTS / "failed.png").write_bytes(browser.screenshot())
            print("the page at the failure:\n" + str(browser.script("return document.body.innerText")), file=sys.stderr)
        except Exception as error:  # the browser may be gone; the failure itself matters more
            print(f"no picture of the failure: {error}", file=sys.stderr)
        raise
    finally:
        browser.close()
    return shots


def main():
    for path in (KORVEL, KORVELCTL, SERVER, Path(CHROMIUM), Path(CHROMEDRIVER)):
        if not path.exists():
            print(f"missing {path}", file=sys.stderr)
            return 1
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    for old in list(ARTIFACTS.glob("*.png")) + list(ARTIFACTS.glob("*.log")):
        old.unlink()
    processes = Processes()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda number, _frame: sys.exit(128 + number))
    root = Path(tempfile.mkdtemp(prefix="korvel-e2e-pages-"))
    try:
        shots = run(processes, root)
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
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
