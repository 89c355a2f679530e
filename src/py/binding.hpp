// The binding layer used by every Python-facing class and function.
//   core.hpp  : PyRef, PyObjectHandle, GilGuard, PyError, guard(), panic exception
//   args.hpp  : Signature + bind_fast/bind_tuple, conversions by kind, to_py
//   class.hpp : PyClass<Cls> (type object, borrow/borrow_mut, wrap, extract), field accessors
#pragma once
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/core.hpp"
