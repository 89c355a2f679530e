// Binding layer, part 4: declared methods, functions, constructors and properties.
//
// A method is ONE declaration: its Python signature text and a C++ function
// with typed parameters. The binder (every argument error text), the
// conversion of each parameter (through Converter<T>, see py/args.hpp), the
// default values and the docstring's text signature all follow from it. The
// parameter count is part of the type: a signature and a function that do
// not agree fail the build, and so does a default its type cannot take.
//
// A complete small class, "Counter(start=0, label='')", with a field, a property, a
// plain method, a method with **kwargs, an awaitable method and a module
// function:
//
//   // counter_py.cpp
//   #include "py/binding.hpp"
//   #include "rt/bridge_py.hpp"                       // only for awaitable methods
//
//   namespace tavik::demo {
//   struct Counter {                                  // the plain C++ record
//       std::int64_t value = 0;
//       std::string label;
//   };
//
//   struct CounterClass {
//       using Record = Counter;
//       static constexpr const char* name = "Counter";
//       static constexpr const char* signature = "(start=0, label='')";   // constructor parameters
//       static constexpr const char* description = "Counts things.";
//       // The constructor: one typed parameter per name in `signature`.
//       static Counter create(std::int64_t start, std::string label) { return {start, std::move(label)}; }
//       static std::string repr(const Counter& c) { return "Counter(" + std::to_string(c.value) + ")"; }
//       static PyGetSetDef getset[];
//       static PyMethodDef methods[];
//   };
//
//   namespace {
//   // self comes first: `const Record&` borrows the object shared for the
//   // call, `Record&` exclusively, `PyObject*` gives it unborrowed.
//   std::int64_t add(Counter& c, std::int64_t by) { return c.value += by; }
//   // **kwargs: a py::Kwargs last parameter; its items are {std::string name, PyObject* value}.
//   std::uint64_t count_keywords(const Counter&, std::string_view prefix, py::Kwargs kwargs) {
//       std::uint64_t n = 0;
//       for (const auto& kw : kwargs) n += kw.name.starts_with(prefix);
//       return n;
//   }
//   // Awaitable: return the bridge's future (see rt/bridge_py.hpp); the work
//   // runs on the runtime without the interpreter lock, `convert` on the loop.
//   py::PyRef later(const Counter& c, double seconds) {
//       return rt::future_to_awaitable(
//           [v = c.value, seconds]() -> base::Result<std::int64_t> { sleep_for(seconds); return v; },
//           [](std::int64_t&& v) { return py::to_py(v); });
//   }
//   std::string label_of(const Counter& c) { return c.label; }
//   void set_label(Counter& c, std::string text) { c.label = std::move(text); }
//   std::int64_t twice(std::int64_t x) { return 2 * x; }
//   }  // namespace
//
//   PyGetSetDef CounterClass::getset[] = {
//       py::field_rw<CounterClass, &Counter::value>("value"),       // setter errors quote 'value'
//       py::property<CounterClass, &label_of, &set_label>("label", "The label."),
//       {},
//   };
//   PyMethodDef CounterClass::methods[] = {
//       py::method<CounterClass, "add(by=1)", &add>("Adds to the counter."),
//       py::method<CounterClass, "count_keywords(prefix, **kwargs)", &count_keywords>("Counts keywords."),
//       py::method<CounterClass, "later(seconds)", &later>("The value, after a while (awaitable)."),
//       {},
//   };
//   PyMethodDef kDemoFunctions[] = {py::function<"twice(x)", &twice>("Twice x."), {}};
//   }  // namespace tavik::demo
//
//   TAVIK_REGISTER_CLASS(Counter, tavik::demo::CounterClass)   // the name must be in src/module_table.hpp
//
// Python then sees Counter.add.__text_signature__ == "($self, by=1)",
// "Counter.add() takes from 0 to 1 positional arguments but 2 were given",
// "argument 'by': 'str' object cannot be interpreted as an integer", ...
//
// More of the same kind:
//   - another class's instance as a parameter: py::Copy<OtherClass> (a copy of
//     its record, `.value`) or py::Ref<OtherClass> (borrowed shared, `*ref`);
//   - returning a record as an instance: PyClass<OtherClass>::wrap(std::move(record));
//     lists and dicts: py::list_from(items, make) and py::dict_from(pairs | {{"key", py::to_py(v)}, ...});
//   - failing: return base::Result<T> (base::Error::value("..."), ::io, ::key, ...)
//     or throw py::PyError::value_error("...");
//   - len() and `in`: `using Length = py::Length<&count>;` with count(const Record&)
//     -> std::size_t, and `using Contains = py::Contains<"name", &has>;` with
//     has(const Record&, T) -> bool, its value converted as a parameter "name";
//   - JSON-like data: a base::JsonValue parameter takes any value (py/json.hpp),
//     and a JsonValue result becomes dicts, lists, str, numbers;
//   - the test is tests/test_module.py: take the class's name out of NOT_YET_BUILT.
//
// Order inside every call: all binding errors first, then the object is
// borrowed, then the parameters are converted left to right, then the
// function runs. A function's failures are thrown as py::PyError, or returned
// as the error of a base::Result (the core's error model, base/result.hpp);
// its value goes through py::to_py (void gives None, a PyRef is returned as it is).
//
// Signature text: "name(a, b=default, **kwargs)". Defaults are Python literals
// that the parameter's type accepts: None (std::optional, PyObject*), True /
// False, integers, decimals, and quoted text without escapes. A parameter
// without a default may not follow one with a default.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/args.hpp"
#include "py/class.hpp"

