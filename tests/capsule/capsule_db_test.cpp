// The capsule document database: lookups by _id and $in, the exact refusals a render meets offline, and
// results that callers may change freely.
#include "capsule/capsule_db.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kovtan::capsule_runtime {
namespace {

Json capsule() {
  return Json::parse(R"({
    "v": 1,
    "timeline": {"name": "Cut 1", "_id": "tl1", "tracks": []},
    "docs": {
      "timelines": {"tl1": {"name": "not the timeline"}},
      "assets": {
        "a": {"kind": "video", "storage_key": "media/a.mp4", "size_bytes": 10},
        "b": {"kind": "audio"},
        "s": {"kind": "image", "_id": "stored-id"}
      },
      "transition_assets": {"t": {"kind": "video"}}
    }
  })");
}

std::vector<std::string> ids_of(const std::vector<Json>& docs) {
  std::vector<std::string> ids;
  for (const Json& d : docs) ids.push_back(d["_id"].get<std::string>());
  return ids;
}

template <typename Fn>
std::string access_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const CapsuleAccessError& e) {
    return e.what();
  }
  return "(no CapsuleAccessError)";
}

TEST(CapsuleDB, LooksUpByIdAndByInList) {
  const CapsuleDB db(capsule());
  struct Case {
    const char* filter;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {R"({"_id": "a"})", {"a"}},
      {R"({"_id": "zz"})", {}},
      {R"({"_id": {"$in": ["b", "a", "b"]}})", {"b", "a", "b"}},
      {R"({"_id": {"$in": ["x", "a", "y"]}})", {"a"}},
      {R"({"_id": {"$in": []}})", {}},
      {R"({"_id": 5})", {}},
      {R"({"_id": null})", {}},
      {R"({"_id": ["a"]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const Json filter = Json::parse(c.filter);
    EXPECT_EQ(ids_of(db["assets"].find(filter)), c.ids);
    const std::optional<Json> one = db["assets"].find_one(filter);
    ASSERT_EQ(one.has_value(), !c.ids.empty());
    if (one) {
      EXPECT_EQ((*one)["_id"], c.ids.front());
    }
  }
}

TEST(CapsuleDB, ResultPutsTheIdFirstThenTheStoredMembersInOrder) {
  const CapsuleDB db(capsule());
  EXPECT_EQ(db["assets"].find_one({{"_id", "a"}})->dump(),
            R"({"_id":"a","kind":"video","storage_key":"media/a.mp4","size_bytes":10})");
  // A stored _id keeps the first place and its own value.
  EXPECT_EQ(db["assets"].find_one({{"_id", "s"}})->dump(), R"({"_id":"stored-id","kind":"image"})");
  // A projection changes nothing: whole documents come back.
  const Json projection = {{"kind", 1}, {"storage_key", 1}};
  EXPECT_EQ(db["assets"].find_one({{"_id", "a"}}, projection)->size(), 4u);
  EXPECT_EQ(db["assets"].find({{"_id", "a"}}, projection, {{"limit", 1}}).front().size(), 4u);
}

TEST(CapsuleDB, RefusesEveryFilterButAnIdLookup) {
  const CapsuleDB db(capsule());
  const std::string only = "assets: only _id lookups are available offline, got ";
  const std::string op = "assets: unsupported _id operator ";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"_id": "a", "kind": "video"})", only + "['_id', 'kind']"},
      {R"({"kind": "video", "_id": "a"})", only + "['_id', 'kind']"},
      {R"({})", only + "[]"},
      {R"(null)", only + "[]"},
      {R"({"kind": "video"})", only + "['kind']"},
      {R"({"_id": "a", "it's": 1})", only + "['_id', \"it's\"]"},
      {R"({"_id": {"$nin": ["a"]}})", op + "['$nin']"},
      {R"({"_id": {"$in": ["a"], "$exists": true}})", op + "['$exists', '$in']"},
      {R"({"_id": {}})", op + "[]"},
  };
  for (const auto& [filter, message] : cases) {
    SCOPED_TRACE(filter);
    const Json f = Json::parse(filter);
    EXPECT_EQ(access_error_of([&] { db["assets"].find_one(f); }), message);
    EXPECT_EQ(access_error_of([&] { db["assets"].find(f); }), message);
  }
  // A caller's mistake rather than an offline limit.
  EXPECT_THROW(db["assets"].find(Json::array({"a"})), std::invalid_argument);
  EXPECT_THROW(db["assets"].find(Json::parse(R"({"_id": {"$in": "a"}})")), std::invalid_argument);
}

