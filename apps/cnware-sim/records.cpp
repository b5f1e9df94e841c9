// Lookups in the state and the records the API answers with: each writer
// emits the keys CNware uses for that record, from the internal objects.
#include "apps/cnware-sim/enums.h"
#include "apps/cnware-sim/simulator.h"

namespace cnware_sim {

// ---------------------------------------------------------------- lookups

js::Object* Simulator::find(const char* coll, const std::string& id) {
  // An empty id never matches anything, so no index rebuild is spent on it.
  if (id.empty()) return nullptr;
  // index_ holds a separate id-to-position map for each collection. Positions go stale when
  // records are inserted, erased or reordered, so every hit is checked again before it is used.
  js::Array& a = arr(st_, coll);
  // Positions by id, checked on use and rebuilt when stale or missing, so
  // lookups stay cheap with thousands of machines and volumes.
  std::unordered_map<std::string, size_t>& idx = index_[coll];
  // hit accepts a position only if it is inside the array, holds an object, and that object's "id"
  // equals the wanted id.
  auto hit = [&](size_t pos) {
    const std::string* s = pos < a.size() && a[pos].type() == js::obj_type
                               ? js::object_get_str(a[pos].get_obj(), "id")
                               : nullptr;
    return s && *s == id;
  };
  auto it = idx.find(id);
  if (it != idx.end() && hit(it->second)) return &a[it->second].get_obj();
  // On a miss or a stale hit, the whole index for this collection is rebuilt in one pass. Example:
  // after the record at position 3 is erased, the entry for the old position 5 now points at
  // another record. hit fails, and the rebuild stores the record's new position, 4.
  idx.clear();
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].type() == js::obj_type)
      if (const std::string* s = js::object_get_str(a[i].get_obj(), "id")) idx.emplace(*s, i);
  it = idx.find(id);
  // An id that is still absent after the rebuild returns null. Each lookup of an id that does not
  // exist therefore costs one full scan.
  return it != idx.end() && hit(it->second) ? &a[it->second].get_obj() : nullptr;
}

js::Object* Simulator::find_by(const char* coll, const char* key, const std::string& value) {
  // A linear scan with no index. The first record whose key equals value wins, and an empty value
  // matches nothing.
  if (value.empty()) return nullptr;
  for (auto& v : arr(st_, coll)) {
    js::Object& o = v.get_obj();
    const std::string* s = js::object_get_str(o, key);  // no copy: this runs per record
    if (s && *s == value) return &o;
  }
  return nullptr;
}

js::Object& Simulator::need(const char* coll, const std::string& id, const char* what) {
  js::Object* o = find(coll, id);
  // Turns a missing record into a 404 answer that names the record kind. Example: "volume 'v1'
  // does not exist".
  if (!o) throw Http_Error(404, std::string(what) + " '" + id + "' does not exist");
  return *o;
}

Volume_Ref Simulator::vref(const js::Object& vol) const {
  // Copies out the fields a Volume_Store works with, so the stores read a detached Volume_Ref and
  // not the state itself.
  return Volume_Ref{get_s(vol, "id"), get_s(vol, "storagePoolId"), get_s(vol, "name"),
                    get_s(vol, "rbdImage"), get_u(vol, "capacity")};
}

Volume_Store& Simulator::store_for(const js::Object& vol) {
  // A volume keeps the back end it was made on ("rbdImage" marks an RBD
  // image), whatever is configured later.
  if (get_s(vol, "rbdImage").empty()) return *files_;
  // An RBD-backed volume needs a configured cluster. Otherwise every caller that asks for its
  // store fails with 503.
  if (!rbd_)
    throw Http_Error(503, "volume '" + get_s(vol, "name") +
                              "' is an RBD image and no Ceph cluster is configured");
  return *rbd_;
}

bool Simulator::rbd_backed_pool(const js::Object& sp) const {
  // A pool counts as RBD-backed only if it is a DISTRIBUTE pool and a cluster is configured.
  return rbd_ && get_i(sp, "type") == POOL_DISTRIBUTE;
}

void Simulator::place_volume(js::Object& vol) {
  js::Object* sp = find("storagePools", get_s(vol, "storagePoolId"));
  // Example: with rbd_pool_ "rbd" and volume name "disk1", "rbdImage" becomes "rbd/disk1". Volumes
  // in other pools get no "rbdImage" and stay on the file store.
  if (sp && rbd_backed_pool(*sp)) vol["rbdImage"] = rbd_pool_ + "/" + get_s(vol, "name");
}

void Simulator::check_new_volume_name(const js::Object& sp, const std::string& name) const {
  // A slash is refused for every pool, because vol_path joins pool and volume name with '/'.
  if (name.find('/') != std::string::npos) throw Http_Error(400, "bad volume name '" + name + "'");
  // For RBD-backed pools '@' is refused as well, because "image@snap" names a snapshot. Names
  // longer than 250 characters are refused too.
  if (rbd_backed_pool(sp) && (name.find('@') != std::string::npos || name.size() > 250))
    throw Http_Error(400, "'" + name + "' cannot name an RBD image");
}

std::string Simulator::vol_path(const js::Object& vol) {
  // RBD images are named "pool/image", the form the Ceph client opens.
  if (!get_s(vol, "rbdImage").empty()) return get_s(vol, "rbdImage");
  js::Object* sp = find("storagePools", get_s(vol, "storagePoolId"));
  // If the pool record is missing, the path is just the volume name.
  if (!sp) return get_s(vol, "name");
  // A DISTRIBUTE volume without an "rbdImage" gets "<rbdPool or pool name>/<volume name>". Any
  // other pool joins its directory "path" with the volume name.
  if (get_i(*sp, "type") == POOL_DISTRIBUTE)
    return get_s(*sp, "rbdPool", get_s(*sp, "name")) + "/" + get_s(vol, "name");
  return get_s(*sp, "path") + "/" + get_s(vol, "name");
}

