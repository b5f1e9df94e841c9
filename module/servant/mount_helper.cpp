#include "module/servant/mount_helper.h"

#include "host/framework/path_conf.h"
#include "host/log.h"
#include "module/velo/check.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

namespace cnware {

namespace {

constexpr mode_t LOCK_FILE_MODE = 0640;
constexpr mode_t LOCK_DIR_MODE = 0750;
constexpr std::chrono::milliseconds LOCK_POLL{50};

// One hold of the lock: the descriptor of the lock file, open only while
// the lock is held (closing it releases the lock).
class Lock_Hold {
 public:
  Lock_Hold() = default;
  ~Lock_Hold() { release(); }
  Lock_Hold(const Lock_Hold&) = delete;
  Lock_Hold& operator=(const Lock_Hold&) = delete;

  // Opens the file and takes the lock without waiting: 0, or the error
  // number (EWOULDBLOCK when another holder has it).
  int try_take(const std::string& path) {
    release();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, LOCK_FILE_MODE);
    if (fd < 0) return errno;
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
    fd_ = fd;
    return 0;
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::string Mount_Helper::lock_path() const {
  return corvanta::Path_Conf(corvanta::Path_Conf::STATE_BASE, false, lock_, LOCK_DIR_MODE).str();
}

bool Mount_Helper::act(const Action& action, const Stop_Predicator& stop) {
  if (!VELO_CHECK_MSG(action, "act is NULL")) return false;
  if (!VELO_CHECK_NOT_EMPTY_STR(lock_)) return false;

  corvanta::Path_Conf path(corvanta::Path_Conf::STATE_BASE, true, lock_, LOCK_DIR_MODE);
  time_t start = time(nullptr);
  auto started = std::chrono::steady_clock::now();  // immune to clock changes
  Lock_Hold hold;
  for (int err = hold.try_take(path.str()); err != 0;) {
    if (err != EWOULDBLOCK) {
      errno = err;
      VLOG_ERROR("Unknown error to acquire process lock: %m.\n");
      return false;
    }
    if (stop && stop()) {
      VLOG_WARNING("Stop to acquire process lock.\n");
      return false;
    }
    auto waited = std::chrono::steady_clock::now() - started;
    if (retry_timeout_ != 0 && waited > std::chrono::seconds(retry_timeout_)) {
      VLOG_ERROR("Timeout(%Q) to acquire process lock, start from %Q.\n", retry_timeout_,
                 static_cast<uint64_t>(start));
      return false;
    }
    // The retry interval passes with the lock tried every LOCK_POLL, so a
    // freed lock is taken at once: waiters that slept whole intervals woke
    // in step and took turns only once per interval.
    auto round_end = std::chrono::steady_clock::now() + std::chrono::seconds(retry_interval_);
    do {
      auto left = round_end - std::chrono::steady_clock::now();
      if (left > std::chrono::steady_clock::duration::zero())
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, LOCK_POLL));
      err = hold.try_take(path.str());
    } while (err == EWOULDBLOCK && std::chrono::steady_clock::now() < round_end);
  }
  return action();
}

}  // namespace cnware
