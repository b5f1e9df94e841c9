// Every CNware operation against cnware-sim over real HTTP.
#include "module/client/dto/dto.h"
#include "tests/integration/module/client/client_fixture.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

using namespace cnware;
using client_test::Sim_Test;
using json_spirit::Value;

namespace {

// Collects one string field of every element into a set, so the checks below ignore order and
// duplicates; a list holding "a", "b", "a" compares equal to {"a", "b"}.
template <typename T, typename F>
std::set<std::string> names_of(const std::vector<T>& list, F field) {
  std::set<std::string> out;
  for (const T& x : list) out.insert(field(x));
  return out;
}
// Generic lambdas, so the same projection serves every DTO type below that has an id or a name
// member, and each can be passed as `field` to names_of.
auto by_id = [](const auto& x) { return x.id; };
auto by_name = [](const auto& x) { return x.name; };

// The expected ids and counts are those of the simulator's default fixture: two pools, two
// clusters, four hosts, and two port groups on host-1.
TEST_F(Sim_Test, InventoryOperations) {
  std::vector<Pool> pools;
  ASSERT_TRUE(api_.list_pools(pools));
  EXPECT_EQ(names_of(pools, by_id), (std::set<std::string>{"pool-a", "pool-b"}));
  // `pools = {}` empties the vector inside the argument list, so only what this call returns is
  // compared, whatever the call does with entries it already holds.
  ASSERT_TRUE(api_.list_pools_name_like("Pool-A", pools = {}));
  EXPECT_EQ(names_of(pools, by_id), (std::set<std::string>{"pool-a"}));
  Pool pool;
  ASSERT_TRUE(api_.query_pool("pool-a", pool));
  EXPECT_EQ(pool.name, "Pool-A");

  std::vector<Cluster> clusters;
  ASSERT_TRUE(api_.list_clusters(clusters));
  EXPECT_EQ(clusters.size(), 2u);
  ASSERT_TRUE(api_.list_clusters_in_pool("pool-a", clusters));
  ASSERT_FALSE(clusters.empty());
  for (auto& c : clusters) EXPECT_EQ(c.pool_id, "pool-a");
  ASSERT_TRUE(api_.list_clusters_name_like("Cluster-A1", clusters));
  EXPECT_EQ(names_of(clusters, by_id), (std::set<std::string>{"cluster-a1"}));
  Cluster cluster;
  ASSERT_TRUE(api_.query_cluster("cluster-a1", cluster));
  EXPECT_EQ(cluster.pool_name, "Pool-A");
  Cluster_Resource cres;
  ASSERT_TRUE(api_.query_cluster_resource("cluster-a1", cres));

  std::vector<Host> hosts;
  ASSERT_TRUE(api_.list_hosts(hosts));
  EXPECT_EQ(hosts.size(), 4u);
  ASSERT_TRUE(api_.list_hosts_in_cluster("cluster-a1", hosts = {}));
  ASSERT_FALSE(hosts.empty());
  for (auto& h : hosts) EXPECT_EQ(h.cluster_id, "cluster-a1");
  // The third argument `true` asks for the pool's hosts that belong to no cluster. The loop checks
  // that each one has an empty cluster_id, and the size check shows they are no more than the full
  // pool listing.
  std::vector<Host> in_pool, loose;
  ASSERT_TRUE(api_.list_hosts_in_pool("pool-a", in_pool));
  ASSERT_TRUE(api_.list_hosts_in_pool("pool-a", loose, true));
  EXPECT_LE(loose.size(), in_pool.size());
  for (auto& h : loose) EXPECT_TRUE(h.cluster_id.empty()) << h.id;
  ASSERT_TRUE(api_.list_hosts_name_like("cnode-1", hosts = {}));
  EXPECT_EQ(names_of(hosts, by_id), (std::set<std::string>{"host-1"}));
  Host host;
  ASSERT_TRUE(api_.query_host("host-1", host));
  EXPECT_EQ(host.name, "cnode-1");
  Host_Memory memory;
  // Only a positive total is checked; the free figure depends on the simulator's machines.
  ASSERT_TRUE(api_.query_host_free_memory("host-1", memory));
  EXPECT_GT(memory.host_total_memory, 0);
  Host_Resource hres;
  ASSERT_TRUE(api_.query_host_resource("host-1", hres));
  std::vector<Port_Group> groups;
  ASSERT_TRUE(api_.list_port_groups("host-1", groups));
  EXPECT_EQ(groups.size(), 2u);
  // The name filter applies within one host's port groups: "management" matches pg-mgmt alone out
  // of the two listed above.
  ASSERT_TRUE(api_.list_port_groups_name_like("host-1", "management", groups = {}));
  EXPECT_EQ(names_of(groups, by_id), (std::set<std::string>{"pg-mgmt"}));
}

TEST_F(Sim_Test, MachineQueries) {
  std::vector<Domain_Simplify> all, list;
  ASSERT_TRUE(api_.list_domains(all));
  // Eight machines in all; the host, cluster and pool listings below are each checked only for
  // membership, field by field.
  EXPECT_EQ(all.size(), 8u);
  ASSERT_TRUE(api_.list_domains_in_host("host-1", list));
  for (auto& d : list) EXPECT_EQ(d.host_id, "host-1");
  EXPECT_EQ(names_of(list, by_id),
            (std::set<std::string>{"vm-agent-0001", "vm-web-01", "vm-corvanta-tmp"}));
  ASSERT_TRUE(api_.list_domains_in_cluster("cluster-a1", list = {}));
  for (auto& d : list) EXPECT_EQ(d.cluster_id, "cluster-a1");
  ASSERT_TRUE(api_.list_domains_in_pool("pool-a", list = {}));
  for (auto& d : list) EXPECT_EQ(d.pool_id, "pool-a");
  ASSERT_TRUE(api_.list_domains_name_like("web", list = {}));
  EXPECT_EQ(names_of(list, by_id), (std::set<std::string>{"vm-web-01"}));

  Domain web;
  ASSERT_TRUE(api_.query_domain("vm-web-01", web));
  EXPECT_EQ(web.name, "web-01");
  EXPECT_EQ(web.disks.size(), 2u);
  EXPECT_EQ(web.bridge_interfaces.size(), 2u);
  Domain by_name_domain;
  ASSERT_TRUE(api_.query_domain_by_name("web-01", by_name_domain));
  EXPECT_EQ(by_name_domain.id, "vm-web-01");
  ASSERT_TRUE(api_.query_domain_by_domainname(web.domain_name, by_name_domain));
  EXPECT_EQ(by_name_domain.id, "vm-web-01");
  // Log_Capture gathers log output while it is alive. A lookup by name that finds nothing returns
  // false, yet writes no log line.
  corvanta::Log_Capture logs;
  EXPECT_FALSE(api_.query_domain_by_name("no-such-machine", by_name_domain));
  EXPECT_EQ(logs.all(), "");  // nothing found is not an error of its own

  // true: the name is free.
  Domain_Existence exists;
  // Each check fills its own flag of the same Domain_Existence: the name check sets `name`, the
  // domain-name check sets `domainname`. web-01 is taken, so its flag comes back false.
  ASSERT_TRUE(api_.check_name_unique("web-01", exists));
  EXPECT_FALSE(exists.name);
  ASSERT_TRUE(api_.check_domain_name_unique("surely-unused-name", exists));
  EXPECT_TRUE(exists.domainname);

  // The disk and interface listings agree with the counts carried inside the full Domain read
  // above: two of each.
  std::vector<Disk> disks;
  ASSERT_TRUE(api_.list_domain_disks("vm-web-01", disks));
  EXPECT_EQ(disks.size(), 2u);
  std::vector<Bridge_Interface> nics;
  ASSERT_TRUE(api_.list_domain_interfaces("vm-web-01", nics));
  EXPECT_EQ(nics.size(), 2u);
}

TEST_F(Sim_Test, BusinessGroupsAndTags) {
  std::vector<Domain_Simplify> members;
  ASSERT_TRUE(api_.list_domains_in_business_group("bg-web", members));
  EXPECT_EQ(names_of(members, by_id), (std::set<std::string>{"vm-web-01"}));
  EXPECT_EQ(members.front().host_id, "host-1");  // read again from the full listing
  // With a second string, the group's members are narrowed by name, so only vm-mixed-01 of bg-lab
  // is returned.
  ASSERT_TRUE(api_.list_domains_in_business_group("bg-lab", "mixed", members = {}));
  EXPECT_EQ(names_of(members, by_id), (std::set<std::string>{"vm-mixed-01"}));
  // exchanges() counts HTTP round trips on the client's transport, so the difference taken around
  // one call is the number of requests it sent.
  uint64_t sent = api_.transport().exchanges();
  ASSERT_TRUE(api_.list_domains_in_business_group("bg-db-prod", members = {}));
  EXPECT_TRUE(members.empty());
  EXPECT_EQ(api_.transport().exchanges() - sent, 1u);  // no second call for an empty group

  std::vector<Domain_Business_Group> groups;
  // Without a parent id only the top-level groups come back; with one, its direct children. An
  // unknown parent is a failure, not an empty list.
  ASSERT_TRUE(api_.list_domain_business_groups(groups));
  EXPECT_EQ(names_of(groups, by_id), (std::set<std::string>{"bg-company", "bg-lab"}));
  ASSERT_TRUE(api_.list_domain_business_groups("bg-db", groups));
  EXPECT_EQ(names_of(groups, by_id), (std::set<std::string>{"bg-db-prod"}));
  ASSERT_TRUE(api_.list_domain_business_groups("bg-company", groups));
  EXPECT_EQ(names_of(groups, by_id), (std::set<std::string>{"bg-web", "bg-db"}));
  EXPECT_FALSE(api_.list_domain_business_groups("bg-none", groups));
  // Name search: deepest first; a match leaves its parent's children.
  ASSERT_TRUE(api_.list_domain_business_groups_name_like("atabases", groups = {}));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].id, "bg-db-prod");
  EXPECT_EQ(groups[1].id, "bg-db");
  // bg-db's children are emptied because its matching child bg-db-prod is already listed ahead of
  // it, so it does not appear a second time nested inside bg-db.
  EXPECT_TRUE(groups[1].children.empty());
  // A search that matches nothing still succeeds, with an empty list, unlike the unknown parent
  // above.
  ASSERT_TRUE(api_.list_domain_business_groups_name_like("nothing-matches", groups = {}));
  EXPECT_TRUE(groups.empty());

  Domain_Business_Group_Setting setting;
  setting.name = "Lab";
  Business_Domain_Setting member;
  member.id = "vm-legacy-01";
  setting.domains.push_back(member);
  // The setting's domain list replaces the group's members: afterwards bg-lab lists vm-legacy-01
  // alone, and vm-mixed-01, seen in it above, is gone.
  ASSERT_TRUE(api_.update_domain_business_group("bg-lab", setting));
  ASSERT_TRUE(api_.list_domains_in_business_group("bg-lab", members = {}));
  EXPECT_EQ(names_of(members, by_id), (std::set<std::string>{"vm-legacy-01"}));

  std::vector<Tag> tags;
  ASSERT_TRUE(api_.list_tags(tags));
  EXPECT_EQ(tags.size(), 3u);
  ASSERT_TRUE(api_.list_tags_name_like("prod", tags));
  EXPECT_EQ(names_of(tags, by_id), (std::set<std::string>{"tag-prod"}));
  // A resource's tags are looked up by its id together with its type, here "VM".
  ASSERT_TRUE(api_.list_tags_associated_resource("vm-mixed-01", "VM", tags));
  EXPECT_EQ(names_of(tags, by_id), (std::set<std::string>{"tag-test"}));
  std::vector<Resource> resources;
  ASSERT_TRUE(api_.list_resources_associated_tag("tag-prod", resources));
  // tag-prod is on three resources, but only two of them are machines, as the next call shows.
  EXPECT_EQ(resources.size(), 3u);
  std::vector<Domain> tagged;
  ASSERT_TRUE(api_.list_domains_associated_tag("tag-prod", tagged));  // the host is skipped
  EXPECT_EQ(names_of(tagged, by_id), (std::set<std::string>{"vm-web-01", "vm-db-01"}));
  EXPECT_FALSE(tagged[0].disks.empty());  // full machines

  Resource_Associated_Tag assoc;
  assoc.resource_id = "vm-legacy-01";
  assoc.resource_name = "legacy-01";
  assoc.resource_type = "VM";
  assoc.tag_ids = {"tag-empty"};
  // One association links vm-legacy-01 with tag-empty, making it that tag's only machine.
  ASSERT_TRUE(api_.associate_tags({assoc}));
  ASSERT_TRUE(api_.list_domains_associated_tag("tag-empty", tagged = {}));
  EXPECT_EQ(names_of(tagged, by_id), (std::set<std::string>{"vm-legacy-01"}));
}