namespace tavik::py {

// ---------------------------------------------------------------- compile-time signature

// A string literal usable as a template argument.
template <std::size_t N>
struct Text {
    char chars[N]{};
    consteval Text(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
    }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

namespace detail {

// Not constexpr: reaching it while a signature is parsed at compile time
// fails the build with its text in the message.
void bad_signature(const char* why);

constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Calls f(item) for each comma-separated item (commas in quotes do not split).
template <class F>
constexpr void for_each_item(std::string_view list, F&& f) {
    if (trim(list).empty()) return;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ',') {
            f(trim(list.substr(start, i - start)));
            start = i + 1;
        }
    }
    f(trim(list.substr(start)));
}

constexpr std::string_view list_part(std::string_view sig) {
    const std::size_t open = sig.find('(');
    if (open == std::string_view::npos || sig.empty() || sig.back() != ')')
        bad_signature("a signature reads name(params) or (params)");
    return trim(sig.substr(open + 1, sig.size() - open - 2));
}

constexpr std::size_t count_params(std::string_view sig) {
    std::size_t n = 0;
    for_each_item(list_part(sig), [&](std::string_view item) { n += !item.starts_with("**"); });
    return n;
}

template <std::size_t N>
struct ParamList {
    std::string_view name;  // before the parenthesis
    std::string_view list;  // between the parentheses, as written
    std::array<Param, N> params{};
    std::size_t required = 0;
    bool kwargs = false;
};

template <std::size_t N>
constexpr ParamList<N> parse_signature(std::string_view sig) {
    ParamList<N> out;
    out.list = list_part(sig);
    out.name = trim(sig.substr(0, sig.find('(')));
    std::size_t i = 0;
    for_each_item(out.list, [&](std::string_view item) {
        if (item.empty()) bad_signature("empty parameter");
        if (out.kwargs) bad_signature("**kwargs must come last");
        if (item.starts_with("**")) {
            out.kwargs = true;
            return;
        }
        const std::size_t eq = item.find('=');
        Param p{trim(item.substr(0, eq)), {}};
        if (p.name.empty()) bad_signature("empty parameter name");
        if (eq != std::string_view::npos) {
            p.default_text = trim(item.substr(eq + 1));
            if (p.default_text.empty()) bad_signature("empty default");
        } else {
            if (out.required != i) bad_signature("a parameter without default follows one with a default");
            ++out.required;
        }
        out.params[i++] = p;
    });
    return out;
}

template <Text Sig>
inline constexpr auto kParamsOf = parse_signature<count_params(Sig.view())>(Sig.view());
template <class Cls>
inline constexpr auto kConstructorParamsOf =
    parse_signature<count_params(std::string_view(Cls::signature))>(std::string_view(Cls::signature));

// A copy of `s` that lives as long as the process (names and docs of tables).
const char* keep_text(std::string s);
// "name(<list>)\n--\n\n<doc>", with "$self" first for methods.
const char* method_doc(std::string_view name, std::string_view list, bool self, const char* doc);

// ---------------------------------------------------------------- function types

template <class... T>
struct Types {};

template <class F>
struct FnTraits : FnTraits<decltype(&F::operator())> {};  // captureless lambdas
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
    using Result = R;
    using Args = Types<A...>;
};
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R (*)(A...)> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const> : FnTraits<R (*)(A...)> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const noexcept> : FnTraits<R (*)(A...)> {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

// ---------------------------------------------------------------- special parameter kinds

// The keywords of a call that matched no parameter (for a signature with
// **kwargs), names as text, in call order. Values are borrowed for the call.
class Kwargs {
public:
    struct Item {
        std::string name;
        PyObject* value;
    };
    static Kwargs from(const ExtraKeywords& extra) {
        Kwargs k;
        k.items_.reserve(extra.size());
        for (const auto& [name, value] : extra) k.items_.push_back({to_text(name), value});
        return k;
    }
    auto begin() const noexcept { return items_.begin(); }
    auto end() const noexcept { return items_.end(); }
    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }

private:
    std::vector<Item> items_;
};

