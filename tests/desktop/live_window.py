#!/usr/bin/env python3
"""The program on a real X server (Xvfb) under a window manager (openbox), driven as a user
drives it, while a command runs: the window must answer the window manager's pings, be redrawn
when uncovered, refuse clicks and keys on its buttons, and carry out a close request made at the
result box once the box is closed. A close request during a pack stops it: the program ends
within a second, without a result box, the older archive kept byte for byte and no temporary
left; SIGTERM does the same, and then ends the program by that signal.

    live_window.py --bin BUILD/bin [--source FOLDER] [--cpu N] [--shots FOLDER]

Without --source it packs a generated folder, made larger until packing it takes long enough to
see the window during the command. The program runs pinned to one core. Prints what it measured;
exits non-zero when a check fails.
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from pathlib import Path

from Xlib import X, display, error, protocol

PING_EVERY = 0.1  # seconds between two pings
PING_LIMIT = 1.0  # the longest a ping may wait for its answer
REPAINT_LIMIT = 0.5  # the longest an uncovered window may show what covered it
MIN_PACK = 3.0  # a generated folder whose pack or extraction is shorter is made again, larger
MIN_EXTRACT = 1.2
# When, in seconds after the dialog was confirmed, each step is taken during a command; a close
# request at the box is made once the result box is up.
STEP_AT = {"cover": 0.1, "click": 0.35, "close": 0.8, "term": 0.8}
CLOSE_LIMIT = 1.0  # the longest from a close request during a command to the program's end
MAGENTA = 0xFF00FF


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, timeout, what, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


class Desktop:
    """Xvfb and openbox on a display of their own, and a connection to it."""

    def __init__(self, work):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "-noreset"], pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            check(chunk, "Xvfb did not start")
            number += chunk
        os.close(read)
        self.name = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.name, QT_QPA_PLATFORM="xcb",
                        XDG_RUNTIME_DIR=work, HOME=work, LANG="C.UTF-8")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.d = display.Display(self.name)
        self.root = self.d.screen().root
        self.atoms = {}
        wait_for(lambda: self.prop(self.root, "_NET_SUPPORTING_WM_CHECK"), 20, "openbox")
        self.root.change_attributes(event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
        self.d.flush()

    def atom(self, name):
        if name not in self.atoms:
            self.atoms[name] = self.d.intern_atom(name)
        return self.atoms[name]

    def prop(self, window, name, kind=X.AnyPropertyType):
        try:
            value = window.get_full_property(self.atom(name), kind)
        except error.XError:
            return None
        return value.value if value else None

    def title(self, window):
        value = self.prop(window, "_NET_WM_NAME")
        if isinstance(value, bytes):
            return value.decode("utf-8", "replace")
        try:
            value = window.get_wm_name()
        except error.XError:  # the window went away meanwhile
            return ""
        return value if isinstance(value, str) else ""

    def clients_of(self, pid):
        """The managed windows of process `pid`, as (window, title)."""
        found = []
        for wid in self.prop(self.root, "_NET_CLIENT_LIST") or []:
            window = self.d.create_resource_object("window", wid)
            pids = self.prop(window, "_NET_WM_PID")
            if pids and pids[0] == pid:
                found.append((window, self.title(window)))
        return found

    def window_of(self, pid, title, timeout=30):
        def find():
            for window, name in self.clients_of(pid):
                if name == title and self.viewable(window):
                    return window
            return None
        return wait_for(find, timeout, f"the window {title!r}")

    def viewable(self, window):
        try:
            return window.get_attributes().map_state == X.IsViewable
        except error.XError:
            return False

    def client_rect(self, window):
        geometry = window.get_geometry()
        origin = window.translate_coords(self.root, 0, 0)
        return -origin.x, -origin.y, geometry.width, geometry.height

    def frame_rect(self, window):
        left, right, top, bottom = self.prop(window, "_NET_FRAME_EXTENTS") or (0, 0, 0, 0)
        x, y, w, h = self.client_rect(window)
        return x - left, y - top, w + left + right, h + top + bottom

    def has_colour(self, rect, colour):
        x, y, w, h = rect
        data = self.root.get_image(x, y, w, h, X.ZPixmap, 0xFFFFFFFF).data
        pattern = bytes([colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF])
        return any(m.start() % 4 == 0 for m in re.finditer(re.escape(pattern), data))

    def cover(self, rect, colour):
        x, y, w, h = rect
        window = self.root.create_window(x, y, w, h, 0, self.d.screen().root_depth,
                                         X.InputOutput, X.CopyFromParent,
                                         background_pixel=colour, override_redirect=True)
        window.map()
        self.d.sync()
        return window

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True)

    def close(self):
        for process in (self.wm, self.xvfb):
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class Pinger:
    """Sends _NET_WM_PING to a window at a steady pace and times the answers, which the client
    sends to the root window."""

    def __init__(self, desktop, window):
        self.desktop = desktop
        self.window = window
        self.sent = {}  # stamp -> time sent
        self.waits = []  # seconds each answered ping waited
        self.stamp = 1
        self.last = 0.0

    def serve(self):
        """Reads the answers that came in and sends a ping when one is due."""
        d = self.desktop.d
        ping = self.desktop.atom("_NET_WM_PING")
        while d.pending_events():
            event = d.next_event()
            if event.type == X.ClientMessage and event.window.id == self.desktop.root.id:
                _, values = event.data
                if values[0] == ping and values[1] in self.sent:
                    self.waits.append(time.monotonic() - self.sent.pop(values[1]))
        now = time.monotonic()
        if now - self.last >= PING_EVERY:
            self.last = now
            self.stamp += 1
            event = protocol.event.ClientMessage(
                window=self.window, client_type=self.desktop.atom("WM_PROTOCOLS"),
                data=(32, [ping, self.stamp, self.window.id, 0, 0]))
            self.window.send_event(event, event_mask=0)
            d.flush()
            self.sent[self.stamp] = now

    def pause(self, seconds):
        """Waits, answering and sending pings meanwhile, so that no answer is read late."""
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            self.serve()
            time.sleep(0.002)

    def oldest_unanswered(self):
        return max((time.monotonic() - t for t in self.sent.values()), default=0.0)

    def longest(self):
        return max(self.waits + [self.oldest_unanswered()], default=0.0)


class Program:
    def __init__(self, desktop, folder, cpu):
        self.desktop = desktop
        self.log = folder.parent / "program.log"
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(["taskset", "-c", str(cpu), str(folder / "Project1")],
                                            cwd=folder, env=desktop.env,
                                            stdout=subprocess.DEVNULL, stderr=log)
        self.window = desktop.window_of(self.process.pid, "Form1")

    def finish(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def run_command(desktop, program, start, path, shots, label, steps):
    """Starts a command (start() opens its dialog), picks `path`, and while the command runs:
    pings the window, covers and uncovers it, clicks and keys on its buttons, asks the window
    manager to close it. Then closes the result box and checks that the program ends."""
    pid = program.process.pid
    start()
    dialog = wait_for(lambda: next((w for w, t in desktop.clients_of(pid)
                                    if t != "Form1" and desktop.viewable(w)), None), 20,
                      f"the {label} dialog")
    desktop.xdotool("windowactivate", "--sync", str(dialog.id))
    time.sleep(0.3)  # the dialog takes the focus into its file name
    desktop.xdotool("type", "--delay", "1", str(path))
    desktop.xdotool("key", "Return")
    began = time.monotonic()
    wait_for(lambda: not desktop.viewable(dialog), 10, f"the {label} dialog to close")

    pinger = Pinger(desktop, program.window)
    client = desktop.client_rect(program.window)
    frame = desktop.frame_rect(program.window)
    report = {"label": label}
    planned, steps = list(steps), list(steps)

    def find_result_box():
        for window, title in desktop.clients_of(pid):
            if title == "実行結果" and desktop.viewable(window):
                return window
        return None

    def still_running(step):
        """False, and the step counted as not taken, when the command ended meanwhile."""
        if find_result_box() is None:
            return True
        steps.append(step)
        return False
    result_box = None
    extra_windows = []
    titles = set()  # the window manager renames a window that does not answer its pings
    while result_box is None:
        pinger.serve()
        elapsed = time.monotonic() - began
        if "cover" in steps and elapsed > STEP_AT["cover"]:
            steps.remove("cover")
            cover = desktop.cover(frame, MAGENTA)
            pinger.pause(0.15)
            covered = desktop.has_colour(client, MAGENTA)
            cover.destroy()
            desktop.d.sync()
            uncovered = time.monotonic()
            while desktop.has_colour(client, MAGENTA) and time.monotonic() - uncovered < 5:
                pinger.serve()
                time.sleep(0.005)
            report["repaint"] = time.monotonic() - uncovered
            report["covered"] = covered
            still_running("cover")
            if shots:
                subprocess.run(["import", "-window", "root", "-crop",
                                "{2}x{3}+{0}+{1}".format(*frame), str(shots / f"{label}-uncovered.png")],
                               env=desktop.env)
        elif "click" in steps and elapsed > STEP_AT["click"]:
            steps.remove("click")
            x, y, _, _ = client
            for button_y in (20, 47):  # the centres of 圧縮 and 解凍
                desktop.xdotool("mousemove", str(x + 45), str(y + button_y), "click", "1")
                pinger.serve()
            # Sent to the window itself, so that a result box that came up meanwhile gets none.
            desktop.xdotool("key", "--window", str(program.window.id), "space", "Return",
                            "KP_Enter")
            pinger.pause(0.3)
            extra_windows = [t for w, t in desktop.clients_of(pid) if t != "Form1"]
            if not still_running("click"):
                extra_windows = []
        elif any(step in steps and elapsed > STEP_AT[step] and not steps[:steps.index(step)]
                 for step in ("close", "term")):
            step = "close" if "close" in steps else "term"
            steps.remove(step)
            if not still_running(step):
                continue
            # The command stops, and the program ends without a result box: closed by the
            # window manager, or by SIGTERM, which then ends it.
            if step == "close":
                subprocess.run(["wmctrl", "-i", "-c", hex(program.window.id)], env=desktop.env,
                               check=True)
            else:
                program.process.send_signal(signal.SIGTERM)
            sent = time.monotonic()
            report["close_sent_at"] = elapsed
            while program.process.poll() is None and time.monotonic() - sent < 15:
                if find_result_box() is not None:
                    report["box_after_close"] = True
                    break
                pinger.serve()
                time.sleep(0.005)
            report["close_to_exit"] = time.monotonic() - sent
            report["exit"] = program.finish(15)
            report["command"] = time.monotonic() - began
            report["steps_left"] = steps
            report["titles"] = sorted(titles | {desktop.title(program.window)}
                                      if program.process.poll() is None else titles)
            report["pings"] = len(pinger.waits)
            report["longest_ping"] = pinger.longest()
            report["extra_windows"] = [t for t in extra_windows if t != "実行結果"]
            if shots:
                subprocess.run(["import", "-window", "root", str(shots / f"{label}-closed.png")],
                               env=desktop.env)
            return report
        result_box = find_result_box()
        titles.add(desktop.title(program.window))
        time.sleep(0.005)
        check(time.monotonic() - began < 600, f"the {label} command did not end")
    report["command"] = time.monotonic() - began
    if "close-at-box" in steps:
        steps.remove("close-at-box")
        subprocess.run(["wmctrl", "-i", "-c", hex(program.window.id)], env=desktop.env,
                       check=True)
        pinger.pause(0.3)
    report["steps_left"] = steps
    report["titles"] = sorted(titles)
    for _ in range(3):  # answers already on their way
        pinger.serve()
        time.sleep(0.02)
    report["pings"] = len(pinger.waits)
    report["longest_ping"] = pinger.longest()
    report["extra_windows"] = [t for t in extra_windows if t != "実行結果"]
    # The box is fitted to its details as it is shown; on a loaded machine the window system
    # may show it a moment before the fitted size arrives: what counts is the size it settles at.
    box_rect = desktop.client_rect(result_box)
    report["box_first_width"] = box_rect[2]
    settle_until = time.monotonic() + 2
    while box_rect[2] < 150 and time.monotonic() < settle_until:
        pinger.serve()
        time.sleep(0.02)
        box_rect = desktop.client_rect(result_box)
    report["box_width"] = box_rect[2]
    if shots:
        subprocess.run(["import", "-window", "root", "-crop",
                        "{2}x{3}+{0}+{1}".format(*desktop.frame_rect(result_box)),
                        str(shots / f"{label}-result.png")], env=desktop.env)
    desktop.xdotool("windowactivate", "--sync", str(result_box.id))
    time.sleep(0.2)
    desktop.xdotool("key", "Return")
    if "close" not in planned and "close-at-box" not in planned:
        time.sleep(0.3)
        subprocess.run(["wmctrl", "-i", "-c", hex(program.window.id)], env=desktop.env)
    report["exit"] = program.finish(15)
    if report["exit"] != 0:
        report["program_said"] = program.log.read_text(errors="replace")[-2000:]
    return report


def problems(commands, too_quick_to_tell=False):
    """What the commands' reports show to be wrong, each (report, the steps planned); with
    too_quick_to_tell, only what a command too quick to watch whole still shows."""
    failures = []
    for report, planned in commands:
        label = report["label"]
        if "close_to_exit" in report:
            if report.get("box_after_close"):
                failures.append(f"{label}: a result box came after the close request")
            if report["close_to_exit"] > CLOSE_LIMIT and not too_quick_to_tell:
                failures.append(f"{label}: the program ended {report['close_to_exit']:.2f} s "
                                f"after the close request")
            wanted = -signal.SIGTERM if "term" in planned else 0
            if report["exit"] != wanted:
                failures.append(f"{label}: stopped during the command, the program ended with "
                                f"{report['exit']}, not {wanted}")
            if report["longest_ping"] > PING_LIMIT:
                failures.append(f"{label}: a ping waited {report['longest_ping']:.2f} s")
            if report["steps_left"] and not too_quick_to_tell:
                failures.append(f"{label}: the command ended before {report['steps_left']}")
            continue
        if report["steps_left"] and not too_quick_to_tell:
            failures.append(f"{label}: the command ended before {report['steps_left']}")
        if report["longest_ping"] > PING_LIMIT:
            failures.append(f"{label}: a ping waited {report['longest_ping']:.2f} s")
        if report["pings"] < report["command"] / PING_EVERY / 2 and not too_quick_to_tell:
            failures.append(f"{label}: only {report['pings']} pings answered in "
                            f"{report['command']:.2f} s")
        if "cover" in planned and not report.get("covered"):
            failures.append(f"{label}: the covering window did not show")
        if "cover" in planned and report.get("repaint", 99) > REPAINT_LIMIT:
            failures.append(f"{label}: uncovered, redrawn after {report.get('repaint'):.2f} s")
        if report["titles"] != ["Form1"]:
            failures.append(f"{label}: the window was called {report['titles']}")
        if report["extra_windows"]:
            failures.append(f"{label}: clicks during the command opened {report['extra_windows']}")
        if report["exit"] != 0:
            failures.append(f"{label}: after the result box the program did not end with 0 "
                            f"(exit {report['exit']}): the close request was lost or the "
                            f"program failed")
        if report["box_width"] < 150:
            failures.append(f"{label}: the result box is {report['box_width']} px wide")
    return failures


def make_source(folder, megabytes):
    """A folder with a few small files and one large text file of `megabytes` MiB."""
    shutil.rmtree(folder, ignore_errors=True)
    (folder / "sub").mkdir(parents=True)
    (folder / "small.txt").write_text("small\n")
    (folder / "sub" / "日本語.txt").write_text("こんにちは\n")
    rng = random.Random(18)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(4000)]
    chunk = "\n".join(" ".join(rng.choices(words, k=12)) for _ in range(20000)).encode()[:1 << 20]
    with open(folder / "large.txt", "wb") as out:
        for _ in range(megabytes):
            out.write(chunk)


def install_program(bin_dir, folder):
    """The program, the objects it loads and its catalogs (locale/), as an installed copy."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in ("Project1", "libtar32.so", "libvcl.so", "libwin32.so"):
        shutil.copy2(bin_dir / name, folder / name)
    shutil.copytree(bin_dir / "locale", folder / "locale", dirs_exist_ok=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, type=os.path.abspath)
    parser.add_argument("--source", type=os.path.abspath)
    parser.add_argument("--cpu", type=int)
    parser.add_argument("--shots", type=os.path.abspath)
    parser.add_argument("--megabytes", type=int, default=320)
    steps = lambda text: [step for step in text.split(",") if step]  # noqa: E731
    parser.add_argument("--pack-steps", type=steps, default=["cover", "click", "close-at-box"],
                        help="what to do during the pack: cover,click,close (which stops it, so "
                             "it comes last),close-at-box")
    parser.add_argument("--extract-steps", type=steps, default=["cover", "click", "close-at-box"],
                        help="what to do during the extraction")
    options = parser.parse_args()

    cpu = options.cpu if options.cpu is not None else sorted(os.sched_getaffinity(0))[-1]
    shots = Path(options.shots) if options.shots else None
    if shots:
        shots.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="live-window-"))
    os.chmod(work, 0o700)
    desktop = None
    program = None
    failures = []
    try:
        desktop = Desktop(str(work))
        program_folder = work / "program"
        install_program(Path(options.bin), program_folder)
        source = Path(options.source) if options.source else work / "source"
        megabytes = options.megabytes
        archive = program_folder / "Temp" / "Test.tar.gz"
        while True:
            if not options.source:
                make_source(source, megabytes)
            shutil.rmtree(program_folder / "Temp", ignore_errors=True)
            program = Program(desktop, program_folder, cpu)
            # Centred with its frame, once the window manager has framed it.
            screen = desktop.d.screen()

            def off_centre():
                if not desktop.prop(program.window, "_NET_FRAME_EXTENTS"):
                    return None
                x, y, w, h = desktop.frame_rect(program.window)
                return (abs(2 * x + w - screen.width_in_pixels) / 2,
                        abs(2 * y + h - screen.height_in_pixels) / 2)
            try:
                wait_for(lambda: (off_centre() or (99, 99))[0] <= 1 and off_centre()[1] <= 1,
                         5, "the framed window to be centred")
            except Failure:
                failures.append(f"the framed window {desktop.frame_rect(program.window)} is "
                                f"{off_centre()} px off the screen's centre")
            # The keypad's Enter on the focused button, as a real keyboard sends it.
            desktop.xdotool("windowactivate", "--sync", str(program.window.id))
            pack = run_command(desktop, program, lambda: desktop.xdotool("key", "KP_Enter"),
                               source, shots, "pack", options.pack_steps)
            print("pack:", pack, flush=True)

            program = Program(desktop, program_folder, cpu)
            x, y, _, _ = desktop.client_rect(program.window)
            click_extract = lambda: desktop.xdotool("mousemove", str(x + 45), str(y + 47),
                                                    "click", "1")
            extract = run_command(desktop, program, click_extract, archive, shots, "extract",
                                  options.extract_steps)
            print("extract:", extract, flush=True)
            # Packed again and closed meanwhile: the archive of the first pack stays.
            older = archive.read_bytes()
            program = Program(desktop, program_folder, cpu)
            desktop.xdotool("windowactivate", "--sync", str(program.window.id))
            stopped = run_command(desktop, program, lambda: desktop.xdotool("key", "KP_Enter"),
                                  source, shots, "stopped-pack", ["cover", "close"])
            print("stopped pack:", stopped, flush=True)
            program = Program(desktop, program_folder, cpu)
            desktop.xdotool("windowactivate", "--sync", str(program.window.id))
            terminated = run_command(desktop, program,
                                     lambda: desktop.xdotool("key", "KP_Enter"), source, shots,
                                     "terminated-pack", ["term"])
            print("terminated pack:", terminated, flush=True)
            if archive.read_bytes() != older:
                failures.append("stopped during the pack, the older archive changed")
            left = [p.name for p in (program_folder / "Temp").iterdir()
                    if p.name.startswith(".tar32-")]
            if left:
                failures.append(f"stopped during the pack, Temp holds {left}")
            quick = pack["command"] < MIN_PACK or extract["command"] < MIN_EXTRACT
            commands = [(pack, options.pack_steps), (extract, options.extract_steps),
                        (stopped, ["cover", "close"]), (terminated, ["term"])]
            if (options.source or megabytes >= 1024 or not quick or
                    problems(commands, too_quick_to_tell=True)):
                failures += problems(commands)
                break
            megabytes *= 2
            print(f"too quick to watch: again with {megabytes} MiB", flush=True)

        if not options.source:
            packed = subprocess.run(["tar", "-tzf", str(archive)], capture_output=True, text=True)
            if "./large.txt" not in packed.stdout.split("\n") and "large.txt" not in packed.stdout:
                failures.append("the archive does not hold large.txt")
            if (program_folder / "Temp" / "large.txt").stat().st_size != megabytes << 20:
                failures.append("the extracted large.txt has the wrong size")
    except Failure as failure:
        failures.append(str(failure))
    finally:
        if program:
            program.kill()
        if desktop:
            desktop.close()
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAILED:", failure, flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