TEST_F(Sim_Test, StorageOperations) {
  std::vector<Storage_Pool> pools;
  ASSERT_TRUE(api_.list_storage_pools(pools));
  EXPECT_EQ(pools.size(), 7u);
  // host-4 sees two of the seven storage pools.
  ASSERT_TRUE(api_.list_storage_pools_in_host("host-4", pools = {}));
  EXPECT_EQ(names_of(pools, by_id), (std::set<std::string>{"sp-fc", "sp-fs"}));
  ASSERT_TRUE(api_.list_storage_pools_in_host_name_like("host-1", "nfs", pools = {}));
  EXPECT_EQ(names_of(pools, by_id), (std::set<std::string>{"sp-nfs"}));
  Storage_Pool pool;
  ASSERT_TRUE(api_.query_storage_pool("sp-nfs", pool));
  EXPECT_EQ(pool.name, "nfs-share");

  // By path: a mount path found anywhere in the given path.
  ASSERT_TRUE(api_.query_storage_pool_by_path("/x/vms/nfs-share/web.qcow2", "host-1", pool));
  EXPECT_EQ(pool.id, "sp-nfs");
  // Each bad input is tried twice. With an Error* the call fills code -1 and the bare message.
  // Without one, the same message is logged after a fixed prefix and closed with a period. The
  // not-found message quotes both the path and the host.
  struct Case {
    const char* path;
    const char* host;
    const char* message;
  } cases[] = {
      {"", "host-1", "invalid arguments, path is empty"},
      {"/vms/nfs-share/a", "", "invalid arguments, host_id is empty"},
      {"", "", "invalid arguments, path and host_id is empty"},
      {"/elsewhere/a.qcow2", "host-1",
       "not found when query with path[/elsewhere/a.qcow2], host_id[host-1]"},
  };
  for (auto& c : cases) {
    Error err;
    EXPECT_FALSE(api_.query_storage_pool_by_path(c.path, c.host, pool, &err));
    EXPECT_EQ(err.code, -1);
    EXPECT_EQ(err.message, c.message);
    // The capture is opened after the first call, so it sees only the second call, which has no
    // Error* and therefore must log.
    corvanta::Log_Capture logs;
    EXPECT_FALSE(api_.query_storage_pool_by_path(c.path, c.host, pool));
    EXPECT_TRUE(
        logs.contains(std::string("Failed to query storage pool by path, ") + c.message + ".\n"))
        << logs.all();
  }

  std::vector<Storage_Store> stores;
  ASSERT_TRUE(api_.list_storage_stores(stores));
  EXPECT_EQ(stores.size(), 5u);
  // The type filter keeps only store-ceph of the five stores.
  ASSERT_TRUE(api_.list_storage_stores_by_type(Query_Store_Type::RBD, stores = {}));
  EXPECT_EQ(names_of(stores, by_id), (std::set<std::string>{"store-ceph"}));
  Storage_Store store;
  ASSERT_TRUE(api_.query_storage_store("store-nfs", store));
  std::vector<Storage_Resource> resources;
  ASSERT_TRUE(api_.list_storage_resources_by_type(Query_Resource_Type::NFS, resources));
  EXPECT_EQ(names_of(resources, by_id), (std::set<std::string>{"res-nfs-1"}));
  Storage_Resource resource;
  ASSERT_TRUE(api_.query_storage_resource("res-nfs-1", resource));
  EXPECT_EQ(resource.id, "res-nfs-1");

  // An IP SAN store with CHAP user and password and one portal on port 3260. The secret is held in
  // a Secure_String.
  IP_SAN_Store_Setting san;
  san.name = "new-san";
  san.host_ids = {"host-1"};
  san.user = "chap";
  IP_Port portal;
  portal.ip = "10.0.2.10";
  portal.port = 3260;
  san.ip_list.push_back(portal);
  san.password = json_spirit::Secure_String("chap-secret");
  std::string store_id;
  ASSERT_TRUE(api_.add_ip_san_store(san, store_id));
  EXPECT_FALSE(store_id.empty());
  // The same setting is sent again under a new name to add an RBD store, and store_id is
  // overwritten.
  san.name = "new-rbd";
  ASSERT_TRUE(api_.add_rbd_store(san, store_id));

  // Volumes: create, read, delete one, delete two at once.
  std::vector<Storage_Volume> volumes;
  ASSERT_TRUE(api_.list_storage_volumes("sp-nfs", volumes));
  // Kept so the final count proves each of the three volumes made here was removed again.
  size_t before = volumes.size();
  Storage_Volume_Setting vs;
  vs.name = "client-test-a.qcow2";
  // 1 << 20 is 1048576. The query below compares the same number, so the capacity comes back
  // unchanged.
  vs.capacity = 1 << 20;
  std::string id_a, id_b, id_c;
  ASSERT_TRUE(api_.create_storage_volume("sp-nfs", vs, id_a));
  vs.name = "client-test-b.qcow2";
  ASSERT_TRUE(api_.create_storage_volume("sp-nfs", vs, id_b));
  vs.name = "client-test-c.qcow2";
  ASSERT_TRUE(api_.create_storage_volume("sp-nfs", vs, id_c));
  // The name filter matches the three new volumes only, so volumes[0..2] are exactly the ones
  // created here.
  ASSERT_TRUE(api_.list_storage_volumes_name_like("sp-nfs", "client-test", volumes = {}));
  ASSERT_EQ(volumes.size(), 3u);
  Storage_Volume volume;
  ASSERT_TRUE(api_.query_storage_volume(volumes[0].id, volume));
  EXPECT_EQ(volume.capacity, 1u << 20);
  // One volume goes through the single delete with default settings, the other two through one
  // batch call on their pool.
  ASSERT_TRUE(api_.delete_storage_volume(volumes[0].id, Delete_Storage_Volume_Setting()));
  Batch_Delete_Storage_Volumes_Setting batch;
  batch.vol_ids = {volumes[1].id, volumes[2].id};
  ASSERT_TRUE(api_.batch_delete_storage_volumes("sp-nfs", batch));
  ASSERT_TRUE(api_.list_storage_volumes("sp-nfs", volumes = {}));
  EXPECT_EQ(volumes.size(), before);
}

