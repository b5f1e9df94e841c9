/*
 * Maps each URI_Type to a path template and fills the template's {name} placeholders from a
 * parameter map. The table is indexed by URI_Type, so its order must follow the enum's order. It
 * holds URI_TYPE_COUNT slots.
 */
#include "module/client/uri.h"

#include "module/velo/check.h"

namespace cnware {

// Some paths appear twice, so two URI_Type values can share one path. Inserting or removing an
// entry shifts every later type onto the wrong path.
const char* const URI_LIST[URI_TYPE_COUNT] = {
    "/api/identity/about/us/product",
    "/api/identity/users",
    "/api/identity/roles/{roleId}",
    "/api/compute/pools",
    "/api/compute/pools/{poolId}",
    "/api/compute/clusters/lists",
    "/api/compute/clusters/{clusterId}",
    "/api/compute/stat/resources/cluster/{clusterId}",
    "/api/compute/hosts",
    "/api/compute/hosts/{hostId}",
    "/api/compute/hosts/{hostId}/freeMemory",
    "/api/compute/stat/resources/host/{hostId}",
    "/api/compute/hosts/{hostId}/portGroups/v2",
    "/api/compute/domains",
    "/api/compute/domains/{domainId}",
    "/api/compute/domains/chk/unique",
    "/api/compute/domains",
    "/api/compute/domains/{domainId}/{delete_type}",
    "/api/compute/domains/{domainId}/boot",
    "/api/compute/domains/{domainId}/domainDiskInfo",
    "/api/compute/domains/{domainId}/devices/disk",
    "/api/compute/domains/{domainId}/vols/{volId}/deleteType/{deleteType}",
    "/api/compute/domains/{domainId}/domainInterfaceInfo",
    "/api/compute/domains/{domainId}/devices/interface",
    "/api/compute/domains/{domainId}/act/start",
    "/api/compute/domains/{domainId}/act/shutdown",
    "/api/compute/domains/{domainId}/act/destroy",
    "/api/compute/domains/{domainId}/act/reboot",
    "/api/compute/domains/health",
    "/api/compute/domains/{domainId}/snapshots",
    "/api/compute/domains/{domainId}/snapshots",
    "/api/compute/domains/{domainId}/snapshots/{snapshotName}",
    "/api/compute/domains/{domainId}/snapshots/{snapshotName}",
    "/api/compute/domains/{domainId}/snapshots/{snapshotName}/act/revert",
    "/api/compute/custom/domains/{domainId}/snapshots",
    "/api/compute/custom/domainBackup/{taskId}",
    "/api/compute/custom/domains/del/snapshot/{taskId}",
    "/api/storage/storagePools/{storagePoolId}/storageVolumes",
    "/api/storage/storagePools/{storagePoolId}/storageVolume",
    "/api/storage/storageVolumes/{volId}",
    "/api/storage/storageVolumes/{volId}/delete",
    "/api/storage/storagePools/{storagePoolId}/batchDelStorageVolumes",
    "/api/storage/storagePools",
    "/api/storage/storagePools/{storagePoolId}",
    "/api/storage/stores",
    "/api/storage/stores/{storeId}",
    "/api/storage/stores/rbd",
    "/api/storage/stores/ipSan",
    "/api/storage/stores/resources",
    "/api/storage/resources/{resourceId}",
    "/api/tag/tags/list",
    "/api/tag/tags/associate",
    "/api/tag/tags/{tagId}/associate",
    "/api/tag/tags/batch/associate",
    "/api/compute/domainBusinessGroups/tree",
    "/api/compute/domainBusinessGroups/{domainBusinessGroupId}/domains",
    "/api/compute/domainBusinessGroups/{domainBusinessGroupId}/update",
    "/api/identity/secrets",
    "/api/notify/tasks/{taskId}/info",
};

std::string generate_uri(URI_Type type, const std::map<std::string, std::string>& params) {
  // An out-of-range type yields an empty string instead of a path.
  if (!VELO_CHECK_MSG(type >= 0 && type < URI_TYPE_COUNT, "type is out of range")) return {};
  std::string uri = URI_LIST[type];
  // Each parameter replaces only the first occurrence of its placeholder. Parameters with no
  // placeholder are ignored, and placeholders with no parameter stay as they are. Example:
  // "/api/storage/storageVolumes/{volId}" with {"volId": "v1"} becomes
  // "/api/storage/storageVolumes/v1".
  for (auto& p : params) {
    std::string placeholder = "{" + p.first + "}";
    size_t at = uri.find(placeholder);
    // The value is inserted verbatim, with no escaping.
    if (at != std::string::npos) uri.replace(at, placeholder.size(), p.second);
  }
  return uri;
}

}  // namespace cnware