std::vector<js::Object*> Simulator::volume_users(const std::string& vol_id,
                                                 std::vector<const js::Object*>* disks) {
  // A full scan. Each disk that refers to vol_id adds its machine once, so a machine with the
  // volume attached twice appears twice. out and disks stay index-aligned.
  std::vector<js::Object*> out;
  for (auto& mv : arr(st_, "machines")) {
    js::Object& m = mv.get_obj();
    for (const auto& dv : get_a(m, "disks"))
      if (get_s(dv.get_obj(), "volId") == vol_id) {
        out.push_back(&m);
        if (disks) disks->push_back(&dv.get_obj());
      }
  }
  return out;
}

std::vector<js::Object*> Simulator::saved_volume_users(const std::string& vol_id,
                                                       std::vector<const js::Object*>* disks) {
  js::Array& machines = arr(st_, "machines");
  // The map from volume id to (machine index, disk index) is rebuilt only when saves_ has changed
  // since it was last built. Between saves, lookups reuse it.
  if (disk_users_saves_ != saves_) {
    disk_users_.clear();
    for (size_t m = 0; m < machines.size(); ++m) {
      const js::Array& ds = get_a(machines[m].get_obj(), "disks");
      for (size_t d = 0; d < ds.size(); ++d)
        if (const std::string* v = js::object_get_str(ds[d].get_obj(), "volId"))
          disk_users_[*v].push_back(Disk_User{m, d});
    }
    disk_users_saves_ = saves_;
  }
  std::vector<js::Object*> out;
  auto it = disk_users_.find(vol_id);
  if (it == disk_users_.end()) return out;
  for (const Disk_User& u : it->second) {
    // A position that no longer holds the volume means an unsaved change: scan.
    const js::Array* ds =
        u.machine < machines.size() ? &get_a(machines[u.machine].get_obj(), "disks") : nullptr;
    const std::string* v =
        ds && u.disk < ds->size() ? js::object_get_str((*ds)[u.disk].get_obj(), "volId") : nullptr;
    if (!v || *v != vol_id) {
      // disks is cleared so that entries pushed for earlier, still-valid positions are not
      // repeated by the full scan.
      if (disks) disks->clear();
      return volume_users(vol_id, disks);
    }
    // machines and disks receive one entry each per cached position, in step, as w_volume reads
    // them by the same index.
    out.push_back(&machines[u.machine].get_obj());
    if (disks) disks->push_back(&(*ds)[u.disk].get_obj());
  }
  return out;
}

js::Object* Simulator::default_pool_for_host(const std::string& host_id) {
  js::Object* first = nullptr;
  for (auto& v : arr(st_, "storagePools")) {
    js::Object& sp = v.get_obj();
    bool sees = false;
    for (const auto& h : get_a(sp, "hostIds")) sees = sees || h.get_str() == host_id;
    // Pools that do not list the host, and DISTRIBUTE pools, are skipped.
    if (!sees || get_i(sp, "type") == POOL_DISTRIBUTE) continue;
    // A LOCAL pool is returned at once. Failing that, the first other pool the host sees is
    // returned, or null if there is none.
    if (get_i(sp, "type") == POOL_LOCAL) return &sp;
    if (!first) first = &sp;
  }
  return first;
}

js::Object* Simulator::find_snapshot(const std::string& machine_id, const std::string& name) {
  // Snapshots are kept per machine, under "snapshots" keyed by machine id. The first one with a
  // matching name is returned.
  for (auto& s : arr(obj(st_, "snapshots"), machine_id.c_str()))
    if (get_s(s.get_obj(), "name") == name) return &s.get_obj();
  return nullptr;
}

// ---------------------------------------------------------------- paging

js::Object Simulator::page(size_t total, const std::string& start_text,
                           const std::string& size_text,
                           const std::function<js::Value(size_t)>& record) {
  // "start" asks for a page by its index from 0; the answer's "start" is the
  // index of the following page and its "size" the number of records in it,
  // so a client that sends back the answer's "start" walks every page once.
  auto number = [](const std::string& t, uint64_t def, const char* what) -> uint64_t {
    // Empty text takes the default. If stoull throws, for text that is not a number or is out of
    // range, pos is reset to 0 so the check below rejects the input.
    if (t.empty()) return def;
    size_t pos = 0;
    unsigned long long n = 0;
    try {
      n = std::stoull(t, &pos);
    } catch (...) {
      pos = 0;
    }
    // Trailing text such as "10x" leaves pos short of the full size. A leading '-' is refused
    // explicitly because stoull would accept it and wrap the value.
    if (pos != t.size() || t[0] == '-')
      throw Http_Error(400, std::string("bad ") + what + ": " + t);
    return n;
  };
  uint64_t start = number(start_text, 0, "start");
  uint64_t size = number(size_text, 10, "size");
  // A size of 0 means the default of 10, and sizes above 1000 are capped at 1000.
  if (size == 0) size = 10;
  if (size > 1000) size = 1000;
  js::Array data;
  // start * size cannot overflow: a start that large is past any list anyway.
  if (start < total) {
    // Example: total 25, size 10. Start 2 gives first = 20 and records 20 to 24, answered with
    // size 5 and start 3. Start 3 passes the check above but yields no records.
    uint64_t first = start * size;
    for (uint64_t i = first; i < total && i < first + size; ++i)
      data.push_back(record(static_cast<size_t>(i)));
  }
  js::Object o;
  o.set("total", static_cast<uint64_t>(total));
  // This is always start + 1, whether or not any records remain. "total" is what tells a caller
  // where the list ends.
  o.set("start", start + 1);
  o.set("size", static_cast<uint64_t>(data.size()));
  o.set("data", std::move(data));
  return o;
}

js::Object Simulator::page(const std::vector<const js::Object*>& kept, const std::string& start,
                           const std::string& size,
                           const std::function<js::Value(const js::Object&)>& record) {
  // Adapts a filtered list of record pointers to the index-based page above.
  return page(kept.size(), start, size, [&](size_t i) { return record(*kept[i]); });
}

