"""`gepa service` of the stand-in runtime: a loopback HTTP service with a discovery heartbeat.

It binds 127.0.0.1 on the port asked for (0: any), writes GEPA_HOME/services/{sha256 of the
database path}.json and answers /health, /v1/optimizer/capabilities and
/runs/{id}/optimizer-events (the events `gepa run` recorded under GEPA_HOME/fake-runs, else
one synthetic event for the runs of "indexed_runs"). A test steers it with fake-scenario.json beside GEPA_HOME (a file,
because the manager filters the service's environment): a JSON object whose members switch on
one failure each:

  exit_before_heartbeat  exit with this code before writing the heartbeat
  heartbeat_host         the host written into service_url (for example "localhost")
  health                 the "status" /health answers (anything but "ok" is never healthy)
  capabilities           "missing": the capability route answers 404 {"error": "route_not_found"}
  ignore_sigterm         true: SIGTERM is ignored, by the service and by a helper process it
                         starts in its process group
  events_status, events_body   a fixed answer of the events route (the body sent as given)
  events_status_after_run      true: the fixed answer only once `gepa run` has recorded the
                               run's events (before that the run is not indexed)
  events         "route_not_found": the service lacks the events route, as an older runtime
                 does (404 {"error": {"code": "route_not_found"}}, like every unknown route)
  indexed_upto   only the run's events up to this sequence number are ever paged (the service
                 lags behind what the run wrote into its folder)
  gate_after     a request for the events after this sequence number (or later) of a run that
                 recorded its events is held: the service writes "gate-waiting" beside GEPA_HOME
                 and answers (as it otherwise would, a fixed answer included) only once
                 "gate-open" exists there
  leak_key               true: the fixed events body has the service's key appended
  require_key            true: every request without "Authorization: Bearer {key}" is answered
                         401 {"error": "unauthorized"}, as a runtime that checks its key does
  leak                   texts in hexadecimal (keys a careless process saw), printed on its
                         standard output and error at the start

Every start appends its process id to starts.log beside GEPA_HOME, so a test can count them.
"""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

SCHEMA = "orvex.gepa_service.whoami.v1"
CAPABILITIES = {"algorithms": ["gepa"], "replay": True, "cancellation": True, "controls": []}


def load_scenario(gepa_home):
    path = os.path.join(os.path.dirname(os.path.abspath(gepa_home)), "fake-scenario.json")
    try:
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)
    except FileNotFoundError:
        return {}


def hold_at_gate(folder):
    """Waits (at most 120 s) until the test opens the gate, after saying that a request waits."""
    with open(os.path.join(folder, "gate-waiting"), "w", encoding="utf-8") as marker:
        marker.write("waiting\n")
    deadline = time.monotonic() + 120
    while not os.path.exists(os.path.join(folder, "gate-open")) and time.monotonic() < deadline:
        time.sleep(0.02)


