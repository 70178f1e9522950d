#include "tracking/onnx_net.h"

#include <vector>

namespace kovtan::reacquire {

cv::dnn::Net load_onnx_net(std::string_view bytes, const models::ModelContract& contract) {
  (void)contract.signature(bytes);  // a file that holds no graph is refused before OpenCV reads it
  try {
    return cv::dnn::readNetFromONNX(std::vector<uchar>(bytes.begin(), bytes.end()));
  } catch (const cv::Exception& e) {
    contract.refuse("OpenCV cannot load the model: " + e.msg);
  }
}

}  // namespace kovtan::reacquire
