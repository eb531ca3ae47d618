(function (global) {
  "use strict";
  var MISSING = "\u2014";
  var SVG = "http://www.w3.org/2000/svg";
  var ARM_COLORS = ["#c2410c", "#1d4ed8"];
  function text(value) { return value === undefined || value === null || value === "" ? "" : String(value); }
  function esc(value) {
    return text(value).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  }
  function shown(value) { var t = esc(value); return t === "" ? MISSING : t; }
  function list(value) { return Array.isArray(value) ? value : []; }
  function num(value) { return typeof value === "number" && isFinite(value) ? value : null; }
  function color(value, fallback) { return /^#[0-9a-fA-F]{6}$/.test(text(value)) ? value : fallback; }
  function cost(value) { var v = num(value); return v === null ? MISSING : "$" + v.toFixed(v < 0.01 ? 4 : 3); }
  function minutes(value) { var v = num(value); return v === null ? MISSING : (v / 60).toFixed(1) + " min"; }
  function mean(value) { var v = num(value); return v === null ? MISSING : v.toFixed(2); }
  function el(tag, className, html) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (html !== undefined) node.innerHTML = html;
    return node;
  }
  function svg(tag, attrs) {
    var node = document.createElementNS(SVG, tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    return node;
  }
  function plot() {
    var root = svg("svg", { viewBox: "0 0 400 210", "class": "sv-plot", role: "img" });
    [28, 63, 98, 133, 168].forEach(function (y) { root.appendChild(svg("line", { x1: 56, x2: 356, y1: y, y2: y, stroke: "#e7e5e4" })); });
    return root;
  }
  function section(root, title) {
    var node = el("section", "sv-story-section");
    node.appendChild(el("h3", "section-head", esc(title)));
    root.appendChild(node);
    return node;
  }
  function effortIndex(efforts, effort) { var i = efforts.indexOf(effort); return i < 0 ? 0 : i; }
  var SEED_RADII = [3.5, 5.5, 8];
  var MEAN_HALF = [5, 7, 10];

  function mount(root, payload) {
    payload = payload || {};
    var efforts = list(payload.efforts).length ? payload.efforts : ["low", "medium", "high"];
    var arms = list(payload.arms);
    function armColor(id, index) {
      for (var i = 0; i < arms.length; i++) if (arms[i].id === id) return color(arms[i].color, ARM_COLORS[i] || "#57534e");
      return ARM_COLORS[index] || "#57534e";
    }
    root.innerHTML = "";
    root.appendChild(el("p", "kicker", "Craftax contrast \u00b7 paired seeds 0\u20139 \u00b7 effort low / medium / high \u00b7 Nemotron omitted"));
    root.appendChild(el("h2", null, esc(payload.title || "Two models, two receipts")));
    if (payload.lede) root.appendChild(el("p", "summary", esc(payload.lede)));

    // Score vs effort: mean reward per arm and effort; missing cells are the missing mark.
    var scale = list(payload.effortScale);
    var first = section(root, "Score vs effort");
    var top = Math.max.apply(null, [1].concat(scale.map(function (c) { return num(c.mean) || 0; })));
    var chart = plot();
    arms.forEach(function (arm, a) {
      var points = [];
      efforts.forEach(function (effort, e) {
        var cell = scale.filter(function (c) { return c.arm === arm.id && c.effort === effort; })[0];
        var x = 70 + (efforts.length > 1 ? e / (efforts.length - 1) : 0) * 280;
        if (!cell || num(cell.mean) === null) {
          var miss = svg("text", { x: x, y: 180, "text-anchor": "middle" });
          miss.textContent = MISSING;
          chart.appendChild(miss);
          return;
        }
        var y = 168 - cell.mean / top * 140;
        points.push(x + "," + y);
        chart.appendChild(svg("circle", { cx: x, cy: y, r: 4, fill: armColor(arm.id, a) }));
      });
      if (points.length > 1) chart.appendChild(svg("polyline", { points: points.join(" "), fill: "none", stroke: armColor(arm.id, a) }));
    });
    first.appendChild(chart);
    var grid = el("table", "ledger");
    var head = "<tr><th></th>" + efforts.map(function (e) { return "<th>" + esc(e) + "</th>"; }).join("") + "</tr>";
    grid.innerHTML = head + arms.map(function (arm) {
      return "<tr><th>" + shown(arm.label || arm.id) + "</th>" + efforts.map(function (effort) {
        var cell = scale.filter(function (c) { return c.arm === arm.id && c.effort === effort; })[0];
        return "<td>" + (cell ? mean(cell.mean) + "<br>" + shown(cell.scored) + "/" + shown(cell.n) + " \u00b7 " + cost(cell.cost) : "not run") + "</td>";
      }).join("") + "</tr>";
    }).join("");
    first.appendChild(grid);

    // Reward against cost or time: seeds as circles, means as diamonds, chained by effort.
    var scatter = section(root, "Reward vs cost");
    var axis = "cost";
    var toggle = el("div", "tabs");
    var body = el("div");
    ["cost", "time"].forEach(function (which) {
      var b = el("button", null, which === "cost" ? "Cost" : "Time");
      b.type = "button";
      b.onclick = function () { axis = which; draw(); };
      toggle.appendChild(b);
    });
    scatter.appendChild(toggle);
    scatter.appendChild(body);
    function draw() {
      scatter.firstChild.textContent = axis === "cost" ? "Reward vs cost" : "Reward vs time";
      var key = axis === "cost" ? "cost" : "wall_s";
      var rows = list(payload.points).concat(list(payload.means));
      var xmax = Math.max.apply(null, [1e-9].concat(rows.map(function (r) { return num(r[key]) || 0; })));
      var ymax = Math.max.apply(null, [1].concat(rows.map(function (r) { return num(r.reward) || 0; })));
      var area = plot();
      function at(r) { return [56 + (num(r[key]) || 0) / xmax * 300, 168 - (num(r.reward) || 0) / ymax * 140]; }
      list(payload.points).forEach(function (p) {
        var xy = at(p);
        var dot = svg("circle", { cx: xy[0], cy: xy[1], r: SEED_RADII[effortIndex(efforts, p.effort)], fill: color(p.color, armColor(p.arm, 0)), "fill-opacity": 0.6 });
        var tip = svg("title");
        tip.textContent = text(p.label) + " \u00b7 " + text(p.effort);
        dot.appendChild(tip);
        area.appendChild(dot);
      });
      arms.forEach(function (arm, a) {
        var chain = list(payload.means).filter(function (m) { return m.arm === arm.id; })
          .sort(function (l, r) { return effortIndex(efforts, l.effort) - effortIndex(efforts, r.effort); });
        if (chain.length > 1) chain.forEach(function (m, i) {
          if (!i) return;
          var from = at(chain[i - 1]), to = at(m);
          area.appendChild(svg("line", { x1: from[0], y1: from[1], x2: to[0], y2: to[1], stroke: armColor(arm.id, a) }));
        });
      });
      list(payload.means).forEach(function (m) {
        var xy = at(m), h = MEAN_HALF[effortIndex(efforts, m.effort)];
        area.appendChild(svg("polygon", { points: [xy[0], xy[1] - h, xy[0] + h, xy[1], xy[0], xy[1] + h, xy[0] - h, xy[1]].join(" "), fill: color(m.color, armColor(m.arm, 0)) }));
      });
      body.innerHTML = "";
      body.appendChild(area);
      body.appendChild(el("p", "meta", list(payload.means).map(function (m) {
        return shown(m.label) + ": " + mean(m.reward) + " \u00b7 " + (axis === "cost" ? cost(m.cost) : minutes(m.wall_s)) + " \u00b7 invalid " + shown(m.invalids);
      }).join("<br>")));
    }
    draw();

    // Achievements whose rates split the two models.
    var split = section(root, "Achievements that actually split");
    var achievements = el("ul", "claims");
    list(payload.achievements).filter(function (a) { return a.highlight; }).forEach(function (a) {
      var small = num(a.oss20) || 0, large = num(a.oss120) || 0;
      var chip;
      if (a.exclusive) chip = (large > small ? "120B" : small > large ? "20B" : "tie") + " only";
      else { var gap = Math.round((large - small) * 100); chip = (gap > 0 ? "+" : "") + gap + "pp"; }
      achievements.appendChild(el("li", null, esc(a.name) + " \u00b7 20B " + Math.round(small * 10) + "/10 \u00b7 120B " +
        Math.round(large * 10) + "/10 <span class=\"chip\">" + esc(chip) + "</span>"));
    });
    split.appendChild(achievements);

    // Theme rollouts: one clip at a time, played frame by frame.
    var themes = list(payload.themes);
    var rollouts = section(root, "Theme rollouts");
    var themeTabs = el("div", "tabs");
    var stage = el("div");
    rollouts.appendChild(themeTabs);
    rollouts.appendChild(stage);
    var timer = null;
    function showTheme(index) {
      if (timer) { clearInterval(timer); timer = null; }
      var theme = themes[index] || {};
      stage.innerHTML = "";
      stage.appendChild(el("p", null, esc(theme.story)));
      list(theme.clips).forEach(function (clip) {
        var frames = list(clip.frames), at = 0;
        var card = el("div", "evidence-card");
        card.appendChild(el("p", "kicker", esc(clip.kicker)));
        card.appendChild(el("p", null, esc(clip.label)));
        var view = el("div");
        var counter = el("p", "meta");
        var scrub = el("input");
        scrub.type = "range";
        scrub.min = 0;
        scrub.max = Math.max(frames.length - 1, 0);
        function paint() {
          var frame = frames[at] || {};
          view.innerHTML = "";
          if (/^data:image\//.test(text(frame.image))) { var img = el("img"); img.src = frame.image; img.alt = text(clip.label); view.appendChild(img); }
          else view.appendChild(el("pre", null, esc(frame.map)));
          view.appendChild(el("p", "meta", esc(frame.call) + " " + esc(list(frame.actions).join(", ")) + " \u00b7 reward " + shown(frame.reward) +
            (list(frame.unlocks).length ? " \u00b7 " + esc(frame.unlocks.join(", ")) : "")));
          counter.textContent = "frame " + (frames.length ? at + 1 : 0) + " / " + frames.length;
          scrub.value = at;
        }
        scrub.oninput = function () { at = Number(scrub.value); paint(); };
        var play = el("button", null, "Play");
        play.type = "button";
        play.onclick = function () {
          if (timer) { clearInterval(timer); timer = null; play.textContent = "Play"; return; }
          play.textContent = "Pause";
          timer = setInterval(function () { at = frames.length ? (at + 1) % frames.length : 0; paint(); }, 650);
        };
        card.appendChild(view);
        card.appendChild(play);
        card.appendChild(scrub);
        card.appendChild(counter);
        stage.appendChild(card);
        paint();
      });
    }
    themes.forEach(function (theme, index) {
      var b = el("button", null, esc(theme.title));
      b.type = "button";
      b.onclick = function () { showTheme(index); };
      themeTabs.appendChild(b);
    });
    showTheme(0);

    // Invalid actions per seed, then the other issues.
    var issues = section(root, "Invalid actions and other issues");
    var limit = num(payload.invalidMax) || Math.max.apply(null, [1].concat(list(payload.invalids).map(function (r) {
      return Math.max(num(r.oss20) || 0, num(r.oss120) || 0);
    })));
    list(payload.invalids).forEach(function (row) {
      var line = el("div", "meta", "seed " + shown(row.seed) + " ");
      [["oss20", ARM_COLORS[0]], ["oss120", ARM_COLORS[1]]].forEach(function (side) {
        var bar = el("span");
        bar.style.display = "inline-block";
        bar.style.height = "8px";
        bar.style.marginRight = "4px";
        bar.style.background = side[1];
        bar.style.width = Math.round((num(row[side[0]]) || 0) / limit * 120) + "px";
        bar.title = side[0] + " " + text(row[side[0]]);
        line.appendChild(bar);
      });
      issues.appendChild(line);
    });
    var ul = el("ul");
    list(payload.issues).forEach(function (issue) { ul.appendChild(el("li", null, esc(issue))); });
    issues.appendChild(ul);

    // Paired reasoning quotes.
    var cots = section(root, "CoT that shows the split");
    // Each side is {label, body}, or the text under "left"/"right" with "leftLabel"/"rightLabel".
    function quote(pair, side) {
      var value = pair[side];
      var label = value && typeof value === "object" ? value.label : pair[side + "Label"];
      var body = value && typeof value === "object" ? value.body : value;
      return el("blockquote", null, "<strong>" + esc(label) + "</strong> " + esc(body));
    }
    list(payload.cots).forEach(function (pair) {
      cots.appendChild(el("h4", null, esc(pair.title)));
      cots.appendChild(quote(pair, "left"));
      cots.appendChild(quote(pair, "right"));
    });
    root.setAttribute("data-testid", "report-compare-story");
  }

  global.OrvexCompareStory = { mount: mount };
})(window);
