#include "engine/job_support.h"

#include "capsule/local_render_crypto.h"
#include "common/errors.h"
#include "common/pycompat.h"

namespace kovtan::engine_main {

std::string capsule_input(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) throw CapsuleError(pycompat::py_repr(key));
  if (!it->is_string()) throw CapsuleError(std::string(key) + " must be base64 text");
  return it->get<std::string>();
}

Json read_job(const Json& request, const std::vector<std::string>& verify_keys, const JobKind& kind) {
  const std::string sealed = capsule_input(request, "sealed_capsule");
  const std::string secret = local_render_crypto::b64d(capsule_input(request, "device_secret_key"));
  Json capsule = local_render_crypto::open_capsule(sealed, secret, verify_keys);
  const bool named = capsule.contains("kind");
  if (named ? capsule.at("kind") != kind.kind : !kind.may_be_unnamed) throw CapsuleError(kind.refusal);
  return capsule;
}

std::optional<std::string> missing_session_key(const Json& capsule) {
  for (const char* key : {"api_base", "ticket_id", "session_token"}) {
    if (!capsule.contains(key)) return pycompat::py_repr(key);
  }
  return std::nullopt;
}

std::string without_local_paths(std::string message, const std::vector<std::string>& paths) {
  const std::string stand_in = "this file";
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    for (std::size_t at = message.find(path); at != std::string::npos; at = message.find(path, at)) {
      message.replace(at, path.size(), stand_in);
      at += stand_in.size();
    }
  }
  return message;
}

process::Launcher abortable_launcher(process::Launcher tracked, std::shared_ptr<std::atomic<bool>> aborted) {
  return [tracked = std::move(tracked), aborted = std::move(aborted)](
             std::vector<std::string> args, process::LaunchOptions opts) -> std::unique_ptr<process::Child> {
    std::unique_ptr<process::Child> child = tracked(std::move(args), std::move(opts));
    if (aborted->load() && child) child->kill();
    return child;
  };
}

}  // namespace kovtan::engine_main
