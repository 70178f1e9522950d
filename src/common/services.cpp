#include "common/services.h"

#include <mutex>
#include <utility>

#include "common/errors.h"

namespace kovtan::services {
namespace {

using Slots = Installed;

std::mutex g_mu;

Slots& slots() {
  static Slots s;
  return s;
}

template <typename T>
void put(std::shared_ptr<T> Slots::*slot, std::shared_ptr<T> impl) {
  std::shared_ptr<T> previous;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    previous = std::exchange(slots().*slot, std::move(impl));
  }
  // `previous` dies here, outside the lock, in case its destructor looks services up.
}

template <typename T>
std::shared_ptr<T> get(std::shared_ptr<T> Slots::*slot) {
  std::lock_guard<std::mutex> lock(g_mu);
  return slots().*slot;
}

template <typename T>
std::shared_ptr<T> require(std::shared_ptr<T> Slots::*slot, std::string_view name) {
  std::shared_ptr<T> impl = get(slot);
  if (!impl) throw Error(std::string(name) + " is not installed in this process");
  return impl;
}

}  // namespace

void set_document_database(std::shared_ptr<DocumentDatabase> impl) { put(&Slots::database, std::move(impl)); }
void set_object_storage(std::shared_ptr<ObjectStorage> impl) { put(&Slots::object_storage, std::move(impl)); }
void set_asset_library(std::shared_ptr<AssetLibrary> impl) { put(&Slots::asset_library, std::move(impl)); }
void set_output_storage(std::shared_ptr<OutputStorage> impl) { put(&Slots::output_storage, std::move(impl)); }
void set_generator_resolver(std::shared_ptr<GeneratorResolver> impl) {
  put(&Slots::generator_resolver, std::move(impl));
}
void set_segment_cache(std::shared_ptr<SegmentCache> impl) { put(&Slots::segment_cache, std::move(impl)); }

void reset() { reinstall({}); }

Installed installed() {
  std::lock_guard<std::mutex> lock(g_mu);
  return slots();
}

void reinstall(Installed saved) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    std::swap(saved, slots());
  }
  // What was installed dies here, outside the lock, in case its destructors look services up.
}

std::shared_ptr<DocumentDatabase> get_sync_db() { return require(&Slots::database, DOCUMENT_DATABASE); }
std::shared_ptr<ObjectStorage> object_storage() { return require(&Slots::object_storage, OBJECT_STORAGE); }
std::shared_ptr<AssetLibrary> asset_library() { return require(&Slots::asset_library, ASSET_LIBRARY); }
std::shared_ptr<OutputStorage> output_storage() { return require(&Slots::output_storage, OUTPUT_STORAGE); }
std::shared_ptr<GeneratorResolver> generator_resolver() {
  return require(&Slots::generator_resolver, GENERATOR_RESOLVER);
}
std::shared_ptr<SegmentCache> segment_cache() { return get(&Slots::segment_cache); }

std::shared_ptr<Service> registered(std::string_view name) {
  if (name == DOCUMENT_DATABASE) return get(&Slots::database);
  if (name == OBJECT_STORAGE) return get(&Slots::object_storage);
  if (name == ASSET_LIBRARY) return get(&Slots::asset_library);
  if (name == OUTPUT_STORAGE) return get(&Slots::output_storage);
  if (name == GENERATOR_RESOLVER) return get(&Slots::generator_resolver);
  return nullptr;
}

std::optional<std::string> first_real_service() {
  for (std::string_view name : SERVICE_NAMES) {
    std::shared_ptr<Service> impl = registered(name);
    if (impl && !impl->capsule_stub()) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace kovtan::services
