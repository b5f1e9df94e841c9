/*
 * Finds a user by login name through a fuzzy user listing, preferring an exact match.
 */
#include "module/client/api_service.h"
#include "module/client/dto/identity.h"

#include <algorithm>

namespace cnware {

bool API_Service::query_login_user(const std::string& login_name, User& user, Error* error) {
  std::vector<User> users;
  if (!list_resources_by_page(generate_uri(LIST_USERS), Condition{{"loginNameLike", login_name}},
                              users, error) ||
      users.empty())
    return false;
  // Example: a search for adm that returns admin and adm picks adm; if only admin comes back, the
  // first result, admin, is used.
  auto exact = std::find_if(users.begin(), users.end(),
                            [&](const User& u) { return u.login_name == login_name; });
  user = std::move(exact != users.end() ? *exact : users.front());
  return true;
}

}  // namespace cnware
