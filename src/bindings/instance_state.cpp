// The state check of bound instances and the guard against initialising an
// instance twice (see bindings.hpp).
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "bindings/bindings.hpp"

namespace vormik {
namespace {

py::detail::value_and_holder value_and_holder_of(py::handle object, const std::type_info& type,
                                                 bool& is_instance) {
    is_instance = false;
    py::detail::type_info* tinfo = py::detail::get_type_info(type);
    if (tinfo == nullptr || !object || !PyObject_TypeCheck(object.ptr(), tinfo->type)) return {};
    is_instance = true;
    auto* inst = reinterpret_cast<py::detail::instance*>(object.ptr());
    return inst->get_value_and_holder(tinfo, false);
}

std::string class_name_of(py::handle object) {
    return py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>();
}

// What the __init__ / __setstate__ wrapper needs: the original method, the
// bound type, and the method definition CPython calls.
struct InitGuard {
    py::object original;
    const std::type_info* type;
    const char* name;
    PyMethodDef def;
    std::string doc;
};

PyObject* call_guarded_init(PyObject* capsule, PyObject* args, PyObject* kwargs) {
    try {
        auto* guard = static_cast<InitGuard*>(PyCapsule_GetPointer(capsule, nullptr));
        if (guard == nullptr) return nullptr;
        if (PyTuple_GET_SIZE(args) < 1) {
            PyErr_SetString(PyExc_TypeError, "__init__ needs an instance");
            return nullptr;
        }
        py::handle self = PyTuple_GET_ITEM(args, 0);
        if (instance_has_state(self, *guard->type)) {
            const std::string message =
                class_name_of(self) + "." + guard->name + ": the instance is already initialised";
            PyErr_SetString(PyExc_TypeError, message.c_str());
            return nullptr;
        }
        return PyObject_Call(guard->original.ptr(), args, kwargs);
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

}  // namespace

bool instance_has_state(py::handle object, const std::type_info& type) {
    bool is_instance = false;
    const auto v_h = value_and_holder_of(object, type, is_instance);
    if (!is_instance) return false;
    if (!v_h || v_h.value_ptr() == nullptr) return false;
    return v_h.holder_constructed() || !v_h.inst->owned;
}

void require_instance_state(py::handle object, const std::type_info& type) {
    bool is_instance = false;
    (void)value_and_holder_of(object, type, is_instance);
    if (is_instance && !instance_has_state(object, type))
        throw py::value_error(class_name_of(object) +
                              " instance holds no data: it was created by __new__ without "
                              "__init__ or __setstate__");
}

void refuse_reinitialisation(py::handle cls, const std::type_info& type) {
    for (const char* name : {"__init__", "__setstate__"}) {
        if (!cls.attr("__dict__").contains(name)) continue;
        py::object original = cls.attr(name);
        py::object doc = original.attr("__doc__");
        // The wrapper is a plain C function: pybind11 would treat a function
        // of its own named __init__ as a constructor and skip it on an
        // initialised instance, which is the case to catch. Its method
        // definition lives as long as the class, like pybind11's own.
        auto* guard = new InitGuard{std::move(original),
                                    &type,
                                    name,
                                    {},
                                    doc.is_none() ? std::string() : doc.cast<std::string>()};
        guard->def.ml_name = guard->name;
        guard->def.ml_meth =
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_guarded_init));
        guard->def.ml_flags = METH_VARARGS | METH_KEYWORDS;
        guard->def.ml_doc = guard->doc.c_str();
        py::capsule owner(guard, [](void* raw) { (void)raw; });
        py::object function =
            py::reinterpret_steal<py::object>(PyCFunction_New(&guard->def, owner.ptr()));
        if (!function) throw py::error_already_set();
        py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
        if (!method) throw py::error_already_set();
        py::setattr(cls, name, method);
    }
}

}  // namespace vormik