TEST_F(Sim_Test, MachineLifecycleSnapshotsAndDevices) {
  // A copy of db-01, which has one VPC interface, plus one classical interface.
  Domain db;
  ASSERT_TRUE(api_.query_domain("vm-db-01", db));
  // The setting is built from the queried machine and gets its own names. Its disks are cleared,
  // so the copy is created without any.
  Domain_Setting setting(db);
  setting.name = "client-copy";
  setting.domain_name = "client-copy";
  setting.disks.clear();
  ASSERT_EQ(setting.bridge_interfaces.size(), 1u);
  ASSERT_EQ(setting.bridge_interfaces[0].network_type, Network_Type::VPC);
  Bridge_Interface_Setting classical;
  classical.network_type = Network_Type::CLASSICAL;
  classical.port_group_id = "pg-mgmt";
  classical.mac = "52:54:00:12:34:56";
  setting.bridge_interfaces.push_back(classical);
  // A third interface of UNKNOWN type is added as well; the two-interface check below shows it is
  // not created.
  Bridge_Interface_Setting unknown = classical;
  unknown.network_type = Network_Type::UNKNOWN;
  unknown.mac = "52:54:00:12:34:57";
  setting.bridge_interfaces.push_back(unknown);
  std::string id;
  ASSERT_TRUE(api_.create_domain(setting, id));
  ASSERT_FALSE(id.empty());
  std::vector<Bridge_Interface> nics;
  ASSERT_TRUE(api_.list_domain_interfaces(id, nics));
  ASSERT_EQ(nics.size(), 2u);  // the classical one in the body, the VPC one added after
  EXPECT_EQ(nics[0].mac, "52:54:00:12:34:56");
  EXPECT_EQ(nics[1].network_type, Network_Type::VPC);

  // Devices and boot order.
  Storage_Volume_Setting vs;
  // The disk is named by pool name and volume name, and a new volume of that capacity is made for
  // it.
  Disk_Setting disk;
  disk.capacity = 1 << 20;
  disk.pool_name = "nfs-share";
  disk.vol_name = "client-copy-disk.qcow2";
  ASSERT_TRUE(api_.add_domain_disk(id, disk));
  std::vector<Disk> disks;
  ASSERT_TRUE(api_.list_domain_disks(id, disks));
  ASSERT_EQ(disks.size(), 1u);
  Boot_Setting boot;
  // The boot entry is built from the disk as listed from the machine, at position 1 of the boot
  // order.
  ASSERT_TRUE(boot.add_device(1, disks[0]));
  ASSERT_TRUE(api_.update_domain_boot(id, boot));
  ASSERT_TRUE(api_.delete_domain_disk(id, disks[0].vol_id, Delete_Disk_Type::DELETE_DISK));
  ASSERT_TRUE(api_.list_domain_disks(id, disks));
  EXPECT_TRUE(disks.empty());

  // Power.
  ASSERT_TRUE(api_.start_domain(id));
  Domain copy;
  ASSERT_TRUE(api_.query_domain(id, copy));
  EXPECT_EQ(copy.status, VM_Status::RUNNING);
  ASSERT_TRUE(api_.reboot_domain(id));
  ASSERT_TRUE(api_.shutdown_domain(id));
  ASSERT_TRUE(api_.start_domain(id));
  ASSERT_TRUE(api_.poweroff_domain(id));
  ASSERT_TRUE(api_.query_domain(id, copy));
  EXPECT_EQ(copy.status, VM_Status::CLOSED);
  // Syncing takes several machine ids in one call.
  ASSERT_TRUE(api_.sync_domains({id, "vm-web-01"}));

  // Snapshots.
  Domain_Snapshot_Setting snap;
  // The second snapshot records the first as its parent. Deleting the child with `false` removes
  // only that one, so "parent" remains.
  snap.name = "parent";
  Domain_Snapshot made;
  ASSERT_TRUE(api_.create_domain_snapshot("vm-web-01", snap, made));
  EXPECT_EQ(made.name, "parent");
  snap.name = "child";
  ASSERT_TRUE(api_.create_domain_snapshot("vm-web-01", snap, made));
  EXPECT_EQ(made.parent_name, "parent");
  std::vector<Domain_Snapshot> snaps;
  ASSERT_TRUE(api_.list_domain_snapshots("vm-web-01", snaps));
  EXPECT_EQ(names_of(snaps, by_name), (std::set<std::string>{"parent", "child"}));
  ASSERT_TRUE(api_.revert_domain_snapshot("vm-web-01", "parent"));
  ASSERT_TRUE(api_.delete_domain_snapshot("vm-web-01", "child", false));
  ASSERT_TRUE(api_.list_domain_snapshots("vm-web-01", snaps));
  EXPECT_EQ(names_of(snaps, by_name), (std::set<std::string>{"parent"}));

  // A snapshot of chosen disks is answered with a task id, and that id is then used to query and
  // to delete the snapshot.
  Custom_Domain_Snapshot_Setting custom;
  custom.snap_disks = {"vol-web-01-sys"};
  std::string task_id;
  ASSERT_TRUE(api_.create_custom_domain_snapshot("vm-web-01", custom, task_id));
  Custom_Domain_Snapshot external;
  ASSERT_TRUE(api_.query_custom_domain_snapshot(task_id, external));
  EXPECT_EQ(external.domain_id, "vm-web-01");
  EXPECT_EQ(external.disk_infos.size(), 1u);
  ASSERT_TRUE(api_.delete_custom_domain_snapshot(task_id));

  // After REMOVE_VM the machine is gone, and the query's Error carries HTTP status 404.
  ASSERT_TRUE(api_.delete_domain(id, Delete_Domain_Type::REMOVE_VM));
  Error err;
  EXPECT_FALSE(api_.query_domain(id, copy, &err));
  EXPECT_EQ(err.status, 404);
}

