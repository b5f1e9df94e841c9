/*
 * Gives the agent its API token at a path. An existing regular file has its mode cut to 0600 when
 * group or others had any bit, then is read with read_agent_token and never replaced. A missing
 * file gets AGENT_TOKEN_BYTES kernel random bytes, written as lowercase hex and a newline,
 * atomically, with mode 0600. Both secret buffers are wiped whatever the write's outcome.
 */
#include "apps/agent/api_token.h"

#include "host/framework/file_util.h"
#include "host/framework/global_json_rpc.h"
#include "host/log.h"

#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace corvanta {

namespace {

// n random bytes from the kernel; false when it cannot give them.
bool random_bytes(unsigned char* out, size_t n, std::string& error) {
  size_t done = 0;
  // getrandom may return fewer bytes than asked, so it is called until all n are filled; an EINTR
  // is retried, and any other error or a zero return ends the loop.
  while (done < n) {
    ssize_t r = getrandom(out + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      error = std::string("no random bytes from the kernel: ") + strerror(errno);
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool ensure_api_token(const std::string& path, json_spirit::Secure_String& token,
                      std::string& error) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link at path fails the regular-file check.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      error = "the agent's token " + path + " is not a regular file";
      return false;
    }
    // Any group or other bit counts: 0644 & 077 is 044, so the file is made 0600.
    if ((st.st_mode & 077) != 0) {
      VLOG_WARNING("The agent's token '%s' was readable by others; mode set to 0600\n",
                   path.c_str());
      if (chmod(path.c_str(), 0600) != 0) {
        error = "cannot make the agent's token " + path + " private: " + strerror(errno);
        return false;
      }
    }
    if (read_agent_token(path, token, error)) return true;
    error += "; remove it to make a new one (clients read the new one)";
    return false;
  }
  unsigned char bytes[AGENT_TOKEN_BYTES];
  if (!random_bytes(bytes, sizeof bytes, error)) return false;
  static const char HEX[] = "0123456789abcdef";
  char text[2 * AGENT_TOKEN_BYTES + 1];
  for (size_t i = 0; i < sizeof bytes; ++i) {
    // High nibble first: byte 0xA3 becomes "a3", so the hex text is twice the byte count.
    text[2 * i] = HEX[bytes[i] >> 4];
    text[2 * i + 1] = HEX[bytes[i] & 15];
  }
  text[2 * AGENT_TOKEN_BYTES] = '\n';
  // The file holds the trailing newline (sizeof text is 2N+1), but the token gets only the 2N hex
  // characters.
  bool written = write_file_atomic(path, std::string_view(text, sizeof text), 0600);
  if (written) token.assign(text, 2 * AGENT_TOKEN_BYTES);
  OPENSSL_cleanse(bytes, sizeof bytes);
  OPENSSL_cleanse(text, sizeof text);
  if (!written) {
    error = "cannot write the agent's token " + path;
    return false;
  }
  VLOG_INFO("Made the agent's API token in '%s'\n", path.c_str());
  return true;
}

}  // namespace corvanta
