#!/usr/bin/env python3
"""The benchmark's view of Korvel's events, kept cheap so that the waiting
takes little of the processor the measured run needs.

  events.py stamp                    copies stdin to stdout, each line prefixed
                                     with the time it arrived (seconds)
  events.py sync-idle FILE FROM      waits in the stamped FILE, after line FROM,
                                     for the first idle status; prints the
                                     seconds from the second status to it
  events.py saved-idle FILE FROM T   waits after line FROM for a cycle to start
                                     ("syncing") and end "idle"; prints its
                                     end - T
  events.py backup-done FILE FROM T  waits after line FROM for the first backup
                                     event in which, once a run has been seen,
                                     every source is "ok"; prints its time - T
Waiting ends with an error after two hours, or at a failed state.
"""
import json
import sys
import time

FAILED_SYNC = ('"state":"error"', '"state":"offline"', '"state":"warning"', '"state":"login"')


def stamp():
    out = sys.stdout
    for line in iter(sys.stdin.readline, ""):
        out.write(f"{time.time():.6f} {line}")
        out.flush()


def follow(path, skip):
    """Yields (time, record text) for each whole line after the first `skip`."""
    deadline = time.time() + 7200
    seen = 0
    pending = ""
    with open(path, encoding="utf-8") as f:
        while time.time() < deadline:
            chunk = f.read()
            if not chunk:
                time.sleep(0.05)
                continue
            pending += chunk
            *lines, pending = pending.split("\n")
            for line in lines:
                seen += 1
                if seen > skip and line:
                    at, record = line.split(" ", 1)
                    yield float(at), record
    sys.exit("no end after two hours")


def sync_idle(path, skip):
    statuses = 0
    start = None
    for at, record in follow(path, skip):
        if '"event":"status"' not in record:
            continue
        statuses += 1
        if statuses == 2:
            start = at
        if '"state":"idle"' in record:
            print(at - (start if start is not None else at))
            return
        if any(state in record for state in FAILED_SYNC):
            sys.exit("the sync failed: " + record)


def saved_idle(path, skip, began):
    started = False
    for at, record in follow(path, skip):
        if '"event":"status"' not in record:
            continue
        started = started or '"state":"syncing"' in record
        if started and '"state":"idle"' in record:
            print(at - began)
            return
        if any(state in record for state in FAILED_SYNC):
            sys.exit("the sync failed: " + record)


def backup_done(path, skip, began):
    ran = False
    for at, record in follow(path, skip):
        if '"event":"backup"' not in record:
            continue
        sources = json.loads(record)["payload"]["sources"]
        ran = ran or any(s["state"] == "running" for s in sources)
        if ran and sources and all(s["state"] == "ok" for s in sources):
            print(at - began)
            return
        if any(s["state"] in ("error", "warning", "offline") for s in sources):
            sys.exit("the backup stopped: " + record)


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "stamp":
        stamp()
    elif command == "sync-idle":
        sync_idle(args[0], int(args[1]))
    elif command == "saved-idle":
        saved_idle(args[0], int(args[1]), float(args[2]))
    elif command == "backup-done":
        backup_done(args[0], int(args[1]), float(args[2]))
    else:
        sys.exit("usage: events.py stamp | sync-idle FILE FROM | saved-idle FILE FROM T | backup-done FILE FROM T")