// ---------------------------------------------------------------- identity

js::Object Simulator::w_product() {
  const js::Object& p = obj(st_, "product");
  js::Object o;
  o.set("productName", get_s(p, "name", "CNware"));
  if (!get_s(p, "desc1").empty()) o.set("productDesc1", get_s(p, "desc1"));
  if (!get_s(p, "desc2").empty()) o.set("productDesc2", get_s(p, "desc2"));
  // Both the product name and the version fall back to defaults when the state does not give them.
  o.set("productVersion", get_s(p, "version", "9.3.0"));
  return o;
}

js::Object Simulator::w_user(const js::Object& u) {
  js::Object* role = find("roles", get_s(u, "roleId"));
  js::Object o;
  o.set("id", get_s(u, "id"));
  o.set("isEnabled", get_b(u, "enabled", true));
  o.set("isSysDefault", get_b(u, "sysDefault"));
  o.set("loginName", get_s(u, "loginName"));
  // The display name falls back to the login name. A role that does not exist gives an empty
  // roleName rather than an error.
  o.set("name", get_s(u, "name", get_s(u, "loginName")));
  o.set("roleId", get_s(u, "roleId"));
  o.set("roleName", role ? get_s(*role, "name") : std::string());
  o.set("type", static_cast<int>(get_i(u, "type", 1)));
  return o;
}

js::Object Simulator::w_role(const js::Object& r) {
  js::Object o;
  o.set("enabled", static_cast<int>(get_i(r, "enabled", 1)));
  o.set("isSysDefault", static_cast<int>(get_i(r, "sysDefault", 0)));
  o.set("name", get_s(r, "name"));
  if (!get_s(r, "remark").empty()) o.set("remark", get_s(r, "remark"));
  o.set("roleTypeCode", get_s(r, "typeCode"));
  o.set("roleTypeName", get_s(r, "typeName"));
  o.set("uuid", get_s(r, "id"));
  return o;
}

js::Object Simulator::w_secret(const js::Object& s) {
  js::Object o;
  o.set("id", get_s(s, "id"));
  o.set("key", get_s(s, "key"));
  // Zero or empty optional fields are left out of the answer, not sent as 0 or "".
  if (get_u(s, "lastHours")) o.set("lastHours", get_u(s, "lastHours"));
  o.set("name", get_s(s, "name"));
  if (!get_s(s, "note").empty()) o.set("note", get_s(s, "note"));
  o.set("source", static_cast<int>(get_i(s, "source", 2)));
  o.set("status", static_cast<int>(get_i(s, "status", 1)));
  if (!get_s(s, "tag").empty()) o.set("tag", get_s(s, "tag"));
  return o;
}

// ---------------------------------------------------------------- compute inventory

js::Object Simulator::w_pool(const js::Object& p) {
  js::Object o;
  o.set("id", get_s(p, "id"));
  o.set("name", get_s(p, "name"));
  if (!get_s(p, "remark").empty()) o.set("remark", get_s(p, "remark"));
  return o;
}

js::Object Simulator::w_cluster(const js::Object& c) {
  js::Object* pool = find("pools", get_s(c, "poolId"));
  js::Object o;
  o.set("id", get_s(c, "id"));
  o.set("name", get_s(c, "name"));
  o.set("poolId", get_s(c, "poolId"));
  // A cluster whose pool is missing still answers, with an empty poolName.
  o.set("poolName", pool ? get_s(*pool, "name") : std::string());
  if (!get_s(c, "remark").empty()) o.set("remark", get_s(c, "remark"));
  return o;
}

js::Object Simulator::w_resource_stat(const std::vector<const js::Object*>& hosts, bool cluster) {
  double cpu = 0, used_cpu = 0, mem = 0, used_mem = 0, sto = 0, used_sto = 0;
  // Starts false for an empty host list, so a cluster with no hosts reports connected = false.
  bool connected = !hosts.empty();
  for (const js::Object* h : hosts) {
    // Total MHz is clock × sockets × cores. With the defaults that is 2400 × 1 × 4 = 9600 MHz, and
    // a cpuRate of 12.5 makes 1200 MHz used.
    double c =
        get_d(*h, "cpuMhz", 2400) * get_d(*h, "cpuSockets", 1) * get_d(*h, "cpuCoresPerSocket", 4);
    cpu += c;
    used_cpu += c * get_d(*h, "cpuRate", 12.5) / 100;
    mem += get_d(*h, "memory");
    used_mem += get_d(*h, "memoryUsage");
    sto += get_d(*h, "storage");
    used_sto += get_d(*h, "usedStorage");
    connected = connected && get_b(*h, "connected", true);
  }
  // Returns a percentage, and 0 when the total is 0 so nothing is divided by zero.
  auto rate = [](double used, double total) { return total > 0 ? used * 100 / total : 0.0; };
  js::Object o;
  // "connected" appears only in the cluster form of the record.
  if (cluster) o.set("connected", connected);
  o.set("cpu", cpu);
  o.set("cpuRate", rate(used_cpu, cpu));
  o.set("usedCpu", used_cpu);
  o.set("memory", mem);
  o.set("memoryRate", rate(used_mem, mem));
  o.set("usedMem", used_mem);
  o.set("storage", sto);
  o.set("storageRate", rate(used_sto, sto));
  o.set("useStorage", used_sto);
  return o;
}

