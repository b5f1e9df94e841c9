// JSON-RPC 2.0 on the host: replies, channels, handlers and the worker pool.
//
// A request is a JSON object {"jsonrpc": "2.0", "method", "params", "id"}.
// A handler gets it with the channel to answer on; it answers once, with a
// response (kind 3, a result) or an error (kind 4, code and message).
//
// The requester holds the channel; a handler gets a weak reference to it
// (JSON_RPC_Channel_Weak). The requester has gone when that reference has
// expired (the requester dropped its channel: it stopped waiting) or when
// the channel says so (requester_gone(): for example the HTTP client closed
// its connection). lock_requester() tells both at once; the default
// handle_object() uses it and drops the request of a requester that has
// gone, logging "Abort handling JSON-RPC request, requester has gone.". A
// long handler may check requester_gone() on the way and stop early.
// Handlers are service objects (service_loader.h) shared by every request:
// they must be thread-safe. Thread-pool handlers queue each request on the
// process's JSON_RPC_Thread_Pool and answer on a pool thread.
#pragma once

#include "json/value.h"

#include <ace/Service_Object.h>
#include <ace/Time_Value.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta {

enum JSON_RPC_Kind {
  JSON_RPC_REQUEST = 1,
  JSON_RPC_NOTIFICATION = 2,
  JSON_RPC_RESPONSE = 3,
  JSON_RPC_ERROR = 4
};

constexpr int JSON_RPC_PARSE_ERROR = -32700;
constexpr int JSON_RPC_INVALID_REQUEST = -32600;
constexpr int JSON_RPC_METHOD_NOT_FOUND = -32601;
constexpr int JSON_RPC_INVALID_PARAMS = -32602;
constexpr int JSON_RPC_INTERNAL_ERROR = -32603;

// JSON text for logs: values under keys naming a password, secret, token or
// session, or ending in "key" (any case: "key", "access_key", "accessKey"),
// and every secure string, are shown as "***".
std::string redacted_json_text(const json_spirit::Value& value);

// Checks that value is a JSON-RPC 2.0 request or notification: an object
// with "jsonrpc": "2.0", a string "method", "params" absent or structured,
// and an "id" that is absent, null, a number or a string. True with request
// and method pointing into value; false otherwise. Either way reply_id gets
// the id to answer with (null when absent or itself invalid).
bool check_json_rpc_request(const json_spirit::Value& value, const json_spirit::Object*& request,
                            const std::string*& method, json_spirit::Value& reply_id);

// The request's "id", null when absent.
const json_spirit::Value& json_rpc_id(const json_spirit::Object& request);

// A successful reply to one request.
class JSON_RPC_Response {
 public:
  explicit JSON_RPC_Response(const json_spirit::Object& request) : id_(json_rpc_id(request)) {}
  int kind() const { return JSON_RPC_RESPONSE; }
  json_spirit::Value& result() { return result_; }
  const json_spirit::Value& result() const { return result_; }
  const json_spirit::Value& id() const { return id_; }
  // {"jsonrpc": "2.0", "result", "id"}
  json_spirit::Object to_object() const;

 private:
  json_spirit::Value id_;
  json_spirit::Value result_;
};

// {"jsonrpc": "2.0", "error": {"code", "message"[, "data"]}, "id"}
json_spirit::Object json_rpc_error_object(int code, const json_spirit::Value& id,
                                          const char* message, const json_spirit::Value* data);

// Where replies go. Thread-safe; only the first reply of a channel is sent.
class JSON_RPC_Channel {
 public:
  virtual ~JSON_RPC_Channel() = default;
  // 0 when sent, -1 when the channel cannot send (or already replied).
  int send(const JSON_RPC_Response& response);
  int send_error(int code, const json_spirit::Value& id, const char* message,
                 const json_spirit::Value* data);
  virtual int send_object(json_spirit::Object reply) = 0;
  virtual bool replied() const = 0;
  // True once nobody will read a reply any more. Default: never.
  virtual bool requester_gone() const { return false; }
};

using JSON_RPC_Channel_Ptr = std::shared_ptr<JSON_RPC_Channel>;
using JSON_RPC_Channel_Weak = std::weak_ptr<JSON_RPC_Channel>;
using JSON_RPC_Object_Ptr = std::shared_ptr<const json_spirit::Object>;

