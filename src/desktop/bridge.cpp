/*
 * Answers calls that a web page makes to named native methods. A page message is parsed, its call
 * runs on a detached thread, and the value or the error becomes an Outcome, then a line of
 * JavaScript handed to `deliver`. The page side, built by page_script, keeps one promise per
 * request id until that line settles it. Calls read entries_ from worker threads without a lock,
 * so registration has to be finished before the first message is handled.
 */
#include "desktop/bridge.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "base/failure.hpp"
#include "base/jsontext.hpp"
#include "base/logging.hpp"

namespace desktop {
namespace {

using nlohmann::json;

base::jsontext::Style script_style() {
  base::jsontext::Style style;
  style.item_separator = ", ";
  style.key_separator = ": ";
  style.ensure_ascii = true;  // the script stays ASCII whatever the value holds
  return style;
}

std::string angle_quoted(std::string_view name) { return "« " + std::string(name) + " »"; }

// The start of the page's message for a call that failed; the reason follows it.
std::string failed_call(std::string_view name) { return "Appel du pont " + angle_quoted(name) + " en échec : "; }

}  // namespace

void Bridge::add(std::string name, std::vector<Param> params, Method method) {
  if (name.empty() || name[0] == '_')
    throw std::invalid_argument("Nom de méthode du pont refusé : " + angle_quoted(name));
  // Lookup stops at the first entry with the right name, so a second one under the same name could
  // never be reached. A duplicate is therefore an error, not a replacement.
  if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; }))
    throw std::invalid_argument("Méthode du pont déjà enregistrée : " + angle_quoted(name));
  entries_.push_back({std::move(name), std::move(params), std::move(method)});
}

std::vector<std::string> Bridge::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

// Arguments are positional. The method receives exactly one value per declared parameter, so it
// can index them without checking the size. Exceptions of the method itself pass through to the
// caller; settle turns them into an Outcome.
json Bridge::call(const std::string& name, const json& args) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
  if (it == entries_.end()) throw BridgeError("Méthode inconnue du pont : " + angle_quoted(name));
  if (!args.is_array())
    throw BridgeError("Arguments de " + angle_quoted(name) + " illisibles : une liste est attendue");
  if (args.size() > it->params.size())
    throw BridgeError(angle_quoted(name) + " prend au plus " + std::to_string(it->params.size()) + " argument(s), " +
                      std::to_string(args.size()) + " donné(s)");
  json full = json::array();
  // With three parameters of which only the last has a default, [1, 2] becomes [1, 2, default],
  // while [1] throws and names the second parameter. A null sent by the page counts as given and
  // does not bring in the default.
  for (std::size_t i = 0; i < it->params.size(); ++i) {
    if (i < args.size()) {
      full.push_back(args[i]);
    } else if (it->params[i].default_value) {
      full.push_back(*it->params[i].default_value);
    } else {
      throw BridgeError("Argument manquant pour " + angle_quoted(name) + " : " + angle_quoted(it->params[i].name));
    }
  }
  return it->method(full);
}

// Two texts are kept on failure: `failure`, the full one, goes to the log, and outcome.error goes
// to the page. `ok` is set only once the value is stored.
Outcome settle(const Bridge& bridge, const std::string& name, const json& args) noexcept {
  Outcome outcome;
  std::string failure;  // the whole text, for the log
  try {
    outcome.value = bridge.call(name, args);
    outcome.ok = true;
    return outcome;
  } catch (const BridgeError& e) {
    failure = e.what();
    outcome.error = failure;  // the bridge's own sentence already
  } catch (const std::exception& e) {
    failure = e.what();
    // A system text may name paths and a library's may name classes: the page gets the
    // reason alone, after the bridge's sentence.
    try {
      // Building this sentence can throw in its turn, hence the inner try with a fixed text to
      // fall back on.
      outcome.error = failed_call(name) + base::failure::reason(e);
    } catch (...) {
      outcome.error = "erreur inconnue";
    }
  } catch (...) {
    failure = "erreur inconnue";
    try {
      outcome.error = failed_call(name) + failure;
    } catch (...) {
      outcome.error = failure;
    }
  }
  // The outcome is complete by now. An exception from logging must not leave a noexcept function,
  // since that would end the process.
  try {
    base::logging::get("desktop")->error("Appel du pont {} en échec : {}", angle_quoted(name), failure);
  } catch (...) {
  }
  return outcome;
}

