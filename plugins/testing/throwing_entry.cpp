// A plug-in whose entry refuses to make a manager by throwing.

#include <stdexcept>

#include "nubo/device_manager.hpp"

namespace {

nubo::DeviceManager* refuse_to_start() { throw std::runtime_error("manager refused to start"); }

}  // namespace

extern "C" __attribute__((visibility("default")))
const nubo::CreateManagerFunction create_manager = &refuse_to_start;
