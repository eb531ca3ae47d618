// The command table: one entry per page command, from which both the dispatcher and the exported
// description are made, so the two can never disagree. Each area adds its own rows in its
// register_commands(CommandRegistry&); a row names the command, its mode, its parameters in
// order, the operation, the result type and how it fails:
//
//   registry.add({.name = "core_events_after", .mode = Mode::async, .result = "[AppEvent]"},
//                params(shared<storage::Storage>("state"),
//                       arg<OpaqueInteger>("after_sequence"),
//                       arg<std::optional<OpaqueInteger>>("limit")),
//                [](storage::Storage& storage, std::int64_t after, std::optional<std::int64_t> limit) {
//                  return events_after_page(journal_of(storage), after, limit);
//                });
//
// Parameters, always shared objects first, then the application handle, then the decoded
// arguments in the order the page's keys are decoded:
//   shared<T>("name")      the registered object of type T, passed as T&; `name` appears only in
//                          the rejection when none is registered
//   app()                  the application handle, passed as AppHandle&
//   arg<V>("declared_name"[, reader])
//                          the argument under the camelCase key of the declared name, decoded by
//                          its C++ type: std::string, bool, std::uint16_t, OpaqueInteger
//                          (std::int64_t), OpaqueUnsigned (std::uint64_t), OpaqueJson
//                          (nlohmann::json), std::vector<std::string>, or a record or
//                          enumeration given its json::RecordSpec / json::EnumSpec; wrapped in
//                          std::optional when absent or null is allowed. Its description follows
//                          from the type; .described_as("Notation") overrides it.
// The operation's return value is sent as JSON (ordered to_json when the type has one, so records
// keep their declared field order); void sends null. How a throw is answered depends on the
// row's error kind (see ErrorKind).
//
// Rows may be added in any order; the description comes out in the fixed order of
// command_order.h. Building the table is single-threaded; once built it is only read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract/app_handle.h"
#include "contract/call.h"
#include "contract/shared.h"
#include "contract/types.h"
#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/type_traits.h"

namespace orvex::contract {

/// A signed 64-bit integer argument carried as a plain JSON integer literal.
using OpaqueInteger = std::int64_t;
/// The unsigned form: 0 to 18446744073709551615.
using OpaqueUnsigned = std::uint64_t;
/// Any JSON value, null included, passed through without a schema (object keys sorted).
using OpaqueJson = nlohmann::json;

enum class Mode {
  sync,   ///< decoded, run and answered on the thread that delivered the call; only cheap work
  async,  ///< moved whole into a task on the worker pool, which decodes, runs and answers
};

/// How a failure of the operation reaches the page. Argument decoding, missing shared objects
/// and unencodable results are always rejected with plain text, whatever the kind.
enum class ErrorKind {
  app_error,  ///< anything thrown becomes the AppError object {"code", "message", "detail"}
  text,       ///< rejected with the error's text as a JSON string (an Error's whole chain)
  none,       ///< the operation cannot fail; if it throws all the same, as text
  object,     ///< a typed error object; set by passing fails_with<E>(...) to add()
};

/// The fixed facts of a row.
struct Row {
  std::string_view name;            ///< snake_case command name, one of command_order()
  Mode mode;
  std::string_view result;          ///< type notation of the success value ("nothing" for void)
  ErrorKind error = ErrorKind::app_error;
};

/// One parameter of an entry, as the description shows it.
struct ParamInfo {
  enum class Kind { shared, app, argument };
  Kind kind;
  std::string name;  ///< declared name
  std::string key;   ///< the argument's key in the payload (arguments only)
  TypeDesc type = TypeDesc::unit();  ///< arguments only
};

/// What a row sees of the call it runs.
struct CallContext {
  std::string_view command;
  const CommandArguments& arguments;
  const Responder& responder;
  const SharedObjects& shared;
  AppHandle* app;  ///< may be null where no window exists (tools, some tests)
};

/// One command of the table, type-erased.
struct CommandEntry {
  std::string name;
  Mode mode = Mode::async;
  size_t position = 0;  ///< place in the description order
  std::vector<ParamInfo> params;
  TypeDesc result = TypeDesc::unit();
  ErrorKind error = ErrorKind::app_error;
  std::optional<TypeDesc> error_type;  ///< absent for ErrorKind::none
  /// Decodes the parameters, runs the operation and answers through the call's responder.
  /// Never throws.
  std::function<void(const CallContext&)> run;
};

// --- parameters -------------------------------------------------------------------------------

template <class T>
struct SharedParam {
  std::string name;
};

struct AppParam {};

template <class V, class R>
struct ArgParam {
  std::string name;
  std::string key;
  R reader;
  TypeDesc type;

