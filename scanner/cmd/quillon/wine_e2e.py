#!/usr/bin/env python3
"""quillon.exe end to end under Wine, in one fresh private prefix.

Standalone mode: a generated tree (nested folders, names with spaces, "%", "_", a dot-name and non-ASCII
letters, long paths, a file beyond 4 GiB, odd times, names that Windows path normalisation would alter; no
symbolic links, which Wine shows as their targets) is scanned three times through Wine's Z: drive: everything
Added, then nothing but the root, then exactly the changes made from the Linux side in between; a fourth scan
covers a narrower file set with filters. The native quillon of a plain build scans the same tree beside it each
time, and the two results must agree once paths are written the same way and the mode is mapped as the Windows
file system maps it. The state map written by quillon.exe is checked with the native sqlite3 program.

Backup mode: the native fake uploader drives quillon.exe over the loopback interface to the end (exit 0), and
vanishes after registration in a second run (exit 1 after the eleventh failed ping).

Usage: wine_e2e.py <quillon.exe> <native plain build folder, or empty>
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

passed = 0
failed = 0


def check(ok, what, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("ok: " + what, flush=True)
    else:
        failed += 1
        print("FAILED: " + what + ("\n  " + str(detail) if detail != "" else ""), flush=True)
    return ok


def winpath(path):
    """The Windows form of a Linux path: Wine's Z: drive is the Linux root."""
    return "Z:" + path.replace("/", "\\")


class Wine:
    """One private prefix; every call writes its output to a file (a pipe can outlive its reader)."""

    def __init__(self, work):
        self.work = work
        self.env = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")

    def boot(self):
        with open(os.path.join(self.work, "wineboot.txt"), "w") as out:
            subprocess.run(["wineboot", "-i"], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                           env=self.env, check=False)
        subprocess.run(["wineserver", "-w"], env=self.env, check=False)

    def batch(self, name, command):
        """Writes a batch file that runs the command (its arguments appended) and prints its full exit code.
        Returns the Linux path of the batch file."""
        path = os.path.join(self.work, name + ".bat")
        with open(path, "w", newline="") as f:
            f.write("@echo off\r\n%s %%*\r\necho rc=%%ERRORLEVEL%%\r\n" % command.replace("%", "%%"))
        return path

    def start(self, bat, args, output):
        """Starts the batch file through cmd; returns the process and a function that waits for it and returns
        the exit code the batch file printed, or None."""
        with open(output, "w") as out:
            proc = subprocess.Popen(["wine", "cmd", "/c", winpath(bat)] + args, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=self.env)

        def wait():
            proc.wait(timeout=300)
            with open(output, encoding="utf-8", errors="replace") as f:
                codes = re.findall(r"^rc=(-?\d+)\r?$", f.read(), re.M)
            return int(codes[-1]) if codes else None
        return proc, wait

    def run(self, bat, args, output):
        return self.start(bat, args, output)[1]()

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, check=False, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, check=False, stderr=subprocess.DEVNULL)


# --- The tree -------------------------------------------------------------------------------------------------

# An hour-aligned time well in the past, so that every change made by the test moves a modification time.
BASE_TIME = (int(time.time()) - 86400) // 3600 * 3600
TOP = ["a b", "c_d", "pct%41", "é ü ß", "日本 語"]
SUB = ["s0", "s 1", "s_2%"]
# Names that Windows itself would alter on the way from a plain path to the file: a trailing dot or space is
# dropped and a device name ("con", "aux.txt") opens the device. Linux makes them; a listing shows them, and
# quillon.exe reads them only through paths that bypass that normalisation.
ODD_DIR = "odd/dir."
ODD_FILES = ["odd/name.", "odd/sp ", "odd/con", "odd/aux.txt", ODD_DIR + "/inner.txt", ODD_DIR + "/nul.txt"]
ODD = ["odd", ODD_DIR] + ODD_FILES


