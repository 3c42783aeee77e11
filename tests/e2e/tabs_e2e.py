#!/usr/bin/env python3
"""The «Сейф» and «Резервная копия» tabs end to end, in the real window.

Same machinery as window_e2e.py (the reference server on loopback, Korvel as
`korvel --automation` in a private HOME, driven through WebKitWebDriver).
The desktop's file chooser cannot be worked through WebDriver, so Korvel is
started with KORVEL_SCRIPTED_PICKS: the test writes the answer of the next
pick into that file just before pressing the button that opens the chooser.

Light pass: the Safe's invitation, then a vault is made by the browser-side
peer (tests/safe/peer) and the tab offers the unlock form; the Safe opens
with the phrase, three files go up, one comes down and is compared byte for
byte, a folder is made, a file renamed, one deleted through the confirmation
dialog, and the Safe is closed. The backup tab adds the suggested Documents
folder and a folder of the user's choice and shows both copied, and the
drive holds the copies; a 1C base in use waits «Ждёт выхода из 1С», and a
mass change stops the Documents copy until the user's button lets it on. Dark pass: the same views for the pictures.

Needs what window_e2e.py needs, plus node (the page's toolchain).
"""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import window_e2e
from window_e2e import (
    SYNC_LIMIT,
    Pass,
    check,
    drive,
    run_passes,
    wait_for,
    xpath_text,
)

