/* A Python interpreter executable for running the Python tests under
   ThreadSanitizer: the sanitizer's runtime must be linked into the
   executable (it cannot be preloaded into an uninstrumented interpreter),
   and the instrumented extension module and plug-ins then find it there. */
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
