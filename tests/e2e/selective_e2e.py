#!/usr/bin/env python3
"""«Выбрать папки» end to end, in the real window, light and dark.

Same machinery as window_e2e.py (the reference server on loopback, Korvel as
`korvel --automation` in a private HOME, driven through WebKitWebDriver).
Two folders made on the computer go up to the drive; the dialog shows the
drive's tree with sizes, «Проекты» is unticked and saved: its local copy
leaves the computer, the drive keeps it, nothing waits in «Удалено на
компьютере», and the status reads «Не все папки на этом компьютере». Ticked
again, the folder comes back with its files.
"""

import sys

import window_e2e
from window_e2e import SYNC_LIMIT, Pass, check, drive, run_passes, wait_for, xpath_text

LEFT_OUT = "Проекты"
FILES = {
    "Проекты/план.txt": "план работ\n".encode(),
    "Проекты/2024/отчёт.txt": b"report 2024\n" * 100,
    "Фото/кот.txt": b"cat\n",
}
NOTE = "Не все папки на этом компьютере"


def folder_box(name):
    return f"//*[@role='dialog']//label[.//*[normalize-space()={xpath_text(name)}]]//input[@type='checkbox']"


def open_dialog(run):
    w = run.window
    w.press("Выбрать папки")
    w.wait(folder_box(LEFT_OUT), "the folder «Проекты» in «Выбрать папки»")


def save_dialog(run):
    w = run.window
    w.press("Сохранить")
    w.wait_gone("//*[@role='dialog']", "«Выбрать папки» to close")


def steps_for(run):
    w = run.window
    run.sign_in()
    run.choose_folder()
    for rel, content in FILES.items():
        path = run.folder / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    wait_for(
        "the files on the drive",
        lambda: all(rel in run.server.tree(run.email) for rel in FILES),
        SYNC_LIMIT,
    )
    w.wait_headline("Всё синхронизировано")

    open_dialog(run)
    size = w.wait("//*[@role='dialog']//*[contains(@class,'folder-size')]", "a folder's size")
    check(w.text(size).endswith("Б"), f"a folder's size reads «{w.text(size)}»")
    w.click(w.wait(folder_box(LEFT_OUT), "the box of «Проекты»"))
    check(not w.prop(w.wait(folder_box(LEFT_OUT), "the box of «Проекты»"), "checked"), "«Проекты» is still ticked")
    run.shoot("select-folders")
    save_dialog(run)

    wait_for("«Проекты» to leave the computer", lambda: not (run.folder / LEFT_OUT).exists(), SYNC_LIMIT)
    w.wait(f"//*[contains(@class,'status-detail') and normalize-space()={xpath_text(NOTE)}]", "the status note", SYNC_LIMIT)
    w.wait_headline("Всё синхронизировано")
    tree = run.server.tree(run.email)
    check(all(rel in tree for rel in FILES), "the drive lost a file of the folder left out")
    check(not w.find_all("//li[contains(@class,'pending-row')]"), "the folder left out waits as a deletion")
    run.shoot("folder-left-out")

    open_dialog(run)
    w.click(w.wait(folder_box(LEFT_OUT), "the box of «Проекты»"))
    save_dialog(run)
    for rel in ("Проекты/план.txt", "Проекты/2024/отчёт.txt"):
        run.wait_on_disk(rel, FILES[rel])
    w.wait_gone(f"//*[contains(@class,'status-detail') and normalize-space()={xpath_text(NOTE)}]", "the status note", SYNC_LIMIT)


def make_pass(theme, email):
    def one_pass(processes, server):
        run = Pass(processes, server, theme, email)
        server.add_user_with_codes(run.email, run.password)
        return drive(run, steps_for)

    return one_pass


def main():
    # The pictures and logs of this test stay apart from the other window
    # tests', which may run at the same time and clear their own folders.
    window_e2e.ARTIFACTS = window_e2e.ARTIFACTS / "selective"
    return run_passes(
        (("select folders, light", make_pass("light", "irina@example.com")),
         ("select folders, dark", make_pass("dark", "pavel@example.com")))
    )


if __name__ == "__main__":
    sys.exit(main())