// The id goes back as JSON, so a string id comes out quoted and a number bare: id 7 with the value
// "a" gives __desktopSettle(7, true, "a"). The test before the call makes the script do nothing in
// a page where that function is not installed.
std::string settle_script(const json& id, const Outcome& outcome) {
  const auto style = script_style();
  const json value = outcome.ok ? outcome.value : json(outcome.error);
  return "window.__desktopSettle && window.__desktopSettle(" + base::jsontext::dump(id, style) + ", " +
         (outcome.ok ? "true" : "false") + ", " + base::jsontext::dump(value, style) + ")";
}

void handle_page_message(std::shared_ptr<const Bridge> bridge, std::string message,
                         std::function<void(const std::string& script)> deliver) noexcept {
  try {
    const json request = base::jsontext::parse<json>(message, /*allow_exceptions=*/false);
    // The id is what leads an answer to its promise. Without a usable one nothing can be answered,
    // so the message is only logged.
    if (!request.is_object() || !request.contains("id") || !(request["id"].is_number() || request["id"].is_string())) {
      base::logging::get("desktop")->warn("Message de la page illisible, ignoré");
      return;
    }
    json id = request["id"];
    // A missing method name becomes null instead of ending here, so that the worker still answers
    // and the page's promise is rejected rather than left waiting.
    const json method = request.value("method", json());
    json args = request.contains("args") ? request["args"] : json::array();
    // Everything is captured by value because the detached thread can outlive this call; the
    // shared pointer keeps the bridge alive meanwhile. `deliver` therefore runs on a worker
    // thread, possibly several at once, and answers may come back in another order than the
    // requests.
    auto work = [bridge, id, method, args = std::move(args), deliver] {
      Outcome outcome;
      if (!bridge) {
        outcome.error = kNoBridge;
      } else if (!method.is_string()) {
        outcome.error = "Appel du pont sans nom de méthode";
      } else {
        outcome = settle(*bridge, method.get<std::string>(), args);
      }
      // An exception leaving a thread's function would end the process, so it stops here.
      try {
        deliver(settle_script(id, outcome));
      } catch (const std::exception& e) {
        base::logging::get("desktop")->error("Réponse du pont non remise : {}", e.what());
      } catch (...) {
      }
    };
    try {
      // The thread gets a copy of `work`; moving it in could leave nothing usable for the fallback
      // below.
      std::thread(work).detach();
    } catch (const std::system_error&) {
      work();  // no thread to be had: answer on this one rather than never
    }
  } catch (const std::exception& e) {
    try {
      base::logging::get("desktop")->error("Message de la page non traité : {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

std::string page_script(const std::vector<std::string>& names) {
  // A JSON array of strings is also a JavaScript array literal, so the list is pasted straight in
  // front of .forEach.
  const std::string list = base::jsontext::dump(json(names), script_style());
  // Injecting the script twice is harmless, as it stops when window.desktop exists. A promise is
  // stored before its message is posted, so an answer finds it, and is removed when settled, so a
  // second answer for the same id is ignored. The drag handlers keep the web view from opening a
  // dropped file in place of the page. The ready events come last, once the api is defined, and
  // wait for DOMContentLoaded while the document is loading.
  return R"JS((function () {
  'use strict';
  if (window.desktop) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)JS" +
         std::string(kMessageChannel) + R"JS(;
  if (!channel) return;
  var pending = new Map();
  var next = 1;
  function call(method, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending.set(id, {resolve: resolve, reject: reject});
      try {
        channel.postMessage(JSON.stringify({id: id, method: method, args: args}));
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    });
  }
  Object.defineProperty(window, '__desktopSettle', {value: function (id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(new Error(value));
  }});
  var api = {};
  )JS" + list + R"JS(.forEach(function (name) {
    api[name] = function () { return call(name, Array.prototype.slice.call(arguments)); };
  });
  Object.freeze(api);
  Object.defineProperty(window, 'desktop', {value: api});
  if (!window.pywebview) Object.defineProperty(window, 'pywebview', {value: Object.freeze({api: api})});
  function hasFiles(e) {
    var types = e.dataTransfer && e.dataTransfer.types;
    return !!types && Array.prototype.indexOf.call(types, 'Files') >= 0;
  }
  window.addEventListener('dragover', function (e) { if (hasFiles(e)) e.preventDefault(); });
  window.addEventListener('drop', function (e) { if (hasFiles(e)) e.preventDefault(); });
  function ready() {
    window.dispatchEvent(new Event('desktopready'));
    window.dispatchEvent(new Event('pywebviewready'));
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready); else ready();
})();
)JS";
}

}  // namespace desktop
