(function () {
  "use strict";
  var holder = document.getElementById("orvex-artifact-data");
  var data = JSON.parse(holder ? holder.textContent : "{}");
  var app = document.getElementById("app");
  while (app.firstChild) app.removeChild(app.firstChild);

  var header = document.createElement("header");
  var kicker = document.createElement("p");
  kicker.className = "kicker";
  kicker.textContent = data.template_id === undefined || data.template_id === null ? "" : String(data.template_id);
  var heading = document.createElement("h1");
  heading.textContent = data.title === undefined || data.title === null ? "" : String(data.title);
  header.appendChild(kicker);
  header.appendChild(heading);
  app.appendChild(header);

  var section = document.createElement("section");
  section.className = "visual";
  app.appendChild(section);

  var inspector = window.OrvexRolloutInspector;
  var projection = inspector && data.template_id === "trace.rollout_inspector.v1" ? inspector.extractProjection(data.bindings) : null;
  if (projection) {
    inspector.mount(section, { traces: [{ label: data.title, projection: projection }] });
  } else {
    var pre = document.createElement("pre");
    pre.textContent = JSON.stringify(data.bindings === undefined ? null : data.bindings, null, 2);
    section.appendChild(pre);
  }
})();
