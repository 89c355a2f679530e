// The binding layer used by every Python-facing class and function.
//   core.hpp   : PyRef, PyObjectHandle, GilGuard, PyError, guard(), panic exception
//   args.hpp   : the binder, Converter<T> (Python to C++), to_py (C++ to Python), dict_from/list_from
//   class.hpp  : PyClass<Cls> (type object, borrow/borrow_mut, wrap, extract), field accessors
//   method.hpp : declared methods, functions, constructors and properties; START HERE
//                (its header comment shows a whole class)
#pragma once
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/core.hpp"
#include "py/method.hpp"
