#include "media_tools/child_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/errors.h"
#include "common/fd.h"
#include "common/fsutil.h"
#include "media_tools/child_text.h"

namespace kovtan::tools {

// Containers and raw streams that carry their media in the one file. Left out on purpose: playlists and
// manifests (hls, dash, imf, webm_dash_manifest), lists (concat), image sequences read through patterns are
// caught separately (image2 is needed for single JPEG stills), session descriptions (sdp, rtp, rtsp), script
// hosts and vector images that may fetch what they reference (svg_pipe).
const char* const SINGLE_FILE_DEMUXERS =
    "mov,matroska,webm,avi,flv,mpegts,mpeg,mxf,ogg,asf,nut,ivf,dv,gxf,wtv,rm,"
    "wav,w64,aiff,caf,au,mp3,aac,ac3,eac3,dts,truehd,mlp,flac,wv,ape,tta,tak,amr,loas,oma,"
    "h264,hevc,m4v,mpegvideo,mjpeg,obu,vc1,"
    "gif,apng,image2,png_pipe,jpeg_pipe,bmp_pipe,tiff_pipe,webp_pipe,gif_pipe,psd_pipe,qoi_pipe,exr_pipe,"
    "dpx_pipe,j2k_pipe,jpegls_pipe,jpegxl_pipe,pam_pipe,pbm_pipe,pgm_pipe,ppm_pipe,pfm_pipe,sgi_pipe,"
    "yuv4mpegpipe";

namespace {

namespace fs = std::filesystem;

constexpr double kProbeTimeoutS = 60;

std::string program_name(const std::string& arg0) { return fs::path(arg0).filename().string(); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_network_address(std::string_view input) {
  return starts_with(input, "http://") || starts_with(input, "https://");
}

// The protocols an input may use: the one its own name needs, nothing that its contents could ask for.
std::string protocols_for(std::string_view input) {
  if (is_network_address(input)) return "http,https,tcp,tls";
  if (input == "-" || starts_with(input, "pipe:")) return "pipe";
  return "file";
}

// The value of `option` among the options [from, to), or nullopt.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::size_t from, std::size_t to,
                                        std::string_view option) {
  std::optional<std::string> value;
  for (std::size_t i = from; i + 1 < to; ++i) {
    if (args[i] == option) value = args[i + 1];
  }
  return value;
}

// The restriction options for an input whose own options lie in [from, to).
std::vector<std::string> restriction_for(const std::vector<std::string>& args, std::size_t from, std::size_t to,
                                         std::string_view input) {
  std::vector<std::string> added;
  if (!option_value(args, from, to, "-protocol_whitelist")) {
    added.insert(added.end(), {"-protocol_whitelist", protocols_for(input)});
  }
  if (!option_value(args, from, to, "-format_whitelist")) {
    // A format the command forces is the command's own choice (a list it wrote, raw frames, a lavfi graph);
    // whatever that input opens in turn is held to single files.
    std::optional<std::string> forced = option_value(args, from, to, "-f");
    added.insert(added.end(), {"-format_whitelist", forced ? *forced + "," + SINGLE_FILE_DEMUXERS
                                                           : std::string(SINGLE_FILE_DEMUXERS)});
  }
  return added;
}

std::vector<std::string> restrict_ffmpeg_inputs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 8);
  std::size_t segment_start = 1;  // the options of the next input begin here
  out.push_back(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-i" && i + 1 < args.size()) {
      for (std::string& a : restriction_for(args, segment_start, i, args[i + 1])) out.push_back(std::move(a));
      out.push_back(args[i]);
      out.push_back(args[i + 1]);
      segment_start = i + 2;
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

// ffprobe reads one input: the value of -i, else its last argument.
std::vector<std::string> restrict_ffprobe_input(const std::vector<std::string>& args) {
  if (args.size() < 2) return args;
  std::string input = args.back();
  if (std::optional<std::string> named = option_value(args, 1, args.size(), "-i")) input = *named;
  std::vector<std::string> out{args[0]};
  for (std::string& a : restriction_for(args, 1, args.size(), input)) out.push_back(std::move(a));
  out.insert(out.end(), args.begin() + 1, args.end());
  return out;
}

// The script option that stands for a filter option, or "" when `option` takes no filter text.
std::string script_option(const std::string& option) {
  if (option == "-filter_complex" || option == "-lavfi") return "-filter_complex_script";
  if (option == "-vf") return "-filter_script:v";
  if (option == "-af") return "-filter_script:a";
  if (option == "-filter" || starts_with(option, "-filter:")) return "-filter_script" + option.substr(7);
  return "";
}

std::string write_script(const std::string& dir, const std::string& text) {
  std::string pattern = (fs::path(dir) / "filter-graph-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) throw Error("cannot write a filter script in " + dir + ": " + std::strerror(errno));
  const std::string path(name.data());
  int err = write_all(fd.get(), text);
  if (const int closing = fd.reset(); err == 0) err = closing;
  if (err != 0) {
    ::unlink(path.c_str());
    throw Error("cannot write a filter script in " + dir + ": " + std::strerror(err));
  }
  return path;
}

// "[hls @ 0x55d0] Format not on whitelist 'mov,...'": the demuxer's name.
std::optional<std::string> refused_demuxer(const std::string& err) {
  std::size_t at = err.find("] Format not on whitelist");
  if (at == std::string::npos) return std::nullopt;
  std::size_t open = err.rfind('[', at);
  if (open == std::string::npos) return "unknown";
  std::string name = err.substr(open + 1, at - open - 1);
  if (std::size_t sp = name.find(" @ "); sp != std::string::npos) name.resize(sp);
  return name;
}

// The image demuxer reads a name with a % pattern as a numbered sequence of other files.
std::optional<std::string> image_sequence(const std::string& path, std::string_view format_name) {
  if (format_name == "image2" && path.find('%') != std::string::npos) return "image2 sequence";
  return std::nullopt;
}

}  // namespace

std::vector<std::string> restrict_media_inputs(std::vector<std::string> args) {
  if (args.empty()) return args;
  const std::string program = program_name(args[0]);
  if (program == "ffmpeg") return restrict_ffmpeg_inputs(args);
  if (program == "ffprobe") return restrict_ffprobe_input(args);
  return args;
}

std::vector<std::string> script_long_filters(std::vector<std::string> args, const std::string& script_dir) {
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i + 1].size() <= MAX_INLINE_FILTER_BYTES) continue;
    std::string replacement = script_option(args[i]);
    if (replacement.empty()) continue;
    args[i + 1] = write_script(script_dir, args[i + 1]);
    args[i] = std::move(replacement);
    ++i;
  }
  return args;
}

