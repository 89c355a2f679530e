// PyObjectHandle: a Python object held by core records (message metadata,
// callbacks) without the record knowing Python. This header only declares
// PyObject; creating a handle or reaching its object needs py/core.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

struct _object;
typedef struct _object PyObject;

namespace tavik::py {

class PyRef;

// A counted, thread-safe handle to a Python object. It can be copied and
// dropped on any thread; the last drop on a thread without the interpreter
// lock queues the release, done by the next thread that enters Python.
class PyObjectHandle {
public:
    PyObjectHandle() noexcept = default;
    // Takes a new reference to `o` (interpreter lock held).
    static PyObjectHandle from_borrowed(PyObject* o);
    // Takes over the reference owned by `r` (interpreter lock held).
    static PyObjectHandle from_ref(PyRef r);
    PyObjectHandle(const PyObjectHandle& o) noexcept : box_(o.box_) {
        if (box_) box_->count.fetch_add(1, std::memory_order_relaxed);
    }
    PyObjectHandle(PyObjectHandle&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
    PyObjectHandle& operator=(PyObjectHandle o) noexcept {
        std::swap(box_, o.box_);
        return *this;
    }
    ~PyObjectHandle() { reset(); }
    void reset() noexcept;
    // The object (borrowed); interpreter lock needed to use it.
    PyObject* get() const noexcept { return box_ ? box_->obj : nullptr; }
    // A new strong reference (interpreter lock held; defined in py/core.hpp).
    PyRef ref() const noexcept;
    explicit operator bool() const noexcept { return box_ != nullptr; }
    // True when no other copy of this handle exists, on any thread.
    bool sole() const noexcept { return box_ && box_->count.load(std::memory_order_acquire) == 1; }

private:
    struct Box {
        std::atomic<std::size_t> count;
        PyObject* obj;
    };
    Box* box_ = nullptr;
};

}  // namespace tavik::py