def make_tree(root):
    os.makedirs(root)
    n = 0
    for top in TOP:
        for sub in SUB:
            folder = os.path.join(root, top, sub)
            os.makedirs(os.path.join(folder, "deep ü"))
            for i in range(20):
                name = "f%d.txt" % i if i % 2 == 0 else "ü%d 50%%_x.dat" % i
                with open(os.path.join(folder, name), "w") as f:
                    f.write("x" * (n % 97))
                n += 1
            with open(os.path.join(folder, "deep ü", "leaf.txt"), "w") as f:
                f.write(top + sub)
        with open(os.path.join(root, top, ".hidden"), "w") as f:
            f.write("dot")
    os.chmod(os.path.join(root, "c_d", "s0", "f2.txt"), 0o444)
    # Paths of more than 260 characters, a name outside the Basic Multilingual Plane (a surrogate pair in
    # UTF-16), names that differ in letter case alone, and an empty folder.
    deep = os.path.join(root, "a b", *["long folder name %d %s" % (i, "x" * 40) for i in range(6)])
    os.makedirs(deep)
    for name in ("at the end.txt", "\U0001F600 smile.txt", "Case.txt", "case.txt"):
        with open(os.path.join(deep, name), "w") as f:
            f.write(name)
    os.makedirs(os.path.join(root, "c_d", "empty"))
    os.makedirs(os.path.join(root, ODD_DIR))
    for rel in ODD_FILES:
        with open(os.path.join(root, rel), "w") as f:
            f.write(rel)
    with open(os.path.join(root, "a b", "big file.bin"), "w") as f:
        f.truncate(5 * 2**30 + 3)  # sparse: a size beyond 32 bits
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            os.utime(os.path.join(dirpath, name), (BASE_TIME, BASE_TIME))
    # Times before 1970 and after 2038.
    os.utime(os.path.join(root, "a b", "s0", "f0.txt"), (-315619200, -315619200))
    os.utime(os.path.join(root, "a b", "s0", "f2.txt"), (4102444800, 4102444800))
    os.utime(root, (BASE_TIME, BASE_TIME))


def entries(root):
    """Every entry below the root, as relative paths with slashes, the root itself as the empty path."""
    found = {""}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            found.add(os.path.relpath(os.path.join(dirpath, name), root))
    return found


def change_tree(root):
    """Adds, modifies, deletes, renames across folders, turns a file into a folder and changes permissions.
    Returns the set of (change type, relative path) the next scan must report."""
    p = lambda rel: os.path.join(root, rel)
    with open(p("a b/s0/neu ü.txt"), "w") as f:
        f.write("new")
    os.makedirs(p("c_d/new dir%"))
    with open(p("c_d/new dir%/x_1.txt"), "w") as f:
        f.write("x")
    with open(p("é ü ß/s 1/f4.txt"), "a") as f:
        f.write("more")
    os.remove(p("日本 語/s0/f6.txt"))
    shutil.rmtree(p("日本 語/s_2%/deep ü"))
    os.rename(p("pct%41/s0/f8.txt"), p("a b/s 1/f8 moved.txt"))
    os.remove(p("c_d/s 1/f10.txt"))
    os.makedirs(p("c_d/s 1/f10.txt"))
    os.chmod(p("c_d/s_2%/f12.txt"), 0o600)  # the security text alone changes
    os.chmod(p("c_d/s_2%/f14.txt"), 0o444)  # read-only as well
    with open(p("odd/name."), "a") as f:
        f.write("more")
    return {
        ("Added", ""),
        ("Added", "a b/s0/neu ü.txt"), ("Modified", "a b/s0"),
        ("Added", "c_d/new dir%"), ("Added", "c_d/new dir%/x_1.txt"), ("Modified", "c_d"),
        ("Modified", "é ü ß/s 1/f4.txt"),
        ("Deleted", "日本 語/s0/f6.txt"), ("Modified", "日本 語/s0"),
        ("Deleted", "日本 語/s_2%/deep ü"), ("Modified", "日本 語/s_2%"),
        ("Deleted", "pct%41/s0/f8.txt"), ("Modified", "pct%41/s0"),
        ("Added", "a b/s 1/f8 moved.txt"), ("Modified", "a b/s 1"),
        ("CrossRename", "c_d/s 1/f10.txt"), ("Modified", "c_d/s 1"),
        ("Modified", "c_d/s_2%/f12.txt"), ("Modified", "c_d/s_2%/f14.txt"),
        ("Modified", "odd/name."),
    }


# --- Runs and their results -----------------------------------------------------------------------------------

