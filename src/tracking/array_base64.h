// Base64 as fingerprint records carry arrays: standard alphabet with "=" padding, raw little-endian
// elements in row-major order, no header. The reader is lenient about characters outside the alphabet
// (line feeds, spaces) but not about padding or non-ASCII text. Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace kovtan::trackpro {

std::string base64_encode(const std::uint8_t* data, std::size_t size);

// The raw bytes of `arr` (copied row-major into one block) as base64 text.
std::string _b64(const cv::Mat& arr);

// Decodes standard base64, skipping characters outside the alphabet; data after a completed padding is
// ignored. Throws std::invalid_argument for non-ASCII text and for a data length that padding cannot
// complete ("Incorrect padding").
std::vector<std::uint8_t> base64_decode(std::string_view text);

}  // namespace kovtan::trackpro
