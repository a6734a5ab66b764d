#include "render/render_output.h"

namespace vell {

RenderOutput::~RenderOutput() { close(); }

bool RenderOutput::open(const std::string& path) {
    close();
    file = std::fopen(path.c_str(), "wb");
    return file != nullptr;
}

bool RenderOutput::write(const float* samples, std::size_t count) {
    if (count == 0) return true;
    return file != nullptr && std::fwrite(samples, sizeof(float), count, file) == count;
}

bool RenderOutput::close() {
    if (file == nullptr) return true;
    const bool flushed = std::fclose(file) == 0;
    file = nullptr;
    return flushed;
}

}  // namespace vell
