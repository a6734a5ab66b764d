#include "render/render_output.h"

namespace vell {
namespace {

// A render writes tens of megabytes a minute; written a block (a few
// kilobytes) at a time, the system calls alone cost more than mixing.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

}  // namespace

RenderOutput::~RenderOutput() { close(); }

bool RenderOutput::open(const std::string& path) {
    close();
    file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    std::setvbuf(file, nullptr, _IOFBF, kWriteBuffer);
    return true;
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