SOURCE_DIR = Path(os.environ.get("KORVEL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
PEER = SOURCE_DIR / "tests/safe/peer/vault_peer.mjs"
PHRASE = "длинная фраза для сейфа"
BACKUPS = "Резервные копии компьютеров"


class TabsPass(Pass):
    """A pass whose HOME has a Documents folder, a 1C base list and a file
    for scripted picks."""

    def __init__(self, processes, server, theme, email):
        super().__init__(processes, server, theme, email)
        self.picks = self.root / "pick.json"
        self.documents = self.home / "Документы"
        self.elsewhere = self.home / "Проекты"

    def environment(self):
        env = super().environment()
        env["KORVEL_SCRIPTED_PICKS"] = str(self.picks)
        # GLib reads the XDG special folders from here.
        (self.home / ".config/user-dirs.dirs").write_text('XDG_DOCUMENTS_DIR="$HOME/Документы"\n')
        self.documents.mkdir(parents=True, exist_ok=True)
        (self.documents / "договор.txt").write_bytes("договор поставки\n".encode())
        (self.documents / "счета").mkdir(exist_ok=True)
        (self.documents / "счета" / "счёт-1.txt").write_bytes(b"invoice 1\n")
        for i in range(60):
            (self.documents / "счета" / f"акт-{i:02d}.txt").write_bytes(f"act {i}\n".encode())
        self.elsewhere.mkdir(parents=True, exist_ok=True)
        (self.elsewhere / "план.md").write_bytes(b"# plan\n")
        base = self.root / "base-trade"
        base.mkdir(exist_ok=True)
        self.base_file = base / "1Cv8.1CD"
        self.base_file.write_bytes(b"\0" * 4096)
        ibases = self.home / ".1C/1cestart/ibases.v8i"
        ibases.parent.mkdir(parents=True, exist_ok=True)
        ibases.write_text(f'[Торговля]\nConnect=File="{base}";\n')
        return env

    def korvelctl(self, command):
        """The answer of one command of the running Korvel, through korvelctl."""
        done = subprocess.run([str(window_e2e.KORVELCTL), command], env=self._env, capture_output=True, text=True, timeout=30)
        check(done.returncode == 0, f"korvelctl {command}: {done.stderr.strip()}")
        return json.loads(done.stdout)

    def answer_next_pick(self, answer):
        """What the chooser answers next: a path, a list of paths, or None."""
        part = self.picks.with_suffix(".part")
        part.write_text(json.dumps(answer))
        part.rename(self.picks)

    def open_tab(self, title):
        w = self.window
        w.click(w.wait(f"//button[@role='tab' and normalize-space()={xpath_text(title)}]", f"the tab «{title}»"))

    def safe_row(self, name):
        # A file's name carries its size after it; the title holds the name alone.
        named = f"(@title={xpath_text(name)} or normalize-space()={xpath_text(name)})"
        return f"//li[contains(@class,'safe-row')][.//*[contains(@class,'safe-name') and {named}]]"

    def wait_notice(self, text):
        return self.window.wait(f"//*[normalize-space()={xpath_text(text)}]", f"«{text}»", SYNC_LIMIT)


def make_vault(server, email):
    """The Safe switched on in the browser: key material made by the
    browser-side peer and stored for the account."""
    made = subprocess.run(
        ["node", str(PEER), "make-vault"],
        input=json.dumps({"phrase": PHRASE, "iterations": 100000, "root_id": None}),
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    )
    vault = json.loads(made.stdout)["vault"]
    path = server.data_dir.parent / f"vault-{email}.json"
    path.write_text(json.dumps(vault))
    server.admin("set-vault", email, path)


def invitation_then_unlock(run, server):
    """The tab invites to switch the Safe on; once the browser did, the
    unlock form comes and the phrase opens the Safe."""
    w = run.window
    run.open_tab("Сейф")
    w.wait("//h2[normalize-space()='«Сейф» с шифрованием']", "the Safe's invitation")
    w.button("Включить в браузере")
    run.shoot("safe-invitation")
    make_vault(server, run.email)
    # The tab asks for the state when it is shown again.
    run.open_tab("Синхронизация")
    run.open_tab("Сейф")
    w.wait("//h2[normalize-space()='«Сейф» закрыт']", "the unlock form")
    run.shoot("safe-locked")
    w.replace(w.wait("//input[@id='safe-secret']", "the phrase field"), "не та фраза")
    w.press("Открыть")
    w.wait("//*[@role='alert' and normalize-space()]", "the wrong phrase refused")
    w.replace(w.wait("//input[@id='safe-secret']", "the phrase field"), PHRASE)
    w.press("Открыть")
    w.button("Загрузить файлы")


def safe_steps(run, server):
    w = run.window
    invitation_then_unlock(run, server)
    w.wait("//*[normalize-space()='Здесь пока пусто. Файлы зашифруются ещё на компьютере.']", "the empty Safe")

    files = {"паспорт.pdf": os.urandom(300_000), "ключи.txt": "пароль от почты\n".encode(), "пустой.txt": b""}
    outside = run.root / "to-safe"
    outside.mkdir()
    for name, content in files.items():
        (outside / name).write_bytes(content)
    run.answer_next_pick([str(outside / name) for name in files])
    w.press("Загрузить файлы")
    run.wait_notice("Зашифровано и загружено: 3")
    for name in files:
        w.wait(run.safe_row(name), f"«{name}» in the Safe's list")
    drive_names = set(server.tree(run.email))
    for name in files:
        check(not any(name in path for path in drive_names), f"the drive shows «{name}» unencrypted: {drive_names}")
    run.shoot("safe-browser")

    # A download is decrypted into the chosen folder, byte for byte.
    target = run.root / "from-safe"
    target.mkdir()
    run.answer_next_pick(str(target))
    w.click(w.wait(run.safe_row("паспорт.pdf") + "//button[@aria-label='Скачать на компьютер']", "«Скачать» for паспорт.pdf"))
    run.wait_notice(f"Сохранено: {target / 'паспорт.pdf'}")
    check((target / "паспорт.pdf").read_bytes() == files["паспорт.pdf"], "the downloaded паспорт.pdf differs")
    check(sorted(p.name for p in target.iterdir()) == ["паспорт.pdf"], f"left in the folder: {list(target.iterdir())}")

    w.press("Папка")
    w.type(w.wait("//input[@id='safe-folder-name']", "the folder name field"), "Документы семьи")
    w.press("Создать")
    w.wait(run.safe_row("Документы семьи"), "the new folder in the list")

    w.click(w.wait(run.safe_row("ключи.txt") + "//button[@aria-label='Переименовать']", "«Переименовать» for ключи.txt"))
    w.replace(w.wait("//input[@id='safe-new-name']", "the new name field"), "ключи-2026.txt")
    w.press("Сохранить")
    w.wait(run.safe_row("ключи-2026.txt"), "the renamed file")
    w.wait_gone(run.safe_row("ключи.txt"), "the old name to leave the list")

    w.click(w.wait(run.safe_row("пустой.txt") + "//button[@aria-label='Удалить']", "«Удалить» for пустой.txt"))
    w.wait("//*[@role='dialog']//input[@id='factor-password']", "the password step")
    run.confirm_every_step()
    w.press("Готово")
    w.wait_gone("//*[@role='dialog']", "the dialog to close")
    w.wait_gone(run.safe_row("пустой.txt"), "the deleted file to leave the list")
    w.wait(run.safe_row("паспорт.pdf"), "the other files still listed")

    w.press("Закрыть")
    w.wait("//h2[normalize-space()='«Сейф» закрыт']", "the unlock form after closing")


def backup_steps(run, server, other_folder=True):
    w = run.window
    run.open_tab("Резервная копия")
    w.wait("//h2[normalize-space()='Резервная копия компьютера']", "the backup tab's introduction")
    run.shoot("backup-intro")
    w.press("Выбрать, что копировать")
    w.wait(f"//button[contains(@class,'choice-row')][.//strong[normalize-space()='Торговля']]", "the 1C base offered")
    documents = w.wait(
        f"//button[contains(@class,'choice-row')][.//*[normalize-space()={xpath_text(str(run.documents))}]]",
        "the Documents folder offered",
    )
    run.shoot("backup-add")
    w.click(documents)
    w.wait_gone("//*[@role='dialog']", "the add dialog to close")
    if other_folder:
        w.press("Добавить папку")
        run.answer_next_pick(str(run.elsewhere))
        # The suggestions come in after the dialog opens and move the button.
        w.wait(f"//button[contains(@class,'choice-row')][.//strong[normalize-space()='Торговля']]", "the suggestions")
        w.press("Другая папка…")
        w.wait_gone("//*[@role='dialog']", "the add dialog to close after the chosen folder")

    names = ["Документы"] + (["Проекты"] if other_folder else [])
    for name in names:
        w.wait(card(name, "ok"), f"«{name}» copied", SYNC_LIMIT)
    run.shoot("backup-done")

    tree = server.tree(run.email)
    copies = [path for path in tree if path.startswith(BACKUPS + "/")]
    for suffix in ("/Документы/договор.txt", "/Документы/счета/счёт-1.txt") + (
        ("/Проекты/план.md",) if other_folder else ()
    ):
        check(any(path.endswith(suffix) for path in copies), f"no copy ending in {suffix} on the drive: {copies}")


def restore_step(run):
    """«Восстановить…» writes the copy of Документы into an empty folder."""
    w = run.window
    into = run.root / "восстановлено"
    into.mkdir(exist_ok=True)
    run.answer_next_pick(str(into))
    w.click(w.wait(card("Документы") + "//button[@title='Восстановить…']", "«Восстановить…» of Документы"))
    done = w.wait(card("Документы") + "//*[@data-restore='done']", "the restore's summary", SYNC_LIMIT)
    check("Восстановлено файлов: 62" in w.text(done), f"the restore's summary reads «{w.text(done)}»")
    run.shoot("backup-restored")
    check((into / "счета" / "счёт-1.txt").read_bytes() == b"invoice 1\n", "the restored invoice differs")


def settings_step(run):
    """The gear in the header opens «Настройки»; a limit saved there is what
    the backend answers through korvelctl, and it is set back to none."""
    w = run.window
    w.click(w.wait("//header//button[@title='Настройки']", "the settings gear"))
    for limit in ("512", "0"):
        w.replace(w.wait("//*[@role='dialog']//input[@id='upload-limit']", "the settings dialog"), limit)
        w.press("Сохранить")
        w.wait("//*[@role='dialog']//*[@role='status'][normalize-space()='Настройки сохранены']", "the settings saved")
        if limit != "0":
            run.shoot("settings")
        wait_for(f"korvelctl to answer the upload limit {limit} saved in the window",
                 lambda: run.korvelctl("settings_state")["upload_limit"] == int(limit))
    w.press("Закрыть")
    w.wait_gone("//*[@role='dialog']", "the settings dialog to close")


def card(name, state=None):
    """The backup card of the source `name`, in `state` when given."""
    at_state = f"[@data-state={xpath_text(state)}]" if state else ""
    return f"//section[contains(@class,'source-card')]{at_state}[.//*[normalize-space()={xpath_text(name)}]]"


def backup_waits_and_guard(run):
    """A 1C base in use waits for everyone to leave it; a mass change stops
    a source until the user says the changes are theirs."""
    w = run.window
    with open(run.base_file, "ab"):
        w.press("Добавить папку")
        w.click(w.wait("//button[contains(@class,'choice-row')][.//strong[normalize-space()='Торговля']]", "the 1C base"))
        w.wait_gone("//*[@role='dialog']", "the add dialog to close after the 1C base")
        waiting = w.wait(card("Торговля", "busy"), "the 1C base waiting", SYNC_LIMIT)
        check("Ждёт выхода из 1С" in w.text(waiting), f"the 1C card reads «{w.text(waiting)}»")
        run.shoot("backup-1c-waiting")

    # Every act in the Documents folder changed at once: 60 of 63 files.
    for i in range(60):
        (run.documents / "счета" / f"акт-{i:02d}.txt").write_bytes(f"act {i}, changed\n".encode())
    w.click(w.wait(card("Документы") + "//button[@title='Скопировать сейчас']", "«Сейчас» of Документы"))
    stopped = w.wait(card("Документы", "warning"), "the mass-change stop", SYNC_LIMIT)
    check("Изменено сразу 60 файлов" in w.text(stopped), f"the stopped card reads «{w.text(stopped)}»")
    run.shoot("backup-guard")
    w.click(w.wait(card("Документы") + "//button[normalize-space()='Это мои изменения, продолжить']", "the guard's button"))
    w.wait(card("Документы", "ok"), "Документы copied after the user allowed it", SYNC_LIMIT)


def light_pass(processes, server):
    run = TabsPass(processes, server, "light", "vera@example.com")
    server.add_user_with_codes(run.email, run.password)

    def steps(run):
        run.sign_in()
        run.choose_folder()
        settings_step(run)
        safe_steps(run, server)
        backup_steps(run, server)
        restore_step(run)
        backup_waits_and_guard(run)

    return drive(run, steps)


def dark_pass(processes, server):
    run = TabsPass(processes, server, "dark", "gleb@example.com")
    server.add_user_with_codes(run.email, run.password)

    def steps(run):
        w = run.window
        run.sign_in()
        run.choose_folder()
        settings_step(run)
        invitation_then_unlock(run, server)
        one = run.root / "в сейф.txt"
        one.write_bytes(b"secret\n")
        run.answer_next_pick([str(one)])
        w.press("Загрузить файлы")
        run.wait_notice("Зашифровано и загружено: 1")
        w.wait(run.safe_row("в сейф.txt"), "the uploaded file")
        run.shoot("safe-browser")
        w.press("Закрыть")
        w.wait("//h2[normalize-space()='«Сейф» закрыт']", "the unlock form after closing")
        backup_steps(run, server, other_folder=False)
        restore_step(run)

    return drive(run, steps)


def main():
    if not shutil.which("node"):
        print("missing node", file=sys.stderr)
        return 1
    # The pictures and logs of this test stay apart from the window test's,
    # which may run at the same time and clears its own folder first.
    window_e2e.ARTIFACTS = window_e2e.ARTIFACTS / "tabs"
    return run_passes((("tabs, light", light_pass), ("tabs, dark", dark_pass)), needed=(PEER,))


if __name__ == "__main__":
    sys.exit(main())
