// The paths that change the platform. Each checks its request at once
// (404 unknown id, 400 bad body, 409 clash) and then changes the state in an
// asynchronous task, or at once where CNware answers without a task.
#include "apps/cnware-sim/enums.h"
#include "apps/cnware-sim/simulator.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace cnware_sim {

// Disk_Plan holds one disk request after plan_disk has checked it, so the later task only has to
// act on it through apply_disk. When mount_new is true, a volume named vol_name is made in
// pool_id. When it is false, the existing volume vol_id is attached. The field defaults match the
// defaults plan_disk falls back to.
struct Simulator::Disk_Plan {
  bool mount_new = true;
  // vol_id stays empty for a new volume until apply_disk gets it from new_volume. dev is the guest
  // device name that next_dev picks.
  std::string pool_id, vol_name, vol_id, dev;
  int bus = 1, cache = 4, format = 1, prealloc = 1;
  uint64_t capacity = 0;
  // Copied into the disk's "ioHangTimeout"; it is 0 when the request leaves it out.
  int64_t io_hang = 0;
  bool shareable = false, encrypt = false;
  std::string remark;
};

namespace {

// Answers 200 with {"taskId": id}, or with {"data": {"taskId": id}} when nested is true. Each
// handler picks the shape its endpoint uses: for example h_add_disk nests it, and h_delete_disk
// does not.
void task_answer(httplib::Response& res, const std::string& id, bool nested) {
  js::Object ident{{"taskId", id}};
  js::Value body = nested ? js::Value(js::Object{{"data", ident}}) : js::Value(ident);
  res.status = 200;
  res.set_content(js::write(body), "application/json;charset=UTF-8");
}

// Used by the paths that finish at once without a task. The body is the fixed {"data":true}.
void ok_answer(httplib::Response& res) {
  res.status = 200;
  res.set_content("{\"data\":true}", "application/json;charset=UTF-8");
}

// A missing body and an empty object {} are both turned away with 400. Otherwise the same
// reference is returned, so the caller can bind it directly.
const js::Object& need_body(const js::Object& body) {
  if (body.empty()) throw Http_Error(400, "a JSON body is required");
  return body;
}

// Throws 400 when the key is absent or js::object_get cannot read it as an integer. Any integer
// value is accepted; its range is left to the caller.
int64_t need_int(const js::Object& o, const char* key) {
  int64_t v;
  if (!js::object_get(o, key, v))
    throw Http_Error(400, std::string("\"") + key + "\" must be an integer");
  return v;
}

// The fixed prefix 52:54:00 is followed by the text from random_hex(3), split into three pairs at
// offsets 0, 2 and 4.
std::string random_mac() {
  std::string h = random_hex(3);
  return "52:54:00:" + h.substr(0, 2) + ":" + h.substr(2, 2) + ":" + h.substr(4, 2);
}

// Returns the first name from prefix+'a' to prefix+'z' that is not in taken. For example, if the
// prefix is P and taken holds Pa and Pb, the result is Pc. Once all 26 are used it throws 409 with
// code 20009.
std::string next_dev(int bus, const std::vector<std::string>& taken) {
  std::string pre = disk_dev_prefix(bus);
  for (char l = 'a'; l <= 'z'; ++l)
    if (std::find(taken.begin(), taken.end(), pre + l) == taken.end()) return pre + l;
  throw Http_Error(409, "no free device name for another disk", 20009);
}

// Builds a stored interface record from a request object. It always gets a fresh interfaceId, and
// the MAC comes from the request or is generated. Optional fields appear only when the request
// gives them. model defaults to 1, networkType to 0, and isVhostDriver to true.
js::Object make_interface(const js::Object& s) {
  js::Object i;
  i["interfaceId"] = new_uuid();
  i["mac"] = get_s(s, "mac").empty() ? random_mac() : get_s(s, "mac");
  if (!get_s(s, "ip").empty()) i["ip"] = get_s(s, "ip");
  i["model"] = static_cast<int>(get_i(s, "model", 1));
  i["networkType"] = static_cast<int>(get_i(s, "networkType", 0));
  i["portGroupId"] = get_s(s, "portGroupId");
  i["isEnabled"] = true;
  i["isVhostDriver"] = get_b(s, "isVhostDriver", true);
  // A queues value of 0 or a missing one leaves the key out altogether.
  if (get_i(s, "queues")) i["queues"] = static_cast<int>(get_i(s, "queues"));
  if (!get_s(s, "vlanId").empty()) i["vlanId"] = get_s(s, "vlanId");
  // Only the two ids are copied from "vpc"; any other keys in it are dropped.
  if (const js::Object* vpc = js::object_get_object(s, "vpc"))
    i["vpc"] =
        js::Object{{"privateNetId", get_s(*vpc, "privateNetId")}, {"vpcId", get_s(*vpc, "vpcId")}};
  return i;
}

}  // namespace

// ---------------------------------------------------------------- shared steps

