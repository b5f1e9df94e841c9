/*
 * Checks and answers JSON-RPC 2.0 requests, logs them with secrets masked, and runs handlers on
 * one process-wide worker pool. JSON_RPC_Thread_Pool_Handler_Impl::handle queues a job; a worker
 * then locks the weak channel, calls handle_request and, in RSP mode, sends an internal error if
 * the handler failed without replying. Sync_JSON_RPC_Channel lets a caller block in wait until the
 * first reply arrives. open must come before schedule; close lets the workers drain the queue,
 * then joins them.
 */
#include "host/framework/json_rpc.h"

#include "host/log.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace corvanta {

using json_spirit::Object;
using json_spirit::Value;

namespace {
// Key names that hold secrets: passwords, secrets, tokens, sessions and
// keys ("key", "access_key", "accessKey", ...), in any case.
bool secret_key(const std::string& name) {
  // Lowercased so matching ignores case: "accessKey" becomes "accesskey", which ends with "key"
  // and counts as secret.
  std::string n;
  for (char c : name) n += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  auto ends_with = [&n](const char* tail) {
    size_t t = strlen(tail);
    return n.size() >= t && n.compare(n.size() - t, t, tail) == 0;
  };
  return n.find("password") != std::string::npos || n.find("passwd") != std::string::npos ||
         n.find("secret") != std::string::npos || n.find("token") != std::string::npos ||
         n.find("session") != std::string::npos || ends_with("key");
}

// A secret member's whole value, even a nested object, becomes "***" and is not descended into;
// other members and array elements are walked depth first.
void redact(Value& v) {
  if (v.type() == json_spirit::obj_type) {
    for (auto& item : v.get_obj()) {
      if (secret_key(item.first))
        item.second = "***";
      else
        redact(item.second);
    }
  } else if (v.type() == json_spirit::array_type) {
    for (auto& e : v.get_array()) redact(e);
  }
}
}  // namespace

std::string redacted_json_text(const Value& value) {
  Value copy = value;
  redact(copy);
  return json_spirit::write(copy, json_spirit::MASK_SECRETS);
}

bool check_json_rpc_request(const Value& value, const Object*& request, const std::string*& method,
                            Value& reply_id) {
  // Every output is cleared first, so on a false return request and method are null.
  request = nullptr;
  method = nullptr;
  reply_id = Value::null;
  if (value.type() != json_spirit::obj_type) return false;
  const Object& req = value.get_obj();
  const Value* id = json_spirit::object_get_value(req, "id");
  bool id_ok = !id || id->type() == json_spirit::str_type || id->type() == json_spirit::int_type ||
               id->type() == json_spirit::real_type || id->is_null();
  // The id is kept even when the request is rejected below, so the caller can still address its
  // error reply.
  if (id && id_ok) reply_id = *id;
  const std::string* version = json_spirit::object_get_str(req, "jsonrpc");
  const std::string* name = json_spirit::object_get_str(req, "method");
  const Value* params = json_spirit::object_get_value(req, "params");
  // Needs "jsonrpc" to be exactly "2.0", a string "method", and "params", if present, to be an
  // object or array.
  if (!id_ok || !version || *version != "2.0" || !name ||
      (params && params->type() != json_spirit::obj_type &&
       params->type() != json_spirit::array_type))
    return false;
  request = &req;
  method = name;
  return true;
}

const Value& json_rpc_id(const Object& request) {
  const Value* id = json_spirit::object_get_value(request, "id");
  return id ? *id : Value::null;
}

Object JSON_RPC_Response::to_object() const {
  Object o;
  o.set("jsonrpc", "2.0");
  o.set("result", result_);
  o.set("id", id_);
  return o;
}

Object json_rpc_error_object(int code, const Value& id, const char* message, const Value* data) {
  Object err;
  err.set("code", code);
  err.set("message", message ? message : "");
  if (data) err.set("data", *data);
  Object o;
  o.set("jsonrpc", "2.0");
  o.set("error", std::move(err));
  o.set("id", id);
  return o;
}