LINE = re.compile(r"^ChangeType: (\w+), ItemType: ([DFL]), Mode: (\d+), MTime: (-?\d+), Size: (-?\d+), Path: (.*)$")


class Side:
    """One platform's scanner: how it names paths and how it is started."""

    def __init__(self, name, out, tree, path_of, sep, run):
        self.name, self.out, self.tree, self.path_of, self.sep, self._run = name, out, tree, path_of, sep, run
        os.makedirs(out, exist_ok=True)

    def volume_path(self, rel):
        """A folder of the volume that fset_dir stands for, as root paths and exclude folders name it."""
        return "C:\\" + rel.replace("/", "\\") if self.sep == "\\" else "/" + rel

    def config(self, label, db, root, exclude, usn=False):
        path = os.path.join(self.out, label + ".yaml")
        with open(path, "w", encoding="utf-8") as f:
            f.write("root_paths:\n  - '%s'\n" % self.volume_path(root))
            f.write("use_usn: %s\n" % ("true" if usn else "false"))
            f.write("fset_dir: '%s'\n" % self.path_of(self.tree))
            for key, name in (("results_file", label), ("log_file", "quillon.log"), ("db_file_path", db)):
                f.write("%s: '%s'\n" % (key, self.path_of(os.path.join(self.out, name))))
            f.write("scan_worker_count: 2\nresults_threshold: 50\nsqlite_n_conns: 2\nmax_go_cpus: 1\n")
            if exclude:
                folders = [self.volume_path(x[1:]) if x.startswith("/") else x for x in exclude["folders"]]
                f.write("filters:\n  exclude_folders:\n%s  exclude_extensions: '%s'\n"
                        % ("".join("    - '%s'\n" % x for x in folders), exclude["extensions"]))
        return path

    def start(self, label, db, root, exclude, usn=False):
        """Starts a standalone scan; returns a function that waits for it and returns its exit code."""
        return self._run(self.config(label, db, root, exclude, usn), label)

    def results(self, label):
        """The results file of a run as {(change type, relative path): (item type, mode, mtime, size)}."""
        files = glob.glob(os.path.join(self.out, label + "_*"))
        if not check(len(files) == 1, "%s %s: one results file" % (self.name, label), files):
            return {}
        return read_results(files[0], self.path_of(self.tree), self.sep, "%s %s" % (self.name, label))


def read_results(path, prefix, sep, what):
    """Results lines as {(change type, path below the prefix, with slashes): (item type, mode, mtime, size)}."""
    rows, strange = {}, []
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            m = LINE.match(line)
            if m is None or not (m.group(6) + sep).startswith(prefix + sep):
                strange.append(line)
                continue
            rel = m.group(6)[len(prefix) + 1:].replace(sep, "/")
            rows[(m.group(1), rel)] = (m.group(2), int(m.group(3)), int(m.group(4)), int(m.group(5)))
    check(not strange, what + ": every results line is well formed and names a path of the tree", strange[:5])
    return rows


def affinity_lists(marker):
    """The allowed-processor lists of the threads of every process whose command line holds the marker."""
    lists = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if marker not in f.read().decode("utf-8", "replace"):
                    continue
            for tid in os.listdir("/proc/%s/task" % pid):
                with open("/proc/%s/task/%s/status" % (pid, tid)) as f:
                    lists += re.findall(r"^Cpus_allowed_list:\s*(\S+)$", f.read(), re.M)
        except OSError:
            continue
    return lists


def added_on_windows(tree):
    """What a first scan by quillon.exe reports for every entry of the tree, from the Linux view of it."""
    rows = {}
    for rel in entries(tree):
        st = os.lstat(os.path.join(tree, rel))
        folder = st.st_mode & 0o170000 == 0o40000
        rows[("Added", rel)] = ("D" if folder else "F", windows_mode(st.st_mode), int(st.st_mtime),
                                0 if folder else st.st_size)
    return rows


def check_added(rows, tree, what):
    want = added_on_windows(tree)
    check(rows == want, what + ": one item per entry, as the Windows file system shows it from the Linux view",
          [(k, rows.get(k), want.get(k)) for k in sorted(set(rows) | set(want)) if rows.get(k) != want.get(k)][:5])


