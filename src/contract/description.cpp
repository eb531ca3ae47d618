#include "contract/description.h"

#include <deque>
#include <map>
#include <set>

#include "contract/command_order.h"
#include "core/error.h"

namespace orvex::contract {

namespace {

// Which standard containers a type uses, for the catalog's generic entries.
struct Generics {
  bool text = false, list = false, map = false, result = false;

  void note(const TypeDesc& t) {
    switch (t.kind()) {
      case TypeDesc::Kind::text: text = true; break;
      case TypeDesc::Kind::list: list = true; break;
      case TypeDesc::Kind::map: map = true; text = true; break;
      default: break;
    }
    if (t.kind() == TypeDesc::Kind::optional || t.kind() == TypeDesc::Kind::list || t.kind() == TypeDesc::Kind::map) {
      note(t.inner());
    }
  }
};

nlohmann::ordered_json generic_entry(const char* name, int parameters) {
  nlohmann::ordered_json j;
  j["identity"] = std::string("std::") + name;
  j["name"] = name;
  j["kind"] = "generic";
  j["parameters"] = parameters;
  return j;
}

nlohmann::ordered_json describe_command(const CommandEntry& entry) {
  nlohmann::ordered_json c;
  c["name"] = entry.name;
  c["docs"] = std::string(command_order()[entry.position].docs);
  c["asynchronous"] = entry.mode == Mode::async;
  nlohmann::ordered_json arguments = nlohmann::ordered_json::array();
  for (const ParamInfo& p : entry.params) {
    if (p.kind != ParamInfo::Kind::argument) continue;
    nlohmann::ordered_json a;
    a["name"] = p.name;
    a["key"] = p.key;
    a["type"] = p.type.to_json();
    arguments.push_back(std::move(a));
  }
  c["arguments"] = std::move(arguments);
  nlohmann::ordered_json result;
  result["ok"] = entry.result.to_json();
  if (entry.error_type) result["error"] = entry.error_type->to_json();
  c["result"] = std::move(result);
  return c;
}

}  // namespace

nlohmann::ordered_json describe(const CommandRegistry& registry) {
  nlohmann::ordered_json commands = nlohmann::ordered_json::array();
  Generics generics;
  // Named types still to enter, with the command that first reached each (for the error).
  std::deque<std::pair<std::string, std::string>> pending;
  auto reach = [&](const TypeDesc& t, const std::string& from) {
    generics.note(t);
    std::vector<std::string> names;
    t.collect_names(names);
    for (auto& n : names) pending.emplace_back(std::move(n), from);
  };

  for (const CommandEntry* entry : registry.entries()) {
    commands.push_back(describe_command(*entry));
    for (const ParamInfo& p : entry->params) {
      if (p.kind == ParamInfo::Kind::argument) reach(p.type, entry->name);
    }
    reach(entry->result, entry->name);
    if (entry->error_type) {
      generics.result = true;
      reach(*entry->error_type, entry->name);
    }
  }

  std::map<std::string, const NamedType*> reached;  // by identity
  std::set<std::string> seen;
  std::map<std::string, std::string> missing;  // name -> where it was reached from
  while (!pending.empty()) {
    auto [name, from] = std::move(pending.front());
    pending.pop_front();
    if (!seen.insert(name).second) continue;
    const NamedType* type = registry.types().find(name);
    if (!type) {
      missing.emplace(name, from);
      continue;
    }
    reached.emplace(type->identity, type);
    auto note_fields = [&](const std::vector<FieldDesc>& fields) {
      for (const FieldDesc& f : fields) reach(f.type, type->name);
    };
    note_fields(type->fields);
    for (const VariantDesc& v : type->variants) note_fields(v.fields);
  }
  if (!missing.empty()) {
    std::string text = "types reached by the commands but not described:";
    for (const auto& [name, from] : missing) text += " " + name + " (from " + from + ")";
    throw Error(text);
  }

  nlohmann::ordered_json types = nlohmann::ordered_json::object();
  std::vector<nlohmann::ordered_json> entries;
  if (generics.text) entries.push_back(generic_entry("text", 0));
  if (generics.list) entries.push_back(generic_entry("list", 1));
  if (generics.map) entries.push_back(generic_entry("map", 2));
  if (generics.result) entries.push_back(generic_entry("result", 2));
  for (auto& g : entries) {
    std::string identity = g["identity"];
    types[identity] = std::move(g);
  }
  for (const auto& [identity, type] : reached) types[identity] = type->to_json();

  nlohmann::ordered_json out;
  out["commands"] = std::move(commands);
  out["types"] = std::move(types);
  return out;
}

namespace {

class SampleChecker {
 public:
  explicit SampleChecker(const TypeCatalog& catalog) : catalog_(catalog) {}

