// Python objects for the records that carry stream data, made and freed the
// quick way: there is one per delivered event, so their cost is the
// stream's cost.
#pragma once

#include <memory>
#include <new>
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

// Makes and frees the instances of a bound record class (no base, no constructor, default
// holder std::unique_ptr<Record>), made around a record and freed without
// the binding library's generic machinery: no entry in its registry of
// instances (nothing ever looks these objects up by their C++ address),
// no lookup of the type's layout per object, no saving of the error state
// (destroying a record runs no Python code). Objects that do not fit (a
// registered one, a subclass's) are freed by the library's own deallocator.
template <typename Record>
class FastInstances {
public:
    // Takes the type over. Called once, right after the class is bound.
    void install(py::handle cls) {
        type_ = reinterpret_cast<PyTypeObject*>(cls.ptr());
        auto* info = py::detail::get_type_info(type_);
        if (info == nullptr || info->holder_size_in_ptrs > py::detail::instance_simple_holder_in_ptrs()) {
            py::pybind11_fail("a record class must have the simple instance layout");
        }
        generic_dealloc_ = type_->tp_dealloc;
        type_->tp_dealloc = &FastInstances::dealloc;
    }

    py::object make(std::unique_ptr<Record> record) const {
        PyObject* self = type_->tp_alloc(type_, 0);  // zero-filled
        if (self == nullptr) {
            throw py::error_already_set();
        }
        auto* instance = reinterpret_cast<py::detail::instance*>(self);
        instance->simple_layout = true;
        instance->owned = true;
        instance->simple_value_holder[0] = record.get();
        new (&instance->simple_value_holder[1]) std::unique_ptr<Record>(std::move(record));
        instance->simple_holder_constructed = true;
        return py::reinterpret_steal<py::object>(self);
    }

    // The one per record class.
    static FastInstances& of() {
        static FastInstances instances;
        return instances;
    }

private:
    static void dealloc(PyObject* self) {
        auto* instance = reinterpret_cast<py::detail::instance*>(self);
        PyTypeObject* type = Py_TYPE(self);
        const FastInstances& fast = of();
        if (type != fast.type_ || !instance->simple_layout || instance->simple_instance_registered ||
            instance->has_patients) {
            fast.generic_dealloc_(self);
            return;
        }
        if (instance->simple_holder_constructed) {
            reinterpret_cast<std::unique_ptr<Record>&>(instance->simple_value_holder[1]).~unique_ptr();
            instance->simple_holder_constructed = false;
        }
        instance->simple_value_holder[0] = nullptr;
        if (instance->weakrefs != nullptr) {
            PyObject_ClearWeakRefs(self);
        }
        type->tp_free(self);
        Py_DECREF(type);
    }

    PyTypeObject* type_ = nullptr;
    destructor generic_dealloc_ = nullptr;
};

}  // namespace detail

}  // namespace pynubo
