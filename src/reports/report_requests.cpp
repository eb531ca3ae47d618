/*
 * Describes how create, update and block-change requests are read, and applies a block change to a
 * list of blocks. Create and update each exist in two forms built by one function, so their fields
 * are written once and the form decides how strictly keys are treated. Nested blocks, sources,
 * claims and limitations follow the form of the request around them. A block change has the body
 * form only; once read it goes to apply_block_change, which works on its own copy of the list and
 * reports every refusal by throwing Error.
 */
#include "reports/report_requests.h"

#include <algorithm>

#include "contract/registry.h"
#include "core/error.h"
#include "reports/models_module.h"

namespace orvex::reports {

namespace {

// The page's form of a record, or the loopback body's: there every key, nested records' too, is
// also read in its snake_case spelling (the tools' arguments), and a key the reader does not know
// is refused by name rather than dropped with a success.
enum class Form { page, body };

// The spec is taken by value, so the shared page spec passed in is never altered by the stricter
// form made from it.
template <class T>
json::RecordSpec<T> in_form(json::RecordSpec<T> spec, Form form) {
  if (form == Form::page) return spec;
  // Covers the keys of this spec alone; nested records get their aliases because nested() puts
  // their own specs through in_form as well.
  json::RecordSpec<T> body = spec.with_snake_case_aliases();
  body.refuse_unknown();
  return body;
}

// The nested records of a request in one form; the forms' descriptions live as long as the
// program, since the requests' descriptions hold them by address.
struct Nested {
  json::RecordSpec<ReportBlock> block;
  json::RecordSpec<ReportSource> source;
  json::RecordSpec<ReportClaim> claim;
  json::RecordSpec<ReportLimitation> limitation;
};

// Both sets are built on the first call, whichever form is asked for, and the reference returned
// stays valid until the program ends.
const Nested& nested(Form form) {
  static const Nested page{report_block_spec(), report_source_spec(), report_claim_spec(), report_limitation_spec()};
  static const Nested body{in_form(report_block_spec(), Form::body), in_form(report_source_spec(), Form::body),
                           in_form(report_claim_spec(), Form::body), in_form(report_limitation_spec(), Form::body)};
  return form == Form::page ? page : body;
}

json::RecordSpec<ReportCreateRequest> create_spec(Form form) {
  using R = ReportCreateRequest;
  return in_form(json::RecordSpec<R>("ReportCreateRequest")
                     .field("title", &R::title)
                     .field("summary", &R::summary)
                     .field("authors", &R::authors)
                     .field("projectRef", &R::project_ref)
                     .field("id", &R::id)
                     .field("createdBy", &R::created_by)
                     .field("blocks", &R::blocks, nested(form).block),
                 form);
}

json::RecordSpec<ReportUpdateRequest> update_spec(Form form) {
  using R = ReportUpdateRequest;
  const Nested& records = nested(form);
  return in_form(json::RecordSpec<R>("ReportUpdateRequest")
                     .defaulted("expectedRevision", &R::expected_revision)
                     .alias("expected_revision")
                     .field("title", &R::title)
                     .field("summary", &R::summary)
                     .field("authors", &R::authors)
                     .field("projectRef", &R::project_ref)
                     .field("blocks", &R::blocks, records.block)
                     .field("sources", &R::sources, records.source)
                     .field("claims", &R::claims, records.claim)
                     .field("limitations", &R::limitations, records.limitation)
                     .keyed("baseDigest", &R::base_digest),
                 form);
}

}  // namespace

// Returns the block spec held by the static set in nested(), so a request spec can keep its
// address.
const json::RecordSpec<ReportBlock>& report_block_body_spec() { return nested(Form::body).block; }

const json::RecordSpec<ReportCreateRequest>& report_create_request_spec() {
  static const json::RecordSpec<ReportCreateRequest> spec = create_spec(Form::page);
  return spec;
}

const json::RecordSpec<ReportCreateRequest>& report_create_body_spec() {
  static const json::RecordSpec<ReportCreateRequest> spec = create_spec(Form::body);
  return spec;
}

const json::RecordSpec<ReportUpdateRequest>& report_update_request_spec() {
  static const json::RecordSpec<ReportUpdateRequest> spec = update_spec(Form::page);
  return spec;
}

const json::RecordSpec<ReportUpdateRequest>& report_update_body_spec() {
  static const json::RecordSpec<ReportUpdateRequest> spec = update_spec(Form::body);
  return spec;
}

const json::RecordSpec<ReportBlockChange>& report_block_change_spec() {
  using R = ReportBlockChange;
  // A static of its own, built in a lambda because object_only is called on the finished spec. It
  // limits the change to the object form, so elements are never matched by position.
  static const json::RecordSpec<R> spec = [] {
    json::RecordSpec<R> change = in_form(json::RecordSpec<R>("ReportBlockChange")
                                             .field("operation", &R::operation)
                                             .defaulted("expectedRevision", &R::expected_revision)
                                             .field("block", &R::block, report_block_body_spec())
                                             .field("blockId", &R::block_id)
                                             .field("expectedBlock", &R::expected_block, report_block_body_spec()),
                                         Form::body);
    change.object_only();
    return change;
  }();
  return spec;
}

namespace {

// Refuses a change made from a read of the block that no longer matches what is stored.
void check_expected(const std::vector<ReportBlock>& blocks, std::vector<ReportBlock>::const_iterator found,
                    const ReportBlockChange& change, const std::string& id) {
  // Without an expected block there is nothing to compare, and the change goes ahead on the id
  // alone.
  if (!change.expected_block) return;
  if (change.expected_block->block_id != id) throw Error("expected_block must be the block of id " + id);
  // Has to come before the comparison, which dereferences found.
  if (found == blocks.end()) throw Error("report revision conflict: block " + id + " was removed since it was read");
  // Compared as JSON, so every field takes part, the payload included. An absent title has no key
  // and therefore differs from an empty one.
  if (nlohmann::json(*found) != nlohmann::json(*change.expected_block)) {
    throw Error("report revision conflict: block " + id + " changed since it was read");
  }
}

}  // namespace

// Taken by value: a throw leaves no half-changed list with a caller that passed a copy. "add" and
// "update" use block and ignore block_id; "remove" does the reverse.
std::vector<ReportBlock> apply_block_change(std::vector<ReportBlock> blocks, const ReportBlockChange& change) {
  // The predicate owns a copy of the id, so it does not depend on the lifetime of the change it
  // came from.
  auto of_id = [](std::string id) { return [id = std::move(id)](const ReportBlock& b) { return b.block_id == id; }; };
  if (change.operation == "add" || change.operation == "update") {
    if (!change.block) throw Error("block required");
    const ReportBlock& block = *change.block;
    auto found = std::find_if(blocks.begin(), blocks.end(), of_id(block.block_id));
    if (change.operation == "add") {
      if (found != blocks.end()) throw Error("block_id already exists");
      // New blocks go to the end. An expected block sent with "add" is not looked at.
      blocks.push_back(block);
    } else {
      // Runs before the existence test, so a block that has vanished is reported as a conflict
      // when the caller said what it had read, and as "block does not exist" otherwise. The block
      // is then replaced whole in its old position, without merging fields.
      check_expected(blocks, found, change, block.block_id);
      if (found == blocks.end()) throw Error("block does not exist");
      *found = block;
    }
    return blocks;
  }
  if (change.operation == "remove") {
    if (!change.block_id) throw Error("block_id required");
    check_expected(blocks, std::find_if(blocks.cbegin(), blocks.cend(), of_id(*change.block_id)), change, *change.block_id);
    // erase_if returns how many blocks it removed, so zero means the id was not in the list.
    if (std::erase_if(blocks, of_id(*change.block_id)) == 0) throw Error("block does not exist");
    return blocks;
  }
  // Operations are compared as exact strings, so "Add" ends here too.
  throw Error("unsupported block operation");
}

// The implicit conversion uses the page form. Code reading a loopback body has to call
// report_create_body_spec itself to get the aliases and the refusal of unknown keys; the update
// request works the same way.
void from_json(const nlohmann::json& j, ReportCreateRequest& request) {
  request = report_create_request_spec().read(j);
}
void from_json(const nlohmann::json& j, ReportUpdateRequest& request) {
  request = report_update_request_spec().read(j);
}

// Nested records are named by their type text, such as "[ReportBlock]?", and are described
// elsewhere; renaming one there means changing the text here.
void describe_report_requests(contract::CommandRegistry& registry) {
  registry.structure("ReportCreateRequest", kModelsModule)
      .field("title", "text?")
      .field("summary", "text?")
      .field("authors", "[text]?")
      .field("project_ref", "text?")
      .field("id", "text?")
      .field("created_by", "text?")
      .field("blocks", "[ReportBlock]?");
  // The expected revision is an opaque value that may be left out.
  registry.structure("ReportUpdateRequest", kModelsModule)
      .optional_field("expected_revision", "int")
      .field("title", "text?")
      .field("summary", "text?")
      .field("authors", "[text]?")
      .field("project_ref", "text?")
      .field("blocks", "[ReportBlock]?")
      .field("sources", "[ReportSource]?")
      .field("claims", "[ReportClaim]?")
      .field("limitations", "[ReportLimitation]?")
      .optional_field("base_digest", "text?");
}

}  // namespace orvex::reports
