#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace vell {

// The render's output file: headerless 32-bit floats in the machine's byte
// order, appended block by block. Whatever was written stays on disk when
// the render fails; the destructor closes a file that is still open.
class RenderOutput {
public:
    RenderOutput() = default;
    ~RenderOutput();
    RenderOutput(const RenderOutput&) = delete;
    RenderOutput& operator=(const RenderOutput&) = delete;

    // Creates or truncates the file.
    bool open(const std::string& path);
    // False when fewer than `count` samples were accepted.
    bool write(const float* samples, std::size_t count);
    // Flushes and closes; false when the last buffered samples did not reach
    // the file.
    bool close();

private:
    std::FILE* file = nullptr;
};

}  // namespace vell