  /// Replaces the derived description with the given notation.
  ArgParam&& described_as(std::string_view notation) && {
    type = TypeDesc::parse(notation);
    return std::move(*this);
  }
};

/// The object of type T that the application registered.
template <class T>
SharedParam<T> shared(std::string name) {
  return SharedParam<T>{std::move(name)};
}

/// The application handle.
inline AppParam app() { return AppParam{}; }

namespace detail {

template <class V, class R>
TypeDesc describe_argument(const R& reader) {
  if constexpr (is_optional<V>::value) {
    return TypeDesc::optional(describe_argument<typename V::value_type>(reader));
  } else if constexpr (is_vector<V>::value) {
    return TypeDesc::list(describe_argument<typename V::value_type>(reader));
  } else if constexpr (is_string_map<V>::value) {
    return TypeDesc::map(describe_argument<typename V::mapped_type>(reader));
  } else if constexpr (std::is_base_of_v<json::SpecTag, R>) {
    return TypeDesc::named(reader.name());
  } else if constexpr (std::is_same_v<V, std::string>) {
    return TypeDesc::text();
  } else if constexpr (std::is_same_v<V, bool>) {
    return TypeDesc::boolean();
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return TypeDesc::opaque_integer(true);
  } else if constexpr (std::is_same_v<V, std::uint64_t>) {
    return TypeDesc::opaque_integer(false);
  } else if constexpr (std::is_integral_v<V>) {
    return TypeDesc::integer(static_cast<int>(sizeof(V) * 8), std::is_signed_v<V>);
  } else if constexpr (std::is_floating_point_v<V>) {
    return TypeDesc::number();
  } else if constexpr (std::is_same_v<V, nlohmann::json>) {
    return TypeDesc::opaque();
  } else {
    static_assert(dependent_false<V>, "pass the argument's reader, or describe it with .described_as()");
  }
}

}  // namespace detail

/// The decoded argument of type V under the camelCase key of `declared_name`.
template <class V>
auto arg(std::string declared_name) {
  std::string key = camel_case(declared_name);
  return ArgParam<V, json::DefaultReader>{std::move(declared_name), std::move(key), {},
                                          detail::describe_argument<V>(json::DefaultReader{})};
}

/// The same, read with `reader` (a json::RecordSpec or json::EnumSpec kept in a function-local
/// static, or any callable V(const json::Input&)).
template <class V, class R>
auto arg(std::string declared_name, const R& reader) {
  std::string key = camel_case(declared_name);
  using Held = decltype(json::detail::hold(reader));
  TypeDesc type = TypeDesc::unit();
  if constexpr (std::is_base_of_v<json::SpecTag, R>) type = detail::describe_argument<V>(reader);
  return ArgParam<V, Held>{std::move(declared_name), std::move(key), json::detail::hold(reader), std::move(type)};
}

/// The parameter list of a row.
/// Runs `body`, turning its failure into one that carries the outermost message alone, for the
/// ErrorKind::text rows whose page shows only that message (a context hides its causes).
template <class F>
decltype(auto) outermost_only(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    throw Error(to_error(std::current_exception()).message());
  }
}

template <class... P>
std::tuple<P...> params(P... p) {
  return std::tuple<P...>(std::move(p)...);
}

/// The typed error of an ErrorKind::object row: a thrown E is sent as its ordered JSON object
/// and described under `type_name`; anything else thrown becomes an AppError object.
template <class E>
struct FailsWith {
  std::string type_name;
};

template <class E>
FailsWith<E> fails_with(std::string type_name) {
  return FailsWith<E>{std::move(type_name)};
}

