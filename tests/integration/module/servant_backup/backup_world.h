// The world of one machine backup or restore in a servant process: cnware-sim with the
// default fixture (DISTRIBUTE volumes in the test Ceph cluster when there is
// one), a corvanta-backupd with a pool, a private CORVANTA_ROOT holding the
// module's servant configuration, the job activity record and the machines'
// progress records, and corvanta-servant run with one request on its
// standard input, as the servant task scheduler runs it. Also what the
// tests check with: the stored sets read back and applied to a disk image,
// and the residue a run may leave in CNware.
#pragma once

#include "host/framework/job_activity.h"
#include "host/storage/catalog.h"
#include "host/storage/client_io.h"
#include "host/storage/image.h"
#include "json/lookup.h"
#include "json/read_write.h"
#include "module/client/api_service.h"
#include "module/client/dto/domain.h"
#include "module/client/dto/snapshot.h"
#include "module/client/dto/storage_volume.h"
#include "module/job/params.h"
#include "module/job/restore_entry.h"
#include "module/job/vm_progress_info.h"
#include "tests/integration/apps/backupd/backupd_process.h"
#include "tests/integration/apps/cnware-sim/sim_harness.h"
#include "tests/integration/host/ceph/test_cluster.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

#include <fcntl.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace backup_test {

namespace js = json_spirit;

constexpr const char* AGENT_VM = "vm-agent-0001";
constexpr const char* HOST_UUID = "agent-host-0001";
constexpr const char* RESOURCE_UUID = "resource-0001";

struct World {
  test_support::Temp_Root root{"servant-backup"};
  const corvanta::Test_Cluster* cluster = nullptr;
  std::unique_ptr<sim_test::Sim_Process> sim;
  std::unique_ptr<sim_test::Client> admin;
  storage_test::Backupd_Process backupd;
  corvanta::Pool_Info pool;
  std::string conf;
  cnware::API_Service api;
  // More cnware-sim arguments, set before start() (a later --fixture wins
  // over the default one).
  std::vector<std::string> sim_args;

  bool ceph() const { return cluster && cluster->ready; }

  // Empty when everything started; else what did not (checked by each test,
  // so that a world that did not start fails every test instead of skipping
  // it).
  std::string start_error;

  void start() {
    auto need = [this](bool ok, const std::string& what) {
      if (!ok && start_error.empty()) start_error = what;
      return ok;
    };
    setenv("CORVANTA_ROOT", root.path().c_str(), 1);
    cluster = &corvanta::Test_Cluster::get();
    std::vector<std::string> args = {"--task-delay-ms", "20"};
    if (ceph()) args.insert(args.end(), {"--ceph-conf", cluster->client_json});
    args.insert(args.end(), sim_args.begin(), sim_args.end());
    try {
      sim.reset(new sim_test::Sim_Process(args));
    } catch (const std::exception& e) {
      start_error = e.what();
      return;
    }
    admin.reset(new sim_test::Client(*sim));
    if (!need(admin->login(), "cannot log in to cnware-sim") ||
        !need(api.init(login()), "the CNware client cannot log in") ||
        !need(backupd.start(), "corvanta-backupd did not start"))
      return;
    pool = backupd.create_pool("backups", false);
    if (!need(!pool.uuid.empty(), "cannot create a storage pool")) return;
    std::string dir = root.file("etc/opt/nexaris/corvanta/agent/servant/cnware");
    if (!need(corvanta::Path_Conf::make_dirs(dir, 0750), "cannot make " + dir)) return;
    conf = dir + "/svc.conf";
    need(root.write("etc/opt/nexaris/corvanta/agent/servant/cnware/svc.conf",
                    std::string("#method cnware.servant.backup "
                                "CNware_Backup_Servant_Handler\n"
                                "dynamic CNware_Backup_Servant_Handler Service_Object * ") +
                        CNWARE_MODULE_LIB +
                        ":_make_CNware_Backup_Servant_Handler() \"\"\n"
                        "#method cnware.servant.restore CNware_Restore_Servant_Handler\n"
                        "dynamic CNware_Restore_Servant_Handler Service_Object * " +
                        CNWARE_MODULE_LIB + ":_make_CNware_Restore_Servant_Handler() \"\"\n"),
         "cannot write " + conf);
  }