// A copy of the record of an instance of class Cls.
template <class Cls>
struct Copy {
    typename Cls::Record value;
};
template <class Cls>
struct Converter<Copy<Cls>> {
    static Copy<Cls> from(PyObject* o) { return {PyClass<Cls>::extract(o)}; }
};

// The record of an instance of class Cls, borrowed shared for the call.
template <class Cls>
class Ref {
public:
    explicit Ref(typename PyClass<Cls>::Shared b) : b_(std::move(b)) {}
    const typename Cls::Record& operator*() const noexcept { return *b_; }
    const typename Cls::Record* operator->() const noexcept { return &*b_; }

private:
    typename PyClass<Cls>::Shared b_;
};
template <class Cls>
struct Converter<Ref<Cls>> {
    static Ref<Cls> from(PyObject* o) { return Ref<Cls>(PyClass<Cls>::borrow(o)); }
};

// ---------------------------------------------------------------- the call

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

// Runs `f` and makes its result a Python object; an error result is raised.
template <class F>
PyRef result_to_py(F&& f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        f();
        return none();
    } else if constexpr (IsResult<std::remove_cvref_t<R>>::value) {
        return result_to_py([&]() -> decltype(auto) { return unwrap(f()); });
    } else {
        return to_py(f());
    }
}

template <class T, std::size_t I, const auto& Spec>
T convert_param(PyObject* const* slots, const ExtraKeywords& extra) {
    if constexpr (std::is_same_v<T, Kwargs>) {
        return Kwargs::from(extra);
    } else {
        constexpr Param p = Spec.params[I];
        if constexpr (!p.default_text.empty()) {
            static_assert(requires { Converter<T>::valid_default(p.default_text); },
                          "this parameter type takes no default");
            static_assert(Converter<T>::valid_default(p.default_text), "a default its parameter type cannot take");
            if (!slots[I]) return Converter<T>::from_default(p.default_text);
        }
        return convert_arg(p.name, [&] { return Converter<T>::from(slots[I]); });
    }
}

// The object as a method's first parameter receives it.
struct Unborrowed {
    PyObject* o;
    PyObject* operator*() const noexcept { return o; }
};
template <class Cls, class P>
auto take_self(PyObject* self) {
    using R = typename Cls::Record;
    if constexpr (std::is_same_v<P, const R&>)
        return PyClass<Cls>::borrow(self);
    else if constexpr (std::is_same_v<P, R&>)
        return PyClass<Cls>::borrow_mut(self);
    else if constexpr (std::is_same_v<P, PyObject*>)
        return Unborrowed{self};
    else
        static_assert(kAlwaysFalse<P>, "a method's first parameter is const Record&, Record& or PyObject*");
}

template <auto Fn, const auto& Spec, class... A>
constexpr void check_arity(Types<A...>) {
    constexpr std::size_t n = sizeof...(A);
    static_assert(n == Spec.params.size() + (Spec.kwargs ? 1 : 0),
                  "the function's parameters and the signature's names differ in number");
    if constexpr (Spec.kwargs)
        static_assert(std::is_same_v<std::remove_cvref_t<std::tuple_element_t<n - 1, std::tuple<A...>>>, Kwargs>,
                      "a signature with **kwargs needs a last parameter of type py::Kwargs");
}

