#include "engine/engine_main.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifdef KOVTAN_HAVE_RAQM
#include <raqm.h>
#endif

#include "capsule/local_render_crypto.h"
#include "common/models.h"
#include "common/process.h"
#include "engine/build_config.h"
#include "engine/events.h"
#include "speech/local_transcription_provider.h"

namespace kovtan::engine_main {
namespace crypto = kovtan::local_render_crypto;

std::vector<std::string> _trusted_verify_keys() {
  std::vector<std::string> keys;
  for (std::string_view b64 : build::PINNED_VERIFY_KEYS_B64) keys.push_back(crypto::b64d(b64));
  if (!build::RELEASE) {
    const char* dev = std::getenv("KOVTAN_ENGINE_DEV_VERIFY_KEY");
    if (dev && *dev) keys.push_back(crypto::b64d(dev));
  }
  return keys;
}

std::string text_layout() {
#ifdef KOVTAN_HAVE_RAQM
  if (raqm_t* rq = raqm_create()) {
    raqm_destroy(rq);
    return "raqm";
  }
#endif
  return "basic";
}

Json version_answer() {
  Json features = Json::array({"render", "track", "solve"});
  if (models::model_present("person_segmenter") && models::model_present("person_detector")) {
    features.push_back("cutout");
  }
  if (models::model_present("speech_en") && models::model_present("speech_en_tokens")) {
    features.push_back("analyze");
  }
  Json answer = Json::object();
  answer["engine_version"] = std::string(build::ENGINE_VERSION);
  answer["release"] = build::RELEASE;
  answer["features"] = features;
  answer["text_layout"] = text_layout();
  return answer;
}

namespace {

EngineContext make_context() {
  EngineContext ctx;
  ctx.emit = [](const std::string& event, const Json& fields) { engine::emit(event, fields); };
  ctx.emit_error = [](const std::string& code, const std::string& message) { engine::emit_error(code, message); };
  ctx._trusted_verify_keys = [] { return _trusted_verify_keys(); };
  ctx.ServerSession = [](const Json& capsule, MediaUrls media, std::string ended, std::string offline) {
    return std::make_unique<engine_main::ServerSession>(capsule, std::move(media), std::move(ended),
                                                        std::move(offline));
  };
  ctx._connect = [](engine_main::ServerSession& session, const std::string& ended, const std::string& offline) {
    return _connect(session, ended, offline);
  };
  ctx.TrackedPopen = tracked_launcher();
  ctx.OrigPopen = OrigPopen;
  ctx._kill_children = [] { _kill_children(); };
  ctx.check_disk_space = [](const std::vector<DiskNeed>& needs) { return check_disk_space(needs); };
  return ctx;
}

}  // namespace

EngineContext& em() {
  static EngineContext ctx = make_context();
  return ctx;
}

namespace {

void print_line(const Json& answer) {
  std::string line = json::dumps(answer) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Json keygen_answer() {
  auto [pk, sk] = crypto::generate_device_keypair();
  Json answer = Json::object();
  answer["public_key"] = crypto::b64e(pk);
  answer["secret_key"] = crypto::b64e(sk);
  return answer;
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  // The transcription tools hear speech on this computer; nothing is loaded until one of them is called.
  speech::install_local_transcription_provider();
  const std::string command = argv.size() > 1 ? argv[1] : "";
  if (command == "version") {
    print_line(version_answer());
    return EXIT_OK;
  }
  if (command == "keygen") {
    print_line(keygen_answer());
    return EXIT_OK;
  }
  if (command == "render" || command == "cutout" || command == "analyze" || command == "track") {
    auto request = engine::read_request();
    if (!request) return EXIT_ERROR;
    if (command == "track") return cmd_track(em(), *request);
    if (command == "analyze") return cmd_analyze(em(), *request);
    if (command == "render") return cmd_render(*request);
    return cmd_cutout(*request);
  }
  std::cerr << USAGE << "\n";
  return EXIT_ERROR;
}

}  // namespace kovtan::engine_main
