/*
 * Builds the command table and turns failed calls into rejections. Adding a row runs start_entry,
 * check_row and insert in that order, so a row refused by the first two leaves the table as it
 * was. Mistakes in a row are thrown as std::logic_error while the table is built. At call time the
 * runner made for each row calls one of the reject functions, chosen by whether decoding, the
 * operation or the encoding of its result threw.
 */
#include "contract/registry.h"

#include <algorithm>
#include <set>

#include "contract/command_order.h"
#include "core/app_error.h"
#include "core/error.h"

namespace orvex::contract {

namespace detail {

std::string shared_missing(std::string_view name, std::string_view command) {
  return "shared object `" + std::string(name) + "` is not registered for command `" + std::string(command) + "`";
}

std::string app_missing(std::string_view command) {
  return "the application handle is not available to command `" + std::string(command) + "`";
}

namespace {

// The text of a failure for a plain-text rejection: an Error's whole chain, else what().
std::string failure_text(const std::exception_ptr& failure) {
  // The first handler that matches wins, so std::exception stands after the specific types.
  // Rejection is a plain struct outside that hierarchy; without its own handler it would end as
  // "unknown failure".
  try {
    std::rethrow_exception(failure);
  } catch (const Rejection& rejection) {
    return rejection.text;
  } catch (const AppError& error) {
    return error.message();
  } catch (const Error& error) {
    return error.chain();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string app_error_body(const std::exception_ptr& failure) {
  try {
    nlohmann::ordered_json j = AppError::from_exception(failure);
    return json::dump_compact(j);
  } catch (...) {
    // Reached when the conversion or the dump itself throws. The text still comes from the
    // original failure, quoted so that the body stays valid JSON.
    return json::quote(failure_text(failure));
  }
}

}  // namespace

void reject_decoding(const CallContext& call, const std::exception_ptr& failure) {
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    // The argument reader's rejection is a one-link chain holding the whole text.
    text = error.chain();
  } catch (...) {
    text = failure_text(failure);
  }
  call.responder.reject_text(text);
}

// Sends JSON bodies through reject() and plain text through reject_text(). Kinds text and none are
// answered alike, so an operation declared unable to fail still gets an answer when it throws.
void reject_failure(const CallContext& call, ErrorKind kind, const ObjectError& object_error,
                    const std::exception_ptr& failure) {
  switch (kind) {
    case ErrorKind::app_error:
      call.responder.reject(app_error_body(failure));
      return;
    case ErrorKind::object:
      if (object_error) {
        // An empty result means the thrown value was not the row's typed error; the call then
        // falls through to the AppError body.
        if (std::optional<std::string> body = object_error(failure)) {
          call.responder.reject(std::move(*body));
          return;
        }
      }
      call.responder.reject(app_error_body(failure));
      return;
    case ErrorKind::text:
    case ErrorKind::none:
      call.responder.reject_text(failure_text(failure));
      return;
  }
}

// The operation has already finished when this runs, so its effects stand although the page sees a
// rejection.
void reject_encoding(const CallContext& call, const std::exception_ptr& failure) {
  call.responder.reject_text("JSON error: " + failure_text(failure));
}

}  // namespace detail

CommandRegistry::CommandRegistry() : types_(std::make_unique<TypeCatalog>()) {
  // start_entry gives app_error rows this type by name, and the catalog refuses a second type
  // called AppError.
  structure("AppError", "orvex").field("code", "text").field("message", "text").field("detail", "text");
}

CommandRegistry::CommandRegistry(CommandRegistry&&) noexcept = default;
CommandRegistry& CommandRegistry::operator=(CommandRegistry&&) noexcept = default;
CommandRegistry::~CommandRegistry() = default;

std::unique_ptr<CommandEntry> CommandRegistry::start_entry(const Row& row, ErrorKind kind,
                                                           std::string error_type_name) const {
  std::string name(row.name);
  std::optional<size_t> position = command_position(name);
  if (!position) throw std::logic_error("`" + name + "` is not a page command");
  auto entry = std::make_unique<CommandEntry>();
  entry->name = name;
  entry->mode = row.mode;
  entry->position = *position;
  entry->error = kind;
  try {
    entry->result = TypeDesc::parse(row.result);
  } catch (const std::invalid_argument& e) {
    // Rethrown as logic_error so that a bad notation names its command like the other row
    // mistakes.
    throw std::logic_error("command `" + name + "` result: " + e.what());
  }
  switch (kind) {
    case ErrorKind::app_error: entry->error_type = TypeDesc::named("AppError"); break;
    case ErrorKind::text: entry->error_type = TypeDesc::text(); break;
    case ErrorKind::none: break;
    case ErrorKind::object:
      // Reached when a row sets ErrorKind::object itself but is added without fails_with, which is
      // what supplies the name.
      if (error_type_name.empty()) throw std::logic_error("command `" + name + "`: a typed error needs fails_with<E>()");
      entry->error_type = TypeDesc::named(std::move(error_type_name));
      break;
  }
  return entry;
}

// Compares the C++ signature with the declared description. The optional check runs one way: an
// operation that may return null needs a result such as "text?", while a plain value under "text?"
// is accepted.
void CommandRegistry::check_row(const CommandEntry& entry, bool returns_void, bool returns_optional) const {
  auto fail = [&](const std::string& why) { throw std::logic_error("command `" + entry.name + "`: " + why); };
  bool unit = entry.result.kind() == TypeDesc::Kind::unit;
  if (returns_void && !unit) fail("the operation returns nothing but the result is " + entry.result.notation());
  if (!returns_void && unit) fail("the result is nothing but the operation returns a value");
  if (returns_optional && entry.result.kind() != TypeDesc::Kind::optional) {
    fail("the operation may return null but the result is " + entry.result.notation());
  }
  bool seen_argument = false;
  std::set<std::string> keys;
  for (const ParamInfo& p : entry.params) {
    if (p.kind != ParamInfo::Kind::argument) {
      if (seen_argument) fail("shared objects and the application handle come before the arguments");
      continue;
    }
    seen_argument = true;
    // The type is still unit when arg() was given a plain callable as reader, since no description
    // can be derived from one.
    if (p.type.kind() == TypeDesc::Kind::unit) fail("describe argument `" + p.name + "` with .described_as()");
    // Different declared names can meet in one key: after_id and after__id both become afterId. A
    // name made of underscores alone gives an empty key.
    if (p.key.empty() || !keys.insert(p.key).second) fail("argument key `" + p.key + "` is empty or repeated");
  }
}

CommandEntry& CommandRegistry::insert(std::unique_ptr<CommandEntry> entry) {
  if (by_name_.count(entry->name)) throw std::logic_error("command `" + entry->name + "` is registered twice");
  // The reference is taken before the pointer moves into the vector. The entry itself stays at its
  // heap address, also when the vector grows.
  CommandEntry& stored = *entry;
  entries_.push_back(std::move(entry));
  // The map key is a view into stored.name, so the name of a registered entry must not change
  // afterwards.
  by_name_.emplace(stored.name, &stored);
  return stored;
}

NamedTypeBuilder CommandRegistry::structure(std::string name, std::string_view module) {
  NamedType type;
  // The identity is built first because the next line moves the name away. For AppError in orvex
  // it is orvex::AppError.
  type.identity = std::string(module) + "::" + name;
  type.name = std::move(name);
  type.kind = NamedType::Kind::structure;
  return NamedTypeBuilder(types_->add(std::move(type)));
}

NamedTypeBuilder CommandRegistry::enumeration(std::string name, std::string_view module) {
  NamedType type;
  type.identity = std::string(module) + "::" + name;
  type.name = std::move(name);
  type.kind = NamedType::Kind::enumeration;
  return NamedTypeBuilder(types_->add(std::move(type)));
}

const CommandEntry* CommandRegistry::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

// Entries are stored in the order they were added; the sort works on a separate list of pointers
// and leaves the table untouched.
std::vector<const CommandEntry*> CommandRegistry::entries() const {
  std::vector<const CommandEntry*> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.get());
  std::sort(out.begin(), out.end(), [](const CommandEntry* a, const CommandEntry* b) { return a->position < b->position; });
  return out;
}

}  // namespace orvex::contract
