#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace vell::fuzz {

// Points standard output, where the program writes its protocol lines, at an
// in-memory file for the object's lifetime, so that a target can check every
// line an input produced and nothing reaches the terminal. One memory file
// serves the whole process; it is emptied whenever its lines are taken.
class CapturedStdout {
public:
    CapturedStdout() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        check(saved_ >= 0 && ::dup2(memoryFile(), STDOUT_FILENO) >= 0, "standard output can be captured");
        rewind();
    }
    ~CapturedStdout() {
        std::fflush(stdout);
        rewind();
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    // The complete lines written since the last call, without their newlines.
    std::vector<std::string> takeLines() {
        std::fflush(stdout);
        const off_t size = ::lseek(memoryFile(), 0, SEEK_CUR);
        std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
        if (!text.empty()) {
            check(::pread(memoryFile(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()),
                  "captured output can be read back");
        }
        rewind();
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        check(start == text.size(), "every protocol line ends with a newline");
        return lines;
    }

private:
    static int memoryFile() {
        static const int fd = ::memfd_create("vell-fuzz-stdout", 0);
        check(fd >= 0, "a memory file can be created");
        return fd;
    }
    static void rewind() {
        check(::ftruncate(memoryFile(), 0) == 0 && ::lseek(memoryFile(), 0, SEEK_SET) == 0,
              "captured output can be discarded");
    }

    int saved_ = -1;
};

}  // namespace vell::fuzz
