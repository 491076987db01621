#include "kestrawl/extensions/onnx/onnx_ml_sink_node.h"

namespace kestrawl::extensions::onnx {

// Out of line so that the vtable and the base's construction live in KestrawlOnnx, not in every
// node that derives from it.
OnnxMLSinkNode::OnnxMLSinkNode() = default;
OnnxMLSinkNode::~OnnxMLSinkNode() = default;

}  // namespace kestrawl::extensions::onnx