std::vector<std::string> guard_media_command(std::vector<std::string> args, const std::string& script_dir) {
  if (args.empty()) return args;
  const std::string program = program_name(args[0]);
  if (program != "ffmpeg" && program != "ffprobe") return args;
  // The version banner and build configuration would fill the first two thousand characters of a failure's
  // text before the cause, which ffmpeg writes last.
  if (std::find(args.begin() + 1, args.end(), "-hide_banner") == args.end()) {
    args.insert(args.begin() + 1, "-hide_banner");
  }
  return restrict_media_inputs(script_long_filters(std::move(args), script_dir));
}

process::Launcher guarded_launcher(process::Launcher inner) {
  return [inner = std::move(inner)](std::vector<std::string> args, process::LaunchOptions opts) {
    return inner(guard_media_command(std::move(args), fsutil::temp_dir()), std::move(opts));
  };
}

bool single_file_format(const std::string& format_name) {
  const std::string_view allowed = SINGLE_FILE_DEMUXERS;
  auto listed = [&](std::string_view name) {
    for (std::size_t from = 0; from <= allowed.size();) {
      const std::size_t comma = std::min(allowed.find(',', from), allowed.size());
      if (allowed.substr(from, comma - from) == name) return true;
      from = comma + 1;
    }
    return false;
  };
  const std::string_view names = format_name;
  for (std::size_t from = 0; from < names.size();) {
    const std::size_t comma = std::min(names.find(',', from), names.size());
    if (comma > from && listed(names.substr(from, comma - from))) return true;
    from = comma + 1;
  }
  return false;
}

std::optional<std::string> refused_medium_format(const std::string& path) {
  process::RunResult r = process::run(restrict_media_inputs({"ffprobe", "-v", "error", "-show_entries",
                                                             "format=format_name", "-of", "default=nw=1:nk=1",
                                                             path}),
                                      kProbeTimeoutS);
  if (r.returncode != 0) return refused_demuxer(decode_child_text(r.err));
  const std::string format = decode_child_text(r.out);
  return image_sequence(path, std::string_view(format).substr(0, format.find('\n')));
}

std::optional<std::string> refused_medium_format(const std::string& path,
                                                 const std::optional<std::string>& probed_format) {
  if (probed_format && single_file_format(*probed_format)) return image_sequence(path, *probed_format);
  // Not probed, or probed without the restriction and found to be a format that opens other things: the
  // restricted probe names the demuxer that refuses it.
  return refused_medium_format(path);
}

}  // namespace kovtan::tools