  void check(const TypeDesc& type, const nlohmann::ordered_json& value, const std::string& at) {
    using K = TypeDesc::Kind;
    switch (type.kind()) {
      case K::text: expect(value.is_string(), at, "a string"); return;
      case K::boolean: expect(value.is_boolean(), at, "a boolean"); return;
      case K::integer: expect(value.is_number_integer(), at, "an integer"); return;
      case K::number: expect(value.is_number(), at, "a number"); return;
      case K::unit: expect(value.is_null(), at, "null"); return;
      case K::opaque: return;
      case K::optional:
        if (!value.is_null()) check(type.inner(), value, at);
        return;
      case K::list:
        if (!expect(value.is_array(), at, "an array")) return;
        for (size_t i = 0; i < value.size(); ++i) check(type.inner(), value[i], at + "[" + std::to_string(i) + "]");
        return;
      case K::map:
        if (!expect(value.is_object(), at, "an object")) return;
        for (const auto& [k, v] : value.items()) check(type.inner(), v, at + "." + k);
        return;
      case K::named: check_named(type.name(), value, at); return;
    }
  }

  std::vector<std::string> problems;

 private:
  bool expect(bool ok, const std::string& at, const char* what) {
    if (!ok) problems.push_back(at + ": expected " + what);
    return ok;
  }

  void check_named(const std::string& name, const nlohmann::ordered_json& value, const std::string& at) {
    const NamedType* type = catalog_.find(name);
    if (!type) {
      problems.push_back(at + ": type " + name + " is not described");
      return;
    }
    if (type->kind == NamedType::Kind::structure) {
      check_fields(type->fields, value, at, {});
      return;
    }
    if (type->tag.empty()) {
      for (const VariantDesc& v : type->variants) {
        if (v.fields.empty() && value == v.word) return;
        if (!v.fields.empty() && value.is_object() && value.size() == 1 && value.contains(v.word)) {
          check_fields(v.fields, value[v.word], at + "." + v.word, {});
          return;
        }
      }
      problems.push_back(at + ": not a variant of " + name);
      return;
    }
    if (!expect(value.is_object() && value.contains(type->tag) && value[type->tag].is_string(), at, "a tagged object")) return;
    for (const VariantDesc& v : type->variants) {
      if (value[type->tag] == v.word) {
        check_fields(v.fields, value, at, type->tag);
        return;
      }
    }
    problems.push_back(at + ": not a variant of " + name);
  }

  void check_fields(const std::vector<FieldDesc>& fields, const nlohmann::ordered_json& value, const std::string& at,
                    const std::string& tag) {
    if (!expect(value.is_object(), at, "an object")) return;
    size_t next = 0;  // fields must appear in declaration order
    for (const auto& [key, member] : value.items()) {
      if (key == tag) continue;
      size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      if (i == fields.size()) {
        problems.push_back(at + "." + key + ": not a described field");
        continue;
      }
      if (i < next) problems.push_back(at + "." + key + ": out of declaration order");
      next = i + 1;
      check(fields[i].type, member, at + "." + key);
    }
    for (const FieldDesc& f : fields) {
      if (!f.optional && !value.contains(f.key)) problems.push_back(at + "." + f.key + ": missing");
    }
  }

  const TypeCatalog& catalog_;
};

}  // namespace

std::vector<std::string> sample_mismatches(const TypeCatalog& catalog, const TypeDesc& type,
                                           const nlohmann::ordered_json& sample) {
  SampleChecker checker(catalog);
  checker.check(type, sample, "$");
  return std::move(checker.problems);
}

std::string table_line(const CommandEntry& entry) {
  std::string arguments;
  bool takes_app = false;
  for (const ParamInfo& p : entry.params) {
    if (p.kind == ParamInfo::Kind::app) takes_app = true;
    if (p.kind != ParamInfo::Kind::argument) continue;
    if (!arguments.empty()) arguments += "; ";
    arguments += p.key + " " + p.type.notation();
  }
  const char* error = "-";
  switch (entry.error) {
    case ErrorKind::app_error: error = "A"; break;
    case ErrorKind::text: error = "T"; break;
    case ErrorKind::object: error = "F"; break;
    case ErrorKind::none: break;
  }
  return entry.name + "|" + (entry.mode == Mode::sync ? "sync" : "async") + "|" + arguments + "|" +
         (takes_app ? "app" : "-") + "|" + entry.result.notation() + "|" + error;
}

}  // namespace orvex::contract