// The flag travels in a chunked DELETE body; the wire format itself is
// checked in tests/unit/host/http (DeleteWithABodyIsSentChunked).
TEST_F(Sim_Test, DeletingASnapshotWithItsChildrenSendsTheFlagInAChunkedBody) {
  Domain_Snapshot_Setting snap;
  snap.name = "parent";
  Domain_Snapshot made;
  ASSERT_TRUE(api_.create_domain_snapshot("vm-web-01", snap, made));
  snap.name = "child";
  ASSERT_TRUE(api_.create_domain_snapshot("vm-web-01", snap, made));
  // `true` also deletes the children, so deleting "parent" leaves no snapshot at all.
  ASSERT_TRUE(api_.delete_domain_snapshot("vm-web-01", "parent", true));
  std::vector<Domain_Snapshot> snaps;
  ASSERT_TRUE(api_.list_domain_snapshots("vm-web-01", snaps));
  EXPECT_TRUE(snaps.empty()) << "the simulator did not read isDeleteChildren from the chunked body";
}

// Records the back-off delays instead of sleeping them, except that sleep
// number wait_at waits for real until the simulator's task has ended.
class Recording_Service : public API_Service {
 public:
  // The seconds of each back-off sleep, in the order they were asked for.
  std::vector<uint64_t> sleeps;
  // The 1-based number of the sleep that really waits. 0 never matches, because the list already
  // holds at least one entry when it is compared.
  size_t wait_at = 0;
  std::chrono::milliseconds task_time{0};

