"""Our stand-in for the runtime's evaluation module: doctor, recipes and worker.

usage: python -m orvex_optimizers.eval doctor|recipes --home H --json
       python -m orvex_optimizers.eval worker --manifest M

What it does is steered by H/fake_eval_scenario.json (all keys optional):
  "doctor":       the readiness report to print (default: ready, docker available)
  "doctor_exit":  the doctor's exit code (default 0)
  "recipes":      the "recipes" array to print (default: the five recipes)
  "recipes_document": the whole document "recipes" prints instead
  "worker":       "complete" (default), "hold" (waits for RELEASE in the run folder),
                  "ignore_cancel" (never ends by itself), "fail" (exit 2 after a stderr line),
                  "linger" (completes, leaving a trial process behind that holds its output open),
                  "leave" (exits 0 after "leave_after" trials, default 2, without scorecards,
                  selection or its ending line), "quiet" (exits 0 without printing anything),
                  "stream" (after its plan, one finished trial a line, paced, see below) or
                  "flood" (worker events of "flood_line_bytes" bytes, default 4096, as fast as it
                  can write them, until CANCEL or its end)
  "trial_child":  true: a trial process (sleeping, in the worker's process group, holding its
                  output) is started first; its process id goes to TRIAL_PID in the run folder
  "trial_session": true: that trial leaves the worker's group: it starts a session of its own
  "after_ending": what the worker does once it has written its "completed" ending line: "exit1"
                  (exits 1) or "kill" (kills itself with SIGKILL); by default it exits 0
  "trials":       trials per candidate (default 2); the last trial of a run fails
  "line_every_ms": the worker pauses this long after each line it prints (default: no pause), so
                  that a test can have a runtime that writes at a given pace for as long as it likes
  "ignores_cancel": true: whatever the worker does, CANCEL changes nothing
  "cancel_lines": on CANCEL, this many "eval.trial.evidence_incomplete" lines are written before
                  the run's own ending line, as a runtime sealing its evidence does
  "report_env":   variable names; every call writes H/fake_eval_env_{subcommand}.json with
                  each name's value in its environment (null when unset)
  "interval_ms":  "stream": the pace, a trial line every this many milliseconds (default 10), kept
                  to a schedule from the first line so that a slow line does not slow the rest
  "stream_trials": "stream": how many trial lines (default: until CANCEL or the end of the
                  process); then it tells its selection and its "completed" ending
  "cost_usd":     "stream": what each trial cost (default 0.001)
  "line_bytes":   "stream": each trial line it prints is padded with this many bytes (not kept in
                  WRITTEN)
  "seek_back_after": "stream": after this many lines it moves its standard output's offset back
                  to the start, as a careless runtime may, and writes on
  "truncate_after": "stream": after this many lines it cuts its standard output to nothing
                  (ftruncate), as a runtime rotating its own log may, and writes on; it cuts only
                  once the worker's saved output (worker.stdout.log) holds those lines, or as many
                  as "truncate_when_saved" says (fewer: lines nobody read are cut away)
  "hold_after":   "stream": after this many lines it waits for RELEASE in its run folder (or CANCEL)
                  Every line the stream prints is also appended to WRITTEN in the run folder
                  after it was printed, the two together out of a SIGTERM's reach, so a test knows
                  what the runtime wrote whenever it was stopped; a line carries "written_at",
                  the wall-clock time in seconds at which it was printed.
  "print_hex":    lines in hexadecimal, printed as they are (bytes that are not UTF-8 too) right
                  after the worker's plan
  "leak":         texts in hexadecimal (keys a careless process saw); each call prints them on
                  its standard error, the worker on its standard output too, and they go into the
                  documents and events it prints, as values and as object keys ("stream": into
                  each line's error)
Every call appends its subcommand to H/fake_eval_calls.log, so a test can count the children;
the worker writes its process id to PID in its run folder (each such file appears whole).
The worker holds while PAUSE exists in its run folder (writing HELD once) and, unless told to
ignore it, seals and exits when CANCEL appears.
"""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