// A strong reference to the requester's channel; null when the requester has
// gone (the reference expired or the channel says so).
JSON_RPC_Channel_Ptr lock_requester(const JSON_RPC_Channel_Weak& channel);

// A channel whose one reply is awaited by the thread that took the request.
class Sync_JSON_RPC_Channel : public JSON_RPC_Channel {
 public:
  Sync_JSON_RPC_Channel() = default;
  // gone: tells whether the requester behind the waiting thread has left
  // (called from any thread, so it must be thread-safe).
  explicit Sync_JSON_RPC_Channel(std::function<bool()> gone) : gone_(std::move(gone)) {}

  int send_object(json_spirit::Object reply) override;
  bool replied() const override;
  // Abandoned, or the gone check holds.
  bool requester_gone() const override;
  // Waits for the reply; false when none came within limit, or when the
  // requester went away meanwhile (checked every 100 ms).
  bool wait(json_spirit::Object& reply, std::chrono::milliseconds limit);
  // The waiter stops waiting: later replies are refused (-1) and the
  // requester counts as gone.
  void abandon();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  bool replied_ = false;
  bool abandoned_ = false;
  json_spirit::Object reply_;
  std::function<bool()> gone_;
};

// Base of every JSON-RPC handler. handle() is what the host calls (the
// caller keeps the channel for as long as it waits for the reply); the
// defaults pass the object on to handle_object() with a weak reference to
// the channel, which drops the request of a requester that has gone (-1,
// logged) and otherwise calls handle_request(), whose default answers -32601.
class JSON_RPC_Handler : public ACE_Service_Object {
 public:
  ~JSON_RPC_Handler() override = default;
  int init(int argc, ACE_TCHAR* argv[]) override;
  int fini() override;

  virtual int handle(const JSON_RPC_Channel_Ptr& channel, const JSON_RPC_Object_Ptr& object);
  virtual int handle_object(const JSON_RPC_Channel_Weak& channel,
                            const json_spirit::Object& object);
  virtual int handle_request(JSON_RPC_Channel* channel, const json_spirit::Object& request);
};

// The process's pool of JSON-RPC worker threads with a bounded queue.
// instance() is null until open().
class JSON_RPC_Thread_Pool {
 public:
  static JSON_RPC_Thread_Pool* instance();
  // Starts the pool (once; later calls keep the first pool). 0 on success.
  static int open(size_t threads, size_t capacity);
  // Stops taking jobs, lets the queued ones finish and joins the threads.
  static void close();

  // Queues a job; when the queue is full waits up to timeout (null: no
  // wait). 0 when queued, -1 with its reason logged.
  int schedule(std::function<void()> job, const ACE_Time_Value* timeout);
  size_t threads() const { return threads_.size(); }

 private:
  JSON_RPC_Thread_Pool(size_t capacity) : capacity_(capacity) {}
  void run();
  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t capacity_;
  size_t active_ = 0;
  bool closed_ = false;
};

// Base of handlers whose requests run on the pool. The queued request holds
// only a weak reference to the channel, so a requester that stops waiting
// before a pool thread takes it up is seen as gone (handle_object). RAW: the
// handler answers through the channel itself. RSP: as RAW, and when the
// handler fails without answering the base answers -32603 "Internal error"
// (unless the requester has gone).
class JSON_RPC_Thread_Pool_Handler_Impl : public JSON_RPC_Handler {
 public:
  enum Mode { RAW = 0, RSP = 1 };

  explicit JSON_RPC_Thread_Pool_Handler_Impl(Mode mode) : mode_(mode) {}
  Mode mode() const { return mode_; }
  // How long scheduling waits for room in a full queue (default 5 s).
  const ACE_Time_Value& time_limit() const { return time_limit_; }
  void time_limit(const ACE_Time_Value& limit) { time_limit_ = limit; }

  // Queues the request on the pool and returns at once: 0 when queued.
  int handle(const JSON_RPC_Channel_Ptr& channel, const JSON_RPC_Object_Ptr& object) override;

 private:
  Mode mode_;
  ACE_Time_Value time_limit_{5, 0};
};

// One queued request: run() hands it to the handler's handle_object() on a
// pool thread.
struct JSON_RPC_Thread_Pool_Handler {
  JSON_RPC_Thread_Pool_Handler_Impl* handler;
  JSON_RPC_Channel_Weak channel;
  JSON_RPC_Object_Ptr object;
  void run();
};

}  // namespace corvanta
