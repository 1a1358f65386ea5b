// Weak references for tasks posted to the network thread: a task holds a
// WeakPtr to its object and does nothing once the object is gone. The
// factory is the object's last member, so it is invalidated first; objects
// and their tasks live on one thread, so the check needs no lock.
#pragma once

#include <memory>

namespace netkit {

template <typename T>
class WeakPtr {
public:
    WeakPtr() = default;
    T* get() const {
        auto flag = flag_.lock();
        return flag && *flag ? object_ : nullptr;
    }
    explicit operator bool() const { return get() != nullptr; }
    T* operator->() const { return get(); }

private:
    template <typename U>
    friend class WeakPtrFactory;
    WeakPtr(std::weak_ptr<bool> flag, T* object) : flag_(std::move(flag)), object_(object) {}

    std::weak_ptr<bool> flag_;
    T* object_ = nullptr;
};

template <typename T>
class WeakPtrFactory {
public:
    explicit WeakPtrFactory(T* object) : object_(object), flag_(std::make_shared<bool>(true)) {}
    ~WeakPtrFactory() { InvalidateWeakPtrs(); }
    WeakPtrFactory(const WeakPtrFactory&) = delete;
    WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;

    WeakPtr<T> GetWeakPtr() { return WeakPtr<T>(flag_, object_); }
    // References handed out so far see nothing from now on.
    void InvalidateWeakPtrs() {
        if (flag_)
            *flag_ = false;
        flag_ = std::make_shared<bool>(true);
    }

private:
    T* object_;
    std::shared_ptr<bool> flag_;
};

}  // namespace netkit
