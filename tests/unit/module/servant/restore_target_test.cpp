// Where a backed-up disk is restored (the policy for each kind of restore
// entry) and which stored pieces a disk restore writes, in which order.
#include "module/servant/disk_restore.h"
#include "module/servant/general_disk_restore.h"
#include "module/servant/rbd_disk_restore.h"
#include "module/servant/vm_restore.h"
#include "module/servant/vol_selector.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

using namespace cnware;

namespace {

// Only id and type are set; the tests below need nothing else from a pool.
Storage_Pool pool(const std::string& id, Storage_Pool::Type type) {
  Storage_Pool p;
  p.id = id;
  p.type = type;
  return p;
}

// Makes a source disk of 1 MiB on the given pool.
CNware_Backup_Set::Disk disk(const std::string& vol_id, const std::string& pool_id) {
  CNware_Backup_Set::Disk d;
  d.vol_id = vol_id;
  d.storage_pool_id = pool_id;
  d.size = 1 << 20;
  return d;
}

// Without a target, tgt stays unset, which the no-target cases of the policy table rely on; with
// one, it points at local pool "p".
Volume_Entry volume_entry(const std::string& src, bool with_target) {
  Volume_Entry v;
  v.src_id = src;
  if (with_target) {
    Target_Volume t;
    t.storage_pool_id = "p";
    t.storage_pool_type = Storage_Pool::Type::LOCAL;
    v.tgt = t;
  }
  return v;
}

}  // namespace