int JSON_RPC_Channel::send(const JSON_RPC_Response& response) {
  return send_object(response.to_object());
}

int JSON_RPC_Channel::send_error(int code, const Value& id, const char* message,
                                 const Value* data) {
  return send_object(json_rpc_error_object(code, id, message, data));
}

// Null both when the channel is destroyed and when its requester is gone, so callers need only one
// test.
JSON_RPC_Channel_Ptr lock_requester(const JSON_RPC_Channel_Weak& channel) {
  JSON_RPC_Channel_Ptr ch = channel.lock();
  if (ch && ch->requester_gone()) ch.reset();
  return ch;
}

int Sync_JSON_RPC_Channel::send_object(Object reply) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first reply is stored; a later one, or any reply after abandon, returns -1.
    if (replied_ || abandoned_) return -1;
    replied_ = true;
    reply_ = std::move(reply);
  }
  cond_.notify_all();
  return 0;
}

bool Sync_JSON_RPC_Channel::replied() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return replied_;
}

bool Sync_JSON_RPC_Channel::requester_gone() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_) return true;
  }
  // gone_ runs without mutex_ held, so it may call back into this channel without deadlock.
  return gone_ && gone_();
}

void Sync_JSON_RPC_Channel::abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  abandoned_ = true;
}

bool Sync_JSON_RPC_Channel::wait(Object& reply, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // With gone_ the wait is cut into 100 ms slices to poll the requester, e.g. about ten polls in a
  // 1000 ms limit; without it one slice spans the whole limit.
  const auto slice = std::chrono::milliseconds(gone_ ? 100 : limit.count());
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (replied_) break;
    if (now >= end) return false;
    cond_.wait_until(lock, std::min(end, now + slice), [this] { return replied_; });
    if (replied_) break;
    if (gone_) {
      lock.unlock();
      bool gone = gone_();
      lock.lock();
      // replied_ is checked again after relocking, since a reply may have come while gone_ ran.
      if (gone && !replied_) return false;
    }
  }
  reply = reply_;
  return true;
}

int JSON_RPC_Handler::init(int, ACE_TCHAR*[]) {
  return 0;
}

int JSON_RPC_Handler::fini() {
  return 0;
}

int JSON_RPC_Handler::handle(const JSON_RPC_Channel_Ptr& channel,
                             const JSON_RPC_Object_Ptr& object) {
  if (!object) return -1;
  return handle_object(channel, *object);
}

int JSON_RPC_Handler::handle_object(const JSON_RPC_Channel_Weak& channel, const Object& object) {
  JSON_RPC_Channel_Ptr ch = lock_requester(channel);
  if (!ch) {
    VLOG_ERROR("Abort handling JSON-RPC request, requester has gone.\n");
    return -1;
  }
  return handle_request(ch.get(), object);
}

int JSON_RPC_Handler::handle_request(JSON_RPC_Channel* channel, const Object& request) {
  if (!channel) return -1;
  // Default for unhandled methods: a "Method not found" error carrying the request's id.
  return channel->send_error(JSON_RPC_METHOD_NOT_FOUND, json_rpc_id(request), "Method not found",
                             nullptr);
}

namespace {
std::mutex pool_mutex;
JSON_RPC_Thread_Pool* pool_ = nullptr;
}  // namespace

JSON_RPC_Thread_Pool* JSON_RPC_Thread_Pool::instance() {
  std::lock_guard<std::mutex> lock(pool_mutex);
  return pool_;
}

int JSON_RPC_Thread_Pool::open(size_t threads, size_t capacity) {
  std::lock_guard<std::mutex> lock(pool_mutex);
  // A second open returns 0 and changes nothing; a capacity of 0 becomes 1.
  if (pool_) return 0;
  auto* pool = new JSON_RPC_Thread_Pool(capacity ? capacity : 1);
  try {
    for (size_t i = 0; i < threads; ++i) pool->threads_.emplace_back([pool] { pool->run(); });
  } catch (const std::exception& e) {
    VLOG_ERROR("Failed to start JSON-RPC worker threads: %s\n", e.what());
  }
  pool_ = pool;
  // The pool stays installed with any threads that did start; open fails only when threads were
  // asked for and none started.
  return pool->threads_.empty() && threads ? -1 : 0;
}

