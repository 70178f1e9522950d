// Turns the bytes a one-shot child wrote into the text a result record carries: UTF-8 with every invalid
// byte shown as U+FFFD, and every carriage return (alone or before a line feed) made one line feed, so
// ffmpeg's progress lines read as lines. Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace kovtan::tools {

std::string decode_child_text(std::string_view bytes);

}  // namespace kovtan::tools
