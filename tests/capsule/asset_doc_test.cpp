// Reading asset documents: what absent, null and empty fields read as, and clear refusals for wrong types.
#include "capsule/asset_doc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovtan::capsule_runtime {
namespace {

TEST(AssetDoc, ReadsEveryField) {
  const AssetDoc doc(Json::parse(R"({
    "_id": "a1", "kind": "video", "content_type": "video/quicktime", "storage_key": "u/a1.mov",
    "stored_path": "/ingest/clip.MOV", "content_etag": "\"9E107D9D372BB6826BD81D3542A419D6\"",
    "size_bytes": 1048576, "local_only": true,
    "transcript_words": [{"word": "hi", "start": 0.0, "end": 0.4, "speaker_id": "s1"}],
    "speaker_names": {"s1": "Ana"}, "visual_beats": [{"start": 0, "end": 2.5, "text": "a dog"}]
  })"));
  EXPECT_EQ(doc.id(), "a1");
  EXPECT_EQ(doc.kind(), "video");
  EXPECT_EQ(doc.content_type(), "video/quicktime");
  EXPECT_EQ(doc.storage_key(), "u/a1.mov");
  EXPECT_EQ(doc.stored_path(), "/ingest/clip.MOV");
  EXPECT_EQ(doc.content_etag(), "\"9E107D9D372BB6826BD81D3542A419D6\"") << "quotes and case kept";
  EXPECT_EQ(doc.size_bytes(), 1048576);
  EXPECT_TRUE(doc.local_only());
  EXPECT_EQ(doc.transcript_words()[0]["word"], "hi");
  EXPECT_EQ(doc.speaker_names()["s1"], "Ana");
  EXPECT_EQ(doc.visual_beats()[0]["text"], "a dog");
}

TEST(AssetDoc, AbsentAndNullFieldsReadAsEmpty) {
  for (const char* text : {R"({"_id": "a"})", R"({"_id": "a", "kind": null, "content_type": null,
        "storage_key": null, "stored_path": null, "content_etag": null, "size_bytes": null, "local_only": null,
        "transcript_words": null, "speaker_names": null, "visual_beats": null})"}) {
    SCOPED_TRACE(text);
    const AssetDoc doc(Json::parse(text));
    EXPECT_EQ(doc.kind(), "");
    EXPECT_EQ(doc.content_type(), "");
    EXPECT_EQ(doc.storage_key(), "");
    EXPECT_EQ(doc.stored_path(), "");
    EXPECT_EQ(doc.content_etag(), std::nullopt);
    EXPECT_EQ(doc.size_bytes(), 0);
    EXPECT_FALSE(doc.local_only());
    EXPECT_TRUE(doc.transcript_words().is_null()) << "not analysed yet";
    EXPECT_TRUE(doc.speaker_names().is_null());
    EXPECT_TRUE(doc.visual_beats().is_null());
  }
  EXPECT_EQ(AssetDoc(Json::object()).id(), "");
  EXPECT_EQ(AssetDoc(Json::parse(R"({"content_etag": ""})")).content_etag(), "") << "empty is not absent";
}

TEST(AssetDoc, SizeAndLocalOnlyFollowTheReadsAsFalseRule) {
  const std::vector<std::pair<const char*, long long>> sizes = {
      {"0", 0}, {"false", 0}, {"\"\"", 0}, {"12", 12}, {"12.9", 12}, {"\"4096\"", 4096}, {"true", 1}};
  for (const auto& [value, expected] : sizes) {
    EXPECT_EQ(AssetDoc(Json::parse(std::string(R"({"size_bytes": )") + value + "}")).size_bytes(), expected)
        << value;
  }
  for (const char* value : {"\"big\"", "[1]", "{\"n\": 1}"}) {
    EXPECT_THROW(AssetDoc(Json::parse(std::string(R"({"size_bytes": )") + value + "}")).size_bytes(),
                 std::invalid_argument)
        << value;
  }
  const std::vector<std::pair<const char*, bool>> flags = {
      {"true", true}, {"1", true}, {"\"yes\"", true}, {"false", false}, {"0", false}, {"\"\"", false}};
  for (const auto& [value, expected] : flags) {
    EXPECT_EQ(AssetDoc(Json::parse(std::string(R"({"local_only": )") + value + "}")).local_only(), expected)
        << value;
  }
}

TEST(AssetDoc, WrongTypesAreRefusedNamingTheField) {
  try {
    AssetDoc(Json::parse(R"({"_id": "a7", "storage_key": 42})")).storage_key();
    FAIL() << "read";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "asset document 'a7': storage_key must be text");
  }
  EXPECT_THROW(AssetDoc(Json::parse(R"({"content_etag": 5})")).content_etag(), std::invalid_argument);
  EXPECT_THROW(AssetDoc(Json::parse(R"({"kind": ["video"]})")).kind(), std::invalid_argument);
  EXPECT_THROW(AssetDoc{Json::array()}, std::invalid_argument);
  EXPECT_THROW(AssetDoc(Json("a1")), std::invalid_argument);
}

}  // namespace
}  // namespace kovtan::capsule_runtime
