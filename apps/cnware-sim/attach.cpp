/*
 * Gives each volume file a block device path for the agent machine and maps the attachment key to
 * that path so it can be undone later. As root, attach runs losetup through run_program, first
 * with direct I/O and then without, and keeps the /dev/ path it prints. Otherwise attach makes a
 * symbolic link named after the process id and the key. detach and release_all undo each entry the
 * way the constructor chose, and release_all empties the map under the lock before doing the slow
 * undo steps outside it.
 */
#include "apps/cnware-sim/attach.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace cnware_sim {

// Output is collected through a pipe whose write end becomes the child's standard output; standard
// input and standard error are inherited. Returns the exit status, or -1 when the pipe or the
// spawn fails or the child ends by a signal.
int run_program(const std::vector<std::string>& argv, std::string& out) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return -1;
  }
  // Reads until end of file, which comes only once every write end is closed: the parent's was
  // closed above and the child's closes when it exits. A read interrupted by a signal is retried.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The choice between loop devices and links is fixed here from the effective user id, and every
// later call follows it.
Block_Attacher::Block_Attacher() : root_(::geteuid() == 0) {}

bool Block_Attacher::attach(const std::string& key, const std::string& file, std::string& dev,
                            std::string& err) {
  std::lock_guard<std::mutex> lock(mu_);
  // A key holds one attachment at a time; a second attach with the same key fails and leaves the
  // first in place.
  if (devs_.count(key)) return err = "already attached", false;
  std::string full;
  if (root_) {
    std::string out;
    // Direct I/O to the volume file, as a virtual disk of a real platform
    // reads its storage: the device's page cache is the only one. A file
    // system without direct I/O gets a plain loop device.
    int rc = run_program({"losetup", "--find", "--show", "--direct-io=on", file}, out);
    // A non-zero exit, for example from a file system that refuses direct I/O, retries once
    // without the option after dropping any partial output.
    if (rc != 0) {
      out.clear();
      rc = run_program({"losetup", "--find", "--show", file}, out);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (rc != 0 || out.rfind("/dev/", 0) != 0)
      return err = "losetup failed for " + file + " (exit " + std::to_string(rc) + ")", false;
    full = out;
    // The reported name drops "/dev/": "/dev/loop3" gives "loop3", while the map keeps the full
    // path for detaching.
    dev = out.substr(5);
  } else {
    std::string dir = "/dev/shm/cnware-sim";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The process id keeps links of separate simulator processes apart: pid 4242 and key "v1" give
    // /dev/shm/cnware-sim/4242-v1. Any old link of that name is unlinked first, because symlink
    // fails when the path exists.
    full = dir + "/" + std::to_string(::getpid()) + "-" + key;
    ::unlink(full.c_str());
    if (::symlink(file.c_str(), full.c_str()) != 0)
      return err = std::string("symlink failed: ") + std::strerror(errno), false;
    dev = full;
  }
  devs_[key] = full;
  return true;
}

bool Block_Attacher::detach(const std::string& key, std::string& err) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devs_.find(key);
  // An unknown key counts as already detached, so a repeated detach is not an error.
  if (it == devs_.end()) return true;
  if (root_) {
    std::string out;
    int rc = run_program({"losetup", "--detach", it->second}, out);
    // On failure the entry stays in the map, so a later detach or release_all tries again.
    if (rc != 0) return err = "losetup --detach " + it->second + " failed", false;
  } else {
    ::unlink(it->second.c_str());
  }
  devs_.erase(it);
  return true;
}

void Block_Attacher::release_all() {
  std::map<std::string, std::string> devs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping under the lock empties the map at once; the losetup runs below then happen without
    // holding the mutex.
    devs.swap(devs_);
  }
  for (auto& kv : devs) {
    std::string out;
    if (root_)
      run_program({"losetup", "--detach", kv.second}, out);
    else
      ::unlink(kv.second.c_str());
  }
}

}  // namespace cnware_sim