js::Object Simulator::w_host(const js::Object& h) {
  js::Object* cl = find("clusters", get_s(h, "clusterId"));
  int sockets = static_cast<int>(get_i(h, "cpuSockets", 1));
  int per = static_cast<int>(get_i(h, "cpuCoresPerSocket", 4));
  std::string version = get_s(h, "version", "9.3.0");
  js::Object o;
  o.set("id", get_s(h, "id"));
  o.set("name", get_s(h, "name"));
  o.set("hostname", get_s(h, "hostname", get_s(h, "name")));
  o.set("ip", get_s(h, "ip"));
  if (!get_s(h, "remark").empty()) o.set("remark", get_s(h, "remark"));
  if (cl) {
    o.set("clusterId", get_s(*cl, "id"));
    o.set("clusterName", get_s(*cl, "name"));
  }
  o.set("cpuArchitecture", get_s(h, "cpuArchitecture", "x86_64"));
  o.set("cpuCores", sockets * per);
  o.set("cpuSockets", sockets);
  o.set("cpuCoresPerSocket", per);
  o.set("cpuRate", get_d(h, "cpuRate", 12.5));
  // Uses the same formula as w_resource_stat. With the defaults: 2400 × 1 × 4 × 12.5 / 100 = 1200
  // MHz.
  o.set("cpuUsageMhz", get_d(h, "cpuMhz", 2400) * sockets * per * get_d(h, "cpuRate", 12.5) / 100);
  uint64_t mem = get_u(h, "memory");
  o.set("memory", mem);
  if (get_u(h, "memoryUsage")) o.set("memoryUsage", get_u(h, "memoryUsage"));
  // A host without memory reports a rate of 0 instead of dividing by zero.
  o.set("memoryRate", mem ? static_cast<double>(get_u(h, "memoryUsage")) * 100 / mem : 0.0);
  // Before 9.3.0 CNware gives the allocatable memory in GiB, from 9.3.0 in bytes.
  uint64_t free_bytes = get_u(h, "freeMemory");
  if (free_bytes) {
    // Example: 8589934592 bytes are reported as 8.0 for versions older than 9.3.0, and unchanged
    // from 9.3.0 on.
    if (compare_versions(version, "9.3.0") < 0)
      o.set("freeAllocationMemory", static_cast<double>(free_bytes) / 1073741824.0);
    else
      o.set("freeAllocationMemory", free_bytes);
  }
  uint64_t sto = get_u(h, "storage");
  o.set("storage", sto);
  o.set("storageRate", sto ? static_cast<double>(get_u(h, "usedStorage")) * 100 / sto : 0.0);
  o.set("isConnected", get_b(h, "connected", true));
  o.set("isMaintain", get_b(h, "maintain", false));
  o.set("kvVersion", version);
  return o;
}

js::Object Simulator::w_host_memory(const js::Object& h) {
  js::Object o;
  o.set("hostId", get_s(h, "id"));
  // The min clamps the value, so usage above total memory gives 0 free instead of an unsigned
  // wrap.
  o.set("hostFreeMemory",
        static_cast<double>(get_u(h, "memory") -
                            std::min(get_u(h, "memory"), get_u(h, "memoryUsage"))));
  o.set("hostTotalMemory", static_cast<double>(get_u(h, "memory")));
  if (get_u(h, "hugePageFreeSize")) o.set("hugePageFreeSize", get_u(h, "hugePageFreeSize"));
  if (get_u(h, "hugePageTotalSize")) o.set("hugePageTotalSize", get_u(h, "hugePageTotalSize"));
  if (!get_s(h, "liveSize").empty()) o.set("liveSize", get_s(h, "liveSize"));
  return o;
}

js::Object Simulator::w_port_group(const js::Object& g) {
  js::Object o;
  o.set("id", get_s(g, "id"));
  o.set("name", get_s(g, "name"));
  o.set("vlanId", static_cast<int>(get_i(g, "vlanId", 0)));
  o.set("dvswitchId", get_s(g, "dvswitchId"));
  o.set("dvswitchName", get_s(g, "dvswitchName"));
  o.set("dvswitchDisplayName", get_s(g, "dvswitchDisplayName", get_s(g, "dvswitchName")));
  return o;
}

// ---------------------------------------------------------------- storage

js::Object Simulator::w_storage_pool(const js::Object& sp) {
  std::string id = get_s(sp, "id");
  uint64_t used = 0, alloc = 0;
  // Each pool record scans every volume, and each matching volume goes through store_for. That
  // throws 503 for an RBD volume when no cluster is configured.
  for (const auto& v : arr(st_, "volumes")) {
    const js::Object& vol = v.get_obj();
    const std::string* pool = js::object_get_str(vol, "storagePoolId");  // no copy per volume
    if (!pool || *pool != id) continue;
    used += get_u(vol, "capacity");
    alloc += store_for(vol).allocated(vref(vol));
  }
  // The default capacity is 1 << 40 bytes, which is 1 TiB.
  uint64_t cap = get_u(sp, "capacity", 1ull << 40);
  js::Object* store = find("stores", get_s(sp, "storeId"));
  js::Object* res = find("storageResources", get_s(sp, "resourceId"));
  js::Object o;
  // Used capacity is the sum of the volume capacities. Allocation comes from each volume's store.
  // Both are left out when zero.
  if (alloc) o.set("allocation", alloc);
  // "available" is sent only while capacity exceeds the summed volume capacities, so an
  // overcommitted pool has no "available".
  if (cap > used) o.set("available", cap - used);
  o.set("capacity", cap);
  o.set("id", id);
  o.set("name", get_s(sp, "name"));
  if (!get_s(sp, "remark").empty()) o.set("remark", get_s(sp, "remark"));
  o.set("status", static_cast<int>(get_i(sp, "status", 2)));
  o.set("storageResourceId", res ? get_s(*res, "id") : std::string());
  o.set("storageResourceName", res ? get_s(*res, "name") : std::string());
  o.set("storageSanId", store ? get_s(*store, "id") : std::string());
  o.set("storageSanName", store ? get_s(*store, "name") : std::string());
  o.set("storageType", static_cast<int>(get_i(sp, "storageType", 4)));
  o.set("type", static_cast<int>(get_i(sp, "type", POOL_LOCAL)));
  o.set("useType", static_cast<int>(get_i(sp, "useType", 1)));
  if (used) o.set("usedCapacity", used);
  js::Array rel;
  // One relation row per listed host. Hosts that no longer exist are skipped, and each row's id is
  // "<pool id>@<host id>".
  for (const auto& hv : get_a(sp, "hostIds")) {
    js::Object* h = find("hosts", hv.get_str());
    if (!h) continue;
    js::Object r;
    r.set("active", get_b(sp, "active", true));
    if (!get_s(*h, "clusterId").empty()) r.set("clusterId", get_s(*h, "clusterId"));
    r.set("hostId", get_s(*h, "id"));
    r.set("id", id + "@" + get_s(*h, "id"));
    if (!get_s(sp, "path").empty()) r.set("path", get_s(sp, "path"));
    // This is the host's compute pool, not the storage pool.
    r.set("poolId", get_s(*h, "poolId"));
    r.set("storagePoolId", id);
    r.set("storagePoolName", get_s(sp, "name"));
    rel.push_back(std::move(r));
  }
  o.set("spHostRelationRspList", std::move(rel));
  return o;
}