def windows_mode(posix_mode):
    """The system mode the Windows file system reports for an entry Wine shows from this POSIX mode: a folder
    or a file, read-only when no write bit is set."""
    mode = 0o40777 if posix_mode & 0o170000 == 0o40000 else 0o100666
    return mode & ~0o222 if posix_mode & 0o222 == 0 else mode


def last_value(log, key):
    values = re.findall(r"^level=\w+ ts=\S+ %s=(\S+)$" % key, log, re.M)
    return values[-1] if values else None


def check_run(win, native, label, expected):
    rows = win.results(label)
    check(set(rows) == expected, "Windows %s: the results are exactly the expected changes" % label,
          "missing %s, unexpected %s" % (sorted(expected - set(rows)), sorted(set(rows) - expected)))
    with open(os.path.join(win.out, "quillon.log"), encoding="utf-8") as f:
        log = f.read()
    check(log.rstrip().endswith('quillon="Exiting scanner process in 2 seconds..."') and
          re.search(r'quillon="Final Scan Results" TotalScanFiles=%d ' % len(rows), log) is not None,
          "Windows %s: the log ends with the final totals and the exit record" % label)
    if native is None:
        return rows, log
    theirs = native.results(label)
    check(set(theirs) == set(rows), "Windows and Linux %s: the same changes" % label,
          "Windows only %s, Linux only %s" % (sorted(set(rows) - set(theirs)), sorted(set(theirs) - set(rows))))
    differ = []
    for key in sorted(set(rows) & set(theirs)):
        (wtype, wmode, wmtime, wsize), (ltype, lmode, lmtime, lsize) = rows[key], theirs[key]
        if (wtype, wmode, wmtime, wsize) != (ltype, windows_mode(lmode), lmtime, lsize):
            differ.append((key, rows[key], theirs[key]))
    check(not differ, "Windows and Linux %s: the same item type, mapped mode, time and size" % label, differ)
    return rows, log


def check_private(win, label):
    """What quillon.exe wrote is private to its user: Wine turns the DACL it gives its files (the user, SYSTEM
    and the Administrators) into a Unix mode without bits for others, where the defaults would have them."""
    names = ["state.db", "state.db-wal", "state.db-shm", "state.db-lock", "quillon.log"]
    names += [os.path.basename(p) for p in glob.glob(os.path.join(win.out, label + "_*"))]
    modes = {n: os.stat(os.path.join(win.out, n)).st_mode & 0o777 if os.path.exists(os.path.join(win.out, n))
             else None for n in names}
    check(len(names) == 6 and all(m is not None and m & 0o007 == 0 for m in modes.values()),
          "Windows %s: the state map, its WAL, shared-memory and lock files, the results and the log are private"
          % label, {n: (oct(m) if m is not None else "missing") for n, m in modes.items()})


def check_state_map(win, tree):
    db = os.path.join(win.out, "state.db")
    query = lambda sql: subprocess.run(["sqlite3", db, sql], capture_output=True, text=True, check=False)
    ok = query("PRAGMA integrity_check;")
    check(ok.returncode == 0 and ok.stdout.strip() == "ok", "the state map of quillon.exe is a sound SQLite file",
          ok.stdout + ok.stderr)
    paths = query("SELECT path FROM statemap;")
    stored = set(paths.stdout.split("\n")[:-1]) if paths.returncode == 0 else set()
    want = {rel.replace("/", "\\") for rel in entries(tree)}
    check(stored == want and query("SELECT count(*) FROM logqueue;").stdout.strip() == "0",
          "the state map holds every entry of the tree by its server path and an empty transaction log",
          "missing %s, unexpected %s" % (sorted(want - stored)[:10], sorted(stored - want)[:10]))


# --- Backup mode ----------------------------------------------------------------------------------------------

