#include "color/lut_materialize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "color/builtin_luts.h"
#include "color/cube_format.h"
#include "color/lut_table.h"
#include "common/errors.h"
#include "common/pycompat.h"
#include "support/build_cache.h"
#include "support/test_paths.h"

namespace kovtan::color_lut {
namespace {

namespace fs = std::filesystem;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string file_name(const std::optional<std::string>& path) { return fs::path(path.value()).filename().string(); }

// A stored LUT of size 3 whose table is not the identity, and a fetcher that hands it out and counts calls.
class LutMaterializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/color_lut");
    luts_ = root_ + "/render/luts";
    stored_ = root_ + "/stored.cube";
    stored_table_ = builtin_table("cross_process", 3);
    write_text(stored_, format_cube(3, stored_table_, "stored"));
    fetch_ = [this](const std::string& key) -> std::optional<std::string> {
      ++fetches_;
      fetched_keys_.push_back(key);
      return stored_;
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  std::optional<std::string> run(const Json& effect) { return materialize(effect, fetch_, luts_); }

  std::string root_, luts_, stored_;
  LutTable stored_table_;
  int fetches_ = 0;
  std::vector<std::string> fetched_keys_;
  LutFetcher fetch_;
};

TEST_F(LutMaterializeTest, EffectsThatContributeNothing) {
  const std::vector<Json> effects = {
      "builtin:noir",
      Json::array({"builtin:noir"}),
      Json{{"lut_key", "luts/a.cube"}, {"enabled", false}},
      Json{{"intensity", 1.0}},
      Json{{"lut_key", nullptr}},
      Json{{"lut_key", ""}},
      Json{{"lut_key", "luts/a.cube"}, {"intensity", 0}},
      Json{{"lut_key", "luts/a.cube"}, {"intensity", nullptr}},
      Json{{"lut_key", "luts/a.cube"}, {"intensity", false}},
      Json{{"lut_key", "luts/a.cube"}, {"intensity", ""}},
      Json{{"lut_key", "luts/a.cube"}, {"intensity", 0.001}},
      Json{{"lut_key", "luts/a.cube"}, {"intensity", -0.5}},
      Json{{"lut_key", "luts/a.cube"}, {"intensity", "0.0005"}},
  };
  for (const Json& effect : effects) EXPECT_EQ(run(effect), std::nullopt) << json::dumps(effect);
  EXPECT_EQ(fetches_, 0);
  EXPECT_FALSE(fs::exists(luts_));
}

TEST_F(LutMaterializeTest, OnlyBooleanFalseDisables) {
  for (const Json& enabled : {Json(nullptr), Json(0), Json(true), Json("no")}) {
    const auto path = run(Json{{"lut_key", "luts/a.cube"}, {"enabled", enabled}});
    EXPECT_EQ(path, stored_) << json::dumps(enabled);
  }
  EXPECT_EQ(run(Json{{"lut_key", "luts/a.cube"}}), stored_);
}

TEST_F(LutMaterializeTest, BuiltinHalfIntensityIsHalfwayToTheIdentity) {
  const auto path = run(Json{{"kind", "lut"}, {"lut_key", "builtin:film_print"}, {"intensity", 0.5}});
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(luts_));
  EXPECT_TRUE(std::regex_match(file_name(path), std::regex("lut_builtin_film_print_[0-9a-f]{12}_500\\.cube")))
      << *path;
  const std::string text = read_text(*path);
  EXPECT_EQ(text.substr(0, text.find('\n')), "TITLE \"builtin:film_print\"");
  const auto [size, table] = parse_cube(text);
  ASSERT_EQ(size, 33);
  const LutTable look = builtin_table("film_print");
  const LutTable ident = identity_table(33);
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(table[i][c], pycompat::py_round(ident[i][c] + (look[i][c] - ident[i][c]) * 0.5, 6)) << i;
    }
  }
  EXPECT_EQ(fetches_, 0);
}

