// The /sim/ administration paths: guest data, checksums, fault injection,
// session expiry, settings and a state dump. They need no session.
#include "apps/cnware-sim/enums.h"
#include "apps/cnware-sim/simulator.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace cnware_sim {

namespace {

// Reads an unsigned decimal query parameter, def when absent. Empty or non-numeric text, trailing
// characters or a leading '-' (which stoull would accept and wrap) all throw a 400 naming the
// parameter.
uint64_t number_param(const httplib::Request& req, const char* name, uint64_t def) {
  if (!req.has_param(name)) return def;
  try {
    size_t pos = 0;
    std::string t = req.get_param_value(name);
    unsigned long long n = std::stoull(t, &pos);
    if (pos == t.size() && t[0] != '-') return n;
  } catch (...) {
  }
  throw Http_Error(400, std::string("bad \"") + name + "\"");
}

// Largest /sim read: 256 MiB, 256 << 20 bytes.
constexpr uint64_t MAX_TRANSFER = 256ull << 20;

}  // namespace

// Where a volume's data is; the data itself is read and written without the
// state lock.
Simulator::Volume_Access Simulator::sim_volume(Ctx& c) {
  // The state lock covers only finding the volume and its store; the access returned is used after
  // the lock is released.
  std::lock_guard<std::mutex> lock(mu_);
  js::Object& vol = need("volumes", c.p["volId"], "volume");
  return Volume_Access{vref(vol), &store_for(vol), get_u(vol, "capacity")};
}

void Simulator::h_sim_read(Ctx& c) {
  Volume_Access va = sim_volume(c);
  Volume_Ref& ref = va.ref;
  Volume_Store* store = va.store;
  uint64_t cap = va.capacity;
  uint64_t off = number_param(c.req, "offset", 0);
  // Default length is the rest of the volume from offset, 0 at or past the end. Example: capacity
  // 1000 and offset 400 give 600.
  uint64_t len = number_param(c.req, "length", cap > off ? cap - off : 0);
  // off > cap is tested first so cap - off cannot wrap, and comparing len with cap - off avoids
  // overflowing off + len.
  if (off > cap || len > cap - off) throw Http_Error(400, "range past the end of the volume");
  // Checked after the range, so reading a volume bigger than 256 MiB takes several requests with
  // offset and length.
  if (len > MAX_TRANSFER) throw Http_Error(400, "at most 256 MiB per read");
  std::string data(len, '\0');
  std::string err;
  // A zero-length read skips the store and returns an empty body.
  if (len && !store->read(ref, &data[0], len, off, err)) throw Http_Error(500, err);
  c.res.status = 200;
  c.res.set_content(std::move(data), "application/octet-stream");
}

void Simulator::h_sim_write(Ctx& c) {
  Volume_Access va = sim_volume(c);
  Volume_Ref& ref = va.ref;
  Volume_Store* store = va.store;
  uint64_t cap = va.capacity;
  uint64_t off = number_param(c.req, "offset", 0);
  const std::string& data = c.req.body;
  // Same ordering as in h_sim_read; a write has no size cap other than the volume's end.
  if (off > cap || data.size() > cap - off)
    throw Http_Error(400, "range past the end of the volume");
  std::string err;
  if (!data.empty() && !store->write(ref, data.data(), data.size(), off, err))
    throw Http_Error(500, err);
  reply(c.res, 200, js::Object{{"written", static_cast<uint64_t>(data.size())}});
}

void Simulator::h_sim_checksum(Ctx& c) {
  Volume_Access va = sim_volume(c);
  Volume_Ref& ref = va.ref;
  Volume_Store* store = va.store;
  uint64_t cap = va.capacity;
  // The unique_ptr frees the digest context also when a read throws.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string buf(4 << 20, '\0');
  std::string err;
  // Reads in 4 MiB chunks, the last one shorter. Example: a 10 MiB volume is hashed as 4, 4 and 2
  // MiB.
  for (uint64_t off = 0; off < cap;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), cap - off));
    if (!store->read(ref, &buf[0], n, off, err)) throw Http_Error(500, err);
    EVP_DigestUpdate(md.get(), buf.data(), n);
    off += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dlen);
  // Lowercase hex, two characters per byte, high half first.
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < dlen; ++i) {
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 15]);
  }
  reply(c.res, 200, js::Object{{"sha256", text}, {"size", cap}});
}

