// The pynubo_device module. Importing it starts no thread; it only registers
// the classes below, in this order, and the exit hook that keeps stream
// threads out of Python once the interpreter begins to exit.
#include "bindings.hpp"
#include "python_callback.hpp"

PYBIND11_MODULE(pynubo_device, m) {
    m.doc() = "Python binding for NUBO Device";
    pynubo::bind_return_code(m);
    pynubo::bind_data_stream(m);
    pynubo::bind_block_reader(m);
    pynubo::bind_managed_buffer(m);
    pynubo::bind_data_view(m);
    pynubo::bind_device(m);
    pynubo::bind_device_manager(m);
    pynubo::bind_get_device_manager(m);
    pynubo::install_exit_gate();
}