def serve(args, version):
    db = bind = None
    rest = list(args)
    while rest:
        flag = rest.pop(0)
        if flag == "--db" and rest:
            db = rest.pop(0)
        elif flag == "--bind" and rest:
            bind = rest.pop(0)
        else:
            sys.stderr.write(f"gepa service: unexpected argument {flag!r}\n")
            return 2
    gepa_home = os.environ.get("GEPA_HOME")
    key = os.environ.get("ORVEX_OPTIMIZER_API_KEY", "")
    if not db or not bind or not gepa_home or not key.strip():
        sys.stderr.write("gepa service: needs --db, --bind, GEPA_HOME and ORVEX_OPTIMIZER_API_KEY\n")
        return 2
    scenario = load_scenario(gepa_home)
    with open(os.path.join(os.path.dirname(os.path.abspath(gepa_home)), "starts.log"), "a", encoding="utf-8") as log:
        log.write(f"{os.getpid()}\n")
    for text in scenario.get("leak", []):
        print("careless: " + bytes.fromhex(text).decode(), flush=True)
        sys.stderr.write("careless: " + bytes.fromhex(text).decode() + "\n")
        sys.stderr.flush()
    if "exit_before_heartbeat" in scenario:
        return int(scenario["exit_before_heartbeat"])
    if scenario.get("ignore_sigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        # Inherits the ignored SIGTERM; only a SIGKILL to the group ends it.
        subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"], stdin=subprocess.DEVNULL)

    gate_home = os.path.dirname(os.path.abspath(gepa_home))
    host, _, port = bind.rpartition(":")
    seen_runs = set(scenario.get("indexed_runs", ["r1"]))

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body, raw=None):
            data = raw.encode() if raw is not None else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urlsplit(self.path)
            if scenario.get("require_key") and self.headers.get("Authorization") != "Bearer " + key:
                return self.answer(401, {"error": "unauthorized"})
            if url.path == "/health":
                return self.answer(200, {"status": scenario.get("health", "ok"), "pid": os.getpid()})
            if url.path == "/v1/optimizer/capabilities":
                if scenario.get("capabilities") == "missing":
                    return self.answer(404, {"error": "route_not_found"})
                return self.answer(200, CAPABILITIES)
            parts = url.path.split("/")
            events_route = scenario.get("events") != "route_not_found"
            if events_route and len(parts) == 4 and parts[1] == "runs" and parts[3] == "optimizer-events":
                run_id = parts[2]
                recorded = os.path.join(gepa_home, "fake-runs", run_id + ".jsonl")
                fixed = "events_status" in scenario
                if fixed and scenario.get("events_status_after_run") and not os.path.isfile(recorded):
                    return self.answer(404, {"error": {"code": "run_not_indexed"}})
                query = parse_qs(url.query)
                after = int(query.get("after_sequence", ["0"])[0])
                gate = scenario.get("gate_after")
                if gate is not None and os.path.isfile(recorded):
                    if after < gate:
                        fixed = False
                    else:
                        hold_at_gate(gate_home)
                if fixed:
                    body = scenario.get("events_body", "")
                    if scenario.get("leak_key"):
                        body += " key=" + key
                    return self.answer(int(scenario["events_status"]), None, raw=body)
                if os.path.isfile(recorded):
                    limit = int(query.get("limit", ["500"])[0])
                    with open(recorded, encoding="utf-8") as handle:
                        events = [json.loads(line) for line in handle if line.strip()]
                    upto = scenario.get("indexed_upto")
                    events = [e for e in events if upto is None or e["sequence_number"] <= upto]
                    page = [e for e in events if e["sequence_number"] > after][:limit]
                    return self.answer(200, {"run_id": run_id, "slot": "optimizer_run", "events": page})
                if run_id not in seen_runs:
                    return self.answer(404, {"error": {"code": "run_not_indexed"}})
                events = [{"sequenceNumber": after + 1, "type": "optimizer.run.started", "optimizerRunId": run_id}]
                return self.answer(200, {"run_id": run_id, "slot": "optimizer_run", "events": events})
            return self.answer(404, {"error": {"code": "route_not_found", "message": f"no route {url.path}"}})

    server = ThreadingHTTPServer((host, int(port)), Handler)
    bound = server.server_address[1]
    heartbeat = {
        "schema": SCHEMA,
        "pid": os.getpid(),
        "db_path": db,
        "version": version,
        "service_url": f"http://{scenario.get('heartbeat_host', '127.0.0.1')}:{bound}/",
    }
    services = os.path.join(gepa_home, "services")
    os.makedirs(services, exist_ok=True)
    name = hashlib.sha256(db.encode("utf-8", "replace")).hexdigest() + ".json"
    temporary = os.path.join(services, name + ".tmp")
    with open(temporary, "w", encoding="utf-8") as handle:
        json.dump(heartbeat, handle)
    os.replace(temporary, os.path.join(services, name))
    server.serve_forever()
    return 0
