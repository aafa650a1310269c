// Python objects for the records that carry stream data, made the quick
// way: one per delivered event, so their cost is the stream's cost.
#pragma once

#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "records.hpp"

namespace pynubo {

namespace py = pybind11;

// New ManagedBuffer and DataView objects owning `record`. Python thread or
// consumer thread, with the interpreter lock held. Throws
// py::error_already_set when the object cannot be allocated; `record` is
// then destroyed (releasing what it owns).
py::object new_instance(std::unique_ptr<ManagedBuffer> record);
py::object new_instance(std::unique_ptr<DataView> record);

namespace detail {

// A new instance of the bound class `type` holding `record` through the
// class's default holder (std::unique_ptr), made without entering it in
// the binding library's registry of instances: nothing ever looks these
// objects up by their C++ address (they are never returned to Python from
// C++ again), and the registry's insertion and removal would cost about as
// much as the whole delivery of a small block. Deallocation needs no
// registration and runs the holder's destructor as for any instance.
template <typename Record>
py::object unregistered_instance(py::detail::type_info* type, std::unique_ptr<Record> record) {
    PyObject* self = py::detail::make_new_instance(type->type);
    if (self == nullptr) {
        throw py::error_already_set();
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    auto v_h = instance->get_value_and_holder(type);
    v_h.value_ptr() = record.get();
    new (std::addressof(v_h.holder<std::unique_ptr<Record>>())) std::unique_ptr<Record>(std::move(record));
    v_h.set_holder_constructed();
    instance->owned = true;
    return py::reinterpret_steal<py::object>(self);
}

}  // namespace detail

}  // namespace pynubo
