#pragma once
// The task request and reply as both runners carry them between the parent
// and a worker (a frame over a socket pair for the process pool, files in a
// job folder for Slurm): {"task", "args"[, "name"]} one way, {"ok": value}
// or {"error": {"type", "message", "traceback"}} the other.
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "workflow/messages.h"
#include "workflow/task_runner.h"

namespace karvost::workflow {

// Worker side: the registered function a request names. MessageDecodeError
// when the request is not {"task": text, "args": mapping}, KeyError when no
// task of that name is registered.
inline TaskFunction requested_task(const Json& request) {
  if (!request.is_object() || !request.contains("task") || !request["task"].is_string() ||
      !request.contains("args") || !request["args"].is_object())
    throw MessageDecodeError("malformed task request");
  const std::string name = request["task"].get<std::string>();
  TaskFunction fn = find_task(name);
  if (!fn) throw KeyError(fmt::format("Unknown task '{}': only registered tasks can run", name));
  return fn;
}

// Worker side: the reply for a task that threw `e`.
inline Json error_reply(const std::exception& e) {
  const std::string type = exception_type_name(e);
  Json reply = Json::object();
  reply["error"] = {{"type", type}, {"message", e.what()}, {"traceback", fmt::format("{}: {}", type, e.what())}};
  return reply;
}

// Worker side: the reply for a task that threw something not an exception.
inline Json unknown_error_reply() {
  Json reply = Json::object();
  reply["error"] = {{"type", "Exception"}, {"message", "unknown exception"}, {"traceback", "Exception: unknown exception"}};
  return reply;
}

struct TaskReplyError {
  std::string type;  // "Exception" when the reply names none
  std::string message;
  std::string traceback;
};

// Parent side: the error a reply carries, when it is {"error": mapping};
// fields that are missing or not text read as empty.
inline std::optional<TaskReplyError> reply_error(const Json& reply) {
  if (!reply.is_object() || !reply.contains("error") || !reply["error"].is_object()) return std::nullopt;
  const auto& e = reply["error"];
  auto text = [&](const char* k) { return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : ""; };
  TaskReplyError out{text("type"), text("message"), text("traceback")};
  if (out.type.empty()) out.type = "Exception";
  return out;
}

}  // namespace karvost::workflow
