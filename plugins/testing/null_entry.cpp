// A plug-in whose entry returns no manager.

#include "nubo/device_manager.hpp"

namespace {

nubo::DeviceManager* no_manager() { return nullptr; }

}  // namespace

extern "C" __attribute__((visibility("default")))
const nubo::CreateManagerFunction create_manager = &no_manager;
