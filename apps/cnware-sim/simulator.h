// The simulated CNware management node: inventory state, sessions, tasks,
// faults and the request handlers of /api/ and /sim/.
//
// All state lives in one JSON object (the fixture format, see README.md)
// guarded by mu_; every change is saved to <state>/state.json before it is
// acknowledged. Handlers run on the HTTP server's worker threads; tasks finish
// on one background thread.
#pragma once

#include "apps/cnware-sim/attach.h"
#include "apps/cnware-sim/sim_util.h"
#include "apps/cnware-sim/volume_store.h"

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace cnware_sim {

// The business group with this id anywhere in the tree, or null.
js::Object* find_group(js::Array& groups, const std::string& id);

struct Options {
  std::string fixture;
  std::string state_dir;
  int64_t task_delay_ms = 200;
  int64_t session_lifetime_s = 1800;
  unsigned extra_machines = 0;  // generated machines added to a fresh state
  std::string ceph_conf;        // client.json of a Ceph cluster for DISTRIBUTE pools
};

class Simulator {
 public:
  Simulator();
  ~Simulator();
  bool init(const Options& opts, std::string& err);
  // Stops the task thread and releases every block device.
  void shutdown();
  // Entry point of every HTTP request.
  void handle(const httplib::Request& req, httplib::Response& res);

 private:
  struct Ctx {
    const httplib::Request& req;
    httplib::Response& res;
    std::map<std::string, std::string> p;  // path placeholders
    js::Object body;                       // parsed JSON body (when one was sent)
    std::string param(const char* name) const {
      return req.has_param(name) ? req.get_param_value(name) : std::string();
    }
  };
  using Handler = void (Simulator::*)(Ctx&);
  struct Route {
    std::string method;
    std::vector<std::string> segs;
    Handler h;
    bool json_body;
  };
  struct Fault {
    std::string method, path;  // path may end in "*" (prefix)
    int remaining = 1;
    int status = 500;
    js::Value body;
    bool raw = false;  // answer raw_body as is (text), not body as JSON
    std::string raw_body;
    bool drop = false;
    int64_t delay_ms = 0;
  };
  struct Task_Fault {
    int remaining = 1;
    bool fail = false;
    std::string message;
    int64_t delay_ms = -1;
  };
  using Action = std::function<std::string()>;  // "" = success, else the failure text
  struct Pending {
    int64_t started_at, done_at;
    Action action;
    std::string fail;  // forced failure text
  };

  // ---- core (simulator.cpp) ----
  void add_routes();
  void route(const char* method, const char* pattern, Handler h, bool json_body = false);
  void dispatch(const httplib::Request& req, httplib::Response& res);
  bool apply_fault(const httplib::Request& req, httplib::Response& res);
  bool check_session(const httplib::Request& req);
  void load_fixture(const js::Object& fixture);
  void generate_machines(unsigned count);
  void create_fixture_volumes();
  void reattach_agent_disks();
  bool setup_ceph(std::string& err);
  bool save_locked(std::string& err);
  // Counts again what /sim/stats reports and raises the peaks (mu_ held;
  // every change is saved, so save_locked() calls it).
  void update_stats_locked();
  void save_or_throw();
  std::string start_task(const std::string& name, const std::string& target, Action action,
                         const std::string& id = "");
  void task_loop();
  void finish_task(const std::string& id, const std::string& failure);
  static void reply(httplib::Response& res, int status, const js::Value& v);
  static js::Object error_body(int status, const std::string& message, const std::string& path,
                               int code);

  // ---- lookups (records.cpp) ----
  js::Object* find(const char* coll, const std::string& id);
  js::Object& need(const char* coll, const std::string& id, const char* what);
  js::Object* find_by(const char* coll, const char* key, const std::string& value);
  Volume_Ref vref(const js::Object& vol) const;
  Volume_Store& store_for(const js::Object& vol);
  // Chooses the back end of a volume about to be made: an RBD image
  // ("rbdImage") in a DISTRIBUTE pool when a cluster is configured.
  void place_volume(js::Object& vol);
  bool rbd_backed_pool(const js::Object& sp) const;
  // 400 for a name the pool's back end cannot hold.
  void check_new_volume_name(const js::Object& sp, const std::string& name) const;
  std::string vol_path(const js::Object& vol);
  std::vector<js::Object*> volume_users(const std::string& vol_id,
                                        std::vector<const js::Object*>* disks = nullptr);
  // The same from an index of the disks of every machine, rebuilt after each
  // saved change: for the read-only paths, which never run between a change
  // and its saving.
  std::vector<js::Object*> saved_volume_users(const std::string& vol_id,
                                              std::vector<const js::Object*>* disks);
  js::Object* default_pool_for_host(const std::string& host_id);
  js::Object* find_snapshot(const std::string& machine_id, const std::string& name);

  // ---- wire records (records.cpp) ----
  js::Object w_product();
  js::Object w_user(const js::Object& u);
  js::Object w_role(const js::Object& r);
  js::Object w_secret(const js::Object& s);
  js::Object w_pool(const js::Object& p);
  js::Object w_cluster(const js::Object& c);
  js::Object w_resource_stat(const std::vector<const js::Object*>& hosts, bool cluster);
  js::Object w_host(const js::Object& h);
  js::Object w_host_memory(const js::Object& h);
  js::Object w_port_group(const js::Object& g);
  js::Object w_storage_pool(const js::Object& sp);
  js::Object w_store(const js::Object& s);
  js::Object w_storage_resource(const js::Object& r);
  js::Object w_volume(const js::Object& v);
  js::Object w_domain(const js::Object& m);
  js::Object w_domain_simplify(const js::Object& m);
  js::Object w_disk(const js::Object& d);
  js::Object w_disk_simplify(const js::Object& d);
  js::Object w_interface(const js::Object& i);
  js::Object w_cdrom(const js::Object& c);
  js::Object w_snapshot(const js::Object& m, const js::Object& s);
  js::Object w_custom_snapshot(const js::Object& c);
  js::Object w_group(const js::Object& g, int level, const std::string& pid);
  js::Object w_task(const js::Object& t);
  // The page `start` (index from 0) of `size` entries out of `total`; only
  // the records of that page are made, by record(i), so a page costs its
  // size, not the index of the page nor the length of the list.
  static js::Object page(size_t total, const std::string& start, const std::string& size,
                         const std::function<js::Value(size_t)>& record);
  // The same over a list of kept entries, each made by `record`.
  static js::Object page(const std::vector<const js::Object*>& kept, const std::string& start,
                         const std::string& size,
                         const std::function<js::Value(const js::Object&)>& record);

  // ---- read-only handlers (api_read.cpp) ----
  void h_login(Ctx& c);
  void h_product(Ctx& c);
  void h_users(Ctx& c);
  void h_role(Ctx& c);
  void h_secrets(Ctx& c);
  void h_pools(Ctx& c);
  void h_pool(Ctx& c);
  void h_clusters(Ctx& c);
  void h_cluster(Ctx& c);
  void h_cluster_stat(Ctx& c);
  void h_hosts(Ctx& c);
  void h_host(Ctx& c);
  void h_host_memory(Ctx& c);
  void h_host_stat(Ctx& c);
  void h_port_groups(Ctx& c);
  void h_domains(Ctx& c);
  void h_domain(Ctx& c);
  void h_domain_unique(Ctx& c);
  void h_domain_disks(Ctx& c);
  void h_domain_interfaces(Ctx& c);
  void h_snapshots(Ctx& c);
  void h_snapshot(Ctx& c);
  void h_custom_snapshot(Ctx& c);
  void h_volumes(Ctx& c);
  void h_volume(Ctx& c);
  void h_storage_pools(Ctx& c);
  void h_storage_pool(Ctx& c);
  void h_stores(Ctx& c);
  void h_store(Ctx& c);
  void h_resources(Ctx& c);
  void h_resource(Ctx& c);
  void h_tags(Ctx& c);
  void h_tags_of(Ctx& c);
  void h_tagged(Ctx& c);
  void h_groups(Ctx& c);
  void h_group_domains(Ctx& c);
  void h_task(Ctx& c);
  // Lists count machines, the i-th being at(i), with the filters of the query.
  void list_domains(Ctx& c, size_t count, const std::function<const js::Object*(size_t)>& at);

  // ---- changing handlers (api_change.cpp) ----
  void h_create_domain(Ctx& c);
  void h_delete_domain(Ctx& c);
  void h_boot(Ctx& c);
  void h_add_disk(Ctx& c);
  void h_delete_disk(Ctx& c);
  void h_add_interface(Ctx& c);
  void h_power(Ctx& c);
  void h_health(Ctx& c);
  void h_create_snapshot(Ctx& c);
  void h_delete_snapshot(Ctx& c);
  void h_revert_snapshot(Ctx& c);
  void h_create_custom(Ctx& c);
  void h_delete_custom(Ctx& c);
  void h_create_volume(Ctx& c);
  void h_delete_volume(Ctx& c);
  void h_batch_delete(Ctx& c);
  void h_add_store(Ctx& c);
  void h_associate(Ctx& c);
  void h_update_group(Ctx& c);
  // Shared steps, called with mu_ held.
  struct Disk_Plan;
  Disk_Plan plan_disk(const js::Object& machine, const js::Object& setting,
                      const std::vector<std::string>& taken_devs);
  std::string apply_disk(const std::string& machine_id, const Disk_Plan& plan);
  std::string new_volume(const std::string& pool_id, const std::string& name, uint64_t capacity,
                         int format, int prealloc, const std::string& remark, const std::string& id,
                         std::string& vol_id);
  std::string remove_volume(const std::string& vol_id);
  std::string detach_disk(js::Object& machine, const std::string& vol_id, bool delete_volume);

  // ---- admin (admin.cpp) ----
  void h_sim_read(Ctx& c);
  void h_sim_write(Ctx& c);
  void h_sim_checksum(Ctx& c);
  void h_sim_fault(Ctx& c);
  void h_sim_task_fault(Ctx& c);
  void h_sim_expire(Ctx& c);
  void h_sim_config(Ctx& c);
  void h_sim_state(Ctx& c);
  void h_sim_clear_faults(Ctx& c);
  void h_sim_ceph(Ctx& c);
  void h_sim_stats(Ctx& c);
  void h_sim_reset_stats(Ctx& c);
  js::Object stats_locked() const;
  struct Volume_Access {
    Volume_Ref ref;
    Volume_Store* store;
    uint64_t capacity;
  };
  Volume_Access sim_volume(Ctx& c);

  Options opts_;
  std::vector<Route> routes_;
  std::mutex mu_;
  js::Object st_;
  std::map<std::string, std::unordered_map<std::string, size_t>> index_;  // see find()
  uint64_t saves_ = 0;  // changes saved so far; keys disk_users_
  struct Disk_User {
    size_t machine, disk;  // positions in "machines" and in its "disks"
  };
  std::unordered_map<std::string, std::vector<Disk_User>> disk_users_;  // volume id -> users
  uint64_t disk_users_saves_ = UINT64_MAX;
  std::map<std::string, int64_t> sessions_;  // id -> expiry (ms)
  std::vector<Fault> faults_;
  std::vector<Task_Fault> task_faults_;
  std::map<std::string, Pending> pending_;
  std::condition_variable task_cv_;
  bool stopping_ = false;
  std::thread task_thread_;
  std::unique_ptr<Volume_Store> files_;
  std::unique_ptr<Volume_Store> rbd_;  // set when a Ceph cluster is configured
  std::string rbd_pool_;               // RBD pool of new DISTRIBUTE volumes
  Block_Attacher attacher_;

  // Concurrency the clients caused, for /sim/stats: the current value and
  // the peak since the last reset.
  struct Gauge {
    uint64_t now = 0, peak = 0;
  };
  std::map<std::string, Gauge> attached_stats_;  // agent machine id -> its attached disks
  std::map<std::string, Gauge> snapshot_stats_;  // host id -> its machines holding a snapshot
  Gauge snapshot_total_;                         // machines holding a snapshot, every host
};

}  // namespace cnware_sim
