// A plug-in that exports `create_manager` as the creating function itself
// instead of a variable holding its address: the loader must not take the
// function's first instructions for an address and jump there.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "nubo/device_manager.hpp"

extern "C" __attribute__((visibility("default"))) nubo::DeviceManager* create_manager() {
    throw std::logic_error("a function entry must never be called");
}
