// The media tools in one include: the ffmpeg runner, the media probe and the video transcription tool.
#pragma once

#include "media_tools/ffmpeg_runner.h"
#include "media_tools/transcribe_video.h"
#include "media_tools/video_info.h"