// Converts every parameter in order, then calls Fn(self..., values...).
template <auto Fn, const auto& Spec, class... A, std::size_t... I, class... Self>
decltype(auto) call_converted_at(std::index_sequence<I...>, PyObject* const* slots, const ExtraKeywords& extra,
                                 Self&&... self) {
    (void)slots;  // unused when there are no parameters
    (void)extra;
    std::tuple<std::remove_cvref_t<A>...> values{convert_param<std::remove_cvref_t<A>, I, Spec>(slots, extra)...};
    return std::apply([&](auto&... v) -> decltype(auto) { return Fn(self..., std::move(v)...); }, values);
}
template <auto Fn, const auto& Spec, class... A, class... Self>
decltype(auto) call_converted(Types<A...>, PyObject* const* slots, const ExtraKeywords& extra, Self&&... self) {
    return call_converted_at<Fn, Spec, A...>(std::index_sequence_for<A...>{}, slots, extra, self...);
}

template <class First, class... Rest>
struct SplitFirst {
    using Head = First;
    using Tail = Types<Rest...>;
};
template <class... A>
SplitFirst<A...> split_first(Types<A...>);

// Entry points of a declared callable. Cls is void for module functions.
template <class Cls, const auto& Spec, auto Fn>
struct Entry {
    using Args = typename FnTraits<decltype(Fn)>::Args;
    static constexpr std::size_t N = Spec.params.size();

    static Signature signature(std::string_view owner, std::string_view name) {
        return {owner, name, Spec.params.data(), N, Spec.required, Spec.kwargs};
    }

    static PyRef invoke(PyObject* self, PyObject* const* slots, const ExtraKeywords& extra) {
        if constexpr (std::is_void_v<Cls>) {
            check_arity<Fn, Spec>(Args{});
            return result_to_py([&]() -> decltype(auto) {
                return call_converted<Fn, Spec>(Args{}, slots, extra);
            });
        } else {
            using Split = decltype(split_first(Args{}));
            check_arity<Fn, Spec>(typename Split::Tail{});
            auto held = take_self<Cls, typename Split::Head>(self);
            return result_to_py([&]() -> decltype(auto) {
                return call_converted<Fn, Spec>(typename Split::Tail{}, slots, extra, *held);
            });
        }
    }

    static PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] {
            static const Signature sig = signature(owner(), Spec.name);
            std::array<PyObject*, N> slots;
            ExtraKeywords extra;
            bind_fast(sig, args, nargs, kwnames, slots.data(), &extra);
            return invoke(self, slots.data(), extra);
        });
    }

    static PyObject* noargs(PyObject* self, PyObject*) {
        return guard([&] { return invoke(self, nullptr, ExtraKeywords{}); });
    }

    static std::string_view owner() {
        if constexpr (std::is_void_v<Cls>)
            return {};
        else
            return Cls::name;
    }
};

template <class Cls, const auto& Spec, auto Fn>
PyMethodDef method_def(const char* doc) {
    using E = Entry<Cls, Spec, Fn>;
    constexpr bool self = !std::is_void_v<Cls>;
    const char* name = keep_text(std::string(Spec.name));
    const char* text = method_doc(Spec.name, Spec.list, self, doc);
    if constexpr (Spec.params.size() == 0 && !Spec.kwargs)
        return {name, &E::noargs, METH_NOARGS, text};
    else
        return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fast)),
                METH_FASTCALL | METH_KEYWORDS, text};
}

template <class Cls, auto Get>
PyObject* property_get(PyObject* self, void*) {
    return guard([&] {
        auto b = PyClass<Cls>::borrow(self);
        return result_to_py([&]() -> decltype(auto) { return Get(*b); });
    });
}

template <class Cls, auto Set>
int property_set(PyObject* self, PyObject* value, void* argname) {
    return guard_with<int>(-1, [&] {
        if (!value) throw PyError::attribute_error("can't delete attribute");
        using Split = decltype(split_first(typename FnTraits<decltype(Set)>::Args{}));
        using Rest = decltype(split_first(typename Split::Tail{}));
        using V = std::remove_cvref_t<typename Rest::Head>;
        V v = convert_arg(static_cast<const char*>(argname), [&] { return Converter<V>::from(value); });
        auto b = PyClass<Cls>::borrow_mut(self);
        Set(*b, std::move(v));
        return 0;
    });
}

}  // namespace detail