Simulator::Disk_Plan Simulator::plan_disk(const js::Object& m, const js::Object& s,
                                          const std::vector<std::string>& taken_devs) {
  // Runs while the request is checked, so each problem is thrown as an Http_Error before any task
  // starts. taken_devs holds the device names already used on the machine, or by earlier disks in
  // the same request. Its size also feeds the generated volume name.
  Disk_Plan p;
  int64_t source = need_int(s, "source");
  // 1 makes a new volume and 2 attaches an existing one. Any other value is 400.
  if (source != 1 && source != 2) throw Http_Error(400, "disk \"source\" must be 1 or 2");
  p.mount_new = source == 1;
  // The bus is resolved through enum_value against BUS_NAMES, with 1 when none is given. The same
  // bus later picks the device prefix in next_dev.
  p.bus = enum_value(BUS_NAMES, js::object_get_value(s, "bus"), 1);
  p.cache = static_cast<int>(get_i(s, "cache", 4));
  p.io_hang = get_i(s, "ioHangTimeout", 0);
  p.shareable = get_b(s, "shareable");
  p.encrypt = get_b(s, "isEncrypt");
  p.remark = get_s(s, "remark");
  // Only the machine whose id equals the state's "agentMachine" is subject to the RBD refusal
  // below.
  bool agent = get_s(m, "id") == get_s(st_, "agentMachine");
  // The agent machine sees its disks as block devices; RBD images cannot be
  // made into one here (no krbd, no rbd-nbd), so they are refused at once.
  auto refuse_rbd_on_agent = [&](const std::string& what) {
    throw Http_Error(400, what +
                              " is an RBD image and cannot be attached to the agent machine: "
                              "this host has no RBD block device driver; read it through Ceph");
  };
  if (p.mount_new) {
    std::string pool_name = get_s(s, "poolName");
    // Without "poolName", the host's default pool is used.
    js::Object* sp = pool_name.empty() ? default_pool_for_host(get_s(m, "hostId"))
                                       : find_by("storagePools", "name", pool_name);
    if (!sp) throw Http_Error(404, "storage pool '" + pool_name + "' does not exist");
    p.pool_id = get_s(*sp, "id");
    // A capacity of 0, including a missing one, is refused.
    p.capacity = get_u(s, "capacity");
    if (p.capacity == 0) throw Http_Error(400, "disk \"capacity\" must be above 0");
    p.format = static_cast<int>(get_i(s, "type", 1));
    if (p.format != 1 && p.format != 2)
      throw Http_Error(400, "disk \"type\" must be 1 (qcow2) or 2 (raw)");
    p.prealloc = enum_value(PREALLOC_NAMES, js::object_get_value(s, "preallocation"), 1);
    p.vol_name = get_s(s, "volName");
    // The generated name joins the machine name, the current milliseconds, the count of taken
    // devices and the format's name. For example, machine "web" with two devices already taken
    // becomes "web-<ms>-2.<format name>". The count keeps names apart for disks planned in the
    // same millisecond.
    if (p.vol_name.empty())
      p.vol_name = get_s(m, "name") + "-" + std::to_string(now_ms()) + "-" +
                   std::to_string(taken_devs.size()) + "." + enum_name(VOL_FORMAT_NAMES, p.format);
    // check_new_volume_name checks the name against this pool before the duplicate scan below.
    check_new_volume_name(*sp, p.vol_name);
    if (agent && rbd_backed_pool(*sp)) refuse_rbd_on_agent("a new volume of '" + pool_name + "'");
    // This only sees volumes already stored; duplicates within one request are caught by the
    // caller's new_names set. A clash is 409 with code 20001.
    for (const auto& v : arr(st_, "volumes"))
      if (get_s(v.get_obj(), "storagePoolId") == p.pool_id &&
          get_s(v.get_obj(), "name") == p.vol_name)
        throw Http_Error(
            409, "volume '" + p.vol_name + "' exists in pool '" + get_s(*sp, "name") + "'", 20001);
  } else {
    std::string pool_name = get_s(s, "oldPool"), vol_name = get_s(s, "oldVol");
    js::Object* sp = find_by("storagePools", "name", pool_name);
    if (!sp) throw Http_Error(404, "storage pool '" + pool_name + "' does not exist");
    p.pool_id = get_s(*sp, "id");
    // The volume is matched by both pool id and name. If several match, the last one found sets
    // vol_id.
    for (const auto& v : arr(st_, "volumes"))
      if (get_s(v.get_obj(), "storagePoolId") == p.pool_id &&
          get_s(v.get_obj(), "name") == vol_name)
        p.vol_id = get_s(v.get_obj(), "id");
    if (p.vol_id.empty())
      throw Http_Error(404, "volume '" + vol_name + "' does not exist in pool '" + pool_name + "'");
    if (agent && !get_s(*find("volumes", p.vol_id), "rbdImage").empty())
      refuse_rbd_on_agent("volume '" + vol_name + "'");
    // Attaching the same volume twice to one machine is 409 with code 20002.
    for (const auto& d : get_a(m, "disks"))
      if (get_s(d.get_obj(), "volId") == p.vol_id)
        throw Http_Error(409, "volume '" + vol_name + "' is already attached to this machine",
                         20002);
  }
  // The device name is chosen last, after every check has passed, from the bus just resolved.
  p.dev = next_dev(p.bus, taken_devs);
  return p;
}

// Task-side creation of a volume. It reports failure by returning error text and returns "" on
// success. The duplicate check is repeated here because the state can change between the request
// check and the task.
std::string Simulator::new_volume(const std::string& pool_id, const std::string& name,
                                  uint64_t capacity, int format, int prealloc,
                                  const std::string& remark, const std::string& id,
                                  std::string& vol_id) {
  for (const auto& v : arr(st_, "volumes"))
    if (get_s(v.get_obj(), "storagePoolId") == pool_id && get_s(v.get_obj(), "name") == name)
      return "volume '" + name + "' exists";
  // A non-empty id is used as given, so h_create_volume can answer with an id before the volume
  // exists.
  js::Object vol{{"id", id.empty() ? new_uuid() : id},
                 {"name", name},
                 {"storagePoolId", pool_id},
                 {"format", format},
                 {"preallocation", prealloc},
                 {"capacity", capacity},
                 {"time", now_text()},
                 {"status", 1}};
  if (!remark.empty()) vol["remark"] = remark;
  // place_volume runs on the record before store_for chooses its store and vref describes it.
  place_volume(vol);
  std::string err;
  // If the store cannot create the backing, the record is never added and vol_id is left as it
  // was.
  if (!store_for(vol).create(vref(vol), capacity, err)) return err;
  vol_id = get_s(vol, "id");
  // The record is appended only after its backing exists, so a failure leaves no volume in the
  // state.
  arr(st_, "volumes").push_back(std::move(vol));
  return "";
}

// Removal fails, with a message, when the id is unknown or volume_users still lists a user.
std::string Simulator::remove_volume(const std::string& vol_id) {
  js::Array& vols = arr(st_, "volumes");
  auto it = std::find_if(vols.begin(), vols.end(),
                         [&](const js::Value& v) { return get_s(v.get_obj(), "id") == vol_id; });
  if (it == vols.end()) return "volume '" + vol_id + "' does not exist";
  if (!volume_users(vol_id).empty())
    return "volume '" + get_s(it->get_obj(), "name") + "' is in use";
  std::string err;
  // The store is removed first. The record is erased only if that succeeds, so a failed removal
  // keeps the volume listed.
  if (!store_for(it->get_obj()).remove(vref(it->get_obj()), err)) return err;
  vols.erase(it);
  return "";
}