TEST_F(LutMaterializeTest, FullAndAboveFullIntensityWriteTheLookUnblended) {
  for (const auto& [intensity, suffix] : {std::pair{Json(1.0), "_1000.cube"}, std::pair{Json(1.5), "_1500.cube"},
                                          std::pair{Json(1), "_1000.cube"}, std::pair{Json(true), "_1000.cube"}}) {
    const auto path = run(Json{{"lut_key", "builtin:noir"}, {"intensity", intensity}});
    ASSERT_TRUE(path);
    EXPECT_TRUE(file_name(path).ends_with(suffix)) << *path;
    EXPECT_EQ(read_text(*path), format_cube(33, builtin_table("noir"), "builtin:noir"));
  }
}

TEST_F(LutMaterializeTest, IntensityNumberInTheName) {
  struct Case {
    Json intensity;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {Json(0.0011), "_1.cube"},  {Json("0.5"), "_500.cube"},   {Json(" 0.25 "), "_250.cube"},
      {Json(0.9985), "_998.cube"}, {Json(0.0025), "_2.cube"},    {Json(0.0015), "_2.cube"},
      {Json(0.9995), "_1000.cube"},
  };
  for (const auto& c : cases) {
    const auto path = run(Json{{"lut_key", "builtin:matte_fade"}, {"intensity", c.intensity}});
    ASSERT_TRUE(path) << json::dumps(c.intensity);
    EXPECT_TRUE(file_name(path).ends_with(c.suffix)) << *path;
  }
  // Numeric text behaves as the number.
  EXPECT_EQ(run(Json{{"lut_key", "builtin:matte_fade"}, {"intensity", "0.5"}}),
            run(Json{{"lut_key", "builtin:matte_fade"}, {"intensity", 0.5}}));
}

TEST_F(LutMaterializeTest, ExistingFileIsReturnedWithoutWork) {
  const Json effect = {{"lut_key", "luts/a.cube"}, {"intensity", 0.7}};
  const auto first = run(effect);
  ASSERT_TRUE(first);
  EXPECT_EQ(fetches_, 1);
  write_text(*first, "marker");
  EXPECT_EQ(run(effect), first);
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(read_text(*first), "marker");
}

TEST_F(LutMaterializeTest, FetchedLutAtFullIntensityIsUsedInPlace) {
  for (const Json& intensity : {Json(1.0), Json(0.9995), Json(0.999), Json(7)}) {
    EXPECT_EQ(run(Json{{"lut_key", "luts/a.cube"}, {"intensity", intensity}}), stored_);
  }
  EXPECT_EQ(fetched_keys_, std::vector<std::string>(4, "luts/a.cube"));
  EXPECT_FALSE(fs::exists(luts_));
}

TEST_F(LutMaterializeTest, AFetchedLutNotNamedCubeIsCopiedUnderACubeNameAtFullIntensity) {
  // ffmpeg picks its LUT reader by extension: whatever the stored file is called, the path handed on ends
  // in ".cube" and holds the stored bytes.
  const std::string table = format_cube(3, stored_table_, "stored");
  for (const std::string name : {"stored.lut", "stored", "stored.CUBE"}) {
    stored_ = root_ + "/" + name;
    write_text(stored_, table);
    const auto path = run(Json{{"lut_key", "luts/" + name}, {"intensity", 1.0}});
    ASSERT_TRUE(path) << name;
    EXPECT_EQ(*path, luts_ + "/" + lut_file_name("luts/" + name, 1.0)) << name;
    EXPECT_EQ(read_text(*path), table) << name;
  }
}