  // Starts the storage service again on its data (a new port) and reads the
  // pool's address anew.
  void restart_backupd() {
    ASSERT_TRUE(backupd.start());
    js::Value answer;
    ASSERT_TRUE(backupd.client()->get("/d2/pools/v1", js::Object(), &answer));
    for (const js::Value& row : answer.get_obj().at("rows").get_array()) {
      corvanta::Pool_Info info;
      if (info.load(row) && info.uuid == pool.uuid) pool = info;
    }
  }

  cnware::Login_Info login() const {
    cnware::Login_Info info;
    info.host = "127.0.0.1";
    info.port = static_cast<uint16_t>(sim->port());
    info.username = "admin";
    info.password = js::Secure_String("Admin@123");
    return info;
  }

  // The parameters every servant task carries, as an executor fills them.
  void fill_params(cnware::Params& p, const std::string& def_id, int compression,
                   const corvanta::Pool_Info& to) const {
    p.backupd_host = "127.0.0.1";
    p.backupd_port = static_cast<uint16_t>(backupd.port);
    p.access_key = js::Secure_String(backupd.key);
    p.retries = 0;
    p.retry_interval = 0;
    p.max_reconnect_secs = 60;
    p.def_id = def_id;
    p.host_uuid = HOST_UUID;
    p.agent_vm_id = AGENT_VM;
    p.resource_uuid = RESOURCE_UUID;
    p.job_revision = 3;
    p.login = login();
    if (ceph()) {
      cnware::Stor_Info s;
      s.uuid = "store-ceph";
      s.name = "ceph-cluster";
      s.type = "RBD";
      s.host_uuid = HOST_UUID;
      s.username = cluster->user;
      s.password = js::Secure_String(cluster->key);
      p.ceph_storages.push_back(s);
    }
    p.client_io_opts = backupd.options(compression);
    corvanta::set_options_by_pool(p.client_io_opts, to);
  }

  // Parameters as a backup executor fills them, for one job definition; to
  // a pool of the storage service (the world's own by default).
  cnware::Backup_Params params(const std::string& def_id, int type,
                               int compression = corvanta::COMPR_LZ4,
                               const corvanta::Pool_Info* to = nullptr) const {
    cnware::Backup_Params p;
    const corvanta::Pool_Info& target = to ? *to : pool;
    fill_params(p, def_id, compression, target);
    p.backup_type = static_cast<corvanta::Job_Definition_Subtype>(type);
    p.reserve_snapshot = true;
    p.pool_url = target.url + "/" + HOST_UUID;
    p.catalog = js::Object{{"name", "nightly"},
                           {"agent", "agent-0001"},
                           {"instance_version", "5.2.1"},
                           {"pool_uuid", target.uuid}};
    return p;
  }

  // Parameters as a restore executor fills them: type 23 restores disks into
  // existing machines, 24 whole machines.
  cnware::Restore_Params restore_params(const std::string& def_id, int type) const {
    cnware::Restore_Params p;
    fill_params(p, def_id, corvanta::COMPR_NONE, pool);
    p.restore_type = static_cast<corvanta::Job_Definition_Subtype>(type);
    return p;
  }

  // The records the job process makes before it hands out a task.
  void prepare_job(const std::string& def_id, const std::vector<std::string>& vms,
                   corvanta::Job_Activity_Handle& act) const {
    ASSERT_EQ(0, act.open(def_id, true, true, 0750));
    act->state = corvanta::JOB_STATE_RUNNING;
    act->start_time = time(nullptr);
    for (const std::string& vm : vms) {
      cnware::VM_Progress_Info_Handle progress;
      ASSERT_EQ(0, progress.open_record(def_id, vm, O_RDWR | O_CREAT | O_TRUNC, 0750));
    }
  }

