#include "shell/bridge_protocol.h"

#include "core/error.h"

namespace orvex::shell {

const std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__orvexIpc) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers ? handlers.orvex : undefined;
  var pending = new Map();
  var callbacks = new Map();
  var nextCall = 1;
  var nextCallback = 1;
  var ipc = {
    invoke: function (command, args) {
      return new Promise(function (resolve, reject) {
        if (!channel) { reject('The window shell is not available'); return; }
        var id = nextCall++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          channel.postMessage({ id: id, command: String(command), args: args === undefined ? {} : args });
        } catch (error) {
          pending.delete(id);
          reject(String(error));
        }
      });
    },
    registerCallback: function (callback) {
      var id = nextCallback++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback: function (id) { callbacks.delete(id); },
    settle: function (id, ok, value) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    },
    deliver: function (ids, event) {
      ids.forEach(function (id) {
        var callback = callbacks.get(id);
        if (!callback) return;
        try { callback(event); } catch (error) { console.error(error); }
      });
    }
  };
  Object.defineProperty(window, '__orvexIpc', { value: Object.freeze(ipc), writable: false, configurable: false });
})();
)JS";

BridgeMessage parse_bridge_message(const nlohmann::json& message) {
  if (!message.is_object()) throw Error("bridge message is not an object");
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0) {
    throw Error("bridge message has no call id");
  }
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    throw Error("bridge message has no command name");
  }
  BridgeMessage out;
  out.id = id->get<std::uint64_t>();
  out.command = command->get<std::string>();
  auto args = message.find("args");
  out.args = args == message.end() ? nlohmann::json::object() : *args;
  return out;
}

std::string script_literal(const nlohmann::json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

std::string settle_script(std::uint64_t id, bool ok, const nlohmann::json& value) {
  return "window.__orvexIpc && window.__orvexIpc.settle(" + std::to_string(id) + ", " +
         (ok ? "true" : "false") + ", " + script_literal(value) + ");";
}

std::string deliver_script(const std::vector<std::uint64_t>& callbacks, std::string_view event,
                           const nlohmann::json& payload) {
  nlohmann::json ids = callbacks;
  nlohmann::json message = {{"event", std::string(event)}, {"payload", payload}};
  return "window.__orvexIpc && window.__orvexIpc.deliver(" + script_literal(ids) + ", " +
         script_literal(message) + ");";
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orvex::shell
