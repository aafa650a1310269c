// The server's name and version, as it reports them.
#pragma once

namespace nubo_server {

inline constexpr const char* version_text = "nubo-server 0.1.0 (protocol 1)";

}  // namespace nubo_server