TEST_F(LutMaterializeTest, FetchedLutIsBlendedAtItsOwnSize) {
  // The stored file declares a 0..2 domain: the blend works on the rescaled values.
  LutTable doubled = stored_table_;
  for (Rgb& e : doubled) {
    for (double& v : e) v *= 2;
  }
  std::string text = format_cube(3, doubled, "stored");
  text.replace(text.find("DOMAIN_MAX 1.0 1.0 1.0"), 22, "DOMAIN_MAX 2.0 2.0 2.0");
  write_text(stored_, text);

  const auto path = run(Json{{"lut_key", "luts/user 7/Teal & Orange.cube"}, {"intensity", 0.9985}});
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::regex_match(file_name(path), std::regex("lut_luts_user_7_Teal___Orange_cube_[0-9a-f]{12}_998\\.cube")))
      << *path;
  const std::string written = read_text(*path);
  EXPECT_EQ(written.substr(0, written.find('\n')), "TITLE \"luts/user 7/Teal & Orange.cube\"");
  const auto [size, table] = parse_cube(written);
  ASSERT_EQ(size, 3);
  const LutTable source = parse_cube(text).second;
  const LutTable ident = identity_table(3);
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(table[i][c], pycompat::py_round(ident[i][c] + (source[i][c] - ident[i][c]) * 0.9985, 6)) << i;
    }
  }
  EXPECT_NE(written.find("DOMAIN_MAX 1.0 1.0 1.0\n"), std::string::npos);
}

TEST_F(LutMaterializeTest, ADeclaredDomainIsTheInputRangeAtEveryIntensity) {
  // Rows min(x, 1) over inputs 0..2: read with the domain as its input range, the identity over 0..1.
  std::string text = "LUT_3D_SIZE 3\nDOMAIN_MAX 2 2 2\n";
  for (int i = 0; i < 27; ++i) {
    const int ri = i % 3, gi = i / 3 % 3, bi = i / 9;
    text += std::to_string(std::min(ri, 1)) + " " + std::to_string(std::min(gi, 1)) + " " +
            std::to_string(std::min(bi, 1)) + "\n";
  }
  write_text(stored_, text);
  for (const double intensity : {1.0, 0.999, 0.998, 0.5}) {
    const auto path = run(Json{{"lut_key", "luts/a.cube"}, {"intensity", intensity}});
    ASSERT_TRUE(path);
    EXPECT_NE(*path, stored_) << intensity << ": a file with a domain never reaches lut3d as it is";
    const auto [size, table] = parse_cube(read_text(*path));
    EXPECT_EQ(size, 3);
    EXPECT_EQ(table, identity_table(3)) << intensity;
  }
}

