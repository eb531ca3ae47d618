/*
 * Builds TOML text by appending to one string through a small chainable builder, so the order of
 * the calls is the order of the document. Strings go through text(), which quotes and escapes
 * them, while numbers and arrays go through raw(), which copies them as they stand. Top-level keys
 * have to come before the first table header, because TOML gives a key to the table opened last.
 * The two tinker documents close with the same hyperparameter table.
 */
#include "optimizers/hosted_sft/config.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace orvex::optimizers::hosted_sft {

namespace {

// Formats a TOML integer array: {10, 20, 30} gives "[10, 20, 30]" and an empty list gives "[]".
std::string steps(std::initializer_list<std::uint64_t> list) {
  std::string out = "[";
  for (std::uint64_t step : list) {
    // The opening bracket already makes the size 1, so a larger size means a number was written
    // and a separator is due.
    if (out.size() > 1) out += ", ";
    out += std::to_string(step);
  }
  return out + "]";
}

/// Lines "key = value\n" in the order given.
class Document {
 public:
  // Neither key nor value is checked or quoted, so the caller must pass valid TOML on a single
  // line. Run values belong in text() instead.
  Document& raw(std::string_view key, std::string_view value) {
    text_.append(key).append(" = ").append(value).push_back('\n');
    return *this;
  }
  // Escaping turns a newline in the value into \n, which keeps the entry on one line. The key is
  // still copied as is.
  Document& text(std::string_view key, std::string_view value) { return raw(key, toml_basic_string(value)); }
  // Takes what is not a key and value: table headers, TOML comments and, with an empty argument, a
  // blank line.
  Document& line(std::string_view line) {
    text_.append(line).push_back('\n');
    return *this;
  }
  // Moves the text out, so it has to be the last call on a document.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Opens a table of its own, so a top-level key added after this call would land in
// [hyperparameters] instead.
void hyperparameters(Document& doc) {
  doc.line("").line("[hyperparameters]").raw("rank", "8").raw("batch_size", "2").raw("lr", "0.001");
}

}  // namespace

std::string toml_basic_string(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    // Plain char may be signed, and the bytes of a multi-byte UTF-8 character would then be
    // negative and pass the "< 0x20" test below. As unsigned values they are 0x80 or more and are
    // copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          // The escape takes six characters and the terminating zero, seven bytes in all.
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

std::string fixture_config_toml(std::string_view run_id, std::string_view training_file_id) {
  return Document()
      .text("run_id", run_id)
      .text("backend", "fixture")
      .text("base_model", "openai/gpt-oss-20b")
      .text("adapter", "lora_r16")
      .text("training_file_id", training_file_id)
      .text("selection_file_id", "file_selection")
      .text("heldout_file_id", "file_heldout")
      .raw("accelerator_slots", "1")
      .raw("checkpoint_steps", "[10, 20]")
      .raw("campaign_rollouts_per_checkpoint", "2")
      .text("evaluator_version", "hosted_fixture.v1")
      .take();
}

std::string banking77_config_toml(std::string_view run_id, std::string_view training_file_id,
                                  std::string_view base_model, std::string_view container_url,
                                  std::string_view training_jsonl) {
  Document doc;
  // The last checkpoint step, 30, is also training_steps, so a change to one needs a look at the
  // other. api_key_env carries the name of an environment variable, so the key itself is not
  // written into the document.
  doc.text("run_id", run_id)
      .text("backend", "tinker")
      .text("base_model", base_model)
      .text("adapter", "lora_r16")
      .text("training_file_id", training_file_id)
      .text("training_jsonl", training_jsonl)
      .text("selection_file_id", "file_selection")
      .text("heldout_file_id", "file_heldout")
      .raw("accelerator_slots", "1")
      .raw("checkpoint_steps", steps({10, 20, 30}))
      .raw("training_steps", "30")
      .raw("max_seq_len", "4096")
      .raw("max_dropped_fraction", "0.05")
      .raw("campaign_rollouts_per_checkpoint", "2")
      .text("evaluator_version", "banking77_eval.v1")
      .text("container_url", container_url)
      .raw("checkpoint_evaluation_seeds", "[1, 2]")
      .text("checkpoint_evaluation_policy_harness", "classify")
      .text("checkpoint_evaluation_plan_ref", "banking77_eval.v1")
      .text("checkpoint_evaluation_world_ref", "world:banking77@heldout")
      .raw("checkpoint_evaluation_timeout_s", "3600")
      .line("")
      .line("# The classify harness resolves the checkpoint through evaluator-owned keys")
      .line("# (inference_target, sampler_path, \u2026), which this recipe must not set. It still")
      .line("# has to declare a policy: an empty one is refused, because the policy under")
      .line("# test is never defaulted.")
      .line("[checkpoint_evaluation_policy]")
      .text("api_key_env", "TINKER_API_KEY");
  // Comes after the policy table is complete, since its header ends that table.
  hyperparameters(doc);
  return doc.take();
}

std::string craftax_nemotron_config_toml(std::string_view run_id, std::string_view training_file_id,
                                         std::string_view base_model, std::string_view container_url,
                                         const std::optional<std::string>& training_jsonl) {
  Document doc;
  doc.text("run_id", run_id)
      .text("backend", "tinker")
      .text("base_model", base_model)
      .text("adapter", "lora_r16")
      .text("training_file_id", training_file_id)
      .text("selection_file_id", "file_selection")
      .text("heldout_file_id", "file_heldout");
  // Without a path the key is left out altogether rather than written empty. It must be added
  // here, while the document is still at top level; after the policy header it would become a
  // policy field.
  if (training_jsonl) doc.text("training_jsonl", *training_jsonl);
  // As in the Banking77 document, the last checkpoint step equals training_steps, here 66.
  doc.raw("accelerator_slots", "1")
      .raw("checkpoint_steps", steps({16, 33, 66}))
      .raw("training_steps", "66")
      .raw("max_seq_len", "16384")
      .raw("max_dropped_fraction", "0.05")
      .raw("campaign_rollouts_per_checkpoint", "2")
      .text("evaluator_version", "craftax_playfold.v1")
      .text("container_url", container_url)
      .raw("checkpoint_evaluation_seeds", "[501, 502]")
      .text("checkpoint_evaluation_policy_harness", "react")
      .text("checkpoint_evaluation_plan_ref", "craftax_eval.v1")
      .text("checkpoint_evaluation_world_ref", "world:craftax")
      .raw("checkpoint_evaluation_timeout_s", "3600")
      .line("")
      .line("# Every field the ReAct harness needs, named. It refuses to default any of")
      .line("# them: they define the policy under test, and a wrong one is indistinguishable")
      .line("# from a failing checkpoint downstream.")
      .line("[checkpoint_evaluation_policy]")
      .text("provider", "tinker")
      .text("api_key_env", "TINKER_API_KEY")
      .text("effort", "medium")
      .raw("max_tokens", "1024")
      .raw("parse_retries", "0")
      .raw("context_token_budget", "16000")
      .raw("compact_at", "0.7")
      .raw("keep_recent_messages", "8")
      .raw("keep_recent_frames", "2")
      .text("observation_mode", "text")
      .raw("sampler_ready_timeout_s", "300")
      .text("system_prompt", "You play Craftax. Reply with JSON only.");
  hyperparameters(doc);
  return doc.take();
}

}  // namespace orvex::optimizers::hosted_sft