js::Object Simulator::w_store(const js::Object& s) {
  int resources = 0;
  for (const auto& r : arr(st_, "storageResources"))
    if (get_s(r.get_obj(), "storeId") == get_s(s, "id")) ++resources;
  js::Object o;
  // The default capacity is 1 << 42 bytes, which is 4 TiB.
  o.set("capacity", get_u(s, "capacity", 1ull << 42));
  o.set("hostNum", static_cast<int>(get_i(s, "hostNum", 1)));
  o.set("id", get_s(s, "id"));
  o.set("ip", get_s(s, "ip"));
  if (!get_s(s, "remark").empty()) o.set("remark", get_s(s, "remark"));
  o.set("resourceNum", resources);
  o.set("storageName", get_s(s, "name"));
  o.set("storeType", static_cast<int>(get_i(s, "type")));
  o.set("chap", get_b(s, "chap"));
  return o;
}

js::Object Simulator::w_storage_resource(const js::Object& r) {
  js::Object* sp = find("storagePools", get_s(r, "storagePoolId"));
  js::Object o;
  o.set("available", get_u(r, "available"));
  o.set("capacity", get_u(r, "capacity"));
  o.set("hostNum", static_cast<int>(get_i(r, "hostNum", 1)));
  o.set("id", get_s(r, "id"));
  o.set("joinType", static_cast<int>(get_i(r, "joinType", 1)));
  o.set("naa", get_s(r, "naa"));
  if (!get_s(r, "remark").empty()) o.set("remark", get_s(r, "remark"));
  o.set("resourceName", get_s(r, "name"));
  o.set("status", static_cast<int>(get_i(r, "status", 1)));
  o.set("storagePoolId", get_s(r, "storagePoolId"));
  o.set("storagePoolName", sp ? get_s(*sp, "name") : std::string());
  o.set("storageSanId", get_s(r, "storeId"));
  o.set("storeType", static_cast<int>(get_i(r, "storeType", 2)));
  o.set("usedCapacity", get_i(r, "usedCapacity", 0));
  o.set("wwn", get_s(r, "wwn"));
  return o;
}

js::Object Simulator::w_volume(const js::Object& v) {
  js::Object* sp = find("storagePools", get_s(v, "storagePoolId"));
  js::Object o;
  // store_for throws 503 for an RBD volume when no cluster is configured, so that case fails the
  // whole record.
  o.set("allocation", store_for(v).allocated(vref(v)));
  o.set("capacity", get_u(v, "capacity"));
  o.set("encrypt", get_b(v, "encrypt"));
  o.set("id", get_s(v, "id"));
  o.set("name", get_s(v, "name"));
  o.set("path", vol_path(v));
  o.set("preallocation", static_cast<int>(get_i(v, "preallocation", 1)));
  if (!get_s(v, "remark").empty()) o.set("remark", get_s(v, "remark"));
  o.set("shareable", get_b(v, "shareable"));
  o.set("status", static_cast<int>(get_i(v, "status", 1)));
  o.set("storagePoolId", get_s(v, "storagePoolId"));
  if (sp) o.set("storagePoolName", get_s(*sp, "name"));
  o.set("time", get_s(v, "time"));
  o.set("type", static_cast<int>(get_i(v, "format", 1)));
  js::Array users;
  std::vector<const js::Object*> disks;
  // machines and disks come back index-aligned, so disks[i] is the disk through which machines[i]
  // uses the volume.
  std::vector<js::Object*> machines = saved_volume_users(get_s(v, "id"), &disks);
  for (size_t i = 0; i < machines.size(); ++i) {
    js::Object u;
    // enum_name turns the stored numeric bus code into its name.
    u.set("bus", enum_name(BUS_NAMES, static_cast<int>(get_i(*disks[i], "bus", 1))));
    u.set("dev", get_s(*disks[i], "dev"));
    u.set("domainId", get_s(*machines[i], "id"));
    u.set("domainName", get_s(*machines[i], "name"));
    u.set("hide", false);
    users.push_back(std::move(u));
  }
  o.set("userList", std::move(users));
  return o;
}

// ---------------------------------------------------------------- machines

