// A plug-in whose entry throws an object of its own type that does not
// derive from std::exception. The type's information and destructor are
// this library's code, so the library must stay loaded until the object is
// gone.

#include <string>

#include "nubo/device_manager.hpp"

namespace {

struct Refusal {
    std::string reason;
    ~Refusal() { reason.clear(); }
};

nubo::DeviceManager* refuse_oddly() { throw Refusal{"not today, and not in a std::exception either"}; }

}  // namespace

extern "C" __attribute__((visibility("default")))
const nubo::CreateManagerFunction create_manager = &refuse_oddly;
