"""`gepa run --config F` of the stand-in runtime: one bounded GEPA run, done at once.

From F's [run] run_id and output_dir it records the run's canonical events where its `gepa
service` pages them (GEPA_HOME/fake-runs/{run id}.jsonl), writes events.jsonl, best_candidate.json,
result_manifest.json, candidate_registry.json and proposer_workspaces/generation_1 into
{output_dir}/{run id}, and exits 0. The proposer workspace is moved into place last, just
before the exit. The scenario file beside GEPA_HOME (see service.py) steers it with "run":

  "exit1"          one event recorded, a line on stderr, exit code 1
  "never_indexed"  nothing recorded; sleeps until killed
  "slow"           events recorded, then sleeps until killed
  "ignore_sigterm" as "slow", with SIGTERM ignored
  "hide_tail"      only the first event is recorded for the service; events.jsonl has them all
                   (written only at the end)
  "burst"          "burst_events" events (default 10000) recorded at once, then done as usual
  "sigkill"        one event recorded, a line on stderr, then the process kills itself (SIGKILL)
  "fail_at_end"    every event recorded and in events.jsonl, a line on stderr, exit code 1
and with "stderr" a text the run writes on stderr first, before anything else. With "finish_event"
true the run's last event is the runtime's own "gepa.run.finished" {"status": "completed"}. With
"late_member" true the run leaves a process in its group that, when it is ended (SIGTERM), adds
the event "{run id}:runtime:late" to events.jsonl and exits, as a helper that writes its record on
the way out does; the run goes on only once that process is ready. Except for
"hide_tail", events.jsonl holds all of the run's events from the moment they are recorded, as the
runtime's own record of its run does. With "session_helper" true the run starts a helper in a
session of its own (as Python's start_new_session does), whose process id it writes to HELPER_PID in
the run folder; the helper adds an event "{run id}:helper:{n}" to events.jsonl every 10 ms until it
is killed.

and with "leak" (texts in hexadecimal: keys a careless process saw) it prints them on its standard
output and error and puts them, as values and as object keys, into its events (one carries them
in its error), its best candidate and its proposer's response and stream.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import tomllib

from orvex_optimizers.service import load_scenario


def canonical_event(run_id, n, kind, delta):
    return {
        "schema_version": "optimizer_event.v1",
        "event_id": f"{run_id}:runtime:{n}",
        "sequence_number": n,
        "optimizer_run_id": run_id,
        "algorithm_id": "gepa",
        "type": kind,
        "occurred_at": "2026-01-01T00:00:%02dZ" % (n % 60),
        "delta": delta,
    }


def canonical_events(run_id, leaks=()):
    kinds = [
        ("gepa.generation.started", {"generation": 1}),
        ("gepa.candidate.evaluated", {"generation": 1, "candidateId": "cand-1", "score": 0.72}),
        ("gepa.generation.completed", {"generation": 1, "bestScore": 0.72}),
    ]
    events = [canonical_event(run_id, n, kind, delta) for n, (kind, delta) in enumerate(kinds, start=1)]
    if leaks:
        for event in events:
            event["delta"] = dict(event["delta"], note="saw " + " ".join(leaks), **{text: 1 for text in leaks})
        events[1]["error"] = {"message": "proposer failed with " + " ".join(leaks)}
    return events


def burst_events(run_id, count):
    return [
        canonical_event(run_id, n, "gepa.candidate.evaluated",
                        {"generation": 1, "candidateId": f"cand-{n % 7}", "score": (n % 100) / 100})
        for n in range(1, count + 1)
    ]


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(value, handle)


def write_events_file(run_dir, events):
    temporary = os.path.join(run_dir, "events.jsonl.tmp")
    with open(temporary, "w", encoding="utf-8") as handle:
        for event in events:
            handle.write(json.dumps(event) + "\n")
    os.replace(temporary, os.path.join(run_dir, "events.jsonl"))


LATE_MEMBER = '''
import json, os, signal, sys, time
path, event = sys.argv[1], sys.argv[2]
def finish(*_):
    with open(path, "a", encoding="utf-8") as handle:
        handle.write(event + "\\n")
    os._exit(0)
signal.signal(signal.SIGTERM, finish)
print("ready", flush=True)
while True:
    time.sleep(60)
'''


def leave_late_member(run_dir, run_id, sequence):
    """Starts the process of the run's group that writes its event only when it is ended."""
    event = canonical_event(run_id, sequence, "gepa.member.flushed", {"note": "written on the way out"})
    event["event_id"] = f"{run_id}:runtime:late"
    member = subprocess.Popen(
        [sys.executable, "-c", LATE_MEMBER, os.path.join(run_dir, "events.jsonl"), json.dumps(event)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    member.stdout.readline()


SESSION_HELPER = '''
import json, os, sys, time
path, run_id = sys.argv[1], sys.argv[2]
n = 0
while True:
    n += 1
    event = {"schema_version": "optimizer_event.v1", "event_id": f"{run_id}:helper:{n}", "sequence_number": n,
             "optimizer_run_id": run_id, "algorithm_id": "gepa", "type": "gepa.helper.note",
             "occurred_at": "2026-01-01T00:00:00Z", "delta": {"note": n}}
    with open(path, "a", encoding="utf-8") as handle:
        handle.write(json.dumps(event) + "\\n")
    time.sleep(0.01)
'''


def leave_session_helper(run_dir, run_id):
    """Starts the helper that leaves the run's group and session and writes on into its folder."""
    helper = subprocess.Popen([sys.executable, "-c", SESSION_HELPER, os.path.join(run_dir, "events.jsonl"), run_id],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    pid_file = os.path.join(run_dir, "HELPER_PID")
    with open(pid_file + ".tmp", "w", encoding="utf-8") as handle:
        handle.write(str(helper.pid))
    os.replace(pid_file + ".tmp", pid_file)


def sleep_forever():
    while True:
        time.sleep(60)


def run(args):
    if len(args) != 2 or args[0] != "--config":
        sys.stderr.write("gepa run: usage: gepa run --config FILE\n")
        return 2
    with open(args[1], "rb") as handle:
        config = tomllib.load(handle)
    run_id = config["run"]["run_id"]
    run_dir = os.path.join(config["run"]["output_dir"], run_id)
    gepa_home = os.environ.get("GEPA_HOME", "")
    scenario = load_scenario(gepa_home).get("run", "")
    if scenario == "ignore_sigterm":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    os.makedirs(run_dir, exist_ok=True)
    if load_scenario(gepa_home).get("stderr"):
        sys.stderr.write(load_scenario(gepa_home)["stderr"])
        sys.stderr.flush()

    leaks = [bytes.fromhex(text).decode() for text in load_scenario(gepa_home).get("leak", [])]
    for text in leaks:
        print(f"careless: {text}", flush=True)
        sys.stderr.write(f"careless: {text}\n")
    events = canonical_events(run_id, leaks)
    if scenario == "burst":
        events = burst_events(run_id, int(load_scenario(gepa_home).get("burst_events", 10000)))
    if load_scenario(gepa_home).get("finish_event"):
        events.append(canonical_event(run_id, len(events) + 1, "gepa.run.finished", {"status": "completed"}))
    if scenario == "never_indexed":
        sleep_forever()
    indexed = events[:1] if scenario in ("exit1", "hide_tail", "sigkill") else events
    store = os.path.join(gepa_home, "fake-runs")
    os.makedirs(store, exist_ok=True)
    temporary = os.path.join(store, run_id + ".jsonl.tmp")
    with open(temporary, "w", encoding="utf-8") as handle:
        for event in indexed:
            handle.write(json.dumps(event) + "\n")
    os.replace(temporary, os.path.join(store, run_id + ".jsonl"))
    if scenario != "hide_tail":
        write_events_file(run_dir, events)
    if load_scenario(gepa_home).get("late_member"):
        leave_late_member(run_dir, run_id, len(events) + 1)
    if load_scenario(gepa_home).get("session_helper"):
        leave_session_helper(run_dir, run_id)
    if scenario in ("exit1", "fail_at_end"):
        sys.stderr.write(f"gepa run: task service crashed for {run_id}\n")
        return 1
    if scenario == "sigkill":
        sys.stderr.write(f"gepa run: out of memory in {run_id}\n")
        sys.stderr.flush()
        os.kill(os.getpid(), signal.SIGKILL)
    if scenario in ("slow", "ignore_sigterm"):
        sleep_forever()

    write_events_file(run_dir, events)
    best = {"candidate_id": "cand-1", "score": 0.72, "prompt": "Classify the intent." + "".join(" " + t for t in leaks)}
    write_json(os.path.join(run_dir, "best_candidate.json"), dict(best, **{text: 1 for text in leaks}))
    write_json(os.path.join(run_dir, "result_manifest.json"), {"run_id": run_id, "best_candidate_id": "cand-1", "generations": 1})
    write_json(os.path.join(run_dir, "candidate_registry.json"), [{"candidate_id": "cand-1", "score": 0.72, "status": "accepted"}])
    staging = os.path.join(run_dir, ".staging_generation_1")
    artifacts = os.path.join(staging, ".agent_artifacts")
    os.makedirs(artifacts, exist_ok=True)
    response = {"proposals": ["Classify the banking intent."], "reasoning": "tighter wording"}
    if leaks:
        response["manifest"] = {"critique": "saw " + " ".join(leaks), "evidence": {text: 1 for text in leaks}}
        response["usage"] = {text: 1 for text in leaks}
    write_json(os.path.join(artifacts, "opencode_response.json"), response)
    with open(os.path.join(artifacts, "opencode_sse_events.jsonl"), "w", encoding="utf-8") as handle:
        item = {"type": "agentMessage", "id": "m1", "text": "Proposed one prompt." + "".join(" " + t for t in leaks),
                "phase": "final_answer"}
        handle.write(json.dumps({"method": "item/completed", "params": {"item": item}, "emittedAtMs": 1767225600000}) + "\n")
    workspaces = os.path.join(run_dir, "proposer_workspaces")
    os.makedirs(workspaces, exist_ok=True)
    shutil.move(staging, os.path.join(workspaces, "generation_1"))
    return 0