def backup_mode(wine, uploader, exe_bat, tree, work):
    out = os.path.join(work, "backup")
    os.makedirs(out)

    def start(label, *extra):
        # The fake uploader appends "--backup <id> <port> <log> <bufsize>"; the wrapper runs quillon.exe through
        # cmd and exits with the code the batch file printed.
        base = os.path.join(out, label)
        cmd = [uploader, "--scanid", "e2e " + label, "--fset-dir", winpath(tree), "--root", "C:\\",
               "--db", winpath(base + ".db"), "--log", winpath(base + ".log"), "--out", base + ".txt",
               "--threshold", "50", *extra, "--", sys.executable, os.path.abspath(__file__), "--wrap", wine.work,
               exe_bat, base]
        started = time.monotonic()
        with open(base + ".stdout", "w") as summary:
            proc = subprocess.Popen(cmd, stdout=summary, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    env=wine.env)
        return lambda: (proc.wait(timeout=300), time.monotonic() - started)

    def read(label, ext):
        with open(os.path.join(out, label + ext), encoding="utf-8", errors="replace") as f:
            return f.read()

    # The vanishing uploader takes about 35 seconds: it runs beside the complete scan.
    vanish = start("vanish", "--vanish-after-register")
    full = start("full")
    rc, _ = full()
    summary = read("full", ".stdout")
    check(rc == 0 and "done_rc=0" in summary and "alive_after_done=yes" in summary,
          "backup mode: the fake uploader drives quillon.exe to done, which it outlives, then exit 0", summary)
    check_added(read_results(os.path.join(out, "full.txt"), winpath(tree), "\\", "backup mode"), tree,
                "backup mode")
    log = read("full", ".log")
    check('scanner-restsrv="Received done call from uploader ..."' in log and
          log.rstrip().endswith('quillon="Exiting scanner process in 2 seconds..."'),
          "backup mode: done, then the exit record")
    rc, took = vanish()
    log = read("vanish", ".log")
    check(rc == 1 and took >= 30 and log.count('quillon="Retrying PingUploader after 3 seconds"') == 10 and
          'quillon="Uploader is unreachable. Exiting."' in log,
          "backup mode: an uploader gone after registration ends quillon.exe with exit 1 after 11 failed pings",
          "rc %s after %.1f s" % (rc, took))


def wrap(prefix_work, bat, base):
    """Run by the fake uploader as quillon's command: quillon.exe through cmd, with the full exit code."""
    rc = Wine(prefix_work).run(bat, sys.argv[5:], base + ".wine.txt")
    return 1 if rc is None else rc


# --- Main -----------------------------------------------------------------------------------------------------