TEST_F(LutMaterializeTest, NonFiniteEntriesFailAtEveryIntensity) {
  write_text(stored_, "LUT_3D_SIZE 2\n0 nan 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
  for (const double intensity : {1.0, 0.999, 0.5}) {
    try {
      run(Json{{"lut_key", "luts/a.cube"}, {"intensity", intensity}});
      ADD_FAILURE() << intensity;
    } catch (const LutError& e) {
      EXPECT_STREQ(e.what(), "LUT entry 1 is not a finite colour: '0 nan 0'") << intensity;
    }
  }
  EXPECT_FALSE(fs::exists(luts_));
}

TEST_F(LutMaterializeTest, MissingStoredLutIsALutError) {
  const std::vector<LutFetcher> fetchers = {
      [](const std::string&) { return std::optional<std::string>(); },
      [](const std::string&) { return std::optional<std::string>(""); },
      [this](const std::string&) { return std::optional<std::string>(root_ + "/absent.cube"); },
      LutFetcher(),
  };
  for (const auto& fetch : fetchers) {
    try {
      materialize(Json{{"lut_key", "luts/a.cube"}, {"intensity", 0.5}}, fetch, luts_);
      ADD_FAILURE() << "no error";
    } catch (const LutError& e) {
      EXPECT_EQ(std::string(e.what()), "LUT 'luts/a.cube' could not be downloaded for rendering");
    }
  }
  EXPECT_FALSE(fs::exists(luts_));
}

TEST_F(LutMaterializeTest, KeysThatLeaveTheLutFolderAreNeverFetched) {
  const std::vector<std::string> refused = {"/etc/passwd",    "../x.cube",       "a/../../x.cube", "a/..",
                                            "luts\\..\\x.cube", "\\\\server\\x.cube", "C:\\luts\\a.cube", "C:/a.cube"};
  for (const auto& key : refused) {
    try {
      run(Json{{"lut_key", key}, {"intensity", 0.5}});
      ADD_FAILURE() << key;
    } catch (const LutError& e) {
      EXPECT_EQ(std::string(e.what()), "LUT " + pycompat::py_repr(key) + " could not be downloaded for rendering");
    }
  }
  EXPECT_EQ(fetches_, 0);
  for (const std::string key : {"a..b/c.cube", "..hidden.cube", "luts/.../x.cube", "a:b.cube"}) {
    EXPECT_TRUE(run(Json{{"lut_key", key}, {"intensity", 0.5}})) << key;
  }
  EXPECT_EQ(fetches_, 4);
}

TEST_F(LutMaterializeTest, OtherFailuresPassThrough) {
  struct FetchFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  const LutFetcher throwing = [](const std::string&) -> std::optional<std::string> { throw FetchFailure("offline"); };
  EXPECT_THROW(materialize(Json{{"lut_key", "luts/a.cube"}, {"intensity", 0.5}}, throwing, luts_), FetchFailure);

  write_text(stored_, "LUT_3D_SIZE 2\n0 0 0\n");
  try {
    run(Json{{"lut_key", "luts/a.cube"}, {"intensity", 0.5}});
    ADD_FAILURE();
  } catch (const LutError& e) {
    EXPECT_EQ(std::string(e.what()), "Expected 8 entries for size 2, found 1");
  }
  try {
    run(Json{{"lut_key", "builtin:"}, {"intensity", 0.5}});
    ADD_FAILURE();
  } catch (const LutError& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown built-in LUT ''");
  }
  EXPECT_THROW(run(Json{{"lut_key", 5}}), LutError);
  // An intensity that is not a finite number is a plain error, not a LutError the encoder would reword.
  for (const Json& bad : {Json("abc"), Json::array({1}), Json("nan"), Json("inf"), Json(1e300)}) {
    try {
      run(Json{{"lut_key", "builtin:noir"}, {"intensity", bad}});
      ADD_FAILURE() << json::dumps(bad);
    } catch (const LutError&) {
      ADD_FAILURE() << json::dumps(bad);
    } catch (const Error&) {
    }
  }
  EXPECT_FALSE(fs::exists(luts_));
}

TEST_F(LutMaterializeTest, KeysThatSanitiseAlikeStayApart) {
  const auto slash = run(Json{{"lut_key", "a/b.cube"}, {"intensity", 0.5}});
  const auto colon = run(Json{{"lut_key", "a:b.cube"}, {"intensity", 0.5}});
  ASSERT_TRUE(slash && colon);
  EXPECT_NE(*slash, *colon);
  EXPECT_TRUE(file_name(slash).starts_with("lut_a_b_cube_"));
  EXPECT_TRUE(file_name(colon).starts_with("lut_a_b_cube_"));
  EXPECT_EQ(fetches_, 2);
  EXPECT_NE(read_text(*colon).find("TITLE \"a:b.cube\""), std::string::npos);

  // A stored key that sanitises like a built-in one never picks up the built-in's file.
  const auto builtin = run(Json{{"lut_key", "builtin:noir"}, {"intensity", 0.5}});
  const auto stored = run(Json{{"lut_key", "builtin_noir"}, {"intensity", 0.5}});
  EXPECT_NE(builtin, stored);
}

TEST(LutFileName, KeepsLettersAndNumbersOfTheKeysEnd) {
  const std::regex digest("_[0-9a-f]{12}_");
  auto readable = [&](const std::string& name) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(name, m, digest)) << name;
    return std::string(name.substr(4, m.position(0) - 4));
  };
  EXPECT_EQ(readable(lut_file_name("builtin:film_print", 0.5)), "builtin_film_print");
  EXPECT_EQ(readable(lut_file_name("caf\xc3\xa9/\xe4\xb8\xad x\xc2\xb2\xc2\xbd&\xf0\x9f\x8e\xac.cube", 1)),
            "caf\xc3\xa9_\xe4\xb8\xad_x\xc2\xb2\xc2\xbd___cube");

  std::string head(20, 'h'), tail;
  for (int i = 0; i < 80; ++i) tail += static_cast<char>('a' + i % 26);
  const std::string a = lut_file_name(head + tail, 0.5);
  const std::string b = lut_file_name(std::string(20, 'x') + tail, 0.5);
  EXPECT_EQ(readable(a), tail);
  EXPECT_EQ(readable(b), tail);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.ends_with("_500.cube"));
}

