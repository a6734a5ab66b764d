#pragma once

#include <memory>
#include <string>

namespace vell {

// Where a plug-in's editor sends the sizes it asks for. The window that
// hands it out keeps it valid for as long as anyone holds it, and drops the
// requests that arrive after the window has let go of the editor. Any
// thread: plug-ins ask from threads of their own.
class EditorResizeSink {
public:
    virtual ~EditorResizeSink() = default;
    // The window follows on the main thread; a size with a side below 1 is
    // ignored.
    virtual void requestSize(int width, int height) = 0;
};

// What an editor window drives: the editor of one plug-in, embedded in a
// native parent the window owns. Main thread only.
class EditorClient {
public:
    virtual bool canResizeEditor() const = 0;
    // On return width and height hold the size the view accepted.
    virtual bool resizeEditor(int& width, int& height) = 0;
    // parentView is the window system's native parent handle. The client
    // passes the editor's size requests to `resizeSink` (which may be null:
    // nothing follows them) until detachEditor; on return width and height
    // hold the editor's size.
    virtual bool attachEditor(void* parentView, std::shared_ptr<EditorResizeSink> resizeSink,
                              int& width, int& height, std::string& error) = 0;
    virtual void detachEditor() = 0;

protected:
    ~EditorClient() = default;
};

}  // namespace vell