void JSON_RPC_Thread_Pool::close() {
  JSON_RPC_Thread_Pool* pool;
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    // Clearing the global first makes instance() return null before shutdown begins.
    pool = pool_;
    pool_ = nullptr;
  }
  if (!pool) return;
  {
    std::lock_guard<std::mutex> lock(pool->mutex_);
    pool->closed_ = true;
  }
  pool->not_empty_.notify_all();
  pool->not_full_.notify_all();
  // Workers return only once the queue is empty, so queued jobs still run before the pool is
  // deleted.
  for (auto& t : pool->threads_) t.join();
  delete pool;
}

int JSON_RPC_Thread_Pool::schedule(std::function<void()> job, const ACE_Time_Value* timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (threads_.empty() || closed_) {
    VLOG_ERROR("No active worker thread!\n");
    return -1;
  }
  auto room = [this] { return closed_ || queue_.size() < capacity_; };
  // A full queue fails at once without a timeout; with one, the caller waits up to timeout->msec()
  // ms for room.
  bool ok = room() ||
            (timeout && not_full_.wait_for(lock, std::chrono::milliseconds(timeout->msec()), room));
  if (!ok || closed_) {
    // ESHUTDOWN means the pool is closing, EWOULDBLOCK that the queue stayed full.
    errno = closed_ ? ESHUTDOWN : EWOULDBLOCK;
    VLOG_ERROR("Failed to schedule task, errno=%d, %m\n", errno);
    return -1;
  }
  queue_.push_back(std::move(job));
  lock.unlock();
  not_empty_.notify_one();
  return 0;
}

void JSON_RPC_Thread_Pool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      not_empty_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      // The wait ends on an empty queue only after close, so this is the worker's exit.
      if (queue_.empty()) return;  // closed and drained
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    not_full_.notify_one();
    try {
      // Exceptions are caught and logged so a failing job does not end the worker.
      job();
    } catch (const std::exception& e) {
      VLOG_ERROR("JSON-RPC job failed: %s\n", e.what());
    } catch (...) {
      VLOG_ERROR("JSON-RPC job failed with an unknown exception\n");
    }
  }
}

int JSON_RPC_Thread_Pool_Handler_Impl::handle(const JSON_RPC_Channel_Ptr& channel,
                                              const JSON_RPC_Object_Ptr& object) {
  JSON_RPC_Thread_Pool* pool_ = JSON_RPC_Thread_Pool::instance();
  if (!pool_) {
    VLOG_EMERGENCY("Unexpected error in %N:%l, pool_ is NULL:\n%?\n");
    return -1;
  }
  JSON_RPC_Thread_Pool_Handler job{this, channel, object};
  // time_limit_ bounds the wait for queue room; on failure the request is logged with secrets
  // masked.
  if (pool_->schedule([job]() mutable { job.run(); }, &time_limit_) != 0) {
    std::string text = object ? redacted_json_text(Value(*object)) : "null";
    VLOG_ERROR("Failed to schedule handling of JSON-RPC %s into thread pool queue.\n",
               text.c_str());
    return -1;
  }
  return 0;
}

void JSON_RPC_Thread_Pool_Handler::run() {
  if (!object) return;
  int rc = handler->handle_object(channel, *object);
  // Only a negative rc in RSP mode gets an automatic reply; otherwise replying is left to the
  // handler.
  if (rc >= 0 || handler->mode() != JSON_RPC_Thread_Pool_Handler_Impl::RSP) return;
  JSON_RPC_Channel_Ptr ch = lock_requester(channel);
  // Skipped when the requester is gone or the handler has already replied.
  if (ch && !ch->replied())
    ch->send_error(JSON_RPC_INTERNAL_ERROR, json_rpc_id(*object), "Internal error", nullptr);
}

}  // namespace corvanta
