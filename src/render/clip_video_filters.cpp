#include "render/clip_video_filters.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "color/lut3d_filter.h"
#include "color/lut_materialize.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/json_text.h"
#include "common/services.h"
#include "render/clip_sources.h"
#include "render/filter_guard.h"
#include "timeline/field_values.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;

bool is_lut_kind(const Json& kind) {
  if (!kind.is_string()) return false;
  const auto& text = kind.get_ref<const std::string&>();
  return std::find(color_lut::LUT_EFFECT_KINDS.begin(), color_lut::LUT_EFFECT_KINDS.end(), text) !=
         color_lut::LUT_EFFECT_KINDS.end();
}

// The engine has no service configuration naming an upload folder, so stored LUTs are looked for in the
// process temp folder (the job's work folder during a render). Read on every call: a job sets it.
fs::path lut_base_folder() { return fs::path(fsutil::temp_dir()) / "kovtan_luts"; }

// A key names a file below the base folder: relative, without "." or ".." steps that could climb out.
bool stays_below_base(const std::string& lut_key) {
  const fs::path key(lut_key);
  if (lut_key.empty() || key.is_absolute() || key.has_root_name() || key.has_root_directory()) return false;
  for (const fs::path& part : key) {
    if (part == "..") return false;
  }
  return true;
}

// Whether something exists at `candidate` and, links followed, is still inside `base`.
bool present_inside(const fs::path& base, const fs::path& candidate) {
  std::error_code ec;
  if (!fs::exists(candidate, ec)) return false;
  const fs::path real_base = fs::weakly_canonical(base, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(candidate, ec);
  if (ec) return false;
  const auto [base_end, real_it] = std::mismatch(real_base.begin(), real_base.end(), real.begin(), real.end());
  return base_end == real_base.end() && real_it != real.end();
}

std::string lut_effect_filter(const timeline::Clip& clip, const Json& effect, const std::string& lut_folder) {
  std::optional<std::string> path;
  try {
    path = color_lut::materialize(effect, _fetch_lut_file, lut_folder);
  } catch (const LutError& e) {
    std::throw_with_nested(RenderError(timeline::clip_owner(clip.id) + ": " + e.what()));
  }
  if (!path || path->empty()) return "";
  return color_lut::lut3d_filter(*path);
}

}  // namespace

std::vector<std::string> _clip_video_effect_filters(const timeline::Clip& clip, const std::string& temp_dir) {
  std::vector<std::string> filters;
  if (!clip.effects.is_array()) return filters;
  const std::string lut_folder = (fs::path(temp_dir) / "luts").string();
  for (const Json& effect : clip.effects) {
    if (!effect.is_object()) continue;
    const Json kind = effect.value("kind", Json());
    if (kind == "audio") continue;  // the audio chain's
    if (is_lut_kind(kind)) {
      // A LUT entry's "filter" is never read: the .cube file decides what it does.
      std::string text = lut_effect_filter(clip, effect, lut_folder);
      if (!text.empty()) filters.push_back(std::move(text));
      continue;
    }
    const auto filter = effect.find("filter");
    if (filter == effect.end() || filter->is_null()) continue;
    if (!filter->is_string()) {
      throw RenderError(timeline::clip_owner(clip.id) + " has the effect filter " +
                        json_text::quoted_value_text(*filter) + ", which is not a filter text.");
    }
    const std::string& text = filter->get_ref<const std::string&>();
    if (text.empty()) continue;
    // Document texts reach -vf only once the guard has accepted them.
    check_effect_filter_text(text, clip.id);
    filters.push_back(text);
  }
  return filters;
}

std::optional<std::string> _fetch_lut_file(const std::string& lut_key) {
  if (!stays_below_base(lut_key)) return std::nullopt;
  const fs::path base = lut_base_folder();
  const fs::path stored_path = base / lut_key;
  if (present_inside(base, stored_path)) return stored_path.string();

  // The asset library brings the stored object to disk (cached copy, the user's file or a download);
  // `stored_path` only lends it the file extension.
  auto library = services::asset_library();
  const std::optional<std::string> local = library->ensure_local_file(stored_path.string(), lut_key);
  if (local && !local->empty()) return local;
  return _download_via_public_url(lut_key);
}

}  // namespace kovtan::timeline_render
