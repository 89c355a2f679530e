// Binding layer, part 3: the class builder, borrows, field accessors.
//
// A class binding is a traits struct (a full example is in py/method.hpp):
//
//   struct MessageClass {
//       using Record = Message;                     // plain C++ record
//       static constexpr const char* name = "Message";
//       static constexpr const char* signature = "(text, count=0)";
//       static constexpr const char* description = "A message.";
//       static Message create(std::string text, std::uint64_t count);  // or a raw tp_new(type, args, kwargs)
//       static inline PyGetSetDef getset[] = {field_rw<MessageClass, &Message::text>("text"), {}};
//       static inline PyMethodDef methods[] = {..., {}};          // optional
//       static std::string repr(const Message&);                   // optional (or a raw reprfunc)
//       using Length = py::Length<&count_of>;              // optional: len(), see py/method.hpp
//       using Contains = py::Contains<"key", &has_key>;    // optional: the in operator, the same
//       using Collected = GcFields<&Message::on_done>;          // optional, see below
//   };
//
// and PyClass<MessageClass> gives its type object (built on first need),
// borrows, wrapping of records and extraction of copies.
//
// Instances are not tracked by the cycle collector, so a cycle through a
// Python object that a record holds is never freed. A class whose record
// holds Python callables that may refer back to the instance (a callback that
// stops its own service) names those members in `Collected`; its instances
// are then tracked. Each member's type M provides, found by argument-dependent
// lookup:
//   int gc_visit(const M&, visitproc, void*)  // visit what it holds for this instance alone
//   void gc_clear(M&)                          // drop that (interpreter lock held)
// Both run without a borrow, so the members themselves are never replaced
// while the instance lives; what they hold may change under their own lock.
#pragma once

#include <atomic>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "module_table.hpp"
#include "py/args.hpp"
#include "py/core.hpp"

namespace tavik::py {

// "Name(sig)\n--\n\ndescription"; refuses a NUL with ValueError.
std::string class_doc(std::string_view name, std::string_view signature, std::string_view description);

// Creates the heap type "builtins.<name>" (not a base type, no dict, no weakrefs,
// GC-tracked only when `collected`; its slots then include tp_traverse and
// tp_clear). Returns nullptr with a Python error set on failure.
PyTypeObject* create_class_type(const char* name, const std::string& doc, int basicsize, PyType_Slot* slots,
                                bool collected = false);

// The members of a record that take part in the cycle collector (see above).
template <auto... Members>
struct GcFields {
    template <class Record>
    static int visit(const Record& rec, visitproc visit, void* arg) {
        int r = 0;
        ((r = r ? r : gc_visit(rec.*Members, visit, arg)), ...);
        return r;
    }
    template <class Record>
    static void clear(Record& rec) {
        (gc_clear(rec.*Members), ...);
    }
};

// Prints the pending error and crashes with "failed to create type object for <name>".
[[noreturn]] void type_creation_crash(const char* name);

[[noreturn]] void throw_already_borrowed();
[[noreturn]] void throw_already_mutably_borrowed();

// The declared constructor of a class with `create` (py/method.hpp).
template <class Cls>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs);
template <class Cls>
PyObject* repr_of_record(PyObject* self);
// The len() and in slots of a class that declares Length and Contains (py/method.hpp).
template <class Cls>
Py_ssize_t record_length(PyObject* self);
template <class Cls>
int record_contains(PyObject* self, PyObject* value);

template <class Cls>
class PyClass {
public:
    using Record = typename Cls::Record;

    struct Object {
        PyObject_HEAD Record rec;
        std::atomic<std::int64_t> flag;
    };

    // Shared borrow of an instance's record, released at scope end.
    class Shared {
    public:
        explicit Shared(Object* o) : o_(o), keep_(PyRef::borrow(reinterpret_cast<PyObject*>(o))) {}
        Shared(Shared&& s) noexcept : o_(std::exchange(s.o_, nullptr)), keep_(std::move(s.keep_)) {}
        Shared(const Shared&) = delete;
        ~Shared() {
            if (o_) o_->flag.fetch_sub(1, std::memory_order_release);
        }
        const Record& operator*() const noexcept { return o_->rec; }
        const Record* operator->() const noexcept { return &o_->rec; }

