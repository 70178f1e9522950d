#include "media_tools/transcription_provider.h"

#include <mutex>
#include <stdexcept>

namespace kovtan::llm_providers {
namespace {

std::mutex g_factory_mu;
ProviderFactory g_factory;

}  // namespace

ProviderFactory set_transcription_provider_factory(ProviderFactory factory) {
  std::lock_guard<std::mutex> lock(g_factory_mu);
  std::swap(g_factory, factory);
  return factory;
}

bool transcription_provider_available() {
  std::lock_guard<std::mutex> lock(g_factory_mu);
  return static_cast<bool>(g_factory);
}

std::shared_ptr<TranscriptionProvider> get_transcription_provider(const std::optional<std::string>& api_key) {
  ProviderFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_factory_mu);
    factory = g_factory;
  }
  if (!factory) throw ProviderUnavailable(NO_PROVIDER_MESSAGE);
  auto provider = factory(api_key);
  if (!provider) throw std::runtime_error("the transcription provider factory gave no provider");
  return provider;
}

}  // namespace kovtan::llm_providers