void Simulator::h_sim_fault(Ctx& c) {
  Fault f;
  // method may be empty; only path is required.
  f.method = get_s(c.body, "method");
  f.path = get_s(c.body, "path");
  if (f.path.empty()) throw Http_Error(400, "\"path\" is required");
  f.remaining = static_cast<int>(get_i(c.body, "count", 1));
  f.drop = get_b(c.body, "drop");
  f.delay_ms = get_i(c.body, "delayMs", 0);
  // Without "status", the fault gets 0 when it has a delay and no drop, otherwise 500.
  f.status = static_cast<int>(get_i(c.body, "status", f.delay_ms > 0 && !f.drop ? 0 : 500));
  if (c.body.count("body")) f.body = c.body.at("body");
  // rawBody must be a string and cannot come with body; it sets raw.
  if (c.body.count("rawBody")) {
    if (c.body.count("body")) throw Http_Error(400, "\"body\" and \"rawBody\" exclude each other");
    if (c.body.at("rawBody").type() != js::str_type)
      throw Http_Error(400, "\"rawBody\" must be a string");
    f.raw = true;
    f.raw_body = c.body.at("rawBody").get_str();
  }
  // Checked before the lock is taken, so a bad count stores nothing.
  if (f.remaining < 1) throw Http_Error(400, "\"count\" must be at least 1");
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(f);
  // The reply counts every request fault now pending.
  reply(c.res, 200, js::Object{{"faults", static_cast<uint64_t>(faults_.size())}});
}

void Simulator::h_sim_clear_faults(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
  // Clears task faults as well as request faults.
  task_faults_.clear();
  reply(c.res, 200, js::Object{{"faults", 0}});
}

void Simulator::h_sim_task_fault(Ctx& c) {
  Task_Fault f;
  f.remaining = static_cast<int>(get_i(c.body, "count", 1));
  f.fail = get_b(c.body, "fail");
  f.message = get_s(c.body, "message");
  // delayMs defaults to -1 here, unlike 0 for request faults.
  f.delay_ms = get_i(c.body, "delayMs", -1);
  if (f.remaining < 1) throw Http_Error(400, "\"count\" must be at least 1");
  std::lock_guard<std::mutex> lock(mu_);
  task_faults_.push_back(f);
  reply(c.res, 200, js::Object{{"taskFaults", static_cast<uint64_t>(task_faults_.size())}});
}

void Simulator::h_sim_expire(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // Every session is dropped at once; the reply says how many.
  size_t n = sessions_.size();
  sessions_.clear();
  reply(c.res, 200, js::Object{{"expired", static_cast<uint64_t>(n)}});
}

void Simulator::h_sim_config(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only keys present change a setting; the reply echoes both current values.
  if (c.body.count("taskDelayMs")) opts_.task_delay_ms = get_i(c.body, "taskDelayMs");
  if (c.body.count("sessionLifetimeSec"))
    opts_.session_lifetime_s = get_i(c.body, "sessionLifetimeSec");
  reply(c.res, 200,
        js::Object{{"taskDelayMs", opts_.task_delay_ms},
                   {"sessionLifetimeSec", opts_.session_lifetime_s}});
}

void Simulator::h_sim_state(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // A copy, so erasing passwords and the key does not touch the state itself.
  js::Object dump = st_;
  // Passwords stay out of the dump.
  for (auto& u : arr(dump, "users")) u.get_obj().erase("password");
  if (dump.count("ceph") && dump["ceph"].type() == js::obj_type)
    dump["ceph"].get_obj().erase("key");
  // The sessions themselves are left out; only their count is shown.
  dump["sessions"] = static_cast<uint64_t>(sessions_.size());
  dump["pendingFaults"] = static_cast<uint64_t>(faults_.size() + task_faults_.size());
  reply(c.res, 200, dump);
}

// The cluster behind DISTRIBUTE pools and, per RBD store, the Ceph storage
// record an agent's platform record holds for it, less its "password" (the
// key) and "host_uuid" (the platform record's own id), which the caller adds.
void Simulator::h_sim_ceph(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  const js::Object* conf = js::object_get_object(st_, "ceph");
  js::Object o;
  // configured follows rbd_ alone; the other fields appear only when both the configuration and
  // rbd_ exist.
  o.set("configured", rbd_ != nullptr);
  if (conf && rbd_) {
    o.set("monHost", get_s(*conf, "mon_host"));
    o.set("user", get_s(*conf, "user"));
    o.set("pool", get_s(*conf, "pool"));
    js::Array records;
    // One record per store of the RBD type.
    for (const auto& v : arr(st_, "stores")) {
      const js::Object& s = v.get_obj();
      if (get_i(s, "type") != STORE_RBD) continue;
      records.push_back(js::Object{{"storage_uuid", get_s(s, "id")},
                                   {"name", get_s(s, "name")},
                                   {"type", "RBD"},
                                   {"username", get_s(*conf, "user")},
                                   {"extended_attrs", js::Object()}});
    }
    o.set("storInfos", std::move(records));
  }
  reply(c.res, 200, o);
}