    private:
        Object* o_;
        PyRef keep_;
    };

    // Exclusive borrow, released at scope end.
    class Exclusive {
    public:
        explicit Exclusive(Object* o) : o_(o), keep_(PyRef::borrow(reinterpret_cast<PyObject*>(o))) {}
        Exclusive(Exclusive&& s) noexcept : o_(std::exchange(s.o_, nullptr)), keep_(std::move(s.keep_)) {}
        Exclusive(const Exclusive&) = delete;
        ~Exclusive() {
            if (o_) o_->flag.store(0, std::memory_order_release);
        }
        Record& operator*() const noexcept { return o_->rec; }
        Record* operator->() const noexcept { return &o_->rec; }

    private:
        Object* o_;
        PyRef keep_;
    };

    // The type object, or nullptr with the Python error set.
    static PyTypeObject* try_type() {
        if (type_) return type_;
        static std::string doc;
        try {
            doc = class_doc(Cls::name, Cls::signature, Cls::description);
        } catch (const PyError& e) {
            e.restore();
            return nullptr;
        }
        std::vector<PyType_Slot> slots;
        if constexpr (requires { &Cls::create; })
            slots.push_back({Py_tp_new, reinterpret_cast<void*>(&construct<Cls>)});
        else
            slots.push_back({Py_tp_new, reinterpret_cast<void*>(&Cls::tp_new)});
        slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)});
        if constexpr (kCollected) {
            slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse)});
            slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear)});
        }
        if constexpr (requires { Cls::getset; }) slots.push_back({Py_tp_getset, Cls::getset});
        if constexpr (requires { Cls::methods; }) slots.push_back({Py_tp_methods, Cls::methods});
        if constexpr (requires(const Record& r) { Cls::repr(r); })
            slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr_of_record<Cls>)});
        else if constexpr (requires { &Cls::repr; })
            slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&Cls::repr)});
        if constexpr (requires { typename Cls::Length; })
            slots.push_back({Py_mp_length, reinterpret_cast<void*>(&record_length<Cls>)});
        if constexpr (requires { typename Cls::Contains; })
            slots.push_back({Py_sq_contains, reinterpret_cast<void*>(&record_contains<Cls>)});
        slots.push_back({0, nullptr});
        type_ = create_class_type(Cls::name, doc, static_cast<int>(sizeof(Object)), slots.data(), kCollected);
        return type_;
    }

    // The type object; a failure here is a crash (panic exception).
    static PyTypeObject* type() {
        if (type_) return type_;
        PyTypeObject* t = try_type();
        if (!t) type_creation_crash(Cls::name);
        return t;
    }

    static bool is_instance(PyObject* o) { return PyObject_TypeCheck(o, type()); }

    static Shared borrow(PyObject* self) {
        if (!is_instance(self)) throw conversion_error(self, Cls::name);
        auto* o = reinterpret_cast<Object*>(self);
        std::int64_t cur = o->flag.load(std::memory_order_relaxed);
        do {
            if (cur == -1) throw_already_mutably_borrowed();
        } while (!o->flag.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return Shared(o);
    }

    static Exclusive borrow_mut(PyObject* self) {
        if (!is_instance(self)) throw conversion_error(self, Cls::name);
        auto* o = reinterpret_cast<Object*>(self);
        std::int64_t expected = 0;
        if (!o->flag.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
            throw_already_borrowed();
        return Exclusive(o);
    }

    // A copy of an instance's record (shared borrow for the copy).
    static Record extract(PyObject* o) {
        Shared b = borrow(o);
        return *b;
    }

    // Moves a record into a new instance.
    static PyRef wrap(Record&& rec) { return wrap_in(type(), std::move(rec)); }

    // Allocates an instance of `t` (the class or a subtype) holding `rec`.
    static PyRef wrap_in(PyTypeObject* t, Record&& rec) {
        PyObject* self = t->tp_alloc(t, 0);
        if (!self) throw PyError::fetch();
        auto* o = reinterpret_cast<Object*>(self);
        new (&o->rec) Record(std::move(rec));
        new (&o->flag) std::atomic<std::int64_t>(0);
        return PyRef::steal(self);
    }

private:
    static constexpr bool kCollected = requires { typename Cls::Collected; };

    static void dealloc(PyObject* self) {
        EntryScope scope;
        // Out of the collector's sight before the record goes: dropping what
        // it holds may run Python code, and with it a collection.
        if constexpr (kCollected) PyObject_GC_UnTrack(self);
        auto* o = reinterpret_cast<Object*>(self);
        o->rec.~Record();
        PyTypeObject* tp = Py_TYPE(self);
        tp->tp_free(self);
        Py_DECREF(tp);
    }

    // A heap type's instances visit their type too.
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        return Cls::Collected::visit(reinterpret_cast<Object*>(self)->rec, visit, arg);
    }

    static int clear(PyObject* self) {
        EntryScope scope;  // a reference dropped here is released at once
        Cls::Collected::clear(reinterpret_cast<Object*>(self)->rec);
        return 0;
    }

    static inline PyTypeObject* type_ = nullptr;
};