TEST(VolSelector, PolicyByEntryTargetMachineAndPool) {
  // "sp-gone" is left out of the cache on purpose, so one case meets a pool that is not known.
  Storage_Pool_Cache pools{{"sp-local", pool("sp-local", Storage_Pool::Type::LOCAL)},
                           {"sp-ceph", pool("sp-ceph", Storage_Pool::Type::DISTRIBUTE)}};
  // NONE means make_selector returns an empty pointer, so the disk gets no restore target.
  enum Want { NONE, OVERWRITE, SOURCE, CUSTOM };
  struct Case {
    const char* what;
    const char* pool;
    std::vector<Volume_Entry> volumes;
    bool origin;
    Want want;
  };
  // Read from the table: with no entries the target machine alone decides; an entry with a target
  // is custom; an entry without one decides by machine and pool type; an entry for another disk
  // gives nothing.
  const Case cases[] = {
      {"no volume entries, onto itself", "sp-local", {}, true, OVERWRITE},
      {"no volume entries, onto another machine", "sp-ceph", {}, false, SOURCE},
      {"entry with a target", "sp-ceph", {volume_entry("vol-1", true)}, true, CUSTOM},
      {"entry without target, another machine",
       "sp-local",
       {volume_entry("vol-1", false)},
       false,
       NONE},
      {"entry without target, itself, local pool",
       "sp-local",
       {volume_entry("vol-1", false)},
       true,
       SOURCE},
      {"entry without target, itself, Ceph pool",
       "sp-ceph",
       {volume_entry("vol-1", false)},
       true,
       OVERWRITE},
      {"entry without target, itself, unknown pool",
       "sp-gone",
       {volume_entry("vol-1", false)},
       true,
       NONE},
      {"disk named by no entry", "sp-local", {volume_entry("vol-2", true)}, true, NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restore_Entry entry;
    entry.volumes = c.volumes;
    // The source disk is always vol-1; only its pool changes from case to case.
    CNware_Backup_Set::Disk src = disk("vol-1", c.pool);
    auto s = Vol_Selector::make_selector(pools, src, entry, c.origin);
    switch (c.want) {
      case NONE:
        EXPECT_FALSE(s);
        break;
      case OVERWRITE:
        ASSERT_TRUE(s);
        // typeid of *s is the exact dynamic type, so a class derived from the expected one would
        // fail the check.
        EXPECT_EQ(typeid(Overwrite), typeid(*s));
        break;
      case SOURCE:
        ASSERT_TRUE(s);
        EXPECT_EQ(typeid(Source_Create), typeid(*s));
        break;
      case CUSTOM:
        ASSERT_TRUE(s);
        EXPECT_EQ(typeid(Custom_Create), typeid(*s));
        break;
    }
  }
  // The new name is "Corvanta-restore-", the volume id, "-" and the stamp.
  EXPECT_EQ("Corvanta-restore-vol-1-1700000000",
            Vol_Selector::new_volume_name("vol-1", 1700000000));
}

class DiskRestorePieces : public ::testing::Test {
 protected:
  // Default params and an empty entry; sp-local is NFS here, not LOCAL, so the strategy test sees
  // a non-Ceph pool type other than local.
  DiskRestorePieces() : restore_(params(), Restore_Entry()) {
    restore_.pool_cache()["sp-local"] = pool("sp-local", Storage_Pool::Type::NFS);
    restore_.pool_cache()["sp-ceph"] = pool("sp-ceph", Storage_Pool::Type::DISTRIBUTE);
  }

  static Restore_Params params() {
    Restore_Params p;
    return p;
  }

  // Each set has one storage carrying pool_uuid, and each piece belongs to object (vol-1 by
  // default).
  static CNware_Backup_Set set(const std::string& uri, const std::string& pool_uuid,
                               std::vector<std::pair<std::string, uint64_t>> pieces,
                               const std::string& object = "vol-1") {
    CNware_Backup_Set s;
    s.uri = uri;
    s.add_storage(pool_uuid, 0, json_spirit::Object());
    for (auto& p : pieces) {
      corvanta::Backup_Piece piece;
      piece.path = p.first;
      piece.size = p.second;
      piece.object = object;
      s.pieces.push_back(piece);
    }
    return s;
  }

  // make returns null for a pool missing from the cache, so the source disk is set only on a
  // restore that was made.
  std::unique_ptr<Disk_Restore> make(const std::string& pool_id, const std::string& vol_id) {
    Storage_Volume v;
    v.id = vol_id;
    v.storage_pool_id = pool_id;
    auto d = Disk_Restore::make(restore_, v);
    if (d) d->set_source_disk(disk("vol-1", "sp-local"));
    return d;
  }

  VM_Restore restore_;
};

TEST_F(DiskRestorePieces, StrategyByPoolType) {
  // A DISTRIBUTE pool yields the RBD strategy, NFS the general one, and an unknown pool none at
  // all.
  EXPECT_TRUE(dynamic_cast<RBD_Disk_Restore*>(make("sp-ceph", "v").get()));
  EXPECT_TRUE(dynamic_cast<General_Disk_Restore*>(make("sp-local", "v").get()));
  EXPECT_FALSE(make("sp-unknown", "v"));
  // A restore is an overwrite when the target volume is the source disk's own volume, vol-1.
  EXPECT_TRUE(make("sp-local", "vol-1")->is_overwrite());
  EXPECT_FALSE(make("sp-local", "vol-9")->is_overwrite());
}

TEST_F(DiskRestorePieces, LastSetOnlyAndWholeChain) {
  std::vector<CNware_Backup_Set> chain = {
      set("u", "pool-a", {{"a", 10}, {"b", 20}}),
      set("w", "pool-b", {{"c", 0}, {"d", 5}}),
  };
  // A copy of piece a in the second set, marked as another disk's, must be left out when pieces
  // are collected for vol-1.
  chain[1].pieces.push_back(chain[0].pieces[0]);
  chain[1].pieces.back().object = "vol-other";  // another disk's piece

  auto whole = make("sp-local", "vol-9");
  Disk_Restore::Pieces pieces;
  // false collects the whole chain: remote_path is the set's uri, "/" and the piece path; index
  // counts across all sets; bset_order is the set's place in the chain.
  ASSERT_TRUE(whole->collect_pieces(chain, pieces, false));
  ASSERT_EQ(3u, pieces.size()) << "the empty piece of the second set is left out";
  const char* paths[] = {"u/a", "u/b", "w/d"};
  const unsigned orders[] = {0, 0, 1};
  const char* pools[] = {"pool-a", "pool-a", "pool-b"};
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(paths[i], pieces[i]->remote_path);
    EXPECT_EQ(i, pieces[i]->index);
    EXPECT_EQ(orders[i], pieces[i]->bset_order);
    EXPECT_EQ(pools[i], pieces[i]->pool_uuid);
  }
  // 35 is 10 + 20 + 5, the sizes of the pieces collected.
  EXPECT_EQ(35u, whole->set_disk_size());
  EXPECT_FALSE(whole->is_completed());

  auto last = make("sp-local", "vol-8");
  Disk_Restore::Pieces only;
  // true takes only the last set, whose bset_order then counts from 0; here its disk size is 0 + 5
  // = 5.
  ASSERT_TRUE(last->collect_pieces(chain, only, true));
  ASSERT_EQ(2u, only.size()) << "a last-set-only collection keeps the empty piece";
  EXPECT_EQ("w/c", only[0]->remote_path);
  EXPECT_EQ(0u, only[1]->bset_order);
  EXPECT_EQ(5u, last->set_disk_size());
}

TEST_F(DiskRestorePieces, AJobPoolReplacesTheSetsPool) {
  Restore_Params p;
  p.pool_uuid = "chosen";
  // A pool uuid in the job's params wins; without one, the uuid recorded in the storages is
  // returned, and here only the second storage has one.
  VM_Restore restore(p, Restore_Entry());
  std::vector<corvanta::Backup_Set_Storage> storages(2);
  storages[1].pool_uuid = "recorded";
  EXPECT_EQ("chosen", restore.get_pool_uuid(storages));
  EXPECT_EQ("recorded", restore_.get_pool_uuid(storages));
}
