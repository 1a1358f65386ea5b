// Reference counting, smart pointers and strings of our embedded-browser layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Every object handed across the layer is reference-counted.
class CefBaseRefCounted {
public:
    // IMPLEMENT_REFCOUNTING supplies these; Release returns true when it dropped the last
    // reference and the object deleted itself.
    virtual void AddRef() const = 0;
    virtual bool Release() const = 0;
    virtual bool HasOneRef() const = 0;
    virtual bool HasAtLeastOneRef() const = 0;

protected:
    // The destructor is protected so only the object itself, through Release, deletes it.
    virtual ~CefBaseRefCounted() = default;
};

// The count behind IMPLEMENT_REFCOUNTING.
class CefRefCount {
public:
    // A relaxed increment suffices, because a caller can only add a reference while already
    // holding one.
    void AddRef() const { count_.fetch_add(1, std::memory_order_relaxed); }
    // fetch_sub returns the count before the decrement, so true means it went from 1 to 0;
    // acquire-release orders every earlier use of the object before the deletion that follows.
    bool Release() const { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }
    bool HasAtLeastOneRef() const { return count_.load(std::memory_order_acquire) >= 1; }

private:
    // Starts at 0: a freshly made object has no owner until a CefRefPtr takes it, which raises the
    // count to 1.
    mutable std::atomic<int> count_{0};
};

// Gives a class (possibly derived from several ref-counted interfaces) one
// count; the object deletes itself when the last reference goes.
#define IMPLEMENT_REFCOUNTING(ClassName)                \
public:                                                 \
    void AddRef() const override {                      \
        ref_count_.AddRef();                            \
    }                                                   \
    bool Release() const override {                     \
        if (ref_count_.Release()) {                     \
            delete static_cast<const ClassName*>(this); \
            return true;                                \
        }                                               \
        return false;                                   \
    }                                                   \
    bool HasOneRef() const override {                   \
        return ref_count_.HasOneRef();                  \
    }                                                   \
    bool HasAtLeastOneRef() const override {            \
        return ref_count_.HasAtLeastOneRef();           \
    }                                                   \
                                                        \
private:                                                \
    CefRefCount ref_count_

template <class T>
class CefRefPtr {
public:
    CefRefPtr() = default;
    CefRefPtr(std::nullptr_t) {}
    // Taking a raw pointer adds a reference, so returning new X() as a CefRefPtr yields a count of
    // 1.
    CefRefPtr(T* p) : p_(p) {
        if (p_)
            p_->AddRef();
    }
    CefRefPtr(const CefRefPtr& o) : CefRefPtr(o.p_) {}
    template <class U>
    CefRefPtr(const CefRefPtr<U>& o) : CefRefPtr(o.get()) {}
    // Moving hands over the reference without touching the count and leaves the source null.
    CefRefPtr(CefRefPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~CefRefPtr() {
        if (p_)
            p_->Release();
    }
    // Copy-and-swap: the by-value parameter holds the new reference, and the old pointer is
    // released when that parameter is destroyed at return.
    CefRefPtr& operator=(CefRefPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const CefRefPtr& o) const { return p_ == o.p_; }
    bool operator!=(const CefRefPtr& o) const { return p_ != o.p_; }

private:
    T* p_ = nullptr;
};

// A plain pointer: passing it adds or drops no reference.
template <class T>
using CefRawPtr = T*;

// Text handed across the layer, UTF-8.
class CefString {
public:
    CefString() = default;
    // A null pointer becomes an empty string.
    CefString(const char* s) : s_(s ? s : "") {}
    CefString(std::string s) : s_(std::move(s)) {}
    const std::string& ToString() const { return s_; }
    const char* c_str() const { return s_.c_str(); }
    bool empty() const { return s_.empty(); }
    size_t length() const { return s_.size(); }
    bool operator==(const CefString& o) const { return s_ == o.s_; }
    bool operator!=(const CefString& o) const { return s_ != o.s_; }
    bool operator<(const CefString& o) const { return s_ < o.s_; }

private:
    std::string s_;
};

typedef int64_t int64;
