#include "media_tools/picture_conform.h"

#include <gtest/gtest.h>

namespace kovtan::tools {
namespace {

PictureTags tags(std::string pix_fmt, std::string range, std::string matrix, std::string transfer,
                 std::string primaries, std::string field_order, long long height) {
  return {std::move(pix_fmt), std::move(range), std::move(matrix), std::move(transfer), std::move(primaries),
          std::move(field_order), height};
}

TEST(PictureConform, FiltersForEachKindOfSource) {
  const std::string pq_to_linear =
      "zscale=tin=smpte2084:min=bt2020nc:pin=bt2020:rin=tv:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
      "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
  const std::string sd_to_709 = "zscale=min=smpte170m:rin=tv:m=bt709:r=tv:pin=bt709:p=bt709:tin=bt709:t=bt709";
  struct Case {
    const char* name;
    PictureTags tags;
    std::string expected;
  };
  const Case cases[] = {
      // What an ordinary timeline holds costs nothing.
      {"tagged HD progressive", tags("yuv420p", "tv", "bt709", "bt709", "bt709", "progressive", 1080), ""},
      {"tagged SD in BT.709", tags("yuv420p", "tv", "bt709", "bt709", "bt709", "progressive", 360), ""},
      {"full-range BT.709 keeps its range for the encode", tags("yuvj420p", "pc", "bt709", "bt709", "bt709", "", 720),
       ""},
      {"RGB picture", tags("rgb24", "", "gbr", "", "", "", 240), ""},
      {"untagged HD is only tagged", tags("yuv420p", "", "", "", "", "progressive", 720),
       "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709"},
      {"HD with an unknown matrix is only tagged", tags("yuv420p", "tv", "unknown-x", "bt709", "bt709", "", 1080),
       "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709"},
      // Other standards, tagged or as players guess them.
      {"untagged SD", tags("yuv420p", "", "", "", "", "progressive", 719), sd_to_709},
      {"tagged BT.601 at HD size", tags("yuv420p", "tv", "smpte170m", "smpte170m", "smpte170m", "", 1080), sd_to_709},
      {"untagged PAL", tags("yuv420p", "", "", "", "", "", 576), sd_to_709},
      {"SD tagged BT.709 primaries only", tags("yuv420p", "tv", "", "", "bt709", "", 480), sd_to_709},
      {"full-range JPEG-like", tags("yuvj420p", "pc", "bt470bg", "", "", "", 240),
       "zscale=min=bt470bg:rin=pc:m=bt709:r=tv:pin=bt709:p=bt709:tin=bt709:t=bt709"},
      // Only the matrix changes: SD primaries are shown as BT.709's, as players show them.
      {"HD 709 matrix, 601 primaries", tags("yuv420p", "tv", "bt709", "bt709", "smpte170m", "", 1080), ""},
      {"RGB with other primaries", tags("gbrp", "", "gbr", "bt709", "bt2020", "", 1080), ""},
      // HDR through linear light.
      {"PQ BT.2020", tags("yuv420p10le", "tv", "bt2020nc", "smpte2084", "bt2020", "progressive", 2160), pq_to_linear},
      {"PQ without matrix or primaries tags", tags("yuv420p10le", "", "", "smpte2084", "", "", 180), pq_to_linear},
      {"HLG full range",
       tags("yuv420p10le", "pc", "bt2020nc", "arib-std-b67", "bt2020", "", 1080),
       "zscale=tin=arib-std-b67:min=bt2020nc:pin=bt2020:rin=pc:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
       "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p"},
      // Interlaced: one frame per frame, the field shown first by its order, before any colour work.
      {"25i top first", tags("yuv420p", "tv", "bt709", "bt709", "bt709", "tt", 1080),
       "bwdif=mode=send_frame:parity=tff:deint=all"},
      {"top coded first", tags("yuv420p", "tv", "bt709", "bt709", "bt709", "tb", 1080),
       "bwdif=mode=send_frame:parity=tff:deint=all"},
      {"bottom first", tags("yuv420p", "tv", "bt709", "bt709", "bt709", "bb", 1080),
       "bwdif=mode=send_frame:parity=bff:deint=all"},
      {"bottom coded first", tags("yuv420p", "tv", "bt709", "bt709", "bt709", "bt", 1080),
       "bwdif=mode=send_frame:parity=bff:deint=all"},
      {"29.97i SD untagged", tags("yuv420p", "", "", "", "", "bb", 480),
       "bwdif=mode=send_frame:parity=bff:deint=all," + sd_to_709},
      {"interlaced HLG", tags("yuv420p10le", "tv", "bt2020nc", "arib-std-b67", "bt2020", "tt", 1080),
       "bwdif=mode=send_frame:parity=tff:deint=all,zscale=tin=arib-std-b67:min=bt2020nc:pin=bt2020:rin=tv:t=linear:"
       "npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
       "format=yuv420p"},
      {"no height known reads as HD", PictureTags{"yuv420p", "", "", "", "", "", std::nullopt},
       "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(picture_conform_text(c.tags), c.expected) << c.name;
  }
}

TEST(PictureConform, ReadsTagsFromTheProbesStream) {
  const Json stream = Json::parse(R"({"codec_type": "video", "pix_fmt": "yuv420p10le", "color_range": "tv",
      "color_space": "bt2020nc", "color_transfer": "smpte2084", "color_primaries": "bt2020",
      "field_order": "progressive", "height": 180})");
  EXPECT_EQ(picture_tags_of_stream(stream),
            (PictureTags{"yuv420p10le", "tv", "bt2020nc", "smpte2084", "bt2020", "progressive", 180}));
  // Unknown values, nulls and values of another kind read as not said.
  const Json untagged = Json::parse(R"({"pix_fmt": "yuv420p", "color_space": "unknown", "color_transfer": null,
      "color_primaries": 3, "field_order": "unknown", "height": "180"})");
  EXPECT_EQ(picture_tags_of_stream(untagged), (PictureTags{"yuv420p", "", "", "", "", "", std::nullopt}));
}

TEST(PictureConform, WhichConformedPicturesAnEncodeTakesAsTheyAre) {
  struct Case {
    const char* name;
    std::optional<PictureTags> tags;
    bool limited_yuv;
  };
  const Case cases[] = {
      {"ordinary HD", tags("yuv420p", "tv", "bt709", "bt709", "bt709", "progressive", 1080), true},
      {"untagged range", tags("yuv420p", "", "", "", "", "", 1080), true},
      {"full range kept by the conform", tags("yuv420p", "pc", "bt709", "bt709", "bt709", "", 1080), false},
      {"full-range pixel format", tags("yuvj420p", "", "bt709", "bt709", "bt709", "", 1080), false},
      {"full range, only deinterlaced", tags("yuvj420p", "pc", "bt709", "bt709", "bt709", "tt", 1080), false},
      {"full-range SD converted to limited", tags("yuvj420p", "pc", "", "", "", "", 240), true},
      {"full-range HLG tone-mapped to limited", tags("yuv420p10le", "pc", "bt2020nc", "arib-std-b67", "bt2020", "", 1080),
       true},
      {"RGB", tags("rgb24", "", "gbr", "", "", "", 1080), false},
      {"grey", tags("gray", "", "", "", "", "", 1080), false},
      {"probe failed", std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(conformed_pictures_are_limited_yuv(c.tags), c.limited_yuv) << c.name;
}

TEST(PictureConform, EncodeFiltersAndTagsSayTheSame) {
  EXPECT_EQ(bt709_encode_filters(),
            (std::vector<std::string>{"scale=out_color_matrix=bt709:out_range=tv", "format=yuv420p"}));
  EXPECT_EQ(bt709_tag_args(), (std::vector<std::string>{"-color_primaries", "bt709", "-color_trc", "bt709",
                                                        "-colorspace", "bt709", "-color_range", "tv"}));
}

}  // namespace
}  // namespace kovtan::tools
