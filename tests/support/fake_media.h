// Stand-ins for the media tools where a test looks at the commands a builder makes: RecordingFfmpeg takes
// the place of the process-wide ffmpeg runner; FakeProbes stands in for ffprobe and for the ffmpeg children that are started through the process launcher (such
// as loudness measurements): probes are answered from the path and the first bytes of the file it names, so
// tests of graph building need neither real media nor real runs. A path or file holding "silent" probes as
// picture only, one holding "broken" fails to probe, any other has an audio stream and lasts `duration_s`.
// Every other child fails at once.
// Thread-safety: construct and destroy on the test's thread while no other thread starts children.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/services.h"
#include "common/tool_result.h"
#include "media_tools/ffmpeg_runner.h"
#include "support/fake_tools.h"

namespace kovtan::testing {

class FakeProbes {
 public:
  explicit FakeProbes(double duration_s = 3.0);
  // The paths probed, in order, and the argument lists of the other children that were refused.
  std::vector<std::string> probed() const;
  std::vector<std::vector<std::string>> refused() const;

 private:
  double duration_s_;
  mutable std::mutex mu_;
  std::vector<std::string> probed_;
  std::vector<std::vector<std::string>> refused_;
  ScopedLauncher scoped_;
};

// Records every ffmpeg run instead of starting it and answers success, or failure ("ffmpeg said no") for
// the runs `fail` picks. Puts the previous runner back on destruction.
class RecordingFfmpeg {
 public:
  using Cmd = std::vector<std::string>;
  explicit RecordingFfmpeg(std::function<bool(const Cmd&)> fail = {});
  ~RecordingFfmpeg();
  RecordingFfmpeg(const RecordingFfmpeg&) = delete;
  RecordingFfmpeg& operator=(const RecordingFfmpeg&) = delete;
  std::vector<Cmd> runs;

 private:
  tools::FfmpegRunner previous_;
  std::function<bool(const Cmd&)> fail_;
};

// A document database for code that must not look anything up: every collection lookup throws
// std::logic_error naming the collection.
class NoDocuments : public services::DocumentDatabase {
 public:
  const services::Collection& collection(const std::string& name) const override;
};

}  // namespace kovtan::testing