  cnware::VM_Progress_Info progress(const std::string& def_id, const std::string& vm) const {
    cnware::VM_Progress_Info_Handle h;
    cnware::VM_Progress_Info info{};
    if (h.open_record(def_id, vm, O_RDWR, 0750) == 0) info = *h;
    return info;
  }

  static std::string request(const std::string& method, const js::Value& param,
                             const js::Object& entry) {
    js::Object params{{"param", param}, {"entry", entry}};
    js::Object req{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 7}};
    std::string text;
    js::write(js::Value(req), text);
    return text + "\n";
  }

  std::string request(const cnware::Backup_Params& p, const std::string& vm) const {
    js::Value param;
    p >> param;
    return request("cnware.servant.backup", param,
                   js::Object{{"id", vm}, {"name", vm}, {"weight", 0}});
  }

  std::string request(const cnware::Restore_Params& p, const cnware::Restore_Entry& e) const {
    js::Value param;
    p >> param;
    js::Object entry;
    e >> entry;
    return request("cnware.servant.restore", param, entry);
  }

  test_support::Process_Options servant(const std::string& input, const std::string& name) const {
    test_support::Process_Options o;
    o.args = {CORVANTA_SERVANT_BIN, conf, name};
    o.env = {"CORVANTA_ROOT=" + root.path(), "CORVANTA_LOG_LEVEL=info"};
    o.input = input;
    o.out = test_support::Output::CAPTURE;
    o.err = test_support::Output::DISCARD;
    return o;
  }

  // Runs one request to its end in a servant logging as name: the reply's
  // result ({} when none came).
  js::Object call(const std::string& req, const std::string& name) const {
    auto r = test_support::run_command(servant(req, name), std::chrono::minutes(5));
    js::Value v;
    EXPECT_EQ(0, r.exit_code) << r.output;
    if (!js::read(r.output, v) || v.type() != js::obj_type) {
      ADD_FAILURE() << "no reply: " << r.output;
      return js::Object();
    }
    const js::Object* result = js::object_get_object(v.get_obj(), "result");
    EXPECT_TRUE(result) << r.output;
    return result ? *result : js::Object();
  }

  // Runs one backup to its end: the reply's result ({} when none came).
  js::Object backup(const cnware::Backup_Params& p, const std::string& vm) const {
    return call(request(p, vm), "backup-" + vm);
  }

  // The log of the servant that ran as name.
  std::string log(const std::string& name) const {
    return test_support::read_file(
        root.file("var/opt/nexaris/corvanta/agent/log/servant/" + name + ".log"));
  }

  std::string servant_log(const std::string& vm) const { return log("backup-" + vm); }

  // Sets of a machine in the catalog, newest last.
  js::Array sets(const std::string& vm) const {
    corvanta::RESTful_Catalog_Operator catalog(backupd.base_url, js::Secure_String(backupd.key),
                                               30);
    js::Array result;
    EXPECT_TRUE(catalog.get_view(
        "cnware", "catalogs",
        js::Object{{"vm_id", vm}, {"order", "asc"}, {"sort", "backup_start_time"}}, result))
        << catalog.error();
    return result;
  }

  // Objects stored under the machine's folder of the pool.
  std::vector<std::string> stored_objects(const std::string& vm) const {
    std::vector<std::string> names;
    std::string dir = backupd.pool_dir(pool.uuid) + "/" + HOST_UUID + "/" + vm;
    auto r = test_support::run_command({"/bin/sh", "-c", "ls -1 '" + dir + "' 2>/dev/null"});
    std::string line;
    for (char c : r.output) {
      if (c != '\n') {
        line += c;
      } else if (!line.empty()) {
        names.push_back(line);
        line.clear();
      }
    }
    return names;
  }

  // Applies the pieces of the sets, in order, to zeroed disk images of the
  // given sizes: vol_id -> bytes.
  std::map<std::string, std::string> apply(const std::vector<js::Object>& chain,
                                           const std::map<std::string, uint64_t>& sizes) const {
    std::map<std::string, std::string> disks;
    for (auto& s : sizes) disks[s.first].assign(s.second, '\0');
    for (const js::Object& set : chain) {
      const js::Array* pieces = js::object_get_array(set, "pieces");
      if (!pieces) {
        ADD_FAILURE() << "a set without pieces";
        continue;
      }
      for (const js::Value& v : *pieces) {
        const js::Object& piece = v.get_obj();
        std::string path = js::object_get_str_or_throw(piece, "path");
        std::string& disk = disks[js::object_get_str_or_throw(piece, "object")];
        corvanta::Client_IO_Ex io;
        corvanta::Client_IO_Base::Options o = backupd.options();
        corvanta::set_options_by_pool(o, pool);
        EXPECT_TRUE(io.connect(pool.url + "/" + HOST_UUID, o)) << io.error();
        EXPECT_TRUE(io.open(path, corvanta::Client_IO_Base::MODE_READ)) << io.error();
        corvanta::Image_Block_Reader reader;
        EXPECT_TRUE(reader.read_blocks_align(
            io,
            [&](const char* data, size_t n, uint64_t off) {
              if (off + n > disk.size()) return false;
              disk.replace(off, n, data, n);
              return true;
            },
            0))
            << path << ": " << reader.error();
      }
    }
    return disks;
  }

  std::string checksum(const std::string& vol_id) const {
    auto r = admin->get("/sim/volumes/" + vol_id + "/checksum");
    return r.status == 200 ? r.obj().at("sha256").get_str() : "";
  }

  void guest_write(const std::string& vol_id, uint64_t offset, const std::string& data) const {
    httplib::Client cli("127.0.0.1", sim->port());
    auto r = cli.Put(("/sim/volumes/" + vol_id + "/data?offset=" + std::to_string(offset)).c_str(),
                     data, "application/octet-stream");
    ASSERT_TRUE(r);
    ASSERT_EQ(200, r->status) << r->body;
  }

  // What a run may leave in CNware: snapshots of the machine, snapshot
  // volumes (".B." names) in its pools, disks attached to the agent machine
  // besides its own.
  std::vector<std::string> residue(const std::string& vm) {
    std::vector<std::string> found;
    cnware::Domain d;
    EXPECT_TRUE(api.query_domain(vm, d));
    std::vector<cnware::Domain_Snapshot> snaps;
    EXPECT_TRUE(api.list_domain_snapshots(vm, snaps));
    for (auto& s : snaps) found.push_back("snapshot " + s.name);
    std::vector<std::string> pools;
    for (auto& disk : d.disks) pools.push_back(disk.storage_pool_id);
    for (auto& p : pools) {
      std::vector<cnware::Storage_Volume> vols;
      EXPECT_TRUE(api.list_storage_volumes(p, vols));
      for (auto& v : vols)
        if (v.name.compare(0, 3, ".B.") == 0) found.push_back("volume " + v.name);
    }
    std::vector<cnware::Disk> agent;
    EXPECT_TRUE(api.list_domain_disks(AGENT_VM, agent));
    for (auto& a : agent)
      if (a.vol_id != "vol-agent-root") found.push_back("attached " + a.vol_id);
    return found;
  }

  // Alerts filed with the storage service, oldest first.
  js::Array alerts() const {
    js::Value answer;
    EXPECT_TRUE(backupd.client()->get("/d2/alerts/v1", js::Object(), &answer));
    const js::Array* rows =
        answer.type() == js::obj_type ? js::object_get_array(answer.get_obj(), "rows") : nullptr;
    return rows ? *rows : js::Array();
  }
};

}  // namespace backup_test
