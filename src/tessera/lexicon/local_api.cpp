// The Local API client and the pairing.
#include "tessera/lexicon/local_api.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace tessera::lexicon::live {
namespace {

using nlohmann::json;

// Lexicon's Local API is on this machine only; nothing else is ever called.
constexpr const char* kHost = "127.0.0.1";

// A real is refused even when its value is whole: 8080 passes, 8080.0 does not.
bool is_whole(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

std::shared_ptr<tessera::compte::Trousseau> keychain_of(const World& world) {
  return world.keychain ? world.keychain : tessera::compte::default_trousseau();
}

// Splits t into whole seconds and remaining microseconds: 2500 ms gives 2 and 500000. Connecting,
// reading and writing each get the full limit, so a call as a whole can last longer than t.
void set_timeout(httplib::Client& client, std::chrono::milliseconds t) {
  const auto sec = static_cast<time_t>(t.count() / 1000);
  const auto usec = static_cast<time_t>((t.count() % 1000) * 1000);
  client.set_connection_timeout(sec, usec);
  client.set_read_timeout(sec, usec);
  client.set_write_timeout(sec, usec);
}

// A call as Lexicon reads it: below "/v1", naming the application, asking for JSON, the
// token as a bearer when there is one, the body as JSON written in ASCII.
httplib::Request local_request(std::string_view method, std::string_view endpoint, std::string_view token,
                               const nlohmann::ordered_json* body) {
  httplib::Request req;
  req.method = std::string(method);
  req.path = std::string(kVersionPrefix) + std::string(endpoint);
  req.headers.emplace("X-Lexicon-App", std::string(kAppName));
  req.headers.emplace("Accept", "application/json");
  if (!token.empty()) req.headers.emplace("Authorization", "Bearer " + std::string(token));
  if (body) {
    req.headers.emplace("Content-Type", "application/json");
    req.body = base::jsontext::dump(*body, base::jsontext::stored_ascii());
  }
  return req;
}

// The stored pairing object ({"port", "token"} and any further members), or an empty
// object when none is usable.
json credentials(const World& world) {
  // A missing or empty entry is read as "{}", which has no port and so ends in the same empty
  // object as an unusable one.
  const auto stored = keychain_of(world)->lire(CREDENTIAL);
  const auto parsed = base::jsontext::parse_object<json>(stored && !stored->empty() ? *stored : "{}");
  if (!parsed) return json::object();
  const auto port = parsed->find("port");
  const auto token = parsed->find("token");
  if (port == parsed->end() || token == parsed->end() || !is_whole(*port) || !token->is_string()) {
    return json::object();
  }
  // A pairing counts only as pair writes one: nothing from the store may reach a header
  // unchecked.
  if (port->is_number_unsigned() ? port->get<std::uint64_t>() > 65535
                                 : (port->get<std::int64_t>() < 1 || port->get<std::int64_t>() > 65535)) {
    return json::object();
  }
  // The test above bounds an unsigned port only from above, so a stored 0 is caught here.
  // Converting to a signed number is harmless by now, since larger values have already been turned
  // away.
  if (port->get<std::int64_t>() < 1 || !usable_token(token->get_ref<const std::string&>())) return json::object();
  return *parsed;
}

}  // namespace

Problem::Problem(const std::string& message, int status_code, bool was_rejected)
    : std::runtime_error(message), status(status_code), rejected(was_rejected) {}

std::filesystem::path RECEIPTS() { return base::paths::app_support_dir() / "exports-lexicon"; }

// Accepts visible ASCII only, without spaces, because the token is placed in a header line where a
// line break would end it. Bytes from 0x80 up fail whether char is signed (negative, below 0x21)
// or unsigned (above 0x7e).
bool usable_token(std::string_view token) {
  if (token.empty()) return false;
  for (const char c : token) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// Turns a finished exchange into its "data" object or throws a Problem. The status is judged
// before completion, because call cuts off an answer outside 2xx and thus leaves it incomplete;
// testing completion first would report a refusal as silence.
json answer_data(const Exchange& exchange, std::string_view method, std::string_view endpoint) {
  const int status = exchange.status;
  if (status == 401 || status == 403) throw Problem(std::string(kRefusedAuth), status, true);
  if (status == 409 && endpoint == kPairEndpoint) throw Problem(std::string(kAlreadyPaired), 409, false);
  if (status != 0 && (status < 200 || status >= 300)) {
    // The caller sees 502 whatever the code was; only a 4xx counts as rejected. So 404 gives
    // rejected true, 500 gives false.
    throw Problem("Lexicon a refusé l’opération (HTTP " + std::to_string(status) + ").", 502,
                  status >= 400 && status < 500);
  }
  // Must precede the completion test: the receiver stops an oversized answer itself, which also
  // leaves the exchange incomplete.
  if (exchange.too_large) throw Problem(std::string(kTooLarge), 502);
  if (!exchange.completed) {
    // No connection was made, so the request cannot have taken effect and is marked rejected.
    if (exchange.refused) throw Problem(std::string(kClosed), 503, true);
    throw Problem(std::string(kSilent), 503);
  }
  // A successful PATCH is judged by its status alone; its body is never parsed.
  if (method == "PATCH") return json::object();
  if (exchange.body.empty()) return json::object();
  json parsed;
  try {
    // This Problem is not a json::exception, so it passes the catch below unchanged.
    if (!base::text::is_valid_utf8(exchange.body)) throw Problem(std::string(kUnreadable), 502);
    parsed = base::jsontext::parse<json>(exchange.body);
  } catch (const json::exception&) {
    throw Problem(std::string(kUnreadable), 502);
  }
  if (!parsed.is_object()) throw Problem(std::string(kUnreadable), 502);
  const auto data = parsed.find("data");
  if (data == parsed.end()) return json::object();
  // An absent "data" counts as empty, but one that is present and null, a list or a text is an
  // error.
  if (!data->is_object()) throw Problem(std::string(kUnreadable), 502);
  return *data;
}

json call(const World& world, int port, std::string_view method, std::string_view endpoint, std::string_view token,
          const nlohmann::ordered_json* body) {
  httplib::Client client(kHost, port);
  set_timeout(client, endpoint == kPairEndpoint ? world.pair_timeout : world.call_timeout);
  // A redirect comes back as a plain 3xx, which answer_data refuses, so the token is not sent on
  // to another address.
  client.set_follow_location(false);
  client.set_keep_alive(false);
  client.set_decompress(false);  // asks for no content encoding

  httplib::Request req = local_request(method, endpoint, token, body);
  Exchange exchange;
  req.response_handler = [&](const httplib::Response& answer) {
    exchange.status = answer.status;
    // A refused answer's body is not read.
    return exchange.status >= 200 && exchange.status < 300;
  };
  req.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
    // Keeps at most one byte beyond the limit, enough to tell a body of exactly the limit, which
    // is accepted, from a longer one. The subtraction cannot wrap, since receiving stops as soon
    // as the limit is passed.
    const std::size_t room = kMaxAnswerBytes + 1 - exchange.body.size();
    exchange.body.append(data, std::min(room, length));
    if (exchange.body.size() > kMaxAnswerBytes) {
      exchange.too_large = true;
      return false;
    }
    return true;
  };

  httplib::Response answer;
  httplib::Error error = httplib::Error::Success;
  const bool sent = client.send(req, answer, error);
  exchange.completed = sent && error == httplib::Error::Success;
  exchange.refused = error == httplib::Error::Connection;
  return answer_data(exchange, method, endpoint);
}

std::optional<Pairing> read_pairing(const World& world) {
  const auto pairing = credentials(world);
  // Testing the token is enough: credentials returns either an empty object or one whose port and
  // token have both been checked, so the port also fits an int.
  if (!pairing.contains("token")) return std::nullopt;
  return Pairing{pairing["port"].get<int>(), pairing["token"].get<std::string>()};
}

Pairing stored_pairing(const World& world) {
  auto pairing = read_pairing(world);
  if (!pairing) throw Problem(std::string(kNotPaired), 409);
  return std::move(*pairing);
}

Pairing pair(const World& world, int port) {
  const nlohmann::ordered_json ask{{"name", std::string(kAppName)}};
  // Sent without a token, as none exists yet; the endpoint also selects pair_timeout and gives a
  // 409 its own message.
  const auto data = call(world, port, "POST", kPairEndpoint, {}, &ask);
  const auto token = data.find("token");
  // The same token rule as in credentials, applied before storing, so that a token the reader
  // would ignore is never written.
  if (token == data.end() || !token->is_string() || !usable_token(token->get_ref<const std::string&>())) {
    throw Problem(std::string(kBadToken), 502);
  }
  nlohmann::ordered_json pairing;
  pairing["port"] = port;
  pairing["token"] = token->get<std::string>();
  keychain_of(world)->ecrire(CREDENTIAL, base::jsontext::dump(pairing, base::jsontext::stored_ascii()));
  // The store reports no failure: reading back is the only proof the write took place.
  const auto back = credentials(world);
  // The whole object is compared, so a leftover older pairing or an extra member fails too.
  // Numbers compare by value, whether parsed as signed or unsigned. A port outside 1 to 65535 also
  // ends here, because credentials then returns an empty object.
  if (back != json{{"port", port}, {"token", token->get<std::string>()}}) throw Problem(std::string(kNotKept), 503);
  return Pairing{port, token->get<std::string>()};
}

}  // namespace tessera::lexicon::live
