/*
 * Declares the optimizer records to the command registry, one chained structure call per record.
 * The record parts come first, then the run record that refers to them by name, then events,
 * slices and the request records. Types and fields are plain strings that the C++ compiler does
 * not compare with the structs, so a change to a record has to be repeated here by hand. A
 * trailing "?" in a type and the choice between field and optional_field are separate marks, and
 * the records below combine them in different ways.
 */
#include "optimizers/runs/types.h"

#include "contract/registry.h"

namespace orvex::optimizers {

namespace {
// Passed to every structure call below, so all the records are described under the same module
// name.
constexpr const char* kModule = "orvex::optimizers";
}  // namespace

void describe_types(contract::CommandRegistry& registry) {
  // Unsigned 64-bit numbers ("uint") and free JSON ("json") are described as values of unknown
  // type: the page cannot hold every u64 as a number.
  registry.structure("OptimizerResourceRef", kModule)
      .field("kind", "text")
      .field("id", "text")
      .optional_field("digest", "text?")
      .optional_field("role", "text?")
      .optional_field("title", "text?")
      .optional_field("metadata", "json");

  // Has the same required kind and id pair as a resource reference, but carries a label and a
  // status where the reference has a digest, a role and a title.
  registry.structure("OptimizerExecutionBinding", kModule)
      .field("kind", "text")
      .field("id", "text")
      .optional_field("label", "text?")
      .optional_field("status", "text?")
      .optional_field("metadata", "json");

  // The flags are optional but their type has no "?", so a flag may be left out yet is not
  // described as null.
  registry.structure("OptimizerCapabilities", kModule)
      .optional_field("cancel", "bool")
      .optional_field("pause", "bool")
      .optional_field("resume", "bool")
      .optional_field("stream_events", "bool")
      .optional_field("state_slices", "bool")
      .optional_field("candidates", "bool")
      .optional_field("checkpoints", "bool")
      .optional_field("checkpoint_evaluations", "bool")
      .optional_field("inference_endpoint", "bool")
      .optional_field("local_slot_binding", "bool");

  // cost_usd is the one number here whose type admits null, which keeps an unknown cost apart from
  // a reported 0; the token, rollout and time counts have no such null. Each line of a
  // documentation text starts with a space and the lines are joined by an explicit line feed, a
  // form the other texts below keep as well.
  registry.structure("OptimizerUsageSummary", kModule)
      .optional_field("cost_usd", "f64?")
      .field_docs(" Settled money, or `null` when no event has reported any. A run that\n"
                  " never reports cost is unknown, not free — missing is never 0.")
      .optional_field("prompt_tokens", "uint")
      .optional_field("completion_tokens", "uint")
      .optional_field("rollouts", "uint")
      .optional_field("wall_time_ms", "uint")
      .optional_field("extra", "json");

  // The bracketed types are lists of the records described above, and their names must match those
  // registrations letter for letter. The lists, capabilities and usage may be left out but are not
  // nullable, unlike text fields such as objective, which are both. Fields declared with plain
  // field, such as id, status and created_at, are the ones a run always has to carry.
  registry.structure("OptimizerRunRecord", kModule)
      .field("schema_version", "text")
      .field("id", "text")
      .field("algorithm_id", "text")
      .optional_field("algorithm_version", "text?")
      .field("status", "text")
      .field("source", "text")
      .optional_field("objective", "text?")
      .optional_field("project_ref", "text?")
      .optional_field("session_ref", "text?")
      .field("created_at", "text")
      .optional_field("started_at", "text?")
      .optional_field("finished_at", "text?")
      .optional_field("cursor_seq", "uint")
      .optional_field("capabilities", "OptimizerCapabilities")
      .optional_field("execution_bindings", "[OptimizerExecutionBinding]")
      .optional_field("input_refs", "[OptimizerResourceRef]")
      .optional_field("output_refs", "[OptimizerResourceRef]")
      .optional_field("visual_refs", "[OptimizerResourceRef]")
      .optional_field("summary", "json")
      .optional_field("usage", "OptimizerUsageSummary")
      .optional_field("error", "json");

  // Each end is named by a kind and an id instead of a typed reference, so one record can link
  // things of different kinds; the from and to fields give the edge its direction.
  registry.structure("OptimizerRelationship", kModule)
      .field("from_kind", "text")
      .field("from_id", "text")
      .field("edge", "text")
      .field("to_kind", "text")
      .field("to_id", "text")
      .optional_field("metadata", "json");

  // The member event_type is given the key "type", so the two names differ on purpose and a rename
  // of one must leave the other alone. sequence_number is a "uint" because a page number is a
  // double: 9007199254740993 (2^53 + 1) would be rounded to 9007199254740992, and two neighbouring
  // events would then share a number. delta and raw are required, while the other free JSON parts
  // may be left out.
  registry.structure("OptimizerEventEnvelope", kModule)
      .field("schema_version", "text")
      .optional_field("event_id", "text?")
      .field("event_type", "text")
      .key("type")
      .field("sequence_number", "uint")
      .field("occurred_at", "text")
      .field("optimizer_run_id", "text")
      .field("algorithm_id", "text")
      .optional_field("level", "text?")
      .optional_field("item", "json")
      .field("delta", "json")
      .optional_field("snapshot", "json")
      .optional_field("usage_delta", "json")
      .optional_field("artifact_refs", "json")
      .optional_field("error", "json")
      .field("raw", "json");

  // All fields are required, cursor_seq included, so a slice states which point of the run's log
  // its data reflects. data is free JSON, which leaves the bindings without a shape for it.
  registry.structure("OptimizerStateSlice", kModule)
      .field("schema_version", "text")
      .field("projection_schema_version", "text")
      .field("run_id", "text")
      .field("algorithm_id", "text")
      .field("slice_id", "text")
      .field("cursor_seq", "uint")
      .field("updated_at", "text")
      .field("data", "json");

  // Every filter is a plain field with a nullable type, unlike the request records below, which
  // use optional_field for what may be left out. limit and offset are "int?" and not "uint", so
  // they are not covered by the unknown-type treatment of unsigned 64-bit numbers.
  registry.structure("OptimizerQuery", kModule)
      .field("status", "text?")
      .field("algorithm_id", "text?")
      .field("source", "text?")
      .field("search", "text?")
      .field("session_ref", "text?")
      .field("limit", "int?")
      .field("offset", "int?");

  // Only algorithm_id is required. The two lists and capabilities are nullable here, with the "?"
  // after the closing bracket applying to the list as a whole, whereas the run record describes
  // the same fields without null.
  registry.structure("OptimizerCreateRequest", kModule)
      .field("algorithm_id", "text")
      .optional_field("algorithm_version", "text?")
      .optional_field("objective", "text?")
      .optional_field("source", "text?")
      .optional_field("project_ref", "text?")
      .optional_field("session_ref", "text?")
      .optional_field("id", "text?")
      .optional_field("execution_bindings", "[OptimizerExecutionBinding]?")
      .optional_field("input_refs", "[OptimizerResourceRef]?")
      .optional_field("capabilities", "OptimizerCapabilities?")
      .optional_field("summary", "json")
      .optional_field("open_visual", "bool?")
      .optional_field("seed_fixture", "text?")
      .optional_field("cloud_config", "json")
      .field_docs(" Cloud create payload: an object with `config_toml`, or one with\n"
                  " `config_json`.")
      .optional_field("local_path", "text?")
      .field_docs(" Import a local OSS / zazeveridu-vize workspace or events file.");

  registry.structure("OptimizerImportLocalRequest", kModule)
      .field("path", "text")
      .optional_field("session_ref", "text?")
      .optional_field("open_visual", "bool?");

  // after_seq may be left out but has no null form, while open_visual allows both.
  registry.structure("OptimizerReconcileRequest", kModule)
      .field("optimizer_run_id", "text")
      .optional_field("after_seq", "uint")
      .optional_field("open_visual", "bool?");

  registry.structure("OptimizerRecipeRunRequest", kModule)
      .docs(" Recipe inputs carry no commands, paths, environment variables or\n"
            " credentials: the desktop application resolves those itself.")
      .field("recipe_id", "text")
      .optional_field("session_ref", "text?")
      .optional_field("open_visual", "bool?")
      .optional_field("base_model", "text?")
      .field_docs(" Optional; must come from the fine-tuning base-model catalogue\n"
                  " (docs/sft_tinker_base_models.toml), and leaving it out selects the\n"
                  " catalogue's default. Ignored except by the Craftax hosted fine-tuning recipe.")
      .optional_field("dataset_shard", "text?")
      .field_docs(" Ignored except by recipes that publish `limits.datasetShards`; selecting a\n"
                  " shard is not supplying a path.")
      .optional_field("candidate_set_id", "text?")
      .field_docs(" Required by `eval.*` recipes, ignored elsewhere. An id, never a path:\n"
                  " policy source is content-addressed at staging time, not at launch.");
}

}  // namespace orvex::optimizers
