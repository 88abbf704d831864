// The console's client API: searches and browses, fetches, pushes, the
// nodes heard of and the chat. Reads come from the snapshot; every request
// that makes the node act is a POST (or the DELETE that cancels a fetch)
// and becomes an action the main loop runs at its next tick. Every request
// carries the token in the Authorization header.
#include <httplib.h>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "console/auth.h"
#include "console/client.h"
#include "console/render.h"
#include "console/web_server.h"
#include "files/search_request.h"
#include "files/upload_request.h"
#include "msg/chat.h"

using nlohmann::json;

namespace {

constexpr const char* kJson = "application/json";

void fail(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(json({{"error", why}}).dump(-1, ' ', false, json::error_handler_t::replace), kJson);
}

// The body as a JSON object, or null with a 400 answer.
bool body_object(const httplib::Request& req, httplib::Response& res, json& out) {
  out = json::parse(req.body, nullptr, false);
  if (out.is_discarded() || !out.is_object()) {
    fail(res, 400, "the body is not a JSON object");
    return false;
  }
  return true;
}

// A string member, or "" when absent or of another type.
std::string string_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A non-negative integer member below limit, or -1.
int64_t number_of(const json& j, const char* key, int64_t limit) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return -1;
  const int64_t v = it->get<int64_t>();
  return v >= 0 && v < limit ? v : -1;
}

// Hands a to the main loop: 202, with {"id": N} when the caller gets one
// to read the outcome by; 429 when too much is waiting already.
void enqueue(action_queue& q, console_action a, bool with_id, httplib::Response& res) {
  const uint32_t id = a.id;
  if (!q.push(std::move(a))) return fail(res, 429, "too many requests waiting");
  res.status = 202;
  res.set_content(with_id ? json({{"id", id}}).dump() : std::string("{}"), kJson);
}

