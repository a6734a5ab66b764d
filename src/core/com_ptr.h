#pragma once

#include <concepts>
#include <cstddef>
#include <utility>

namespace vell {

// A counted reference to a COM-style object (every VST3 interface). A raw pointer becomes a ComPtr only
// by saying what happens to its count: adopt takes over a reference the
// caller already owns (what createInstance, createView, GetPluginFactory and
// a successful queryInterface hand out), retain adds one of its own (a
// borrowed pointer kept past the call). Nothing converts implicitly to or
// from a raw pointer; get() lends the pointer for one call.
//
// Copying adds a reference and destruction drops one. T is any class with
// addRef and release (every VST3 interface); this header needs no SDK.
// Thread: any, one thread at a time per ComPtr; the object's count itself
// may move on any thread.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}

    [[nodiscard]] static ComPtr adopt(T* object) { return ComPtr(object); }
    [[nodiscard]] static ComPtr retain(T* object) {
        if (object != nullptr) object->addRef();
        return ComPtr(object);
    }

    ComPtr(const ComPtr& other) : ComPtr(retain(other.object_)) {}
    ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    // From a pointer to a derived class: the same object, so no guess.
    template <class U>
        requires std::derived_from<U, T>
    ComPtr(const ComPtr<U>& other) : ComPtr(retain(other.get())) {}
    template <class U>
        requires std::derived_from<U, T>
    ComPtr(ComPtr<U>&& other) noexcept : object_(other.detach()) {}

    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }

    ~ComPtr() { reset(); }

    // Drops the reference now; the pointer is null afterwards.
    void reset() {
        if (T* object = std::exchange(object_, nullptr)) object->release();
    }
    // Hands the reference to the caller, who must release it.
    [[nodiscard]] T* detach() { return std::exchange(object_, nullptr); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.object_ == b.object_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.object_ == nullptr; }

private:
    explicit ComPtr(T* object) : object_(object) {}

    T* object_ = nullptr;
};

}  // namespace vell
