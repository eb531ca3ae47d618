"""Stand-in for the trusted Craftax SFT bridge script, run by the interpreter the recipe names.

It records its arguments and the two provider keys it was given in bridge_call.json in its
output folder, then plays the scenario named by FAKE_CRAFTAX_SFT_SCENARIO:
  full  (default) the whole vocabulary, one event per line, and the three result files;
  exit2  two lines, a line on standard error, exit code 2;
  completed_exit3  one line, then an optimizer event line telling the run completed, then exit code 3;
  slow   one line, then waits until it is killed;
  empty  exits 0 without a word.
With FAKE_CRAFTAX_LEAK (keys in hexadecimal, comma-separated) it first prints every key into
every channel it has: plain output lines, script events (a value and an object key), optimizer
event lines (fields, an error, object keys) and its error stream; the receipt of a full run names
its sampler by a key too.
"""
import json
import os
import sys
import time


def say(event):
    print(json.dumps(event), flush=True)


def leaked_keys():
    given = os.environ.get("FAKE_CRAFTAX_LEAK", "")
    return [bytes.fromhex(key).decode() for key in given.split(",") if key]


def leak(run_id, keys):
    for n, key in enumerate(keys, start=1):
        print("careless: " + key, flush=True)
        print("careless: " + key, file=sys.stderr, flush=True)
        say({"event": "row_skip", "error": "auth failed for " + key})
        say({"event": "dataset", "n_rows": n, key: {"token": key}})
        say({"schema_version": "optimizer_event.v1", "event_id": "leak-%d" % n, "sequence_number": n,
             "optimizer_run_id": run_id, "algorithm_id": "sft", "type": "optimizer.recipe.warning",
             "occurred_at": "2026-12-17T10:00:00Z", "delta": {"message": key, key: key},
             "error": {"message": "refused " + key}})


def main():
    args = sys.argv[1:]
    out = args[args.index("--output-dir") + 1]
    keys = leaked_keys()
    leak(os.path.basename(os.path.normpath(out)), keys)
    with open(os.path.join(out, "bridge_call.json"), "w") as f:
        json.dump({"argv": args,
                   "groq": os.environ.get("GROQ_API_KEY"),
                   "tinker": os.environ.get("TINKER_API_KEY")}, f)
    scenario = os.environ.get("FAKE_CRAFTAX_SFT_SCENARIO", "full")

    if scenario == "empty":
        return 0
    if scenario == "slow":
        say({"event": "dataset", "n_rows": 4})
        while True:
            time.sleep(60)
    if scenario == "completed_exit3":
        say({"event": "dataset", "n_rows": 4})
        say({"schema_version": "optimizer_event.v1", "event_id": "told-completed", "sequence_number": 1,
             "optimizer_run_id": os.path.basename(os.path.normpath(out)), "algorithm_id": "sft",
             "type": "optimizer.run.completed", "occurred_at": "2026-12-17T10:00:00Z",
             "delta": {"status": "completed"}})
        return 3
    if scenario == "exit2":
        say({"event": "dataset", "n_rows": 4})
        say({"event": "collected", "seed": 101})
        print("teacher rollout failed: Groq answered 401", file=sys.stderr, flush=True)
        return 2

    say({"event": "dataset", "n_rows": 4})
    print("loading the Tinker client", flush=True)
    for seed in (101, 102, 103, 104):
        say({"event": "collected", "seed": seed, "reward": 1.0})
    print("", flush=True)
    for step in (1, 2, 3, 4):
        say({"event": "train_step", "step": step, "loss": 1.0 / step, "learning_rate": 0.5})
    for label in ("base", "sft"):
        for seed in (501, 502):
            say({"event": "eval_seed", "label": label, "seed": seed, "reward": 2.0 if label == "base" else 3.5})
    with open(os.path.join(out, "train.jsonl"), "w") as f:
        f.write('{"messages": []}\n')
    with open(os.path.join(out, "train_result.json"), "w") as f:
        sampler = "tinker://fake/sampler/4" if not keys else "tinker://" + keys[0] + "/sampler/4"
        json.dump({"sampler_path": sampler, "steps": 4}, f)
    with open(os.path.join(out, "eval_summary.json"), "w") as f:
        json.dump({"base_mean": 2.0, "sft_mean": 3.5}, f)
    say({"event": "summary", "uplift": 1.5, "base_mean": 2.0, "sft_mean": 3.5})
    return 0


sys.exit(main())