TEST(CapsuleDB, CollectionsTheCapsuleLacksAreRefused) {
  const CapsuleDB db(capsule());
  const std::string message = "the render tried to read collection 'sfx_assets', which local renders don't carry";
  EXPECT_EQ(access_error_of([&] { db["sfx_assets"]; }), message);
  EXPECT_EQ(access_error_of([&] { db.attr("sfx_assets"); }), message);
  try {
    db["sfx_assets"];
  } catch (const CapsuleAccessError& e) {
    EXPECT_EQ(dynamic_cast<const std::nested_exception*>(&e), nullptr) << "no cause attached";
  }
  EXPECT_EQ(&db.attr("assets"), &db["assets"]) << "the same collection every time";
  EXPECT_EQ(db.attr("transition_assets").name(), "transition_assets");
}

TEST(CapsuleDB, AttributeNamesWithALeadingUnderscoreAreNeverCollections) {
  Json c = capsule();
  c["docs"]["_private"] = {{"x", {{"k", 1}}}};
  const CapsuleDB db(c);
  for (const char* name : {"_private", "_collections", "_"}) {
    try {
      db.attr(name);
      ADD_FAILURE() << name << " was looked up";
    } catch (const CapsuleAccessError&) {
      ADD_FAILURE() << name << ": refused as an offline limit, not as a missing member";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), name);
    }
  }
  EXPECT_EQ(db["_private"].find_one({{"_id", "x"}})->at("k"), 1) << "the subscript form still finds it";
}

TEST(CapsuleDB, ChangingAResultLeavesTheStoredDocumentAlone) {
  const CapsuleDB db(capsule());
  Json first = *db["assets"].find_one({{"_id", "a"}});
  first["kind"] = "audio";
  first["added"] = true;
  first.erase("storage_key");
  std::vector<Json> many = db["assets"].find({{"_id", {{"$in", {"a", "a"}}}}});
  many[0]["kind"] = "image";
  EXPECT_EQ(many[1]["kind"], "video") << "two results for one id are two documents";
  EXPECT_EQ(db["assets"].find_one({{"_id", "a"}})->dump(),
            R"({"_id":"a","kind":"video","storage_key":"media/a.mp4","size_bytes":10})");
}

TEST(CapsuleDB, TimelinesHoldsTheCapsuleTimelineWithItsIdFirst) {
  const CapsuleDB db(capsule());
  EXPECT_EQ(db["timelines"].find_one({{"_id", "tl1"}})->dump(), R"({"_id":"tl1","name":"Cut 1","tracks":[]})");
  EXPECT_EQ(db.collection_names(), (std::vector<std::string>{"assets", "timelines", "transition_assets"}));
}

TEST(CapsuleDB, SharesTheCapsuleAndOutlivesTheCallersHandle) {
  auto shared = std::make_shared<const Json>(capsule());
  const CapsuleDB db(shared);
  shared.reset();
  EXPECT_EQ(db["transition_assets"].find_one({{"_id", "t"}})->at("kind"), "video");
  EXPECT_EQ(db["timelines"].find_one({{"_id", "tl1"}})->at("name"), "Cut 1");
}

TEST(CapsuleDB, ConstructionNeedsATimelineWithAnId) {
  struct Case {
    const char* capsule;
    std::string missing;
  };
  for (const Case& c : std::vector<Case>{{R"({"docs": {}})", "'timeline'"}, {R"({"timeline": {"x": 1}})", "'_id'"}}) {
    SCOPED_TRACE(c.capsule);
    try {
      CapsuleDB db(Json::parse(c.capsule));
      ADD_FAILURE() << "built";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(e.what(), c.missing);
    }
  }
  for (const char* docs : {"null", "{}", "[]", "\"\""}) {
    SCOPED_TRACE(docs);
    const CapsuleDB db(Json::parse(std::string(R"({"timeline": {"_id": "t"}, "docs": )") + docs + "}"));
    EXPECT_EQ(db.collection_names(), std::vector<std::string>{"timelines"});
  }
  EXPECT_EQ(CapsuleDB(Json::parse(R"({"timeline": {"_id": "t"}})")).collection_names(),
            std::vector<std::string>{"timelines"});
}

TEST(CapsuleDB, MisshapenCapsulesAreRefusedClearly) {
  for (const char* text : {R"([1])", R"({"timeline": null})", R"({"timeline": "tl1"})",
                           R"({"timeline": {"_id": "t"}, "docs": [1]})",
                           R"({"timeline": {"_id": "t"}, "docs": {"assets": null}})",
                           R"({"timeline": {"_id": "t"}, "docs": {"assets": [{"_id": "a"}]}})",
                           R"({"timeline": {"_id": "t"}, "docs": {"assets": {"a": "video"}}})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(CapsuleDB{Json::parse(text)}, std::invalid_argument);
  }
}

}  // namespace
}  // namespace kovtan::capsule_runtime
