#include "edit/edit_components.h"

#include <mutex>
#include <utility>

namespace kovtan::edit_components {
namespace {

std::mutex g_mu;
ColorMatchFn g_color_match;
CachedWordsFn g_cached_words;

template <typename Fn>
Fn swap_slot(Fn& slot, Fn fn) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::swap(slot, fn);
  return fn;
}

template <typename Fn>
Fn bind_slot(const Fn& slot, const char* message) {
  Fn fn;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    fn = slot;
  }
  if (!fn) throw ComponentUnavailable(message);
  return fn;
}

}  // namespace

ColorMatchFn set_color_analysis(ColorMatchFn fn) { return swap_slot(g_color_match, std::move(fn)); }
CachedWordsFn set_transcript_index(CachedWordsFn fn) { return swap_slot(g_cached_words, std::move(fn)); }
ColorMatchFn bind_color_analysis() { return bind_slot(g_color_match, NO_COLOR_ANALYSIS_MESSAGE); }
CachedWordsFn bind_transcript_index() { return bind_slot(g_cached_words, NO_TRANSCRIPT_INDEX_MESSAGE); }

}  // namespace kovtan::edit_components
