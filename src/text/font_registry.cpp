#include "text/font_registry.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "common/fsutil.h"
#include "common/job_abort.h"
#include "common/log.h"
#include "common/pycompat.h"
#include "common/whole_file.h"
#include "text/font_styles.h"

namespace kovtan::font_registry {
namespace {

const std::pair<std::string_view, int> kWeightNames[] = {
    {"thin", 100},     {"extralight", 200}, {"ultralight", 200}, {"light", 300},     {"regular", 400},
    {"normal", 400},   {"medium", 500},     {"semibold", 600},   {"demibold", 600},  {"extrabold", 800},
    {"ultrabold", 800}, {"bold", 700},      {"black", 900},      {"heavy", 900},
};

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != haystack.npos; }

// The entry's file names; "files" that is not a list of texts is an error of the index.
std::vector<std::string> entry_files(const Json& entry, const std::string& slug) {
  std::vector<std::string> files;
  auto it = entry.find("files");
  if (it == entry.end() || it->is_null()) return files;
  if (!it->is_array()) throw std::runtime_error("the font index entry of '" + slug + "' has no list of files");
  for (const Json& f : *it) {
    if (!f.is_string()) throw std::runtime_error("the font index entry of '" + slug + "' lists a non-text file");
    files.push_back(f.get<std::string>());
  }
  return files;
}

}  // namespace

std::string _slugify(std::string_view family) {
  std::string lowered = pycompat::lower(family);
  std::string slug;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug += c;
  }
  return slug;
}

int _pick_weight_from_filename(std::string_view filename) {
  std::string lowered = pycompat::lower(filename);
  for (const auto& [word, weight] : kWeightNames) {
    if (contains(lowered, word)) return weight;
  }
  return 400;
}

int instance_weight(std::string_view name) {
  std::string joined;
  for (char c : name) {
    if (c != ' ') joined += c;
  }
  return _pick_weight_from_filename(joined);
}

std::pair<std::string, bool> _pick_best_file(const std::vector<std::string>& files, int target_weight) {
  if (files.empty()) throw std::invalid_argument("no font files to choose from");
  std::vector<std::string> kept;
  for (const std::string& f : files) {
    if (!contains(pycompat::lower(f), "italic")) kept.push_back(f);
  }
  if (kept.empty()) kept = files;
  for (const std::string& f : kept) {
    if (contains(f, "[")) return {f, true};
  }
  const std::string* best = &kept.front();
  int best_distance = std::abs(_pick_weight_from_filename(*best) - target_weight);
  for (const std::string& f : kept) {
    int d = std::abs(_pick_weight_from_filename(f) - target_weight);
    if (d < best_distance) best = &f, best_distance = d;
  }
  return {*best, false};
}

FamilyRegistry::FamilyRegistry(RegistrySettings settings) : settings_(std::move(settings)) {
  if (!settings_.temp_dir) settings_.temp_dir = [] { return fsutil::temp_dir(); };
  try {
    raw_base_ = check_raw_base(settings_.raw_base);
  } catch (const std::invalid_argument& e) {
    log::get("text")->warn("font downloads are off: {}", e.what());
  }
}

const Json& FamilyRegistry::_load_index() {
  if (index_) return *index_;
  index_ = Json::object();
  // An index that is missing, unreadable or not JSON counts as an empty one; one that is no regular file of
  // at most kMaxIndexBytes is not read at all, and says so.
  const std::string path = settings_.fonts_dir + "/google_fonts_index.json";
  std::string text;
  try {
    text = fsutil::read_whole_file(path, {.max_bytes = kMaxIndexBytes});
  } catch (const fsutil::WholeFileError& e) {
    if (e.reason() != fsutil::WholeFileError::Reason::missing) {
      log::get("text")->warn("the font index {} is not a regular file of at most {} MiB; no family can be named",
                             path, kMaxIndexBytes >> 20);
    }
    return *index_;
  }
  try {
    index_ = json::parse_strict(text);
  } catch (const std::exception&) {
    index_ = Json::object();
  }
  return *index_;
}

