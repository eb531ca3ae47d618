(function (global) {
  "use strict";
  var SCHEMA = "orvex.trace-projection.rollout-inspector.v1";
  var MISSING = "\u2014";
  var FAMILIES = {
    message: { label: "Message", glyph: "\u25c6", tint: "#eaf3ff" },
    tool: { label: "Tool", glyph: ">_", tint: "#eef8f1" },
    thought: { label: "Thought", glyph: "\u2726", tint: "#f6f0ff" },
    model: { label: "Model", glyph: "\u25cc", tint: "#f2f4f7" },
    span: { label: "Span", glyph: "\u2194", tint: "#f2f4f7" },
    evidence: { label: "Evidence", glyph: "\u2713", tint: "#fff4e9" },
    system: { label: "Event", glyph: "\u00b7", tint: "#f7f7f8" }
  };

  function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }
  function text(value) {
    return value === undefined || value === null ? "" : String(value);
  }
  function esc(value) {
    return text(value)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }
  function shown(value) {
    var t = text(value);
    return t === "" ? MISSING : esc(t);
  }
  // The first of several spellings that holds a value.
  function pick(object) {
    if (!isObject(object)) return undefined;
    for (var i = 1; i < arguments.length; i++) {
      var value = object[arguments[i]];
      if (value !== undefined && value !== null && value !== "") return value;
    }
    return undefined;
  }
  function hasSchema(value) {
    return isObject(value) && value.schema_version === SCHEMA;
  }

  function projectionOf(entry) {
    if (!isObject(entry)) return null;
    var candidates = [entry.projection, entry.payload, entry];
    for (var i = 0; i < candidates.length; i++) {
      if (hasSchema(candidates[i])) return candidates[i];
    }
    return null;
  }

  function extractProjection(bindings) {
    if (hasSchema(bindings)) return bindings;
    var rows = Array.isArray(bindings) ? bindings : isObject(bindings) ? Object.keys(bindings).map(function (k) { return bindings[k]; }) : [];
    for (var i = 0; i < rows.length; i++) {
      var row = rows[i];
      if (!isObject(row)) continue;
      if (hasSchema(row.data)) return row.data;
      if (hasSchema(row.projection)) return row.projection;
      if (hasSchema(row)) return row;
      if (row.slot === "projection") {
        if (hasSchema(row.source)) return row.source;
      }
    }
    // The canonical envelope keeps its rows under "slots".
    if (isObject(bindings) && Array.isArray(bindings.slots)) return extractProjection(bindings.slots);
    return null;
  }

  function familyOf(kind) {
    var k = text(kind);
    if (k.indexOf("evidence.") === 0) return "evidence";
    if (k.indexOf("span.") === 0) return "span";
    if (k.indexOf("command_") >= 0 || k.indexOf("tool.") === 0) return "tool";
    if (k.indexOf("reasoning") >= 0 || k.indexOf("thought") >= 0) return "thought";
    if (k.indexOf("message.") === 0 || k === "codex.agent_message") return "message";
    if (k.indexOf("model_call.") === 0 || k.indexOf("turn_") >= 0) return "model";
    return "system";
  }

  function statusColor(status) {
    var s = text(status);
    if (/error|fail|invalid/i.test(s)) return "#b84235";
    if (/pass|ok|complete|decisive|valid/i.test(s)) return "#238558";
    return "#77808d";
  }

  function detailOf(item) {
    return isObject(item.detail) ? item.detail : {};
  }
  function nonBlank(value) {
    return typeof value === "string" && value.trim() !== "" ? value : undefined;
  }
  function primaryText(item) {
    var d = detailOf(item);
    var native = isObject(d.native) ? d.native : {};
    var payload = isObject(d.payload) ? d.payload : {};
    var candidates = [native.text, native.command, d.reply, d.action, d.message, payload.reason, d.content, d.text,
      d.rationale, pick(d, "task_id", "taskId")];
    for (var i = 0; i < candidates.length; i++) {
      if (nonBlank(candidates[i]) !== undefined) return candidates[i];
    }
    var score = pick(d, "score") !== undefined ? d.score : item.score;
    if (typeof score === "number") return "Score " + score;
    var call = pick(d, "call_index", "callIndex") !== undefined ? pick(d, "call_index", "callIndex") : pick(item, "call_index", "callIndex");
    if (typeof call === "number") return "Model call " + call;
    return text(item.title) || text(item.kind) || MISSING;
  }
  function outputOf(item) {
    var d = detailOf(item);
    var native = isObject(d.native) ? d.native : {};
    var value = pick(native, "aggregated_output", "aggregatedOutput");
    if (value === undefined) value = pick(d, "output");
    if (value === undefined) value = pick(d, "result");
    if (value === undefined) return "";
    return typeof value === "string" ? value : JSON.stringify(value, null, 2);
  }

  function timeOf(item) {
    var raw = pick(item, "occurred_at", "occurredAt", "timestamp", "ts");
    if (raw === undefined) return null;
    var ms = typeof raw === "number" ? raw : Date.parse(raw);
    return isNaN(ms) ? null : ms;
  }
  function timeOfDay(item) {
    var ms = timeOf(item);
    if (ms === null) return MISSING;
    var d = new Date(ms);
    function two(n) { return (n < 10 ? "0" : "") + n; }
    return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }
  function duration(items) {
    var times = items.map(timeOf).filter(function (t) { return t !== null; });
    if (times.length < 2) return MISSING;
    var seconds = Math.floor((Math.max.apply(null, times) - Math.min.apply(null, times)) / 1000);
    if (seconds < 60) return seconds + "s";
    var minutes = Math.floor(seconds / 60);
    if (minutes < 60) return minutes + "m " + (seconds % 60) + "s";
    return Math.floor(minutes / 60) + "h " + (minutes % 60) + "m";
  }

  function itemsOf(projection) {
    return projection && Array.isArray(projection.items) ? projection.items.filter(isObject) : [];
  }
  function lanesOf(projection) {
    return projection && Array.isArray(projection.lanes) ? projection.lanes.filter(isObject) : [];
  }
  function laneId(lane) {
    return text(pick(lane, "id", "lane_id", "laneId"));
  }
  function itemLane(item) {
    return text(pick(item, "lane", "lane_id", "laneId"));
  }
  function evidenceOf(projection, items) {
    if (projection && Array.isArray(projection.evidence)) return projection.evidence.filter(isObject);
    return items.filter(function (item) { return familyOf(item.kind) === "evidence"; });
  }
  function traceField(projection, snake, camel) {
    var trace = isObject(projection && projection.trace) ? projection.trace : {};
    var value = pick(projection, snake, camel);
    return value !== undefined ? value : pick(trace, snake, camel);
  }
  function usageField(projection, snake, camel) {
    var usage = isObject(projection && projection.usage) ? projection.usage : {};
    var value = pick(usage, snake, camel);
    return value !== undefined ? value : pick(projection, snake, camel);
  }

  function matchesFocus(item) {
    var family = familyOf(item.kind);
    if (family === "message" || family === "tool" || family === "thought" || family === "evidence") return true;
    return /error|fail/i.test(text(item.status));
  }

  function card(item) {
    var family = FAMILIES[familyOf(item.kind)];
    var output = outputOf(item);
    var seq = pick(item, "seq", "sequence", "sequence_number", "sequenceNumber");
    return "<article class=\"sv-card\"><div class=\"sv-row\"><span>" + shown(seq) + "</span><span>" + esc(timeOfDay(item)) +
      "</span></div><div class=\"sv-card-body\"><header style=\"background:" + family.tint + "\"><b>" + esc(family.glyph) +
      " " + esc(family.label) + "</b> <code>" + shown(item.kind) + "</code> <span style=\"color:" + statusColor(item.status) +
      "\">" + shown(item.status) + "</span></header><details class=\"sv-card-copy\"><summary>" + esc(primaryText(item)) +
      "</summary>" + (output ? "<pre>" + esc(output) + "</pre>" : "") + "</details></div></article>";
  }

  function mount(root, options) {
    options = options || {};
    var traces = Array.isArray(options.traces) ? options.traces.filter(isObject) : [];
    root.classList.add("sv-inspector");
    root.setAttribute("data-testid", "visual-trace-rollout-inspector");
    if (traces.length === 0) {
      root.innerHTML = "<p class=\"sv-lede\">" + MISSING + "</p>";
      return;
    }
    var state = { trace: 0, tab: "trace", density: "focus", lane: "all", search: "" };

    function picker() {
      if (traces.length < 2) return "";
      var groups = [];
      var byGroup = {};
      traces.forEach(function (trace, index) {
        var label = text(trace.label) || MISSING;
        var group = label.split(" \u00b7 ")[0];
        if (!byGroup[group]) {
          byGroup[group] = [];
          groups.push(group);
        }
        byGroup[group].push("<option value=\"" + index + "\"" + (index === state.trace ? " selected" : "") + ">" + esc(label) + "</option>");
      });
      return "<label class=\"sv-field\">Trace <select data-role=\"trace\">" + groups.map(function (g) {
        return "<optgroup label=\"" + esc(g) + "\">" + byGroup[g].join("") + "</optgroup>";
      }).join("") + "</select></label>";
    }

    function traceTab(items, lanes) {
      var needle = state.search.toLowerCase();
      var listed = items.filter(function (item) {
        if (state.lane !== "all" && itemLane(item) !== state.lane) return false;
        if (state.density === "focus" && !matchesFocus(item)) return false;
        if (!needle) return true;
        var haystack = [text(item.kind), text(item.title), primaryText(item), outputOf(item)].join("\n").toLowerCase();
        return haystack.indexOf(needle) >= 0;
      });
      var density = ["focus", "full"].map(function (d) {
        return "<button type=\"button\" data-density=\"" + d + "\"" + (d === state.density ? " class=\"active\"" : "") + ">" + d + "</button>";
      }).join("");
      var laneOptions = "<option value=\"all\">all lanes</option>" + lanes.map(function (lane) {
        var id = laneId(lane);
        var name = text(pick(lane, "display_name", "displayName", "role", "id"));
        return "<option value=\"" + esc(id) + "\"" + (id === state.lane ? " selected" : "") + ">" + esc(name) + "</option>";
      }).join("");
      var count = "<p class=\"sv-count\">" + listed.length + " of " + items.length + " projected items \u00b7 " +
        (state.density === "focus" ? "operational signal" : "complete projection") + "</p>";
      var body = listed.length === 0 ? "<p class=\"sv-lede\">No projected items match these filters.</p>"
        : "<div class=\"sv-events\">" + listed.map(card).join("") + "</div>";
      return "<div class=\"sv-controls\"><div class=\"sv-density\">" + density + "</div><label class=\"sv-field\"><select data-role=\"lane\">" +
        laneOptions + "</select></label><label class=\"sv-field\"><input type=\"search\" data-role=\"search\" placeholder=\"Search commands, output, messages\u2026\" value=\"" +
        esc(state.search) + "\"></label></div>" + count + body;
    }

    function evidenceTab(evidence) {
      if (evidence.length === 0) return "<p class=\"sv-lede\">No evaluation evidence was captured in this sealed trace.</p>";
      return "<div class=\"sv-evidence-list\">" + evidence.map(function (item) {
        var detail = item.detail !== undefined ? item.detail : item;
        return "<article class=\"sv-evidence\"><header><code>" + shown(item.kind) + "</code> <span style=\"color:" +
          statusColor(item.status) + "\">" + shown(item.status) + "</span></header><pre>" + esc(JSON.stringify(detail, null, 2)) + "</pre></article>";
      }).join("") + "</div>";
    }

    function metadataTab(projection) {
      var rows = [
        ["trace id", traceField(projection, "trace_id", "traceId")],
        ["trace digest", traceField(projection, "trace_digest", "traceDigest")],
        ["evidence digest", traceField(projection, "evidence_digest", "evidenceDigest")],
        ["run", traceField(projection, "run_id", "runId")],
        ["task", traceField(projection, "task_id", "taskId")],
        ["visibility", traceField(projection, "visibility", "visibility")],
        ["input tokens", usageField(projection, "input_tokens", "inputTokens")],
        ["output tokens", usageField(projection, "output_tokens", "outputTokens")]
      ];
      return "<dl class=\"sv-metrics\">" + rows.map(function (row) {
        return "<div><dt>" + esc(row[0]) + "</dt><dd>" + shown(row[1]) + "</dd></div>";
      }).join("") + "</dl>";
    }

    function render() {
      var trace = traces[state.trace];
      var projection = projectionOf(trace);
      var head = "<p class=\"sv-kicker\">Rirur V5 \u00b7 sealed \u00b7 rollout inspector</p><h2 class=\"sv-title\">" +
        shown(trace.label) + "</h2>";
      if (!projection) {
        root.innerHTML = head + picker() + "<p class=\"sv-lede\">" + (options.emptyMessage ? esc(options.emptyMessage) : MISSING) + "</p>";
        bind();
        return;
      }
      var items = itemsOf(projection);
      var evidence = evidenceOf(projection, items);
      var digest = text(traceField(projection, "trace_digest", "traceDigest"));
      var who = traceField(projection, "task_id", "taskId") || traceField(projection, "run_id", "runId") || "Agent trajectory";
      var lede = "<p class=\"sv-lede\">" + esc(who) + " \u00b7 " + (digest ? esc(digest.slice(0, 23)) + "\u2026" : MISSING) + "</p>";
      var summary = isObject(projection.summary) ? projection.summary : {};
      var events = typeof summary.visual_item_count === "number" ? summary.visual_item_count : items.length;
      var tools = items.filter(function (item) { return familyOf(item.kind) === "tool"; }).length;
      var metrics = "<dl class=\"sv-metrics\">" + [["Events", events], ["Duration", duration(items)], ["Tool calls", tools],
        ["Evidence", evidence.length]].map(function (m) {
        return "<div><dt>" + m[0] + "</dt><dd>" + esc(m[1]) + "</dd></div>";
      }).join("") + "</dl>";
      var tabs = "<nav class=\"sv-tabs\">" + ["trace", "evidence", "metadata"].map(function (t) {
        return "<button type=\"button\" data-tab=\"" + t + "\"" + (t === state.tab ? " class=\"active\"" : "") + ">" + t + "</button>";
      }).join("") + "</nav>";
      var body = state.tab === "trace" ? traceTab(items, lanesOf(projection))
        : state.tab === "evidence" ? evidenceTab(evidence) : metadataTab(projection);
      root.innerHTML = head + lede + picker() + metrics + tabs + "<section>" + body +
        "</section><p class=\"sv-footer\">trace.rollout_inspector.v1 \u00b7 projection is read-only</p>";
      bind();
    }

    function bind() {
      var select = root.querySelector("[data-role=trace]");
      if (select) select.addEventListener("change", function () {
        state.trace = Number(select.value) || 0;
        state.lane = "all";
        render();
      });
      Array.prototype.forEach.call(root.querySelectorAll("[data-tab]"), function (button) {
        button.addEventListener("click", function () { state.tab = button.getAttribute("data-tab"); render(); });
      });
      Array.prototype.forEach.call(root.querySelectorAll("[data-density]"), function (button) {
        button.addEventListener("click", function () { state.density = button.getAttribute("data-density"); render(); });
      });
      var lane = root.querySelector("[data-role=lane]");
      if (lane) lane.addEventListener("change", function () { state.lane = lane.value; render(); });
      var search = root.querySelector("[data-role=search]");
      if (search) {
        var apply = function () {
          if (search.value === state.search) return;
          state.search = search.value;
          render();
        };
        search.addEventListener("keydown", function (event) { if (event.key === "Enter") apply(); });
        search.addEventListener("blur", apply);
      }
    }

    render();
  }

  global.OrvexRolloutInspector = {
    SCHEMA: SCHEMA,
    mount: mount,
    extractProjection: extractProjection,
    projectionOf: projectionOf
  };
})(window);
