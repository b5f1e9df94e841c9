// Tags, tagged resources and the business-group tree.
#include "module/client/api_service.h"
#include "module/client/dto/dto.h"
#include "module/velo/check.h"

namespace cnware {

using corvanta::HTTP_Request;

bool API_Service::list_tags(std::vector<Tag>& tags, Error* error) {
  // Tags are read through list_resources with "records" as the extra argument, which the
  // associated-resource listing below does not pass.
  return list_resources(generate_uri(LIST_TAGS), tags, error, "records");
}

bool API_Service::list_tags_name_like(const std::string& name, std::vector<Tag>& tags,
                                      Error* error) {
  // The key here is name, not the nameLike used for pools, hosts and storage.
  return list_resources(generate_uri(LIST_TAGS), Condition{{"name", name}}, tags, error, "records");
}

bool API_Service::list_tags_associated_resource(const std::string& resource_id,
                                                const std::string& resource_type,
                                                std::vector<Tag>& tags, Error* error) {
  return list_resources(generate_uri(LIST_TAGS_ASSOCIATED_RESOURCE),
                        Condition{{"resourceId", resource_id}, {"resourceType", resource_type}},
                        tags, error);
}

bool API_Service::list_resources_associated_tag(const std::string& tag_id,
                                                std::vector<Resource>& resources, Error* error) {
  return list_resources(generate_uri(LIST_TAGGED_RESOURCE, {{"tagId", tag_id}}), resources, error);
}

bool API_Service::list_domains_associated_tag(const std::string& tag_id,
                                              std::vector<Domain>& domains, Error* error) {
  std::vector<Resource> resources;
  if (!list_resources_associated_tag(tag_id, resources, error)) return false;
  // Only resources of type VM are turned into domains; other types are skipped.
  for (const Resource& r : resources) {
    if (r.type != "VM") continue;
    Domain domain;
    // domains is only appended to, so the first query_domain failure returns false and keeps the
    // domains added before it.
    if (!query_domain(r.id, domain, error)) return false;
    domains.push_back(std::move(domain));
  }
  return true;
}

bool API_Service::associate_tags(const std::vector<Resource_Associated_Tag>& tags, Error* error) {
  return create_batch_task(generate_uri(RESOURCE_ASSOCIATE_TAGS), HTTP_Request::HTTP_POST, tags,
                           "associationList", error);
}

bool API_Service::list_domain_business_groups(std::vector<Domain_Business_Group>& groups,
                                              Error* error) {
  return list_resources(generate_uri(LIST_DOMAIN_BUSINESS_GROUPS), groups, error);
}

namespace {

// Depth-first, a node before its children.
const Domain_Business_Group* find_group(const Domain_Business_Group& node, const std::string& id) {
  // The returned pointer points into node's tree, so it is valid only while that tree lives.
  if (node.id == id) return &node;
  for (const Domain_Business_Group& child : node.children)
    if (const Domain_Business_Group* found = find_group(child, id)) return found;
  return nullptr;
}

// Depth-first, children before the node: every group whose name contains
// name moves into out, and leaves its parent's children. True when node moved.
bool take_matching(Domain_Business_Group& node, const std::string& name,
                   std::vector<Domain_Business_Group>& out) {
  std::vector<Domain_Business_Group> kept;
  // Children are processed first, so matching descendants reach out before their ancestors; kept
  // collects the children that did not move.
  for (Domain_Business_Group& child : node.children)
    if (!take_matching(child, name, out)) kept.push_back(std::move(child));
  node.children = std::move(kept);
  // std::string::find makes this a case-sensitive substring test, and an empty name matches every
  // node. Example: A{B{C}} with A and C matching yields out [C, A{B}]; with an empty name it
  // yields [C, B, A], each childless.
  if (node.name.find(name) == std::string::npos) return false;
  out.push_back(std::move(node));
  return true;
}

}  // namespace

bool API_Service::list_domain_business_groups(const std::string& root_id,
                                              std::vector<Domain_Business_Group>& groups,
                                              Error* error) {
  if (!VELO_CHECK_FALSE(root_id.empty())) return false;
  std::vector<Domain_Business_Group> roots;
  if (!list_domain_business_groups(roots, error)) return false;
  for (const Domain_Business_Group& root : roots) {
    // A root whose own id equals root_id matches too, because find_group checks a node before its
    // children.
    if (const Domain_Business_Group* found = find_group(root, root_id)) {
      // Only the direct children are copied, each with its whole subtree; a copy is required
      // because found points into the local roots.
      groups = found->children;
      return true;
    }
  }
  // No root contains root_id: false, with groups untouched.
  return false;
}

bool API_Service::list_domain_business_groups_name_like(const std::string& name,
                                                        std::vector<Domain_Business_Group>& groups,
                                                        Error* error) {
  std::vector<Domain_Business_Group> roots;
  if (!list_domain_business_groups(roots, error)) return false;
  // Matches are appended to groups as a flat list; the roots are local, so take_matching may move
  // out of them.
  for (Domain_Business_Group& root : roots) take_matching(root, name, groups);
  return true;
}

bool API_Service::update_domain_business_group(const std::string& group_id,
                                               const Domain_Business_Group_Setting& setting,
                                               Error* error) {
  // This method calls create_task, not run_task, so it does not itself wait for the task to end.
  return create_task(
      generate_uri(UPDATE_DOMAIN_BUSINESS_GROUP, {{"domainBusinessGroupId", group_id}}),
      HTTP_Request::HTTP_POST, setting, error);
}

}  // namespace cnware
