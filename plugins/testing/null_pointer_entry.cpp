// A plug-in whose `create_manager` pointer holds no function at all.

#include "nubo/device_manager.hpp"

extern "C" __attribute__((visibility("default")))
const nubo::CreateManagerFunction create_manager = nullptr;
