/*
 * Implements the session side of API_Service: the listing cap read from the environment at
 * construction, login on init, the shared request path, page bookkeeping for paged listings and
 * the identity queries. Every operation ends in send_request, which refuses to run until init has
 * logged in. The paged listings call next_page after each page to move the position on and enforce
 * max_list_records_. A failure goes into the caller's Error when one is passed and is logged
 * otherwise.
 */
#include "module/client/api_service.h"

#include "host/log.h"
#include "module/client/dto/identity.h"
#include "module/velo/check.h"

#include <algorithm>
#include <cstdlib>

namespace cnware {

using corvanta::HTTP_Request;

namespace {

// An unset or empty variable gives the default; text with trailing characters, such as "500x", or
// the value "0" is warned about and also gives the default; "5000" gives 5000.
uint64_t max_list_records_from_environment() {
  const char* text = getenv("CORVANTA_CNWARE_MAX_LIST_RECORDS");
  if (!text || !*text) return API_Service::DEFAULT_MAX_LIST_RECORDS;
  char* end = nullptr;
  unsigned long long n = strtoull(text, &end, 10);
  // A zero cap is refused because every listing with records would then exceed it.
  if (*end || n == 0) {
    VLOG_WARNING("CORVANTA_CNWARE_MAX_LIST_RECORDS '%s' is not a positive number; using %Q.\n",
                 text, static_cast<uint64_t>(API_Service::DEFAULT_MAX_LIST_RECORDS));
    return API_Service::DEFAULT_MAX_LIST_RECORDS;
  }
  return n;
}

}  // namespace

API_Service::API_Service() : max_list_records_(max_list_records_from_environment()) {}

bool API_Service::init(const Login_Info& info) {
  if (!RESTful_Client::init(info.host, info.port, info.ssl)) return false;
  // A failed transport init returns false above without changing init_.
  init_ = login(info.username, info.password);
  return init_;
}

bool API_Service::send_request(API_Request& req, API_Response& rsp, Error* error) {
  if (!VELO_CHECK_TRUE(init_)) return false;
  if (RESTful_Client::send_request(req, rsp)) return true;
  // With an Error the failure is handed back silently; without one it is logged.
  if (error) {
    *error = rsp.error();
  } else {
    VLOG_ERROR("Failed to %s %s, %s.\n", HTTP_Request::method_name(req.method()), req.uri().c_str(),
               rsp.error().str().c_str());
  }
  return false;
}

bool API_Service::next_page(const API_Request& req, const Pageable& page, uint64_t& index,
                            uint64_t& fetched, Error* error) {
  // The position the answer reports becomes the start parameter of the next request in
  // list_resources_by_page.
  index = page.page_index();
  fetched += page.page_size();
  // The reported total stops an oversized listing at its first page; fetched also counts pages
  // read. Example: cap 1000000, total 1200000 fails after 100 records were appended.
  if (page.total() > max_list_records_ || fetched > max_list_records_) {
    report(error, "Failed to list %s.\n",
           req.uri() + ", it holds more than the limit of " + std::to_string(max_list_records_) +
               " records for one listing (the platform reports a total of " +
               std::to_string(page.total()) + ")");
    return false;
  }
  // With total 250, fetched 200 and an empty page, fetched would never grow and the loop would ask
  // forever.
  if (page.page_size() == 0 && fetched < page.total()) {
    report(error, "Failed to list %s.\n",
           req.uri() + ", the page at start " + std::to_string(page.page_index()) +
               " holds no records before the total " + std::to_string(page.total()) +
               " is reached");
    return false;
  }
  return true;
}

// With an Error, the whole Error is reset first so no earlier fields remain, and format is not
// used. Without one, the first "%s" in format is replaced by text before logging.
void API_Service::report(Error* error, const char* format, const std::string& text) {
  if (error) {
    *error = Error();
    error->code = -1;
    error->message = text;
    return;
  }
  std::string line = format;
  size_t at = line.find("%s");
  if (at != std::string::npos) line.replace(at, 2, text);
  VLOG_ERROR("%s", line.c_str());
}

bool API_Service::get_version(corvanta::Loose_Version& version, Error* error) {
  Product product;
  if (!query_resource(generate_uri(GET_VERSION), product, error)) return false;
  // False when the version text does not parse as well as when the query fails.
  return version.parse(product.version);
}

bool API_Service::list_users_like(const std::string& login_name, std::vector<User>& users,
                                  Error* error) {
  // An empty result is false without filling error, so callers can take front() without checking.
  return list_resources_by_page(generate_uri(LIST_USERS), Condition{{"loginNameLike", login_name}},
                                users, error) &&
         !users.empty();
}

bool API_Service::query_user(const std::string& login_name, User& user, Error* error) {
  std::vector<User> users;
  if (!list_users_like(login_name, users, error)) return false;
  // The first listed user, whose name may only contain login_name.
  user = std::move(users.front());
  return true;
}

bool API_Service::query_login_user(const std::string& login_name, User& user, Error* error) {
  std::vector<User> users;
  if (!list_users_like(login_name, users, error)) return false;
  auto exact = std::find_if(users.begin(), users.end(),
                            [&](const User& u) { return u.login_name == login_name; });
  user = std::move(exact != users.end() ? *exact : users.front());
  return true;
}

bool API_Service::query_role(const std::string& role_id, Role& role, Error* error) {
  return query_resource(generate_uri(QUERY_ROLE, {{"roleId", role_id}}), role, error);
}

bool API_Service::list_secrets(std::vector<Secret>& secrets, Error* error) {
  return list_resources_by_page(generate_uri(LIST_SECRETS), secrets, error);
}

}  // namespace cnware