 protected:
  // Each sleep is recorded instead of slept. Only sleep number wait_at waits task_time plus one
  // second, so the simulator's delayed task has ended before the next poll.
  void sleep_seconds(uint64_t s) override {
    sleeps.push_back(s);
    if (sleeps.size() == wait_at) std::this_thread::sleep_for(task_time + std::chrono::seconds(1));
  }
};

// "/sim/tasks/next" sets up the simulator's next task. Here it ends FAILED with the given message.
TEST_F(Sim_Test, TaskWaiting) {
  // A task that ends FAILED: into the Error, or into the log.
  ASSERT_TRUE(sim_admin("/sim/tasks/next",
                        {{"fail", Value(true)}, {"message", Value("no host resources")}}));
  Error err;
  // With an Error*, status holds the FAILED value of Task::Status, and the message names the task
  // and carries ", code " followed by the simulator's message.
  EXPECT_FALSE(api_.start_domain("vm-legacy-01", &err));
  EXPECT_EQ(err.status, static_cast<int>(Task::Status::FAILED));
  EXPECT_NE(err.message.find("task "), std::string::npos);
  EXPECT_NE(err.message.find(", code no host resources"), std::string::npos) << err.message;
  ASSERT_TRUE(sim_admin("/sim/tasks/next",
                        {{"fail", Value(true)}, {"message", Value("no host resources")}}));
  {
    corvanta::Log_Capture logs;
    EXPECT_FALSE(api_.start_domain("vm-legacy-01"));
    EXPECT_TRUE(logs.contains("Failed to wait task "));
    EXPECT_TRUE(logs.contains(" finish, no host resources.\n")) << logs.all();
  }

  // An unknown status ends the wait with failure and no message.
  Value odd = json_spirit::read_or_throw(
      R"({"id":"t","name":"START_DOMAIN","description":"","code":"c","status":7,"taskDetails":[]})");
  // An answer with status 7, which is not a known status, is served once for any task query.
  ASSERT_TRUE(inject("GET", "/api/notify/tasks/*", 200, odd, 1));
  corvanta::Log_Capture logs;
  EXPECT_FALSE(api_.poweroff_domain("vm-legacy-01"));
  EXPECT_EQ(logs.all(), "");
}