namespace {

// Example: sockets 2, cores 2, threads 2 give "current" 4 and "vcpus" 8 unless the record sets
// them itself.
js::Object w_cpu(const js::Object& c) {
  int sockets = static_cast<int>(get_i(c, "sockets", 1));
  int cores = static_cast<int>(get_i(c, "cores", 1));
  int threads = static_cast<int>(get_i(c, "threads", 1));
  js::Object o;
  o.set("arch", static_cast<int>(get_i(c, "arch", 2)));
  if (!get_a(c, "bindCpu").empty()) o.set("bindCpu", get_a(c, "bindCpu"));
  o.set("cores", cores);
  o.set("current", static_cast<int>(get_i(c, "current", sockets * cores)));
  o.set("gurantees", static_cast<int>(get_i(c, "gurantees", 0)));
  o.set("mode", static_cast<int>(get_i(c, "mode", 2)));
  o.set("quota", static_cast<int>(get_i(c, "quota", 0)));
  o.set("shares", static_cast<int>(get_i(c, "shares", 2)));
  o.set("sockets", sockets);
  o.set("threads", threads);
  o.set("vcpus", static_cast<int>(get_i(c, "vcpus", sockets * cores * threads)));
  return o;
}

js::Object w_memory(const js::Object& m) {
  js::Object o;
  o.set("autoMem", get_b(m, "autoMem"));
  o.set("isHugePages", get_b(m, "isHugePages"));
  o.set("locked", static_cast<int>(get_i(m, "locked", 0)));
  if (!get_s(m, "mode").empty()) o.set("mode", get_s(m, "mode"));
  if (!get_s(m, "nodeSet").empty()) o.set("nodeSet", get_s(m, "nodeSet"));
  o.set("memory", get_i(m, "memory", 1024));
  return o;
}

}  // namespace

js::Object Simulator::w_disk(const js::Object& d) {
  js::Object* vol = find("volumes", get_s(d, "volId"));
  js::Object* sp = vol ? find("storagePools", get_s(*vol, "storagePoolId")) : nullptr;
  // A disk whose volume or pool cannot be found is treated as LOCAL, with capacity 0.
  int pool_type = sp ? static_cast<int>(get_i(*sp, "type")) : POOL_LOCAL;
  uint64_t cap = vol ? get_u(*vol, "capacity") : 0;
  js::Object o;
  // The allocation is read from the volume's own store, so an RBD volume with no configured
  // cluster throws 503 here.
  o.set("allocation", vol ? store_for(*vol).allocated(vref(*vol)) : 0);
  if (get_i(d, "bootOrder") > 0) o.set("bootOrder", static_cast<int>(get_i(d, "bootOrder")));
  o.set("busType", static_cast<int>(get_i(d, "bus", 1)));
  o.set("cache", static_cast<int>(get_i(d, "cache", 4)));
  o.set("capacity", cap);
  o.set("dev", get_s(d, "dev"));
  // Disks in DISTRIBUTE pools report disk type 3, and all others report 1.
  o.set("diskType", pool_type == POOL_DISTRIBUTE ? 3 : 1);
  o.set("driverType", vol ? static_cast<int>(get_i(*vol, "format", 1)) : 0);
  if (get_i(d, "ioHangTimeout")) o.set("ioHangTimeout", get_i(d, "ioHangTimeout"));
  o.set("isEncrypt", vol ? get_b(*vol, "encrypt") : false);
  o.set("maxCapacity", cap);
  o.set("preallocation",
        enum_name(PREALLOC_NAMES, vol ? static_cast<int>(get_i(*vol, "preallocation", 1)) : 1));
  if (vol && !get_s(*vol, "remark").empty()) o.set("remark", get_s(*vol, "remark"));
  o.set("shareable", vol ? get_b(*vol, "shareable") : false);
  if (vol) o.set("sourceFile", vol_path(*vol));
  o.set("status", true);
  if (sp) {
    o.set("storagePoolId", get_s(*sp, "id"));
    o.set("storagePoolName", get_s(*sp, "name"));
  }
  o.set("storagePoolType", pool_type);
  o.set("volId", get_s(d, "volId"));
  return o;
}

js::Object Simulator::w_disk_simplify(const js::Object& d) {
  js::Object* vol = find("volumes", get_s(d, "volId"));
  js::Object* sp = vol ? find("storagePools", get_s(*vol, "storagePoolId")) : nullptr;
  int pool_type = sp ? static_cast<int>(get_i(*sp, "type")) : POOL_LOCAL;
  uint64_t cap = vol ? get_u(*vol, "capacity") : 0;
  js::Object o;
  if (get_i(d, "bootOrder") > 0) o.set("bootOrder", static_cast<int>(get_i(d, "bootOrder")));
  o.set("bus", enum_name(BUS_NAMES, static_cast<int>(get_i(d, "bus", 1))));
  o.set("dev", get_s(d, "dev"));
  o.set("diskSize", cap);
  o.set("id", get_s(d, "id"));
  o.set("isPersistence", true);
  o.set("path", vol ? vol_path(*vol) : std::string());
  o.set("qemuType",
        enum_name(VOL_FORMAT_NAMES, vol ? static_cast<int>(get_i(*vol, "format", 1)) : 1));
  o.set("shareable", vol ? get_b(*vol, "shareable") : false);
  if (sp) o.set("storagePoolId", get_s(*sp, "id"));
  o.set("storagePoolType", pool_type);
  // Uses the same 3-or-1 choice as w_disk, but sent as a name through DISK_TYPE_NAMES.
  o.set("type", enum_name(DISK_TYPE_NAMES, pool_type == POOL_DISTRIBUTE ? 3 : 1));
  o.set("virtualSize", cap);
  o.set("volId", get_s(d, "volId"));
  return o;
}