// Task-side step for a planned disk. It finds the machine again, creates or checks the volume, and
// appends the disk record. Errors come back as text for the task.
std::string Simulator::apply_disk(const std::string& machine_id, const Disk_Plan& p) {
  js::Object* m = find("machines", machine_id);
  if (!m) return "machine '" + machine_id + "' no longer exists";
  std::string vol_id = p.vol_id;
  if (p.mount_new) {
    std::string err =
        new_volume(p.pool_id, p.vol_name, p.capacity, p.format, p.prealloc, p.remark, "", vol_id);
    if (!err.empty()) return err;
    // new_volume filled vol_id on success, so the lookup finds the record just pushed. The
    // shareable and encrypt flags are stored on the volume, not on the disk.
    js::Object* vol = find("volumes", vol_id);
    (*vol)["shareable"] = p.shareable;
    (*vol)["encrypt"] = p.encrypt;
  } else {
    js::Object* vol = find("volumes", vol_id);
    if (!vol) return "volume '" + vol_id + "' no longer exists";
    // The attach-twice check is repeated because another task may have attached the volume since
    // planning.
    for (const auto& d : get_a(*m, "disks"))
      if (get_s(d.get_obj(), "volId") == vol_id)
        return "volume is already attached to this machine";
  }
  // A bootOrder of 0 leaves the disk out of the boot order. h_boot later numbers boot devices from
  // 1.
  js::Object disk{{"id", new_uuid()},
                  {"volId", vol_id},
                  {"dev", p.dev},
                  {"bus", p.bus},
                  {"cache", p.cache},
                  {"bootOrder", 0},
                  {"ioHangTimeout", p.io_hang}};
  // For the agent machine, the volume's local path is attached through attacher_. The dev it
  // reports replaces the planned name, and "attached" marks the disk so detach_disk knows to
  // detach it.
  if (machine_id == get_s(st_, "agentMachine")) {
    // A disk of the agent machine is a real block device on this host.
    js::Object* vol = find("volumes", vol_id);
    std::string path = store_for(*vol).local_path(vref(*vol));
    std::string dev, err;
    if (path.empty()) return "volume '" + get_s(*vol, "name") + "' has no local device";
    if (!attacher_.attach(vol_id, path, dev, err)) return "cannot attach volume: " + err;
    disk["dev"] = dev;
    disk["attached"] = true;
  }
  // The disk is appended only after every step above has succeeded.
  arr(*m, "disks").push_back(std::move(disk));
  return "";
}

// Finds the machine's disk by volume id. A disk marked "attached" is detached through attacher_
// first; if that fails, the disk stays in place. With delete_volume set, the volume then goes
// through remove_volume, which still refuses it if another user remains.
std::string Simulator::detach_disk(js::Object& m, const std::string& vol_id, bool delete_volume) {
  js::Array& disks = arr(m, "disks");
  auto it = std::find_if(disks.begin(), disks.end(),
                         [&](const js::Value& d) { return get_s(d.get_obj(), "volId") == vol_id; });
  if (it == disks.end()) return "volume '" + vol_id + "' is not a disk of this machine";
  if (get_b(it->get_obj(), "attached")) {
    std::string err;
    if (!attacher_.detach(vol_id, err)) return err;
  }
  // The disk leaves the array before remove_volume runs, so remove_volume's in-use check sees it
  // already detached.
  disks.erase(it);
  if (delete_volume) return remove_volume(vol_id);
  return "";
}

// ---------------------------------------------------------------- machines

void Simulator::h_create_domain(Ctx& c) {
  // The body is checked before the lock is taken. Every check, including each disk plan, happens
  // here under the lock. The task then only adds the machine record m and applies the plans in
  // order. A failing disk undoes the whole machine.
  const js::Object& b = need_body(c.body);
  std::lock_guard<std::mutex> lock(mu_);
  std::string name = get_s(b, "name"), dname = get_s(b, "domainname");
  if (name.empty()) throw Http_Error(400, "\"name\" is required");
  js::Object& host = need("hosts", get_s(b, "hostId"), "host");
  // A clash on either the name or the domain name gives 409 with code 20003.
  if (find_by("machines", "name", name) || find_by("machines", "domainName", dname))
    throw Http_Error(409, "a machine named '" + name + "' exists", 20003);
  // Without a domain name CNware makes one: the name, or the name and a suffix.
  if (dname.empty())
    dname = find_by("machines", "domainName", name) ? name + "-" + random_hex(4) : name;
  std::string id = new_uuid();
  // A machine is stored running when "isStartNewDomain" is set and closed otherwise. The numeric
  // settings fall back to the defaults shown.
  js::Object m{{"id", id},
               {"uuid", new_uuid()},
               {"name", name},
               {"domainName", dname},
               {"hostId", get_s(host, "id")},
               {"status", get_b(b, "isStartNewDomain") ? VM_RUNNING : VM_CLOSED},
               {"osType", static_cast<int>(get_i(b, "osType", 1))},
               {"osVersion", get_s(b, "osVersion")},
               {"remark", get_s(b, "remark")},
               {"bootType", static_cast<int>(get_i(b, "bootType", 0))},
               {"clock", static_cast<int>(get_i(b, "clock", 1))},
               {"blkiotune", static_cast<int>(get_i(b, "blkiotune", 2))},
               {"autoMigrate", get_b(b, "autoMigrate")},
               {"isHardwareEncrypt", get_b(b, "isHardwareEncrypt")},
               {"disks", js::Array()}};
  // "cpu" and "memory" are copied as given, or start empty. "memorySize", 1024 by default, always
  // overwrites the "memory" key inside the memory object.
  js::Object cpu =
      js::object_get_object(b, "cpu") ? *js::object_get_object(b, "cpu") : js::Object();
  js::Object mem =
      js::object_get_object(b, "memory") ? *js::object_get_object(b, "memory") : js::Object();
  mem["memory"] = get_i(b, "memorySize", 1024);
  m["cpu"] = std::move(cpu);
  m["memory"] = std::move(mem);
  js::Array ifaces, cdroms;
  for (const auto& iv : get_a(b, "bridgeInterfaces")) {
    const js::Object& s = iv.get_obj();
    // A given port group must exist; an interface with no port group is accepted.
    if (!get_s(s, "portGroupId").empty()) need("portGroups", get_s(s, "portGroupId"), "port group");
    ifaces.push_back(make_interface(s));
  }
  // CD-ROMs are named hda, hdb, and so on, in request order, all on the ide bus.
  char letter = 'a';
  for (const auto& cv : get_a(b, "cdromDevices")) {
    const js::Object& s = cv.get_obj();
    js::Object cd{{"dev", std::string("hd") + letter++}, {"bus", "ide"}};
    // A CD-ROM gets a source only when "isMount" is set and a file is given. The file is prefixed
    // with the named pool's path when that pool exists, and used as given otherwise.
    if (get_b(s, "isMount") && !get_s(s, "file").empty()) {
      js::Object* sp = find_by("storagePools", "name", get_s(s, "poolName"));
      cd["sourceFile"] = (sp ? get_s(*sp, "path") + "/" : std::string()) + get_s(s, "file");
    }
    cdroms.push_back(std::move(cd));
  }
  m["interfaces"] = std::move(ifaces);
  m["cdroms"] = std::move(cdroms);
  // devs grows with each plan so the next disk gets a different device name. new_names catches two
  // new volumes with the same pool and name within this one request, which plan_disk's scan of
  // stored volumes cannot see.
  std::vector<Disk_Plan> plans;
  std::vector<std::string> devs;
  std::set<std::string> new_names;
  for (const auto& dv : get_a(b, "diskDevices")) {
    if (dv.type() != js::obj_type) throw Http_Error(400, "\"diskDevices\" holds objects");
    // m already has its id and an empty disk list here, so plan_disk's agent test and attach-twice
    // check work on the machine being built.
    Disk_Plan p = plan_disk(m, dv.get_obj(), devs);
    if (p.mount_new && !new_names.insert(p.pool_id + "/" + p.vol_name).second)
      throw Http_Error(409, "two new disks named '" + p.vol_name + "'", 20001);
    devs.push_back(p.dev);
    plans.push_back(p);
  }
  // The machine id is given as start_task's last argument, and the same id is reported as the
  // taskId.
  start_task(
      "CREATE_DOMAIN", name,
      [this, m, plans, id]() -> std::string {
        // The name is checked again at run time because another task may have made the same name
        // since.
        if (find_by("machines", "name", get_s(m, "name"))) return "a machine with this name exists";
        // The machine is stored before its disks because apply_disk finds it by id.
        arr(st_, "machines").push_back(m);
        for (const Disk_Plan& p : plans) {
          std::string err = apply_disk(id, p);
          if (!err.empty()) {
            js::Object* made = find("machines", id);
            // The loop runs over a copy because detach_disk erases from the live disk array. Each
            // disk made so far is detached with its volume deleted before the machine record is
            // erased.
            for (const auto& d : js::Array(get_a(*made, "disks")))
              detach_disk(*made, get_s(d.get_obj(), "volId"), true);
            js::Array& ms = arr(st_, "machines");
            erase_where(ms, "id", id);
            return err;
          }
        }
        return "";
      },
      id);
  task_answer(c.res, id, true);
}