namespace detail {

/// The rejection of one call before its operation ran (plain text).
struct Rejection {
  std::string text;
};

std::string shared_missing(std::string_view name, std::string_view command);
std::string app_missing(std::string_view command);

/// A decoded parameter, held while the operation runs.
template <class P> struct Slot;

template <class T>
struct Slot<SharedParam<T>> {
  std::shared_ptr<T> object;
  T& get() { return *object; }
};

template <>
struct Slot<AppParam> {
  AppHandle* app;
  AppHandle& get() { return *app; }
};

template <class V, class R>
struct Slot<ArgParam<V, R>> {
  V value;
  V&& get() { return std::move(value); }
};

template <class T>
Slot<SharedParam<T>> decode(const SharedParam<T>& param, const CallContext& call) {
  std::shared_ptr<T> object = call.shared.template get<T>();
  if (!object) throw Rejection{shared_missing(param.name, call.command)};
  return Slot<SharedParam<T>>{std::move(object)};
}

inline Slot<AppParam> decode(const AppParam&, const CallContext& call) {
  if (!call.app) throw Rejection{app_missing(call.command)};
  return Slot<AppParam>{call.app};
}

template <class V, class R>
Slot<ArgParam<V, R>> decode(const ArgParam<V, R>& param, const CallContext& call) {
  const auto* args = std::get_if<nlohmann::json>(&call.arguments);
  if (!args) {
    throw Rejection{json::invalid_args(param.key, call.command, json::bytes_payload(call.command, param.key))};
  }
  return Slot<ArgParam<V, R>>{json::read_argument<V>(*args, call.command, param.key, param.reader)};
}

template <class P>
ParamInfo describe_param(const P& param) {
  if constexpr (std::is_same_v<P, AppParam>) {
    return ParamInfo{ParamInfo::Kind::app, "app", {}};
  } else if constexpr (requires { param.key; }) {
    return ParamInfo{ParamInfo::Kind::argument, param.name, param.key, param.type};
  } else {
    return ParamInfo{ParamInfo::Kind::shared, param.name, {}};
  }
}

template <class R>
std::string encode_result(const R& value) {
  if constexpr (is_optional<R>::value) {
    return value ? encode_result(*value) : std::string("null");
  } else if constexpr (std::is_same_v<R, nlohmann::json> || std::is_same_v<R, nlohmann::ordered_json>) {
    return json::dump_compact(value);
  } else if constexpr (std::is_constructible_v<nlohmann::ordered_json, const R&>) {
    return json::dump_compact(nlohmann::ordered_json(value));
  } else {
    return json::dump_compact(nlohmann::json(value));
  }
}

/// Turns a typed error into its JSON text, or nullopt when the failure is not of that type.
using ObjectError = std::function<std::optional<std::string>(const std::exception_ptr&)>;

/// Answers with the rejection of a failed decoding.
void reject_decoding(const CallContext& call, const std::exception_ptr& failure);
/// Answers with the rejection of a failed operation, by error kind.
void reject_failure(const CallContext& call, ErrorKind kind, const ObjectError& object_error,
                    const std::exception_ptr& failure);
/// Answers with the "JSON error: {reason}" rejection of a result that cannot be encoded.
void reject_encoding(const CallContext& call, const std::exception_ptr& failure);

template <class P>
using ParamRef = decltype(std::declval<Slot<P>&>().get());

template <class F, class... P>
std::function<void(const CallContext&)> make_runner(F operation, std::tuple<P...> parameters, ErrorKind kind,
                                                    ObjectError object_error) {
  return [operation = std::move(operation), parameters = std::move(parameters), kind,
          object_error = std::move(object_error)](const CallContext& call) {
    using Slots = std::tuple<Slot<P>...>;
    using Result = std::invoke_result_t<const F&, ParamRef<P>...>;
    std::optional<Slots> slots;
    try {
      // Braced initialisation decodes left to right; the first failure stops the rest.
      slots.emplace(std::apply([&](const P&... p) { return Slots{decode(p, call)...}; }, parameters));
    } catch (...) {
      reject_decoding(call, std::current_exception());
      return;
    }
    auto invoke = [&]() -> Result {
      return std::apply([&](Slot<P>&... s) -> Result { return operation(s.get()...); }, *slots);
    };
    if constexpr (std::is_void_v<Result>) {
      try {
        invoke();
      } catch (...) {
        reject_failure(call, kind, object_error, std::current_exception());
        return;
      }
      call.responder.resolve("null");
    } else {
      std::optional<std::remove_cvref_t<Result>> result;
      try {
        result.emplace(invoke());
      } catch (...) {
        reject_failure(call, kind, object_error, std::current_exception());
        return;
      }
      std::string body;
      try {
        body = encode_result(*result);
      } catch (...) {
        reject_encoding(call, std::current_exception());
        return;
      }
      call.responder.resolve(std::move(body));
    }
  };
}

}  // namespace detail

