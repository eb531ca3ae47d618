/*
 * Holds the page's half of the bridge as a script and builds or reads the text that crosses it. A
 * call leaves the page through invoke, is read here by parse_bridge_message, and is answered by a
 * settle_script that carries the same id; events go the other way through deliver_script and the
 * ids from registerCallback. Both script builders quote their text with script_string, so it
 * arrives in the page as data and not as code.
 */
#include "shell/bridge_protocol.h"

#include "core/error.h"
#include "core/text.h"

namespace orvex::shell {

// A second injection returns at once, so pending calls and callbacks survive it. Call ids start at
// 1, which is why the parser can refuse 0. settle removes the call before parsing, so each promise
// is settled once and a repeated or unknown id is ignored; if postMessage throws, the entry is
// removed as well. deliver catches errors for each callback, so one failing listener does not keep
// the event from the rest.
const std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__orvexIpc) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers ? handlers.orvex : undefined;
  // Kept from before any page script runs, so that answers are read the same way throughout.
  var parseJson = JSON.parse.bind(JSON);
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
    settle: function (id, ok, text) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      var value;
      try {
        value = parseJson(text);
      } catch (error) {
        call.reject('The answer could not be read: ' + String(error));
        return;
      }
      if (ok) call.resolve(value); else call.reject(value);
    },
    deliver: function (ids, name, text) {
      var event = { event: name, payload: parseJson(text) };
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
  // The type test accepts only nlohmann's unsigned integers, so -1, 1.5 and "1" fail. A json value
  // built from a signed C++ integer also fails, even when positive, so whoever builds the message
  // must store the id as unsigned.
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
  // Only a missing member becomes an empty object. An explicit null, array or number is passed on
  // as it is, so the command has to check the shape.
  out.args = args == message.end() ? nlohmann::json::object() : *args;
  return out;
}

std::string script_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  auto escape = [&out](unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  };
  for (std::size_t pos = 0; pos < text.size();) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      if (byte == '"' || byte == '\\') {
        out += '\\';
        out += static_cast<char>(byte);
      } else if (byte < 0x20) {
        escape(byte);
      } else {
        out += static_cast<char>(byte);
      }
      continue;
    }
    // Decodes from the lead byte and moves on by the length reported, so a multi-byte character is
    // consumed as a whole.
    Utf8Unit unit = decode_utf8(text, pos);  // U+FFFD for bytes that are not UTF-8
    pos += unit.length;
    char32_t scalar = unit.scalar;
    if (scalar >= 0x10000) {
      scalar -= 0x10000;
      escape(0xD800 + (scalar >> 10));
      escape(0xDC00 + (scalar & 0x3FF));
    } else {
      escape(scalar);
    }
  }
  out += '"';
  return out;
}

std::string settle_script(std::uint64_t id, bool ok, std::string_view json_text) {
  // The guard makes the script do nothing in a page that has no bridge. The JSON is quoted once
  // more as a string, so {"a":1} travels as "{\"a\":1}" and is parsed by settle.
  return "window.__orvexIpc && window.__orvexIpc.settle(" + std::to_string(id) + ", " +
         (ok ? "true" : "false") + ", " + script_string(json_text) + ");";
}

std::string deliver_script(const std::vector<std::uint64_t>& callbacks, std::string_view event,
                           std::string_view payload_json_text) {
  std::string ids = "[";
  for (std::uint64_t id : callbacks) {
    // A length above 1 means an id already follows the bracket, so ids 3 and 7 give [3,7] and an
    // empty list gives [].
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(id);
  }
  ids += ']';
  return "window.__orvexIpc && window.__orvexIpc.deliver(" + ids + ", " + script_string(event) +
         ", " + script_string(payload_json_text) + ");";
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ranges keep the test independent of the locale and refuse every non-ASCII byte.
    // "run:done" passes, while "run.done" and "run done" do not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orvex::shell