js::Object Simulator::w_interface(const js::Object& i) {
  js::Object* pg = find("portGroups", get_s(i, "portGroupId"));
  int model = static_cast<int>(get_i(i, "model", 1));
  int net = static_cast<int>(get_i(i, "networkType", 0));
  js::Object o;
  if (get_i(i, "bootOrder") > 0) o.set("bootOrder", static_cast<int>(get_i(i, "bootOrder")));
  if (!get_s(i, "interfaceId").empty()) o.set("interfaceId", get_s(i, "interfaceId"));
  if (!get_s(i, "ip").empty()) o.set("ip", get_s(i, "ip"));
  o.set("isEnabled", get_b(i, "isEnabled", true));
  o.set("isVhostDriver", get_b(i, "isVhostDriver", true));
  if (!get_s(i, "mac").empty()) o.set("mac", get_s(i, "mac"));
  // Model 0 and networkType 2 are left out of the answer rather than sent.
  if (model != 0) o.set("model", model);
  if (net != 2) o.set("networkType", net);
  if (!get_s(i, "portGroupId").empty()) o.set("portGroupId", get_s(i, "portGroupId"));
  if (pg) {
    o.set("portGroupName", get_s(*pg, "name"));
    o.set("portGroupType", get_s(*pg, "type", "DVSWITCH"));
  }
  if (get_i(i, "queues")) o.set("queues", static_cast<int>(get_i(i, "queues")));
  // vlanId is sent only for model 4.
  if (model == 4) o.set("vlanId", get_s(i, "vlanId"));
  const js::Object* vpc = js::object_get_object(i, "vpc");
  // The vpc block is sent only for networkType 1. Missing names default to "net-" or "vpc-"
  // followed by the id.
  if (vpc && net == 1) {
    js::Object v;
    v.set("privateNetId", get_s(*vpc, "privateNetId"));
    v.set("privateNetName", get_s(*vpc, "privateNetName", "net-" + get_s(*vpc, "privateNetId")));
    v.set("vpcId", get_s(*vpc, "vpcId"));
    v.set("vpcName", get_s(*vpc, "vpcName", "vpc-" + get_s(*vpc, "vpcId")));
    o.set("vpc", std::move(v));
  }
  return o;
}

js::Object Simulator::w_cdrom(const js::Object& c) {
  js::Object o;
  if (get_i(c, "bootOrder") > 0) o.set("bootOrder", static_cast<int>(get_i(c, "bootOrder")));
  o.set("bus", get_s(c, "bus", "ide"));
  o.set("dev", get_s(c, "dev", "hda"));
  if (!get_s(c, "sourceFile").empty()) o.set("sourceFile", get_s(c, "sourceFile"));
  return o;
}

js::Object Simulator::w_domain(const js::Object& m) {
  js::Object* host = find("hosts", get_s(m, "hostId"));
  js::Object* cl = host ? find("clusters", get_s(*host, "clusterId")) : nullptr;
  js::Object* pool = host ? find("pools", get_s(*host, "poolId")) : nullptr;
  uint64_t disk_size = 0;
  js::Array disks, ifaces, cdroms, videos;
  for (const auto& d : get_a(m, "disks")) {
    js::Object w = w_disk(d.get_obj());
    // Sizes are summed from the written disk records, so a disk whose volume is gone adds 0.
    disk_size += get_u(w, "capacity");
    disks.push_back(std::move(w));
  }
  for (const auto& i : get_a(m, "interfaces")) ifaces.push_back(w_interface(i.get_obj()));
  for (const auto& c : get_a(m, "cdroms")) cdroms.push_back(w_cdrom(c.get_obj()));
  for (const auto& v : get_a(m, "videos"))
    videos.push_back(js::Object{{"type", static_cast<int>(get_i(v.get_obj(), "type", 2))},
                                {"vram", static_cast<int>(get_i(v.get_obj(), "vram", 16384))}});
  // The default video is added only when "videos" is absent. An empty "videos" array yields no
  // video devices at all.
  if (!m.count("videos")) videos.push_back(js::Object{{"type", 2}, {"vram", 16384}});
  // Machines that are not running report zero for CPU and memory use, whatever the record holds.
  bool running = get_i(m, "status") == VM_RUNNING;
  js::Object o;
  o.set("id", get_s(m, "id"));
  o.set("uuid", get_s(m, "uuid"));
  o.set("name", get_s(m, "name"));
  o.set("domainName", get_s(m, "domainName"));
  o.set("domainRecycleId", get_s(m, "domainRecycleId"));
  o.set("bootType", static_cast<int>(get_i(m, "bootType", 0)));
  o.set("osType", static_cast<int>(get_i(m, "osType", 1)));
  o.set("osVersion", get_s(m, "osVersion"));
  o.set("remark", get_s(m, "remark"));
  o.set("hostId", get_s(m, "hostId"));
  o.set("hostName", host ? get_s(*host, "name") : std::string());
  if (cl) {
    o.set("clusterId", get_s(*cl, "id"));
    o.set("clusterName", get_s(*cl, "name"));
  }
  o.set("poolId", pool ? get_s(*pool, "id") : std::string());
  o.set("poolName", pool ? get_s(*pool, "name") : std::string());
  o.set("status", static_cast<int>(get_i(m, "status")));
  // The total disk size is sent as a decimal string, not a number.
  o.set("diskSize", std::to_string(disk_size));
  o.set("clock", static_cast<int>(get_i(m, "clock", 1)));
  o.set("blkiotune", static_cast<int>(get_i(m, "blkiotune", 2)));
  o.set("autoMigrate", get_b(m, "autoMigrate"));
  o.set("isHardwareEncrypt", get_b(m, "isHardwareEncrypt"));
  const js::Object* cpu = js::object_get_object(m, "cpu");
  const js::Object* mem = js::object_get_object(m, "memory");
  o.set("cpu", w_cpu(cpu ? *cpu : js::Object()));
  o.set("cpuRate", running ? get_d(m, "cpuRate", 5.0) : 0.0);
  o.set("cpuUsageMhz", running ? get_d(m, "cpuUsageMhz", 120.0) : 0.0);
  o.set("memory", w_memory(mem ? *mem : js::Object()));
  o.set("memoryRate", running ? get_d(m, "memoryRate", 30.0) : 0.0);
  // The default memory use is 314572800 bytes, which is 300 MiB.
  o.set("memoryUsage", running ? get_u(m, "memoryUsage", 314572800) : 0);
  o.set("cdromDevices", std::move(cdroms));
  o.set("diskDevices", std::move(disks));
  o.set("bridgeInterfaces", std::move(ifaces));
  o.set("videoDevices", std::move(videos));
  return o;
}