class CommandRegistry {
 public:
  /// An empty table; the AppError type is already described.
  CommandRegistry();
  CommandRegistry(CommandRegistry&&) noexcept;
  CommandRegistry& operator=(CommandRegistry&&) noexcept;
  ~CommandRegistry();

  /// Adds a row. Throws std::logic_error when the name is not a page command, is already
  /// registered, or the result notation does not fit the operation.
  template <class... P, class F>
  CommandEntry& add(const Row& row, std::tuple<P...> parameters, F operation) {
    return add_row(row, row.error, std::move(parameters), std::move(operation), nullptr);
  }

  /// Adds a row whose operation fails with the typed error E (ErrorKind::object).
  template <class... P, class F, class E>
  CommandEntry& add(const Row& row, std::tuple<P...> parameters, F operation, FailsWith<E> failure) {
    detail::ObjectError object_error = [](const std::exception_ptr& thrown) -> std::optional<std::string> {
      try {
        std::rethrow_exception(thrown);
      } catch (const E& error) {
        nlohmann::ordered_json j = error;
        return json::dump_compact(j);
      } catch (...) {
        return std::nullopt;
      }
    };
    return add_row(row, ErrorKind::object, std::move(parameters), std::move(operation), std::move(object_error),
                   std::move(failure.type_name));
  }

  /// Describes a structure of the type catalog: name and module path ("orvex::storage").
  NamedTypeBuilder structure(std::string name, std::string_view module);
  /// Describes an enumeration of the type catalog.
  NamedTypeBuilder enumeration(std::string name, std::string_view module);

  /// The entry of exactly this name, or nullptr. Allocates nothing.
  const CommandEntry* find(std::string_view name) const;
  /// Every entry, in description order.
  std::vector<const CommandEntry*> entries() const;
  size_t size() const { return by_name_.size(); }
  const TypeCatalog& types() const { return *types_; }

 private:
  template <class... P, class F>
  CommandEntry& add_row(const Row& row, ErrorKind kind, std::tuple<P...> parameters, F operation,
                        detail::ObjectError object_error, std::string error_type_name = {}) {
    static_assert(std::is_invocable_v<const F&, detail::ParamRef<P>...>,
                  "the operation must take the row's parameters in order: T& for shared<T>, AppHandle& for "
                  "app(), V (or const V&) for arg<V>");
    using Result = std::invoke_result_t<const F&, detail::ParamRef<P>...>;
    auto entry = start_entry(row, kind, std::move(error_type_name));
    std::apply([&](const P&... p) { (entry->params.push_back(detail::describe_param(p)), ...); }, parameters);
    check_row(*entry, std::is_void_v<Result>, is_optional<std::remove_cvref_t<Result>>::value);
    entry->run = detail::make_runner(std::move(operation), std::move(parameters), kind, std::move(object_error));
    return insert(std::move(entry));
  }

  std::unique_ptr<CommandEntry> start_entry(const Row& row, ErrorKind kind, std::string error_type_name) const;
  void check_row(const CommandEntry& entry, bool returns_void, bool returns_optional) const;
  CommandEntry& insert(std::unique_ptr<CommandEntry> entry);

  std::vector<std::unique_ptr<CommandEntry>> entries_;
  std::unordered_map<std::string_view, const CommandEntry*> by_name_;
  std::unique_ptr<TypeCatalog> types_;
};

}  // namespace orvex::contract