// delete_type must be 1 to 4; types 2 and 4 also remove the machine's volumes. The agent machine
// is refused with 409 code 20004. The task drops, in order, the machine's store snapshots, its
// snapshot list, the machine, its tag links, its business-group links and, if asked, its volumes.
void Simulator::h_delete_domain(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = c.p["domainId"];
  need("machines", id, "machine");
  // std::atoi yields 0 for text that is not a number, so such a value falls into the 400 below.
  int type = std::atoi(c.p["delete_type"].c_str());
  if (type < 1 || type > 4) throw Http_Error(400, "delete type must be 1 to 4");
  if (id == get_s(st_, "agentMachine"))
    throw Http_Error(409, "the agent machine cannot be deleted", 20004);
  bool with_volumes = type == 2 || type == 4;
  std::string tid = start_task("DELETE_DOMAIN", id, [this, id, with_volumes]() -> std::string {
    js::Object* m = find("machines", id);
    if (!m) return "machine no longer exists";
    std::vector<std::string> vols;
    // The volume ids are collected before the machine record is erased, because the loop at the
    // end needs them.
    for (const auto& d : get_a(*m, "disks")) vols.push_back(get_s(d.get_obj(), "volId"));
    for (const auto& s : arr(obj(st_, "snapshots"), id.c_str()))
      for (const auto& v : get_a(s.get_obj(), "disks"))
        if (js::Object* vol = find("volumes", v.get_str())) {
          std::string err;
          // Each snapshot is removed from every volume it covered; errors here are ignored.
          store_for(*vol).snapshot_remove(vref(*vol), get_s(s.get_obj(), "name"), err);
        }
    obj(st_, "snapshots").erase(id);
    js::Array& ms = arr(st_, "machines");
    erase_where(ms, "id", id);
    for (auto& t : arr(st_, "tags")) {
      js::Array& rs = arr(t.get_obj(), "resources");
      erase_where(rs, "id", id);
    }
    // Walks each group's "children" recursively, so the machine is removed from groups at any
    // depth.
    std::function<void(js::Array&)> ungroup = [&](js::Array& groups) {
      for (auto& g : groups) {
        js::Array& ds = arr(g.get_obj(), "domains");
        erase_where(ds, "domainId", id);
        ungroup(arr(g.get_obj(), "children"));
      }
    };
    ungroup(arr(st_, "businessGroups"));
    // remove_volume's errors are ignored, so a volume it refuses stays and the deletion still
    // succeeds.
    if (with_volumes)
      for (const std::string& v : vols) remove_volume(v);  // volumes still shared stay
    return "";
  });
  task_answer(c.res, tid, false);
}

// Every boot entry is checked against the machine now. The task then sets all bootOrder values to
// 0 and numbers the listed devices from 1. For example, boots [{dev: D}, {mac: X}] gives disk or
// CD-ROM D order 1, the interface with MAC X order 2, and everything else 0.
void Simulator::h_boot(Ctx& c) {
  const js::Object& b = need_body(c.body);
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = c.p["domainId"];
  js::Object& m = need("machines", id, "machine");
  // "bootType" is required as an integer and stored as given.
  int boot_type = static_cast<int>(need_int(b, "bootType"));
  const js::Array* boots = js::object_get_array(b, "boots");
  if (!boots) throw Http_Error(400, "\"boots\" must be an array");
  // Each entry names a disk or CD-ROM by "dev" or an interface by "mac".
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& e : *boots) {
    if (e.type() != js::obj_type) throw Http_Error(400, "\"boots\" holds objects");
    const js::Object& o = e.get_obj();
    std::string dev = get_s(o, "dev"), mac = get_s(o, "mac");
    bool found = false;
    if (!dev.empty()) {
      // A non-empty dev is looked up among disks and CD-ROMs; otherwise the entry is looked up by
      // MAC among interfaces.
      for (const char* list : {"disks", "cdroms"})
        for (const auto& d : get_a(m, list)) found = found || get_s(d.get_obj(), "dev") == dev;
    } else {
      for (const auto& i : get_a(m, "interfaces"))
        found = found || get_s(i.get_obj(), "mac") == mac;
    }
    if (!found) throw Http_Error(400, "no boot device " + (dev.empty() ? "with mac " + mac : dev));
    order.emplace_back(dev, mac);
  }
  std::string tid =
      start_task("UPDATE_DOMAIN_BOOT", id, [this, id, boot_type, order]() -> std::string {
        js::Object* m = find("machines", id);
        if (!m) return "machine no longer exists";
        (*m)["bootType"] = boot_type;
        for (const char* list : {"disks", "cdroms", "interfaces"})
          for (auto& d : arr(*m, list)) d.get_obj()["bootOrder"] = 0;
        for (size_t n = 0; n < order.size(); ++n)
          for (const char* list : {"disks", "cdroms", "interfaces"})
            for (auto& d : arr(*m, list)) {
              js::Object& o = d.get_obj();
              // A dev match only counts for records without a "mac" key, so an interface never
              // takes a disk's place. Interfaces are matched by MAC alone.
              bool match = order[n].first.empty()
                               ? get_s(o, "mac") == order[n].second
                               : get_s(o, "dev") == order[n].first && !o.count("mac");
              if (match) o["bootOrder"] = static_cast<int>(n + 1);
            }
        return "";
      });
  task_answer(c.res, tid, false);
}

