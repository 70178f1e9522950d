#include "speech/onnx_session.h"

#include <dlfcn.h>

#include <onnxruntime_c_api.h>

#include <mutex>
#include <string>

#include "common/models.h"

namespace kovtan::speech {
namespace {

struct Runtime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;  // one per process, kept until the process ends
};

std::mutex g_runtime_mu;
Runtime g_runtime;

Runtime open_runtime() {
  std::string failures;
  for (const std::string& name : onnx_runtime_candidates()) {
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      failures += (failures.empty() ? "" : "; ") + std::string(why ? why : name);
      continue;
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
    const OrtApiBase* base = get_base ? get_base() : nullptr;
    const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (!api) {
      std::string version = base ? base->GetVersionString() : "unknown";
      throw SpeechError("ONNX Runtime could not be loaded: " + name + " (version " + version +
                        ") does not offer API version " + std::to_string(ORT_API_VERSION));
    }
    Runtime rt;
    rt.api = api;
    if (OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "kovtan-speech", &rt.env)) {
      std::string message = api->GetErrorMessage(status);
      api->ReleaseStatus(status);
      throw SpeechError("ONNX Runtime could not be loaded: " + message);
    }
    return rt;  // the library handle stays open for the process
  }
  throw SpeechError("ONNX Runtime could not be loaded: " + failures);
}

const Runtime& runtime() {
  std::lock_guard<std::mutex> lock(g_runtime_mu);
  if (!g_runtime.api) g_runtime = open_runtime();
  return g_runtime;
}

void check(const OrtApi* api, OrtStatus* status) {
  if (!status) return;
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  throw SpeechError(message);
}

template <typename T, void (*OrtApi::*Release)(T*)>
struct Releaser {
  const OrtApi* api;
  void operator()(T* p) const {
    if (p) (api->*Release)(p);
  }
};
template <typename T, auto Release>
using OrtPtr = std::unique_ptr<T, Releaser<T, Release>>;

using SessionOptionsPtr = OrtPtr<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using SessionPtr = OrtPtr<OrtSession, &OrtApi::ReleaseSession>;
using MemoryInfoPtr = OrtPtr<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using ValuePtr = OrtPtr<OrtValue, &OrtApi::ReleaseValue>;
using ShapeInfoPtr = OrtPtr<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

}  // namespace

std::vector<std::string> onnx_runtime_candidates() {
  const std::string dir = models::program_dir();
  return {"libonnxruntime.so.1", dir + "/libonnxruntime.so.1", dir + "/../lib/libonnxruntime.so.1"};
}

struct OnnxSession::Impl {
  const OrtApi* api = nullptr;
  SessionPtr session{nullptr, {nullptr}};
  std::vector<std::string> output_names;
};

OnnxSession::OnnxSession(std::string_view model_bytes, int threads) : impl_(std::make_unique<Impl>()) {
  const Runtime& rt = runtime();
  const OrtApi* api = rt.api;
  impl_->api = api;

  OrtSessionOptions* raw_options = nullptr;
  check(api, api->CreateSessionOptions(&raw_options));
  SessionOptionsPtr options(raw_options, {api});
  if (threads > 0) check(api, api->SetIntraOpNumThreads(options.get(), threads));
  check(api, api->SetSessionLogSeverityLevel(options.get(), 3));

  OrtSession* raw_session = nullptr;
  check(api, api->CreateSessionFromArray(rt.env, model_bytes.data(), model_bytes.size(), options.get(), &raw_session));
  impl_->session = SessionPtr(raw_session, {api});

  size_t outputs = 0;
  check(api, api->SessionGetOutputCount(raw_session, &outputs));
  OrtAllocator* allocator = nullptr;
  check(api, api->GetAllocatorWithDefaultOptions(&allocator));
  for (size_t i = 0; i < outputs; ++i) {
    char* name = nullptr;
    check(api, api->SessionGetOutputName(raw_session, i, allocator, &name));
    impl_->output_names.emplace_back(name);
    check(api, api->AllocatorFree(allocator, name));
  }
  if (impl_->output_names.empty()) throw SpeechError("the speech model has no output");
}

OnnxSession::~OnnxSession() = default;

OnnxSession::Tensor OnnxSession::run(const FeatureMatrix& features, int64_t length) const {
  const OrtApi* api = impl_->api;
  OrtMemoryInfo* raw_memory = nullptr;
  check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory));
  MemoryInfoPtr memory(raw_memory, {api});

  // ONNX Runtime reads the inputs in place; neither is written.
  const int64_t signal_shape[] = {1, features.rows, features.cols};
  const int64_t length_shape[] = {1};
  OrtValue* raw_signal = nullptr;
  check(api, api->CreateTensorWithDataAsOrtValue(memory.get(), const_cast<float*>(features.data.data()),
                                                 features.data.size() * sizeof(float), signal_shape, 3,
                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw_signal));
  ValuePtr signal(raw_signal, {api});
  int64_t length_value = length;
  OrtValue* raw_length = nullptr;
  check(api, api->CreateTensorWithDataAsOrtValue(memory.get(), &length_value, sizeof(length_value), length_shape, 1,
                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &raw_length));
  ValuePtr length_tensor(raw_length, {api});

  const char* input_names[] = {"audio_signal", "length"};
  const OrtValue* inputs[] = {signal.get(), length_tensor.get()};
  std::vector<const char*> output_names;
  for (const std::string& name : impl_->output_names) output_names.push_back(name.c_str());
  std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
  OrtStatus* status = api->Run(impl_->session.get(), nullptr, input_names, inputs, 2, output_names.data(),
                               output_names.size(), raw_outputs.data());
  std::vector<ValuePtr> outputs;
  for (OrtValue* v : raw_outputs) outputs.emplace_back(v, Releaser<OrtValue, &OrtApi::ReleaseValue>{api});
  check(api, status);

  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  check(api, api->GetTensorTypeAndShape(outputs[0].get(), &raw_info));
  ShapeInfoPtr info(raw_info, {api});
  ONNXTensorElementDataType type{};
  check(api, api->GetTensorElementType(info.get(), &type));
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) throw SpeechError("the speech model's output is not a float tensor");
  size_t rank = 0;
  check(api, api->GetDimensionsCount(info.get(), &rank));
  Tensor out;
  out.shape.resize(rank);
  check(api, api->GetDimensions(info.get(), out.shape.data(), rank));
  size_t count = 0;
  check(api, api->GetTensorShapeElementCount(info.get(), &count));
  float* data = nullptr;
  check(api, api->GetTensorMutableData(outputs[0].get(), reinterpret_cast<void**>(&data)));
  out.data.assign(data, data + count);
  return out;
}

}  // namespace kovtan::speech
