(function () {
  "use strict";
  var MISSING = "\u2014";
  function text(value) { return value === undefined || value === null || value === "" ? "" : String(value); }
  function escapeHtml(value) {
    return text(value).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  }
  function shown(value) { var t = escapeHtml(value); return t === "" ? MISSING : t; }
  function pick(object) {
    if (!object) return undefined;
    for (var i = 1; i < arguments.length; i++) {
      var v = object[arguments[i]];
      if (v !== undefined && v !== null && v !== "") return v;
    }
    return undefined;
  }
  function el(tag, className, html) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (html !== undefined) node.innerHTML = html;
    return node;
  }
  function markdown(source) {
    return text(source).split(/\n{2,}/).map(function (para) {
      var html = escapeHtml(para).replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>").replace(/\n/g, "<br>");
      return "<p>" + html + "</p>";
    }).join("");
  }
  function chip(status) { return '<span class="chip">' + shown(status) + "</span>"; }
  function section(id, title) {
    var node = el("section");
    node.id = id;
    node.appendChild(el("h2", null, escapeHtml(title)));
    return node;
  }
  function tabs(label, names, render) {
    var wrap = el("div");
    var bar = el("div", "tabs");
    bar.setAttribute("role", "tablist");
    bar.setAttribute("aria-label", label);
    var body = el("div");
    function show(index) {
      Array.prototype.forEach.call(bar.children, function (b, i) { b.setAttribute("aria-selected", String(i === index)); });
      body.innerHTML = "";
      render(index, body, show);
    }
    names.forEach(function (name, index) {
      var button = el("button", null, escapeHtml(name));
      button.type = "button";
      button.setAttribute("role", "tab");
      button.onclick = function () { show(index); };
      bar.appendChild(button);
    });
    wrap.appendChild(bar);
    wrap.appendChild(body);
    show(0);
    return wrap;
  }

  var holder = document.getElementById("orvex-report-data");
  var data = JSON.parse(holder ? holder.textContent : "{}");
  var revision = data.revision || {};
  var app = document.getElementById("app");
  document.title = text(revision.title) || "Sealed Report";

  var header = el("header");
  header.appendChild(el("p", "kicker", "Report \u00b7 " + shown(pick(revision, "report_id", "reportId")) + " \u00b7 rev " + shown(revision.revision)));
  header.appendChild(el("h1", null, escapeHtml(revision.title)));
  header.appendChild(el("p", "summary", escapeHtml(revision.summary)));
  if (Array.isArray(revision.authors) && revision.authors.length) {
    header.appendChild(el("p", "authors", revision.authors.map(escapeHtml).join(" \u00b7 ")));
  }
  app.appendChild(header);

  if (Array.isArray(data.outline) && data.outline.length) {
    var nav = el("nav", "outline");
    nav.setAttribute("aria-label", "Generated outline");
    nav.appendChild(el("h2", null, "Outline"));
    var list = el("ol");
    data.outline.forEach(function (item) {
      list.appendChild(el("li", null, '<a href="#' + escapeHtml(item.anchor) + '">' + shown(item.title) + "</a>"));
    });
    nav.appendChild(list);
    app.appendChild(nav);
  }

  var blocks = Array.isArray(revision.blocks) ? revision.blocks : [];
  blocks.forEach(function (block) {
    var payload = block.payload || {};
    if (block.kind === "report.outline.v1" || block.anchor === "outline") return;
    if (block.kind === "report.experiment-records.v1" || block.kind === "report.research-log.v1") {
      if (block.accessState !== "missing" && block.kind !== "report.prose.v1" && payload.markdown === undefined) return;
    }
    var node = section(text(block.anchor), text(block.title) || text(block.kind));
    if (block.accessState === "missing") {
      node.appendChild(el("p", "missing", MISSING));
    } else if (block.kind === "report.prose.v1" || payload.markdown !== undefined) {
      node.appendChild(el("div", "prose", markdown(payload.markdown)));
    } else if (block.kind === "report.claim.v1") {
      node.appendChild(el("p", "claims", chip(payload.status) + " " + escapeHtml(pick(payload, "statement", "markdown"))));
    } else if (block.kind === "report.trace-v5.v1") {
      var inspector = window.OrvexRolloutInspector;
      var traces = Array.isArray(payload.traces) ? payload.traces : [];
      if (payload.projection) traces = [{ projection: payload.projection, label: payload.label }];
      if (inspector) inspector.mount(node, { traces: traces }); else node.appendChild(el("p", "missing", MISSING));
    } else if (block.kind === "report.result.v1" && payload.schema_version === "craftax.compare-story.v1") {
      if (window.OrvexCompareStory) window.OrvexCompareStory.mount(node, payload); else node.appendChild(el("p", "missing", MISSING));
    } else if ((block.kind === "report.visual.v1" || block.kind === "report.diagram.v1") && payload.sealedHtml) {
      var frame = document.createElement("iframe");
      frame.className = "sealed-visual";
      frame.title = text(block.title) || (block.kind === "report.diagram.v1" ? "Sealed diagram" : "Sealed visual");
      frame.setAttribute("sandbox", "allow-scripts");
      frame.srcdoc = payload.sealedHtml;
      node.appendChild(frame);
    } else {
      var id = pick(payload, "visualId", "visual_id", "collectionId", "collection_id", "diagramId", "diagram_id");
      var card = el("div", "evidence-card");
      card.appendChild(el("p", "kicker", escapeHtml(block.kind)));
      card.appendChild(el("p", null, id !== undefined ? "Frozen identity " + escapeHtml(id) : "Frozen evidence is attached to this revision."));
      var rev = pick(block, "sourceRevision") || pick(payload, "sourceRevision", "source_revision");
      if (rev !== undefined) card.appendChild(el("p", "meta", "revision " + escapeHtml(rev)));
      node.appendChild(card);
    }
    app.appendChild(node);
  });

  var limitations = Array.isArray(revision.limitations) ? revision.limitations : [];
  if (limitations.length) {
    var lim = section("limitations", "Limitations");
    var ul = el("ul", "limitations");
    limitations.forEach(function (item) {
      var value = typeof item === "string" ? item : pick(item, "body", "limitationId");
      ul.appendChild(el("li", null, shown(value)));
    });
    lim.appendChild(ul);
    app.appendChild(lim);
  }
  var claims = Array.isArray(revision.claims) ? revision.claims : [];
  if (claims.length) {
    var cl = section("claims", "Claims");
    var cul = el("ul", "claims");
    claims.forEach(function (claim) { cul.appendChild(el("li", null, chip(claim.status) + " " + escapeHtml(claim.statement))); });
    cl.appendChild(cul);
    app.appendChild(cl);
  }

  function primaryResult(row) {
    var results = Array.isArray(row.results) ? row.results : (row.payload && Array.isArray(row.payload.results) ? row.payload.results : []);
    var first = results[0];
    if (!first || typeof first !== "object") return undefined;
    return first.reward !== undefined ? first.reward : first.primaryMetric;
  }
  var experiments = Array.isArray(data.experiments) && data.experiments.length ? data.experiments : [];
  if (!experiments.length) {
    var frozen = blocks.filter(function (b) { return b.kind === "report.experiment-records.v1"; })[0];
    if (frozen && frozen.payload && Array.isArray(frozen.payload.records)) experiments = frozen.payload.records;
  }
  var exp = section("experiment-records", "Experiment Records");
  if (!experiments.length) {
    exp.appendChild(el("p", "missing", "No experiment records in this revision."));
  } else {
    var selected = 0;
    exp.appendChild(tabs("Experiment views", ["Ledger", "Lineage", "Run inspector"], function (view, body, show) {
      if (view === 0) {
        var table = el("table", "ledger", "<thead><tr><th>Experiment</th><th>Status</th><th>Protocol</th><th>Primary result</th></tr></thead>");
        var tbody = el("tbody");
        experiments.forEach(function (row, index) {
          var tr = el("tr", null, "<td>" + shown(row.title) + "</td><td>" + shown(row.status) + "</td><td>" +
            shown(pick(row, "protocolDigest", "protocol_digest")) + "</td><td>" + shown(primaryResult(row)) + "</td>");
          tr.onclick = function () { selected = index; show(2); };
          tbody.appendChild(tr);
        });
        table.appendChild(tbody);
        body.appendChild(table);
      } else if (view === 1) {
        var lineage = el("ul", "lineage");
        experiments.forEach(function (row) {
          var arms = Array.isArray(row.arms) ? row.arms.length : MISSING;
          var runs = Array.isArray(row.runs) ? row.runs.length : MISSING;
          lineage.appendChild(el("li", null, shown(row.title) + " \u00b7 protocol " + shown(pick(row, "protocolDigest", "protocol_digest")) +
            " \u00b7 arms " + arms + " \u2192 runs " + runs));
        });
        body.appendChild(lineage);
      } else {
        var row = experiments[selected] || experiments[0];
        body.appendChild(el("dl", "inspector", "<dt>Experiment</dt><dd>" + shown(row.title) + "</dd><dt>Hypothesis</dt><dd>" +
          shown(row.hypothesis) + "</dd><dt>Status</dt><dd>" + shown(row.status) + "</dd><dt>Protocol digest</dt><dd>" +
          shown(pick(row, "protocolDigest", "protocol_digest")) + "</dd><dt>Primary result</dt><dd>" + shown(primaryResult(row)) + "</dd>"));
      }
    }));
  }
  app.appendChild(exp);

  var log = Array.isArray(data.research_log) ? data.research_log : [];
  var logSection = section("research-log", "Research Log");
  if (!log.length) {
    logSection.appendChild(el("p", "missing", "No research-log entries in this revision."));
  } else {
    var trail = ["hypothesis", "decision", "protocol_change", "correction", "claim_decision", "limitation"];
    var chosen = 0;
    logSection.appendChild(tabs("Research log views", ["Timeline", "Decision trail", "Entry inspector"], function (view, body, show) {
      var rows = view === 1 ? log.filter(function (e) { return trail.indexOf(pick(e, "entryKind", "entry_kind")) >= 0; }) : log;
      var ul = el("ul", "log");
      rows.forEach(function (entry) {
        var li = el("li", null, "<strong>" + shown(entry.title) + "</strong><p class=\"meta\">" + shown(pick(entry, "entryKind", "entry_kind")) +
          " \u00b7 " + shown(entry.author) + " \u00b7 " + shown(pick(entry, "occurredAt", "occurred_at")) + "</p>" + markdown(entry.body) +
          (pick(entry, "supersedesEntryId", "supersedes_entry_id") ? "<p class=\"meta\">Corrects " + shown(pick(entry, "supersedesEntryId", "supersedes_entry_id")) + "</p>" : ""));
        li.onclick = function () { chosen = log.indexOf(entry); show(2); };
        ul.appendChild(li);
      });
      body.appendChild(ul);
      if (view === 2) {
        var entry = log[chosen] || log[0];
        body.appendChild(el("dl", "inspector", "<dt>Entry</dt><dd>" + shown(entry.title) + "</dd><dt>Kind</dt><dd>" +
          shown(pick(entry, "entryKind", "entry_kind")) + "</dd><dt>Claim effect</dt><dd>" + shown(pick(entry, "claimEffect", "claim_effect")) + "</dd>"));
      }
    }));
  }
  app.appendChild(logSection);

  var compiler = data.compiler || {};
  app.appendChild(el("footer", "provenance", "Report " + shown(pick(revision, "report_id", "reportId")) + " \u00b7 revision " +
    shown(revision.revision) + " \u00b7 digest " + shown(revision.content_digest) + " \u00b7 " +
    escapeHtml(compiler.name || "forgeway") + " " + escapeHtml(compiler.version)));
})();
