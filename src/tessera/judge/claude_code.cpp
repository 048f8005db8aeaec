// The `claude` command line as a transport: it answers under the user's own sign-in.

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/json_truth.hpp"
#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "tessera/judge/judge.hpp"

namespace tessera::judge {

using nlohmann::ordered_json;

namespace {

const std::string kRefused = "Claude Code a refus\u00e9 la demande";

using base::jsontext::truthy;

// A string passes through unchanged; other content, such as a list of parts, becomes its JSON
// text, so both messages reach the command as plain text.
std::string content_of(const ordered_json& message) {
  // The test must come first: operator[] on a const object with a missing key is undefined
  // behaviour in nlohmann.
  if (!message.is_object() || !message.contains("content"))
    throw TransportFailure("KeyError", "message sans contenu");
  const ordered_json& content = message["content"];
  return content.is_string() ? content.get<std::string>() : base::jsontext::dump(content, base::jsontext::stored_utf8());
}

}  // namespace

// Each empty string is the value of the option before it; dropping one would leave that option
// without its value.
std::vector<std::string> claude_code_options() {
  return {"-p",      "--model", std::string(CLAUDE_CODE_MODEL), "--output-format",         "json",
          "--tools", "",        "--strict-mcp-config",           "--disable-slash-commands", "--setting-sources",
          ""};
}

std::string claude_code_binary() {
  std::filesystem::path local = base::paths::home() / ".local" / "bin" / "claude";
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link counts as present and is returned.
  // The error_code overload keeps an unreadable folder from throwing; the search then goes on to
  // PATH.
  if (std::filesystem::exists(std::filesystem::symlink_status(local, ec))) return local.string();
  if (auto found = base::subprocess::find_on_path("claude")) return found->string();
  return "claude";
}

nlohmann::json via_claude_code(const ordered_json& request, const std::string& /*key*/, const Runner& run,
                               std::chrono::milliseconds timeout) {
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array())
    throw TransportFailure("KeyError", "demande sans messages");
  const ordered_json& messages = request["messages"];
  if (messages.size() != 2) throw TransportFailure("ValueError", "deux messages attendus");
  std::string system_text = content_of(messages[0]);
  std::string user_text = content_of(messages[1]);

  std::vector<std::string> argv{claude_code_binary()};
  for (std::string& option : claude_code_options()) argv.push_back(std::move(option));
  argv.push_back("--system-prompt");
  argv.push_back(system_text);

  base::subprocess::Options options;
  options.timeout = timeout;
  options.input = user_text;
  options.cwd = std::filesystem::temp_directory_path();
  // An empty Runner converts to false and selects the real process. A base::subprocess::Failure is
  // not caught here: judge() turns it into a refusal.
  base::subprocess::Result result = run ? run(argv, options) : base::subprocess::run(argv, options);
  if (result.exit_status != 0) throw TransportFailure("RuntimeError", kRefused);

  if (!base::text::is_valid_utf8(result.out)) throw TransportFailure("UnicodeDecodeError", "sortie illisible");
  nlohmann::json output;
  try {
    output = base::jsontext::parse<nlohmann::json>(result.out);
  } catch (const nlohmann::json::exception& e) {
    throw TransportFailure("JSONDecodeError", e.what());
  }
  if (!output.is_object()) throw TransportFailure("TypeError", "objet attendu");
  // A zero exit status is not enough: the output can still flag an error, and any truthy value of
  // is_error counts.
  if (auto it = output.find("is_error"); it != output.end() && truthy(*it))
    throw TransportFailure("RuntimeError", kRefused);

  std::string content;
  // A missing or falsy result leaves content empty; judge() then finds no brace in it and reports
  // an unreadable answer.
  if (auto it = output.find("result"); it != output.end() && truthy(*it))
    content = it->is_string() ? it->get<std::string>() : base::jsontext::dump(*it, base::jsontext::stored_utf8());
  return nlohmann::json{{"choices", nlohmann::json::array({{{"message", {{"content", content}}}}})},
                        {"usage", {{"cost", 0.0}}}};
}

}  // namespace tessera::judge