// A method of class Cls: signature "name(params)", Fn(self, params...).
template <class Cls, Text Sig, auto Fn>
PyMethodDef method(const char* doc) {
    return detail::method_def<Cls, detail::kParamsOf<Sig>, Fn>(doc);
}

// A module function: signature "name(params)", Fn(params...).
template <Text Sig, auto Fn>
PyMethodDef function(const char* doc) {
    return detail::method_def<void, detail::kParamsOf<Sig>, Fn>(doc);
}

// The constructor of a class that declares `static Record create(params...)`
// (or one returning base::Result<Record>, or a PyRef): its parameters are named by Cls::signature.
template <class Cls>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    constexpr auto& spec = detail::kConstructorParamsOf<Cls>;
    using Args = typename detail::FnTraits<decltype(&Cls::create)>::Args;
    using E = detail::Entry<void, spec, &Cls::create>;
    detail::check_arity<&Cls::create, spec>(Args{});
    return guard([&] {
        static const Signature sig = E::signature(Cls::name, "__new__");
        std::array<PyObject*, spec.params.size()> slots;
        ExtraKeywords extra;
        bind_tuple(sig, args, kwargs, slots.data(), &extra);
        auto made = detail::call_converted<&Cls::create, spec>(Args{}, slots.data(), extra);
        if constexpr (std::is_same_v<decltype(made), PyRef>)
            return made;
        else if constexpr (detail::IsResult<decltype(made)>::value)
            return PyClass<Cls>::wrap_in(type, unwrap(std::move(made)));
        else
            return PyClass<Cls>::wrap_in(type, std::move(made));
    });
}

// len() of a class's instances, declared in the class as
// `using Length = py::Length<&Fn>;`: Fn(const Record&) gives the count, the
// record borrowed shared. A count beyond the index range is an OverflowError,
// as for a __len__ written in Python.
template <auto Fn>
struct Length {
    static constexpr auto fn = Fn;
};

// The in operator, declared as `using Contains = py::Contains<"name", &Fn>;`:
// Fn(const Record&, T) -> bool. The record is borrowed shared, then the value
// is converted to T as a parameter called `name` (its TypeErrors quote it).
template <Text Name, auto Fn>
struct Contains {
    static constexpr auto fn = Fn;
    static constexpr std::string_view name = Name.view();
};

template <class Cls>
Py_ssize_t record_length(PyObject* self) {
    return guard_with<Py_ssize_t>(-1, [&] {
        auto b = PyClass<Cls>::borrow(self);
        const auto n = Cls::Length::fn(*b);
        static_assert(std::is_unsigned_v<decltype(n)>, "a length is a count (unsigned)");
        if (n > static_cast<std::make_unsigned_t<Py_ssize_t>>(PY_SSIZE_T_MAX))
            throw PyError(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
        return static_cast<Py_ssize_t>(n);
    });
}

template <class Cls>
int record_contains(PyObject* self, PyObject* value) {
    return guard_with<int>(-1, [&] {
        using Declared = typename Cls::Contains;
        using Args = typename detail::FnTraits<std::remove_cv_t<decltype(Declared::fn)>>::Args;
        using Split = decltype(detail::split_first(Args{}));
        using V = std::remove_cvref_t<typename decltype(detail::split_first(typename Split::Tail{}))::Head>;
        auto b = PyClass<Cls>::borrow(self);
        V v = convert_arg(Declared::name, [&] { return Converter<V>::from(value); });
        return Declared::fn(*b, std::move(v)) ? 1 : 0;
    });
}

// A read-only property: Get(const Record&) -> T.
template <class Cls, auto Get>
PyGetSetDef getter(const char* name, const char* doc = "") {
    return {name, &detail::property_get<Cls, Get>, nullptr, doc, nullptr};
}

// A read-write property: Get(const Record&) -> T and Set(Record&, V). The value
// goes through Converter<V> first (errors quote `argname`), then the record is
// borrowed exclusively for Set. Deleting it is refused.
template <class Cls, auto Get, auto Set>
PyGetSetDef property(const char* name, const char* doc = "", const char* argname = "value") {
    return {name, &detail::property_get<Cls, Get>, &detail::property_set<Cls, Set>, doc, const_cast<char*>(argname)};
}

}  // namespace tavik::py
