// The WAV reader on whatever file a document points at. Property: the samples it returns fill whole frames
// of the channel count it reports.
#include <stdexcept>
#include <system_error>

#include "audio/wav_file.h"
#include "fuzz_input.h"

namespace {
constexpr size_t kMaxInput = 256 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static kovtan::fuzz::InputFile input;
  const std::string path = input.write(kovtan::fuzz::as_text(data, size));
  try {
    const auto wav = kovtan::audio_dsp::read_wav(path);
    if (wav.channels == 0 || wav.sample_count() % wav.channels != 0)
      kovtan::fuzz::property_broken("the samples do not fill whole frames");
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  } catch (const std::system_error&) {
  }
  return 0;
}