// A task that keeps running is polled at once, then after back-off sleeps
// that double up to a minute and stay there; its end is seen at the next poll.
TEST_F(Sim_Test, LongTaskIsPolledAtLeastOnceAMinute) {
  // The task runs for 2000 ms, and the tenth back-off sleep waits for real.
  Recording_Service service;
  service.task_time = std::chrono::milliseconds(2000);
  service.wait_at = 10;
  ASSERT_TRUE(service.init(client_test::login_info(*sim_)));
  ASSERT_TRUE(sim_admin("/sim/tasks/next",
                        {{"delayMs", Value(static_cast<int64_t>(service.task_time.count()))}}));
  corvanta::Log_Capture logs;
  ASSERT_TRUE(service.start_domain("vm-legacy-01"));
  // Each sleep is twice the previous plus one (0, 1, 3, 7, 15, 31), and the next, 63, is capped at
  // 60. The tenth sleep waits 3 s of real time, past the 2 s task, so the eleventh poll sees the
  // end and no further sleep is recorded.
  EXPECT_EQ(service.sleeps, (std::vector<uint64_t>{0, 1, 3, 7, 15, 31, 60, 60, 60, 60}));
  EXPECT_LE(*std::max_element(service.sleeps.begin(), service.sleeps.end()), 60u);
  // An empty text matches every line, so this fails on any line logged at warning level.
  EXPECT_FALSE(logs.contains("", LM_WARNING)) << logs.all();
  Domain vm;
  // Read through the fixture's own service, a separate login, to see the simulator's state.
  ASSERT_TRUE(api_.query_domain("vm-legacy-01", vm));
  EXPECT_EQ(vm.status, VM_Status::RUNNING);  // the task really ran to its end
}