// The taken names include both disks and CD-ROMs, so the new disk's device avoids both. The plan
// is checked now and applied by apply_disk in the task.
void Simulator::h_add_disk(Ctx& c) {
  const js::Object& b = need_body(c.body);
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = c.p["domainId"];
  js::Object& m = need("machines", id, "machine");
  std::vector<std::string> devs;
  for (const char* list : {"disks", "cdroms"})
    for (const auto& d : get_a(m, list)) devs.push_back(get_s(d.get_obj(), "dev"));
  Disk_Plan p = plan_disk(m, b, devs);
  std::string tid = start_task("ADD_DOMAIN_DISK", id, [this, id, p] { return apply_disk(id, p); });
  task_answer(c.res, tid, true);
}

// deleteType must be exactly "0", "1", "2" or "4". Type 2 treats volId as a CD-ROM device name and
// only clears its source. The others treat volId as a disk's volume id: 0 only unmounts, while 1
// and 4 also delete the volume.
void Simulator::h_delete_disk(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = c.p["domainId"], vol = c.p["volId"];
  js::Object& m = need("machines", id, "machine");
  const std::string& t = c.p["deleteType"];
  if (t != "0" && t != "1" && t != "2" && t != "4")
    throw Http_Error(400, "delete type must be 0, 1, 2 or 4");
  int type = std::atoi(t.c_str());
  if (type == 2) {
    bool found = false;
    for (const auto& cd : get_a(m, "cdroms")) found = found || get_s(cd.get_obj(), "dev") == vol;
    if (!found) throw Http_Error(404, "machine has no CD-ROM '" + vol + "'");
    std::string tid = start_task("UNMOUNT_CDROM", id, [this, id, vol]() -> std::string {
      js::Object* m = find("machines", id);
      if (!m) return "machine no longer exists";
      for (auto& cd : arr(*m, "cdroms"))
        if (get_s(cd.get_obj(), "dev") == vol) cd.get_obj().erase("sourceFile");
      return "";
    });
    // Returning here keeps the disk path below from running for a CD-ROM request.
    return task_answer(c.res, tid, false);
  }
  bool found = false;
  for (const auto& d : get_a(m, "disks")) found = found || get_s(d.get_obj(), "volId") == vol;
  if (!found) throw Http_Error(404, "volume '" + vol + "' is not a disk of this machine");
  // Every type other than 0 deletes the volume after detaching.
  bool del = type != 0;
  std::string tid = start_task(del ? "DELETE_DOMAIN_DISK" : "UNMOUNT_DOMAIN_DISK", id,
                               [this, id, vol, del]() -> std::string {
                                 js::Object* m = find("machines", id);
                                 if (!m) return "machine no longer exists";
                                 return detach_disk(*m, vol, del);
                               });
  task_answer(c.res, tid, false);
}

// A networkType of 1 needs a "vpc" object. The interface is built now, so its id and MAC are fixed
// before the task runs.
void Simulator::h_add_interface(Ctx& c) {
  const js::Object& b = need_body(c.body);
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = c.p["domainId"];
  need("machines", id, "machine");
  if (!get_s(b, "portGroupId").empty()) need("portGroups", get_s(b, "portGroupId"), "port group");
  if (get_i(b, "networkType") == 1 && !js::object_get_object(b, "vpc"))
    throw Http_Error(400, "a VPC interface needs \"vpc\"");
  js::Object iface = make_interface(b);
  std::string tid = start_task("ADD_DOMAIN_INTERFACE", id, [this, id, iface]() -> std::string {
    js::Object* m = find("machines", id);
    if (!m) return "machine no longer exists";
    arr(*m, "interfaces").push_back(iface);
    return "";
  });
  task_answer(c.res, tid, true);
}

void Simulator::h_power(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // The action comes from the path. start and reboot lead to running, shutdown and destroy to
  // closed, and suspend to suspended. Any other action is answered as an unknown path with 404.
  std::string id = c.p["domainId"], act = c.p["action"];
  need("machines", id, "machine");
  int status;
  if (act == "start" || act == "reboot")
    status = VM_RUNNING;
  else if (act == "shutdown" || act == "destroy")
    status = VM_CLOSED;
  else if (act == "suspend")
    status = VM_SUSPENDED;
  else
    throw Http_Error(404, "no such path: " + c.req.path);
  std::string tid = start_task("DOMAIN_" + act, id, [this, id, act, status]() -> std::string {
    js::Object* m = find("machines", id);
    if (!m) return "machine no longer exists";
    // reboot and suspend fail unless the machine is running when the task runs. start, shutdown
    // and destroy set the status whatever it was.
    if ((act == "reboot" || act == "suspend") && get_i(*m, "status") != VM_RUNNING)
      return "the machine is not running";
    (*m)["status"] = status;
    return "";
  });
  task_answer(c.res, tid, false);
}

void Simulator::h_health(Ctx& c) {
  const js::Object& b = need_body(c.body);
  std::lock_guard<std::mutex> lock(mu_);
  // Every id must be text naming an existing machine; one bad id turns away the whole request.
  const js::Array* ids = js::object_get_array(b, "domainIds");
  if (!ids) throw Http_Error(400, "\"domainIds\" must be an array");
  std::vector<std::string> list;
  for (const auto& v : *ids) {
    if (v.type() != js::str_type) throw Http_Error(400, "\"domainIds\" holds texts");
    need("machines", v.get_str(), "machine");
    list.push_back(v.get_str());
  }
  std::string tid = start_task("SYNC_DOMAINS", std::to_string(list.size()) + " machines",
                               [this, list]() -> std::string {
                                 // Each machine still present gets "syncTime" set to the current
                                 // milliseconds. Machines deleted in the meantime are skipped.
                                 for (const auto& id : list)
                                   if (js::Object* m = find("machines", id))
                                     (*m)["syncTime"] = now_ms();
                                 return "";
                               });
  task_answer(c.res, tid, false);
}

// ---------------------------------------------------------------- snapshots

