"""The system's own files through the engine, judged by their formats' readers.

    python3 system_files.py ENGINE_SCAN BASES JOBS WORK ROOT...

Scans every regular file under the roots (links not followed) with
engine_scan -r, in JOBS processes, and prints how many files read as what
(corrupted, not completely checked, ...). Every file the engine reads as
corrupted is judged by the readers of its format, found by `file`: unzip -t
and 7z t for a ZIP (a JAR), gzip -t for a GZIP, tar t for a TAR. A file they
read whole, or one that `file` names no archive at all, is a file the engine
calls corrupted and its readers intact: listed, and counted against the
target of none. Exits 1 when there is any.
"""
import collections
import os
import subprocess
import sys
import time


def regular_files(roots):
    for root in roots:
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    yield path


def run(command):
    return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


# The readers of each format, by what `file` says of it; each a command
# that exits 0 when it reads the file whole.
READERS = (
    (("zip archive", "java archive", "jar file"), (["unzip", "-tqq"], ["7z", "t", "-bd"])),
    (("gzip compressed",), (["gzip", "-t"],)),
    (("tar archive",), (["tar", "tf"],)),
)


def judge(path):
    """The format `file` names and whether its readers read the file whole
    (True also for a file `file` names no archive)."""
    kind = subprocess.run(["file", "-b", path], stdout=subprocess.PIPE, text=True).stdout.strip()
    for names, readers in READERS:
        if any(name in kind.lower() for name in names):
            return kind, all(run(reader + [path]) == 0 for reader in readers)
    return kind, True


def main():
    engine_scan, bases, jobs, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    files = sorted(regular_files(sys.argv[5:]))
    lists = []
    for job in range(jobs):
        path = os.path.join(work, "system-files.%d" % job)
        with open(path, "w") as out:
            out.write("".join(f + "\n" for f in files[job::jobs]))
        lists.append(path)
    start = time.monotonic()
    processes = [subprocess.Popen([engine_scan, "-r", bases, "@" + path], stdout=subprocess.PIPE, text=True)
                 for path in lists]
    outputs = [p.communicate()[0] for p in processes]
    seconds = time.monotonic() - start
    if any(p.returncode != 0 for p in processes):
        sys.exit("engine_scan failed")
    reports = collections.defaultdict(list)
    size = 0
    for output in outputs:
        for line in output.splitlines():
            if line.startswith("files="):
                size += int(dict(item.split("=") for item in line.split())["bytes"])
                continue
            kind, rest = line.split(" ", 1)
            path, _, inside = rest.partition("\t")
            reports[kind].append((path, inside))
    print("%d files, %.1f MB, in %.0f s (%d processes)" % (len(files), size / 1e6, seconds, jobs))
    for kind in ("corrupted", "incomplete", "unsupported", "piece", "protected", "other"):
        print("%-12s %6d" % (kind, len(reports[kind])))
    intact = []
    for path, inside in reports["corrupted"]:
        kind, whole = judge(path)
        if whole:
            intact.append((path, inside, kind))
    for path, inside, kind in intact:
        print("corrupted, but its readers read it whole: %s (%s)%s" %
              (path, kind, "" if inside in ("", path) else "\n    in " + inside))
    for kind in ("incomplete", "unsupported", "piece"):
        for path, inside in reports[kind][:20]:
            print("%s: %s%s" % (kind, path, "" if inside in ("", path) else "\n    in " + inside))
    print("corrupted that the readers call intact: %d (target 0)" % len(intact))
    sys.exit(1 if intact else 0)


if __name__ == "__main__":
    main()
