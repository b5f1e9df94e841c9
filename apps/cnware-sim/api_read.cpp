// Login and the read-only paths of the API.
#include "apps/cnware-sim/enums.h"
#include "apps/cnware-sim/simulator.h"

#include <algorithm>

namespace cnware_sim {

namespace {

// The paging parameters of a JSON body: strings or numbers.
std::string body_text(const js::Object& body, const char* key) {
  // Turns a body field into text so that paging and type filters can be compared as strings.
  // {"start": 20} and {"start": "20"} both give "20", and a missing key gives "". Any other JSON
  // type, such as a boolean, a fraction or null, ends the request with a 400.
  auto it = body.find(key);
  if (it == body.end()) return "";
  if (it->second.type() == js::int_type) return std::to_string(it->second.get_int64());
  if (it->second.type() == js::str_type) return it->second.get_str();
  throw Http_Error(400, std::string("\"") + key + "\" must be a number or a text");
}

// A text field without a copy ("" when absent): filters run over every entry.
const std::string& text_of(const js::Object& o, const char* key) {
  // The function-local static gives absent fields a reference that outlives the call. Callers can
  // therefore bind the result to a const reference without holding a dangling temporary.
  static const std::string NONE;
  const std::string* s = js::object_get_str(o, key);
  return s ? *s : NONE;
}

}  // namespace

void Simulator::h_login(Ctx& c) {
  const std::string* user = js::object_get_str(c.body, "user");
  const std::string* pwd = js::object_get_str(c.body, "pwd");
  // Both fields are checked before mu_ is taken, so a malformed login never waits on the lock.
  if (!user || !pwd) throw Http_Error(400, "login needs \"user\" and \"pwd\"");
  std::lock_guard<std::mutex> lock(mu_);
  js::Object* u = find_by("users", "loginName", *user);
  // An unknown user, a wrong password and a disabled account all give the same 401 with code
  // 10001, so the reply does not reveal which check failed. A user without an "enabled" field
  // counts as enabled.
  if (!u || get_s(*u, "password") != *pwd || !get_b(*u, "enabled", true))
    throw Http_Error(401, "wrong user name or password", 10001);
  int64_t now = now_ms();
  // The sweep runs only once the map holds 1024 entries, and it erases only entries whose expiry
  // is at or before now. If none have expired, the map keeps growing past 1024.
  if (sessions_.size() >= 1024)  // clients that log in over and over leave expired ones
    for (auto it = sessions_.begin(); it != sessions_.end();)
      it = it->second <= now ? sessions_.erase(it) : std::next(it);
  std::string sid = random_hex(16);
  // The stored value is an absolute expiry in milliseconds. With session_lifetime_s = 1800 and now
  // = 1,000,000, the entry expires at 2,800,000. The same id goes into the cookie and into the
  // JSON answer.
  sessions_[sid] = now + opts_.session_lifetime_s * 1000;
  c.res.set_header("Set-Cookie", "SESSION=" + sid + "; Path=/; HttpOnly");
  reply(c.res, 200, js::Object{{"sessionId", sid}});
}

void Simulator::h_product(Ctx& c) {
  // Each handler holds mu_ for its whole body, so pointers and references taken into st_ stay
  // usable until reply has finished.
  std::lock_guard<std::mutex> lock(mu_);
  reply(c.res, 200, w_product());
}

void Simulator::h_users(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty or missing loginNameLike keeps every user. Otherwise a user is kept when
  // contains_nocase matches the pattern against its loginName.
  std::string like = c.param("loginNameLike");
  // Pointers are collected instead of copies; they point into the users array, which nothing
  // changes while the lock is held.
  std::vector<const js::Object*> kept;
  for (const auto& u : arr(st_, "users"))
    if (like.empty() || contains_nocase(text_of(u.get_obj(), "loginName"), like))
      kept.push_back(&u.get_obj());
  // Filtering happens before paging, so start and size count only the users that were kept.
  reply(c.res, 200, page(kept, c.param("start"), c.param("size"), [this](const js::Object& u) {
          return w_user(u);
        }));
}

void Simulator::h_role(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  reply(c.res, 200, w_role(need("roles", c.p["roleId"], "role")));
}

void Simulator::h_secrets(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  const js::Array& secrets = arr(st_, "secrets");
  // Secrets have no filter, so the count-and-index form of page is used, and no pointer vector is
  // built.
  reply(c.res, 200, page(secrets.size(), c.param("start"), c.param("size"), [&](size_t i) {
          return w_secret(secrets[i].get_obj());
        }));
}

void Simulator::h_pools(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string like = c.param("nameLike");
  std::vector<const js::Object*> kept;
  for (const auto& p : arr(st_, "pools"))
    if (like.empty() || contains_nocase(text_of(p.get_obj(), "name"), like))
      kept.push_back(&p.get_obj());
  reply(c.res, 200, page(kept, c.param("start"), c.param("size"), [this](const js::Object& p) {
          return w_pool(p);
        }));
}

void Simulator::h_pool(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  reply(c.res, 200, w_pool(need("pools", c.p["poolId"], "pool")));
}

void Simulator::h_clusters(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // Clusters are not paged: every match goes into one plain array. Each filter is skipped when
  // empty. With poolId=p1, only clusters whose poolId is exactly "p1" remain.
  std::string pool = c.param("poolId"), like = c.param("nameLike");
  js::Array out;
  for (const auto& v : arr(st_, "clusters")) {
    const js::Object& cl = v.get_obj();
    if (!pool.empty() && get_s(cl, "poolId") != pool) continue;
    if (!like.empty() && !contains_nocase(get_s(cl, "name"), like)) continue;
    out.push_back(w_cluster(cl));
  }
  reply(c.res, 200, out);
}

void Simulator::h_cluster(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  reply(c.res, 200, w_cluster(need("clusters", c.p["clusterId"], "cluster")));
}

void Simulator::h_cluster_stat(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = c.p["clusterId"];
  // The result of need is unused here; the call only checks the cluster id before hosts are
  // gathered by exact clusterId. A cluster with no hosts yields statistics over an empty list.
  need("clusters", id, "cluster");
  std::vector<const js::Object*> hosts;
  for (const auto& h : arr(st_, "hosts"))
    if (get_s(h.get_obj(), "clusterId") == id) hosts.push_back(&h.get_obj());
  reply(c.res, 200, w_resource_stat(hosts, true));
}

void Simulator::h_hosts(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // The filters combine with AND, and each one is ignored when empty. For example,
  // clusterId=c1&nameLike=web keeps the hosts in c1 whose name matches "web".
  std::string pool = c.param("poolId"), cluster = c.param("clusterId"), like = c.param("nameLike");
  std::vector<const js::Object*> kept;
  for (const auto& v : arr(st_, "hosts")) {
    const js::Object& h = v.get_obj();
    if (!pool.empty() && text_of(h, "poolId") != pool) continue;
    if (!cluster.empty() && text_of(h, "clusterId") != cluster) continue;
    if (!like.empty() && !contains_nocase(text_of(h, "name"), like)) continue;
    kept.push_back(&h);
  }
  reply(c.res, 200, page(kept, c.param("start"), c.param("size"), [this](const js::Object& h) {
          return w_host(h);
        }));
}

void Simulator::h_host(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  reply(c.res, 200, w_host(need("hosts", c.p["hostId"], "host")));
}

void Simulator::h_host_memory(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  reply(c.res, 200, w_host_memory(need("hosts", c.p["hostId"], "host")));
}

void Simulator::h_host_stat(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // The single host is wrapped in a one-element vector so that the aggregation used for clusters
  // can be reused, with false as the second argument instead of true.
  reply(c.res, 200, w_resource_stat({&need("hosts", c.p["hostId"], "host")}, false));
}

void Simulator::h_port_groups(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string host = c.p["hostId"], like = c.param("nameLike");
  // The host id is passed through need before the scan. The loop below compares port groups only
  // against this id.
  need("hosts", host, "host");
  std::vector<const js::Object*> kept;
  for (const auto& v : arr(st_, "portGroups")) {
    const js::Object& g = v.get_obj();
    bool on_host = false;
    // A port group may list several hosts and is kept when any of them equals the requested host.
    // Once on_host is true, || skips the remaining string comparisons.
    for (const auto& h : get_a(g, "hostIds")) on_host = on_host || h.get_str() == host;
    if (!on_host) continue;
    if (!like.empty() && !contains_nocase(text_of(g, "name"), like)) continue;
    kept.push_back(&g);
  }
  reply(c.res, 200, page(kept, c.param("start"), c.param("size"), [this](const js::Object& g) {
          return w_port_group(g);
        }));
}

// ---------------------------------------------------------------- machines

void Simulator::list_domains(Ctx& c, size_t count,
                             const std::function<const js::Object*(size_t)>& at) {
  // Shared by h_domains and h_group_domains. The pair count/at describes the candidate machines,
  // so the same filters and paging work over all machines or over one group's members.
  std::string pool = c.param("poolId"), cluster = c.param("clusterId"), host = c.param("hostId");
  std::string like = c.param("nameLike"), name = c.param("name"), dname = c.param("domainname");
  std::vector<std::string> names = split(c.param("nameList"), ',');
  auto record = [this](const js::Object& m) { return w_domain_simplify(m); };
  // With no filter at all, paging runs straight over the indices, and no pointer vector is built.
  if (pool.empty() && cluster.empty() && host.empty() && like.empty() && name.empty() &&
      dname.empty() && names.empty())
    return reply(c.res, 200, page(count, c.param("start"), c.param("size"), [&](size_t i) {
                   return record(*at(i));
                 }));
  std::vector<const js::Object*> kept;
  for (size_t i = 0; i < count; ++i) {
    const js::Object* m = at(i);
    const std::string& m_name = text_of(*m, "name");
    if (!host.empty() && text_of(*m, "hostId") != host) continue;
    // A machine stores only a hostId, so its pool and cluster are read from its host. When poolId
    // or clusterId is given, a machine whose host is not found is dropped; when neither is given,
    // it is kept.
    if (!pool.empty() || !cluster.empty()) {
      js::Object* h = find("hosts", text_of(*m, "hostId"));
      if (!h) continue;
      if (!pool.empty() && text_of(*h, "poolId") != pool) continue;
      if (!cluster.empty() && text_of(*h, "clusterId") != cluster) continue;
    }
    if (!like.empty() && !contains_nocase(m_name, like)) continue;
    // name, domainname and nameList compare exactly and case-sensitively, unlike nameLike. For
    // example, nameList=a,b keeps machines named "a" or "b".
    if (!name.empty() && m_name != name) continue;
    if (!dname.empty() && text_of(*m, "domainName") != dname) continue;
    if (!names.empty() && std::find(names.begin(), names.end(), m_name) == names.end()) continue;
    kept.push_back(m);
  }
  reply(c.res, 200, page(kept, c.param("start"), c.param("size"), record));
}

void Simulator::h_domains(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  const js::Array& machines = arr(st_, "machines");
  // The lambda captures machines by reference, which holds because list_domains runs under the
  // lock taken here.
  list_domains(c, machines.size(), [&](size_t i) { return &machines[i].get_obj(); });
}

void Simulator::h_domain(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  reply(c.res, 200, w_domain(need("machines", c.p["domainId"], "machine")));
}

void Simulator::h_domain_unique(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string name = c.param("name"), dname = c.param("domainname");
  // With name=vm1 already in use and no domainname, the answer is {"name": false, "domainname":
  // true}: a field that was not asked about reports true.
  if (name.empty() && dname.empty()) throw Http_Error(400, "give \"name\" or \"domainname\"");
  // true means the name is free.
  reply(c.res, 200,
        js::Object{{"name", name.empty() || !find_by("machines", "name", name)},
                   {"domainname", dname.empty() || !find_by("machines", "domainName", dname)}});
}

void Simulator::h_domain_disks(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  js::Object& m = need("machines", c.p["domainId"], "machine");
  js::Array disks;
  for (const auto& d : get_a(m, "disks")) disks.push_back(w_disk(d.get_obj()));
  reply(c.res, 200, js::Object{{"diskDevices", std::move(disks)}});
}

void Simulator::h_domain_interfaces(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  js::Object& m = need("machines", c.p["domainId"], "machine");
  js::Array out;
  for (const auto& i : get_a(m, "interfaces")) out.push_back(w_interface(i.get_obj()));
  reply(c.res, 200, js::Object{{"bridgeInterfaces", std::move(out)}});
}

void Simulator::h_snapshots(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  js::Object& m = need("machines", c.p["domainId"], "machine");
  std::vector<const js::Object*> snaps;
  // Snapshots are kept in an object keyed by machine id, each entry an array. They are ordered by
  // creationTime ascending, and stable_sort keeps the stored order for equal times.
  for (const auto& s : arr(obj(st_, "snapshots"), get_s(m, "id").c_str()))
    snaps.push_back(&s.get_obj());
  std::stable_sort(snaps.begin(), snaps.end(), [](const js::Object* a, const js::Object* b) {
    return get_i(*a, "creationTime") < get_i(*b, "creationTime");
  });
  js::Array out;
  for (const js::Object* s : snaps) out.push_back(w_snapshot(m, *s));
  reply(c.res, 200, out);
}

void Simulator::h_snapshot(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  js::Object& m = need("machines", c.p["domainId"], "machine");
  // The lookup takes the machine's stored id together with the snapshotName path value. When
  // find_snapshot returns null, the request ends with a 404 naming the snapshot.
  if (js::Object* s = find_snapshot(get_s(m, "id"), c.p["snapshotName"]))
    return reply(c.res, 200, w_snapshot(m, *s));
  throw Http_Error(404, "snapshot '" + c.p["snapshotName"] + "' does not exist");
}

void Simulator::h_custom_snapshot(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  reply(c.res, 200, w_custom_snapshot(need("customSnapshots", c.p["taskId"], "custom snapshot")));
}

// ---------------------------------------------------------------- storage

void Simulator::h_volumes(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string sp = c.p["storagePoolId"], like = c.param("nameLike");
  need("storagePools", sp, "storage pool");
  std::vector<const js::Object*> kept;
  for (const auto& v : arr(st_, "volumes")) {
    const js::Object& vol = v.get_obj();
    if (text_of(vol, "storagePoolId") != sp) continue;
    // This filter uses std::string::find, so it is case-sensitive, unlike the contains_nocase
    // filters elsewhere. A nameLike of "Data" does not match "data01".
    if (!like.empty() && text_of(vol, "name").find(like) == std::string::npos) continue;
    kept.push_back(&vol);
  }
  reply(c.res, 200, page(kept, c.param("start"), c.param("size"), [this](const js::Object& v) {
          return w_volume(v);
        }));
}

void Simulator::h_volume(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // The single volume is wrapped under "data", as are store, storage pool and resource, but unlike
  // host, pool or cluster.
  reply(c.res, 200, js::Object{{"data", w_volume(need("volumes", c.p["volId"], "volume"))}});
}

void Simulator::h_storage_pools(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string host = c.param("hostId"), like = c.param("nameLike");
  std::vector<const js::Object*> kept;
  for (const auto& v : arr(st_, "storagePools")) {
    const js::Object& sp = v.get_obj();
    if (!host.empty()) {
      bool sees = false;
      // When hostId is given, a storage pool with an empty hostIds list is always dropped.
      for (const auto& h : get_a(sp, "hostIds")) sees = sees || h.get_str() == host;
      if (!sees) continue;
    }
    if (!like.empty() && !contains_nocase(text_of(sp, "name"), like)) continue;
    kept.push_back(&sp);
  }
  reply(c.res, 200, page(kept, c.param("start"), c.param("size"), [this](const js::Object& sp) {
          return w_storage_pool(sp);
        }));
}

void Simulator::h_storage_pool(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  reply(c.res, 200,
        js::Object{
            {"data", w_storage_pool(need("storagePools", c.p["storagePoolId"], "storage pool"))}});
}

void Simulator::h_stores(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // Store filters and paging come from the JSON body, not the query. Its type is compared as
  // decimal text, so storeType 3 and "3" both match type 3, but "03" does not.
  std::string type = body_text(c.body, "storeType");
  std::vector<const js::Object*> kept;
  for (const auto& v : arr(st_, "stores")) {
    const js::Object& s = v.get_obj();
    if (!type.empty() && std::to_string(get_i(s, "type")) != type) continue;
    kept.push_back(&s);
  }
  reply(c.res, 200,
        page(kept, body_text(c.body, "start"), body_text(c.body, "size"),
             [this](const js::Object& s) { return w_store(s); }));
}

void Simulator::h_store(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  reply(c.res, 200, js::Object{{"data", w_store(need("stores", c.p["storeId"], "store"))}});
}

void Simulator::h_resources(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string type = body_text(c.body, "storeType");
  // Only the exact text "false" turns pool names off. A JSON boolean false reaches body_text and
  // ends the request with a 400.
  bool pool_names = body_text(c.body, "needStoragePoolName") != "false";
  std::vector<const js::Object*> kept;
  for (const auto& v : arr(st_, "storageResources")) {
    const js::Object& r = v.get_obj();
    // A resource without storeType is treated as type 2 for this filter.
    if (!type.empty() && std::to_string(get_i(r, "storeType", 2)) != type) continue;
    kept.push_back(&r);
  }
  reply(c.res, 200,
        page(kept, body_text(c.body, "start"), body_text(c.body, "size"), [&](const js::Object& r) {
          js::Object w = w_storage_resource(r);
          // The field is blanked rather than removed, so every record keeps the same set of keys.
          if (!pool_names) w["storagePoolName"] = "";
          return w;
        }));
}

void Simulator::h_resource(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  reply(c.res, 200,
        js::Object{{"data", w_storage_resource(
                                need("storageResources", c.p["resourceId"], "storage resource"))}});
}

// ---------------------------------------------------------------- tags and groups

void Simulator::h_tags(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // The query parameter "name" is used as a partial-match filter, not as an exact name.
  std::string like = c.param("name");
  js::Array out;
  for (const auto& v : arr(st_, "tags")) {
    const js::Object& t = v.get_obj();
    if (!like.empty() && !contains_nocase(get_s(t, "name"), like)) continue;
    out.push_back(js::Object{{"tagId", get_s(t, "id")}, {"name", get_s(t, "name")}});
  }
  reply(c.res, 200, js::Object{{"records", std::move(out)}});
}

void Simulator::h_tags_of(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = c.param("resourceId"), type = c.param("resourceType");
  if (id.empty()) throw Http_Error(400, "\"resourceId\" is required");
  js::Array out;
  for (const auto& v : arr(st_, "tags")) {
    const js::Object& t = v.get_obj();
    for (const auto& r : get_a(t, "resources")) {
      const js::Object& ro = r.get_obj();
      if (get_s(ro, "id") == id && (type.empty() || get_s(ro, "type") == type)) {
        // This answer names the tag under "tagName", as CNware does here.
        out.push_back(js::Object{{"tagId", get_s(t, "id")}, {"tagName", get_s(t, "name")}});
        // break stops at the first matching resource, so a tag appears at most once even if it
        // lists the same resource twice.
        break;
      }
    }
  }
  reply(c.res, 200, out);
}

void Simulator::h_tagged(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  js::Object& t = need("tags", c.p["tagId"], "tag");
  js::Array out;
  for (const auto& r : get_a(t, "resources")) {
    const js::Object& ro = r.get_obj();
    std::string name = get_s(ro, "name");
    // For VM entries, the machine's current name replaces the name stored in the tag when the
    // machine still exists. Other types, and VMs that are no longer found, keep the stored name.
    if (get_s(ro, "type") == "VM")
      if (js::Object* m = find("machines", get_s(ro, "id"))) name = get_s(*m, "name");
    out.push_back(js::Object{{"resourceId", get_s(ro, "id")},
                             {"resourceName", name},
                             {"resourceType", get_s(ro, "type")}});
  }
  reply(c.res, 200, out);
}

void Simulator::h_groups(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  js::Array out;
  for (const auto& g : arr(st_, "businessGroups")) out.push_back(w_group(g.get_obj(), 1, ""));
  reply(c.res, 200, out);
}

// Depth-first search through each group and then its "children", returning the first group whose
// id matches. Siblings later in the array are reached only after a group's whole subtree has been
// searched.
js::Object* find_group(js::Array& groups, const std::string& id) {
  for (auto& g : groups) {
    js::Object& o = g.get_obj();
    if (get_s(o, "id") == id) return &o;
    if (js::Object* f = find_group(arr(o, "children"), id)) return f;
  }
  return nullptr;
}

void Simulator::h_group_domains(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  js::Object* g = find_group(arr(st_, "businessGroups"), c.p["domainBusinessGroupId"]);
  if (!g)
    throw Http_Error(404, "business group '" + c.p["domainBusinessGroupId"] + "' does not exist");
  std::vector<const js::Object*> machines;
  // Group members whose machine is no longer found are skipped. count therefore covers only
  // existing machines, and at never returns null.
  for (const auto& d : get_a(*g, "domains"))
    if (js::Object* m = find("machines", get_s(d.get_obj(), "domainId"))) machines.push_back(m);
  list_domains(c, machines.size(), [&](size_t i) { return machines[i]; });
}

void Simulator::h_task(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  js::Object& tasks = obj(st_, "tasks");
  // Tasks are an object keyed by task id, so a direct map lookup replaces need, and a missing task
  // gives its own 404 message.
  auto it = tasks.find(c.p["taskId"]);
  if (it == tasks.end()) throw Http_Error(404, "task '" + c.p["taskId"] + "' does not exist");
  reply(c.res, 200, w_task(it->second.get_obj()));
}

}  // namespace cnware_sim