void Simulator::h_create_snapshot(Ctx& c) {
  // Takes a snapshot of the chosen disks, or of all of them. The new snapshot becomes the
  // machine's current one, with the previous current snapshot as its parent, so the snapshots form
  // a tree.
  const js::Object& b = need_body(c.body);
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = c.p["domainId"];
  js::Object& m = need("machines", id, "machine");
  std::string name = get_s(b, "name");
  // Snapshot names also name RBD snapshots ("pool/image@snapshot").
  if (name.empty() || name.find_first_of("/@") != std::string::npos)
    throw Http_Error(400, "bad snapshot \"name\"");
  // A duplicate name on the same machine is 409 with code 20005.
  if (find_snapshot(id, name)) throw Http_Error(409, "snapshot '" + name + "' exists", 20005);
  // "snapDisks" names disks by their source file; none means every disk.
  std::vector<std::string> vols;
  for (const auto& f : get_a(b, "snapDisks")) {
    std::string found;
    // Each entry is compared with vol_path of each disk's volume. If several disks match, the last
    // one wins.
    for (const auto& d : get_a(m, "disks"))
      if (js::Object* vol = find("volumes", get_s(d.get_obj(), "volId")))
        if (vol_path(*vol) == f.get_str()) found = get_s(*vol, "id");
    if (found.empty()) throw Http_Error(400, "no disk with source file '" + f.get_str() + "'");
    vols.push_back(found);
  }
  // With no "snapDisks", every disk is included; a machine without disks gets a snapshot with no
  // disks.
  if (get_a(b, "snapDisks").empty())
    for (const auto& d : get_a(m, "disks")) vols.push_back(get_s(d.get_obj(), "volId"));
  // The state is 1 when the machine is running and 2 otherwise.
  js::Object snap{{"name", name},
                  {"parentName", get_s(m, "currentSnapshot")},
                  {"description", get_s(b, "description")},
                  {"isMemorySnapshot", get_b(b, "isMemorySnapshot")},
                  {"state", get_i(m, "status") == VM_RUNNING ? 1 : 2}};
  std::string tid =
      start_task("CREATE_DOMAIN_SNAPSHOT", id, [this, id, snap, vols]() -> std::string {
        js::Object* m = find("machines", id);
        if (!m) return "machine no longer exists";
        // done lists the volumes snapshotted so far. If one fails, the snapshot is removed from
        // those volumes, so none keep a partial snapshot.
        js::Array done;
        for (const std::string& v : vols) {
          js::Object* vol = find("volumes", v);
          std::string err;
          if (!vol || !store_for(*vol).snapshot_create(vref(*vol), get_s(snap, "name"), err)) {
            for (const auto& d : done)
              if (js::Object* dv = find("volumes", d.get_str()))
                store_for(*dv).snapshot_remove(vref(*dv), get_s(snap, "name"), err);
            return "cannot snapshot volume " + v + ": " + err;
          }
          done.push_back(v);
        }
        // The record, with its creation time and volume list, is stored under the machine id in
        // "snapshots".
        js::Object s = snap;
        s["creationTime"] = now_ms();
        s["disks"] = std::move(done);
        arr(obj(st_, "snapshots"), id.c_str()).push_back(std::move(s));
        (*m)["currentSnapshot"] = get_s(snap, "name");
        return "";
      });
  task_answer(c.res, tid, true);
}

// The body is optional here, unlike the create path. The task finds the snapshot's parent, gathers
// what to delete, removes those snapshots from their volumes, and reparents what stays. For
// example, in the chain a←b←c, deleting b alone makes c's parent a; with children, b and c both go
// and a current c becomes a.
void Simulator::h_delete_snapshot(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = c.p["domainId"], name = c.p["snapshotName"];
  need("machines", id, "machine");
  if (!find_snapshot(id, name)) throw Http_Error(404, "snapshot '" + name + "' does not exist");
  bool children = get_b(c.body, "isDeleteChildren");
  std::string tid =
      start_task("DELETE_DOMAIN_SNAPSHOT", id, [this, id, name, children]() -> std::string {
        js::Object* m = find("machines", id);
        // m is not checked for null here. Only the last step, which updates the current snapshot,
        // guards it.
        js::Array& snaps = arr(obj(st_, "snapshots"), id.c_str());
        std::string parent;
        for (const auto& s : snaps)
          if (get_s(s.get_obj(), "name") == name) parent = get_s(s.get_obj(), "parentName");
        std::set<std::string> doomed{name};
        // Without children the loop never runs. With them, it repeats full passes until a pass
        // adds nothing, so descendants at any depth and in any array order join doomed.
        for (bool grew = children; grew;) {
          grew = false;
          for (const auto& s : snaps)
            if (doomed.count(get_s(s.get_obj(), "parentName")) &&
                doomed.insert(get_s(s.get_obj(), "name")).second)
              grew = true;
        }
        js::Array kept;
        for (auto& s : snaps) {
          js::Object& o = s.get_obj();
          if (doomed.count(get_s(o, "name"))) {
            for (const auto& v : get_a(o, "disks"))
              if (js::Object* vol = find("volumes", v.get_str())) {
                std::string err;
                store_for(*vol).snapshot_remove(vref(*vol), get_s(o, "name"), err);
              }
            continue;
          }
          // Direct children of the deleted snapshot move up to its parent.
          if (get_s(o, "parentName") == name) o["parentName"] = parent;
          kept.push_back(o);
        }
        snaps = std::move(kept);
        // If the current snapshot was deleted, the deleted snapshot's parent becomes current.
        if (m && doomed.count(get_s(*m, "currentSnapshot"))) (*m)["currentSnapshot"] = parent;
        return "";
      });
  task_answer(c.res, tid, false);
}

// Volumes are reverted in the snapshot's order, and the task stops at the first failure; volumes
// reverted before it stay reverted. Volumes that no longer exist are skipped. The current snapshot
// changes only when every revert succeeds.
void Simulator::h_revert_snapshot(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = c.p["domainId"], name = c.p["snapshotName"];
  need("machines", id, "machine");
  if (!find_snapshot(id, name)) throw Http_Error(404, "snapshot '" + name + "' does not exist");
  std::string tid = start_task("REVERT_DOMAIN_SNAPSHOT", id, [this, id, name]() -> std::string {
    js::Object* m = find("machines", id);
    if (!m) return "machine no longer exists";
    js::Object* snap = find_snapshot(id, name);
    if (!snap) return "snapshot no longer exists";
    for (const auto& v : get_a(*snap, "disks")) {
      js::Object* vol = find("volumes", v.get_str());
      std::string err;
      if (vol && !store_for(*vol).snapshot_revert(vref(*vol), name, err))
        return "cannot revert volume " + v.get_str() + ": " + err;
    }
    (*m)["currentSnapshot"] = name;
    return "";
  });
  task_answer(c.res, tid, false);
}

