#!/usr/bin/env python3
"""The program on a real X server (Xvfb) under a window manager (openbox), as a new user meets
it: where its window stands at each scale and after the user moved it, its dialogs under a
Japanese locale, its result box with long details, and a copy installed where desktops look.

    desktop_checks.py --bin BUILD/bin CHECK [--build BUILD] [--shots FOLDER]

CHECK is one of: centring, early-move, japanese, round-trip, installed (which needs --build). With --shots,
screenshots of the dialogs and the result box go into FOLDER (ImageMagick's import). Prints what
it measured; exits non-zero when a check fails.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from pathlib import Path

from live_window import Desktop, Failure, check, install_program, wait_for

SCALES = ("1", "1.5", "2")
BUTTONS = {"圧縮": (45, 20), "解凍": (45, 47)}  # the buttons' centres in the window


class Session:
    def __init__(self, desktop, work, shots):
        self.desktop = desktop
        self.work = work
        self.shots = shots
        self.processes = []

    def start(self, program, **env):
        environment = dict(self.desktop.env, **env)
        process = subprocess.Popen([str(program)], cwd=program.parent, env=environment,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process, self.desktop.window_of(process.pid, "Form1")

    def framed(self, window):
        """The window's frame on screen, once the window manager has framed it."""
        if not self.desktop.prop(window, "_NET_FRAME_EXTENTS"):
            return None
        return self.desktop.frame_rect(window)

    def off_centre(self, window):
        screen = self.desktop.d.screen()
        x, y, w, h = self.framed(window) or (-9999, -9999, 0, 0)
        return (abs(2 * x + w - screen.width_in_pixels) / 2,
                abs(2 * y + h - screen.height_in_pixels) / 2)

    def other_window(self, process, title=None, timeout=20):
        """A window of `process` other than the main one, in sight: (window, title)."""
        def find():
            for window, name in self.desktop.clients_of(process.pid):
                if name != "Form1" and self.desktop.viewable(window) and title in (None, name):
                    return window, name
            return None
        return wait_for(find, timeout, f"a window {title or 'other than Form1'}")

    def click(self, window, caption):
        x, y, _, _ = self.desktop.client_rect(window)
        dx, dy = BUTTONS[caption]
        self.desktop.xdotool("mousemove", str(x + dx), str(y + dy), "click", "1")

    def key(self, window, *keys):
        self.desktop.xdotool("windowactivate", "--sync", str(window.id))
        time.sleep(0.2)
        self.desktop.xdotool("key", *keys)

    def shot(self, name, window):
        if not self.shots:
            return
        time.sleep(0.4)  # painted
        rect = self.desktop.frame_rect(window)
        subprocess.run(["import", "-window", "root", "-crop", "{2}x{3}+{0}+{1}".format(*rect),
                        str(self.shots / f"{name}.png")], env=self.desktop.env, check=False)

    def close_all(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()


def centring(session, program):
    """At each scale the framed window comes up centred on the screen, to the pixel."""
    failures = []
    for scale in SCALES:
        process, window = session.start(program, QT_SCALE_FACTOR=scale)
        try:
            wait_for(lambda: max(session.off_centre(window)) <= 1, 5, "the window centred")
            time.sleep(1.0)  # and it stays there
        except Failure:
            pass
        off = session.off_centre(window)
        print(f"scale {scale}: frame {session.framed(window)}, {off} px off the centre",
              flush=True)
        if max(off) > 1:
            failures.append(f"at scale {scale} the framed window is {off} px off the centre")
        process.kill()
        process.wait()
    return failures


def early_move(session, program):
    """A window the user moves in its first half second stays where it was put."""
    failures = []
    for delay in (0.0, 0.25):
        process, window = session.start(program)
        seen = time.monotonic()
        wait_for(lambda: session.framed(window), 5, "the frame")
        time.sleep(max(0.0, delay - (time.monotonic() - seen)))
        session.desktop.xdotool("windowmove", str(window.id), "40", "60")
        moved_at = time.monotonic() - seen
        time.sleep(0.2)
        put = session.framed(window)
        time.sleep(2.5)
        later = session.framed(window)
        print(f"moved {moved_at:.2f} s after it came up: at {put}, 2.5 s later at {later}",
              flush=True)
        if moved_at > 0.5:
            failures.append(f"the move came {moved_at:.2f} s late to tell")
        if abs(put[0] - 40) > 2:
            failures.append(f"0.2 s after the move the window stands at {put}, not where it "
                            f"was put")
        if put != later:
            failures.append(f"moved {moved_at:.2f} s after it came up, the window went from "
                            f"{put} to {later}")
        process.kill()
        process.wait()
    return failures


def make_locale(work):
    """ja_JP.UTF-8 compiled into a folder of the test's own, as no root-only step is needed."""
    folder = work / "locale"
    folder.mkdir()
    made = subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8",
                           str(folder / "ja_JP.UTF-8")], capture_output=True, text=True)
    check((folder / "ja_JP.UTF-8").is_dir(),
          f"localedef could not make ja_JP.UTF-8 (package locales): {made.stderr.strip()}")
    return folder


