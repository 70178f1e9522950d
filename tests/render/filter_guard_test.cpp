#include "render/filter_guard.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace kovtan::timeline_render {
namespace {

std::string refusal(const std::string& text) {
  try {
    check_effect_filter_text(text, "c1");
  } catch (const RenderError& e) {
    return e.what();
  }
  return "";
}

TEST(AudioAndVideoEffectFilterGuard, AcceptsThePlainChainsTheBuildersWrite) {
  const char* accepted[] = {
      "acompressor=threshold=0.125893:ratio=4.00:attack=20.0:release=250.0:makeup=1.0000,volume=0.5012",
      "highpass=f=75,afftdn=nr=18.0:nf=-42.5:tn=1",
      "equalizer=f=1000:t=q:w=1.0:g=3.0,equalizer=f=100:t=q:w=2:g=-3",
      "aecho=0.80:0.35:350:0.35",
      "volume=0.5",
      "colorbalance=rs=0.100:gs=0.000:bs=0.000:rm=0.000:gm=0.000:bm=0.000:rh=0.000:gh=0.000:bh=0.000",
      "curves=master='0.0000/0.0000 0.5000/0.6000 1.0000/1.0000':red='0/0 1/1'",
      "curves=vintage",  // a preset by position
      "unsharp=5:5:1.500:5:5:0,vignette=angle=0.5500",
      "format=yuv444p,noise=c0s=14:c0f=t",
      "chromakey=0x00FF00:0.200:0.050",
      "eq=contrast=if(lt(t\\,2)\\,1\\,1.2):saturation=1.1",
      "lut3d=interp=tetrahedral",
      "  hue=s=0 ,  gblur=sigma=2 ",
  };
  for (const char* text : accepted) EXPECT_EQ(refusal(text), "") << text;
}

TEST(AudioAndVideoEffectFilterGuard, RefusesGraphsForeignFiltersAndFiles) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"[in]volume=2[out]",
       "Clip 'c1' has the effect filter '[in]volume=2[out]', which is not a plain filter chain: effect filters may "
       "not use '[', ']' or ';'."},
      {"volume=2;anull", ""},
      {"amovie=/etc/passwd",
       "Clip 'c1' has the effect filter 'amovie=/etc/passwd', which uses the filter 'amovie'; effects may only use "
       "the audio and colour filters the engine writes itself."},
      {"volume=2,sendcmd=f=cmds.txt", ""},
      {"volume@x=2", ""},
      {"VOLUME=2", ""},
      {"volume=2,", ""},  // an empty filter after the comma
      {"lut3d=/tmp/look.cube",
       "Clip 'c1' has the effect filter 'lut3d=/tmp/look.cube', whose lut3d option 'file' would read or write a "
       "file; effects may not use files."},
      {"lut3d=file=/tmp/look.cube", ""},
      {"curves=psfile=x.acv", ""},
      {"curves=plot=/tmp/out.plt", ""},
      {"curves=none:0/0 1/1:0/0 1/1:0/0 1/1:0/0 1/1:0/0 1/1:x.acv", ""},  // psfile by position
      // ffmpeg takes quotes and escapes off the option list before it splits it, so they hide nothing.
      {"curves=r='0/0 1/1:psfile=x.acv'", ""},
      {"curves='r=0/0 1/1:psfile=x.acv'", ""},
      {"curves=ps\\file=x.acv", ""},
      {"v'olume'=2,amovie=x", ""},
      {"lut3d=interp=nearest:/tmp/look.cube",
       "Clip 'c1' has the effect filter 'lut3d=interp=nearest:/tmp/look.cube', which gives a lut3d option by "
       "position after a named one; name every option of lut3d."},
      // Joined with "," to the filters around it, an open quote or a final backslash would carry on into
      // the next text: "adelay=delays='1" then "anull=',ametadata=mode=print:file=/tmp/x,'" read as an
      // ametadata filter that writes a file.
      {"eq=gamma='1",
       "Clip 'c1' has the effect filter \"eq=gamma='1\", which leaves a quote or a backslash escape open."},
      {"eq=gamma=1\\", ""},
      {"volume='2,anull", ""},
      // ffmpeg 6.1 and later read "/name=path" option values from the file at path.
      {"curves=/master=/etc/passwd",
       "Clip 'c1' has the effect filter 'curves=/master=/etc/passwd', whose curves option name '/master' is not a "
       "plain option name; a \"/\" before a name makes ffmpeg read the value from a file."},
      {"volume=/volume=/etc/hostname", ""},
      {"eq=gamma=1:/contrast=/etc/hostname", ""},
      {"volume=2,lut3d=interp=nearest:/file=x.cube", ""},
      {std::string("volume=2\0,amovie=x", 18),
       "Clip 'c1' has the effect filter 'volume=2\\x00,amovie=x', which holds a control character."},
  };
  for (const auto& c : cases) {
    const std::string message = refusal(c.text);
    EXPECT_NE(message, "") << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
  }
  // Escaped once more, the colon stays inside the red curve's value and names no option.
  EXPECT_EQ(refusal("curves=r='0/0 1/1\\:psfile=x.acv'"), "");
  EXPECT_EQ(refusal("curves=ps\\file"), "");  // a preset name by position
  // Quotes and escapes that close inside the text change nothing for the filters joined after it.
  EXPECT_EQ(refusal("eq=gamma='1.2':contrast=1\\,1"), "");
  EXPECT_EQ(refusal("eq=gamma=1\\\\"), "");
}

TEST(AudioAndVideoEffectFilterGuard, LongTextsAreCutInTheMessage) {
  const std::string text = "amovie=" + std::string(500, 'x');
  const std::string message = refusal(text);
  EXPECT_EQ(message.find(std::string(201, 'x')), std::string::npos);
  EXPECT_NE(message.find("x'..., which uses the filter 'amovie'"), std::string::npos) << message;
}

}  // namespace
}  // namespace kovtan::timeline_render