void Simulator::h_create_custom(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = c.p["domainId"];
  js::Object& m = need("machines", id, "machine");
  std::vector<std::string> vols;
  // "snapDisks" must hold volume ids of this machine's disks; when it is empty or absent, every
  // disk is used.
  for (const auto& v : get_a(c.body, "snapDisks")) {
    if (v.type() != js::str_type) throw Http_Error(400, "\"snapDisks\" holds volume ids");
    bool found = false;
    for (const auto& d : get_a(m, "disks"))
      found = found || get_s(d.get_obj(), "volId") == v.get_str();
    if (!found) throw Http_Error(400, "volume '" + v.get_str() + "' is not a disk of this machine");
    vols.push_back(v.get_str());
  }
  if (vols.empty())
    for (const auto& d : get_a(m, "disks")) vols.push_back(get_s(d.get_obj(), "volId"));
  // snap_id serves as the task id, the custom snapshot's id and the id returned to the client.
  std::string snap_id = new_uuid();
  start_task(
      "CREATE_CUSTOM_SNAPSHOT", id,
      [this, id, vols, snap_id]() -> std::string {
        js::Object* m = find("machines", id);
        if (!m) return "machine no longer exists";
        js::Array disks;
        std::vector<std::string> made;
        std::string failure;
        for (const std::string& v : vols) {
          js::Object* src = find("volumes", v);
          if (!src) {
            failure = "volume " + v + " no longer exists";
            break;
          }
          // ".B.<volume file>_<13-digit milliseconds>", unique in the pool.
          int64_t ms = now_ms();
          std::string name;
          // The loop adds 1 ms until the name is unused. find_by searches volumes in all pools,
          // not only the source's pool.
          do {
            char stamp[32];
            // %013lld zero-pads to 13 digits; for example, 42 becomes "0000000000042".
            std::snprintf(stamp, sizeof stamp, "%013lld", static_cast<long long>(ms++));
            name = ".B." + get_s(*src, "name") + "_" + stamp;
          } while (find_by("volumes", "name", name));
          js::Object vol{{"id", new_uuid()},
                         {"name", name},
                         {"storagePoolId", get_s(*src, "storagePoolId")},
                         {"format", get_i(*src, "format", 1)},
                         {"preallocation", get_i(*src, "preallocation", 1)},
                         {"capacity", get_u(*src, "capacity")},
                         {"time", now_text()},
                         {"status", 1}};
          // The copy lives where its source does: an RBD image in the same
          // RBD pool, or a file.
          std::string image = get_s(*src, "rbdImage");
          // Keeps everything up to the last '/' of the source image and appends the new name. For
          // example, "p/img" with name N gives "p/N". Without a '/', rfind returns npos and npos +
          // 1 is 0, so the result is just N.
          if (!image.empty()) vol["rbdImage"] = image.substr(0, image.rfind('/') + 1) + name;
          std::string err;
          // The copy is made by the source volume's store. The new record is only pushed after the
          // copy succeeds.
          if (!store_for(*src).copy(vref(*src), vref(vol), err)) {
            failure = "cannot copy volume " + v + ": " + err;
            break;
          }
          disks.push_back(js::Object{{"volId", get_s(vol, "id")}, {"originVolId", v}});
          made.push_back(get_s(vol, "id"));
          arr(st_, "volumes").push_back(std::move(vol));
        }
        // On failure, every copy made so far is removed and no custom snapshot is recorded.
        if (!failure.empty()) {
          for (const auto& v : made) remove_volume(v);
          return failure;
        }
        arr(st_, "customSnapshots")
            .push_back(js::Object{{"id", snap_id},
                                  {"domainId", id},
                                  {"hostId", get_s(*m, "hostId")},
                                  {"disks", std::move(disks)}});
        return "";
      },
      snap_id);
  task_answer(c.res, snap_id, true);
}

// Runs at once without a task. The "taskId" path value is the custom snapshot's id, because create
// used snap_id for both.
void Simulator::h_delete_custom(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = c.p["taskId"];
  js::Object& snap = need("customSnapshots", id, "custom snapshot");
  // Its volumes go too, unless something still uses them.
  for (const auto& d : get_a(snap, "disks")) {
    std::string v = get_s(d.get_obj(), "volId");
    // Volumes already gone or still in use are left alone, and remove_volume's errors are ignored.
    if (find("volumes", v) && volume_users(v).empty()) remove_volume(v);
  }
  js::Array& all = arr(st_, "customSnapshots");
  erase_where(all, "id", id);
  // The change is persisted through save_or_throw before the {"data":true} answer is sent.
  save_or_throw();
  ok_answer(c.res);
}

// ---------------------------------------------------------------- storage

void Simulator::h_create_volume(Ctx& c) {
  const js::Object& b = need_body(c.body);
  std::lock_guard<std::mutex> lock(mu_);
  js::Object& sp = need("storagePools", c.p["storagePoolId"], "storage pool");
  uint64_t cap = get_u(b, "capacity");
  if (cap == 0) throw Http_Error(400, "\"capacity\" must be above 0");
  // The default of 0 fails the check, so "formatType" must be given as 1 or 2.
  int format = static_cast<int>(get_i(b, "formatType", 0));
  if (format != 1 && format != 2)
    throw Http_Error(400, "\"formatType\" must be 1 (qcow2) or 2 (raw)");
  int prealloc = static_cast<int>(get_i(b, "preallocation", 1));
  std::string name = get_s(b, "name");
  // Without a name, the volume is named "vol-<ms>.<format name>".
  if (name.empty())
    name = "vol-" + std::to_string(now_ms()) + "." + enum_name(VOL_FORMAT_NAMES, format);
  check_new_volume_name(sp, name);
  std::string pool_id = get_s(sp, "id");
  for (const auto& v : arr(st_, "volumes"))
    if (get_s(v.get_obj(), "storagePoolId") == pool_id && get_s(v.get_obj(), "name") == name)
      throw Http_Error(409, "volume '" + name + "' exists in pool '" + get_s(sp, "name") + "'",
                       20001);
  // vol_id is made now and handed to both new_volume and start_task, so the answer's taskId is
  // also the new volume's id.
  std::string vol_id = new_uuid(), remark = get_s(b, "remark");
  start_task(
      "CREATE_STORAGE_VOLUME", name,
      [=]() -> std::string {
        std::string made;
        return new_volume(pool_id, name, cap, format, prealloc, remark, vol_id, made);
      },
      vol_id);
  task_answer(c.res, vol_id, true);
}

void Simulator::h_delete_volume(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = c.p["volId"];
  js::Object& vol = need("volumes", id, "volume");
  // The in-use check happens here and again in remove_volume when the task runs.
  if (!volume_users(id).empty())
    throw Http_Error(409, "volume '" + get_s(vol, "name") + "' is in use", 20006);
  std::string tid = start_task("DELETE_STORAGE_VOLUME", get_s(vol, "name"),
                               [this, id] { return remove_volume(id); });
  task_answer(c.res, tid, true);
}

