// API_Service: one CNware session with the typed operations the module uses.
//
// init() binds the transport and logs in; every operation then returns true
// on success. On failure an operation fills the caller's Error (when one is
// given, silently) with CNware's error envelope, or logs
// "Failed to <METHOD> <path>, <error text>.\n". Paged listings ask for 100
// records per page and append every page to the caller's list; a page that
// reports no records before the total is reached fails the listing instead of
// asking again forever. Nothing is cached. One thread uses an instance at a
// time; separate threads use separate instances.
#pragma once

#include "host/loose_version.h"
#include "module/client/api_request.h"
#include "module/client/api_response.h"
#include "module/client/condition.h"
#include "module/client/restful_client.h"
#include "module/client/uri.h"
#include "module/common/login_info.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cnware {

struct Product;
struct User;
struct Role;
struct Secret;

class API_Service : public RESTful_Client {
 public:
  static constexpr uint64_t PAGE_SIZE = 100;

  API_Service() = default;

  // Binds the transport to the platform and logs in; the result is kept as
  // the service's state (operator bool).
  bool init(const Login_Info& info);
  explicit operator bool() const { return init_; }

  // ---- generic helpers ----

  bool send_request(API_Request& req, API_Response& rsp, Error* error = nullptr);

  // GET of one record (from the whole answer, or from the object under field).
  template <typename T>
  bool query_resource(const std::string& path, T& record, Error* error = nullptr,
                      const char* field = nullptr) {
    return query_resource(path, Condition(), record, error, field);
  }
  template <typename T>
  bool query_resource(const std::string& path, const Condition& cond, T& record,
                      Error* error = nullptr, const char* field = nullptr) {
    API_Request req(corvanta::HTTP_Request::HTTP_GET, path);
    if (!cond.empty() && !req.add_parameters(cond.get_cond())) return false;
    API_Response_T<T> rsp(field);
    if (!send_request(req, rsp, error)) return false;
    rsp.move(record);
    return true;
  }

  // GET of a whole list in one answer; replaces the caller's list.
  template <typename T>
  bool list_resources(const std::string& path, std::vector<T>& list, Error* error = nullptr,
                      const char* field = nullptr) {
    return list_resources(path, Condition(), list, error, field);
  }
  template <typename T>
  bool list_resources(const std::string& path, const Condition& cond, std::vector<T>& list,
                      Error* error = nullptr, const char* field = nullptr) {
    API_Request req(corvanta::HTTP_Request::HTTP_GET, path);
    if (!cond.empty() && !req.add_parameters(cond.get_cond())) return false;
    API_Response_T<T, true> rsp(field);
    if (!send_request(req, rsp, error)) return false;
    rsp.move(list);
    return true;
  }

  // GET of a paged list, every page appended to the caller's list (records of
  // pages read before a failure stay).
  template <typename T>
  bool list_resources_by_page(const std::string& path, std::vector<T>& list,
                              Error* error = nullptr) {
    return list_resources_by_page(path, Condition(), list, error);
  }
  template <typename T>
  bool list_resources_by_page(const std::string& path, const Condition& cond, std::vector<T>& list,
                              Error* error = nullptr) {
    API_Request req(corvanta::HTTP_Request::HTTP_GET, path);
    API_Pageable_Response_T<T> rsp;
    Condition page = cond;
    uint64_t index = 0, fetched = 0;
    for (;;) {
      page.start(index).size(PAGE_SIZE);
      if (!req.add_parameters(page.get_cond())) return false;
      if (!send_request(req, rsp, error)) return false;
      rsp.append_move(list);
      if (!next_page(req, rsp, index, fetched, error)) return false;
      if (fetched >= rsp.total()) return true;
    }
  }
  // A paged list asked for with a JSON body (the parameters plus "start" and
  // "size" as strings).
  template <typename T>
  bool list_resources_by_page(int method, const std::string& path, const Query_Params& params,
                              std::vector<T>& list, Error* error = nullptr) {
    API_Pageable_Response_T<T> rsp;
    Query_Params page = params;
    uint64_t index = 0, fetched = 0;
    for (;;) {
      page.start(index).size(PAGE_SIZE);
      API_Request_Ref<Query_Params> req(method, path, page);
      if (!send_request(req, rsp, error)) return false;
      rsp.append_move(list);
      if (!next_page(req, rsp, index, fetched, error)) return false;
      if (fetched >= rsp.total()) return true;
    }
  }

  static std::string generate_uri(URI_Type type,
                                  const std::map<std::string, std::string>& params = {}) {
    return cnware::generate_uri(type, params);
  }

  // ---- identity ----

  // The product version parsed into version.
  bool get_version(corvanta::Loose_Version& version, Error* error = nullptr);
  // The first user whose login name contains login_name; false when none.
  bool query_user(const std::string& login_name, User& user, Error* error = nullptr);
  bool query_role(const std::string& role_id, Role& role, Error* error = nullptr);
  bool list_secrets(std::vector<Secret>& secrets, Error* error = nullptr);

 protected:
  // Advances the page position after a page was read; false (reported) when
  // the page held no records although the total is not reached.
  bool next_page(const API_Request& req, const Pageable& page, uint64_t& index, uint64_t& fetched,
                 Error* error);
  // Reports a failure that is not a CNware answer: into the caller's Error
  // (code -1, message text) or, without one, the log line of format.
  static void report(Error* error, const char* format, const std::string& text);

  bool init_ = false;
};

}  // namespace cnware