def broken_archive(work):
    """A gzip tar archive damaged in the middle, under a long path, so that the failure's details
    hold long lines."""
    folder = (work / "an archive kept in a folder with a rather long name" /
              "and another folder inside it whose name is longer still")
    (folder / "source").mkdir(parents=True)
    (folder / "source" / "data.txt").write_bytes(os.urandom(200000))
    archive = folder / "broken.tar.gz"
    subprocess.run(["tar", "-czf", str(archive), "-C", str(folder / "source"), "."], check=True)
    data = bytearray(archive.read_bytes())
    data[len(data) // 2] ^= 0x55
    archive.write_bytes(bytes(data))
    return archive


def japanese(session, program):
    """Under LANG=ja_JP.UTF-8 the standard dialogs speak Japanese; the result box with long
    details is wide enough to read them, shows them on demand and may be resized."""
    failures = []
    locale = make_locale(session.work)
    process, window = session.start(program, LANG="ja_JP.UTF-8", LOCPATH=str(locale))
    for caption, expected, name in (("解凍", "開く", "open-dialog"),
                                    ("圧縮", "ディレクトリの検索", "folder-dialog")):
        session.click(window, caption)
        dialog, title = session.other_window(process)
        print(f"{caption}: the dialog is called {title!r}", flush=True)
        if title != expected:
            failures.append(f"{caption}'s dialog is called {title!r}, not {expected!r}")
        session.shot(name, dialog)
        session.key(dialog, "Escape")
        wait_for(lambda: not session.desktop.viewable(dialog), 10, "the dialog to close")

    archive = broken_archive(session.work)
    session.click(window, "解凍")
    dialog, _ = session.other_window(process)
    session.key(dialog, "ctrl+a")
    session.desktop.xdotool("type", "--delay", "1", str(archive))
    session.desktop.xdotool("key", "Return")
    box, _ = session.other_window(process, "実行結果", timeout=60)
    screen = session.desktop.d.screen()
    collapsed = session.desktop.client_rect(box)
    session.key(box, "Tab", "space")  # from OK to the details button, which shows them
    time.sleep(0.5)
    shown = session.desktop.client_rect(box)
    print(f"result box: {collapsed[2]}x{collapsed[3]}, with its details {shown[2]}x{shown[3]}",
          flush=True)
    session.shot("result-box", box)
    if not 232 < shown[2] <= screen.width_in_pixels * 2 // 3 + 1:
        failures.append(f"the result box is {shown[2]} px wide")
    if shown[3] <= collapsed[3]:
        failures.append("the details did not come up")
    session.desktop.xdotool("windowsize", str(box.id), str(shown[2] + 100), str(shown[3] + 80))
    time.sleep(0.5)
    resized = session.desktop.client_rect(box)
    print(f"resized by the user: {resized[2]}x{resized[3]}", flush=True)
    if resized[2:] != (shown[2] + 100, shown[3] + 80):
        failures.append(f"the box did not take the user's size: {resized[2:]}")
    session.key(box, "Escape")
    wait_for(lambda: not session.desktop.viewable(box), 10, "the result box to close")
    process.kill()
    process.wait()
    return failures


def run_in_box(session, process, window, caption, path):
    """Clicks `caption`, types `path` into its dialog and confirms it."""
    session.click(window, caption)
    dialog, _ = session.other_window(process)
    session.key(dialog, "ctrl+a")
    session.desktop.xdotool("type", "--delay", "1", str(path))
    session.desktop.xdotool("key", "Return")
    wait_for(lambda: not session.desktop.viewable(dialog), 10, "the dialog to close")


def close_box(session, box):
    session.key(box, "Escape")
    wait_for(lambda: not session.desktop.viewable(box), 10, "the result box to close")


def round_trip(session, program):
    """A folder with a link that points above it, packed and extracted again under a Japanese
    locale: the extraction leaves the link out and ends in its result box with the details open
    (taller than the pack's box, whose details are collapsed), every file extracted. Then a pack
    stopped by Escape: its box, the older archive kept."""
    failures = []
    source = session.work / "source"
    (source / "doc").mkdir(parents=True)
    (source / "doc" / "readme").write_text("read me\n")
    (source / "doc" / "up").symlink_to("../../elsewhere/readme")
    # In Japanese, as a user of the program meets it: the reports are Japanese too.
    locale = make_locale(session.work)
    process, window = session.start(program, LANG="ja_JP.UTF-8", LOCPATH=str(locale))
    temp = program.parent / "Temp"

    run_in_box(session, process, window, "圧縮", source)
    packed_box, _ = session.other_window(process, "実行結果", timeout=60)
    time.sleep(0.5)
    collapsed = session.desktop.client_rect(packed_box)
    session.key(packed_box, "Tab", "space")  # the details of a success: where, how much
    session.shot("pack-success-details", packed_box)
    close_box(session, packed_box)

    run_in_box(session, process, window, "解凍", temp / "Test.tar.gz")
    box, _ = session.other_window(process, "実行結果", timeout=60)
    time.sleep(0.5)
    opened = session.desktop.client_rect(box)
    print(f"pack's box {collapsed[2]}x{collapsed[3]}, the extraction's {opened[2]}x{opened[3]}",
          flush=True)
    session.shot("round-trip", box)
    if opened[3] <= collapsed[3]:
        failures.append("the extraction's box does not show its details open")
    close_box(session, box)
    if (temp / "doc" / "readme").read_text() != "read me\n":
        failures.append("doc/readme was not extracted")
    if os.path.lexists(temp / "doc" / "up"):
        failures.append("the link that points above the folder was made")

    # Escape during a long pack (a large file of zeros, reserved but never written: quick to
    # make, long to pack; a hole would be skipped).
    older = (temp / "Test.tar.gz").read_bytes()
    subprocess.run(["fallocate", "-l", str(8 << 30), str(source / "large")], check=True)
    run_in_box(session, process, window, "圧縮", source)
    time.sleep(1.0)
    session.desktop.xdotool("key", "--window", str(window.id), "Escape")
    box, _ = session.other_window(process, "実行結果", timeout=60)
    session.key(box, "Tab", "space")
    session.shot("cancelled-pack", box)
    close_box(session, box)
    if (temp / "Test.tar.gz").read_bytes() != older:
        failures.append("the pack stopped by Escape changed the older archive")
    left = [p.name for p in temp.iterdir() if p.name.startswith(".tar32-")]
    if left:
        failures.append(f"the pack stopped by Escape left {left}")
    process.kill()
    process.wait()
    return failures


def installed(session, build):
    """Installed under a prefix with a space, a quote and a dollar sign in it, the desktop entry
    is found where desktops look (by its id, as menus and gtk-launch find it), starts the
    installed program, and the icon is there in the theme's sizes."""
    failures = []
    prefix = session.work / 'pre fix "with" $HOME' / ".local"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    icons = prefix / "share" / "icons" / "hicolor"
    for size in (16, 24, 32, 48, 256):
        if not (icons / f"{size}x{size}" / "apps" / "archiver.png").is_file():
            failures.append(f"no {size}x{size} icon")
    env = dict(session.desktop.env, XDG_DATA_HOME=str(prefix / "share"),
               XDG_DATA_DIRS="/usr/share")
    launcher = ("import gi, sys\n"
                "gi.require_version('Gio', '2.0')\n"
                "from gi.repository import Gio\n"
                "app = Gio.DesktopAppInfo.new('archiver.desktop')\n"
                "sys.exit(0 if app and app.launch([], None) else 1)\n")
    launched = subprocess.run(["/usr/bin/python3", "-c", launcher], env=env)
    check(launched.returncode == 0, "the desktop entry archiver.desktop was not found or failed")
    expected = prefix / "bin" / "Project1"

    def started():
        for wid in session.desktop.prop(session.desktop.root, "_NET_CLIENT_LIST") or []:
            window = session.desktop.d.create_resource_object("window", wid)
            pids = session.desktop.prop(window, "_NET_WM_PID")
            try:
                if pids and Path(f"/proc/{pids[0]}/exe").resolve() == expected.resolve():
                    return window, pids[0]
            except OSError:
                pass
        return None
    window, pid = wait_for(started, 30, f"a window of {expected}")
    print(f"the entry started {expected} (pid {pid})", flush=True)
    subprocess.run(["wmctrl", "-i", "-c", hex(window.id)], env=session.desktop.env, check=True)
    wait_for(lambda: not Path(f"/proc/{pid}").exists() or
             Path(f"/proc/{pid}/stat").read_text().split()[2] == "Z", 15, "the program to end")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, type=os.path.abspath)
    parser.add_argument("--build", type=os.path.abspath)
    parser.add_argument("--shots", type=os.path.abspath)
    parser.add_argument("check",
                        choices=["centring", "early-move", "japanese", "round-trip", "installed"])
    options = parser.parse_args()
    shots = Path(options.shots) if options.shots else None
    if shots:
        shots.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="desktop-checks-"))
    os.chmod(work, 0o700)
    desktop = session = None
    failures = []
    try:
        desktop = Desktop(str(work))
        session = Session(desktop, work, shots)
        program_folder = work / "program"
        install_program(Path(options.bin), program_folder)
        program = program_folder / "Project1"
        if options.check == "centring":
            failures = centring(session, program)
        elif options.check == "early-move":
            failures = early_move(session, program)
        elif options.check == "japanese":
            failures = japanese(session, program)
        elif options.check == "round-trip":
            failures = round_trip(session, program)
        else:
            check(options.build, "installed needs --build")
            failures = installed(session, Path(options.build))
    except Failure as failure:
        failures.append(str(failure))
    finally:
        if session:
            session.close_all()
        if desktop:
            desktop.close()
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAILED:", failure, flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