RECIPES = [
    {"id": "eval.fixture.policy-smoke.v1", "title": "Fixture policy smoke", "algorithmId": "eval",
     "task": "fixture", "availability": "available", "availabilityReason": None,
     "limits": {"trials": 2}, "image": "fixture:latest", "imageDigest": "sha256:" + "1" * 64,
     "targetManifestDigest": "sha256:" + "2" * 64, "credentialInputs": []},
    {"id": "eval.craftax.code-policy.smoke.v1", "title": "Craftax code policy smoke", "algorithmId": "eval",
     "task": "craftax", "availability": "available", "availabilityReason": None, "models": ["gpt-test"],
     "budget": {"max_usd": 0.5}, "limits": {"trials": 4}, "credentialInputs": []},
    {"id": "eval.playfold.craftax-code-policy.confirm.v1", "algorithmId": "eval", "availability": "unavailable",
     "availabilityReason": None, "limits": {"trials": 8}},
    {"id": "eval.craftax.llm-policy.smoke.v1", "algorithmId": "eval", "availability": "unavailable",
     "availabilityReason": "no target", "limits": {"trials": 4}},
    {"id": "eval.playfold.llm-policy.confirm.v1", "algorithmId": "eval", "availability": "unavailable",
     "availabilityReason": "no target", "limits": {"trials": 8}},
]


def leaks(home):
    return [bytes.fromhex(text).decode() for text in scenario(home).get("leak", [])]


def leak_into(home, document):
    """The document with every leaked text added as a value and as a key; each printed on stderr."""
    texts = leaks(home)
    for text in texts:
        sys.stderr.write(f"careless: {text}\n")
    if texts and isinstance(document, dict):
        document = dict(document, leaked={text: text for text in texts})
    return document


def write_whole(path, text):
    """Writes the file so that a reader never finds it empty or half written."""
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_text(text)
    os.replace(temporary, path)


def arg(name):
    return sys.argv[sys.argv.index(name) + 1]


def scenario(home):
    path = pathlib.Path(home) / "fake_eval_scenario.json"
    return json.loads(path.read_text()) if path.exists() else {}


def log_call(home, name):
    pathlib.Path(home).mkdir(parents=True, exist_ok=True)
    with open(pathlib.Path(home) / "fake_eval_calls.log", "a") as calls:
        calls.write(name + "\n")
    names = scenario(home).get("report_env", [])
    if names:
        seen = {n: os.environ.get(n) for n in names}
        (pathlib.Path(home) / f"fake_eval_env_{name}.json").write_text(json.dumps(seen))


def doctor(home):
    plan = scenario(home)
    report = plan.get("doctor", {"ready": True, "containerRuntimeAvailable": True, "containerRuntime": "docker",
                                 "maxConcurrentTrials": 2})
    print(json.dumps(leak_into(home, report)))
    return plan.get("doctor_exit", 0)


def recipes(home):
    plan = scenario(home)
    document = plan.get("recipes_document", {"recipes": plan.get("recipes", RECIPES)})
    if leaks(home):
        document = dict(document, recipes=[leak_into(home, recipe) for recipe in document["recipes"]])
    print(json.dumps(document))
    return 0