void Simulator::h_batch_delete(Ctx& c) {
  const js::Object& b = need_body(c.body);
  std::lock_guard<std::mutex> lock(mu_);
  std::string pool = c.p["storagePoolId"];
  need("storagePools", pool, "storage pool");
  const js::Array* ids = js::object_get_array(b, "volIdList");
  if (!ids) throw Http_Error(400, "\"volIdList\" must be an array");
  std::vector<std::string> list;
  // Each id must be text naming an existing, unused volume in this pool. One bad entry turns away
  // the whole batch before any task starts.
  for (const auto& v : *ids) {
    if (v.type() != js::str_type) throw Http_Error(400, "\"volIdList\" holds texts");
    js::Object& vol = need("volumes", v.get_str(), "volume");
    if (get_s(vol, "storagePoolId") != pool)
      throw Http_Error(400, "volume '" + v.get_str() + "' is in another pool");
    if (!volume_users(v.get_str()).empty())
      throw Http_Error(409, "volume '" + get_s(vol, "name") + "' is in use", 20006);
    list.push_back(v.get_str());
  }
  std::string tid = start_task("BATCH_DELETE_STORAGE_VOLUMES", pool, [this, list]() -> std::string {
    std::string failure;
    // Every volume is tried; the first error is kept and returned after the rest have been
    // removed.
    for (const auto& v : list) {
      std::string err = remove_volume(v);
      if (!err.empty() && failure.empty()) failure = err;
    }
    return failure;
  });
  task_answer(c.res, tid, true);
}

void Simulator::h_add_store(Ctx& c) {
  const js::Object& b = need_body(c.body);
  std::lock_guard<std::mutex> lock(mu_);
  std::string name = get_s(b, "name");
  if (name.empty()) throw Http_Error(400, "\"name\" is required");
  // At least one "mulTiPathIpList" entry is needed, and the first must be an object; only its "ip"
  // is stored.
  const js::Array* ips = js::object_get_array(b, "mulTiPathIpList");
  const js::Array* hosts = js::object_get_array(b, "hostIdList");
  if (!ips || ips->empty() || ips->front().type() != js::obj_type)
    throw Http_Error(400, "\"mulTiPathIpList\" needs at least one {\"ip\", \"port\"}");
  if (!hosts) throw Http_Error(400, "\"hostIdList\" must be an array");
  for (const auto& h : *hosts) need("hosts", h.type() == js::str_type ? h.get_str() : "", "host");
  if (find_by("stores", "name", name)) throw Http_Error(409, "store '" + name + "' exists", 20007);
  // A path ending in "/rbd" makes an RBD store (type 4); any other path makes an IP SAN store
  // (type 2).
  bool rbd = c.req.path.size() >= 4 && c.req.path.compare(c.req.path.size() - 4, 4, "/rbd") == 0;
  std::string id = new_uuid();
  js::Object store{{"id", id},
                   {"name", name},
                   {"type", rbd ? 4 : 2},
                   {"ip", get_s(ips->front().get_obj(), "ip")},
                   {"hostNum", static_cast<int>(hosts->size())},
                   {"remark", get_s(b, "remark")}};
  start_task(
      rbd ? "ADD_RBD_STORE" : "ADD_IP_SAN_STORE", name,
      [this, store]() -> std::string {
        // The name is checked again at run time because another store with that name may have been
        // added since.
        if (find_by("stores", "name", get_s(store, "name"))) return "store exists";
        arr(st_, "stores").push_back(store);
        return "";
      },
      id);
  task_answer(c.res, id, true);
}

// ---------------------------------------------------------------- tags and groups

void Simulator::h_associate(Ctx& c) {
  const js::Object& b = need_body(c.body);
  std::lock_guard<std::mutex> lock(mu_);
  // Runs at once without a task. Every entry is checked before any tag changes, so a bad entry
  // leaves all tags untouched.
  const js::Array* list = js::object_get_array(b, "associationList");
  if (!list) throw Http_Error(400, "\"associationList\" must be an array");
  std::vector<std::pair<js::Object, std::vector<std::string>>> plan;
  for (const auto& e : *list) {
    if (e.type() != js::obj_type) throw Http_Error(400, "\"associationList\" holds objects");
    const js::Object& a = e.get_obj();
    std::string rid = get_s(a, "resourceId"), rtype = get_s(a, "resourceType");
    if (rid.empty() || rtype.empty())
      throw Http_Error(400, "\"resourceId\" and \"resourceType\" are required");
    // Only resources of type "VM" are checked for existence; other types are accepted as given.
    if (rtype == "VM") need("machines", rid, "machine");
    std::vector<std::string> tags;
    // "tagId" and "tagIds" are combined; each one must name an existing tag.
    if (!get_s(a, "tagId").empty()) tags.push_back(get_s(a, "tagId"));
    for (const auto& t : get_a(a, "tagIds"))
      tags.push_back(t.type() == js::str_type ? t.get_str() : "");
    for (const auto& t : tags) need("tags", t, "tag");
    plan.emplace_back(js::Object{{"id", rid}, {"type", rtype}, {"name", get_s(a, "resourceName")}},
                      tags);
  }
  for (auto& p : plan)
    for (const auto& t : p.second) {
      // find cannot return null here: every tag was checked under the same lock above.
      js::Array& rs = arr(*find("tags", t), "resources");
      bool has = false;
      // A resource already linked to the tag, matched by id alone, is not added twice.
      for (const auto& r : rs) has = has || get_s(r.get_obj(), "id") == get_s(p.first, "id");
      if (!has) rs.push_back(p.first);
    }
  save_or_throw();
  ok_answer(c.res);
}

void Simulator::h_update_group(Ctx& c) {
  const js::Object& b = need_body(c.body);
  std::lock_guard<std::mutex> lock(mu_);
  // find_group searches the nested business groups for the id in the path.
  js::Object* g = find_group(arr(st_, "businessGroups"), c.p["domainBusinessGroupId"]);
  if (!g)
    throw Http_Error(404, "business group '" + c.p["domainBusinessGroupId"] + "' does not exist");
  std::string name = get_s(b, "name");
  if (name.empty()) throw Http_Error(400, "\"name\" is required");
  js::Array domains;
  // Every entry must be an object naming an existing machine. The list replaces the group's old
  // domain list as a whole.
  for (const auto& d : get_a(b, "businessDomainList")) {
    if (d.type() != js::obj_type) throw Http_Error(400, "\"businessDomainList\" holds objects");
    need("machines", get_s(d.get_obj(), "domainId"), "machine");
    domains.push_back(d);
  }
  (*g)["name"] = name;
  (*g)["domains"] = std::move(domains);
  // The name and list are saved at once through save_or_throw, with no task.
  save_or_throw();
  ok_answer(c.res);
}

}  // namespace cnware_sim
