/*
 * Holds the texts of the skill files that go into an agent home as constants of the program, so
 * handing them out reads nothing from disk. Two tables carry them, one of skill ids and one of
 * path and text pairs, and each is given out as a read-only span. The tables are joined only by
 * spelling: the first folder of a path is a skill id, and no code here checks that. The texts also
 * name skills and files, so a rename has to be followed through ids, paths and prose together.
 * Nothing changes at run time, so readers on several threads need no lock.
 */
#include "codex/home_skills.h"

#include <array>

namespace orvex::codex::home {

namespace {

// The size is spelled out, so it has to change with the list: an eighth id with the 7 left as it
// is does not compile, but taking an id out and leaving the 7 does, and callers then get an empty
// id at the end. Four of the ids have entries in kFiles; use-orvex-containers, use-orvex-plugins
// and use-orvex-session have none, so a caller must not expect to find each id there. Only
// author-time-dynamic-explainers has its SKILL.md in kFiles; for the other six the table holds
// reference files at most.
constexpr std::array<std::string_view, 7> kBuiltinSkills = {
    "use-orvex-containers", "use-orvex-visuals",   "author-orvex-diagrams", "author-time-dynamic-explainers",
    "use-orvex-optimizers", "use-orvex-plugins",   "use-orvex-session"};

// The delimiters md and yaml are needed: the flowchart text holds a parenthesis followed directly
// by a quote, in "Load trace (sealed)", which would end a raw string without a delimiter. Each
// text starts right after the opening parenthesis, since a line break there would become an empty
// first line and push the "---" of the SKILL.md front matter off line one. That SKILL.md points to
// five files under references/, all entries of this table, so moving one means changing its text
// too. The skill's id also stands in its front matter, its agents/openai.yaml and the
// dynamic-systems reference.
constexpr SkillFile kFiles[] = {
    {"use-orvex-visuals/references/visual-recipes.md", R"md(# Visual recipes

Short recipes for the visuals practitioners ask for most. Each names the claim it serves, the template genre to
look for with `list_templates`, and what to bind.

## Compare two prompts or policies on one evaluation
- Claim: "B beats A on these slices and loses on those."
- Genre: comparison. Bind both runs' per-item scores from the same evaluation; never mix evaluations.
- Show the per-slice difference with its sign, sorted by size; mark slices where either side has no score.

## Follow a training or optimizer curve
- Claim: "the score rises until step N, then flattens."
- Genre: time series. Bind the run's state slice, not copied numbers, so the curve grows live.
- Leave gaps where steps are missing; do not interpolate across them.

## Explain one rollout
- Claim: "the agent failed at step K because of X."
- Genre: trace timeline. Bind the trace; highlight the decisive step and annotate it.

## Cost and usage
- Claim: "this run cost $X, mostly in phase Y."
- Genre: breakdown. Bind the usage records; show unknown costs as unknown, never as zero.

## Before you call it done
Capture at wide and compact size, read the user's annotations, and check every number against its source.
)md"},

    {"author-orvex-diagrams/references/families.md", R"md(# Diagram families

| family | reach for it when | avoid it when |
|---|---|---|
| flowchart | steps, decisions and loops of one process | order of messages between parties matters |
| sequence | parties exchange messages in an order | there are more than about eight parties |
| class | types, fields and their relations | runtime behaviour is the question |
| state | one thing moves between named states | many things change at once |
| entity-relation | stored data, keys and cardinalities | the question is about processing |
| C4 | a system in context, its containers and components | you need message order |
| feedback loop | an optimizer or training loop and what it feeds back | the loop has no feedback |
| systems map | position carries meaning (inside the machine, hosted, user) | a plain flow suffices |
| dynamic systems | the changing state over time is the lesson | a still picture answers it |

Pick one family per visual. If two questions need two families, make two visuals and say which answers what.
)md"},

    {"author-orvex-diagrams/references/flowchart.md", R"md(# Flowcharts

- Start with `flowchart LR` for pipelines and `flowchart TD` for decision trees.
- One verb phrase per node ("Score candidates"), one condition per decision ("score improved?").
- Label every edge that leaves a decision; leave straight-through edges unlabelled.
- Group related steps with `subgraph` only when the grouping is itself part of the answer.
- Keep it under about twenty nodes; split a larger process into an overview and detail diagrams.
- Quote labels that hold punctuation: `A["Load trace (sealed)"]`.
)md"},

    {"author-orvex-diagrams/references/sequence.md", R"md(# Sequence diagrams

- Declare participants in the order the reader should meet them: user, page, application, agent, provider.
- Use `->>` for calls and `-->>` for replies; name each message with the real operation ("turn/start").
- Show time limits and retries with `Note over` or `loop` blocks, not with extra participants.
- Use `alt`/`else` for the failure path that matters; leave out paths nobody asked about.
- Activation bars (`+`/`-`) only where waiting is the point.
)md"},

    {"author-orvex-diagrams/references/class.md", R"md(# Class diagrams

- Show the types the question is about and the relations between them; leave out helpers.
- Fields: name and type; methods only when behaviour is part of the answer.
- Use composition (`*--`) for ownership and association (`-->`) for references; label cardinalities.
- Interfaces get `<<interface>>`; keep inheritance shallow on the page even if the code is deeper.
)md"},

    {"author-orvex-diagrams/references/state.md", R"md(# State diagrams

- Use `stateDiagram-v2`. One diagram per thing whose states are described (a run, a session, an approval).
- Name states as the system stores them ("running", "interrupted"), and label each transition with its trigger.
- Mark terminal states with `--> [*]` and the initial state with `[*] -->`.
- Show only transitions the system allows; a missing arrow is a statement.
)md"},

    {"author-orvex-diagrams/references/er.md", R"md(# Entity-relation diagrams

- Use `erDiagram`. Entities in singular, named as the tables or records are named.
- Show keys and the fields the question needs; mark primary keys `PK` and foreign keys `FK`.
- Cardinalities must match the data: `||--o{` for one-to-many with optional children.
- Label each relation with a verb ("records", "belongs to").
)md"},

    {"author-orvex-diagrams/references/c4.md", R"md(# C4 diagrams

- Context (`C4Context`): the system, its users and the outside systems it talks to.
- Container (`C4Container`): the processes and stores inside the system boundary, with their technology.
- Component (`C4Component`): only for one container the question is about.
- Every relation states what flows and how ("JSON-RPC over stdio", "HTTPS").
- Keep hosted services outside the boundary of the desktop application.
)md"},

    {"author-orvex-diagrams/references/feedback-loop.md", R"md(# Feedback loops

An optimizer or training loop is a cycle: propose, evaluate, select, feed back.

- Draw the cycle as a cycle (a flowchart whose last edge returns to the first step) and label the returning edge with what is fed back (scores, reflections, gradients).
- Put the budget or stopping rule on the loop's exit edge.
- Show where evidence is recorded (events, state slices) as side outputs, not as steps of the loop.
- When the loop's behaviour over time is the lesson, use a dynamic systems scene instead.
)md"},

    {"author-orvex-diagrams/references/systems-map.md", R"md(# Static systems maps (`diagram.systems.v1`)

A systems map places components in two dimensions where position means something.

- Regions first: the user's machine, hosted services, the user. Components sit inside their region.
- Flows connect components and carry a label naming what moves.
- Use `authoring_context` for the scene format and its limits; the host validates every scene and reports findings to fix before it renders.
- Keep labels short; the map is read at a glance, details go in annotations.
)md"},

    {"author-orvex-diagrams/references/dynamic-systems.md", R"md(# Dynamic systems explanations (`diagram.systems.dynamic.v1`)

Use a dynamic scene when the way state changes over time is the lesson: a queue filling, a retry with backoff, a shard split, an optimizer step.

- Follow the `author-time-dynamic-explainers` skill for the visual and motion grammar.
- One mechanism per scene; name it in the title.
- Every frame must be true of the mechanism: no decorative motion.
- Review the rendered captures before you show it, as for every visual.
)md"},

    {"author-time-dynamic-explainers/SKILL.md", R"md(---
name: author-time-dynamic-explainers
description: Author and refine polished time-dynamic technical explainers in Forgeway with diagram.systems.dynamic.v1. Use for algorithms, databases, distributed systems, optimizer loops, data movement, scale changes, retries, sharding, trees, queues, or any mechanism whose changing state is the lesson; especially when the user asks for a Quellmark-style visual, an animated systems explanation, or a visual that teaches how something works over time.
---

# Time-dynamic explainers

A time-dynamic explainer teaches a mechanism by showing its state change step by step. It is a visual of the template
`diagram.systems.dynamic.v1`, authored and revised through `visual_manage` like every other visual (see
`use-orvex-visuals`).

## Method

1. Name the mechanism and the one thing the reader should understand afterwards.
2. List the states the mechanism passes through, in order; each becomes a step of the scene.
3. Lay out the stable parts once (see `references/visual-grammar.md`); only what changes may move
   (`references/motion-grammar.md`).
4. Start from a pattern in `references/pattern-library.md` when one fits.
5. Ground every number and behaviour in a source (`references/observed-sources.md`).
6. Render, capture and check against `references/review-checklist.md`; revise the same visual until it passes.
)md"},

    {"author-time-dynamic-explainers/agents/openai.yaml", R"yaml(interface:
  display_name: "Time-Dynamic Explainers"
  short_description: "Author polished systems explanations over time"
  default_prompt: "Use $author-time-dynamic-explainers to teach this mechanism as a time-dynamic Forgeway visual."
)yaml"},

    {"author-time-dynamic-explainers/references/visual-grammar.md", R"md(# Visual grammar

- Stable layout: components keep their place in every step; the reader tracks change, not movement of the frame.
- One colour per role (client, server, store, message); the same role keeps its colour throughout.
- State is shown on the element it belongs to (a queue's length inside the queue), never in a legend far away.
- Labels are nouns for things and verbs for steps; every step has a one-line caption saying what changed.
- Leave empty space for what will arrive later, so nothing jumps.
)md"},

    {"author-time-dynamic-explainers/references/motion-grammar.md", R"md(# Motion grammar

- Move only what changes in this step; everything else stays still.
- A message travels along its flow from sender to receiver; it never appears in place.
- Growth and shrinkage (queue length, load) change size, not position.
- Failure is shown where it happens (a dropped message fades at the point of loss) and stays visible one step.
- Keep the pace even; slow down only for the step that carries the lesson.
)md"},

    {"author-time-dynamic-explainers/references/pattern-library.md", R"md(# Pattern library

| pattern | steps |
|---|---|
| queue and workers | arrivals fill the queue, workers take items, the backlog grows or drains |
| retry with backoff | a call fails, waits growing intervals, then succeeds or gives up |
| sharding | keys map to shards, one shard splits, keys move |
| tree insert | walk down, insert, split or rebalance up |
| replication | a write reaches the leader, followers catch up, a read sees the committed value |
| optimizer step | propose candidates, score them, keep the frontier, feed back |
| cache | a miss fetches and stores, a hit returns early, an eviction makes room |
)md"},

    {"author-time-dynamic-explainers/references/review-checklist.md", R"md(# Review checklist

- The title names the mechanism; the last step shows the lesson.
- Every step changes exactly what its caption says, and nothing else.
- Numbers shown come from a named source, or are marked as illustrative.
- Readable at the compact capture size; nothing overlaps or clips in any step.
- Colours keep their roles; no decorative motion.
- The user's annotations on earlier revisions were read and answered.
)md"},

    {"author-time-dynamic-explainers/references/observed-sources.md", R"md(# Observed sources

An explainer is only as true as its sources.

- Prefer observed behaviour: traces, journal events, measurements from this workspace.
- Cite documentation or papers for mechanisms you did not observe, and say so in the caption.
- Mark illustrative numbers as illustrative; never present them as measurements.
- Missing observations stay missing; do not invent values to fill a step.
)md"},

    {"use-orvex-optimizers/references/gepa.md", R"md(# GEPA

GEPA improves a prompt by reflective evolution: it proposes prompt variants, scores them on a task, reflects on
failures and keeps a Pareto frontier of candidates.

- Run it through the `gepa.*` recipes; `list_recipes` shows their budgets and limits.
- Start with the smoke recipe for a new task; it checks the task and the scorer cheaply.
- Follow the frontier with `get_state` on the frontier slice; the winner is the best frontier candidate on the held-out evaluation, compared with the baseline on the same evaluation.
)md"},

    {"use-orvex-optimizers/references/vask.md", R"md(# VASK (Ro-Ro exploration)

VASK explores a policy space on hosted compute and reports what it found as candidates and scorecards.

- Runs start through the `vask.*` recipes and need the paid-compute approval (`prepare` first).
- The hosted run is mirrored into a local run; use `reconcile_cloud` to pull its events and `list_cloud` to see hosted runs.
- Report coverage as well as the best score: which parts of the space were explored, and what was left out.
)md"},

    {"use-orvex-optimizers/references/eval.md", R"md(# Local evaluation

Evaluation recipes score policy candidates from this workspace.

- Stage candidates with `stage_eval_candidates` (workspace-relative paths only) and start the recipe with the returned `candidate_set_id`.
- Always include the baseline as a candidate so every score has its comparison on the same evaluation.
- Report per-candidate scores with their sample counts; a candidate without results stays without results.
)md"},

    {"use-orvex-optimizers/references/sft.md", R"md(# SFT and fine-tuning

- `sft.*` recipes fine-tune a base model on a data shard; smoke runs check the data and the pipeline locally first.
- Paid runs follow the fixed order: `prepare`, `open_visual`, `await_ready`, `start`.
- Follow the loss and evaluation slices; report the checkpoint that won on the evaluation, not the last one.
)md"},
};

}  // namespace

// The span points straight at the constant array and copies nothing. The array and the literals
// behind it last as long as the program, so a caller may keep the span or a single id without
// owning it. Its length is the array's declared size, 7, whatever the number of ids written in the
// list. The ids come without a path: a caller that wants a folder has to put the skills folder in
// front itself.
std::span<const std::string_view> builtin_skill_ids() { return kBuiltinSkills; }

// Unlike the id list, this table has no written size: the compiler counts the entries and the span
// takes its length from the array type, so a new file needs only a new entry. Entries of one skill
// stand together, but the skills do not follow the order of builtin_skill_ids(): use-orvex-visuals
// comes first here and second there. A caller that wants the files of one skill therefore has to
// compare the first folder of each path, not use the index of the id. Paths use forward slashes
// and are relative, so they must be joined to a skills folder before use.
std::span<const SkillFile> home_skill_files() { return kFiles; }

}  // namespace orvex::codex::home
