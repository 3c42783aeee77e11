#!/usr/bin/env python3
"""`scripts/install-desktop` puts korvel and its headless backend side by
side in ~/.local/bin, since `korvel --headless` runs the backend only from
beside itself; an earlier version's backend goes, and an autostart entry
the user already has is kept as it is.

The build folder holds stand-ins (small shell scripts), so the test needs
neither a build nor a display; HOME and the XDG folders are the test's own."""

import os
import pathlib
import stat
import subprocess
import tempfile
import unittest

SOURCE = pathlib.Path(os.environ.get("KORVEL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
SCRIPT = SOURCE / "scripts" / "install-desktop"


def write_program(path, text):
    path.write_text(f"#!/bin/sh\necho {text}\n")
    path.chmod(0o755)


class InstallDesktop(unittest.TestCase):
    def setUp(self):
        self._temp = tempfile.TemporaryDirectory()
        root = pathlib.Path(self._temp.name)
        self.home = root / "home"
        self.build = root / "build"
        self.home.mkdir()
        self.build.mkdir()
        self.bin = self.home / ".local" / "bin"
        self.autostart = self.home / ".config" / "autostart" / "korvel.desktop"
        write_program(self.build / "korvel", "korvel")

    def tearDown(self):
        self._temp.cleanup()

    def install(self):
        env = {
            "HOME": str(self.home),
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        }
        done = subprocess.run(["bash", str(SCRIPT), str(self.build)], env=env, capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)

    def installed(self):
        return sorted(p.name for p in self.bin.iterdir())

    def test_the_headless_backend_lands_beside_korvel_and_an_earlier_one_goes(self):
        self.bin.mkdir(parents=True)
        write_program(self.bin / "korvel-headless-0.4.0", "old")
        write_program(self.build / "korvel-headless-0.4.1", "headless")

        self.install()

        self.assertEqual(self.installed(), ["korvel", "korvel-headless-0.4.1"])
        installed = self.bin / "korvel-headless-0.4.1"
        self.assertEqual(installed.read_text(), (self.build / "korvel-headless-0.4.1").read_text())
        self.assertEqual(stat.S_IMODE(installed.stat().st_mode), 0o755)
        entry = (self.home / ".local" / "share" / "applications" / "korvel.desktop").read_text()
        self.assertIn(f"Exec={self.bin}/korvel", entry)
        self.assertIn(f"Exec={self.bin}/korvel", self.autostart.read_text())

    def test_without_a_headless_backend_korvel_alone_is_installed(self):
        self.install()
        self.assertEqual(self.installed(), ["korvel"])

    def test_an_autostart_entry_the_user_has_is_kept(self):
        self.autostart.parent.mkdir(parents=True)
        self.autostart.write_text("[Desktop Entry]\nHidden=true\n")
        self.install()
        self.assertEqual(self.autostart.read_text(), "[Desktop Entry]\nHidden=true\n")


if __name__ == "__main__":
    unittest.main()