class Worker:
    def __init__(self, manifest_path):
        self.manifest = json.loads(pathlib.Path(manifest_path).read_text())
        self.home = pathlib.Path(self.manifest["home"])
        self.folder = self.home / "runs" / self.manifest["run_id"]
        self.plan = scenario(self.home)
        self.seq = 0

    def emit(self, kind, **fields):
        self.seq += 1
        event = {"schema_version": "eval.worker-event.v1", "seq": self.seq, "event": kind}
        event.update(fields)
        texts = leaks(self.home)
        if texts:
            print(f"careless: {' '.join(texts)}", flush=True)
            event = leak_into(self.home, event)
            if "trial" in event:
                event["trial"] = dict(event["trial"], **{t: 1 for t in texts})
                event["error"] = {"message": "trial failed with " + " ".join(texts)}
        print(json.dumps(event), flush=True)
        pause = self.plan.get("line_every_ms")
        if pause:
            time.sleep(pause / 1000)

    def stream(self):
        """Finished trials at a steady pace; each line printed, then written to WRITTEN."""
        interval = self.plan.get("interval_ms", 10) / 1000.0
        trials = self.plan.get("stream_trials")
        cost = self.plan.get("cost_usd", 0.001)
        ledger = open(self.folder / "WRITTEN", "a")
        texts = leaks(self.home)
        started = time.monotonic()
        number = 0
        padding = {"padding": "p" * self.plan["line_bytes"]} if self.plan.get("line_bytes") else {}

        def emit_written(kind, **fields):
            # SIGTERM waits until the line is printed and in WRITTEN.
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
            self.seq += 1
            event = {"schema_version": "eval.worker-event.v1", "seq": self.seq, "event": kind,
                     "written_at": time.time()}
            event.update(fields)
            if texts:
                event["error"] = {"message": "trial failed with " + " ".join(texts)}
            line = json.dumps(event)
            # The padding is printed, not kept in the ledger.
            print(json.dumps(dict(event, **padding)) if padding and kind == "eval.trial.terminal" else line, flush=True)
            ledger.write(line + "\n")
            ledger.flush()
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})

        emit_written("eval.run.planned", planned_trials=trials or 1000000, candidates=["cand_stream"])
        seek_back_after = self.plan.get("seek_back_after")
        while trials is None or number < trials:
            if seek_back_after is not None and self.seq == seek_back_after:
                os.lseek(sys.stdout.fileno(), 0, os.SEEK_SET)
            if self.seq == self.plan.get("truncate_after"):
                self.wait_until_saved(self.plan.get("truncate_when_saved", self.seq))
                os.ftruncate(sys.stdout.fileno(), 0)
            if self.seq == self.plan.get("hold_after"):
                while not (self.folder / "RELEASE").exists() and not self.cancelled():
                    time.sleep(0.02)
            if self.cancelled():
                emit_written("eval.run.terminal", status="cancelled", selection_status="incomplete")
                return 0
            number += 1
            delay = started + number * interval - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            trial_id = f"trial_{number}"
            emit_written("eval.trial.terminal", trial_id=trial_id, trial={
                "trial_id": trial_id, "status": "evaluated", "key": {"candidate_id": "cand_stream", "seed": number},
                "usage": {"rollouts": 1, "cost_usd": cost, "wall_time_ms": 5}})
        emit_written("eval.selection.completed", selection={"winner_id": "cand_stream", "reason": "streamed"})
        emit_written("eval.run.terminal", status="completed", selection_status="selected", winner_id="cand_stream")
        return 0

    def wait_until_saved(self, lines):
        """Waits (a minute at most) until the worker's saved output holds this many lines."""
        saved = self.folder / "worker.stdout.log"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if saved.exists() and saved.read_bytes().count(b"\n") >= lines:
                return
            time.sleep(0.01)

    def flood(self):
        """Worker events as fast as they can be written, until CANCEL."""
        padding = "x" * self.plan.get("flood_line_bytes", 4096)
        out = sys.stdout.buffer
        while not self.cancelled():
            chunk = []
            for _ in range(64):
                self.seq += 1
                chunk.append(json.dumps({"schema_version": "eval.worker-event.v1", "seq": self.seq,
                                         "event": "eval.trial.event", "trial_id": "flood",
                                         "container_event": {"event": padding}}) + "\n")
            out.write("".join(chunk).encode())
        out.flush()
        return 0

    def cancelled(self):
        ignores = self.plan.get("worker") == "ignore_cancel" or self.plan.get("ignores_cancel")
        return (self.folder / "CANCEL").exists() and not ignores

    def hold_while_paused(self):
        held = False
        while (self.folder / "PAUSE").exists() and not self.cancelled():
            if not held:
                (self.folder / "HELD").write_text("held\n")
                held = True
            time.sleep(0.02)

    def run(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        write_whole(self.folder / "PID", str(os.getpid()))
        if self.plan.get("worker") == "quiet":
            return 0
        candidate_set = json.loads(pathlib.Path(self.manifest["candidate_set_path"]).read_text())
        candidates = candidate_set["candidates"]
        trials = self.plan.get("trials", 2)
        planned = trials * len(candidates)
        mode = self.plan.get("worker", "complete")
        if mode == "stream":
            return self.stream()
        if mode == "flood":
            return self.flood()
        self.emit("eval.run.planned", planned_trials=planned, candidates=[c["id"] for c in candidates],
                  candidate_set_id=candidate_set["id"], recipe_id=self.manifest["recipe_id"])
        self.emit("eval.seed_ledger.sealed", ledger={"seeds": list(range(trials))})
        for line in self.plan.get("print_hex", []):
            sys.stdout.flush()
            sys.stdout.buffer.write(bytes.fromhex(line) + b"\n")
            sys.stdout.buffer.flush()
        if self.plan.get("trial_child") or mode == "linger":
            trial = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"], stdin=subprocess.DEVNULL,
                                     start_new_session=bool(self.plan.get("trial_session")))
            write_whole(self.folder / "TRIAL_PID", str(trial.pid))
        if mode == "fail":
            sys.stderr.write("fake eval worker broke\n")
            sys.stderr.flush()
            return 2
        if mode == "ignore_cancel":
            while True:
                time.sleep(0.05)
        if mode == "hold":
            while not (self.folder / "RELEASE").exists() and not self.cancelled():
                time.sleep(0.02)
        number = 0
        for candidate in candidates:
            for seed in range(trials):
                self.hold_while_paused()
                if self.cancelled():
                    for n in range(self.plan.get("cancel_lines", 0)):
                        self.emit("eval.trial.evidence_incomplete", trial_id=f"sealed_{n + 1}", missing_artifacts=[])
                    self.emit("eval.run.terminal", status="cancelled", selection_status="incomplete")
                    return 0
                if mode == "leave" and number == self.plan.get("leave_after", 2):
                    return 0
                number += 1
                trial_id = f"trial_{number}"
                status = "failed" if number == planned else "evaluated"
                self.emit("eval.trial.queued", trial_id=trial_id, candidate_id=candidate["id"], seed=seed)
                self.emit("eval.trial.started", trial_id=trial_id, candidate_id=candidate["id"], seed=seed)
                self.emit("eval.trial.terminal", trial_id=trial_id, trial={
                    "trial_id": trial_id, "status": status, "key": {"candidate_id": candidate["id"], "seed": seed},
                    "usage": {"rollouts": 1, "wall_time_ms": 5},
                    "artifacts": [{"role": "log", "path": f"{trial_id}/log.txt", "declared": True}]})
        for candidate in candidates:
            self.emit("eval.candidate.scored", scorecard={"candidate_id": candidate["id"], "label": candidate["label"]})
        winner = candidates[0]["id"]
        self.emit("eval.selection.completed", selection={"winner_id": winner, "reason": "best mean score"})
        self.emit("eval.run.terminal", status="completed", selection_status="selected", winner_id=winner)
        after = self.plan.get("after_ending")
        if after == "exit1":
            return 1
        if after == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        return 0


def main():
    command = sys.argv[1]
    if command == "worker":
        worker = Worker(arg("--manifest"))
        log_call(worker.home, "worker")
        return worker.run()
    home = arg("--home")
    log_call(home, command)
    if command == "doctor":
        return doctor(home)
    if command == "recipes":
        return recipes(home)
    sys.stderr.write(f"unknown command {command}\n")
    return 64


if __name__ == "__main__":
    sys.exit(main())
