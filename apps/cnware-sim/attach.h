// Block devices for volumes attached to the agent machine: as root a loop
// device over the volume file (losetup), otherwise a symbolic link under
// /dev/shm/cnware-sim/. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cnware_sim {

class Block_Attacher {
 public:
  Block_Attacher();
  ~Block_Attacher() { release_all(); }
  // Gives the device name to report as the disk's "dev": "loop3" for a loop
  // device, the full link path otherwise. key identifies the attachment.
  bool attach(const std::string& key, const std::string& file, std::string& dev, std::string& err);
  bool detach(const std::string& key, std::string& err);
  void release_all();
  bool uses_loop() const { return root_; }

 private:
  bool root_;
  std::mutex mu_;
  std::map<std::string, std::string> devs_;  // key -> full device path
};

// Runs a program (no shell), returns its exit status and standard output.
int run_program(const std::vector<std::string>& argv, std::string& out);

}  // namespace cnware_sim
