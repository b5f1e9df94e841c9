// Loading the fixture (the initial inventory) into the state, generating
// bulk machines, and creating the fixture's volume files with their data.
#include "apps/cnware-sim/enums.h"
#include "apps/cnware-sim/simulator.h"

#include <cstdio>
#include <vector>

namespace cnware_sim {

namespace {

// Storage_Pool::Storage_Type that goes with a pool type.
int storage_type_of(int pool_type) {
  // Pool types not listed here (LOCAL, FS or any other number) map to storage type 4.
  switch (pool_type) {
    case POOL_FC:
      return 0;  // FC_SAN
    case POOL_ISCSI:
      return 1;  // IP_SAN
    case POOL_NFS:
      return 2;  // NAS
    case POOL_DISTRIBUTE:
      return 3;  // DISTRIBUTE
    default:
      return 4;  // LOCAL
  }
}

}  // namespace

// Copies the fixture into the state, then rebuilds the collections that need normalising.
// Machines, volumes and business groups are erased and added again below, while pools and stores
// are converted in place. Enum names become numbers, sizes go through parse_size, and missing ids
// get new UUIDs.
void Simulator::load_fixture(const js::Object& fx) {
  st_ = fx;
  st_.erase("machines");
  st_.erase("volumes");
  st_.erase("businessGroups");
  for (auto& v : arr(st_, "storagePools")) {
    js::Object& sp = v.get_obj();
    // A pool without a type becomes LOCAL, and storageType is derived from the type only when the
    // fixture gives none.
    int type = enum_value(POOL_TYPE_NAMES, js::object_get_value(sp, "type"), POOL_LOCAL);
    sp["type"] = type;
    if (!sp.count("storageType")) sp["storageType"] = storage_type_of(type);
    if (sp.count("capacity")) sp["capacity"] = parse_size(sp["capacity"]);
  }
  for (auto& v : arr(st_, "stores")) {
    js::Object& s = v.get_obj();
    // A missing or unknown store type becomes 0, which is not one of the named types.
    s["type"] = enum_value(STORE_TYPE_NAMES, js::object_get_value(s, "type"), 0);
  }
  // Takes the volume by value and fills defaults: format 1 (qcow2), preallocation 1 (off), status
  // 1 and the current time. It appends the volume to the state and returns its id so that a disk
  // can refer to it.
  auto add_volume = [this](js::Object vol) -> std::string {
    if (get_s(vol, "id").empty()) vol["id"] = new_uuid();
    vol["format"] = enum_value(VOL_FORMAT_NAMES, js::object_get_value(vol, "format"), 1);
    vol["preallocation"] =
        enum_value(PREALLOC_NAMES, js::object_get_value(vol, "preallocation"), 1);
    // The fixture may give size or capacity; size wins and is then erased, so only capacity
    // remains.
    vol["capacity"] = parse_size(vol.count("size") ? vol["size"] : vol["capacity"]);
    vol.erase("size");
    if (get_s(vol, "time").empty()) vol["time"] = now_text();
    if (!vol.count("status")) vol["status"] = 1;
    // create_fixture_volumes writes storage for each volume still marked fresh and then removes
    // the mark.
    if (!vol.count("fresh")) vol["fresh"] = true;  // file still to be made
    std::string id = get_s(vol, "id");
    arr(st_, "volumes").push_back(std::move(vol));
    return id;
  };
  // Standalone volumes are added first, so volumes made for inline machine disks come after them
  // in the list.
  for (const auto& v : get_a(fx, "volumes")) add_volume(v.get_obj());
  for (const auto& mv : get_a(fx, "machines")) {
    js::Object m = mv.get_obj();
    if (get_s(m, "id").empty()) m["id"] = new_uuid();
    if (get_s(m, "uuid").empty()) m["uuid"] = get_s(m, "id");
    if (get_s(m, "domainName").empty()) m["domainName"] = get_s(m, "name");
    m["status"] = enum_value(VM_STATUS_NAMES, js::object_get_value(m, "status"), VM_CLOSED);
    js::Array disks;
    // Per-prefix counters give consecutive letters to disks without a dev: two virtio disks and
    // one ide disk become vda, vdb and hda. A dev given in the fixture does not advance the
    // counter.
    std::map<std::string, int> next_letter;
    for (const auto& dv : get_a(m, "disks")) {
      js::Object d = dv.get_obj();
      js::Object disk;
      int bus = enum_value(BUS_NAMES, js::object_get_value(d, "bus"), 1);
      std::string vol_id = get_s(d, "volId");
      // A disk without volId describes its own volume inline. Its volume fields are copied out,
      // volumeId and pool become the volume's id and storagePoolId, and add_volume gives it a UUID
      // when volumeId is empty.
      if (vol_id.empty()) {
        js::Object vol;
        for (const char* k : {"id", "name", "format", "size", "preallocation", "data", "remark",
                              "shareable", "encrypt"})
          if (d.count(k)) vol[k] = d[k];
        vol["id"] = get_s(d, "volumeId");
        vol["storagePoolId"] = get_s(d, "pool");
        // The default name joins the machine name, the disk index and the format name: a raw
        // second disk of machine "web" gets "web-disk1.raw".
        if (get_s(vol, "name").empty())
          vol["name"] =
              get_s(m, "name") + "-disk" + std::to_string(disks.size()) + "." +
              enum_name(VOL_FORMAT_NAMES,
                        enum_value(VOL_FORMAT_NAMES, js::object_get_value(d, "format"), 1));
        vol_id = add_volume(std::move(vol));
      }
      std::string dev = get_s(d, "dev");
      if (dev.empty()) {
        std::string pre = disk_dev_prefix(bus);
        dev = pre + static_cast<char>('a' + next_letter[pre]++);
      }
      disk["id"] = new_uuid();
      disk["volId"] = vol_id;
      disk["dev"] = dev;
      disk["bus"] = bus;
      // Cache defaults to 4 and boot order to 0 when the fixture leaves them out.
      disk["cache"] = static_cast<int>(get_i(d, "cache", 4));
      disk["bootOrder"] = static_cast<int>(get_i(d, "bootOrder", 0));
      disk["ioHangTimeout"] = get_i(d, "ioHangTimeout", 0);
      disks.push_back(std::move(disk));
    }
    m["disks"] = std::move(disks);
    for (auto& iv : arr(m, "interfaces")) {
      js::Object& i = iv.get_obj();
      if (get_s(i, "interfaceId").empty()) i["interfaceId"] = new_uuid();
    }
    arr(st_, "machines").push_back(std::move(m));
  }
  // Business groups: "domains" may list machine ids or {"domainId", ...} objects.
  std::function<js::Object(const js::Object&)> group = [&](const js::Object& g) {
    js::Object out = g;
    js::Array domains;
    for (const auto& d : get_a(g, "domains"))
      domains.push_back(d.type() == js::str_type ? js::Value(js::Object{{"domainId", d}}) : d);
    out["domains"] = std::move(domains);
    js::Array children;
    for (const auto& c : get_a(g, "children")) children.push_back(group(c.get_obj()));
    out["children"] = std::move(children);
    return out;
  };
  js::Array groups;
  for (const auto& g : get_a(fx, "businessGroups")) groups.push_back(group(g.get_obj()));
  st_["businessGroups"] = std::move(groups);
  obj(st_, "tasks");
  obj(st_, "snapshots");
  arr(st_, "customSnapshots");
}

// Adds count machines named bulk-00001 onward, spread round-robin over the hosts. Each gets one 1
// MiB raw volume in its host's default pool, and every third machine (n = 3, 6, ...) starts
// running while the rest start closed.
void Simulator::generate_machines(unsigned count) {
  js::Array& hosts = arr(st_, "hosts");
  if (hosts.empty()) throw std::runtime_error("the fixture has no host for generated machines");
  for (unsigned n = 1; n <= count; ++n) {
    const js::Object& host = hosts[(n - 1) % hosts.size()].get_obj();
    js::Object* pool = default_pool_for_host(get_s(host, "id"));
    if (!pool) throw std::runtime_error("no storage pool for generated machines");
    char name[32];
    // %05u pads to five digits; counts above 99999 only make the name longer, still well within 32
    // bytes.
    std::snprintf(name, sizeof name, "bulk-%05u", n);
    // The empty data list makes create_fixture_volumes write no pattern, so the volume holds only
    // holes.
    js::Object vol{{"id", new_uuid()},
                   {"name", std::string(name) + "-disk0.raw"},
                   {"storagePoolId", get_s(*pool, "id")},
                   {"format", 2},
                   {"preallocation", 1},
                   {"capacity", 1 << 20},
                   {"time", now_text()},
                   {"status", 1},
                   {"fresh", true},
                   {"data", js::Array()}};
    std::string vol_id = get_s(vol, "id");
    arr(st_, "volumes").push_back(std::move(vol));
    std::string id = new_uuid();
    js::Object m{{"id", id},
                 {"uuid", id},
                 {"name", name},
                 {"domainName", name},
                 {"hostId", get_s(host, "id")},
                 {"status", n % 3 == 0 ? VM_RUNNING : VM_CLOSED},
                 {"osType", 1},
                 {"osVersion", "Linux"},
                 {"cpu", js::Object{{"sockets", 1}, {"cores", 1}, {"current", 1}}},
                 {"memory", js::Object{{"memory", 512}}},
                 {"disks", js::Array{js::Object{{"id", new_uuid()},
                                                {"volId", vol_id},
                                                {"dev", "vda"},
                                                {"bus", 1},
                                                {"cache", 4},
                                                {"bootOrder", 1}}}}};
    arr(st_, "machines").push_back(std::move(m));
  }
}

// Creates storage for each volume still marked fresh and writes its data pattern; volumes already
// made earlier are skipped. A volume in an unknown pool, a malformed data region or a store error
// throws.
void Simulator::create_fixture_volumes() {
  std::vector<unsigned char> buf;
  for (auto& v : arr(st_, "volumes")) {
    js::Object& vol = v.get_obj();
    if (!get_b(vol, "fresh")) continue;
    if (!find("storagePools", get_s(vol, "storagePoolId")))
      throw std::runtime_error("volume " + get_s(vol, "name") + " names an unknown storage pool '" +
                               get_s(vol, "storagePoolId") + "'");
    uint64_t cap = get_u(vol, "capacity");
    std::string err;
    place_volume(vol);
    Volume_Store& store = store_for(vol);
    Volume_Ref ref = vref(vol);
    // A fresh state owns the names of its fixture's volumes: an RBD image
    // left by an earlier run of the same fixture is made anew.
    if (!ref.image.empty() && store.exists(ref)) {
      std::fprintf(stderr, "cnware-sim: replacing RBD image %s left by an earlier run\n",
                   ref.image.c_str());
      if (!store.remove(ref, err)) throw std::runtime_error(err);
    }
    if (!store.create(ref, cap, err)) throw std::runtime_error(err);
    // Data regions: the fixture's list of [offset, length], or by default the
    // first MiB of every 8 MiB, so volumes mix data and holes.
    std::vector<std::pair<uint64_t, uint64_t>> regions;
    if (vol.count("data")) {
      for (const auto& r : get_a(vol, "data")) {
        const js::Array& a = r.get_array();
        if (a.size() != 2) throw std::runtime_error("a data region is [offset, length]");
        regions.emplace_back(parse_size(a[0]), parse_size(a[1]));
      }
    } else {
      // Default regions for a 20 MiB volume are [0, 1M), [8M, 9M) and [16M, 17M); a region is
      // shortened when less than 1 MiB remains.
      for (uint64_t off = 0; off < cap; off += 8ull << 20)
        regions.emplace_back(off, std::min<uint64_t>(1ull << 20, cap - off));
    }
    uint64_t seed = seed_of(get_s(vol, "id"));
    for (auto& r : regions) {
      // Regions are clipped to capacity, so a region starting past the end writes nothing, and
      // each region is written in pieces of at most 1 MiB.
      uint64_t end = std::min(cap, r.first + r.second);
      for (uint64_t off = r.first; off < end;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(1 << 20, end - off));
        buf.resize(n);
        fill_pattern(seed, off, buf.data(), n);
        if (!store.write(ref, buf.data(), n, off, err)) throw std::runtime_error(err);
        off += n;
      }
    }
    // Removing fresh and data makes any later call skip this volume.
    vol.erase("fresh");
    vol.erase("data");
  }
}

}  // namespace cnware_sim