TEST_F(LutMaterializeTest, LongNonAsciiKeysStillMakeAFileName) {
  std::string key;
  for (int i = 0; i < 120; ++i) key += "\xe4\xb8\xad";  // 中
  const std::string name = lut_file_name(key, 0.5);
  EXPECT_LE(name.size(), 200u);
  EXPECT_TRUE(name.starts_with("lut_\xe4\xb8\xad"));
  const auto path = run(Json{{"lut_key", key}, {"intensity", 0.5}});
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::exists(*path));
}

TEST_F(LutMaterializeTest, TitleFromTheDocumentCannotBreakTheFile) {
  const std::string key = "luts/\"odd\"\nLUT_1D_SIZE 3\r\nname.cube";
  const auto path = run(Json{{"lut_key", key}, {"intensity", 0.5}});
  ASSERT_TRUE(path);
  const std::string text = read_text(*path);
  EXPECT_EQ(text.substr(0, text.find('\n')), "TITLE \"luts/oddLUT_1D_SIZE 3name.cube\"");
  EXPECT_EQ(parse_cube(text).first, 3);
}

// Workers of one render materialise into one folder at once. Whatever path they get back, and whatever a
// watcher finds in the folder at any moment, is a complete file.
TEST_F(LutMaterializeTest, ConcurrentWorkersNeverSeeAPartialFile) {
  const std::vector<Json> effects = {
      {{"lut_key", "builtin:noir"}, {"intensity", 0.5}},
      {{"lut_key", "builtin:film_print"}, {"intensity", 0.8}},
      {{"lut_key", "luts/a.cube"}, {"intensity", 0.6}},
  };
  const LutFetcher fetch = [this](const std::string&) { return std::optional<std::string>(stored_); };
  constexpr int kRounds = 2;
  constexpr int kWorkers = 6;
  for (int round = 0; round < kRounds; ++round) {
    const std::string dir = luts_ + std::to_string(round);
    std::atomic<bool> done{false};
    std::size_t files_seen = 0;
    std::vector<std::string> failures;
    std::mutex failures_mu;
    auto fail = [&](const std::string& what) {
      std::lock_guard lock(failures_mu);
      failures.push_back(what);
    };
    auto check_file = [&](const std::string& path) {
      try {
        const auto [size, table] = parse_cube(read_text(path));
        if (table.size() != static_cast<std::size_t>(size) * size * size) fail("short " + path);
      } catch (const std::exception& e) {
        fail(path + ": " + e.what());
      }
    };
    // A file that ever showed up partial under its final name would be partial when first seen.
    std::thread watcher([&] {
      std::set<std::string> seen;
      while (!done) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
          const std::string name = entry.path().filename().string();
          if (name.starts_with("lut_") && seen.insert(name).second) check_file(entry.path().string());
        }
      }
      files_seen = seen.size();
    });
    std::vector<std::vector<std::string>> paths(kWorkers);
    std::vector<std::thread> workers;
    std::latch start(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        start.arrive_and_wait();
        for (std::size_t i = 0; i < effects.size(); ++i) {
          const Json& effect = effects[(i + w) % effects.size()];
          try {
            const auto path = materialize(effect, fetch, dir);
            check_file(path.value());
            paths[w].push_back(*path);
          } catch (const std::exception& e) {
            fail(e.what());
          }
        }
      });
    }
    for (auto& t : workers) t.join();
    done = true;
    watcher.join();
    EXPECT_TRUE(failures.empty()) << failures.front();

    std::set<std::string> distinct;
    for (const auto& p : paths) distinct.insert(p.begin(), p.end());
    EXPECT_EQ(distinct.size(), effects.size());
    EXPECT_EQ(files_seen, effects.size());
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_TRUE(entry.path().filename().string().starts_with("lut_")) << "left behind: " << entry.path();
    }
  }
}

}  // namespace
}  // namespace kovtan::color_lut