template <class Cls>
PyObject* repr_of_record(PyObject* self) {
    return guard([&] {
        auto b = PyClass<Cls>::borrow(self);
        return to_py(Cls::repr(*b));
    });
}

// ---------------------------------------------------------------- field accessors

template <class T, class R>
T member_type_of(T R::*);

template <class Cls, auto Member>
PyObject* field_get(PyObject* self, void*) {
    return guard([&] {
        auto b = PyClass<Cls>::borrow(self);
        return to_py((*b).*Member);
    });
}

template <class Cls, auto Member>
int field_set(PyObject* self, PyObject* value, void* argname) {
    return guard_with<int>(-1, [&] {
        if (!value) throw PyError::attribute_error("can't delete attribute");
        using T = decltype(member_type_of(Member));
        T v = convert_arg(static_cast<const char*>(argname), [&] { return Converter<T>::from(value); });
        auto b = PyClass<Cls>::borrow_mut(self);
        (*b).*Member = std::move(v);
        return 0;
    });
}

// A read-write plain attribute; its setter's errors quote `argname` (the
// attribute's name unless given).
template <class Cls, auto Member>
PyGetSetDef field_rw(const char* name, const char* argname = nullptr) {
    return {name, &field_get<Cls, Member>, &field_set<Cls, Member>, "", const_cast<char*>(argname ? argname : name)};
}

// A read-only plain attribute.
template <class Cls, auto Member>
PyGetSetDef field_ro(const char* name) {
    return {name, &field_get<Cls, Member>, nullptr, "", nullptr};
}

}  // namespace tavik::py

// Defines the module's registration hook of a class (see src/module.cpp); NAME
// must be a name of the module's table and the class's own name.
#define TAVIK_REGISTER_CLASS(NAME, CLS)                                                                   \
    static_assert(::tavik::is_table_class_name(#NAME), "TAVIK_REGISTER_CLASS: " #NAME " is not in module_table.hpp"); \
    static_assert(std::string_view(CLS::name) == #NAME, "TAVIK_REGISTER_CLASS: the hook's name differs from the class's"); \
    extern "C" PyTypeObject* tavik_class_##NAME() { return ::tavik::py::PyClass<CLS>::try_type(); }
// Defines the registration hook of the router's module functions: a
// null-terminated PyMethodDef table in registration order.
#define TAVIK_REGISTER_FUNCTIONS(TABLE) \
    extern "C" PyMethodDef* tavik_router_functions() { return TABLE; }