def main():
    exe = os.path.realpath(sys.argv[1])
    native_build = sys.argv[2] if len(sys.argv) > 2 else ""
    work = os.path.realpath(tempfile.mkdtemp(prefix="quillon-wine-"))
    wine = None
    try:
        tree = os.path.join(work, "tree")
        make_tree(tree)
        wine = Wine(work)
        wine.boot()
        shutil.copy(exe, os.path.join(work, "quillon.exe"))
        exe_bat = wine.batch("quillon", winpath(os.path.join(work, "quillon.exe")))

        def run_windows(config, label):
            proc, wait = wine.start(exe_bat, [winpath(config)], os.path.join(work, "wine-" + label + ".txt"))
            if label != "first":
                return wait
            # max_go_cpus 1: the process's threads are held to one processor by its affinity mask, which Wine
            # passes on to the Linux threads.
            seen = []
            while proc.poll() is None:
                seen.append(affinity_lists(winpath(os.path.join(work, "quillon.exe"))))
                time.sleep(0.1)
            if len(os.sched_getaffinity(0)) < 2:
                print("SKIP: the processor limit: this machine offers one processor")
            else:
                check(any(lists and all(re.fullmatch(r"\d+", x) for x in lists) for lists in seen),
                      "Windows first: max_go_cpus 1 holds every thread of quillon.exe to one processor",
                      [x for x in seen if x][-3:])
            return wait

        def run_native(config, label):
            with open(os.path.join(work, "native-" + label + ".txt"), "w") as out:
                proc = subprocess.Popen([native_quillon, config], stdout=out, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
            return lambda: proc.wait(timeout=300)

        win = Side("Windows", os.path.join(work, "win"), tree, winpath, "\\", run_windows)
        native_quillon = os.path.join(native_build, "scanner/cmd/quillon/quillon") if native_build else ""
        native = None
        if os.access(native_quillon, os.X_OK):
            native = Side("Linux", os.path.join(work, "linux"), tree, lambda p: p, "/", run_native)
        else:
            print("SKIP: the comparison with Linux: no native quillon in the plain build '%s'" % native_build)

        def scan(label, db="state.db", root="", exclude=None, usn=False):
            sides = [s for s in (native, win) if s]
            waits = [s.start(label, db, root, exclude, usn) for s in sides]
            for side, wait in zip(sides, waits):
                rc = wait()
                check(rc == 0, "%s %s: exit 0" % (side.name, label), rc)

        scan("first")
        check_private(win, "first")  # before the native sqlite3 below removes the WAL and shared-memory files
        rows, _ = check_run(win, native, "first", {("Added", rel) for rel in entries(tree)})
        check_added(rows, tree, "Windows first")
        odd_want = {key: row for key, row in added_on_windows(tree).items() if key[1] in ODD}
        check({key: row for key, row in rows.items() if key[1] in ODD} == odd_want,
              "Windows first: names ending in a dot or a space and device names are scanned as the files they name",
              [(key, rows.get(key), want) for key, want in sorted(odd_want.items()) if rows.get(key) != want])
        check_state_map(win, tree)

        scan("second")
        rows, _ = check_run(win, native, "second", {("Added", "")})
        check(not [key for key in rows if key[1] in ODD],
              "Windows second: names ending in a dot or a space and device names are neither Deleted nor Added",
              sorted(key for key in rows if key[1] in ODD))

        expected = change_tree(tree)
        scan("third")
        rows, log = check_run(win, native, "third", expected)
        check(rows.get(("Modified", "c_d/s_2%/f12.txt"), (None, 0))[1:3] == (0o100666, BASE_TIME) and
              last_value(log, "ACLChangeOnly") == "1",
              "Windows third: a chmod that keeps the file writable is a change of the security descriptor alone")
        check(rows.get(("Modified", "c_d/s_2%/f14.txt"), (None, 0))[1] == 0o100444,
              "Windows third: a chmod that removes every write bit makes the file read-only")
        check_state_map(win, tree)

        # A narrower file set in a new state map: one root folder, an absolute and a relative exclude folder
        # (a wildcard in it) and an extension pattern, each named the way its platform names them.
        exclude = {"folders": ["/c_d/s 1", "deep*"], "extensions": "*.DAT; *.bin"}
        scan("filtered", db="filtered.db", root="c_d", exclude=exclude)
        eligible = {rel for rel in entries(tree) if
                    (rel in ("", "c_d") or rel.startswith("c_d/")) and not (rel + "/").startswith("c_d/s 1/") and
                    not any(part.startswith("deep") for part in rel.split("/")) and
                    not rel.lower().endswith((".dat", ".bin"))}
        check_run(win, native, "filtered", {("Added", rel) for rel in eligible})

        # use_usn where the volume's change journal cannot be read (Wine has none; Linux neither): the service
        # answers the start with a journal error, the scan goes ahead as a folder walk and completes, and no
        # journal position is kept, so the next run falls back the same way.
        usn_rx = r'quillon="USN journal not usable, scanning as a folder walk" RC=4 '
        scan("usn", db="usn.db", usn=True)
        _, log = check_run(win, native, "usn", {("Added", rel) for rel in entries(tree)})
        check(len(re.findall(usn_rx, log)) == 1,
              "Windows usn: the journal error is reported and the scan walks the folders")
        scan("usn-again", db="usn.db", usn=True)
        _, log = check_run(win, native, "usn-again", {("Added", "")})
        check(len(re.findall(usn_rx, log)) == 2 and not os.path.exists(os.path.join(win.out, "usn.db-usn")),
              "Windows usn-again: no journal position was kept, the second run falls back the same way")

        uploader = os.path.join(native_build, "scanner/cmd/quillon/quillon_fake_uploader") if native_build else ""
        if os.access(uploader, os.X_OK):
            backup_mode(wine, uploader, exe_bat, tree, work)
        else:
            print("SKIP: backup mode: no quillon_fake_uploader in the plain build '%s'" % native_build)
    finally:
        if wine:
            wine.close()
        if failed == 0:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept for inspection: " + work)
    print("quillon.exe under Wine: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--wrap":
        sys.exit(wrap(sys.argv[2], sys.argv[3], sys.argv[4]))
    sys.exit(main())