// Recomputes the gauges from the state: attached disks are counted for the agent machine only, and
// per host the set of machines holding snapshot data.
void Simulator::update_stats_locked() {
  std::map<std::string, uint64_t> attached;
  std::string agent_id = get_s(st_, "agentMachine");
  // The agent machine is found by the id stored under agentMachine; without one nothing is
  // counted.
  if (const js::Object* agent = agent_id.empty() ? nullptr : find("machines", agent_id)) {
    uint64_t n = 0;
    for (const auto& d : get_a(*agent, "disks"))
      if (get_b(d.get_obj(), "attached")) ++n;
    attached[agent_id] = n;
  }
  // Machines holding snapshot data, by host: an internal snapshot, or a
  // custom snapshot of which a volume still exists (deleting its volumes
  // leaves the record).
  std::map<std::string, std::set<std::string>> holders;
  // A snapshots entry counts when its array is non-empty and its machine still exists, under that
  // machine's host.
  if (const js::Object* snaps = js::object_get_object(st_, "snapshots"))
    for (const auto& kv : *snaps)
      if (kv.second.type() == js::array_type && !kv.second.get_array().empty())
        if (const js::Object* m = find("machines", kv.first))
          holders[get_s(*m, "hostId")].insert(kv.first);
  // A custom snapshot counts while any of its disks' volumes exists, under its own hostId and
  // domainId.
  for (const auto& c : get_a(st_, "customSnapshots")) {
    const js::Array& disks = get_a(c.get_obj(), "disks");
    if (std::any_of(disks.begin(), disks.end(), [this](const js::Value& d) {
          return find("volumes", get_s(d.get_obj(), "volId")) != nullptr;
        }))
      holders[get_s(c.get_obj(), "hostId")].insert(get_s(c.get_obj(), "domainId"));
  }

  // Sets the current value and raises the peak when the value exceeds it.
  auto update = [](std::map<std::string, Gauge>& gauges, const std::string& key, uint64_t n) {
    Gauge& g = gauges[key];
    g.now = n;
    g.peak = std::max(g.peak, n);
  };
  // Current values are zeroed first so keys no longer found read 0 while keeping their peak.
  for (auto& kv : attached_stats_) kv.second.now = 0;
  for (const auto& kv : attached) update(attached_stats_, kv.first, kv.second);
  for (auto& kv : snapshot_stats_) kv.second.now = 0;
  uint64_t total = 0;
  // The total sums the per-host counts; its peak is kept the same way.
  for (const auto& kv : holders) {
    update(snapshot_stats_, kv.first, kv.second.size());
    total += kv.second.size();
  }
  snapshot_total_.now = total;
  snapshot_total_.peak = std::max(snapshot_total_.peak, total);
}

js::Object Simulator::stats_locked() const {
  // Each gauge becomes an object with now and peak; the maps become objects keyed by machine or
  // host.
  auto gauge = [](const Gauge& g) { return js::Object{{"now", g.now}, {"peak", g.peak}}; };
  auto gauges = [&](const std::map<std::string, Gauge>& all) {
    js::Object o;
    for (const auto& kv : all) o.set(kv.first, gauge(kv.second));
    return o;
  };
  return js::Object{{"attachedDisks", gauges(attached_stats_)},
                    {"snapshotMachines", gauges(snapshot_stats_)},
                    {"snapshotMachinesAll", gauge(snapshot_total_)}};
}

void Simulator::h_sim_stats(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  reply(c.res, 200, stats_locked());
}

// Peaks start again from the current values.
void Simulator::h_sim_reset_stats(Ctx& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // Each peak drops to its current value, and entries now at 0 are removed. Example: now 0, peak 3
  // is removed; now 2, peak 5 becomes peak 2.
  auto reset = [](std::map<std::string, Gauge>& all) {
    for (auto it = all.begin(); it != all.end();) {
      it->second.peak = it->second.now;
      it = it->second.now ? std::next(it) : all.erase(it);
    }
  };
  reset(attached_stats_);
  reset(snapshot_stats_);
  snapshot_total_.peak = snapshot_total_.now;
  reply(c.res, 200, stats_locked());
}

}  // namespace cnware_sim
