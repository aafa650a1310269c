// A shared library that is not a device manager plug-in: it exports a
// function, but no `create_manager`.

extern "C" __attribute__((visibility("default"))) int nubo_test_not_a_plugin() { return 42; }