bool hex_id(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Whether to names a node this server has heard of: by its client id or
// (in any case) its nick. Lines and offers to anyone else would go
// nowhere without a word.
bool known_node_named(const client_state& c, const std::string& to) {
  for (const known_node& k : c.nodes) {
    if (!k.client_id.empty() && strcasecmp(k.client_id.c_str(), to.c_str()) == 0) return true;
    if (!k.nick.empty() && strcasecmp(k.nick.c_str(), to.c_str()) == 0) return true;
  }
  return false;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void web_server::client_routes() {
  auto queue_search = [this](const httplib::Request& req, httplib::Response& res, bool browse) {
    if (!admit(req, res)) return;
    json b;
    if (!body_object(req, res, b)) return;
    const std::string terms = string_of(b, browse ? "path" : "terms");
    if (terms.empty() || terms.size() > SEARCHREQUEST_QUERY_MAX) {
      return fail(res, 400, std::string(browse ? "path" : "terms") + ": 1 to " +
                                std::to_string(SEARCHREQUEST_QUERY_MAX) + " characters");
    }
    if (browse && terms[0] != '/') return fail(res, 400, "path: starts with /");
    console_action a;
    a.kind = browse ? action_kind::browse : action_kind::search;
    a.text = terms;
    const int64_t seconds = number_of(b, "seconds", CONSOLE_SEARCH_MAX_S + 1);
    a.seconds = seconds > 0 ? uint32_t(seconds) : 0;
    a.id = actions_.next_id();
    enqueue(actions_, std::move(a), true, res);
  };
  http_->Post("/api/searches", [queue_search](const httplib::Request& req, httplib::Response& res) {
    queue_search(req, res, false);
  });
  http_->Post("/api/browse", [queue_search](const httplib::Request& req, httplib::Response& res) {
    queue_search(req, res, true);
  });
  http_->Get(R"(/api/searches/(\d{1,9}))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    auto s = snapshot(res);
    if (!s) return;
    const uint32_t id = uint32_t(std::stoul(req.matches[1]));
    for (const auto& r : s->client.searches)
      if (r->id == id) return res.set_content(search_json(*r), kJson);
    // Queued but not yet run: an empty, open search. One the node has
    // taken and no longer lists was dropped with the old ones.
    if (id != 0 && id <= actions_.last_id() && id > s->client.last_taken_id) {
      search_record r;
      r.id = id;
      return res.set_content(search_json(r), kJson);
    }
    fail(res, 404, "no such search");
  });

  http_->Post("/api/downloads", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    json b;
    if (!body_object(req, res, b)) return;
    console_action a;
    a.kind = action_kind::download;
    a.target = upper(string_of(b, "node"));
    a.text = string_of(b, "name");
    const int64_t file = number_of(b, "id", int64_t(1) << 31);
    if (!hex_id(a.target)) return fail(res, 400, "node: the client id, 32 hexadecimal digits");
    if (file < 0) return fail(res, 400, "id: the file id from a search or browse result");
    if (a.text.empty() || a.text.size() > 2048 || a.text.back() == '/')
      return fail(res, 400, "name: the file's name from the result");
    a.file_id = int32_t(file);
    a.id = actions_.next_id();
    enqueue(actions_, std::move(a), true, res);
  });
  http_->Get("/api/downloads", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    if (auto s = snapshot(res)) res.set_content(downloads_json(s->client), kJson);
  });
  http_->Delete(R"(/api/downloads/(\d{1,9}))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    console_action a;
    a.kind = action_kind::cancel_download;
    a.id = uint32_t(std::stoul(req.matches[1]));
    enqueue(actions_, std::move(a), false, res);
  });

  http_->Post("/api/downloads/clear", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    console_action a;
    a.kind = action_kind::clear_finished;
    enqueue(actions_, std::move(a), false, res);
  });

  http_->Post("/api/pushes", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    json b;
    if (!body_object(req, res, b)) return;
    console_action a;
    a.kind = action_kind::push;
    a.text = string_of(b, "path");
    a.target = string_of(b, "to");
    a.file_id = int32_t(number_of(b, "file_id", int64_t(1) << 31));
    if (a.text.empty() ? a.file_id < 0 : a.text[0] != '/')
      return fail(res, 400, "path: the full path of a shared file, or file_id: its id in this server's results");
    if (a.target.empty() || a.target.size() > UPLOADREQUEST_TARGET_MAX)
      return fail(res, 400, "to: a nick or a client id");
    auto s = snapshot(res);
    if (!s) return;
    if (!known_node_named(s->client, a.target))
      return fail(res, 404, "no node called " + a.target + " has been heard of (see Nodes)");
    enqueue(actions_, std::move(a), false, res);
  });
  http_->Get("/api/pushes", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    if (auto s = snapshot(res)) res.set_content(pushes_json(s->client), kJson);
  });

  http_->Get("/api/nodes", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    if (auto s = snapshot(res)) res.set_content(nodes_json(s->client, s->status.now), kJson);
  });

  auto queue_chat = [this](const httplib::Request& req, httplib::Response& res, bool whois) {
    if (!admit(req, res)) return;
    json b;
    if (!body_object(req, res, b)) return;
    console_action a;
    a.kind = action_kind::chat;
    a.target = string_of(b, "to");
    a.text = whois ? std::string("/whois") : string_of(b, "text");
    if (a.target.empty() || a.target.size() > CHAT_TO_MAX) return fail(res, 400, "to: a nick or a client id");
    if (a.text.empty() || a.text.size() > 1900) return fail(res, 400, "text: 1 to 1900 characters");
    auto s = snapshot(res);
    if (!s) return;
    if (!known_node_named(s->client, a.target))
      return fail(res, 404, "no node called " + a.target + " has been heard of (see Nodes)");
    enqueue(actions_, std::move(a), false, res);
  };
  http_->Post("/api/chat", [queue_chat](const httplib::Request& req, httplib::Response& res) {
    queue_chat(req, res, false);
  });
  http_->Post("/api/whois", [queue_chat](const httplib::Request& req, httplib::Response& res) {
    queue_chat(req, res, true);
  });
  http_->Get("/api/chat", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    if (auto s = snapshot(res)) res.set_content(chat_json(s->client), kJson);
  });
}
