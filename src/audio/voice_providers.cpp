#include "audio/voice_providers.h"

#include <mutex>

namespace kovtan::voice_providers {
namespace {

std::mutex& factory_lock() {
  static std::mutex mu;
  return mu;
}

VoiceProviderFactory& factory_slot() {
  static VoiceProviderFactory factory;
  return factory;
}

}  // namespace

VoiceProviderFactory set_voice_provider_factory(VoiceProviderFactory factory) {
  std::lock_guard<std::mutex> lock(factory_lock());
  VoiceProviderFactory previous = std::move(factory_slot());
  factory_slot() = std::move(factory);
  return previous;
}

std::shared_ptr<VoiceProvider> get_voice_provider() {
  VoiceProviderFactory factory;
  {
    std::lock_guard<std::mutex> lock(factory_lock());
    factory = factory_slot();
  }
  if (!factory) throw VoiceProviderUnavailable(NO_VOICE_PROVIDER_MESSAGE);
  std::shared_ptr<VoiceProvider> provider = factory();
  if (!provider) throw VoiceProviderUnavailable(NO_VOICE_PROVIDER_MESSAGE);
  return provider;
}

}  // namespace kovtan::voice_providers