// An operation that does not read its answer succeeds on a 2xx body that is
// not JSON; one that needs the body fails on it, and so does an error status.
TEST_F(Sim_Test, NonJsonAnswers) {
  Resource_Associated_Tag assoc;
  assoc.resource_id = "vm-legacy-01";
  assoc.resource_name = "legacy-01";
  assoc.resource_type = "VM";
  assoc.tag_ids = {"tag-empty"};
  Domain_Business_Group_Setting group;
  group.name = "Lab";
  Domain vm;
  std::vector<Tag> tags;
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    int status;
    std::function<bool()> call;
    bool ok;
  };
  // Each case injects the text "OK" with the given status on one method and path, then runs the
  // call and compares its result with `ok`.
  const Case cases[] = {
      {"associate_tags", "POST", "/api/tag/tags/batch/associate", 200,
       [&] { return api_.associate_tags({assoc}); }, true},
      {"update_domain_business_group", "POST", "/api/compute/domainBusinessGroups/bg-lab/update",
       200, [&] { return api_.update_domain_business_group("bg-lab", group); }, true},
      {"associate_tags, error status", "POST", "/api/tag/tags/batch/associate", 502,
       [&] { return api_.associate_tags({assoc}); }, false},
      {"query_domain", "GET", "/api/compute/domains/vm-web-01", 200,
       [&] { return api_.query_domain("vm-web-01", vm); }, false},
      {"list_tags", "GET", "/api/tag/tags/list", 200, [&] { return api_.list_tags(tags); }, false},
      {"start_domain (task id)", "PATCH", "/api/compute/domains/vm-legacy-01/act/start", 200,
       [&] { return api_.start_domain("vm-legacy-01"); }, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(inject_text(c.method, c.path, c.status, "OK")) << c.what;
    corvanta::Log_Capture logs;
    EXPECT_EQ(c.call(), c.ok) << c.what << ": " << logs.all();
    // The injected answer has been used up, which shows the call really requested that method and
    // path.
    EXPECT_EQ(pending_faults(), 0u) << c.what << ": the answer was not the injected one";
  }
}

}  // namespace