const Json* FamilyRegistry::index_entry(const std::string& slug) {
  const Json& index = _load_index();
  if (!index.is_object()) throw std::runtime_error("the font index is not an object");
  auto it = index.find(slug);
  if (it == index.end() || pycompat::reads_as_false(*it)) return nullptr;
  if (!it->is_object()) throw std::runtime_error("the font index entry of '" + slug + "' is not an object");
  return &*it;
}

std::vector<std::string> FamilyRegistry::family_files(const std::string& slug) {
  const Json* entry = index_entry(slug);
  return entry == nullptr ? std::vector<std::string>{} : entry_files(*entry, slug);
}

FontPtr FamilyRegistry::get_font_by_family(const std::string& family, int weight, int size) {
  std::string slug = _slugify(family);
  auto key = std::make_tuple(slug, weight, size);
  if (auto it = fonts_.find(key); it != fonts_.end()) return it->second;
  if (failed_.count(slug) != 0) return nullptr;
  std::vector<std::string> files = family_files(slug);
  if (files.empty()) return nullptr;
  auto [file, is_variable] = _pick_best_file(files, weight);
  std::optional<std::string> path = _download(slug, file);
  if (!path || path->empty()) return nullptr;

  std::shared_ptr<motion_graphics::Font> font;
  try {
    font = motion_graphics::Font::from_file(*path, size);
  } catch (const std::exception&) {
    return nullptr;  // not remembered: a later call tries again
  }
  if (is_variable) {
    try {
      std::vector<std::string> names = font->named_instances();
      if (!names.empty()) {
        const std::string* best = &names.front();
        int best_distance = std::abs(instance_weight(*best) - weight);
        for (const std::string& n : names) {
          int d = std::abs(instance_weight(n) - weight);
          if (d < best_distance) best = &n, best_distance = d;
        }
        font->set_named_instance(*best);
      }
    } catch (const std::exception&) {
      // The default instance stays.
    }
  }
  fonts_.emplace(key, font);
  return font;
}

bool FamilyRegistry::prewarm(const std::string& family, int weight) {
  std::string slug = _slugify(family);
  std::vector<std::string> files = family_files(slug);
  if (files.empty()) return false;
  return _download(slug, _pick_best_file(files, weight).first).has_value();
}

std::vector<FamilyListing> FamilyRegistry::list_families() {
  const Json& index = _load_index();
  std::vector<FamilyListing> out;
  if (!index.is_object()) return out;
  for (const auto& [slug, entry] : index.items()) {
    auto name = entry.is_object() ? entry.find("name") : entry.end();
    if (!entry.is_object() || name == entry.end() || !name->is_string())
      throw std::runtime_error("the font index entry of '" + slug + "' has no name");
    out.push_back({slug, name->get<std::string>()});
  }
  // Lower-cased names compared byte by byte: UTF-8 keeps code point order.
  std::stable_sort(out.begin(), out.end(), [](const FamilyListing& a, const FamilyListing& b) {
    return pycompat::lower(a.name) < pycompat::lower(b.name);
  });
  return out;
}

FamilyRegistry& registry() {
  static FamilyRegistry* r = [] {
    RegistrySettings s;
    s.fonts_dir = motion_graphics::fonts_dir();
    if (const char* base = std::getenv("KOVTAN_FONT_RAW_BASE"); base != nullptr && *base != '\0') s.raw_base = base;
    s.cancelled = job_abort::requested;
    return new FamilyRegistry(std::move(s));
  }();
  return *r;
}

FontPtr get_font_by_family(const std::string& family, int weight, int size) {
  return registry().get_font_by_family(family, weight, size);
}

bool prewarm(const std::string& family, int weight) { return registry().prewarm(family, weight); }

std::vector<FamilyListing> list_families() { return registry().list_families(); }

}  // namespace kovtan::font_registry
