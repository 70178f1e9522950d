// An OpenCV network from the bytes of a model file, refused in the file's own name when it cannot be one:
// a file cut short or damaged otherwise fails with OpenCV's words alone, which name no file.
// Thread-safety: a pure function.
#pragma once

#include <string_view>

#include <opencv2/dnn.hpp>

#include "common/model_contract.h"

namespace kovtan::reacquire {

// The ONNX graph in `bytes` as an OpenCV network. Throws models::ModelContractError through `contract` when
// the bytes hold no ONNX graph or OpenCV cannot load them.
cv::dnn::Net load_onnx_net(std::string_view bytes, const models::ModelContract& contract);

}  // namespace kovtan::reacquire