js::Object Simulator::w_domain_simplify(const js::Object& m) {
  js::Object* host = find("hosts", get_s(m, "hostId"));
  js::Object* cl = host ? find("clusters", get_s(*host, "clusterId")) : nullptr;
  js::Object* pool = host ? find("pools", get_s(*host, "poolId")) : nullptr;
  uint64_t disk_size = 0;
  js::Array disks, ifaces;
  for (const auto& d : get_a(m, "disks")) {
    js::Object w = w_disk_simplify(d.get_obj());
    // Sums the "diskSize" of the simplified disks, which is the volume capacity or 0.
    disk_size += get_u(w, "diskSize");
    disks.push_back(std::move(w));
  }
  for (const auto& i : get_a(m, "interfaces")) ifaces.push_back(w_interface(i.get_obj()));
  bool running = get_i(m, "status") == VM_RUNNING;
  js::Object o;
  o.set("id", get_s(m, "id"));
  o.set("uuid", get_s(m, "uuid"));
  o.set("name", get_s(m, "name"));
  o.set("domainName", get_s(m, "domainName"));
  // Unlike w_domain, the simplified form leaves out an empty domainRecycleId, remark, hostName and
  // poolName.
  if (!get_s(m, "domainRecycleId").empty()) o.set("domainRecycleId", get_s(m, "domainRecycleId"));
  o.set("osType", static_cast<int>(get_i(m, "osType", 1)));
  o.set("osVersion", get_s(m, "osVersion"));
  if (!get_s(m, "remark").empty()) o.set("remark", get_s(m, "remark"));
  o.set("hostId", get_s(m, "hostId"));
  if (host) o.set("hostName", get_s(*host, "name"));
  if (cl) {
    o.set("clusterId", get_s(*cl, "id"));
    o.set("clusterName", get_s(*cl, "name"));
  }
  o.set("poolId", pool ? get_s(*pool, "id") : std::string());
  if (pool) o.set("poolName", get_s(*pool, "name"));
  o.set("status", static_cast<int>(get_i(m, "status")));
  o.set("diskSize", std::to_string(disk_size));
  o.set("autoMigrate", get_b(m, "autoMigrate"));
  o.set("isHardwareEncrypt", get_b(m, "isHardwareEncrypt"));
  o.set("cpuRate", running ? get_d(m, "cpuRate", 5.0) : 0.0);
  o.set("cpuUsageMhz", running ? get_d(m, "cpuUsageMhz", 120.0) : 0.0);
  o.set("memoryRate", running ? get_d(m, "memoryRate", 30.0) : 0.0);
  o.set("memoryUsage", running ? get_u(m, "memoryUsage", 314572800) : 0);
  o.set("domainDiskDbRspList", std::move(disks));
  o.set("bridgeInterfaces", std::move(ifaces));
  return o;
}

js::Object Simulator::w_snapshot(const js::Object& m, const js::Object& s) {
  js::Object o;
  o.set("name", get_s(s, "name"));
  if (!get_s(s, "parentName").empty()) o.set("parentName", get_s(s, "parentName"));
  if (!get_s(s, "description").empty()) o.set("description", get_s(s, "description"));
  o.set("creationTime", get_i(s, "creationTime"));
  o.set("domainId", get_s(m, "id"));
  // A snapshot is current when its name equals the machine's "currentSnapshot".
  o.set("isCurrentSnapshot", get_s(m, "currentSnapshot") == get_s(s, "name"));
  o.set("isMemorySnapshot", get_b(s, "isMemorySnapshot"));
  o.set("state", static_cast<int>(get_i(s, "state", 2)));
  return o;
}

js::Object Simulator::w_custom_snapshot(const js::Object& c) {
  js::Array infos;
  for (const auto& dv : get_a(c, "disks")) {
    const js::Object& d = dv.get_obj();
    js::Object* vol = find("volumes", get_s(d, "volId"));
    js::Object* sp = vol ? find("storagePools", get_s(*vol, "storagePoolId")) : nullptr;
    js::Object i;
    i.set("volId", get_s(d, "volId"));
    // When the volume or pool no longer exists, the names and ids stored on the snapshot's disk
    // entry are used instead.
    i.set("volName", vol ? get_s(*vol, "name") : get_s(d, "volName"));
    i.set("originVolId", get_s(d, "originVolId"));
    i.set("storagePoolId", sp ? get_s(*sp, "id") : get_s(d, "storagePoolId"));
    i.set("storagePoolName", sp ? get_s(*sp, "name") : std::string());
    infos.push_back(std::move(i));
  }
  js::Object o;
  o.set("id", get_s(c, "id"));
  o.set("domainId", get_s(c, "domainId"));
  o.set("hostId", get_s(c, "hostId"));
  o.set("diskInfoList", std::move(infos));
  return o;
}

// Recurses into "children" with level + 1 and the parent's id as pid. The root omits pid, and
// leaves omit "children".
js::Object Simulator::w_group(const js::Object& g, int level, const std::string& pid) {
  js::Object o;
  o.set("id", get_s(g, "id"));
  o.set("level", level);
  o.set("name", get_s(g, "name"));
  if (!pid.empty()) o.set("pid", pid);
  js::Array children;
  for (const auto& c : get_a(g, "children"))
    children.push_back(w_group(c.get_obj(), level + 1, get_s(g, "id")));
  if (!children.empty()) o.set("children", std::move(children));
  return o;
}

js::Object Simulator::w_task(const js::Object& t) {
  js::Object o;
  // These four fields are always sent as strings, empty when they are missing.
  for (const char* k : {"id", "name", "description", "code"}) o.set(k, get_s(t, k));
  o.set("status", static_cast<int>(get_i(t, "status")));
  o.set("stepCount", static_cast<int>(get_i(t, "stepCount", 1)));
  o.set("stepIndex", static_cast<int>(get_i(t, "stepIndex", 0)));
  o.set("taskDetails", get_a(t, "taskDetails"));
  return o;
}

}  // namespace cnware_sim
